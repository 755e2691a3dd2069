/*
 * Draws named icons from the application's resources in any size and colour. Rendering an icon
 * file is split from tinting it: prepare() starts the render on a worker, and tinted() later
 * collects that image, or renders on the spot, then colours it and caches the pixmap. The widget
 * at the end asks for its render when constructed and goes through paint() for each repaint. The
 * list of started renders and the pixmap cache have no locks, so everything but the render itself
 * belongs on the UI thread.
 */
#include "kit/icons.h"

#include <QCache>
#include <QFile>
#include <QFuture>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <QtConcurrent>

#include <cmath>
#include <utility>
#include <vector>

#include "base/workers.h"
#include "kit/theme.h"

namespace lk {

namespace icons {

namespace {

constexpr int kCacheEntries = 400;

QString pathOf(const QString& name, const char* suffix) {
  return QStringLiteral(":/assets/icons/") + name + QLatin1String(suffix);
}

// An SVG wins over a PNG of the same name. With neither present the result is a fully transparent
// image, so an unknown name paints nothing. It touches no shared state and uses QImage rather than
// QPixmap, which lets it run on a worker.
QImage render(const QString& name, int px) {
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  const QString svg = pathOf(name, ".svg");
  if (QFile::exists(svg)) {
    QSvgRenderer r(svg);
    QPainter p(&img);
    r.render(&p, QRectF(0, 0, px, px));
    return img;
  }
  const QString png = pathOf(name, ".png");
  if (QFile::exists(png)) {
    QImage src(png);
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(0, 0, px, px), src);
  }
  return img;
}

// Device pixels for a logical size, at least 1 so that the image is never empty: 18 at a ratio of
// 1.25 is 22.5, which rounds to 23.
int pixelsOf(double size, double dpr) {
  return std::max(1, int(std::lround(size * dpr)));
}

// Renders of icons about to be painted, started on a worker, and the icons
// rendered once already (at a pixel size): both kept on the UI thread only.
constexpr size_t kMostPrepared = 64;
struct Renders {
  std::vector<std::pair<QString, QFuture<QImage>>> started;
  QSet<QString> done;
};

Renders& renders() {
  static Renders r;
  return r;
}

QString renderKey(const QString& name, int px) {
  return name + QLatin1Char('|') + QString::number(px);
}

// The icon rendered at px, from a render started for it if there is one.
QImage rendered(const QString& name, int px) {
  Renders& r = renders();
  const QString key = renderKey(name, px);
  // Marked even when no render was started, so prepare() does not begin work for a key that has
  // already been painted.
  r.done.insert(key);
  for (auto it = r.started.begin(); it != r.started.end(); ++it) {
    if (it->first != key) continue;
    // Waits if the worker has not finished. The entry is then dropped, since the tinted pixmap is
    // what gets cached.
    QImage img = it->second.result();
    r.started.erase(it);
    return img;
  }
  return render(name, px);
}

}  // namespace

void prepare(const QString& name, double size, double dpr) {
  if (name.isEmpty()) return;
  const int px = pixelsOf(size, dpr);
  Renders& r = renders();
  const QString key = renderKey(name, px);
  if (r.done.contains(key)) return;
  for (const auto& started : r.started)
    if (started.first == key) return;
  // Renders never asked for go first.
  if (r.started.size() >= kMostPrepared) r.started.erase(r.started.begin());
  r.started.emplace_back(key, QtConcurrent::run(paintPool(), [name, px] { return render(name, px); }));
}

bool exists(const QString& name) {
  return !name.isEmpty() && (QFile::exists(pathOf(name, ".svg")) || QFile::exists(pathOf(name, ".png")));
}

QPixmap tinted(const QString& name, double size, const QColor& color, double dpr, bool mirrored) {
  static QCache<QString, QPixmap> cache(kCacheEntries);
  const int px = pixelsOf(size, dpr);
  // Size, colour with alpha, and mirroring all change the pixels, so each is part of the key.
  const QString key = name + QLatin1Char('|') + QString::number(px) + QLatin1Char('|') +
                      QString::number(color.rgba(), 16) + (mirrored ? QStringLiteral("|m") : QString());
  if (auto* hit = cache.object(key)) return *hit;
  QImage img = rendered(name, px);
  {
    QPainter p(&img);
    // SourceIn keeps the icon's alpha and replaces its colours, so a multicoloured icon comes out
    // in the single tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
  }
  if (mirrored) img = img.mirrored(true, false);
  auto* pm = new QPixmap(QPixmap::fromImage(img));
  pm->setDevicePixelRatio(dpr);
  // Copied before the insert because the cache takes ownership of pm and may delete it; the copy
  // shares the pixel data.
  const QPixmap out = *pm;
  cache.insert(key, pm);
  return out;
}

void paint(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color,
           bool mirrored) {
  if (name.isEmpty()) return;
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPixmap pm = tinted(name, size, color, dpr, mirrored);
  // The target is in logical units and the source in device pixels, centred on the box: size 24 in
  // a 40 by 40 box at the origin starts at 8, 8.
  const QRectF target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  p.drawPixmap(target, pm, QRectF(pm.rect()));
}

void paintCheckBox(QPainter& p, const QRectF& box, bool checked, const QColor& accent, const QColor& subtle) {
  if (checked) {
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    p.drawRoundedRect(box, 6, 6);
    paint(p, box, QStringLiteral("check"), 16, Qt::white);
  } else {
    p.setPen(QPen(subtle, 1.6));
    p.setBrush(Qt::NoBrush);
    // The 1.6 wide outline reaches 0.8 beyond its path, so an inset of 1 keeps it inside the box.
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 6, 6);
  }
}

}  // namespace icons

LkIcon::LkIcon(const QString& name, double size, std::optional<QColor> tint, QWidget* parent)
    : QWidget(parent), _name(name), _size(size), _tint(tint) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
  // Helps only if the first paint has the same name and pixel size; otherwise that paint renders
  // the icon itself.
  icons::prepare(_name, _size, devicePixelRatioF());
}

void LkIcon::setName(const QString& name) {
  _name = name;
  update();
}

void LkIcon::setTint(std::optional<QColor> tint) {
  _tint = tint;
  _accent = false;
  update();
}

// The accent is looked up at each paint instead of being stored, so a repaint picks up a changed
// theme. It takes precedence over a tint until setTint() is called.
void LkIcon::followAccent() {
  _tint.reset();
  _accent = true;
  update();
}

void LkIcon::setMirrored(bool mirrored) {
  _mirrored = mirrored;
  update();
}

QColor LkIcon::color() const {
  if (_accent) return ChatTheme::chat(this).accent;
  return _tint ? *_tint : palette().color(QPalette::WindowText);
}

QSize LkIcon::sizeHint() const {
  // Rounded up so that a fractional size is not clipped: 17.5 gives an 18 by 18 widget.
  const int s = int(std::ceil(_size));
  return {s, s};
}

void LkIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  icons::paint(p, QRectF(rect()), _name, _size, color(), _mirrored);
}

}  // namespace lk
