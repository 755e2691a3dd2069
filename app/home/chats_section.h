#pragma once
// The chats tab of the sidebar: its header, the search field, the folder tabs
// and the chat list. It reads everything from AppState and owns only view state.

#include <QColor>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "core/changes.h"
#include "core/chat_list.h"
#include "core/models.h"
#include "kit/swipe.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QScrollArea;

namespace lk {

class AppState;
class ArchiveRow;
class BulkBar;
class ChatRowsSkeleton;
class ChatTile;
class FolderTabs;
class HeaderCircle;
class HeaderPill;
class PullToRefresh;
class ReorderBlock;
class SearchField;
struct Theme;
class SearchHomePage;
class SearchResultsPage;
class SideHeader;
class StoriesBar;
class VirtualList;

namespace chat_row {
struct Model;
}  // namespace chat_row

namespace chats_section {

inline constexpr int kSkeletonRows = 8;
inline constexpr int kBottomGap = 8;
inline constexpr int kBulkBarRoom = 52;
inline constexpr int kReorderBottom = 60;
inline constexpr int kSearchMin = 2;
inline constexpr int kEditGap = 14;
inline constexpr int kCircle = 24;
inline constexpr auto kCircleChange = std::chrono::milliseconds(120);
inline constexpr int kDevScrollTries = 80;
inline constexpr auto kDevScrollStep = std::chrono::milliseconds(100);
inline constexpr auto kDevScrollSettle = std::chrono::milliseconds(600);
inline constexpr int kMenuMinWidth = 210;
inline constexpr int kMenuMaxWidth = 340;
inline constexpr int kEmptyIcon = 52;
inline constexpr int kNewChatIcon = 21;
inline constexpr int kBackIcon = 22;

// The list key of a chat row, and of the archive row.
QString chatKey(qint64 chatId);
inline const QString kArchiveKey = QStringLiteral("archive");

// The visible set's rules, apart from the widgets: the chats the list shows.
QList<const Chat*> visible(const ChatList& chats, const ChatFolder* folder, bool archive,
                           std::optional<qint64> openChatId);
// The unread count of a folder tab (folder null: "All chats").
qint64 tabCount(const ChatList& chats, const ChatFolder* folder);

// What one chat adds to the counts: archived, and where its unread mark counts
// ("All chats", then one bit per folder; kMarkedFolders at most).
struct Mark {
  bool archived = false;
  bool countsAll = false;
  quint64 folders = 0;
  // What an archived chat adds to the archive row's count.
  qint64 unread = 0;
};
inline constexpr int kMarkedFolders = 64;
Mark markOf(const Chat& chat, const QList<const ChatFolder::Lookup*>& rules);
// Whether the list shows the chat (folder null: the main list or the archive).
bool shows(const Chat& chat, const ChatFolder* folder, bool archive, std::optional<qint64> openChatId);

// One pass over the chats: the visible set, the archived chats in list order
// with the sum of their unread counts, and the count of "All chats" followed
// by one count per folder; with marks, each chat's mark by id.
struct Scan {
  QList<qint64> visible;
  bool anyArchived = false;
  QList<qint64> archivedIds;
  qint64 archivedUnread = 0;
  QList<qint64> counts;
};
Scan scan(const ChatList& chats, const QList<ChatFolder>& folders, const ChatFolder* folder, bool archive,
          std::optional<qint64> openChatId, bool withCounts, QHash<qint64, Mark>* marks = nullptr);
// The pinned ids after a drag from a to b (b counted before the removal).
QList<qint64> reordered(QList<qint64> ids, int a, int b);

}  // namespace chats_section

class ChatsSection : public QWidget {
  Q_OBJECT
 public:
  // The home screen's open-chat step.
  using OpenChat = std::function<void(const Chat&)>;
  // What the body shows.
  enum class Body { skeleton, empty, list, reorder, searchHome, searchResults };

  ChatsSection(AppState& app, bool wide, OpenChat onOpen, QWidget* parent = nullptr);
  ~ChatsSection() override;

  // The home screen's layout flag changed.
  void setWide(bool wide);
  // The opaque colour the section lies on; the list's rows then paint it
  // themselves, so that nothing beneath them is painted.
  void setRowGround(std::function<QColor(const Theme&)> ground);
  // The rows look again at whether they are opaque: after the card's mask changed.
  void syncOpaqueRows();
  bool wide() const { return _wide; }
  // Puts the cursor into the search field.
  void focusSearch();
  QLineEdit* searchField() const { return _searchText; }

  // View state, read by tests and the other parts of the section.
  QString title() const;
  Body body() const { return _body; }
  bool archive() const { return _archive; }
  bool editMode() const { return _editMode; }
  const QList<qint64>& selected() const { return _selected; }
  const QString& query() const { return _query; }
  // The chats the list shows, in order.
  const QList<qint64>& visibleIds() const { return _visibleIds; }
  VirtualList* list() const { return _listScroll; }
  FolderTabs* folderTabs() const { return _tabs; }
  ChatRowsSkeleton* skeleton() const { return _skeleton; }
  ReorderBlock* reorderBlock() const { return _reorder; }
  SideHeader* header() const { return _header; }
  HeaderPill* editPill() const { return _editPill; }
  HeaderCircle* backButton() const { return _back; }
  HeaderCircle* newChatButton() const { return _newChatButton; }
  StoriesBar* storiesBar() const { return _stories; }
  SearchField* search() const { return _search; }
  PullToRefresh* pullToRefresh() const { return _pull; }
  // The realised row of a chat in the lazy list, or null.
  ChatTile* tileOf(qint64 chatId) const;

  // Operations of the section.
  void _open(const Chat& chat);
  void _setArchive(bool archive);
  void _setEditMode(bool on);
  void _newChatMenu();
  QCoro::Task<> _newChat(bool group = false, bool secret = false, bool channel = false);
  QCoro::Task<> _reorderPinned(QList<qint64> ids);
  QCoro::Task<> _devScroll();
  const ChatFolder* _folder() const;
  void _chooseFolder(int index);

  // Home search (home_search.cpp).
  void _onSearch(const QString& text);
  void _remember(const Chat& chat);
  QList<qint64> _recent() const;
  QWidget* _searchHome();
  QWidget* _searchResults();
  const QList<User>& people() const { return _people; }
  const QList<Message>& found() const { return _found; }
  bool searchPending() const { return _debounce.isActive(); }
  SearchHomePage* searchHomePage() const { return _homePage; }
  SearchResultsPage* searchResultsPage() const { return _resultsPage; }

  // Row actions (row_actions.cpp).
  QList<SwipeAction> _swipeStart(const Chat& chat);
  QList<SwipeAction> _swipeEnd(const Chat& chat);
  // What the chat's swipe actions show, told apart without making them: rows
  // with the same can take each other's chats. Empty when both lists are.
  QString _swipeSides(const Chat& chat) const;
  QCoro::Task<> _chatMenu(Chat chat, QPoint globalPos);
  QCoro::Task<std::optional<qint64>> _pickMute(QPoint globalPos, Chat chat);
  QCoro::Task<> _chatDo(Chat chat, QString action, QPoint globalPos);
  QCoro::Task<bool> _confirm(QString title, QString text, QString action);
  QCoro::Task<> _preview(Chat chat);

  // Bulk edit (bulk_edit.cpp).
  void _toggle(const Chat& chat);
  void _leaveEdit();
  QWidget* _bulkBar();
  QCoro::Task<> _bulk(QString action);
  BulkBar* bulkBar() const { return _bulkBarView; }

 Q_SIGNALS:
  // The visible set or the body changed (after a notify was applied).
  void synced();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void onUpdated(Changes what, qint64 chatId);
  // Recomputes the visible set, the counts and the body; rows that changed refresh.
  void sync(qint64 changedChat = 0);
  // The same for a change of one chat: its row moves, comes, goes or refreshes
  // and the counts follow its mark; the other chats are not read.
  void syncChat(qint64 chatId);
  // The end of both: the archive row's names (when asked), stories, tabs, body,
  // and the header (when asked).
  void _finishSync(bool archiveRow, bool header = true);
  void syncHeader();
  void syncStories();
  void syncTabs();
  bool tabsDue() const;
  void syncBody();
  // Builds the empty state's contents the first time it is shown.
  void fillEmpty();
  void refreshRow(qint64 chatId);
  void refreshAllRows();
  // Shows the chat's new model in its realised row, keeping the row's widgets,
  // when the row keeps its height and swipe actions; false when it must be built again.
  bool refillRow(const QString& key, ChatTile* tile, const Chat& chat, const chat_row::Model& model);
  QWidget* buildRow(int index, QWidget* parent);
  // Looks the chat of index up once and gives the test that shows it in a
  // row that left the screen, when the row's shape fits.
  std::function<bool(QWidget*)> reuseRow(int index);
  QWidget* editRow(const Chat& chat, QWidget* parent, bool grip);
  ChatTile* makeTile(const Chat& chat, QWidget* parent);
  // The mark of a running group call on the tile, for the chat it shows.
  void markCall(ChatTile* tile, const Chat& chat);
  bool rowSelected(const Chat& chat) const;
  // Shows the archived chats as the section holds them in the archive row.
  void fillArchiveRow(ArchiveRow* row) const;
  bool searchHomeDue() const;
  void rebuildReorder();
  void syncBulkBar();
  void placeBulkBar();
  QCoro::Task<> _serverSearch();

  // Chats are looked up read-only (std::as_const): each one handed out to be
  // changed is followed by the chat list, and past a few the next message
  // sorts every chat again.
  AppState& _app;
  bool _wide;
  std::function<QColor(const Theme&)> _rowGround;
  OpenChat _onOpen;

  // State, in the order the section declares it.
  QLineEdit* _searchText = nullptr;
  QString _query;
  QList<User> _people;
  QList<Message> _found;
  Timer _debounce;
  bool _archive = false;
  bool _editMode = false;
  QList<qint64> _selected;
  VirtualList* _listScroll = nullptr;

  // Widgets.
  SideHeader* _header = nullptr;
  HeaderPill* _editPill = nullptr;
  HeaderCircle* _back = nullptr;
  HeaderCircle* _newChatButton = nullptr;
  StoriesBar* _stories = nullptr;
  SearchField* _search = nullptr;
  FolderTabs* _tabs = nullptr;
  QStackedWidget* _stack = nullptr;
  ChatRowsSkeleton* _skeleton = nullptr;
  QWidget* _empty = nullptr;
  QScrollArea* _reorderArea = nullptr;
  ReorderBlock* _reorder = nullptr;
  SearchHomePage* _homePage = nullptr;
  SearchResultsPage* _resultsPage = nullptr;
  BulkBar* _bulkBarView = nullptr;
  PullToRefresh* _pull = nullptr;
  Body _body = Body::skeleton;
  QList<qint64> _visibleIds;
  bool _showArchiveRow = false;
  bool _anyArchived = false;
  QList<qint64> _counts;
  // Each chat's mark as the counts hold it, and the archived chats in list
  // order with their unread sum, as the archive row shows them; valid while
  // _marked (the last full sync counted them).
  QHash<qint64, chats_section::Mark> _marks;
  QList<qint64> _archivedIds;
  qint64 _archivedUnread = 0;
  bool _marked = false;
  // The chat list's shape at the last full sync (ChatList::shape).
  quint64 _shape = 0;
  bool _searchFocused = false;
  // The chat whose row was last built or filled for it by the list.
  qint64 _shown = 0;
};

// The edit-mode list of the main list: the pinned block, reorderable by its
// grips, then the other chats.
class ReorderBlock : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kGrip = 22;
  static constexpr int kGripRoom = 40;

  struct Row {
    qint64 chatId;
    QWidget* widget;
    bool pinned;
  };

  explicit ReorderBlock(QWidget* parent = nullptr);
  void setRows(QList<Row> rows);
  const QList<Row>& rows() const { return _rows; }
  // The grip of a pinned row, or null.
  QWidget* gripOf(qint64 chatId) const;
  int dragging() const { return _drag; }

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 Q_SIGNALS:
  // A pinned row moved from a to b (b counted before the removal).
  void moved(int from, int to);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place();
  int pinnedCount() const;

  QList<Row> _rows;
  QList<QWidget*> _grips;
  int _drag = -1;
  double _dragY = 0;
  double _pressY = 0;
};

}  // namespace lk
