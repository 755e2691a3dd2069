#include "kit/icons.h"

#include <QCache>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace lk {

namespace icons {

namespace {

constexpr int kCacheEntries = 400;

QString pathOf(const QString& name, const char* suffix) {
  return QStringLiteral(":/assets/icons/") + name + QLatin1String(suffix);
}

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

}  // namespace

bool exists(const QString& name) {
  return !name.isEmpty() && (QFile::exists(pathOf(name, ".svg")) || QFile::exists(pathOf(name, ".png")));
}

QPixmap tinted(const QString& name, double size, const QColor& color, double dpr, bool mirrored) {
  static QCache<QString, QPixmap> cache(kCacheEntries);
  const int px = std::max(1, int(std::lround(size * dpr)));
  const QString key = name + QLatin1Char('|') + QString::number(px) + QLatin1Char('|') +
                      QString::number(color.rgba(), 16) + (mirrored ? QStringLiteral("|m") : QString());
  if (auto* hit = cache.object(key)) return *hit;
  QImage img = render(name, px);
  {
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
  }
  if (mirrored) img = img.mirrored(true, false);
  auto* pm = new QPixmap(QPixmap::fromImage(img));
  pm->setDevicePixelRatio(dpr);
  const QPixmap out = *pm;
  cache.insert(key, pm);
  return out;
}

void paint(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color,
           bool mirrored) {
  if (name.isEmpty()) return;
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QPixmap pm = tinted(name, size, color, dpr, mirrored);
  const QRectF target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
  p.drawPixmap(target, pm, QRectF(pm.rect()));
}

}  // namespace icons

LkIcon::LkIcon(const QString& name, double size, std::optional<QColor> tint, QWidget* parent)
    : QWidget(parent), _name(name), _size(size), _tint(tint) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(sizeHint());
}

void LkIcon::setName(const QString& name) {
  _name = name;
  update();
}

void LkIcon::setTint(std::optional<QColor> tint) {
  _tint = tint;
  update();
}

void LkIcon::setMirrored(bool mirrored) {
  _mirrored = mirrored;
  update();
}

QColor LkIcon::color() const {
  return _tint ? *_tint : palette().color(QPalette::WindowText);
}

QSize LkIcon::sizeHint() const {
  const int s = int(std::ceil(_size));
  return {s, s};
}

void LkIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  icons::paint(p, QRectF(rect()), _name, _size, color(), _mirrored);
}

}  // namespace lk
