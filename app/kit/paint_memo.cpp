/*
 * Spares views their drawing by comparing and copying raw 32-bit pixels. PaintMemo works in two
 * steps around a view's paint: replay() compares the device with the pixels saved earlier and
 * copies the earlier outcome over them, or else saves what lies there and notes the region, and
 * keep() then reads what the drawing left in that region. Its two pictures share one box, _area,
 * and their contents count only inside _kept. PlainPicture serves the simpler case of a single
 * opaque colour below: it draws into an image filled with that colour and copies from it until
 * something changes.
 */
#include "kit/paint_memo.h"

#include <QPaintEngine>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace lk {

namespace {

constexpr qsizetype kPixel = 4;

// The picture over from, placed in a larger one over to.
QImage grown(const QImage& picture, const QRect& from, const QRect& to) {
  // The new image is not filled, so pixels outside from are undefined; _kept never covers them
  // before they are written. to must contain from: with from.left() at 10 and to.left() at 4, each
  // row starts 24 bytes in.
  QImage out(to.size(), picture.format());
  const qsizetype bytes = qsizetype(from.width()) * kPixel;
  for (int y = 0; y < from.height(); ++y)
    std::memcpy(out.scanLine(y + from.top() - to.top()) + qsizetype(from.left() - to.left()) * kPixel,
                picture.constScanLine(y), size_t(bytes));
  return out;
}

}  // namespace

bool PaintMemo::placeOf(QPainter& p, const QRegion& region, Place& place) {
  QPaintDevice* dev = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
  QPaintDevice* view = p.device();
  if (!dev || !view || dev->devType() != QInternal::Image) return false;
  auto* image = static_cast<QImage*>(dev);
  const QTransform t = p.deviceTransform();
  // Both axes must have the same positive scale, because replay() remembers m11 alone to tell
  // whether the scale changed.
  if (image->depth() != 32 || t.type() > QTransform::TxScale || t.m11() <= 0 || t.m11() != t.m22())
    return false;
  if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32 &&
      image->format() != QImage::Format_ARGB32_Premultiplied)
    return false;
  const QRect onDevice = t.mapRect(QRectF(0, 0, view->width(), view->height())).toAlignedRect();
  const QRect within = onDevice & image->rect();
  // Each rectangle is cut to the part of the view that lies on the image, which keeps the raw row
  // pointers used later inside its buffer.
  QRegion painted;
  for (const QRect& r : region)
    painted += t.mapRect(QRectF(r)).toAlignedRect() & within;
  // Refuses an empty region, and also one that covers all of the view's part on the image.
  if (painted.isEmpty() || (QRegion(within) - painted).isEmpty()) return false;
  // Read and written in place: the painter has drawn nothing yet, or has
  // finished, when this looks at the device.
  place.bits = const_cast<uchar*>(image->constBits());
  place.stride = image->bytesPerLine();
  place.origin = onDevice.topLeft();
  place.size = onDevice.size();
  // Held relative to the view's corner, so what was kept still applies after the view moves,
  // provided the pixels below match.
  place.painted = painted.translated(-onDevice.topLeft());
  return true;
}

bool PaintMemo::replay(QPainter& p, const QRegion& region) {
  // Cleared before anything can return, so that keep() does nothing unless this call notes a
  // region.
  _noted = QRegion();
  Place at;
  if (!placeOf(p, region, at)) return false;
  const auto* image = static_cast<const QImage*>(p.paintEngine()->paintDevice());
  const double scale = p.deviceTransform().m11();
  if (at.size != _size || scale != _scale || image->format() != _format) {
    // Emptying _kept is enough to drop the old pictures: the code below then allocates new ones in
    // the new format.
    _kept = QRegion();
    _size = at.size;
    _scale = scale;
    _format = image->format();
  }
  auto row = [&at](int x, int y) {
    return at.bits + qsizetype(at.origin.y() + y) * at.stride + qsizetype(at.origin.x() + x) * kPixel;
  };
  // Copying needs every painted pixel to be kept already; a region only partly kept is drawn and
  // noted as a whole.
  if ((at.painted - _kept).isEmpty()) {
    bool same = true;
    // All rectangles are compared before any is written, so a mismatch in the last one leaves the
    // device untouched for the drawing.
    for (const QRect& r : at.painted) {
      const size_t bytes = size_t(r.width()) * kPixel;
      for (int y = r.top(); y <= r.bottom() && same; ++y)
        same = std::memcmp(row(r.left(), y), keptAt(_below, r.left(), y), bytes) == 0;
      if (!same) break;
    }
    if (same) {
      for (const QRect& r : at.painted) {
        const size_t bytes = size_t(r.width()) * kPixel;
        for (int y = r.top(); y <= r.bottom(); ++y)
          std::memcpy(row(r.left(), y), keptAt(_left, r.left(), y), bytes);
      }
      ++_replays;
      return true;
    }
  }
  // Noted for keep(): what lies below now, kept over the bounding box of
  // what was painted so far (views above that repaint in turn each keep their part).
  if (_below.isNull() || _kept.isEmpty()) {
    // With nothing kept there is nothing to carry over, so the box starts again at just this
    // region.
    _area = at.painted.boundingRect();
    _below = QImage(_area.size(), _format);
    _left = QImage(_area.size(), _format);
  } else if (!_area.contains(at.painted.boundingRect())) {
    const QRect area = _area.united(at.painted.boundingRect());
    _below = grown(_below, _area, area);
    _left = grown(_left, _area, area);
    _area = area;
  }
  // Taken out before _below is overwritten, as _left still holds the outcome over the old pixels.
  // The region counts again only once keep() has run.
  _kept -= at.painted;
  for (const QRect& r : at.painted) {
    const size_t bytes = size_t(r.width()) * kPixel;
    for (int y = r.top(); y <= r.bottom(); ++y)
      std::memcpy(keptAt(_below, r.left(), y), row(r.left(), y), bytes);
  }
  _noted = at.painted;
  _origin = at.origin;
  return false;
}

void PaintMemo::keep(QPainter& p) {
  if (_noted.isEmpty()) return;
  // Taken and cleared in one step, so a second keep() without a new replay() finds nothing.
  const QRegion noted = std::exchange(_noted, QRegion());
  // What the paint left, read once it is on the device.
  QPaintDevice* dev = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
  if (!dev || dev->devType() != QInternal::Image) return;
  const auto* image = static_cast<const QImage*>(dev);
  // The corner noted by replay() is used rather than the painter's transform, which the drawing
  // may have changed.
  const QPoint origin = _origin;
  for (const QRect& r : noted) {
    const size_t bytes = size_t(r.width()) * kPixel;
    for (int y = r.top(); y <= r.bottom(); ++y)
      std::memcpy(keptAt(_left, r.left(), y),
                  image->constScanLine(origin.y() + y) + qsizetype(origin.x() + r.left()) * kPixel, bytes);
  }
  _kept += noted;
}

// (x, y) must lie inside _area, as nothing checks it here. With _area.left() at 30, x = 35 is 20
// bytes into the row.
uchar* PaintMemo::keptAt(QImage& picture, int x, int y) const {
  return picture.scanLine(y - _area.top()) + qsizetype(x - _area.left()) * kPixel;
}

// Clearing _noted as well means that a change of look between replay() and keep() leaves nothing
// kept from that paint.
void PaintMemo::forget() {
  _kept = QRegion();
  _noted = QRegion();
}

namespace {

// The painter's 32-bit image and box on it, when the painter draws there
// unscaled, whole and in the source-over way.
const QImage* unscaledImage(QPainter& p, const QRect& box, QRect& on) {
  const QPaintEngine* engine = p.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image || box.isEmpty()) return nullptr;
  const auto* image = static_cast<const QImage*>(device);
  const QImage::Format format = image->format();
  if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) return nullptr;
  if (image->devicePixelRatio() != 1 || p.opacity() != 1 ||
      p.compositionMode() != QPainter::CompositionMode_SourceOver)
    return nullptr;
  const QTransform t = p.deviceTransform();
  // A fractional offset would blend neighbouring pixels, so only whole ones pass.
  if (t.type() > QTransform::TxTranslate || t.dx() != std::trunc(t.dx()) || t.dy() != std::trunc(t.dy()))
    return nullptr;
  on = box.translated(int(t.dx()), int(t.dy()));
  // The whole box must lie on the image, since plainUnder() reads full rows of it without further
  // checks.
  if (!image->rect().contains(on)) return nullptr;
  return image;
}

}  // namespace

std::optional<QRgb> plainUnder(QPainter& p, const QRect& box) {
  QRect on;
  const QImage* image = unscaledImage(p, box, on);
  if (!image) return std::nullopt;
  // The first line pixel by pixel, the others as copies of it.
  const QRgb* top = reinterpret_cast<const QRgb*>(image->constScanLine(on.top())) + on.left();
  const QRgb first = top[0];
  // One look at the first pixel settles the opacity, as all the others must equal it.
  if (qAlpha(first) != 255) return std::nullopt;
  if (std::any_of(top, top + on.width(), [first](QRgb c) { return c != first; })) return std::nullopt;
  const size_t bytes = size_t(on.width()) * sizeof(QRgb);
  for (int y = on.top() + 1; y <= on.bottom(); ++y) {
    if (std::memcmp(reinterpret_cast<const QRgb*>(image->constScanLine(y)) + on.left(), top, bytes) != 0)
      return std::nullopt;
  }
  return first;
}

bool PlainPicture::paint(QPainter& p, const QRect& box, QSize size, double dpr, bool stale,
                         const std::function<void(QPainter&)>& draw) {
  const std::optional<QRgb> plain = dpr == 1 ? plainUnder(p, box) : std::nullopt;
  if (!plain) return false;
  copy(p, *plain, box, size, stale, draw);
  return true;
}

bool PlainPicture::paintOver(QPainter& p, QRgb plain, const QRect& box, QSize size, double dpr, bool stale,
                             const std::function<void(QPainter&)>& draw) {
  QRect on;
  // The caller's colour is taken on its word. The device is still checked, because copy() casts it
  // to an image and relies on unscaled drawing.
  if (dpr != 1 || qAlpha(plain) != 255 || !unscaledImage(p, box, on)) return false;
  copy(p, plain, box, size, stale, draw);
  return true;
}

void PlainPicture::copy(QPainter& p, QRgb plain, const QRect& box, QSize size, bool stale,
                        const std::function<void(QPainter&)>& draw) {
  // Drawn over the same opaque colour in an image of the device's format: the same pixels.
  const QImage::Format format = static_cast<const QImage*>(p.paintEngine()->paintDevice())->format();
  // draw has to paint the whole widget, not just the box of this call: later calls may copy other
  // boxes from the same image without drawing again.
  if (stale || image.size() != size || image.format() != format || under != plain) {
    if (image.size() != size || image.format() != format) image = QImage(size, format);
    image.fill(plain);
    QPainter q(&image);
    draw(q);
    q.end();
    under = plain;
  }
  // box is both target and source, since the image uses the widget's own coordinates.
  p.drawImage(box.topLeft(), image, box);
}

}  // namespace lk
