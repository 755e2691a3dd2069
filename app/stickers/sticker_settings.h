#pragma once
// The sticker settings: the "Stickers and emoji" page of the settings host
// with the quick reaction, the emoji switches and the user's sticker sets
// (open, order, archive, delete, share), the archived sets page and the page
// of one set. The pages keep only view state; every change goes through
// AppState and the pages rebuild on its notifications.

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/motion.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/sticker_library.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;
class DragList;
class Glass;
class Row2;

namespace sticker_settings {

// Where public sticker-set links live; the set id follows "addstickers/".
inline const QString kLinkHost = QStringLiteral("https://t.me/");

inline const QString kQuickReactionKey = QStringLiteral("quickReaction");
inline const QString kQuickReactionDefault = QStringLiteral("👍");
inline const QString kLargeEmojiKey = QStringLiteral("emoji.large");
inline const QString kReplaceEmojiKey = QStringLiteral("emoji.replace");

// How long the pages' own notices stay.
inline constexpr auto kPageNotice = std::chrono::milliseconds(4000);
inline constexpr int kCover = 42;
inline constexpr int kCoverDecode = 96;
inline constexpr int kGridCell = 96;
inline constexpr int kGridDecode = 192;
inline constexpr int kFullSticker = 240;
inline constexpr auto kMarkMs = std::chrono::milliseconds(180);
inline constexpr int kMark = 22;
inline constexpr int kBarInset = 16;
inline constexpr int kBarHeight = 64;
inline constexpr double kOffOpacity = 0.45;
inline constexpr int kTitleCut = 1000;

// The ten quick reactions offered, in order.
const QStringList& quickReactions();

// A server set's public link; none for the own set and built-in sets.
std::optional<QString> stickerSetLink(const StickerSet& set);

// The text under a set's title: "1 sticker", "n stickers", in Russian by n's form.
QString stickersCount(int n);

// The ids with the one at from moved to to, counted in the list without it.
QStringList reordered(QStringList ids, int from, int to);

// The active sets in the pending order (ids it lacks go last, in their order),
// or as they are without one.
QList<StickerSet> inPendingOrder(QList<StickerSet> active, const std::optional<QStringList>& pending);

// Which of the glass bar's buttons work for the selected sets.
struct BarState {
  bool remove = false;
  bool archive = false;
  bool share = false;
  bool operator==(const BarState&) const = default;
};
BarState barState(const QList<StickerSet>& selected);

// The links of the selected server sets, one per line, in selection order.
QString shareText(const QList<StickerSet>& selected);

}  // namespace sticker_settings

// One set on the sticker page: mark, cover, title and count, handle or chevron.
class StickerSetRow : public QWidget {
  Q_OBJECT
 public:
  StickerSetRow(AppState& app, StickerSet set, int index, bool divider, bool editing, bool selected,
                std::function<void()> onTap, QWidget* parent = nullptr);
  const StickerSet& set() const { return _set; }
  bool editing() const { return _editing; }
  bool selected() const { return _selected; }
  QWidget* handle() const { return _handle; }
  QLabel* titleLabel() const { return _title; }
  QLabel* countLabel() const { return _count; }
  // Lets the selection mark grow in over kMarkMs.
  void growMark();
  // Lets the mark of a row that left editing shrink away.
  void shrinkMark();
  double markShown() const { return _mark.value(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  StickerSet _set;
  int _index;
  bool _divider;
  bool _editing;
  bool _selected;
  std::function<void()> _onTap;
  Animation _mark;
  QWidget* _cover;
  QLabel* _title;
  QLabel* _count;
  QWidget* _handle = nullptr;
  QWidget* _chevron = nullptr;
};

// A button of the glass bar: its icon above its label.
class SheetBarButton : public QWidget {
  Q_OBJECT
 public:
  SheetBarButton(QString icon, QString label, QColor color, std::function<void()> onTap,
                 QWidget* parent = nullptr);
  const QString& label() const { return _label; }
  void setOn(bool on);
  void setColor(QColor color);
  bool on() const { return _on; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString _icon;
  QString _label;
  QColor _color;
  std::function<void()> _onTap;
  bool _on = true;
};

class StickersPage : public QWidget {
  Q_OBJECT
 public:
  explicit StickersPage(AppState& app, QWidget* parent = nullptr);
  void refresh() { _rebuild(); }

  // --- View state (tests read it) ---
  bool editing() const { return _editing; }
  const QSet<QString>& selection() const { return _selection; }
  const std::optional<QStringList>& pendingOrder() const { return _pending; }
  const QList<StickerPack>& packs() const { return _packs; }
  // The ids of the rows as shown.
  QStringList rowIds() const;
  QList<StickerSetRow*> rows() const;
  DragList* setList() const { return _list; }
  QPushButton* editButton() const { return _edit; }
  QLabel* emptyText() const { return _empty; }
  Row2* archivedRow() const { return _archivedRow; }
  Row2* quickReactionRow() const { return _quickRow; }
  Row2* suggestRow() const { return _suggestRow; }
  Row2* addRow() const { return _addRow; }
  Glass* bar() const { return _bar; }
  SheetBarButton* deleteButton() const { return _delete; }
  SheetBarButton* archiveButton() const { return _archive; }
  SheetBarButton* shareButton() const { return _share; }

  // --- Behaviour ---
  void _setEditing(bool on);
  void _toggle(const QString& setId);
  QCoro::Task<> _move(int from, int to);
  QCoro::Task<> _archiveSelection();
  QCoro::Task<> _deleteSelection();
  void _shareSelection();
  QCoro::Task<> _pickQuickReaction();
  QCoro::Task<> _pickSuggest();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<> _loadPacks();
  void _rebuild();
  void _placeBar();
  void _notice(const QString& text);
  QList<StickerSet> _active() const;
  QList<StickerSet> _selected() const;

  AppState& _app;
  QList<StickerPack> _packs;
  bool _editing = false;
  QSet<QString> _selection;
  std::optional<QStringList> _pending;
  // An order dropped while another is on its way; sent when that one ends.
  std::optional<QStringList> _queued;
  bool _ordering = false;
  bool _marksGrow = false;
  bool _marksShrink = false;

  QWidget* _holder = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _content = nullptr;
  DragList* _list = nullptr;
  QPushButton* _edit = nullptr;
  QLabel* _empty = nullptr;
  Row2* _archivedRow = nullptr;
  Row2* _quickRow = nullptr;
  Row2* _suggestRow = nullptr;
  Row2* _addRow = nullptr;
  Glass* _bar = nullptr;
  SheetBarButton* _delete = nullptr;
  SheetBarButton* _archive = nullptr;
  SheetBarButton* _share = nullptr;
};

class ArchivedStickersPage : public QWidget {
  Q_OBJECT
 public:
  ArchivedStickersPage(AppState& app, QList<StickerPack> packs, QWidget* parent = nullptr);
  QStringList rowIds() const;
  QList<Row2*> rows() const { return _rows; }
  QLabel* emptyText() const { return _empty; }
  QPushButton* addButtonOf(const QString& setId) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _rebuild();

  AppState& _app;
  QList<StickerPack> _packs;
  QVBoxLayout* _column = nullptr;
  QWidget* _content = nullptr;
  QList<Row2*> _rows;
  QStringList _ids;
  QLabel* _empty = nullptr;
};

class StickerSetPage : public QWidget {
  Q_OBJECT
 public:
  StickerSetPage(AppState& app, StickerSet set, QWidget* parent = nullptr);
  const StickerSet& set() const { return _set; }
  QPushButton* shareButton() const { return _shareButton; }
  QPushButton* menuButton() const { return _menuButton; }
  QList<QWidget*> cells() const { return _cells; }

  // The menu's values: "archive", and "delete" for a server set.
  QStringList menuValues() const;
  // Runs a menu value; failures go to the global handler.
  QCoro::Task<> _choose(QString value);
  QCoro::Task<> _openMenu();
  QCoro::Task<> _showFull(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _placeCells();

  AppState& _app;
  StickerSet _set;
  QPushButton* _shareButton = nullptr;
  QPushButton* _menuButton = nullptr;
  QWidget* _grid = nullptr;
  QList<QWidget*> _cells;
};

}  // namespace lk
