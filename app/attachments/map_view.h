#pragma once
// A Web Mercator map of 256 px XYZ raster tiles: a camera (centre and zoom),
// drag, wheel, double-click and pinch gestures, painted layers above the
// tiles and the attribution. Tiles come from a TileSource, which fetches
// them over its own plain network manager and keeps a bounded cache.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "base/platform.h"
#include "core/special.h"
#include "kit/kept_line.h"

namespace lk {

class AppState;

struct MapCamera {
  Location centre;
  double zoom = 15;
};

class TileSource : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTileSize = 256;
  static constexpr int kMaxZoom = 19;
  static constexpr qsizetype kMaxTileBytes = 2 << 20;
  static constexpr int kCacheKb = 32 << 10;
  static constexpr qint64 kRetryMs = 30'000;
  static constexpr int kTimeoutMs = 20'000;
  // The setting that holds the tile address template.
  static inline const QString kSetting = QStringLiteral("map.tiles");
  static inline const QString kDefaultTemplate =
      QStringLiteral("https://tile.openstreetmap.org/{z}/{x}/{y}.png");

  explicit TileSource(QString urlTemplate, QObject* parent = nullptr);
  // The app's one source, on the address the setting holds.
  static TileSource* of(AppState& app);

  void setTemplate(const QString& urlTemplate);
  QString urlOf(int z, int x, int y) const;
  // The decoded tile, or nothing while it loads or after a failure (a failed tile is asked again later).
  std::optional<QImage> tile(int z, int x, int y);
  // Puts a decoded tile in the cache.
  void insert(int z, int x, int y, const QImage& image);
  static QString userAgent();

 Q_SIGNALS:
  void tileReady();

 private:
  QCoro::Task<> _load(QString key, QUrl url);

  QString _template;
  QNetworkAccessManager _net;
  QCache<QString, QImage> _cache;
  QSet<QString> _loading;
  QHash<QString, qint64> _failedAt;
  Generation _generation;
};

class MapView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kMinZoom = 1;
  static constexpr double kWheelStep = 0.5;  // zoom per wheel notch
  static constexpr double kZoomDragPx = 100;
  static constexpr qint64 kDoubleTapMs = 300;
  static constexpr int kFlingTickMs = 16;
  static constexpr double kFlingDecay = 0.9;      // speed kept per tick
  static constexpr double kFlingMinSpeed = 0.05;  // px per ms
  static constexpr qint64 kFlingSampleMs = 100;   // moves older than this at release do not count
  static constexpr double kDoubleTapSlop = 20;    // px of double-tap drag per zoom step
  static inline const QString kAttribution = QStringLiteral("© OpenStreetMap");

  using Layer = std::function<void(QPainter&, const MapView&)>;
  using OnMove = std::function<void(const MapCamera&, bool byGesture)>;

  MapView(TileSource* tiles, MapCamera start, bool interactive, QWidget* parent = nullptr);

  const MapCamera& camera() const { return _camera; }
  void addLayer(Layer layer) { _layers.append(std::move(layer)); }
  void setOnMove(OnMove onMove) { _onMove = std::move(onMove); }
  // A move by the program (byGesture false).
  void moveTo(const Location& centre, double zoom);
  QPointF toScreen(const Location& at) const;
  Location toMap(QPointF point) const;

  // The tiles of a camera over a frame of `size`; shared with the benchmark.
  static void paintTiles(QPainter& p, TileSource& tiles, const MapCamera& camera, QSize size, bool dark);
  // Position in world pixels at a zoom.
  static QPointF world(const Location& at, double zoom);
  static Location fromWorld(QPointF point, double zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _zoomAt(QPointF anchor, double zoom);
  void _set(const MapCamera& camera, bool byGesture);
  void _pan(QPointF delta);
  void _flingStep();

  TileSource* _tiles;
  MapCamera _camera;
  QList<Layer> _layers;
  OnMove _onMove;
  struct ZoomDrag {
    QPointF from;
    double zoom = 0;
    bool moved = false;
  };
  std::optional<QPointF> _dragFrom;
  std::optional<ZoomDrag> _zoomDrag;
  struct Tap {
    QPointF where;
    qint64 at = 0;
  };
  std::optional<Tap> _lastTap;
  QPointF _pressAt;
  QPointF _velocity;  // px per ms of the last drag moves
  qint64 _lastMoveAt = 0;
  Timer* _fling = nullptr;
  bool _dark = false;
  // The attribution's box, measured for the font it was measured in, and its line.
  QFont _attributionFont;
  QRect _attributionBox;
  KeptLine _attribution;
};

}  // namespace lk
