#pragma once
// The conversation view of one chat: its frame, first load and paging
// (chat.cpp), and its message list (message_list.cpp). The fields shared with
// the other pieces of the screen live in ChatViewState.

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "conversation/chat_state.h"
#include "conversation/message_list.h"
#include "core/changes.h"
#include "core/models.h"

class QLabel;

namespace lk {

class AppState;
class Backdrop;
struct BubbleArgs;
class ChatHeader;
class ChatText;
class ChatWallpaper;
class Composer;
class DayChip;
class EdgeBlur;
class Glass;
class Timer;
class GroupCallBanner;
class Animation;
class MessageRow;
class MessagesSkeleton;
class PickBar;
class Pickable;

// One chat: embedded in the home screen's right pane, or the body of a pushed page.
class ChatView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTopBlurEmbedded = 68;
  static constexpr int kTopBlurPage = 66;
  static constexpr int kBottomBlurExtra = 16;
  static constexpr int kBannerTopEmbedded = 66;
  static constexpr int kBannerTopPage = 62;
  static constexpr int kChipTopEmbedded = 68;
  static constexpr int kChipTopPage = 64;
  static constexpr int kBannerShift = 56;
  static constexpr int kListTopEmbedded = 74;
  static constexpr int kListTopPage = 72;
  static constexpr int kListBottomExtra = 14;
  static constexpr int kJumpRight = 18;
  static constexpr int kJumpAbove = 10;
  static constexpr int kHeaderHeight = 56;
  static constexpr int kDevScrollSteps = 80;
  static constexpr auto kDevScrollStep = std::chrono::milliseconds(100);
  static constexpr auto kDevScrollSettle = std::chrono::milliseconds(500);
  static constexpr auto kHighlight = std::chrono::milliseconds(1200);
  static constexpr auto kStickyHide = std::chrono::milliseconds(1400);
  static constexpr int kGoToPages = 30;
  static constexpr int kGoToSteps = 120;
  static constexpr double kGoToStride = 0.85;

  ChatView(AppState& app, qint64 chatId, bool embedded, QWidget* parent = nullptr);
  ~ChatView() override;

  qint64 chatId() const { return _chatId; }
  bool embedded() const { return _embedded; }
  AppState& app() const { return _app; }
  ChatViewState& state() { return _s; }
  const ChatViewState& state() const { return _s; }

  // The list and the views over it, for the screen's pieces and tests.
  VirtualList* list() const { return _list; }
  QWidget* placeholder() const { return _placeholder; }
  DayChip* stickyChip() const { return _sticky; }
  QWidget* jumpButton() const { return _jump; }
  QLabel* jumpBadge() const { return _badge; }
  // Rows that left the screen as a live message came and were shown for it.
  int reusedRows() const { return _reusedRows; }

  Composer* composer() const;
  // Follows the view state and AppState: the list, the composer, the overlays.
  void rebuild() { _rebuild(); }

  // Opens another chat from inside this one (a contact card).
  void openOther(const Chat& chat);
  QCoro::Task<> newSecret(qint64 userId);
  // Animates the list to its newest end.
  void jumpToBottom();
  // Scrolls to a message, loading older pages while it is not loaded, and highlights it.
  QCoro::Task<> goTo(qint64 messageId);
  int newBelow() const;

  // chat_header.cpp: the header and its actions.
  ChatHeader* header() const { return _headerView; }
  // Pushes the chat's profile page; its "search" opens the in-chat search.
  QCoro::Task<> openInfo();
  // The compact header's "more" menu at a global position.
  void moreMenu(QPoint globalPos);
  // chat_search.cpp: the search sheet over the screen.
  QCoro::Task<> searchInChat();
  // message_menu.cpp: the menu of one message at a global position, and its long actions.
  QCoro::Task<> menu(Message message, QPoint globalPos);
  QCoro::Task<> saveFile(Message message);
  QCoro::Task<> forward(Message message);
  // selection.cpp: picking, the selection bar, deleting and forwarding the picked.
  void pick(const Message& message);
  // The loaded messages whose ids are picked, in chat order.
  QList<Message> pickedMessages() const;
  QCoro::Task<> deleteMessages(QList<Message> messages, bool forAll);
  QCoro::Task<> forwardPicked();
  // Made on first use: most opens never pick.
  PickBar* pickBar();
  // Shows the picked state on the rows and the bar.
  void syncPicks();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // chat.cpp: frame, life cycle, loading and paging.
  void _rebuild();
  void _layout();
  void _measureComposer();
  void _onUpdated(Changes what, qint64 chatId, qint64 messageId = 0);
  // One message of this chat arrived, changed or left, or older ones came in
  // front of it: the list follows its rows and refreshes those it touches (its
  // own and its neighbours'). False when the view must be built again instead.
  bool _onMessage(qint64 messageId, Changes what);
  // The chat's read marks moved: only the ticks of the own messages the
  // other side's mark now covers change. False when the view must be built
  // again instead.
  bool _onReadMark();
  void _onCall();
  void _onScroll(double offset);
  QCoro::Task<> _load();
  QCoro::Task<> _loadOlder();
  QCoro::Task<> _devScroll();
  void _replacePage(qint64 chatId);
  void _saveDraftLater();

  // message_list.cpp: the list.
  void _syncList();
  void _refreshRows();
  // Refreshes the rows of these keys whose content changed.
  void _refreshKeys(const QList<VirtualList::Key>& keys);
  // The built rows whose messages quote messageId.
  QList<VirtualList::Key> _rowsQuoting(const QList<Message>& list, qint64 messageId) const;
  // Whether the message at p is a new newest row after the rows the list shows.
  bool _appendsRow(const QList<Message>& list, qsizetype p) const;
  // Whether the messages before p are a page new in front of the rows the list holds.
  bool _prependsRows(const QList<Message>& list, qsizetype p) const;
  // A row whose print changed in its day chip or grouping alone takes it in place; false: rebuild it.
  bool _regroup(const VirtualList::Key& key, const QList<Message>& list, const message_list::ItemSpec& item,
                const QString& was, const QString& now);
  // The keys given to the list, from the current messages.
  void _setListKeys();
  QWidget* _buildItem(int index, QWidget* parent);
  QWidget* _messageView(const Chat& chat, const QList<Message>& list, const message_list::ItemSpec& item,
                        QWidget* parent);
  BubbleArgs _bubbleArgs(const Chat& chat, const Message& m, const message_list::ItemSpec& item);
  // While a live message's row comes in at the newest end (index 1): a plain
  // text row leaving the screen, shown for it when it is a plain text too; else empty.
  std::function<bool(QWidget*)> _reuseFor(int index);
  QString _fingerprint(const QList<Message>& list, const message_list::ItemSpec& item) const;
  void _showPictures(const Message& message);
  void _queueSticky();
  void _updateSticky();
  void _setHighlight(std::optional<qint64> id);
  void _syncOverlays();
  void _applyFades();
  QWidget* _listArea();

  // chat_header.cpp, selection.cpp.
  void _syncHeader();
  void _syncPickRows();
  // Puts the pick mark's area under a row's bubble; none for a row without one.
  Pickable* _addPick(MessageRow* row);
  // The edges and the glass panels over the list, whose blur may follow its scroll.
  QList<Backdrop*> _overList() const;
  void _focusComposer();

  AppState& _app;
  const qint64 _chatId;
  const bool _embedded;
  ChatViewState _s;

  ChatWallpaper* _wall = nullptr;
  VirtualList* _list = nullptr;
  // The list and the composer follow the chat text size.
  ChatText* _listText = nullptr;
  ChatText* _composerText = nullptr;
  QWidget* _placeholder = nullptr;
  int _placeholderKind = -1;
  EdgeBlur* _topBlur = nullptr;
  EdgeBlur* _bottomBlur = nullptr;
  QWidget* _header = nullptr;
  ChatHeader* _headerView = nullptr;
  // Shows the peer's last-seen text anew when time alone changes it.
  Timer* _seenTick = nullptr;
  PickBar* _pickBar = nullptr;
  GroupCallBanner* _banner = nullptr;
  QWidget* _composer = nullptr;
  DayChip* _sticky = nullptr;
  Animation* _stickyFade = nullptr;
  QWidget* _jump = nullptr;
  QLabel* _badge = nullptr;
  Animation* _jumpFade = nullptr;
  Animation* _scrollAnim = nullptr;
  bool _jumpWanted = false;
  bool _stickyWanted = false;
  double _scrollFrom = 0;
  double _scrollTo = 0;
  double (*_scrollCurve)(double) = nullptr;
  QHash<VirtualList::Key, QString> _prints;
  // The other side's read mark the rows show.
  qint64 _peerRead = 0;
  // The oldest message the list's keys reached when they last changed.
  qint64 _keyedOldest = 0;
  bool _measureQueued = false;
  bool _liveRow = false;
  int _reusedRows = 0;
  bool _closing = false;
  QString _accountKey;
};

}  // namespace lk
