#pragma once
// The panel under the composer: the emoji catalogue with recent emoji, the
// skin-tone menu and the emoji search, the sticker tab and the saved GIFs.
// It never touches the composer itself; it calls the callbacks it is given.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "core/changes.h"
#include "core/models.h"
#include "kit/motion.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/sticker_library.h"

class QLineEdit;

namespace lk {

class AppState;
class EmojiPanel;
class Glass;
class LkIcon;
class ScrollEdge;
class StickerTab;
class VirtualList;

namespace emoji_panel {

inline constexpr int kMinColumns = 6;
inline constexpr int kMaxColumns = 16;
inline constexpr double kCellTarget = 44;
inline constexpr double kTitleHeight = 30;
inline constexpr int kRecentRows = 2;
inline constexpr int kRecentStoredMax = 32;
inline constexpr int kSearchLimit = 240;
inline const QString kRecentKey = QStringLiteral("emoji.recent");
inline const QString kToneKey = QStringLiteral("emoji.tone");

// floor(width / 44), kept to 6..16.
int columnsFor(double width);
// The recent emoji as stored: split at single spaces, empty parts dropped.
QStringList readRecent(const QString& stored);
// The list to store after picking emoji: it first, no other copy, min(2 × columns, 32) kept.
QStringList withPicked(QStringList recent, const QString& emoji, int columns);
// The height of the recent section for that many stored emoji (0 for none).
double recentHeight(qsizetype count, int columns, double cell);
// The scroll offset of each group's title.
QList<double> groupOffsets(const QList<EmojiGroup>& groups, qsizetype recentCount, int columns, double cell);
// The last group whose offset is at most scroll + 8; group 0 when none is.
int trackedGroup(const QList<double>& offsets, double scroll);
// The stored tone when it is one of the five, else no tone.
QString toneOf(const QString& stored);

// The emoji a query finds: every word in the name, or the emoji itself; at most 240.
QList<EmojiEntry> searchEmoji(const QList<EmojiGroup>& groups, const QString& query);

}  // namespace emoji_panel

// What the sticker callback is given: exactly one of the two is set.
struct StickerChoice {
  std::optional<qint64> fileId;  // a server sticker's file
  std::optional<QString> asset;  // a built-in sticker's asset path
};

class EmojiPanel : public QWidget {
  Q_OBJECT
 public:
  using OnEmoji = std::function<void(const QString& emoji)>;
  using OnBackspace = std::function<void()>;
  // Empty: the panel offers no stickers.
  using OnSticker = std::function<void(const StickerChoice& choice)>;
  // Empty: the panel offers no GIFs.
  using OnGif = std::function<void(const FileRef& file)>;
  // The GIF file dialog: the chosen local path, or "" when cancelled.
  using GifDialog = std::function<QCoro::Task<QString>(QWidget* parent)>;

  enum class Tab { emoji, stickers, gifs };

  static constexpr int kStripHeight = 40;
  static constexpr int kSearchHeight = 36;
  static constexpr int kTabBarHeight = 36;
  static constexpr int kTabBarBottom = 10;
  static constexpr int kFadeHeight = 64;
  static constexpr int kBodyTail = 64;  // room the bodies leave under their ends for the bar
  static constexpr int kSidePad = 8;
  static constexpr int kGifColumns = 3;
  static constexpr double kEmojiScale = 0.62;
  static constexpr int kPillMs = 180;
  static constexpr int kMarkMs = 160;
  static constexpr int kJumpMs = 220;
  static constexpr int kTrackSlack = 8;

  // The last two values are what the composer passes as false and 0; the panel does not use them.
  EmojiPanel(AppState& app, int height, OnEmoji onEmoji, OnBackspace onBackspace, OnSticker onSticker = {},
             OnGif onGif = {}, bool unusedFlag = false, int unusedNumber = 0, QWidget* parent = nullptr);
  ~EmojiPanel() override;

  // --- View state (tests read it) ---
  Tab tab() const { return _tab; }
  const QList<EmojiGroup>& groups() const { return _groups; }
  const QList<StickerPack>& packs() const { return _packs; }
  QString query() const { return _query; }
  int markedGroup() const { return _marked; }
  int columns() const { return _columns; }
  double cellSize() const { return _cell; }
  QStringList tabLabels() const;
  QLineEdit* searchField() const { return _search; }
  VirtualList* emojiList() const { return _list; }
  VirtualList* gifList() const { return _gifs; }
  StickerTab* stickerTab() const;
  QWidget* tabBar() const;
  // The round button beside the tab bar, or null in the GIF tab.
  QWidget* sideButton() const;
  QWidget* gifAddButton() const { return _gifAdd; }
  QWidget* groupStrip() const;
  // What the emoji list shows: one text per cell, realised or not, in order (tests).
  QStringList shownEmoji() const;
  void setGifDialog(GifDialog dialog) { _gifDialog = std::move(dialog); }

  // --- Behaviour ---
  void switchTab(Tab tab);
  void _jump(int group);
  void _track();
  void _pick(const QString& emoji);
  // The tone menu of a tonable entry, above the cell at globalPos.
  QCoro::Task<> _tones(QString emoji, QRect cellGlobal);
  QCoro::Task<> _addGif();
  QCoro::Task<> _removeGif(qint64 gifId);
  void _sendSticker(const StickerItem& item);
  void _openSettings();

  static QCoro::Task<QString> systemGifDialog(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  class GroupStrip;
  class TabLabels;
  class GifStrip;
  friend class GroupStrip;

  QCoro::Task<> _load();
  void _onUpdated(Changes what);
  void _layout();
  void _buildTop();
  void _buildBody();
  void _fillEmoji();
  void _fillGifs();
  QWidget* _emojiRow(int index, QWidget* parent);
  // Measures every section once at the list's width, so that its offsets are the arithmetic ones.
  void _prime();
  // Wishes for the emoji of the cells from the screen on, drawn on workers after those on screen.
  void _warm();
  void _dropAhead();
  QWidget* _gifRow(int index, QWidget* parent);
  void _buildSideButton();
  QString _tone() const;
  QStringList _recent() const;
  bool _searching() const { return !_query.isEmpty(); }

  AppState& _app;
  OnEmoji _onEmoji;
  OnBackspace _onBackspace;
  OnSticker _onSticker;
  OnGif _onGif;
  GifDialog _gifDialog;

  QList<EmojiGroup> _groups;
  QList<StickerPack> _packs;
  Tab _tab = Tab::emoji;
  QString _query;
  int _marked = 0;
  int _columns = 8;
  double _cell = 44;
  // The sticker list object at the last rebuild, compared by identity.
  QList<SavedSticker> _stickersSeen;
  // What the emoji list's rows show, read by its delegate.
  struct EmojiRows;
  std::shared_ptr<EmojiRows> _rows;
  // What the GIF list's rows show.
  QList<SavedGif> _gifRows;
  int _gifSide = 1;
  int _primedWidth = -1;
  // The wishes made ahead (key → cell, counted over every section) and the cells they cover.
  QHash<QString, qsizetype> _ahead;
  std::shared_ptr<EmojiRows> _aheadRows;
  int _aheadPx = 0;
  qsizetype _aheadStart = -1;
  qsizetype _aheadEnd = -1;
  bool _priming = false;

  QWidget* _top = nullptr;
  GroupStrip* _groupStrip = nullptr;
  QWidget* _gifAdd = nullptr;
  QWidget* _searchRow = nullptr;
  QLineEdit* _search = nullptr;
  VirtualList* _list = nullptr;
  VirtualList* _gifs = nullptr;
  QWidget* _gifEmpty = nullptr;
  QPointer<StickerTab> _stickerTab;
  ScrollEdge* _fade = nullptr;
  Glass* _bar = nullptr;
  TabLabels* _labels = nullptr;
  QPointer<QWidget> _side;
  Animation _scroll;
  double _scrollFrom = 0;
  double _scrollTo = 0;
  Timer _warmer;
};

}  // namespace lk
