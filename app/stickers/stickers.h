#pragma once
// The own sticker set sheet: the pictures the user added and the sets the
// server brought over from sticker-set links, with adding, removing and
// importing. Every change goes through AppState, which answers with the
// whole new sticker list; the sheet redraws on each notification.

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/state.h"
#include "kit/motion.h"
#include "stickers/sticker_library.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace lk {

class Dialog;
class Spinner;

namespace stickers {

inline constexpr double kSheetShare = 0.62;
inline constexpr int kTitleSize = 18;
inline constexpr int kSetTitleSize = 15;
inline constexpr int kTileMax = 92;
inline constexpr int kTileGap = 8;
inline constexpr int kSideInset = 12;
inline constexpr int kAddRadius = 16;
inline constexpr double kAddFill = 0.14;
inline constexpr int kPlusIcon = 34;
inline constexpr int kRing = 22;
inline constexpr int kTailSpace = 16;
inline constexpr int kHelpSize = 13;
inline constexpr int kErrorLines = 3;
inline constexpr int kBusyBar = 3;
// Tiles decode at twice their largest size.
inline constexpr int kTileDecode = 2 * kTileMax;

// Columns of tiles at most kTileMax wide with kTileGap between them in width.
int columnsFor(int width);
// "<title>: stickers added <n>" and, with skipped ones, ". Video stickers left out: <k>".
QString importNotice(const AppState::StickerImport& result);
// The hint of the link field: the link host, "addstickers/" and an ellipsis.
QString linkHint();
// The text cut to at most `lines` lines of width in font, the last ending in an ellipsis.
QString cutToLines(const QString& text, const QFont& font, int width, int lines);

}  // namespace stickers

// Opens the sheet; completes when it closes.
QCoro::Task<> showStickerSheet(QWidget* context, AppState& app);

// A square grid of tiles that takes the height its rows need.
class TileGrid : public QWidget {
  Q_OBJECT
 public:
  explicit TileGrid(QList<QWidget*> tiles, QWidget* parent = nullptr);
  const QList<QWidget*>& tiles() const { return _tiles; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QList<QWidget*> _tiles;
};

// The first tile: a plus, or a progress ring while adding.
class AddStickerTile : public QWidget {
  Q_OBJECT
 public:
  explicit AddStickerTile(QWidget* parent = nullptr);
  void setAdding(bool adding);
  bool adding() const { return _adding; }

 Q_SIGNALS:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool _adding = false;
  Spinner* _ring;
};

class StickerSheet : public QWidget {
  Q_OBJECT
 public:
  explicit StickerSheet(AppState& app, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

  // --- View state (tests read it) ---
  bool adding() const { return _adding; }
  AddStickerTile* addTile() const { return _addTile; }
  QPushButton* importButton() const { return _importButton; }
  // The hint under the own stickers, or null when it is not shown.
  QLabel* hint() const { return _hint; }
  // The set ids of the headers, in order.
  QStringList setIds() const { return _setIds; }
  // The tile of a sticker id, or null.
  QWidget* tileOf(qint64 stickerId) const;
  QWidget* removeButtonOf(const QString& packId) const;

  // --- Behaviour ---
  QCoro::Task<> _add();
  QCoro::Task<> _remove(qint64 stickerId);
  QCoro::Task<> _removePack(QString packId, QString title);
  QCoro::Task<> _import();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _rebuild();
  void _styleImport();
  QWidget* _tile(const StickerRecord& record);

  AppState& _app;
  bool _adding = false;
  QScrollArea* _scroll = nullptr;
  QWidget* _body = nullptr;
  AddStickerTile* _addTile = nullptr;
  QLabel* _hint = nullptr;
  QPushButton* _importButton = nullptr;
  QStringList _setIds;
  QHash<qint64, QWidget*> _tiles;
  QHash<QString, QWidget*> _removeButtons;
  const void* _shownList = nullptr;
};

// The 3-point bar that runs while the import is busy.
class BusyBar : public QWidget {
  Q_OBJECT
 public:
  explicit BusyBar(QWidget* parent = nullptr);
  void start();
  void stop();
  bool running() const { return _run.isAnimating(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Animation _run;
};

// The import dialog's content: help text, link field, error and busy bar.
class ImportForm : public QWidget {
  Q_OBJECT
 public:
  explicit ImportForm(QWidget* parent = nullptr);
  QLineEdit* field() const { return _field; }
  QLabel* error() const { return _error; }
  QWidget* busyBar() const { return _bar; }
  bool busy() const { return _busy; }
  void setBusy(bool busy, Dialog* dialog);
  void setError(const QString& text);

 private:
  QLineEdit* _field;
  QLabel* _error;
  BusyBar* _bar;
  bool _busy = false;
};

}  // namespace lk
