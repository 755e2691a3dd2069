#pragma once
// The "Stickers" page of the emoji panel: the user's library as sections
// (favourites, recent, one per set) under a strip of set buttons and a
// search row with feeling chips; a tap sends, a hold previews. StickerImage
// draws one sticker wherever the app shows one.

#include <QHash>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/motion.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/sticker_library.h"

class QLineEdit;
class QPainter;
class QScrollArea;
class QHBoxLayout;

namespace lk {

class AppState;
class StickerPreview;
class VirtualList;

// One sticker's picture, fitted into the view's box with its proportions
// kept; decoded at size pixels wide (none: full size). Animated stickers stand still.
class StickerImage : public QWidget {
  Q_OBJECT
 public:
  StickerImage(AppState& app, StickerItem item, std::optional<int> size = std::nullopt,
               QWidget* parent = nullptr);
  const StickerItem& item() const { return _item; }
  std::optional<int> decodeWidth() const { return _size; }
  // A built-in sticker's decoded picture (null for server stickers and missing assets).
  const QImage& picture() const { return _picture; }
  bool broken() const { return _broken; }
  // The server sticker's view, or null for a built-in one.
  QWidget* fileView() const { return _file; }
  // Draws the picture in the view's own coordinates, as its paint does
  // (for a parent that draws it in its own paint; not for server stickers).
  void paintIn(QPainter& p);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  StickerItem _item;
  std::optional<int> _size;
  QImage _picture;
  // The picture at the size it is drawn.
  QImage _shown;
  bool _broken = false;
  QWidget* _file = nullptr;
};

namespace sticker_tab {

inline constexpr int kCellMax = 84;
inline constexpr int kCellDecode = 200;
inline constexpr int kCoverDecode = 120;

struct Feeling {
  const char* icon;
  QString emoji;
};
// The eleven feeling chips, in order.
const std::array<Feeling, 11>& feelings();
// ceil(width / 84) columns, at least 1.
int columnsFor(int width);

}  // namespace sticker_tab

class StickerTab : public QWidget {
  Q_OBJECT
 public:
  using OnSend = std::function<void(const StickerItem& item)>;

  static constexpr int kStripHeight = 44;
  static constexpr int kStripButton = 40;
  static constexpr int kSearchGap = 6;
  static constexpr int kSearchHeight = 38;
  static constexpr int kCollapsedField = 64;
  static constexpr int kHeaderHeight = 30;
  static constexpr int kTail = 70;
  static constexpr int kTrackBand = 90;
  static constexpr double kPressedScale = 0.88;
  static constexpr int kTintMs = 160;
  static constexpr int kJumpMs = 240;
  static constexpr int kChipMs = 160;
  static constexpr QRgb kDanger = 0xFFFF453A;

  // One section of the list: "fav", "recent", a set id, or "q:" + set id.
  struct Section {
    QString key;
    QString title;  // empty: no header
    QList<StickerItem> items;
    bool recent = false;
  };

  StickerTab(AppState& app, QList<StickerPack> packs, QList<EmojiGroup> groups, OnSend onSend,
             QWidget* parent = nullptr);
  ~StickerTab() override;

  // New data from the panel's rebuild; the query, feeling and active section stay.
  void setData(QList<StickerPack> packs, QList<EmojiGroup> groups);
  // Builds the sections and the strip again from AppState.
  void rebuild();

  // --- View state (tests read it) ---
  QString query() const { return _query; }
  std::optional<int> feeling() const { return _feeling; }
  QString activeKey() const { return _active; }
  const QList<Section>& sections() const { return _sections; }
  QStringList stripKeys() const;
  QWidget* stripButton(const QString& key) const;
  QLineEdit* searchField() const { return _field; }
  QWidget* chip(int index) const;
  QWidget* clearButton() const { return _clear; }
  VirtualList* list() const { return _list; }
  // "No stickers found", "Add stickers" or "" when neither shows.
  QString emptyText() const { return _emptyText; }
  QWidget* emptyButton() const;
  // The realised row painting an item of a section (null when none is) and the item's box in it.
  struct CellAt {
    QWidget* row = nullptr;
    QRect box;
    bool settled = false;  // its picture (or the broken one) is drawn
  };
  CellAt cellOf(const QString& sectionKey, int index) const;
  int columns() const { return _columns; }

  // --- Behaviour ---
  void _jump(const QString& key);
  void _track();
  void _setFeeling(int index);
  void _send(const StickerItem& item);
  QCoro::Task<> _preview(StickerItem item, bool fromRecent);
  QCoro::Task<> _toggleFav(StickerItem item);
  void _clearRecent();
  void _addStickers();

  // Opens the own-set sheet (tests replace it).
  static std::function<void(QWidget* context, AppState& app)>& sheetOpener();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  class StripButton;
  class Chip;

  void _buildStrip(const QList<StickerItem>& favs, const QList<StickerItem>& recent,
                   const QList<StickerSet>& active);
  void _buildSearchRow();
  void _fillList();
  void _layout();
  void _onQuery(const QString& text);
  QWidget* _row(int index, QWidget* parent);
  void _paintStripTints();

  AppState& _app;
  QList<StickerPack> _packs;
  QList<EmojiGroup> _groups;
  OnSend _onSend;

  QString _query;
  std::optional<int> _feeling;
  QString _active;
  // Section keys whose header was made, in the order made.
  QStringList _headerKeys;
  QList<Section> _sections;
  // Row key → (section index, first item, or -1 for the header).
  struct RowRef {
    int section = -1;
    int first = -1;
    enum Kind { header, grid, empty, tail } kind = grid;
  };
  QList<RowRef> _rows;
  // Section key → its header's row key.
  QHash<QString, QString> _headerRows;
  QString _emptyText;
  QString _emptyKey;
  bool _measuring = false;
  int _columns = 4;
  int _cell = 84;

  QScrollArea* _stripArea = nullptr;
  QWidget* _strip = nullptr;
  QHash<QString, StripButton*> _stripButtons;
  QHash<QString, QString> _coverKeys;
  QWidget* _searchRow = nullptr;
  QLineEdit* _field = nullptr;
  QWidget* _clear = nullptr;
  QScrollArea* _chipArea = nullptr;
  QList<Chip*> _chips;
  QWidget* _chipFade = nullptr;
  VirtualList* _list = nullptr;
  Animation _scroll;
  double _scrollFrom = 0;
  double _scrollTo = 0;
  QString _scrollKey;
};

}  // namespace lk
