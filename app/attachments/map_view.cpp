/*
 * Draws a web map from image tiles and turns mouse, wheel and gesture input into camera moves.
 * Painting asks the tile source for each visible tile; one at hand is drawn, and a missing one can
 * start a download, which emits tileReady on success and so repaints the views. The source is
 * shared by the maps of one app and tracks cached, loading and failed tiles by key. Panning,
 * zooming and moveTo end in _set, which clamps the camera, repaints and tells the listener whether
 * a gesture caused the move. World pixels link degrees to the screen, and their scale doubles with
 * each zoom level.
 */
#include "attachments/map_view.h"

#include <QBuffer>
#include <QImageReader>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QNetworkReply>
#include <QPainter>
#include <QPointer>
#include <QWheelEvent>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

#include "base/clock.h"
#include "base/platform.h"
#include "base/workers.h"
#include "core/state.h"
#include "kit/theme.h"

#ifndef LK_VERSION
#define LK_VERSION "0"
#endif

namespace lk {

namespace {

// Where the square world map ends: fromWorld at y 0 gives atan(sinh(pi)), about 85.0511 degrees.
constexpr double kMaxLatitude = 85.05112878;
constexpr QRgb kBlankLight = 0xFFE9E5DC;
constexpr QRgb kBlankDark = 0xFF1E2228;
constexpr QRgb kDarkFilter = 0x8C0B0F16;
constexpr QRgb kAttributionBack = 0xB3FFFFFF;
constexpr QRgb kAttributionInk = 0xFF333333;
constexpr int kAttributionFont = 10;
constexpr int kMaxTileSide = 1024;

QString keyOf(int z, int x, int y) {
  return QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y);
}

// A tile is small: its size is read from the header before anything is decoded.
QImage decode(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  // An unreadable header gives an invalid size, and the null image returned then counts as a
  // failure in _load.
  if (!size.isValid() || size.width() > kMaxTileSide || size.height() > kMaxTileSide) return {};
  QImage image = reader.read();
  if (image.isNull()) return {};
  // A format QPainter draws quickly; converting here keeps the work on the worker thread instead
  // of in painting.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

// ---- tiles

TileSource::TileSource(QString urlTemplate, QObject* parent)
    : QObject(parent), _template(std::move(urlTemplate)), _cache(kCacheKb) {}

TileSource* TileSource::of(AppState& app) {
  // One source per app, found again as its child, so its maps share a cache. The template is set
  // on every call, which lets a changed setting take effect with the next map.
  auto* source = app.findChild<TileSource*>(QString(), Qt::FindDirectChildrenOnly);
  if (!source) source = new TileSource(kDefaultTemplate, &app);
  // The developer switch stands in for the public service while the setting is unset.
  const QString dev = qEnvironmentVariable("LK_DEV_TILES");
  source->setTemplate(app.pref<QString>(kSetting, dev.isEmpty() ? kDefaultTemplate : dev));
  return source;
}

void TileSource::setTemplate(const QString& urlTemplate) {
  const QString t = urlTemplate.trimmed().isEmpty() ? kDefaultTemplate : urlTemplate.trimmed();
  // The same template must return early, or each new map would empty the cache.
  if (t == _template) return;
  _template = t;
  _cache.clear();
  _failedAt.clear();
  _loading.clear();
  // Makes downloads still under way stale: _load compares its token and drops them, so no tile of
  // the old template enters the new cache.
  _generation.next();
}

QString TileSource::urlOf(int z, int x, int y) const {
  QString url = _template;
  url.replace(QLatin1String("{z}"), QString::number(z));
  url.replace(QLatin1String("{x}"), QString::number(x));
  url.replace(QLatin1String("{y}"), QString::number(y));
  return url;
}

QString TileSource::userAgent() {
  return QStringLiteral("Larkspur/") + QLatin1String(LK_VERSION);
}

// Returns a cached tile or nothing, and never waits. Nothing can mean just started, still loading,
// failed less than kRetryMs ago or a template that is no web address; each paint asks again, so a
// failed tile is retried by a later paint.
std::optional<QImage> TileSource::tile(int z, int x, int y) {
  const QString key = keyOf(z, x, y);
  if (const QImage* hit = _cache.object(key)) return *hit;
  if (_loading.contains(key)) return std::nullopt;
  const auto failed = _failedAt.constFind(key);
  if (failed != _failedAt.constEnd() && clock::now() - *failed < kRetryMs) return std::nullopt;
  const QUrl url(urlOf(z, x, y));
  if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
    return std::nullopt;
  _loading.insert(key);
  detached(_load(key, url));
  return std::nullopt;
}

void TileSource::insert(int z, int x, int y, const QImage& image) {
  // The cost is in KiB and at least 1: an image of 256 by 256 with four bytes per pixel costs 256.
  _cache.insert(keyOf(z, x, y), new QImage(image), int(std::max<qsizetype>(1, image.sizeInBytes() >> 10)));
}

QCoro::Task<> TileSource::_load(QString key, QUrl url) {
  const Generation::Token generation = _generation.value();
  QPointer<TileSource> self(this);
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
  request.setTransferTimeout(kTimeoutMs);
  QNetworkReply* reply = _net.get(request);
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
    if (received > kMaxTileBytes || total > kMaxTileBytes) reply->abort();
  });
  co_await reply;
  reply->deleteLater();
  QImage image;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Statuses such as 204 are no error to Qt but carry no tile, so 200 is asked for as well.
  if (reply->error() == QNetworkReply::NoError && status == 200) {
    const QByteArray bytes = reply->readAll();
    if (bytes.size() <= kMaxTileBytes) image = co_await QtConcurrent::run(workers(), decode, bytes);
  }
  // A stale load must not touch _loading either, since the new template may be loading the same
  // key.
  if (!self || !_generation.current(generation)) co_return;
  _loading.remove(key);
  if (image.isNull()) {
    _failedAt.insert(key, clock::now());
    co_return;
  }
  _failedAt.remove(key);
  _cache.insert(key, new QImage(image), int(std::max<qsizetype>(1, image.sizeInBytes() >> 10)));
  Q_EMIT tileReady();
}

// ---- the view

MapView::MapView(TileSource* tiles, MapCamera start, bool interactive, QWidget* parent)
    : QWidget(parent), _tiles(tiles), _camera(start) {
  _camera.zoom = std::clamp(_camera.zoom, kMinZoom, double(TileSource::kMaxZoom));
  if (!interactive) setAttribute(Qt::WA_TransparentForMouseEvents);
  // Qt does not clear the background, so paintEvent has to fill the whole widget in each branch.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (_tiles) connect(_tiles, &TileSource::tileReady, this, qOverload<>(&QWidget::update));
  _fling = new Timer(this);
  _fling->setSingleShot(false);
  connect(_fling, &Timer::timeout, this, &MapView::_flingStep);
}

void MapView::_pan(QPointF delta) {
  // Minus, because the map follows the pointer: 10 pixels to the right move the centre 10 to the
  // left.
  const QPointF centre = world(_camera.centre, _camera.zoom) - delta;
  _set({fromWorld(centre, _camera.zoom), _camera.zoom}, true);
}

void MapView::_flingStep() {
  // _velocity is in pixels per millisecond and shrinks before each step; the timer repeats, so it
  // has to be stopped once the speed falls below the minimum.
  _velocity *= kFlingDecay;
  if (std::hypot(_velocity.x(), _velocity.y()) < kFlingMinSpeed) {
    _fling->stop();
    return;
  }
  _pan(_velocity * kFlingTickMs);
}

QPointF MapView::world(const Location& at, double zoom) {
  const double size = TileSource::kTileSize * std::exp2(zoom);
  const double lat = std::clamp(at.latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180;
  const double x = (at.longitude + 180) / 360 * size;
  const double y = (1 - std::log(std::tan(lat) + 1 / std::cos(lat)) / std::numbers::pi) / 2 * size;
  return {x, y};
}

Location MapView::fromWorld(QPointF point, double zoom) {
  const double size = TileSource::kTileSize * std::exp2(zoom);
  double lon = point.x() / size * 360 - 180;
  // Wraps into -180 to 180 after a pan across the date line: 190 becomes 730, then 10, then -170.
  lon = std::fmod(lon + 540, 360) - 180;
  const double n = std::numbers::pi * (1 - 2 * point.y() / size);
  const double lat = std::atan(std::sinh(n)) * 180 / std::numbers::pi;
  return {std::clamp(lat, -kMaxLatitude, kMaxLatitude), lon};
}

QPointF MapView::toScreen(const Location& at) const {
  return world(at, _camera.zoom) - world(_camera.centre, _camera.zoom) +
         QPointF(width() / 2.0, height() / 2.0);
}

Location MapView::toMap(QPointF point) const {
  return fromWorld(world(_camera.centre, _camera.zoom) + point - QPointF(width() / 2.0, height() / 2.0),
                   _camera.zoom);
}

void MapView::moveTo(const Location& centre, double zoom) {
  // clamp passes NaN through, and a NaN camera would spoil each later conversion.
  if (!std::isfinite(centre.latitude) || !std::isfinite(centre.longitude) || !std::isfinite(zoom)) return;
  _set({centre, zoom}, false);
}

void MapView::_set(const MapCamera& camera, bool byGesture) {
  _camera = camera;
  _camera.zoom = std::clamp(_camera.zoom, kMinZoom, double(TileSource::kMaxZoom));
  _camera.centre.latitude = std::clamp(_camera.centre.latitude, -kMaxLatitude, kMaxLatitude);
  update();
  if (_onMove) _onMove(_camera, byGesture);
}

void MapView::_zoomAt(QPointF anchor, double zoom) {
  // Clamped before the centre is worked out, or at the limit the map would slide although the zoom
  // stays.
  zoom = std::clamp(zoom, kMinZoom, double(TileSource::kMaxZoom));
  const Location under = toMap(anchor);
  // Puts the centre where the place under the anchor stays put: with the anchor 100 pixels right
  // of the middle, the centre lies 100 world pixels left of that place.
  const QPointF centreWorld = world(under, zoom) - (anchor - QPointF(width() / 2.0, height() / 2.0));
  _set({fromWorld(centreWorld, zoom), zoom}, true);
}

void MapView::paintTiles(QPainter& p, TileSource& tiles, const MapCamera& camera, QSize size, bool dark) {
  p.fillRect(QRect(QPoint(), size), QColor::fromRgba(dark ? kBlankDark : kBlankLight));
  // The nearest whole level is fetched and stretched: zoom 5.4 draws level 5 at 1.32, zoom 5.5
  // draws level 6 at 0.71.
  const int z = std::clamp(int(std::lround(camera.zoom)), 0, TileSource::kMaxZoom);
  const double scale = std::exp2(camera.zoom - z);
  const double tile = TileSource::kTileSize * scale;
  const QPointF centre = world(camera.centre, z) * scale;
  const QPointF origin = QPointF(size.width() / 2.0, size.height() / 2.0) - centre;
  const int count = 1 << z;
  // Columns are not limited, as the world repeats sideways; rows are, as it ends at the top and
  // bottom.
  const int x0 = int(std::floor(-origin.x() / tile)),
            x1 = int(std::floor((size.width() - origin.x()) / tile));
  const int y0 = std::max(0, int(std::floor(-origin.y() / tile)));
  const int y1 = std::min(count - 1, int(std::floor((size.height() - origin.y()) / tile)));
  const bool exact = std::abs(scale - 1) < 1e-9;
  if (!exact) p.setRenderHint(QPainter::SmoothPixmapTransform);
  for (int ty = y0; ty <= y1; ++ty) {
    for (int tx = x0; tx <= x1; ++tx) {
      // The % operator keeps the sign, hence the added count: at level 2, column -1 becomes 3.
      const int wrapped = ((tx % count) + count) % count;
      const std::optional<QImage> image = tiles.tile(z, wrapped, ty);
      if (!image) continue;
      const QPointF at = origin + QPointF(tx * tile, ty * tile);
      // Unscaled tiles go to whole pixels, which keeps them sharp.
      if (exact)
        p.drawImage(QPoint(int(std::lround(at.x())), int(std::lround(at.y()))), *image);
      else
        p.drawImage(QRectF(at, QSizeF(tile, tile)), *image);
    }
  }
  if (dark) p.fillRect(QRect(QPoint(), size), QColor::fromRgba(kDarkFilter));
}

void MapView::paintEvent(QPaintEvent*) {
  _dark = ChatTheme::of(this).dark();
  QPainter p(this);
  if (_tiles)
    paintTiles(p, *_tiles, _camera, size(), _dark);
  else
    p.fillRect(rect(), QColor::fromRgba(_dark ? kBlankDark : kBlankLight));
  p.setRenderHint(QPainter::Antialiasing);
  for (const Layer& layer : _layers)
    layer(p, *this);
  QFont font = p.font();
  font.setPixelSize(kAttributionFont);
  p.setFont(font);
  if (_attributionBox.isNull() || font != _attributionFont) {
    _attributionBox = QFontMetrics(font).boundingRect(kAttribution).adjusted(-4, -1, 4, 1);
    _attributionFont = font;
  }
  const QRect chip(QPoint(0, height() - _attributionBox.height()), _attributionBox.size());
  p.fillRect(chip, QColor::fromRgba(kAttributionBack));
  p.setPen(QColor::fromRgba(kAttributionInk));
  _attribution.draw(p, chip, Qt::AlignCenter, kAttribution);
}

void MapView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _fling->stop();
  _velocity = {};
  const qint64 now = clock::now();
  if (_lastTap && now - _lastTap->at <= kDoubleTapMs &&
      QLineF(_lastTap->where, event->position()).length() <= kDoubleTapSlop) {
    _lastTap.reset();
    _dragFrom.reset();
    _zoomDrag = ZoomDrag{event->position(), _camera.zoom, false};
    return;
  }
  _dragFrom = event->position();
  _pressAt = event->position();
  _lastMoveAt = now;
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
  if (_zoomDrag) {
    // Double-tap and drag: down zooms in, up zooms out, about the tap.
    const double dy = event->position().y() - _zoomDrag->from.y();
    if (std::abs(dy) > 0) _zoomDrag->moved = true;
    _zoomAt(_zoomDrag->from, _zoomDrag->zoom + dy / kZoomDragPx);
    return;
  }
  if (!_dragFrom) return;
  const QPointF delta = event->position() - *_dragFrom;
  _dragFrom = event->position();
  // Leaves _lastMoveAt alone: the release runs through here once more, often without moving, and a
  // pause before it must still count as rest.
  if (delta.isNull()) return;
  const qint64 now = clock::now();
  const qint64 dt = now - _lastMoveAt;
  _lastMoveAt = now;
  // 8 pixels in 16 ms give 0.5; two events in the same millisecond give 0 instead of dividing by
  // 0.
  _velocity = dt > 0 ? delta / double(dt) : QPointF();
  _pan(delta);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (_zoomDrag) {
    const ZoomDrag drag = *_zoomDrag;
    _zoomDrag.reset();
    if (!drag.moved) _zoomAt(drag.from, std::floor(drag.zoom) + 1);
    return;
  }
  mouseMoveEvent(event);
  _dragFrom.reset();
  // Let go while moving: the map glides on and slows down.
  if (clock::now() - _lastMoveAt <= kFlingSampleMs &&
      std::hypot(_velocity.x(), _velocity.y()) >= kFlingMinSpeed * 4)
    _fling->start(kFlingTickMs);
  // A tap without a drag may be the first of a double tap.
  if (QLineF(_pressAt, event->position()).length() <= kDoubleTapSlop)
    _lastTap = Tap{event->position(), clock::now()};
  else
    _lastTap.reset();
}

void MapView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Double taps are told apart in mousePressEvent.
  event->accept();
}

void MapView::wheelEvent(QWheelEvent* event) {
  // 120 units are one notch of a common wheel; finer devices send parts, so 60 gives half a step.
  const double notches = event->angleDelta().y() / 120.0;
  if (notches != 0) _zoomAt(event->position(), _camera.zoom + notches * kWheelStep);
  event->accept();
}

bool MapView::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture && std::isfinite(gesture->value()) &&
        gesture->value() > -1) {
      // The value is a relative change of scale: 1 doubles it and adds one level. The check above
      // keeps the logarithm's argument over 0.
      _zoomAt(gesture->position(), _camera.zoom + std::log2(1 + gesture->value()));
      return true;
    }
    if (gesture->gestureType() == Qt::PanNativeGesture) {
      _pan(gesture->delta());
      return true;
    }
  }
  return QWidget::event(event);
}

}  // namespace lk
