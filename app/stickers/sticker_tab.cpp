/*
 * Builds the sticker tab of a panel: a strip of set buttons, a search row with feeling chips, and
 * a virtual list of section headers and grid rows. Any change of data, query or feeling goes
 * through rebuild(), which works out the sections, then the strip, the search row and the list
 * rows. _fillList() writes _rows and the list's keys in step, and the list calls _row() with an
 * index into them when it needs a widget. Grid cells and server covers ask the shared sticker
 * shelf for pictures and give up what they still await when hidden or destroyed. The active strip
 * key is set by _jump() and by _track(), which follows the headers as the list scrolls.
 */
#include "stickers/sticker_tab.h"

#include "stickers/sticker_preview.h"

#include <QCache>
#include <QEnterEvent>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/app_media.h"
#include "core/state.h"
#include "core/state_stickers.h"
#include "kit/file_image.h"
#include "kit/fit.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/overlay.h"
#include "kit/rows.h"
#include "kit/still_shown.h"
#include "kit/tap_area.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "kit/paint_bands.h"
#include "stickers/search_field.h"
#include "stickers/sticker_pictures.h"
#include "stickers/stickers.h"
#include "stickers/tgs_view.h"

namespace lk {

namespace {

// The cache's cost unit is one kilobyte, so 16 * 1024 units allow about 16 MB of decoded pictures.
constexpr int kAssetCacheKb = 16 * 1024;
constexpr int kStripPad = 8;
constexpr int kStripSpacing = 4;
constexpr int kCoverInset = 5;
// Left free on each side of a cell, so a cell of 72 has a picture box of 64. A released cell may
// swell into this margin.
constexpr int kCellPad = 4;
constexpr int kChipWidth = 36;
constexpr int kChipHeight = 30;
constexpr int kRowRadius = 12;
constexpr int kRowInset = 8;
constexpr int kIconSize = 18;
constexpr int kHeaderFont = 12;
constexpr int kEmptyFont = 14;
constexpr double kTintAlpha = 0.14;
constexpr double kChipAlpha = 0.16;
constexpr double kFadeShare = 0.10;
constexpr double kPlaceholderAlpha = 0.08;
constexpr double kPlaceholderInset = 6;
constexpr double kPlaceholderRadius = 12;

// Strip buttons and list sections share these keys with the set ids, which is how a button finds
// its section in _headerRows. kAdd has no section and is handled apart.
const QString kFav = QStringLiteral("fav");
const QString kRecent = QStringLiteral("recent");
const QString kAdd = QStringLiteral("+");

void haptic(Feel feel) {
  detached(Haptics::play(feel));
}

QColor withAlpha(QColor c, double alpha) {
  // Scales the alpha the colour already has rather than replacing it: a colour at 0.5 with a
  // factor of 0.14 ends at 0.07.
  c.setAlphaF(float(c.alphaF() * alpha));
  return c;
}

// Built-in pictures decoded once per size: a pack's cells come and go as the list scrolls.
QCache<QString, QImage>& assetPictures() {
  // QCache owns the images and drops the least recently used ones past the limit, so callers copy
  // the QImage out (a cheap shared copy) and don't hold on to the pointer.
  static QCache<QString, QImage> cache(kAssetCacheKb);
  return cache;
}

// A cell's faint rounded square while its picture has not come, drawn once
// per size, colour and scale: a row coming in draws a row of them.
QImage placeholder(QSize cell, const QColor& color, double dpr) {
  struct Kept {
    QSize cell;
    quint64 color;
    double dpr;
    QImage image;
  };
  // Shared by all rows without a lock, so this must stay on the thread that paints.
  static std::vector<Kept> kept;
  const quint64 rgba = color.rgba64();
  for (const Kept& k : kept) {
    if (k.cell == cell && k.color == rgba && k.dpr == dpr) return k.image;
  }
  // Rounded up so that a fractional scale doesn't cut the edge: 61 wide at 1.25 is 76.25, so 77
  // pixels. At least 1 keeps the image valid for an empty cell.
  QImage image(std::max(1, int(std::ceil(cell.width() * dpr))),
               std::max(1, int(std::ceil(cell.height() * dpr))), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  // A new QImage holds undefined pixels, so it has to be cleared before the antialiased shape goes
  // on.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is copied into the kept list and returned.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(
        QRectF(QPointF(), QSizeF(cell))
            .adjusted(kPlaceholderInset, kPlaceholderInset, -kPlaceholderInset, -kPlaceholderInset),
        kPlaceholderRadius, kPlaceholderRadius);
  }
  // At most four are kept and the one added first goes, whether or not it was used lately. That is
  // enough for a few sizes or colours side by side.
  if (kept.size() >= 4) kept.erase(kept.begin());
  kept.push_back({cell, rgba, dpr, image});
  return image;
}

// A tappable icon (clear buttons).
class IconButton : public TapArea {
 public:
  IconButton(QString icon, QString tip, std::function<void()> onTap, QWidget* parent)
      : TapArea(std::move(onTap), parent), _icon(std::move(icon)) {
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
    // HeaderRow and StickerTab::_layout place the button by this width, so it must be fixed before
    // either of them reads it.
    setFixedSize(28, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, rect(), _icon, 16, ChatTheme::chat(this).subtle);
  }

 private:
  QString _icon;
};

// A section header: the title in capitals on one line, and an optional trailing button.
class HeaderRow : public QWidget {
 public:
  HeaderRow(const QString& title, QWidget* trailing, QWidget* parent)
      : QWidget(parent), _title(title.toUpper()) {
    setFixedHeight(StickerTab::kHeaderHeight);
    _trailing = trailing;
    // _row makes the button without a parent; from here on the header owns it and it goes with the
    // row.
    if (_trailing) _trailing->setParent(this);
  }
  const QString& title() const { return _title; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Keeps 6 px to the right edge: a 28 px button in a row of 300 lands at x 266.
    if (_trailing) _trailing->move(width() - _trailing->width() - 6, (height() - _trailing->height()) / 2);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QFont f = font();
    f.setPixelSize(kHeaderFont);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(ChatTheme::chat(this).subtle);
    // With a 28 px button the title ends 40 px before the right edge, which leaves 6 px between it
    // and the button. Without one the margin is 10, as on the left.
    const int right = _trailing ? _trailing->width() + 12 : 10;
    const QRect box = rect().adjusted(10, 0, -right, 0);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(f).elidedText(_title, Qt::ElideRight, box.width()));
  }

 private:
  QString _title;
  QWidget* _trailing = nullptr;
};

// A row of painted sticker cells. Each picture comes from the sticker shelf,
// decoded on a worker at the size it is drawn; until then the cell shows a
// faint placeholder. A pressed cell shrinks as a Pressable does.
class GridRow : public QWidget {
 public:
  // The press animation starts with no duration because setPressed gives it one before each run.
  // An entry of _shown with a null image and the kind drawn means that the picture has not come
  // yet.
  GridRow(AppState& app, QList<StickerItem> items, int cell, QWidget* parent)
      : QWidget(parent),
        _app(app),
        _items(std::move(items)),
        _cell(cell),
        _shown(_items.size()),
        _press(std::chrono::milliseconds(0), this) {
    setFixedHeight(cell);
    // The shelf is shared, so this row hears of pictures asked for by others too; arrived() sorts
    // them out by key.
    connect(&sticker_pictures::shelf(), &PictureShelf::ready, this, &GridRow::arrived);
    connect(&_press, &Animation::ticked, this, [this](double v) {
      // easeOutBack runs a little past its end, so a released cell is briefly larger than its box.
      // The repainted area is therefore widened by the pad, or the overshoot would leave traces.
      const double curved = _pressing ? motion::easeOut(v) : motion::easeOutBack(v);
      _scale = _from + (_to - _from) * curved;
      if (_pressed >= 0) update(cellRect(_pressed).adjusted(-kCellPad, -kCellPad, kCellPad, kCellPad));
    });
  }
  ~GridRow() override { forget(); }

  const QList<StickerItem>& items() const { return _items; }
  QRect cellRect(int i) const {
    // With _cell 72, cell 1 starts at x 76 and is 64 square.
    return QRect(i * _cell + kCellPad, kCellPad, _cell - 2 * kCellPad, _cell - 2 * kCellPad);
  }
  int indexAt(QPoint pos) const {
    for (int i = 0; i < _items.size(); ++i) {
      // The pads belong to no cell, so a point in the gap between two pictures gives -1.
      if (cellRect(i).contains(pos)) return i;
    }
    return -1;
  }
  // The cell last pressed, -1 for none.
  int last() const { return _last; }
  // The cell's picture is there to paint, or it shows a broken picture (tests).
  bool settled(int i) const {
    // An index outside the row gives a default entry, which counts as not settled.
    return !_shown.value(i).image.isNull() || _shown.value(i).kind != ShelfPicture::Kind::drawn;
  }
  void setPressed(bool pressed) {
    // Hold's release and a lost mouse grab can both end here for one press; the second call
    // changes nothing.
    if (pressed == _pressing || _pressed < 0) return;
    _pressing = pressed;
    // Starts from the scale of the moment, so a release in the middle of the shrinking turns round
    // without a jump.
    _from = _scale;
    _to = pressed ? StickerTab::kPressedScale : 1.0;
    _press.setDuration(motionTime(this, pressed ? Pressable::kPressMs : Pressable::kReleaseMs));
    _press.forward(0);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // The Hold around the row takes the press; the cell is noted here.
    const int at = indexAt(e->position().toPoint());
    // Set to -1 by a press in a gap, and then the tap callback made in _row sends nothing.
    // _pressed keeps its old cell in that case, so that cell's release can play to its end.
    _last = at;
    if (at >= 0) {
      if (_pressed != at) {
        // The one animation moves to the new cell, so the old one is repainted at full size first;
        // otherwise it would stay on screen half shrunk.
        _press.stop();
        if (_pressed >= 0) update(cellRect(_pressed));
        _pressed = at;
        _scale = 1;
        _pressing = false;
      }
      setPressed(true);
    }
    // An ignored mouse event passes on to the parent widget, which is how the Hold made in _row
    // gets the press.
    e->ignore();
  }
  // Pictures already in _shown stay, so the row paints at once when it comes back. Those still
  // awaited are asked for again by the next paint, since forget() empties _waiting.
  void hideEvent(QHideEvent* e) override {
    // A row scrolled away wants no pictures; one that goes away while pressed comes back released.
    forget();
    _press.stop();
    _pressing = false;
    _scale = 1;
    QWidget::hideEvent(e);
  }
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    const double dpr = devicePixelRatioF();
    // Pictures are decoded for the device pixels of their box, so another scale makes all of them
    // stale. _dpr starts at 0, so the first paint passes through here too and sets it before
    // boxPixels() needs it.
    if (dpr != _dpr) {
      forget();
      _dpr = dpr;
      _shown = QList<ShelfPicture>(_items.size());
    }
    // The theme is looked up only for a cell without its picture.
    std::optional<QColor> theSubtle;
    auto subtle = [&] {
      if (!theSubtle) theSubtle = ChatTheme::chat(this).subtle;
      return *theSubtle;
    };
    for (int i = 0; i < _items.size(); ++i) {
      const QRect box = cellRect(i);
      // Cells outside the repainted area are skipped, which also puts off asking for their
      // pictures until they come into view.
      if (!box.intersects(e->rect())) continue;
      if (_shown[i].image.isNull() && _shown[i].kind == ShelfPicture::Kind::drawn) ask(i);
      // Taken after ask(), which fills the entry on the spot when the shelf still has the picture.
      const ShelfPicture& shown = _shown[i];
      const bool scaled = i == _pressed && _scale != 1;
      if (scaled) {
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Moves the origin to the middle, scales, and moves it back, so the cell shrinks about its
        // centre. At a scale of 0.9 a box of 64 draws in by 3.2 px on each side.
        p.translate(QRectF(box).center());
        p.scale(_scale, _scale);
        p.translate(-QRectF(box).center());
      }
      switch (shown.kind) {
        case ShelfPicture::Kind::broken:
          p.setRenderHint(QPainter::Antialiasing);
          icons::paint(p, box, QStringLiteral("broken_image"), FileImageView::kBrokenIcon, subtle());
          break;
        case ShelfPicture::Kind::brokenAnimation: {
          QColor c = Qt::white;
          c.setAlphaF(TgsView::kFallbackOpacity);
          p.setRenderHint(QPainter::Antialiasing);
          icons::paint(p, QRectF(box), QStringLiteral("animation"), TgsView::kFallbackIcon, c);
          break;
        }
        case ShelfPicture::Kind::drawn:
          // The kept placeholder image fits the full size only; a cell that is being scaled draws
          // the same shape directly in the branch below.
          if (shown.image.isNull() && !scaled) {
            // Not decoded yet: a faint rounded square where it will be.
            p.drawImage(QPointF(box.topLeft()),
                        placeholder(box.size(), withAlpha(subtle(), kPlaceholderAlpha), dpr));
          } else if (shown.image.isNull()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(subtle(), kPlaceholderAlpha));
            p.drawRoundedRect(QRectF(box).adjusted(kPlaceholderInset, kPlaceholderInset, -kPlaceholderInset,
                                                   -kPlaceholderInset),
                              kPlaceholderRadius, kPlaceholderRadius);
          } else {
            // From pixels to logical units, then centred: 128 by 96 pixels at a scale of 2 is 64
            // by 48, which in a box of 64 sits 0 px in and 8 px down. Rounding avoids blur from a
            // half pixel.
            const QSizeF logical = QSizeF(shown.image.size()) / dpr;
            const QPointF at(std::round(box.x() + (box.width() - logical.width()) / 2),
                             std::round(box.y() + (box.height() - logical.height()) / 2));
            if (scaled) {
              p.drawImage(at, shown.image);
            } else {
              // Only the part that shows: the see-through rest would leave the row as it is.
              const QRect part = shown.drawnPart();
              // The part is counted in image pixels and the target in logical ones, hence the
              // division: a part that starts at 20, 10 in an image of ratio 2 is drawn 10, 5
              // further on.
              p.drawImage(at + QPointF(part.topLeft()) / shown.image.devicePixelRatio(), shown.image, part);
            }
          }
          break;
      }
      if (scaled) p.restore();
    }
  }

 private:
  QSize boxPixels() const {
    // Needs _dpr, so it may run only once paintEvent has set it. A cell of 72 at a scale of 1.5
    // gives 64 * 1.5 = 96 pixels.
    const int side = std::max(1, int(std::lround((_cell - 2 * kCellPad) * _dpr)));
    return {side, side};
  }
  // Takes the cell's picture when kept, else wishes for it once.
  void ask(int i) {
    // The pixel size goes into the making of the key, and cells of the row whose keys are equal
    // share one wish.
    const QString key = sticker_pictures::keyOf(_app, _items[i], sticker_tab::kCellDecode, boxPixels());
    if (const ShelfPicture* kept = sticker_pictures::shelf().find(key)) {
      _shown[i] = *kept;
      return;
    }
    QList<int>& cells = _waiting[key];
    // Every repaint calls ask() again until the picture comes, so a cell that is already waiting
    // is left alone.
    if (cells.contains(i)) return;
    const bool first = cells.isEmpty();
    cells.append(i);
    // Wished for once per key however many cells show it, to match the single drop per key in
    // forget().
    if (first) sticker_pictures::want(_app, _items[i], sticker_tab::kCellDecode, boxPixels(), key);
  }
  void arrived(const QString& key, const ShelfPicture& picture) {
    const auto it = _waiting.constFind(key);
    // The key is not one this row waits for: another row or a strip cover asked for it, or this
    // row has given it up since.
    if (it == _waiting.cend()) return;
    for (int i : *it) {
      _shown[i] = picture;
      update(cellRect(i));
    }
    // The wish is fulfilled, so it must leave _waiting or forget() would later drop a key that
    // this row no longer waits for.
    _waiting.erase(it);
  }
  void forget() {
    // Tells the shelf that this row no longer wants what has not come yet. Pictures already
    // received are not touched.
    for (auto it = _waiting.cbegin(); it != _waiting.cend(); ++it)
      sticker_pictures::shelf().drop(it.key());
    _waiting.clear();
  }

  AppState& _app;
  QList<StickerItem> _items;
  int _cell;
  double _dpr = 0;
  // The picture of each cell once there.
  QList<ShelfPicture> _shown;
  // Pictures asked of the shelf → the cells showing them.
  QHash<QString, QList<int>> _waiting;
  int _last = -1;
  // The cell the press animation belongs to. Unlike _last it survives a press in a gap.
  int _pressed = -1;
  bool _pressing = false;
  double _scale = 1;
  double _from = 1;
  double _to = 1;
  Animation _press;
};

// A server set's cover on its strip button, drawn from the sticker shelf as
// the grid's cells are: decoded on a worker at the size it is drawn, a
// spinner until then. The view stays hidden and holds the picture; its
// button draws it (a view fewer to paint on every frame).
class ShelfCover : public QWidget {
 public:
  ShelfCover(AppState& app, StickerItem item, QWidget* parent = nullptr)
      : QWidget(parent), _app(app), _item(std::move(item)) {
    connect(&sticker_pictures::shelf(), &PictureShelf::ready, this, &ShelfCover::arrived);
  }
  ~ShelfCover() override {
    // Only a wish still open is dropped. The spinner is a child of the button and not of this
    // view, so it has to be deleted here; the QPointer is null if the button has taken it along
    // already.
    forget();
    delete _spinner;
  }

  // The button came into view or went out of it.
  void buttonShown() { ask(); }
  // A picture that has come is kept for the next time. An open wish is given up and asked for
  // again by the next buttonShown().
  void buttonHidden() { forget(); }
  // Draws the cover in its own coordinates, as its paint would.
  void paintIn(QPainter& p) {
    // A move to a screen of another scale: asked again at the new size, after this paint.
    if (devicePixelRatioF() != _dpr)
      QMetaObject::invokeMethod(
          this, [this] { ask(); }, Qt::QueuedConnection);
    switch (_shown.kind) {
      case ShelfPicture::Kind::broken:
        p.setRenderHint(QPainter::Antialiasing);
        icons::paint(p, QRectF(rect()), QStringLiteral("broken_image"), FileImageView::kBrokenIcon,
                     ChatTheme::chat(this).subtle);
        break;
      case ShelfPicture::Kind::brokenAnimation: {
        QColor c = Qt::white;
        c.setAlphaF(TgsView::kFallbackOpacity);
        p.setRenderHint(QPainter::Antialiasing);
        icons::paint(p, QRectF(rect()), QStringLiteral("animation"), TgsView::kFallbackIcon, c);
        break;
      }
      case ShelfPicture::Kind::drawn:
        if (!_shown.image.isNull()) {
          const double dpr = devicePixelRatioF();
          const QSizeF logical = QSizeF(_shown.image.size()) / dpr;
          const QRect part = _shown.drawnPart();
          // The offset is rounded in device pixels and taken back to logical ones, so that the
          // picture meets the pixel grid at fractional scales: 3.3 at a scale of 1.5 is 4.95,
          // rounds to 5 and is drawn at about 3.33.
          p.drawImage(QPointF(std::round((width() - logical.width()) / 2 * dpr) / dpr,
                              std::round((height() - logical.height()) / 2 * dpr) / dpr) +
                          QPointF(part.topLeft()) / _shown.image.devicePixelRatio(),
                      _shown.image, part);
        }
        break;
    }
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // A cover laid out on a button that is not visible yet asks for nothing; the button's show
    // event does that later.
    if (parentWidget() && parentWidget()->isVisible()) ask();
  }

 private:
  QSize boxPixels() const {
    return {std::max(1, int(std::lround(width() * _dpr))), std::max(1, int(std::lround(height() * _dpr)))};
  }
  // Takes the picture when kept, else wishes for it once, with a spinner until it comes.
  void ask() {
    // Refreshed first because boxPixels() and so the key depend on it.
    _dpr = devicePixelRatioF();
    const QString key = sticker_pictures::keyOf(_app, _item, sticker_tab::kCoverDecode, boxPixels());
    // Nothing to do while this very picture is awaited, is here or has turned out broken. The same
    // key after forget() fails the test and is asked for again.
    if (key == _key && (_waiting || !_shown.image.isNull() || _shown.kind != ShelfPicture::Kind::drawn))
      return;
    // Has to come before _key changes, since forget() drops the wish under the key stored there.
    forget();
    _key = key;
    _shown = ShelfPicture();
    if (const ShelfPicture* kept = sticker_pictures::shelf().find(key)) {
      take(*kept);
      return;
    }
    // Set before the wish goes out, so that arrived() accepts the answer whenever it comes.
    _waiting = true;
    // A spinner left from a wish that was given up is still there and is used again.
    if (!_spinner && parentWidget()) {
      // On the button, where the cover lies.
      _spinner = new Spinner(parentWidget());
      // The spinner lives in the button's coordinates, so the cover's own position is added before
      // centring.
      _spinner->move(x() + (width() - _spinner->width()) / 2, y() + (height() - _spinner->height()) / 2);
      _spinner->show();
    }
    sticker_pictures::want(_app, _item, sticker_tab::kCoverDecode, boxPixels(), key);
  }
  void arrived(const QString& key, const ShelfPicture& picture) {
    // Ignores other covers' pictures, as well as one that comes for an earlier key or after the
    // wish was given up.
    if (!_waiting || key != _key) return;
    _waiting = false;
    take(picture);
  }
  void take(const ShelfPicture& picture) {
    _shown = picture;
    delete _spinner;
    _spinner = nullptr;
    // This view is hidden, so updating itself would paint nothing; the button is told to repaint
    // the place where the cover lies.
    if (parentWidget()) parentWidget()->update(geometry());
  }
  void forget() {
    // Guarded by _waiting, so that a fulfilled wish isn't dropped and a second call does nothing.
    if (_waiting) sticker_pictures::shelf().drop(_key);
    _waiting = false;
  }

  AppState& _app;
  StickerItem _item;
  QString _key;
  double _dpr = 0;
  ShelfPicture _shown;
  bool _waiting = false;
  QPointer<Spinner> _spinner;
};

// Releases a row's pressed cell when its Hold lets go.
class RowPressWatch : public QObject {
 public:
  RowPressWatch(GridRow* row, QObject* parent) : QObject(parent), _row(row) {}

 protected:
  // The Hold holds the mouse after a press, so the row itself does not see the release.
  // UngrabMouse covers a press that ends without one, as when something else takes the mouse.
  // Returning false lets the Hold handle the events as usual.
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonRelease:
      case QEvent::UngrabMouse:
        _row->setPressed(false);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  GridRow* _row;
};

// The centred text or button in the space a list leaves.
class EmptyRow : public QWidget {
 public:
  EmptyRow(int height, QWidget* parent) : QWidget(parent) { setFixedHeight(height); }
};

// An "Add stickers" button in the accent colour.
class AccentButton : public TapArea {
 public:
  AccentButton(QString text, std::function<void()> onTap, QWidget* parent)
      : TapArea(std::move(onTap), parent), _text(std::move(text)) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // Made to fit what paintEvent draws: 34 px before the text for the icon and 12 after it, with
    // 4 to spare. A text 100 px wide gives a button of 150.
    setFixedSize(QFontMetrics(f).horizontalAdvance(_text) + 22 + 28, 36);
  }
  const QString& text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = ChatTheme::chat(this).accent;
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accent, 0.12));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    icons::paint(p, QRectF(12, 0, 20, height()), QStringLiteral("plus"), 18, accent);
    p.setPen(accent);
    p.drawText(rect().adjusted(34, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft, _text);
  }

 private:
  QString _text;
};

}  // namespace

// ---------------------------------------------------------------------------
// StickerImage

StickerImage::StickerImage(AppState& app, StickerItem item, std::optional<int> size, QWidget* parent)
    : QWidget(parent), _item(std::move(item)), _size(size) {
  // A server sticker is left to a FileImageView child, and the painting code below then does
  // nothing. The rest of the constructor is for built-in pictures, decoded right here.
  if (_item.sticker) {
    _file = new FileImageView(app_media::of(app), _item.sticker->file, BoxFit::contain, {}, false, false,
                              _size, this);
    // Clicks go through the picture to this widget and its parents.
    _file->setAttribute(Qt::WA_TransparentForMouseEvents);
    return;
  }
  const QString path = _item.asset.value_or(QString());
  // The size is part of the key because the same file is kept once per decoded size: path p gives
  // "96:p" at 96 and "0:p" without a size.
  const QString key = QString::number(_size.value_or(0)) + QLatin1Char(':') + path;
  if (const QImage* kept = assetPictures().object(key)) {
    _picture = *kept;
    return;
  }
  QImageReader reader(state_stickers::kAssetRoot + path);
  const QSize full = reader.size();
  // Decodes smaller but never larger, in proportion: 512 by 384 with a size of 96 becomes 96 by
  // 72. When the reader can't tell the size beforehand, the picture is read in full.
  if (full.isValid() && _size && *_size > 0 && full.width() > *_size) {
    reader.setScaledSize(
        QSize(*_size, std::max(1, int(std::lround(double(full.height()) * *_size / full.width())))));
  }
  _picture = reader.read();
  // A picture that fails to decode is not cached, so the next StickerImage for it tries again.
  _broken = _picture.isNull();
  // The cache gets an image object of its own, since it deletes what it drops and may do so at
  // once for one over the limit; _picture shares the pixels and stays valid. The cost is at least
  // 1, so that tiny pictures count too.
  if (!_broken)
    assetPictures().insert(key, new QImage(_picture), std::max<qsizetype>(1, _picture.sizeInBytes() / 1024));
}

void StickerImage::resizeEvent(QResizeEvent*) {
  if (_file) _file->setGeometry(rect());
}

void StickerImage::paintEvent(QPaintEvent*) {
  if (_file) return;
  QPainter p(this);
  paintIn(p);
}

void StickerImage::paintIn(QPainter& p) {
  if (_file) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (_broken) {
    icons::paint(p, rect(), QStringLiteral("broken_image"), FileImageView::kBrokenIcon,
                 ChatTheme::chat(this).subtle);
    return;
  }
  const QRectF target = fit::place(_picture.size(), QRectF(rect()), BoxFit::contain);
  // Scaled once per box, not on every paint.
  const double dpr = devicePixelRatioF();
  // The box in device pixels: a 96 by 48 picture in a box of 32 is placed at 32 by 16, which at a
  // scale of 2 makes 64 by 32.
  const QSize px(std::max(1, int(std::lround(target.width() * dpr))),
                 std::max(1, int(std::lround(target.height() * dpr))));
  if (_shown.size() != px) {
    // A picture that has the right size already is shared rather than scaled. The ratio set below
    // makes drawImage take it at its logical size.
    _shown = _picture.size() == px ? _picture
                                   : _picture.scaled(px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    _shown.setDevicePixelRatio(dpr);
  }
  p.drawImage(QPointF(std::round(target.x() * dpr) / dpr, std::round(target.y() * dpr) / dpr), _shown);
}

// ---------------------------------------------------------------------------
// Strip buttons and chips

class StickerTab::StripButton : public QWidget {
 public:
  StripButton(StickerTab* tab, const QString& key, QString icon, QString tip, QWidget* cover, QWidget* parent)
      : QWidget(parent), _tab(tab), _key(key), _icon(std::move(icon)), _tint(motionTime(tab, kTintMs), this) {
    setFixedSize(kStripButton, kStripButton);
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
    if (cover) {
      // The button takes ownership of the cover. At most one of the two pointers below is set, and
      // it decides how the cover is painted.
      cover->setParent(this);
      cover->setGeometry(rect().adjusted(kCoverInset, kCoverInset, -kCoverInset, -kCoverInset));
      cover->setAttribute(Qt::WA_TransparentForMouseEvents);
      // Drawn here rather than as a view of its own.
      cover->hide();
      // dynamic_cast because ShelfCover has no Q_OBJECT, which qobject_cast needs.
      _shelfCover = dynamic_cast<ShelfCover*>(cover);
      _imageCover = qobject_cast<StickerImage*>(cover);
    }
    connect(&_tint, &Animation::ticked, this, [this] { update(); });
  }
  void setActive(bool on, bool animate) {
    if (on == _on) return;
    _on = on;
    _tint.setDuration(motionTime(this, kTintMs));
    // Without animation, whether the caller asks for none or the duration is zero, the tint jumps
    // to its end. A running animation is stopped first, or its next tick would overwrite the
    // value.
    if (!animate || _tint.duration().count() == 0) {
      _tint.stop();
      _tint.setValue(on ? 1 : 0);
      update();
    } else if (on) {
      _tint.forward();
    } else {
      _tint.reverse();
    }
  }
  bool active() const { return _on; }

 protected:
  void showEvent(QShowEvent* e) override {
    // The cover stays hidden and so gets no show or hide events that say whether it can be seen;
    // the button passes on its own.
    if (_shelfCover) _shelfCover->buttonShown();
    QWidget::showEvent(e);
  }
  void hideEvent(QHideEvent* e) override {
    if (_shelfCover) _shelfCover->buttonHidden();
    QWidget::hideEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    const bool cover = _shelfCover || _imageCover;
    if (_tint.value() <= 0 && _icon.isEmpty() && !cover) return;
    QPainter p(this);
    if (_tint.value() > 0 || !_icon.isEmpty()) {
      // Saved and restored so that the pen, brush and antialiasing of the tint don't carry over to
      // the cover.
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      const ChatColors& c = ChatTheme::chat(_tab);
      if (_tint.value() > 0) {
        p.setPen(Qt::NoPen);
        // The tint's strength follows the animation: half way through it is 0.14 * 0.5 = 0.07 of
        // the accent colour.
        p.setBrush(withAlpha(c.accent, kTintAlpha * _tint.value()));
        const QRectF tint = QRectF(rect()).adjusted(1, 1, -1, -1);
        paint_bands::inBands(p, tint, [&] { p.drawRoundedRect(tint, 10, 10); });
      }
      if (!_icon.isEmpty()) icons::paint(p, rect(), _icon, 22, c.subtle);
      p.restore();
    }
    if (cover) {
      // Over the tint, where the cover lies.
      QWidget* view = _shelfCover ? static_cast<QWidget*>(_shelfCover) : _imageCover;
      // paintIn() draws in the cover's own coordinates, so the origin moves to the cover's corner.
      p.translate(view->pos());
      if (_shelfCover) {
        _shelfCover->paintIn(p);
      } else {
        _imageCover->paintIn(p);
      }
    }
  }
  // A press that isn't accepted would go on to the parent, and the release would then not come to
  // this button.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Letting go outside the button cancels the click.
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    if (_key == kAdd) {
      _tab->_addStickers();
    } else {
      _tab->_jump(_key);
    }
  }

 private:
  StickerTab* _tab;
  QString _key;
  QString _icon;
  bool _on = false;
  Animation _tint;
  ShelfCover* _shelfCover = nullptr;
  StickerImage* _imageCover = nullptr;
};

// One feeling in the search row. Its index is at once its place in feelings(), its place in _chips
// and the value kept in _feeling, so the three must stay in the same order. One animation value
// drives both the tint behind the icon and the icon's colour.
class StickerTab::Chip : public QWidget {
 public:
  Chip(StickerTab* tab, int index, QWidget* parent)
      : QWidget(parent), _tab(tab), _index(index), _anim(motionTime(tab, kChipMs), this) {
    setFixedSize(kChipWidth, kChipHeight);
    setCursor(Qt::PointingHandCursor);
    connect(&_anim, &Animation::ticked, this, [this] { update(); });
  }
  void setSelected(bool on) {
    if (on == _on) return;
    _on = on;
    _anim.setDuration(motionTime(this, kChipMs));
    if (_anim.duration().count() == 0) {
      _anim.setValue(on ? 1 : 0);
      update();
    } else if (on) {
      _anim.forward();
    } else {
      _anim.reverse();
    }
  }
  bool selected() const { return _on; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The tab's theme is the chip's: looked up from nearer the window.
    const ChatColors& c = ChatTheme::chat(_tab);
    const double t = _anim.value();
    if (t > 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(withAlpha(c.accent, kChipAlpha * t));
      p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
    }
    // Each channel moves from the subtle colour to the accent by t: from 0.4 to 0.8, half way is
    // 0.6.
    const QColor ink =
        QColor::fromRgbF(c.subtle.redF() + (c.accent.redF() - c.subtle.redF()) * float(t),
                         c.subtle.greenF() + (c.accent.greenF() - c.subtle.greenF()) * float(t),
                         c.subtle.blueF() + (c.accent.blueF() - c.subtle.blueF()) * float(t));
    icons::paint(p, rect(), QString::fromLatin1(sticker_tab::feelings()[size_t(_index)].icon), 19, ink);
  }
  // Accepted so that the release comes back to this chip rather than going to the scroll area.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _tab->_setFeeling(_index);
  }

 private:
  StickerTab* _tab;
  int _index;
  bool _on = false;
  Animation _anim;
};

namespace {

// Fades the last share of the chip row out into the search row's fill.
class FadeOut : public QWidget {
 public:
  // Lies over the last chips, so clicks must pass through it to them.
  explicit FadeOut(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  // Set by _layout() on each pass with the chips shown, and must equal the search row's fill, or
  // the edge of the fade would show.
  QColor fill;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), 0);
    // The same colour with no alpha; Qt::transparent is a transparent black and would darken the
    // middle of the fade.
    QColor clear = fill;
    clear.setAlpha(0);
    g.setColorAt(0, clear);
    g.setColorAt(1, fill);
    p.fillRect(rect(), g);
  }
};

// The search row's rounded fill.
class SearchRow : public QWidget {
 public:
  using QWidget::QWidget;
  QColor fill() const {
    const ChatColors& c = ChatTheme::chat(this);
    const QColor f = ChatTheme::of(this).components.fieldFill;
    // The field's fill laid over the panel's.
    const double a = f.alphaF();
    // The result is opaque, as the fade has to cover the chips completely at its end. A channel of
    // 1.0 at alpha 0.1 over a panel of 0.2 gives 0.1 + 0.18 = 0.28.
    return QColor::fromRgbF(float(f.redF() * a + c.bar.redF() * (1 - a)),
                            float(f.greenF() * a + c.bar.greenF() * (1 - a)),
                            float(f.blueF() * a + c.bar.blueF() * (1 - a)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(QRectF(rect()), kRowRadius, kRowRadius);
    icons::paint(p, QRectF(8, 0, 22, height()), QStringLiteral("search"), kIconSize,
                 ChatTheme::chat(this).subtle);
  }
};

// A text that tool tips show as it is, tags included.
QString plainTip(const QString& text) {
  // Tool tips take text that looks like rich text as markup. Such a title is escaped and wrapped
  // in a paragraph, so that it is still read as rich text and the escapes turn back into the
  // characters typed.
  return Qt::mightBeRichText(text) ? QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>")
                                   : text;
}

QScrollArea* sideways(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  // A click on a strip leaves the keyboard where it was: in the composer.
  area->setFocusPolicy(Qt::NoFocus);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content keeps its own size and isn't fitted to the view, so callers must call adjustSize()
  // on it before handing it over.
  area->setWidgetResizable(false);
  area->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

namespace sticker_tab {

const std::array<Feeling, 11>& feelings() {
  // The order is that of the chips, and an index into this list is what _feeling stores. The emoji
  // string of the chosen entry is handed to searchStickers().
  static const std::array<Feeling, 11> list = {{
      {"heart_outline", QStringLiteral("❤️💕💖💗💘😍🥰😘💞💓♥️")},
      {"thumb_up", QStringLiteral("👍👌✅🆗💪")},
      {"thumb_down", QStringLiteral("👎🙅❌")},
      {"celebration", QStringLiteral("🎉🥳🎊🎂🍾✨")},
      {"waving_hand", QStringLiteral("👋🙋🤚✋🖐")},
      {"emoji_smile", QStringLiteral("😀😃😄😁😆😊🙂😂🤣😅☺️😸")},
      {"face_neutral", QStringLiteral("😐😑🤔🙄😶😏")},
      {"face_sad", QStringLiteral("😞😔😢😭☹️🙁😿🥺")},
      {"face_upset", QStringLiteral("😨😱😰😧😦😳🙀")},
      {"face_angry", QStringLiteral("😠😡🤬👿💢")},
      {"bedtime", QStringLiteral("😴💤🥱😪")},
  }};
  return list;
}

int columnsFor(int width) {
  // Rounds up, so that a cell is not wider than kCellMax: a width of exactly two kCellMax gives 2
  // columns, one pixel more gives 3. A width of 0 still gives 1, which keeps the division in
  // _fillList valid.
  return std::max(1, (width + kCellMax - 1) / kCellMax);
}

}  // namespace sticker_tab

// ---------------------------------------------------------------------------
// StickerTab

std::function<void(QWidget*, AppState&)>& StickerTab::sheetOpener() {
  // Returned by reference, so the opener can be replaced for the whole program; this is the one
  // used until then.
  static std::function<void(QWidget*, AppState&)> opener = [](QWidget* context, AppState& app) {
    detached(showStickerSheet(context, app));
  };
  return opener;
}

// Makes the lasting widgets once; later changes only refill them. rebuild() comes last because it
// reaches the field, the clear button, the chips and the list, all of which must exist by then.
StickerTab::StickerTab(AppState& app, QList<StickerPack> packs, QList<EmojiGroup> groups, OnSend onSend,
                       QWidget* parent)
    : QWidget(parent),
      _app(app),
      _packs(std::move(packs)),
      _groups(std::move(groups)),
      _onSend(std::move(onSend)),
      _scroll(motionTime(this, kJumpMs), this) {
  _stripArea = sideways(this);
  _searchRow = new SearchRow(this);
  _field = stickers::searchField(_searchRow);
  connect(_field, &QLineEdit::textChanged, this, &StickerTab::_onQuery);
  // Clearing the field emits textChanged, so the search ends through _onQuery like any other edit.
  _clear = new IconButton(
      QStringLiteral("close"), i18n::tr(QStringLiteral("Clear")), [this] { _field->clear(); }, _searchRow);
  _chipArea = sideways(_searchRow);
  auto* chips = new QWidget;
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(2);
  for (int i = 0; i < int(sticker_tab::feelings().size()); ++i) {
    auto* chip = new Chip(this, i, chips);
    chipRow->addWidget(chip);
    _chips.append(chip);
  }
  chips->adjustSize();
  _chipArea->setWidget(chips);
  chips->setAutoFillBackground(false);
  // A child of the scroll area and not of its content, so it stays at the right edge while the
  // chips move beneath it.
  _chipFade = new FadeOut(_chipArea);
  _chipFade->setObjectName(QStringLiteral("chipFade"));

  _list = new VirtualList(this);
  _list->setFocusPolicy(Qt::NoFocus);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  // The index counts rows as in _rows, which _fillList keeps in step with the list's keys.
  _list->setDelegate({[this](int index, QWidget* parent) { return _row(index, parent); }, {}});
  connect(_list, &VirtualList::offsetChanged, this, [this] { _track(); });
  connect(&_scroll, &Animation::ticked, this, [this](double t) {
    // From 100 to 500, half the time has covered 0.875 of the way and stands at 450.
    _list->setOffset(_scrollFrom + (_scrollTo - _scrollFrom) * motion::easeOutCubic(t));
  });
  connect(&_scroll, &Animation::finished, this, [this] {
    // The target offset was measured before the jump, and rows built on the way may shift it.
    // Going to the key at the end puts the header where it belongs.
    if (!_scrollKey.isEmpty()) _list->scrollToKey(_scrollKey);
  });
  rebuild();
}

StickerTab::~StickerTab() = default;

void StickerTab::setData(QList<StickerPack> packs, QList<EmojiGroup> groups) {
  _packs = std::move(packs);
  _groups = std::move(groups);
  rebuild();
}

QStringList StickerTab::stripKeys() const {
  QStringList out;
  if (!_strip) return out;
  // Children come in the order they were made, which is the order of the buttons, so _buildStrip
  // can compare the result with the order it wants. The layout is a child as well and is left out
  // by the cast.
  for (QObject* o : _strip->children()) {
    if (auto* b = dynamic_cast<StripButton*>(o)) out << _stripButtons.key(b);
  }
  return out;
}

QWidget* StickerTab::stripButton(const QString& key) const {
  return _stripButtons.value(key);
}

QWidget* StickerTab::chip(int index) const {
  return _chips.value(index);
}

QWidget* StickerTab::emptyButton() const {
  // Null when the list has no widget for the row, or when the row shows a text instead of the
  // button.
  QWidget* row = _list->widgetFor(_emptyKey);
  return row ? row->findChild<QWidget*>(QStringLiteral("addStickers")) : nullptr;
}

StickerTab::CellAt StickerTab::cellOf(const QString& sectionKey, int index) const {
  if (_columns <= 0) return {};
  for (int s = 0; s < _sections.size(); ++s) {
    if (_sections[s].key != sectionKey) continue;
    for (int r = 0; r < _rows.size(); ++r) {
      const RowRef& ref = _rows[r];
      // Finds the grid row that covers the index: with 5 columns, index 7 belongs to the row that
      // starts at 5 and is cell 2 there.
      if (ref.section == s && ref.kind == RowRef::grid && index >= ref.first &&
          index < ref.first + _columns) {
        auto* hold = qobject_cast<Hold*>(_list->widgetFor(_list->keyAt(r)));
        // Relies on _row() wrapping each grid row in a Hold whose child is a GridRow. A row
        // without a widget, such as one scrolled away, gives an empty answer.
        auto* row = hold ? static_cast<GridRow*>(hold->child()) : nullptr;
        if (!row) return {};
        return {row, row->cellRect(index - ref.first), row->settled(index - ref.first)};
      }
    }
  }
  return {};
}

void StickerTab::rebuild() {
  using namespace sticker_tab;
  const QList<StickerSet> active = activeSets(stickerLibrary(_app, _packs));
  const QList<StickerItem> favs = favouriteStickers(_app, active);
  const QList<StickerItem> recent = recentStickerItems(_app, active);
  // Either a typed query or a chosen feeling replaces the usual sections with search results.
  const bool searching = !_query.isEmpty() || _feeling;

  _sections.clear();
  _emptyText.clear();
  if (!searching) {
    if (!favs.isEmpty())
      _sections.append({kFav, i18n::tr(QStringLiteral("Favourite stickers")), favs, false});
    // The last field marks the recent section, which gives its header the clear button and its
    // rows their own kind of key.
    if (!recent.isEmpty()) _sections.append({kRecent, i18n::tr(QStringLiteral("Recent")), recent, true});
    for (const StickerSet& set : active)
      _sections.append({set.id, set.title, set.items, false});
    // Used as the label of a button as well: _row() compares against this same translated text to
    // choose between button and plain label.
    if (active.isEmpty()) _emptyText = i18n::tr(QStringLiteral("Add stickers"));
  } else {
    std::optional<QString> feeling;
    if (_feeling) feeling = feelings()[size_t(*_feeling)].emoji;
    const SearchResult found = searchStickers(active, _query, _groups, feeling);
    if (found.stickers.isEmpty() && found.sets.isEmpty())
      _emptyText = i18n::tr(QStringLiteral("No stickers found"));
    if (!found.stickers.isEmpty())
      _sections.append({QStringLiteral("found"), QString(), found.stickers, false});
    // The prefix keeps a found set apart from the same set in the usual list. A strip button
    // pressed during a search therefore finds no header under the bare id, and _jump goes to the
    // top.
    for (const StickerSet& set : found.sets)
      _sections.append({QStringLiteral("q:") + set.id, set.title, set.items, false});
  }
  // Keys are added and not removed; _track passes over those that have no header row at the
  // moment.
  for (const Section& s : _sections) {
    if (!s.title.isEmpty() && !_headerKeys.contains(s.key)) _headerKeys.append(s.key);
  }
  // The sections must be complete by now: _buildSearchRow lays the tab out, and that may call
  // _fillList itself when the list's width changes.
  _buildStrip(favs, recent, active);
  _buildSearchRow();
  _fillList();
}

void StickerTab::_fillList() {
  _rows.clear();
  _headerRows.clear();
  QList<VirtualList::Key> keys;
  const int width = std::max(1, _list->viewport()->width());
  _columns = sticker_tab::columnsFor(width);
  // Whole pixels, so a small rest can stay free at the right: a width of 342 in 5 columns gives
  // cells of 68 and leaves 2 px.
  _cell = std::max(1, width / _columns);
  _list->setEstimatedHeight(_cell);
  const QString size = QString::number(_cell);
  for (int s = 0; s < _sections.size(); ++s) {
    const Section& sec = _sections[s];
    if (!sec.title.isEmpty()) {
      _rows.append({s, -1, RowRef::header});
      // The title is part of the key, so a renamed set gets a new header instead of one with the
      // old title.
      keys.append(QStringLiteral("h:") + sec.key + QLatin1Char('\n') + sec.title);
      // Lets _jump and _track get from a section to its header row. Sections without a title have
      // no entry.
      _headerRows.insert(sec.key, keys.last());
    }
    // Seven stickers in three columns make rows that start at 0, 3 and 6, the last with one cell.
    for (int i = 0; i < sec.items.size(); i += _columns) {
      // The key names everything the row shows: section, cell size, the recent mark and its
      // stickers. A change in any of them gives a new key, while rows that stay the same keep
      // theirs.
      QString key = QStringLiteral("g:") + sec.key + QLatin1Char(':') + size +
                    (sec.recent ? QStringLiteral(":r") : QString());
      for (int j = i; j < std::min<int>(i + _columns, int(sec.items.size())); ++j)
        key += QLatin1Char('\n') + sec.items[j].key();
      _rows.append({s, i, RowRef::grid});
      keys.append(key);
    }
  }
  if (!_emptyText.isEmpty()) {
    // Rows outside any section carry -1, so _row() must not look these up in _sections.
    _rows.append({-1, -1, RowRef::empty});
    // The text and the space it centres in name the row.
    _emptyKey = QStringLiteral("empty\n") + _emptyText + QLatin1Char('\n') +
                QString::number(_list->viewport()->height());
    keys.append(_emptyKey);
  }
  _rows.append({-1, -1, RowRef::tail});
  keys.append(QStringLiteral("tail"));
  // Handed over last: _rows has to match the keys one for one before the list can ask for a
  // widget.
  _list->setKeys(keys);
}

QWidget* StickerTab::_row(int index, QWidget* parent) {
  const RowRef ref = _rows.value(index);
  switch (ref.kind) {
    case RowRef::header: {
      const Section& sec = _sections[ref.section];
      QWidget* trailing = nullptr;
      if (sec.recent) {
        // Made without a parent because the HeaderRow that takes it doesn't exist yet.
        trailing = new IconButton(
            QStringLiteral("close"), i18n::tr(QStringLiteral("Clear recent stickers")),
            [this] { _clearRecent(); }, nullptr);
      }
      return new HeaderRow(sec.title, trailing, parent);
    }
    case RowRef::grid: {
      const Section& sec = _sections[ref.section];
      // mid() stops at the end of the list, so the last row of a section may have fewer cells.
      auto* row = new GridRow(_app, sec.items.mid(ref.first, _columns), _cell, nullptr);
      // The callbacks can run after the tab or the row is gone, so both are held by guarded
      // pointers and checked on each call.
      QPointer<StickerTab> self(this);
      QPointer<GridRow> cells(row);
      // Copied out, since sec refers into _sections, which the next rebuild() clears.
      const bool recent = sec.recent;
      auto* hold = new Hold(
          [self, cells, recent](QPoint global) {
            if (!self || !cells) return;
            const int i = cells->indexAt(cells->mapFromGlobal(global));
            if (i >= 0) detached(self->_preview(cells->items()[i], recent));
          },
          [self, cells] {
            // The tap goes to the cell noted at the press; -1 means that the press fell between
            // the cells.
            if (!self || !cells || cells->last() < 0) return;
            self->_send(cells->items()[cells->last()]);
          },
          nullptr, row, parent);
      hold->installEventFilter(new RowPressWatch(row, hold));
      return hold;
    }
    case RowRef::empty: {
      const int used = int(std::count_if(_rows.cbegin(), _rows.cend(),
                                         [](const RowRef& r) { return r.kind == RowRef::header; })) *
                       kHeaderHeight;
      // Fills what the headers and the tail leave of the view, so the text sits in its middle, but
      // is at least 60 high so that it fits in a low panel.
      auto* row = new EmptyRow(std::max(60, _list->viewport()->height() - kTail - used), parent);
      // The button appears only when there is nothing else in the list. With favourites or recent
      // stickers but no active set, the same words are shown as plain text.
      if (_sections.isEmpty() && _emptyText == i18n::tr(QStringLiteral("Add stickers"))) {
        auto* button = new AccentButton(
            _emptyText, [this] { _addStickers(); }, row);
        button->setObjectName(QStringLiteral("addStickers"));
        auto* l = new QVBoxLayout(row);
        l->addWidget(button, 0, Qt::AlignCenter);
      } else {
        auto* text = new QLabel(_emptyText, row);
        text->setObjectName(QStringLiteral("emptyText"));
        text->setTextFormat(Qt::PlainText);
        QFont f = text->font();
        f.setPixelSize(kEmptyFont);
        text->setFont(f);
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, ChatTheme::of(this).text.subtle);
        text->setPalette(p);
        auto* l = new QVBoxLayout(row);
        l->addWidget(text, 0, Qt::AlignCenter);
      }
      return row;
    }
    case RowRef::tail:
      break;
  }
  return new EmptyRow(kTail, parent);
}

void StickerTab::_buildStrip(const QList<StickerItem>& favs, const QList<StickerItem>& recent,
                             const QList<StickerSet>& active) {
  // Same buttons as before: keep them (and their covers).
  QStringList wanted{kAdd};
  if (!favs.isEmpty()) wanted << kFav;
  if (!recent.isEmpty()) wanted << kRecent;
  // Points into active, so it is good for this call only.
  QHash<QString, const StickerSet*> sets;
  QHash<QString, QString> coverKeys;
  for (const StickerSet& s : active) {
    // A set without a cover gets no button, though its section is still in the list.
    if (!s.cover()) continue;
    wanted << s.id;
    sets.insert(s.id, &s);
    // The order of ids alone would miss a changed cover or a renamed set, whose picture or tool
    // tip must be made anew.
    coverKeys.insert(s.id, s.cover()->key() + QLatin1Char('\n') + s.title);
  }
  if (wanted == stripKeys() && coverKeys == _coverKeys) {
    _paintStripTints();
    return;
  }
  _coverKeys = coverKeys;
  auto* strip = new QWidget;
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(kStripPad, 2, kStripPad, 2);
  row->setSpacing(kStripSpacing);
  // The old buttons die with the old strip when setWidget() replaces it, so their pointers are
  // dropped here first.
  _stripButtons.clear();
  for (const QString& key : wanted) {
    StripButton* b = nullptr;
    if (key == kAdd) {
      b = new StripButton(this, key, QStringLiteral("library_add"), i18n::tr(QStringLiteral("Add stickers")),
                          nullptr, strip);
    } else if (key == kFav) {
      b = new StripButton(this, key, QStringLiteral("bookmark"),
                          i18n::tr(QStringLiteral("Favourite stickers")), nullptr, strip);
    } else if (key == kRecent) {
      b = new StripButton(this, key, QStringLiteral("clock"), i18n::tr(QStringLiteral("Recent")), nullptr,
                          strip);
    } else {
      const StickerSet* set = sets.value(key);
      const StickerItem& item = *set->cover();
      // Server stickers are decoded through the shelf; built-in ones have no server file and are
      // read by StickerImage.
      QWidget* cover = item.sticker ? static_cast<QWidget*>(new ShelfCover(_app, item))
                                    : new StickerImage(_app, item, sticker_tab::kCoverDecode);
      b = new StripButton(this, key, QString(), plainTip(set->title), cover, strip);
    }
    row->addWidget(b);
    _stripButtons.insert(key, b);
  }
  strip->adjustSize();
  // setWidget() puts the scroll position back to the start, so it is read before and set again
  // after.
  const int scrolled = _stripArea->horizontalScrollBar()->value();
  _stripArea->setWidget(strip);
  strip->setAutoFillBackground(false);
  _strip = strip;
  _stripArea->horizontalScrollBar()->setValue(scrolled);
  // New buttons take their state without animation, or the active tint would fade in anew after
  // each change of the strip.
  for (auto it = _stripButtons.cbegin(); it != _stripButtons.cend(); ++it)
    (*it)->setActive(it.key() == _active, false);
}

void StickerTab::_paintStripTints() {
  for (auto it = _stripButtons.cbegin(); it != _stripButtons.cend(); ++it)
    (*it)->setActive(it.key() == _active, true);
}

void StickerTab::_buildSearchRow() {
  // With no feeling chosen the empty optional equals no index, so all chips are released.
  for (int i = 0; i < _chips.size(); ++i)
    _chips[i]->setSelected(_feeling == i);
  _layout();
}

void StickerTab::_layout() {
  const int w = width();
  _stripArea->setGeometry(0, 0, w, kStripHeight);
  const int rowTop = kStripHeight + kSearchGap;
  _searchRow->setGeometry(kRowInset, rowTop, std::max(0, w - 2 * kRowInset), kSearchHeight);
  const int inner = _searchRow->width();
  const int fieldLeft = 32;
  // The raw text counts as well as the trimmed query: a field with nothing but spaces stays open
  // and can be cleared.
  const bool open = !_query.isEmpty() || !_field->text().isEmpty();
  _clear->setVisible(open);
  _chipArea->setVisible(!open);
  if (open) {
    // The field takes what the icon and the clear button leave: a row of 300 with a 28 px button
    // gives 300 - 32 - 28 - 6 = 234.
    _field->setGeometry(fieldLeft, 0, std::max(0, inner - fieldLeft - _clear->width() - 6), kSearchHeight);
    _clear->move(inner - _clear->width() - 6, (kSearchHeight - _clear->height()) / 2);
  } else {
    _field->setGeometry(fieldLeft, 0, kCollapsedField, kSearchHeight);
    const int left = fieldLeft + kCollapsedField;
    _chipArea->setGeometry(left, (kSearchHeight - kChipHeight) / 2, std::max(0, inner - left - 4),
                           kChipHeight);
    if (auto* fade = static_cast<FadeOut*>(_chipFade)) {
      // A chip area 200 wide gets a fade of 20 at its right end.
      const int fw = int(_chipArea->width() * kFadeShare);
      fade->fill = static_cast<SearchRow*>(_searchRow)->fill();
      fade->setGeometry(_chipArea->width() - fw, 0, fw, kChipHeight);
      fade->raise();
    }
  }
  const int listTop = rowTop + kSearchHeight;
  const QRect listRect(0, listTop, w, std::max(0, height() - listTop));
  if (_list->geometry() != listRect) {
    // Compared before the new geometry is set. Columns and cell size follow from the width, so a
    // change of height alone doesn't refill the rows.
    const bool widthChanged = _list->width() != listRect.width();
    _list->setGeometry(listRect);
    if (widthChanged) _fillList();
  }
}

void StickerTab::resizeEvent(QResizeEvent*) {
  _layout();
}

void StickerTab::paintEvent(QPaintEvent*) {}

void StickerTab::_onQuery(const QString& text) {
  const QString q = text.trimmed();
  const bool wasOpen = _clear->isVisible();
  // Neither the trimmed query nor the open state has changed, as after a space typed behind a
  // word. The results would be the same, so a new layout is enough.
  if (q == _query && wasOpen == !text.isEmpty()) {
    _layout();
    return;
  }
  _query = q;
  // A typed query takes the place of a chosen feeling; the two are not combined.
  if (!_query.isEmpty()) _feeling.reset();
  rebuild();
}

void StickerTab::_setFeeling(int index) {
  haptic(Feel::select);
  // A second tap on the chosen chip turns it off and brings the usual sections back.
  _feeling = _feeling == index ? std::nullopt : std::optional<int>(index);
  rebuild();
  // A jump still running would pull the list away from the top on its next tick.
  _scroll.stop();
  _list->setOffset(0);
}

void StickerTab::_jump(const QString& key) {
  haptic(Feel::select);
  _active = key;
  _paintStripTints();
  const QString rowKey = _headerRows.value(key);
  // Stopped before the offset is read, so a new jump starts from where the list stands now.
  _scroll.stop();
  _scrollFrom = _list->offset();
  if (!rowKey.isEmpty()) {
    // Finding the target moves the list there and back: not a scroll to track.
    _measuring = true;
    _list->scrollToKey(rowKey);
    _scrollTo = _list->offset();
    _list->setOffset(_scrollFrom);
    _measuring = false;
  } else {
    // No header for this key, as for any set during a search: the jump goes to the top.
    _scrollTo = 0;
  }
  // Read when the animation finishes, to settle on the header; empty for a jump to the top.
  _scrollKey = rowKey;
  _scroll.setDuration(motionTime(this, kJumpMs));
  if (_scroll.duration().count() == 0) {
    // Without animation there is no finished signal to rely on, so the settling by key is done
    // here too.
    _list->setOffset(_scrollTo);
    if (!rowKey.isEmpty()) _list->scrollToKey(rowKey);
  } else {
    _scroll.forward(0);
  }
}

void StickerTab::_track() {
  if (_measuring) return;
  std::optional<QString> best;
  int bestTop = 0;
  for (const QString& key : _headerKeys) {
    const QString rowKey = _headerRows.value(key);
    if (rowKey.isEmpty()) continue;
    QWidget* header = _list->widgetFor(rowKey);
    // Headers without a visible widget can't be measured. If none qualifies, as deep inside a long
    // set, the active key stays as it was.
    if (!header || !header->isVisible()) continue;
    const int top = header->mapTo(this, QPoint(0, 0)).y();
    // Of the headers at or above the band the lowest one wins, since its section is the one being
    // read. With two of them in the band at 20 and 90, the one at 90 is taken.
    if (top > kTrackBand) continue;
    if (!best || top > bestTop) {
      best = key;
      bestTop = top;
    }
  }
  // The tints are touched only on a change, as this runs on every step of a scroll.
  if (best && *best != _active) {
    _active = *best;
    _paintStripTints();
  }
}

void StickerTab::_send(const StickerItem& item) {
  haptic(Feel::tick);
  // Started without waiting, so the sticker is sent at once whatever becomes of the record of its
  // use.
  detached(_app.stickerUsed(item.key(), item.setId));
  if (_onSend) _onSend(item);
}

// The item is taken by value because the coroutine outlives the call, and a rebuild may replace
// the row it came from while the preview is open.
QCoro::Task<> StickerTab::_preview(StickerItem item, bool fromRecent) {
  haptic(Feel::select);
  const bool fav = sticker_tab::isFavourite(item, _app.favAssets());
  const StillShown shown(this);
  QPointer<StickerTab> self(this);
  auto* preview = new StickerPreview(this, _app, item, fav, fromRecent);
  // Kept apart from the preview, so that nothing after the wait has to touch the layer.
  const Completer<ModalLayer::Result> result = preview->result();
  preview->open();
  const ModalLayer::Result answer = co_await result.wait();
  // The tab may have been hidden or destroyed during the wait, and a preview closed without a
  // choice gives no answer; in each case there is nothing to do.
  if (!shown || !self || !answer) co_return;
  const QString what = answer->toString();
  if (what == QLatin1String("send")) {
    self->_send(item);
  } else if (what == QLatin1String("fav")) {
    co_await self->_toggleFav(item);
  } else if (what == QLatin1String("recent")) {
    co_await self->_app.forgetRecentSticker(item.key());
  }
}

QCoro::Task<> StickerTab::_toggleFav(StickerItem item) {
  QPointer<StickerTab> self(this);
  // Taken before the first wait, so that the code after it doesn't go through a tab that may be
  // gone.
  AppState& app = _app;
  // Worked out again here rather than taken from the preview, so the toggle starts from the state
  // at the time of the choice.
  const bool on = !sticker_tab::isFavourite(item, app.favAssets());
  // Filled in the handlers and shown after them, once the tab is known to exist still. Empty means
  // success.
  QString failure;
  if (item.sticker) {
    try {
      co_await app.favSticker(item.sticker->id, on);
    } catch (const ApiException& e) {
      failure = i18n::trError(e.error());
    } catch (const std::exception& e) {
      failure = i18n::trError(QString::fromUtf8(e.what()));
    }
  } else if (item.asset) {
    co_await app.favAsset(*item.asset, on);
  }
  if (!self) co_return;
  if (!failure.isEmpty()) {
    widgets::toast(self, failure);
    co_return;
  }
  widgets::toast(self, on ? i18n::tr(QStringLiteral("Added to favourite stickers"))
                          : i18n::tr(QStringLiteral("Removed from favourite stickers")));
}

void StickerTab::_clearRecent() {
  detached(_app.setPref(state_stickers::kRecentKey, QString()));
  // The preference is set at once; the section goes now, not when it is stored.
  rebuild();
}

void StickerTab::_addStickers() {
  // An empty opener turns the button into one that does nothing.
  if (sheetOpener()) sheetOpener()(this, _app);
}

}  // namespace lk
