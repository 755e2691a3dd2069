#include "kit/blur.h"

#include <QCache>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace lk::blur {

namespace {

constexpr int kPasses = 3;
// Below this sigma (in pixels) the image is blurred at its own resolution.
constexpr double kDirectSigma = 4.0;
constexpr int kShadowCacheEntries = 64;

// Widths of the box blurs whose repetition approximates the Gaussian.
std::vector<int> boxesFor(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / kPasses + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal =
      (12 * sigma * sigma - kPasses * wl * wl - 4.0 * kPasses * wl - 3.0 * kPasses) / (-4.0 * wl - 4);
  const int m = int(std::lround(mIdeal));
  std::vector<int> sizes;
  for (int i = 0; i < kPasses; ++i)
    sizes.push_back(i < m ? wl : wu);
  return sizes;
}

// One box pass along a line of n pixels with the given stride, from src into dst.
void boxLine(const quint32* src, quint32* dst, int n, int stride, int r) {
  if (r <= 0) {
    for (int i = 0; i < n; ++i)
      dst[i * stride] = src[i * stride];
    return;
  }
  const int w = 2 * r + 1;
  quint32 acc[4] = {0, 0, 0, 0};
  auto add = [&](quint32 px, int sign) {
    acc[0] += sign * int(px & 0xFF);
    acc[1] += sign * int((px >> 8) & 0xFF);
    acc[2] += sign * int((px >> 16) & 0xFF);
    acc[3] += sign * int(px >> 24);
  };
  auto at = [&](int i) { return src[std::clamp(i, 0, n - 1) * stride]; };
  for (int i = -r; i <= r; ++i)
    add(at(i), 1);
  const quint32 half = quint32(w / 2);
  for (int i = 0; i < n; ++i) {
    dst[i * stride] = ((acc[0] + half) / w) | (((acc[1] + half) / w) << 8) | (((acc[2] + half) / w) << 16) |
                      (((acc[3] + half) / w) << 24);
    add(at(i - r), -1);
    add(at(i + r + 1), 1);
  }
}

void boxBlur(QImage& img, int r) {
  const int w = img.width(), h = img.height();
  const int stride = int(img.bytesPerLine() / 4);
  std::vector<quint32> tmp(size_t(stride) * h);
  auto* px = reinterpret_cast<quint32*>(img.bits());
  for (int y = 0; y < h; ++y)
    boxLine(px + y * stride, tmp.data() + y * stride, w, 1, r);
  for (int x = 0; x < w; ++x)
    boxLine(tmp.data() + x, px + x, h, stride, r);
}

}  // namespace

double sigmaForRadius(double radius) {
  return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

int spread(double sigma) {
  return int(std::ceil(3 * sigma));
}

QImage gaussian(const QImage& src, double sigma) {
  if (src.isNull()) return {};
  const double dpr = src.devicePixelRatio();
  const double pxSigma = sigma * dpr;
  QImage img = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (pxSigma <= 0) return img;
  int factor = 1;
  if (pxSigma > kDirectSigma) factor = std::max(1, int(std::floor(pxSigma / kDirectSigma)));
  if (factor > 1) {
    const int w = std::max(1, int(std::lround(double(img.width()) / factor)));
    const int h = std::max(1, int(std::lround(double(img.height()) / factor)));
    img = img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  const double scaled = pxSigma * double(img.width()) / double(src.width());
  for (int size : boxesFor(scaled))
    boxBlur(img, (size - 1) / 2);
  img.setDevicePixelRatio(dpr * double(img.width()) / double(src.width()));
  return img;
}

void shadow(QPainter& p, const QPainterPath& outline, const QColor& color, QPointF offset,
            double blurRadius) {
  if (color.alpha() == 0 || outline.isEmpty()) return;
  static QCache<QString, QImage> cache(kShadowCacheEntries);
  const double sigma = sigmaForRadius(blurRadius);
  const int margin = spread(sigma);
  const QRectF bounds = outline.boundingRect();
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;

  QString key = QString::number(color.rgba(), 16) + QLatin1Char('|') + QString::number(blurRadius) +
                QLatin1Char('|') + QString::number(dpr);
  for (int i = 0; i < outline.elementCount(); ++i) {
    const auto e = outline.elementAt(i);
    key += QLatin1Char('|') + QString::number(e.x - bounds.x(), 'f', 1) + QLatin1Char(',') +
           QString::number(e.y - bounds.y(), 'f', 1);
  }
  QImage* hit = cache.object(key);
  if (!hit) {
    const QSize px(int(std::ceil((bounds.width() + 2 * margin) * dpr)),
                   int(std::ceil((bounds.height() + 2 * margin) * dpr)));
    QImage img(px, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    {
      QPainter ip(&img);
      ip.setRenderHint(QPainter::Antialiasing);
      ip.translate(margin - bounds.x(), margin - bounds.y());
      ip.fillPath(outline, color);
    }
    hit = new QImage(gaussian(img, sigma));
    cache.insert(key, hit);
  }
  const QRectF target(bounds.x() - margin + offset.x(), bounds.y() - margin + offset.y(),
                      bounds.width() + 2 * margin, bounds.height() + 2 * margin);
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, *hit);
  p.restore();
}

}  // namespace lk::blur
