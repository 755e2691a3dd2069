#include "kit/wallpapers.h"

#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <list>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>

#include "base/platform.h"
#include "base/workers.h"
#include "kit/theme.h"

namespace lk {

namespace {

using std::numbers::pi;

// Photos larger than this on their long side are decoded reduced.
constexpr int kPhotoMaxSide = 3840;
// Pixel memory of the finished wallpaper images kept for repaints.
constexpr qint64 kFrameBudget = 48ll * 1024 * 1024;

QColor rgba(QRgb v) {
  return QColor::fromRgba(v);
}

// A finished wallpaper drawn on a worker thread for a paint still to come.
// The worker strokes the doodles straight onto it: their picture is recorded
// only once a paint has to replay it.
struct Drawn {
  QImage image;
};

// Draws the doodle figures onto a painter: a picture's replay, or the strokes
// themselves, then only within a band of rows when one is given.
using DoodleStrokes = std::function<void(QPainter&, const std::optional<QRect>& band)>;

// The process-wide cache of recorded doodle pictures. Replaying a picture
// strokes every figure again (about 20 ms for a chat-sized area), and a
// diagonal gradient costs a few milliseconds a fill, so each finished
// wallpaper (fill and doodles) is also kept as an image per pixel ratio and a
// repaint draws that one image; those images are kept most recently used
// first within a memory budget. One frame may be on its way from a worker
// (`WallpaperPainter::prepare`); the first paint that needs it takes it.
struct DoodleCache {
  struct Frame {
    QString key;
    qreal dpr = 1;
    QImage image;
  };
  struct Pending {
    QString key;
    qreal dpr = 1;
    QFuture<Drawn> drawn;
  };
  QHash<QString, QPicture> pictures;
  std::list<Frame> frames;
  qint64 frameBytes = 0;
  int recordings = 0;
  std::optional<Pending> pending;

  void clear() {
    pictures.clear();
    frames.clear();
    frameBytes = 0;
    pending.reset();
  }

  bool holds(const QString& key, qreal dpr) const {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const Frame& f) { return f.key == key && f.dpr == dpr; });
  }

  void keepPicture(const QString& key, const QPicture& picture) {
    if (pictures.contains(key)) return;
    if (pictures.size() > wallpapers::kCacheLimit) clear();
    pictures.insert(key, picture);
  }

  // Waits for the frame on its way under `key` at this pixel ratio, if any, and keeps it.
  void collect(const QString& key, qreal dpr) {
    if (!pending || pending->key != key || pending->dpr != dpr) return;
    const Pending taken = *std::exchange(pending, std::nullopt);
    Drawn drawn = taken.drawn.result();
    if (!holds(key, dpr)) keep(key, dpr, std::move(drawn.image));
  }

  void keep(const QString& key, qreal dpr, QImage image) {
    frameBytes += image.sizeInBytes();
    frames.push_front({key, dpr, std::move(image)});
    while (frames.size() > 1 && frameBytes > kFrameBudget) {
      frameBytes -= frames.back().image.sizeInBytes();
      frames.pop_back();
    }
  }

  // The frame under `key` at this pixel ratio, made by `draw` when it is not kept.
  const QImage& frame(const QString& key, qreal dpr, const std::function<QImage()>& draw) {
    for (auto it = frames.begin(); it != frames.end(); ++it) {
      if (it->key != key || it->dpr != dpr) continue;
      if (it != frames.begin()) frames.splice(frames.begin(), frames, it);
      return frames.front().image;
    }
    keep(key, dpr, draw());
    return frames.front().image;
  }
};

// The doodles as one layer over what lies below: drawn onto a clear image and
// then over the fill. Banded, the lower half of the rows is stroked on another
// pool thread at the same time; each pixel comes out as from one pass, as the
// split falls on a whole logical row that is a whole device row.
void drawDoodleLayer(QPainter& p, const DoodleStrokes& strokes, const QSizeF& size, qreal dpr, bool banded) {
  QImage layer((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  layer.setDevicePixelRatio(dpr);
  const int split = int(size.height() / 2);
  if (banded && dpr == std::round(dpr) && split > 0) {
    // A second image over the same pixels, so that each thread has a painter of its own.
    QImage lower(layer.bits(), layer.width(), layer.height(), layer.bytesPerLine(), layer.format());
    lower.setDevicePixelRatio(dpr);
    const int width = int(std::ceil(size.width())) + 1;
    const int height = int(std::ceil(size.height())) + 1;
    QFuture<void> other = QtConcurrent::run(paintPool(), [&] {
      QPainter l(&lower);
      strokes(l, QRect(0, split, width, height - split));
    });
    QPainter l(&layer);
    strokes(l, QRect(0, 0, width, split));
    l.end();
    // Run here if no pool thread has taken it yet.
    other.waitForFinished();
  } else {
    QPainter l(&layer);
    strokes(l, std::nullopt);
  }
  p.drawImage(QPointF(0, 0), layer);
}

DoodleCache& cache() {
  static DoodleCache c;
  return c;
}

// Angles and sweeps in radians on the screen (y down), positive sweeps clockwise.
void arc(QPainterPath& path, QPointF centre, double radius, double start, double sweep) {
  const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  path.arcTo(box, -start * 180 / pi, -sweep * 180 / pi);
}

// Continues path with the shorter arc of the given radius to `to`, clockwise
// or counter-clockwise; a radius too small for the chord grows to half of it.
void arcToPoint(QPainterPath& path, QPointF to, double radius, bool clockwise) {
  const QPointF from = path.currentPosition();
  const QPointF chord = to - from;
  const double d = std::hypot(chord.x(), chord.y());
  if (d == 0) return;
  const double r = std::max(radius, d / 2);
  const double h = std::sqrt(std::max(0.0, r * r - d * d / 4));
  const QPointF mid = (from + to) / 2;
  const QPointF normal(-chord.y() / d, chord.x() / d);
  for (const double side : {1.0, -1.0}) {
    const QPointF c = mid + normal * (h * side);
    const double a0 = std::atan2(from.y() - c.y(), from.x() - c.x());
    const double a1 = std::atan2(to.y() - c.y(), to.x() - c.x());
    double sweep = clockwise ? a1 - a0 : a0 - a1;
    while (sweep < 0)
      sweep += 2 * pi;
    while (sweep >= 2 * pi)
      sweep -= 2 * pi;
    if (sweep <= pi + 1e-9) {
      arc(path, c, r, a0, clockwise ? sweep : -sweep);
      return;
    }
  }
}

void polyline(QPainterPath& path, std::initializer_list<QPointF> points) {
  auto it = points.begin();
  path.moveTo(*it);
  for (++it; it != points.end(); ++it)
    path.lineTo(*it);
}

void circle(QPainterPath& path, QPointF c, double r) {
  path.addEllipse(c, r, r);
}

void roundRect(QPainterPath& path, QPointF a, QPointF b, double r) {
  path.addRoundedRect(QRectF(a, b), r, r);
}

std::mutex& decodeHookLock() {
  static std::mutex m;
  return m;
}

std::function<void()>& decodeHook() {
  static std::function<void()> h;
  return h;
}

// Runs on a worker thread.
QImage decodePhoto(const QString& path) {
  std::function<void()> before;
  {
    const std::lock_guard<std::mutex> lock(decodeHookLock());
    before = decodeHook();
  }
  if (before) before();
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize full = reader.size();
  if (full.isValid() && std::max(full.width(), full.height()) > kPhotoMaxSide)
    reader.setScaledSize(full.scaled(kPhotoMaxSide, kPhotoMaxSide, Qt::KeepAspectRatio));
  return reader.read();
}

using Shape = void (*)(QPainterPath&);

// The sixteen figures, each around the origin of its own frame.
const std::array<Shape, wallpapers::kShapeCount> _shapes = {
    // envelope
    [](QPainterPath& p) {
      roundRect(p, {-13, -9}, {13, 9}, 3);
      polyline(p, {{-12, -7}, {0, 3}, {12, -7}});
    },
    // speech bubble
    [](QPainterPath& p) {
      roundRect(p, {-13, -10}, {13, 7}, 8);
      polyline(p, {{-6, 7}, {-9, 13}, {-1, 7}});
      for (const double x : {-6.0, 0.0, 6.0})
        circle(p, {x, -1.5}, 0.9);
    },
    // bird
    [](QPainterPath& p) {
      p.moveTo(-12, 4);
      p.quadTo(-10, -6, 0, -7);
      p.quadTo(4, -13, 10, -9);
      p.lineTo(14, -8);
      p.lineTo(10, -5);
      p.quadTo(10, 5, 0, 8);
      p.quadTo(-7, 9, -12, 4);
      p.moveTo(-5, 0);
      p.quadTo(1, -4, 5, 0);
      p.quadTo(0, 5, -5, 0);
      circle(p, {7, -8}, 0.8);
    },
    // heart
    [](QPainterPath& p) {
      p.moveTo(0, 10);
      p.cubicTo(-16, 0, -10, -12, 0, -4);
      p.cubicTo(10, -12, 16, 0, 0, 10);
    },
    // five-pointed star
    [](QPainterPath& p) {
      for (int i = 0; i < 10; ++i) {
        const double a = i * pi / 5 - pi / 2;
        const double r = i % 2 == 0 ? 12 : 5.2;
        const QPointF pt(r * std::cos(a), r * std::sin(a));
        if (i == 0) {
          p.moveTo(pt);
        } else {
          p.lineTo(pt);
        }
      }
      p.closeSubpath();
    },
    // key
    [](QPainterPath& p) {
      circle(p, {-7, 0}, 5.5);
      polyline(p, {{-1.5, 0}, {13, 0}});
      polyline(p, {{8, 0}, {8, 5}});
      polyline(p, {{12, 0}, {12, 4}});
    },
    // padlock
    [](QPainterPath& p) {
      roundRect(p, {-9, -2}, {9, 12}, 3);
      p.moveTo(-5.5, -2);
      p.lineTo(-5.5, -6);
      arcToPoint(p, {5.5, -6}, 5.5, true);
      p.lineTo(5.5, -2);
      circle(p, {0, 5}, 1);
    },
    // cloud
    [](QPainterPath& p) {
      p.moveTo(-9, 7);
      arcToPoint(p, {-8, -3}, 5.2, true);
      arcToPoint(p, {3, -6}, 6.5, true);
      arcToPoint(p, {10, 7}, 6.8, true);
      p.closeSubpath();
    },
    // two beamed notes
    [](QPainterPath& p) {
      p.addEllipse(QRectF(QPointF(-9, 4), QPointF(-1, 10)));
      p.addEllipse(QRectF(QPointF(3, 1), QPointF(11, 7)));
      polyline(p, {{-1, 7}, {-1, -9}, {11, -12}, {11, 4}});
    },
    // two-drawer cabinet
    [](QPainterPath& p) {
      roundRect(p, {-12, -10}, {12, 10}, 3);
      polyline(p, {{-12, 0}, {12, 0}});
      polyline(p, {{-8, -5}, {0, -5}});
      polyline(p, {{-8, 5}, {0, 5}});
      circle(p, {7, -5}, 1);
      circle(p, {7, 5}, 1);
    },
    // camera
    [](QPainterPath& p) {
      roundRect(p, {-13, -7}, {13, 10}, 4);
      circle(p, {0, 1.5}, 5);
      polyline(p, {{-5, -7}, {-3, -11}, {3, -11}, {5, -7}});
    },
    // crescent moon
    [](QPainterPath& p) {
      p.moveTo(4, -11);
      arcToPoint(p, {4, 11}, 11, false);
      arcToPoint(p, {4, -11}, 14, true);
    },
    // leaf
    [](QPainterPath& p) {
      p.moveTo(-10, 10);
      p.quadTo(-12, -10, 10, -10);
      p.quadTo(10, 10, -10, 10);
      polyline(p, {{-10, 10}, {4, -4}});
    },
    // signal waves
    [](QPainterPath& p) {
      const QPointF c(0, 8);
      for (const double r : {4.0, 8.5, 13.0}) {
        const double start = -0.78 * pi;
        p.moveTo(c + QPointF(r * std::cos(start), r * std::sin(start)));
        arc(p, c, r, start, 0.56 * pi);
      }
      circle(p, c, 1);
    },
    // cup
    [](QPainterPath& p) {
      polyline(p, {{-9, -6}, {-7, 9}, {6, 9}, {8, -6}});
      p.closeSubpath();
      const QRectF box(QPointF(5, -3), QPointF(14, 5));
      p.arcMoveTo(box, 90);
      p.arcTo(box, 90, -180);
    },
    // four-pointed sparkle
    [](QPainterPath& p) {
      p.moveTo(0, -11);
      p.quadTo(1, -1, 11, 0);
      p.quadTo(1, 1, 0, 11);
      p.quadTo(-1, 1, -11, 0);
      p.quadTo(-1, -1, 0, -11);
    },
};

// Successive uniform values from one fixed-seed generator.
class Dice {
 public:
  explicit Dice(unsigned seed) : _gen(seed) {}
  // A uniform real in [0, 1).
  double real() { return _gen() / 4294967296.0; }
  // A uniform integer in 0..n-1.
  int below(int n) { return std::min(n - 1, int(real() * n)); }

 private:
  std::mt19937 _gen;
};

// What a style paints over an area and the keys it is kept under.
struct Plan {
  const WallpaperSpec* look = nullptr;
  // The colour of the doodles, none for a style without them.
  std::optional<QColor> doodleColor;
  QString pictureKey;
  QString frameKey;
  bool opaque = true;
};

Plan planFor(int style, const QColor& base, const QColor& ink, const QSizeF& size);

void fillStyle(QPainter& to, const WallpaperSpec& look, const QColor& base, const QSizeF& size) {
  const QRectF area(QPointF(0, 0), size);
  if (look.colors.isEmpty()) {
    to.fillRect(area, base);
  } else {
    QLinearGradient g(area.topLeft(), area.bottomRight());
    const int n = int(look.colors.size());
    for (int i = 0; i < n; ++i)
      g.setColorAt(n == 1 ? 0 : double(i) / (n - 1), look.colors[i]);
    to.fillRect(area, g);
  }
}

// The finished wallpaper at a pixel ratio: the fill and the doodle layer over it.
// Touches no shared state, so a worker thread may draw it too.
QImage drawFrame(const WallpaperSpec& look, const QColor& base, const QSizeF& size, qreal dpr, bool opaque,
                 const DoodleStrokes& strokes, bool banded = false) {
  // Opaque frames are copied on a repaint rather than blended.
  QImage image((size * dpr).toSize(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(dpr);
  QPainter p(&image);
  fillStyle(p, look, base, size);
  if (strokes) drawDoodleLayer(p, strokes, size, dpr, banded);
  p.end();
  return image;
}

// The picture's replay onto a layer.
DoodleStrokes replayOf(const QPicture& picture) {
  return [&picture](QPainter& l, const std::optional<QRect>&) { l.drawPicture(0, 0, picture); };
}

// The doodle pattern for an area, drawn over the fill. A recording of it
// replays the same strokes. Within a band, the figures are clipped to it and
// those wholly outside it are not stroked.
void strokeDoodles(QPainter& p, const QSizeF& size, const QColor& color,
                   const std::optional<QRect>& band = std::nullopt) {
  using namespace wallpapers;
  p.save();
  if (band) p.setClipRect(*band);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, kStrokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);

  // Paths are built once a call, each cell only changes the transform. Not
  // shared across calls: a path caches its converted form as it is first
  // drawn, and a worker strokes these while the UI thread may too.
  std::array<QPainterPath, kShapeCount> paths;
  for (int i = 0; i < kShapeCount; ++i)
    _shapes[i](paths[i]);

  Dice dice(kSeed);
  int n = 0;
  for (double y = kGridStart; y < size.height() + kCell; y += kCell) {
    const int k = qRound(y / kCell);
    for (double x = k % 2 == 0 ? kGridStart : kOddRowStart; x < size.width() + kCell; x += kCell) {
      const double u1 = dice.real();
      const double u2 = dice.real();
      const double u3 = dice.real();
      const double u4 = dice.real();
      const int j = dice.below(3);
      const QPainterPath& path = paths[(kShapeStep * n + j) % kShapeCount];
      ++n;
      const QPointF at(x + kJitter * u1 - kJitter / 2, y + kJitter * u2 - kJitter / 2);
      const double turn = (u3 - 0.5) * kTurn * 180 / pi;
      const double scale = kScaleMin + kScaleSpread * u4;
      if (band) {
        // The control points bound the figure; the pen and antialiasing reach a little past them.
        const QRectF reach =
            QTransform()
                .translate(at.x(), at.y())
                .rotate(turn)
                .scale(scale, scale)
                .mapRect(path.controlPointRect())
                .adjusted(-2 * kStrokeWidth, -2 * kStrokeWidth, 2 * kStrokeWidth, 2 * kStrokeWidth);
        if (!reach.intersects(QRectF(*band))) continue;
      }
      p.save();
      p.translate(at);
      p.rotate(turn);
      p.scale(scale, scale);
      p.drawPath(path);
      p.restore();
    }
  }
  p.restore();
}

QPicture recordDoodles(const QSizeF& size, const QColor& color) {
  QPicture picture;
  QPainter p(&picture);
  strokeDoodles(p, size, color);
  p.end();
  return picture;
}

}  // namespace

const QList<WallpaperSpec>& WallpaperSpec::all() {
  static const QList<WallpaperSpec> styles = {
      {QStringLiteral("Doodles"), {}, true, std::nullopt},
      {QStringLiteral("Plain"), {}, false, std::nullopt},
      {QStringLiteral("Indigo"), {rgba(0xFF1E1B8F), rgba(0xFF2B2FD9), rgba(0xFF0E7490)}, false, std::nullopt},
      {QStringLiteral("Deep sea"),
       {rgba(0xFF041C32), rgba(0xFF064663), rgba(0xFF04293A)},
       false,
       std::nullopt},
      {QStringLiteral("Night sky"),
       {rgba(0xFF070B1C), rgba(0xFF101B3D), rgba(0xFF08122B)},
       true,
       rgba(0x1FFFFFFF)},
      {QStringLiteral("Graphite"), {rgba(0xFF202124), rgba(0xFF101113)}, true, rgba(0x14FFFFFF)},
      {QStringLiteral("Forest"),
       {rgba(0xFF0A2A1D), rgba(0xFF10402C), rgba(0xFF071F16)},
       true,
       rgba(0x1FFFFFFF)},
      {QStringLiteral("Sunset"), {rgba(0xFF3B1420), rgba(0xFF7A3520), rgba(0xFF2A1322)}, false, std::nullopt},
      {QStringLiteral("Ocean"),
       {rgba(0xFF0A2A4D), rgba(0xFF0F5580), rgba(0xFF0A2A4D)},
       true,
       rgba(0x24FFFFFF)},
      {QStringLiteral("Sand"), {rgba(0xFFF0E6D2), rgba(0xFFE3D3B6)}, true, rgba(0x1F5B4630)},
      {QStringLiteral("Mint"), {rgba(0xFFDDF2E7), rgba(0xFFBFE5D3)}, true, rgba(0x1F1F5F45)},
      {QStringLiteral("Sky"), {rgba(0xFFDCEBFC), rgba(0xFFBDD8F7)}, true, rgba(0x1F24507F)},
  };
  return styles;
}

namespace {

Plan planFor(int style, const QColor& base, const QColor& ink, const QSizeF& size) {
  const auto& styles = WallpaperSpec::all();
  const int s = style >= 0 && style < wallpapers::kStyleCount ? style : wallpapers::kFallbackStyle;
  Plan plan;
  plan.look = &styles[s];
  const WallpaperSpec& look = *plan.look;
  if (look.doodles) {
    plan.doodleColor = look.doodleColor.value_or(ink);
    plan.pictureKey = WallpaperPainter::cacheKey(size, *plan.doodleColor);
  }
  if (look.colors.isEmpty()) {
    plan.opaque = base.alpha() == 255;
  } else {
    for (const QColor& colour : look.colors)
      plan.opaque = plan.opaque && colour.alpha() == 255;
  }
  // The style, the colours it takes from the painter and the area.
  plan.frameKey = QString::number(s) + QLatin1Char('/') +
                  (look.colors.isEmpty() ? QString::number(quint32(base.rgba())) : QString()) +
                  QLatin1Char('/') +
                  (look.doodles ? plan.pictureKey : WallpaperPainter::cacheKey(size, QColor()));
  return plan;
}

}  // namespace

namespace wallpapers {

void _onDecode(std::function<void()> hook) {
  const std::lock_guard<std::mutex> lock(decodeHookLock());
  decodeHook() = std::move(hook);
}

}  // namespace wallpapers

QString WallpaperPainter::cacheKey(const QSizeF& size, const QColor& color) {
  return QString::number(qRound(size.width())) + QLatin1Char('x') + QString::number(qRound(size.height())) +
         QLatin1Char('/') + QString::number(quint32(color.rgba()));
}

QStringList WallpaperPainter::cachedKeys() {
  return cache().pictures.keys();
}

void WallpaperPainter::clearCache() {
  cache().clear();
}

int WallpaperPainter::recordings() {
  return cache().recordings;
}

bool WallpaperPainter::shouldRepaint(const WallpaperPainter& old) const {
  return base != old.base || ink != old.ink || style != old.style;
}

void WallpaperPainter::paint(QPainter& p, const QSizeF& size) const {
  const Plan plan = planFor(style, base, ink, size);
  // A flat fill costs no more than copying an image of it.
  if (plan.look->colors.isEmpty() && !plan.look->doodles) {
    fillStyle(p, *plan.look, base, size);
    return;
  }
  auto& c = cache();
  // Under a rotation or scale a rendered image would blur: fill and replay the strokes.
  const bool replay = p.transform().type() > QTransform::TxTranslate || !p.device();
  const qreal dpr = replay ? 1 : p.device()->devicePixelRatio();
  if (!replay) c.collect(plan.frameKey, dpr);

  // The recording of the strokes, made when a paint first replays them.
  const auto picture = [&]() -> const QPicture* {
    if (!plan.doodleColor) return nullptr;
    auto it = c.pictures.constFind(plan.pictureKey);
    if (it == c.pictures.constEnd()) {
      c.keepPicture(plan.pictureKey, _doodles(size, *plan.doodleColor));
      it = c.pictures.constFind(plan.pictureKey);
    }
    return &*it;
  };
  if (replay) {
    fillStyle(p, *plan.look, base, size);
    if (const QPicture* recorded = picture()) p.drawPicture(0, 0, *recorded);
    return;
  }
  const QImage& frame = c.frame(plan.frameKey, dpr, [&] {
    const QPicture* recorded = picture();
    return drawFrame(*plan.look, base, size, dpr, plan.opaque, recorded ? replayOf(*recorded) : DoodleStrokes());
  });
  p.drawImage(QPointF(0, 0), frame);
}

void WallpaperPainter::prepare(const QSizeF& size, qreal dpr) const {
  const Plan plan = planFor(style, base, ink, size);
  if (plan.look->colors.isEmpty() && !plan.look->doodles) return;
  auto& c = cache();
  if (c.holds(plan.frameKey, dpr) || (c.pending && c.pending->key == plan.frameKey && c.pending->dpr == dpr))
    return;
  // A kept picture is replayed on the worker from its own copy: a replay reads
  // the picture's buffer, which is not shared across threads.
  std::optional<QPicture> picture;
  if (plan.doodleColor) {
    if (const auto it = c.pictures.constFind(plan.pictureKey); it != c.pictures.constEnd()) {
      picture.emplace();
      picture->setData(it->data(), it->size());
    }
  }
  const WallpaperSpec look = *plan.look;
  const QColor fillBase = base;
  const std::optional<QColor> doodleColor = plan.doodleColor;
  const bool opaque = plan.opaque;
  c.pending = DoodleCache::Pending{
      plan.frameKey, dpr,
      QtConcurrent::run(paintPool(), [look, fillBase, doodleColor, opaque, size, dpr,
                                    picture = std::move(picture)]() mutable {
        DoodleStrokes strokes;
        if (picture) {
          strokes = replayOf(*picture);
        } else if (doodleColor) {
          // Straight onto the layer: the replay of a recording strokes the same figures.
          strokes = [&size, color = *doodleColor](QPainter& l, const std::optional<QRect>& band) {
            strokeDoodles(l, size, color, band);
          };
        }
        return Drawn{drawFrame(look, fillBase, size, dpr, opaque, strokes, !picture)};
      })};
}

QPicture WallpaperPainter::_doodles(const QSizeF& size, const QColor& color) {
  ++cache().recordings;
  return recordDoodles(size, color);
}

Wall wallOf(const Prefs& prefs, qint64 chatId) {
  const int own = prefs.pref<int>(wallpapers::chatStyleKey(chatId), wallpapers::kFollowAll);
  if (own >= 0) return {prefs.pref<QString>(wallpapers::chatPhotoKey(chatId), QString()), own};
  return {prefs.pref<QString>(wallpapers::wallphoto.name, wallpapers::wallphoto.fallback),
          prefs.pref<int>(wallpapers::wallpaper.name, wallpapers::wallpaper.fallback)};
}

ChatWallpaper::ChatWallpaper(int style, QString photo, QWidget* parent)
    : QWidget(parent), _style(style), _photo(std::move(photo)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  _sync();
}

void ChatWallpaper::setStyle(int style) {
  if (style == _style) return;
  _style = style;
  _sync();
  update();
  Q_EMIT changed();
}

void ChatWallpaper::setPhoto(const QString& path) {
  if (path == _photo) return;
  _photo = path;
  _failed.clear();
  _sync();
  update();
  Q_EMIT changed();
}

void ChatWallpaper::setWall(const Wall& wall) {
  if (wall.photo != _photo) _failed.clear();
  const bool other = wall.style != _style || wall.photo != _photo;
  _style = wall.style;
  _photo = wall.photo;
  _sync();
  update();
  if (other) Q_EMIT changed();
}

void ChatWallpaper::setVeiled(bool veiled) {
  if (veiled == _veiled) return;
  _veiled = veiled;
  update();
  Q_EMIT changed();
}

bool ChatWallpaper::showsPhoto() const {
  return _style == wallpapers::kPhoto && !_photo.isEmpty() && QFileInfo::exists(_photo);
}

void ChatWallpaper::_sync() {
  if (!showsPhoto() || _photo == _loading || _photo == _failed) return;
  if (_photo == _shownPath && !_shown.isNull()) {
    // Back to the photo on screen: a decode still running is dropped.
    if (!_loading.isEmpty()) {
      _generation.next();
      _loading.clear();
    }
    return;
  }
  _loading = _photo;
  detached(_decode(_photo, _generation.next()));
}

QCoro::Task<> ChatWallpaper::_decode(QString path, quint64 generation) {
  QPointer<ChatWallpaper> self(this);
  // Named, not a temporary in the co_await expression: g++ 12 destroys such temporaries twice.
  QFuture<QImage> decoding = QtConcurrent::run(workers(), &decodePhoto, path);
  QImage image = co_await decoding;
  if (!self || !_generation.current(generation)) co_return;
  _loading.clear();
  if (image.isNull()) {
    // Undecodable: keep what is shown; a later change of the path tries again.
    _failed = path;
    qWarning().noquote() << "wallpaper: cannot decode the photo";
  } else {
    _shown = std::move(image);
    _shownPath = path;
    _scaled = {};
  }
  update();
  Q_EMIT changed();
  Q_EMIT photoDecoded();
}

void ChatWallpaper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ChatColors& colors = ChatTheme::chat(this);
  const bool photo = showsPhoto();
  if (photo) _sync();
  if (!photo) {
    WallpaperPainter painter{colors.wallBase, colors.wallInk,
                             _style == wallpapers::kPhoto ? wallpapers::kDoodles : _style};
    painter.paint(p, size());
    return;
  }
  if (_shown.isNull()) {
    p.fillRect(rect(), colors.wallBase);
  } else {
    const qreal dpr = devicePixelRatioF();
    const QSize target = (QSizeF(size()) * dpr).toSize();
    if (_scaled.size() != target) {
      // Cover: scale to fill, then crop the middle.
      const QImage big = _shown.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
      _scaled = big.copy((big.width() - target.width()) / 2, (big.height() - target.height()) / 2,
                         target.width(), target.height());
      _scaled.setDevicePixelRatio(dpr);
    }
    p.drawImage(QPointF(0, 0), _scaled);
  }
  if (_veiled) p.fillRect(rect(), rgba(wallpapers::kVeil));
}

}  // namespace lk
