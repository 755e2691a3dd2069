/*
 * Groups neighbouring messages into albums, draws a group as one chat bubble of tiles, and shows
 * pictures in a full-window viewer that pages and zooms. albumOf gives a message its group key and
 * albumRun widens an index to the run sharing it; AlbumBubble measures that run and places one
 * child widget per message. showPictures opens a layer around PictureViewer, which keeps the
 * current page and its neighbours as Zoomable children. Zoomable ignores presses while unzoomed,
 * so they travel up to the viewer, where _pageOffset and _drag hold the state that places pages
 * and fades the background.
 */
#include "media/album.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTextLayout>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/host.h"
#include "base/i18n.h"
#include "core/app_media.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/file_image.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/overlay.h"
#include "kit/rounded_fill.h"
#include "kit/theme.h"
#include "media/video_bubble.h"
#include "shared/time_row.h"

namespace lk {

namespace album {

namespace {

const QString kAlbumMark = QStringLiteral("album:");
const QString kTracks = QStringLiteral("tracks");

// Compares two adjacent messages, so the time limit applies to each gap and not to the whole run:
// a long chain of loose tracks stays together while every step is short enough. Tracks carrying an
// album mark have a longer key and skip the time test.
bool together(const QList<Message>& list, int in, int neighbour, const QString& key) {
  const Message& a = list.at(in);
  const Message& b = list.at(neighbour);
  if (albumOf(b) != key || a.senderId != b.senderId) return false;
  if (key == kTracks) return std::llabs(a.createdAt - b.createdAt) <= kTrackGapMs;
  return true;
}

}  // namespace

// An empty key means the message stands alone, as it does without a file or with an id of 0 or
// less. A photo with meta "album:7" has the key "album:7"; an audio track has "tracks|album:7"
// with that mark and "tracks" without it, so tracks and pictures never share a run.
QString albumOf(const Message& message) {
  if (!message.file || message.id <= 0) return {};
  if (message.kind == QLatin1String("photo") || message.kind == QLatin1String("video"))
    return message.meta.startsWith(kAlbumMark) ? message.meta : QString();
  if (track_info::isAudioTrack(message))
    return message.meta.startsWith(kAlbumMark) ? kTracks + QLatin1Char('|') + message.meta : kTracks;
  return {};
}

// Both ends are inclusive. An index outside the list, or a message without a key, comes back as a
// run of just that index, so callers must still check the index before using it.
std::pair<int, int> albumRun(const QList<Message>& list, int index) {
  if (index < 0 || index >= list.size()) return {index, index};
  const QString key = albumOf(list.at(index));
  if (key.isEmpty()) return {index, index};
  int first = index;
  while (first > 0 && together(list, first, first - 1, key))
    --first;
  int last = index;
  while (last + 1 < list.size() && together(list, last, last + 1, key))
    ++last;
  return {first, last};
}

// Gives the number of tiles in each row from top to bottom. Above four tiles, rows of two take up
// the remainder so that the rest fills rows of three: 5 gives 2, 3; 7 gives 2, 2, 3; 9 gives 3, 3,
// 3.
QList<int> albumRows(int tiles) {
  QList<int> rows;
  if (tiles <= 0) return rows;
  if (tiles <= 2) return {tiles};
  if (tiles == 3) return {1, 2};
  if (tiles == 4) return {2, 2};
  int left = tiles;
  switch (tiles % 3) {
    // One tile left over would stand alone in a row, so four tiles are taken out as two pairs
    // instead.
    case 1:
      rows = {2, 2};
      left -= 4;
      break;
    case 2:
      rows = {2};
      left -= 2;
      break;
    default:
      break;
  }
  // What is left is a multiple of three here, so the loop ends at exactly 0.
  for (; left > 0; left -= 3)
    rows.append(3);
  return rows;
}

// Negative room counts as 0, and very wide room stops at kMaxWidth.
double bubbleWidth(double room) {
  return std::min(std::max(0.0, room) * kWidthShare, kMaxWidth);
}

// Takes the tiles in one row, not in the album. For a width of 300 the heights are 186, 150 and
// 100 for one, two and three tiles. The gaps come off the tile widths and not off these heights.
double rowHeight(int tiles, double width) {
  if (tiles <= 1) return width * 0.62;
  if (tiles == 2) return width * 0.5;
  return width / 3;
}

}  // namespace album

namespace {

constexpr double kCaptionPad = 10;
constexpr double kCaptionText = 15;
constexpr double kChipInset = 6;
constexpr QMargins kChipPad(7, 2, 7, 2);
constexpr QRgb kChipFill = 0x73000000;
constexpr QRgb kBrokenFill = 0x22808080;
constexpr int kSlop = 8;
// A horizontal drag turns the page when it passes this share of the width or when its speed passes
// the next value, in pixels per second; either is enough.
constexpr double kSwipeShare = 0.2;
constexpr double kSwipeSpeed = 600;
constexpr int kTopBar = 64;
constexpr int kCloseSide = 40;
constexpr double kEdgeResistance = 0.35;

// Measuring and painting both take the font from here. If they differed, the wrapped text would no
// longer fit the box computed for it.
QFont captionFont(const QWidget* w) {
  QFont f = w->font();
  f.setPixelSize(int(kCaptionText));
  return f;
}

bool isVideo(const Message& m) {
  return m.kind == QLatin1String("video");
}

// The faint box with a broken-picture icon of a tile that cannot be drawn.
class BrokenBox : public QWidget {
 public:
  explicit BrokenBox(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("brokenPicture"));
    // Lets taps on the box reach the tile beneath, so a broken picture still opens and still has
    // its menu.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(kBrokenFill));
    icons::paint(p, QRectF(rect()), QStringLiteral("broken_image"), FileImageView::kBrokenIcon,
                 ChatTheme::chat(this).subtle);
  }
};

// Long press and secondary click on a video tile open the menu; taps stay with the video.
class MenuWatch : public QObject {
 public:
  // An event filter, so the watched widgets keep their own handling of the left button. The timer
  // uses the position stored at the press, and the pointer may drift a little without moving the
  // menu.
  MenuWatch(std::function<void(QPoint)> onMenu, bool longPress, QObject* parent)
      : QObject(parent), _onMenu(std::move(onMenu)), _longPress(longPress) {
    _long.setSingleShot(true);
    QObject::connect(&_long, &Timer::timeout, this, [this] { _onMenu(_at); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(e);
        _at = m->globalPosition().toPoint();
        if (m->button() == Qt::RightButton) {
          _onMenu(_at);
          return true;
        }
        // The press is still passed on; a quick release stops the timer and remains an ordinary
        // tap for the video.
        if (m->button() == Qt::LeftButton && _longPress) _long.start(Hold::kLongPress);
        break;
      }
      case QEvent::MouseMove:
        if ((static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - _at).manhattanLength() > Hold::kSlop)
          _long.stop();
        break;
      case QEvent::MouseButtonRelease:
        _long.stop();
        // The press already opened the menu.
        if (static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) return true;
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void(QPoint)> _onMenu;
  bool _longPress;
  Timer _long;
  QPoint _at;
};

}  // namespace

// ---- bubble

AlbumBubble::AlbumBubble(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth,
                         OnMenu onMenu, OnOpen onOpen, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _chat(std::move(chat)),
      _run(std::move(run)),
      _mine(mine),
      _maxWidth(maxWidth),
      _onMenu(std::move(onMenu)),
      _onOpen(std::move(onOpen)) {
  setObjectName(QStringLiteral("albumBubble"));
  // The first message with text supplies the caption for the whole bubble.
  for (const Message& m : _run) {
    if (!m.text.isEmpty()) {
      _caption = m.text;
      break;
    }
  }
  for (const Message& m : _run)
    _tileViews.append(_makeTile(app, m));
  // An empty run falls back to a default message; binding it to the const reference keeps it alive
  // until the constructor ends.
  const Message& last = _run.isEmpty() ? Message() : _run.last();
  const time_row::Status status = time_row::statusOf(last, _chat, _mine);
  // Without a caption the time lies on the last tile, white on a dark chip. With one it sits
  // beside the text in the bubble's own colours, and _chip stays null, which _place uses to tell
  // the cases apart.
  if (_caption.isEmpty()) {
    auto* row = new TimeRow(i18n::timeOf(last.createdAt), status, Qt::white);
    _chip = new RoundedFill(10, QColor::fromRgba(kChipFill), this);
    _chip->setObjectName(QStringLiteral("timeChip"));
    _chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->setParent(_chip);
    row->move(kChipPad.left(), kChipPad.top());
    row->resize(row->sizeHint());
    // The chip has no layout, so it is sized by hand from the row: a row of 40 x 14 gives a chip
    // of 54 x 18.
    _chip->resize(row->sizeHint().grownBy(kChipPad));
    _time = row;
  } else {
    _time =
        new TimeRow(i18n::timeOf(last.createdAt), status, _mine ? ChatTheme::of(this).text.mineMeta : ChatTheme::of(this).text.subtle,
                    this);
  }
  // Needs the tiles and the time row, so it comes last.
  _place();
}

QWidget* AlbumBubble::_makeTile(AppState& app, const Message& m) {
  // The callbacks run long after this call, so they hold a copy of the message rather than the
  // reference.
  const Message message = m;
  auto menu = [this, message](QPoint at) {
    if (_onMenu) _onMenu(message, at);
  };
  if (isVideo(m)) {
    auto* video = new VideoBubble(app, m, false, 280, false, this);
    video->setObjectName(QStringLiteral("a%1/%2").arg(m.id).arg(m.file ? m.file->id : 0));
    auto* watch = new MenuWatch(menu, true, video);
    video->installEventFilter(watch);
    // A filter sees the events of the object it is installed on, and a press goes first to the
    // child under the pointer. All descendants existing now are covered; ones added later would
    // not be.
    for (QWidget* w : video->findChildren<QWidget*>())
      w->installEventFilter(watch);
    return video;
  }
  FileImageView::ErrorBuilder broken = [](QWidget* context, const QString&) -> QWidget* {
    return new BrokenBox(context);
  };
  auto* picture = new FileImageView(app_media::of(app), m.file.value_or(FileRef()), BoxFit::cover, broken,
                                    false, false, std::nullopt, nullptr);
  // The picture must not take the mouse, or Hold around it would miss the tap and the long press.
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* tile = new Hold(
      menu,
      [this, message] {
        if (_onOpen) _onOpen(message);
      },
      {}, picture, this);
  tile->setObjectName(QStringLiteral("albumTile"));
  // A secondary click opens the menu at the press; Hold keeps the long press and the tap.
  tile->installEventFilter(new MenuWatch(menu, false, tile));
  return tile;
}

// Works out all geometry without touching a widget, so heightForWidth can ask about any width
// while _place applies the current one. Rectangles are in the bubble widget's coordinates.
AlbumBubble::Layout AlbumBubble::_measure(double width) const {
  Layout out;
  // A width of 0 or less means no layout has happened yet, and the maximum stands in for it.
  const double room = width > 0 ? std::min(width, _maxWidth) : _maxWidth;
  const double w = album::bubbleWidth(room);
  // Own messages sit at the right edge, others at the left.
  const double x = _mine ? std::max(0.0, width - w) : 0;
  double y = 0;
  int tile = 0;
  const QList<int> rows = album::albumRows(int(_run.size()));
  for (int r = 0; r < rows.size(); ++r) {
    const int n = rows.at(r);
    const double h = album::rowHeight(n, w);
    // The gaps between the tiles are taken off first and the rest is split evenly. With a gap of
    // 2, three tiles in 304 pixels would be 100 wide each.
    const double tw = (w - album::kTileGap * (n - 1)) / n;
    for (int i = 0; i < n; ++i)
      out.tiles.append(QRectF(x + i * (tw + album::kTileGap), y, tw, h));
    tile += n;
    y += h;
    if (r + 1 < rows.size()) y += album::kTileGap;
  }
  double height = y;
  if (!_caption.isEmpty()) {
    const QSize time = _time ? _time->sizeHint() : QSize();
    // The time's width is kept free beside every line, not just the last. With a bubble of 300 and
    // a time of 40, the text gets 300 - 20 - 40 - 6 = 234 pixels, and it never falls below 1.
    const double textWidth = std::max(1.0, w - 2 * kCaptionPad - time.width() - 6);
    const QFontMetricsF fm(captionFont(this));
    // The huge height leaves the text unbounded downwards, so the result tells how tall the
    // wrapped caption really is.
    const QRectF text = fm.boundingRect(QRectF(0, 0, textWidth, 1e6), Qt::TextWordWrap, _caption);
    out.caption = QRectF(x + kCaptionPad, y + kCaptionPad, textWidth, std::ceil(text.height()));
    height += kCaptionPad * 2 + out.caption.height();
  }
  out.bubble = QRectF(x, 0, w, height);
  out.height = height;
  return out;
}

int AlbumBubble::heightForWidth(int width) const {
  return int(std::ceil(_measure(width).height));
}

QSize AlbumBubble::sizeHint() const {
  // Dividing by the share undoes bubbleWidth: the hint is the row width at which the bubble comes
  // out just as wide as it does for _maxWidth.
  const int w = int(std::ceil(album::bubbleWidth(_maxWidth) / album::kWidthShare));
  return {w, heightForWidth(w)};
}

// Applies _measure to the current width and keeps the bubble and caption boxes for paintEvent, so
// both have to be refreshed here whenever the size changes.
void AlbumBubble::_place() {
  const Layout l = _measure(width());
  _bubble = l.bubble;
  _tiles = l.tiles;
  _captionBox = l.caption;
  QPainterPath shape;
  shape.addRoundedRect(_bubble, album::kRadius, album::kRadius);
  for (int i = 0; i < _tileViews.size() && i < _tiles.size(); ++i) {
    QWidget* v = _tileViews.at(i);
    const QRect box = _tiles.at(i).toAlignedRect();
    v->setGeometry(box);
    // The bubble's outline, moved into the tile's own coordinates, becomes its mask. Tiles at the
    // bubble's corners are rounded there while inner corners stay square; above a caption the
    // lower tiles keep square bottoms.
    v->setMask(QRegion(shape.translated(-box.topLeft()).toFillPolygon().toPolygon()));
  }
  if (_chip) {
    const QRectF tiles = _tiles.isEmpty() ? QRectF() : _tiles.last();
    _chip->move(int(tiles.right() - kChipInset - _chip->width()),
                int(tiles.bottom() - kChipInset - _chip->height()));
    // The tiles are siblings of the chip and would cover it if they were stacked higher.
    _chip->raise();
  } else if (_time) {
    const QSize t = _time->sizeHint();
    const QFontMetricsF fm(captionFont(this));
    // On the caption's last line.
    const double lastLine = _captionBox.bottom() - fm.height() / 2;
    // The row is centred on the middle of the last line. With the caption ending at 120, a line of
    // 18 and a row of 14, that middle is 111 and the row starts at 104.
    _time->setGeometry(int(_bubble.right() - kCaptionPad - t.width()), int(lastLine - t.height() / 2.0),
                       t.width(), t.height());
  }
  update();
}

void AlbumBubble::resizeEvent(QResizeEvent*) {
  _place();
}

bool AlbumBubble::event(QEvent* e) {
  // The colours are looked up while painting, so a new palette or style needs just a repaint.
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) update();
  return QWidget::event(e);
}

void AlbumBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  QPainterPath shape;
  shape.addRoundedRect(_bubble, album::kRadius, album::kRadius);
  // The fill covers the whole bubble, but the tiles are child widgets on top of it, so it shows in
  // the gaps and behind the caption.
  p.fillPath(shape, _mine ? c.mine : c.theirs);
  if (_caption.isEmpty()) return;
  p.setFont(captionFont(this));
  p.setPen(_mine ? QColor(Qt::white) : c.onTheirs);
  p.drawText(_captionBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, _caption);
}

void AlbumBubble::openAt(int index) {
  if (_onOpen && index >= 0 && index < _run.size()) _onOpen(_run.at(index));
}

// ---- zoom

Zoomable::Zoomable(QWidget* child, std::function<void(bool)> onZoom, QWidget* parent)
    : QWidget(parent), _child(child), _onZoom(std::move(onZoom)) {
  setObjectName(QStringLiteral("zoomable"));
  child->setParent(this);
  // Wheel, press and double click must arrive here and not at the picture, since this widget turns
  // them into zooming and panning.
  child->setAttribute(Qt::WA_TransparentForMouseEvents);
  _apply();
}

// The longer of the two transformed unit axes. For the even, unrotated transforms that _clamped
// produces this equals m11.
double Zoomable::scale() const {
  return std::max(std::hypot(_transform.m11(), _transform.m12()),
                  std::hypot(_transform.m21(), _transform.m22()));
}

// Reads the scale from m11 alone and drops any rotation or shear. In a view 400 wide, a scale of 2
// allows dx from -400 to 0, while a scale of 0.5 fixes it at 100.
QTransform Zoomable::_clamped(QTransform t) const {
  const double s = std::clamp(t.m11(), album::kMinZoom, album::kMaxZoom);
  double dx = t.dx();
  double dy = t.dy();
  const double w = width();
  const double h = height();
  // Within the picture: a grown picture keeps the view covered, a shrunk one stays centred.
  dx = s > 1 ? std::clamp(dx, w - w * s, 0.0) : (w - w * s) / 2;
  dy = s > 1 ? std::clamp(dy, h - h * s, 0.0) : (h - h * s) / 2;
  return QTransform(s, 0, 0, s, dx, dy);
}

void Zoomable::setTransform(const QTransform& t) {
  _transform = _clamped(t);
  _apply();
}

// Zooms so that the point under about stays where it is. From scale 1 with no shift, a factor of 2
// about x = 100 gives dx = 100 + 2 * (0 - 100) = -100, and 2 * 100 - 100 is 100 again. _clamped
// may still move it to keep the view covered.
void Zoomable::zoomBy(double factor, QPointF about) {
  // Written as a negation so that NaN is refused along with 0 and negative factors.
  if (!(factor > 0) || !std::isfinite(factor)) return;
  const double s = _transform.m11();
  const double next = std::clamp(s * factor, album::kMinZoom, album::kMaxZoom);
  // The factor left after the scale was limited. Using the requested one would shift the picture
  // at the limit although it no longer grows.
  const double f = next / s;
  const double dx = about.x() + f * (_transform.dx() - about.x());
  const double dy = about.y() + f * (_transform.dy() - about.y());
  setTransform(QTransform(next, 0, 0, next, dx, dy));
}

// Zooms by giving the child a larger or shifted geometry, not by a painter transform, so the child
// paints itself at the new size and this widget clips what sticks out.
void Zoomable::_apply() {
  const QRectF box = _transform.mapRect(QRectF(rect()));
  _child->setGeometry(box.toAlignedRect());
  const bool zoomed = scale() > album::kZoomedAbove;
  // Reported at each call, even when nothing changed; the viewer's _setZoomed drops repeats.
  if (_onZoom) _onZoom(zoomed);
  _lastZoomed = zoomed;
}

void Zoomable::resizeEvent(QResizeEvent*) {
  // The limits of the shift depend on the size, so the old shift is fitted again while the scale
  // is kept.
  _transform = _clamped(_transform);
  _apply();
}

bool Zoomable::event(QEvent* e) {
  if (e->type() == QEvent::NativeGesture) {
    auto* g = static_cast<QNativeGestureEvent*>(e);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      // The gesture reports the change since its last event, so 0.1 means a factor of 1.1.
      zoomBy(1 + g->value(), g->position());
      return true;
    }
    if (g->gestureType() == Qt::SmartZoomNativeGesture) {
      // This gesture brings no mouse event, so its position is stored first and the handler is
      // called with null, which makes it use the stored point.
      _doubleTapAt = g->position();
      mouseDoubleClickEvent(nullptr);
      return true;
    }
  }
  return QWidget::event(e);
}

void Zoomable::wheelEvent(QWheelEvent* e) {
  if (!(e->modifiers() & Qt::ControlModifier)) {
    e->ignore();
    return;
  }
  // A usual wheel notch of 120 gives a factor of about 1.2, and one of -120 its inverse, so a step
  // in and a step out cancel each other. Without Ctrl the event is left to the parent.
  zoomBy(std::pow(1.0015, e->angleDelta().y()), e->position());
  e->accept();
}

void Zoomable::mousePressEvent(QMouseEvent* e) {
  // Unzoomed, presses belong to the viewer's paging and drag-to-close.
  if (e->button() != Qt::LeftButton || scale() <= album::kZoomedAbove) {
    e->ignore();
    return;
  }
  _panFrom = e->position();
  e->accept();
}

void Zoomable::mouseMoveEvent(QMouseEvent* e) {
  // _panFrom is set by a press on a zoomed picture and doubles as the mark of a running pan;
  // without it, moves and releases belong to the viewer.
  if (!_panFrom) {
    e->ignore();
    return;
  }
  const QPointF d = e->position() - *_panFrom;
  // Moved along with the pointer, so each event adds its own step and turning back from an edge
  // takes effect at once.
  _panFrom = e->position();
  setTransform(
      QTransform(_transform.m11(), 0, 0, _transform.m22(), _transform.dx() + d.x(), _transform.dy() + d.y()));
}

void Zoomable::mouseReleaseEvent(QMouseEvent* e) {
  if (!_panFrom) {
    e->ignore();
    return;
  }
  _panFrom.reset();
}

void Zoomable::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e) {
    if (e->button() != Qt::LeftButton) return;
    _doubleTapAt = e->position();
  }
  // Called before the zoom changes: the viewer uses it to stop the timer that would take the first
  // tap for a single one and toggle the bars.
  if (_onDoubleTap) _onDoubleTap();
  if (scale() > album::kZoomedAbove) {
    setTransform(QTransform());
  } else {
    const QPointF a = _doubleTapAt;
    // At scale s, a shift of 1 - s times the tapped point leaves that point in place. For -1.5
    // that scale is 2.5, so this factor and kDoubleTapZoom have to be changed together.
    setTransform(QTransform(album::kDoubleTapZoom, 0, 0, album::kDoubleTapZoom, -1.5 * a.x(), -1.5 * a.y()));
  }
}

// ---- viewer chrome: the top bar and the caption, painted at one opacity

class PictureViewer::Chrome : public QWidget {
 public:
  Chrome(PictureViewer* viewer, bool top) : QWidget(viewer), _viewer(viewer), _top(top) {
    setObjectName(top ? QStringLiteral("viewerTop") : QStringLiteral("viewerCaption"));
    if (!top) setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setOpacity(double o) {
    _opacity = o;
    // A faded-out top bar must not catch clicks, or its close button would still work unseen. The
    // caption lets the mouse through at all times.
    if (_top) setAttribute(Qt::WA_TransparentForMouseEvents, o <= 0.01);
    update();
  }
  double opacity() const { return _opacity; }
  // Clear of the window's own buttons while the viewer fills the window.
  QRect closeBox() const {
    return QRect(8 + WindowCorner::insetFor(_viewer), (kTopBar - kCloseSide) / 2, kCloseSide, kCloseSide);
  }
  int captionHeight(int width) const {
    const QString text = _viewer->captionText();
    if (text.isEmpty()) return 0;
    // The 32 leaves 16 pixels on either side, and the 40 leaves 20 above and below the lines;
    // paintEvent counts on the same margins.
    return int(std::ceil(lines(width - 32).size() * QFontMetricsF(captionFont(this)).lineSpacing())) + 40;
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Presses outside the button are ignored and so reach the viewer, where a drag or tap can
    // start on the bar as well.
    if (_top && closeBox().contains(e->position().toPoint())) {
      e->accept();
      _pressedClose = true;
      return;
    }
    e->ignore();
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      if (_top && closeBox().contains(help->pos())) {
        QToolTip::showText(help->globalPos(), i18n::tr(QStringLiteral("Close")), this);
      } else {
        QToolTip::hideText();
      }
      return true;
    }
    return QWidget::event(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (_pressedClose) {
      _pressedClose = false;
      // The button acts when the release is inside it too, so sliding off before letting go
      // cancels the close.
      if (closeBox().contains(e->position().toPoint())) Q_EMIT _viewer->closeRequested();
      return;
    }
    e->ignore();
  }
  void paintEvent(QPaintEvent*) override {
    if (_opacity <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity);
    QLinearGradient g(0, 0, 0, height());
    // The dark end lies at the window's edge, at the top for the top bar and at the bottom for the
    // caption, fading towards the picture.
    g.setColorAt(_top ? 0 : 1, QColor::fromRgba(0x99000000));
    g.setColorAt(_top ? 1 : 0, QColor::fromRgba(0x00000000));
    p.fillRect(rect(), g);
    if (_top) {
      icons::paint(p, QRectF(closeBox()), QStringLiteral("close"), 24, Qt::white);
      const int x = closeBox().right() + 12;
      QString counter = _viewer->counter();
      QFont f = font();
      f.setPixelSize(15);
      const QFontMetrics cm(f);
      const int counterWidth = counter.isEmpty() ? 0 : cm.horizontalAdvance(counter) + 16;
      if (!counter.isEmpty()) {
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(width() - counterWidth - 8, 0, counterWidth, kTopBar), Qt::AlignCenter, counter);
      }
      QFont name = font();
      name.setPixelSize(16);
      name.setWeight(QFont::DemiBold);
      const QFontMetrics nm(name);
      // The names end 8 pixels before the counter's box, which itself stands 8 from the edge. In a
      // very narrow window the room is 0 rather than negative.
      const int room = std::max(0, width() - x - counterWidth - 16);
      p.setFont(name);
      p.setPen(Qt::white);
      p.drawText(QRect(x, 12, room, 20), Qt::AlignLeft | Qt::AlignVCenter,
                 nm.elidedText(_viewer->senderName(), Qt::ElideRight, room));
      QFont date = font();
      date.setPixelSize(13);
      p.setFont(date);
      p.setPen(QColor::fromRgba(0xB3FFFFFF));
      p.drawText(QRect(x, 34, room, 18), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(date).elidedText(_viewer->dateText(), Qt::ElideRight, room));
      return;
    }
    const QStringList shown = lines(width() - 32);
    const QFontMetricsF fm(captionFont(this));
    p.setFont(captionFont(this));
    p.setPen(Qt::white);
    double y = height() - 20 - shown.size() * fm.lineSpacing();
    for (const QString& line : shown) {
      // Text drawn at a point is placed by its baseline, hence the ascent added to the line's top.
      p.drawText(QPointF(16, y + fm.ascent()), line);
      y += fm.lineSpacing();
    }
  }

 private:
  // At most six lines, the last cut with an ellipsis.
  QStringList lines(int width) const {
    QStringList out;
    const QString text = _viewer->captionText();
    if (text.isEmpty() || width <= 0) return out;
    QTextLayout layout(text, captionFont(this));
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (out.size() == album::kCaptionLines - 1) {
        // The last permitted line takes all the remaining text, with its line breaks turned to
        // blanks, so the ellipsis appears just when something is really cut off.
        out.append(QFontMetrics(captionFont(this))
                       .elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
        break;
      }
      out.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return out;
  }

  PictureViewer* _viewer;
  bool _top;
  double _opacity = 1;
  bool _pressedClose = false;
};

// ---- viewer

PictureViewer::PictureViewer(AppState& app, QList<Message> pictures, int index, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _pictures(std::move(pictures)),
      _at(std::clamp(index, 0, std::max(0, int(_pictures.size()) - 1))),
      _pageOffset(_at) {
  setObjectName(QStringLiteral("pictureViewer"));
  setFocusPolicy(Qt::StrongFocus);
  _top = new Chrome(this, true);
  _caption = new Chrome(this, false);
  _chromeFade = new Animation(album::kChromeFade, this);
  _chromeFade->setValue(1);
  connect(_chromeFade, &Animation::ticked, this, [this] { _syncChrome(); });
  _turn = new Animation(album::kPageTurn, this);
  connect(_turn, &Animation::ticked, this, [this](double v) {
    // v runs from 0 to 1 and moves the offset from where the turn began to its target page.
    _pageOffset = _turnFrom + (_turnTo - _turnFrom) * v;
    _placePages();
  });
  _tapWait.setSingleShot(true);
  // A single tap takes effect once the wait for a second one has run out.
  connect(&_tapWait, &Timer::timeout, this, [this] { _toggleChrome(); });
  connect(&host::windowControls(), &ObservableDouble::changed, _top, [this] { _top->update(); });
  // Raises the top bar and the caption above the pages, so both must exist before this call.
  _ensurePages();
  _syncChrome();
}

PictureViewer::~PictureViewer() = default;

double PictureViewer::backgroundOpacity() const {
  // Falls evenly with the vertical drag, up or down: half of kDragFade leaves 0.5, and the full
  // distance or more leaves 0.
  return std::clamp(1 - std::abs(_drag) / album::kDragFade, 0.0, 1.0);
}

QString PictureViewer::counter() const {
  if (_pictures.size() <= 1) return {};
  return QStringLiteral("%1 / %2").arg(_at + 1).arg(_pictures.size());
}

QString PictureViewer::senderName() const {
  if (_pictures.isEmpty()) return {};
  const auto found = _app.users.constFind(_pictures.at(_at).senderId);
  return found == _app.users.constEnd() ? QString() : found->displayName;
}

QString PictureViewer::dateText() const {
  if (_pictures.isEmpty()) return {};
  const qint64 t = _pictures.at(_at).createdAt;
  return i18n::dayHeader(t) + QStringLiteral(", ") + i18n::timeOf(t);
}

QString PictureViewer::captionText() const {
  return _pictures.isEmpty() ? QString() : _pictures.at(_at).text;
}

QWidget* PictureViewer::closeButton() const {
  return _top;
}

QRect PictureViewer::closeBox() const {
  // The button is painted by the bar and is no widget of its own, so its box is moved from the
  // bar's coordinates into the viewer's.
  return _top->closeBox().translated(_top->pos());
}

// Clamps the target, so asking for a page before the first or after the last returns to that end
// page.
void PictureViewer::goTo(int index) {
  if (_pictures.isEmpty()) return;
  index = std::clamp(index, 0, int(_pictures.size()) - 1);
  const bool changed = index != _at;
  _at = index;
  // Starts from the present offset, not from a whole page: let go at 1.3 on the way to page 2, the
  // picture glides on from 1.3.
  _turnFrom = _pageOffset;
  _turnTo = index;
  if (motion::animationsEnabled(this) && std::abs(_turnTo - _turnFrom) > 1e-3) {
    _turn->setDuration(motionTime(this, int(album::kPageTurn.count())));
    _turn->forward(0);
  } else {
    _turn->stop();
    _pageOffset = index;
  }
  if (changed) {
    // Follows the change of _at, around which it picks the pages to keep. The zoom state and the
    // texts in the bars belong to the page left behind and are renewed as well.
    _ensurePages();
    _setZoomed(false);
    _syncChrome();
  }
  _placePages();
}

void PictureViewer::_ensurePages() {
  // Pages decode at the size they are shown at, the screen's when not yet laid out.
  const double dpr = devicePixelRatioF();
  QSize bound = size() * dpr;
  if (bound.isEmpty() && screen()) bound = screen()->size() * dpr;
  for (auto it = _pages.begin(); it != _pages.end();) {
    if (std::abs(it.key() - _at) > 1) {
      // Deleted later because this can run inside a mouse event that a page is still passing on.
      // erase gives the next entry, so this branch does not step forward itself.
      it.value()->deleteLater();
      it = _pages.erase(it);
    } else {
      // A neighbour returns to its normal size, so a page left zoomed is unzoomed when it is next
      // reached.
      if (it.key() != _at) it.value()->setTransform(QTransform());
      ++it;
    }
  }
  // Covers the current page and one on each side. With no pictures the upper bound is -1 and
  // nothing is made.
  for (int i = std::max(0, _at - 1); i <= std::min(int(_pictures.size()) - 1, _at + 1); ++i) {
    if (_pages.contains(i)) continue;
    const Message& m = _pictures.at(i);
    // A picture that cannot be decoded shows the broken box rather than an empty page.
    FileImageView::ErrorBuilder broken = [](QWidget* context, const QString&) -> QWidget* {
      return new BrokenBox(context);
    };
    auto* picture = new FileImageView(app_media::of(_app), m.file.value_or(FileRef()), BoxFit::contain,
                                      broken, true, true, std::nullopt, nullptr);
    picture->setDecodeBound(bound);
    auto* page = new Zoomable(
        picture,
        [this, i](bool zoomed) {
          // The check runs at the time of the call, so a neighbour being reset does not change the
          // viewer's zoom state.
          if (i == _at) _setZoomed(zoomed);
        },
        this);
    page->setOnDoubleTap([this] { _tapWait.stop(); });
    // A child added to a window that is already visible stays hidden until it is shown.
    page->show();
    _pages.insert(i, page);
  }
  _top->raise();
  _caption->raise();
  _placePages();
}

void PictureViewer::_placePages() {
  const int w = width();
  const int h = height();
  for (auto it = _pages.begin(); it != _pages.end(); ++it) {
    // Each page stands as many widths aside as it is away from the offset. At a width of 400 and
    // an offset of 1.3, page 1 lies at -120 and page 2 at 280.
    const int x = int(std::lround((it.key() - _pageOffset) * w));
    it.value()->setGeometry(x, int(std::lround(_drag)), w, h);
  }
  update();
}

void PictureViewer::_setZoomed(bool zoomed) {
  if (zoomed == _zoomed) return;
  _zoomed = zoomed;
  update();
}

void PictureViewer::_toggleChrome() {
  _chrome = !_chrome;
  if (motion::animationsEnabled(this)) {
    _chromeFade->setDuration(motionTime(this, int(album::kChromeFade.count())));
    _chrome ? _chromeFade->forward() : _chromeFade->reverse();
  } else {
    _chromeFade->setValue(_chrome ? 1 : 0);
  }
  _syncChrome();
}

// The bars fade by their own animation and by the vertical drag, so the two opacities are
// multiplied. The caption's height comes from the current text and width, which is why page
// changes and resizes call this too.
void PictureViewer::_syncChrome() {
  const double o = backgroundOpacity() * _chromeFade->value();
  _top->setOpacity(o);
  _caption->setOpacity(captionText().isEmpty() ? 0 : o);
  _top->setGeometry(0, 0, width(), kTopBar);
  const int ch = _caption->captionHeight(width());
  _caption->setGeometry(0, height() - ch, width(), ch);
  _caption->setVisible(ch > 0);
}

void PictureViewer::resizeEvent(QResizeEvent*) {
  // Pages that have not loaded yet decode at the new size.
  for (Zoomable* page : std::as_const(_pages)) {
    if (auto* picture = qobject_cast<FileImageView*>(page->child()))
      picture->setDecodeBound(size() * devicePixelRatioF());
  }
  _placePages();
  _syncChrome();
}

void PictureViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor bg(Qt::black);
  bg.setAlphaF(backgroundOpacity());
  p.fillRect(rect(), bg);
}

void PictureViewer::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The second press of a double click belongs to the zoom.
  _secondPress = _tapWait.isActive();
  _tapWait.stop();
  _pressed = true;
  _axis = Axis::none;
  _pressAt = _last = e->position();
  _lastAt = clock::now();
  _speed = 0;
  _turn->stop();
}

void PictureViewer::mouseMoveEvent(QMouseEvent* e) {
  if (!_pressed || _zoomed) return;
  const QPointF p = e->position();
  const QPointF d = p - _pressAt;
  // The axis is fixed once the pointer has moved more than 8 pixels and holds until the release,
  // so a gesture cannot page and close at once. An exact diagonal counts as vertical.
  if (_axis == Axis::none) {
    if (std::abs(d.y()) > kSlop && std::abs(d.y()) >= std::abs(d.x()))
      _axis = Axis::vertical;
    else if (std::abs(d.x()) > kSlop)
      _axis = Axis::horizontal;
  }
  const qint64 now = clock::now();
  const QPointF step = p - _last;
  // Two events in the same millisecond would divide by 0, so the last speed stands. Moving 12
  // pixels in 16 ms gives 750 pixels per second.
  if (now > _lastAt) {
    const double along = _axis == Axis::horizontal ? step.x() : step.y();
    _speed = along * 1000.0 / double(now - _lastAt);
  }
  _last = p;
  _lastAt = now;
  if (_axis == Axis::vertical) {
    _drag = d.y();
    _placePages();
    _syncChrome();
  } else if (_axis == Axis::horizontal && width() > 0) {
    // Dragging left raises the offset: -100 pixels at a width of 400 on page 1 gives 1.25.
    double offset = _at - d.x() / width();
    const double last = std::max(0, int(_pictures.size()) - 1);
    // Past either end the page follows with about a third of the movement: half a width beyond the
    // first page, -0.5, becomes -0.175.
    if (offset < 0) offset *= kEdgeResistance;
    if (offset > last) offset = last + (offset - last) * kEdgeResistance;
    _pageOffset = offset;
    _placePages();
  }
}

void PictureViewer::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  const Axis axis = _axis;
  _axis = Axis::none;
  // A pause before letting go leaves no speed.
  if (clock::now() - _lastAt > 100) _speed = 0;
  if (axis == Axis::vertical) {
    // Distance or speed is enough, in either direction. On closing, _drag keeps its value, so the
    // picture stays where it was let go; otherwise it returns to 0.
    if (std::abs(_drag) > album::kCloseDrag || std::abs(_speed) > album::kCloseSpeed) {
      Q_EMIT closeRequested();
      return;
    }
    _drag = 0;
    _placePages();
    _syncChrome();
    return;
  }
  if (axis == Axis::horizontal) {
    const double dx = e->position().x() - _pressAt.x();
    int target = _at;
    if (dx < -width() * kSwipeShare || _speed < -kSwipeSpeed) target = _at + 1;
    if (dx > width() * kSwipeShare || _speed > kSwipeSpeed) target = _at - 1;
    // When neither limit was passed the target is the current page, and the call brings the
    // dragged picture back into place.
    goTo(target);
    return;
  }
  // The release of a second tap does not start the timer again, so a quick pair of taps leaves the
  // bars as they are.
  if (_secondPress) {
    _secondPress = false;
    return;
  }
  _tapWait.start(Hold::kDoubleTap);
}

void PictureViewer::keyPressEvent(QKeyEvent* e) {
  if (_zoomed) {
    QWidget::keyPressEvent(e);
    return;
  }
  if (e->key() == Qt::Key_Right) {
    goTo(_at + 1);
  } else if (e->key() == Qt::Key_Left) {
    goTo(_at - 1);
  } else {
    QWidget::keyPressEvent(e);
  }
}

// ---- the viewer's layer

namespace {

class PictureLayer : public ModalLayer {
 public:
  PictureLayer(QWidget* context, AppState& app, QList<Message> pictures, int index)
      : ModalLayer(context, Options{QColor(Qt::transparent), true, album::kFadeIn, album::kFadeOut}) {
    setObjectName(QStringLiteral("pictureLayer"));
    _viewer = new PictureViewer(app, std::move(pictures), index);
    setPanel(_viewer);
    connect(_viewer, &PictureViewer::closeRequested, this, [this] { close(); });
  }

 protected:
  // Fades the viewer, bars included, as one picture through an opacity effect. At full progress
  // the effect is removed, so the settled viewer paints directly and not through an extra buffer
  // on each repaint.
  void place() override {
    _viewer->setGeometry(rect());
    const double t = progress();
    if (t >= 1) {
      if (_viewer->graphicsEffect()) _viewer->setGraphicsEffect(nullptr);
      return;
    }
    // An effect from an earlier call is reused; the widget owns it and deletes it when it is
    // replaced or cleared.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_viewer->graphicsEffect());
    if (!effect) {
      effect = new QGraphicsOpacityEffect(_viewer);
      _viewer->setGraphicsEffect(effect);
    }
    effect->setOpacity(t);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Left || e->key() == Qt::Key_Right) {
      QCoreApplication::sendEvent(_viewer, e);
      return;
    }
    ModalLayer::keyPressEvent(e);
  }

 private:
  PictureViewer* _viewer;
};

}  // namespace

namespace album {

// Finds the start page by message id, as the list may hold separate copies of the message. Nothing
// opens when the id is not in the list or there is no context.
void showPictures(QWidget* context, AppState& app, const QList<Message>& pictures, const Message& message) {
  int index = -1;
  for (int i = 0; i < pictures.size(); ++i) {
    if (pictures.at(i).id == message.id) {
      index = i;
      break;
    }
  }
  if (index < 0 || !context) return;
  auto* layer = new PictureLayer(context, app, pictures, index);
  layer->open();
}

}  // namespace album

}  // namespace lk
