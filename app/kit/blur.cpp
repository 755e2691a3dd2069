#include "kit/blur.h"

#include <QCache>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace lk::blur {

namespace {

constexpr int kPasses = 3;
// Wider blurs run on a copy shrunk so that the sigma left is about this many
// pixels: smooth enough that drawing it back at full size shows no blocks.
constexpr double kDirectSigma = 2.75;
// Blocks of up to this many pixels a side sum into 16-bit halves.
constexpr int kMaxFactor = 16;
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

// One box pass along a line of n pixels with the given stride, from src into
// dst, edges extended.
void boxLine(const quint32* src, quint32* dst, int n, int stride, int r) {
  if (r <= 0) {
    for (int i = 0; i < n; ++i)
      dst[i * stride] = src[i * stride];
    return;
  }
  const quint32 w = quint32(2 * r + 1);
  // Division by w as a multiplication: (a * inv + round) >> 32.
  const quint64 inv = ((quint64(1) << 32) + w - 1) / w;
  const quint64 round = quint64(w / 2) * inv;
  auto avg = [&](quint32 a) { return quint32((quint64(a) * inv + round) >> 32); };
  quint32 a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  auto at = [&](int i) { return src[std::clamp(i, 0, n - 1) * stride]; };
  for (int i = -r; i <= r; ++i) {
    const quint32 px = at(i);
    a0 += px & 0xFF;
    a1 += (px >> 8) & 0xFF;
    a2 += (px >> 16) & 0xFF;
    a3 += px >> 24;
  }
  for (int i = 0; i < n; ++i) {
    dst[i * stride] = avg(a0) | (avg(a1) << 8) | (avg(a2) << 16) | (avg(a3) << 24);
    const quint32 out = (i - r >= 0) ? src[(i - r) * stride] : src[0];
    const quint32 in = (i + r + 1 < n) ? src[(i + r + 1) * stride] : src[(n - 1) * stride];
    a0 += (in & 0xFF) - (out & 0xFF);
    a1 += ((in >> 8) & 0xFF) - ((out >> 8) & 0xFF);
    a2 += ((in >> 16) & 0xFF) - ((out >> 16) & 0xFF);
    a3 += (in >> 24) - (out >> 24);
  }
}

// Averages factor × factor blocks (premultiplied ARGB32, or RGB32 whose
// alpha bytes are 0xFF), on this thread: QImage::scaled spreads large
// pictures over worker threads, which costs more than it saves for a
// picture this small.
QImage shrink(const QImage& src, int factor) {
  const int sw = src.width();
  const int sh = src.height();
  const int w = std::max(1, (sw + factor - 1) / factor);
  const int h = std::max(1, (sh + factor - 1) / factor);
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  // Column sums over a band of rows, two pixels a word: blue and red of both
  // in rb, green and alpha in ga, each channel in a 16-bit lane (16 rows of
  // 255 fit, and so do 16 such sums added along a row below).
  constexpr quint64 kLanes = 0x00FF00FF'00FF00FFu;
  const size_t pairs = size_t(sw + 1) / 2;
  std::vector<quint64> rb(pairs), ga(pairs);
  for (int oy = 0; oy < h; ++oy) {
    std::fill(rb.begin(), rb.end(), 0);
    std::fill(ga.begin(), ga.end(), 0);
    const int y0 = oy * factor;
    const int y1 = std::min(sh, y0 + factor);
    for (int y = y0; y < y1; ++y) {
      const uchar* line = src.constScanLine(y);
      quint64* __restrict sumRb = rb.data();
      quint64* __restrict sumGa = ga.data();
      const size_t whole = size_t(sw) / 2;
      for (size_t i = 0; i < whole; ++i) {
        quint64 two;
        std::memcpy(&two, line + i * 8, sizeof two);
        sumRb[i] += two & kLanes;
        sumGa[i] += (two >> 8) & kLanes;
      }
      if (sw % 2) {
        const quint64 last = reinterpret_cast<const quint32*>(line)[sw - 1];
        sumRb[whole] += last & kLanes;
        sumGa[whole] += (last >> 8) & kLanes;
      }
    }
    auto* dst = reinterpret_cast<quint32*>(out.scanLine(oy));
    const int rows = y1 - y0;
    for (int ox = 0; ox < w; ++ox) {
      const int x0 = ox * factor;
      const int x1 = std::min(sw, x0 + factor);
      quint32 a = 0, b = 0;
      for (int x = x0; x < x1; ++x) {
        const int shift = (x % 2) * 32;
        a += quint32(rb[size_t(x / 2)] >> shift);
        b += quint32(ga[size_t(x / 2)] >> shift);
      }
      const quint32 n = quint32(std::max(1, rows * (x1 - x0)));
      const quint32 half = n / 2;
      const quint32 c0 = ((a & 0xFFFF) + half) / n, c2 = ((a >> 16) + half) / n;
      const quint32 c1 = ((b & 0xFFFF) + half) / n, c3 = ((b >> 16) + half) / n;
      dst[ox] = c0 | (c1 << 8) | (c2 << 16) | (c3 << 24);
    }
  }
  return out;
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
  int factor = 1;
  if (pxSigma > kDirectSigma) factor = std::clamp(int(std::floor(pxSigma / kDirectSigma)), 1, kMaxFactor);
  // Opaque words read as premultiplied ones: those shrink without a converted copy.
  const bool words =
      src.format() == QImage::Format_ARGB32_Premultiplied || src.format() == QImage::Format_RGB32;
  QImage img =
      factor > 1 && words ? shrink(src, factor) : src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (pxSigma <= 0) return img;
  if (factor > 1 && !words) img = shrink(img, factor);
  // A shrunk picture holds one pixel per factor × factor block (the last ones partial).
  for (int size : boxesFor(pxSigma / factor))
    boxBlur(img, (size - 1) / 2);
  img.setDevicePixelRatio(dpr / factor);
  return img;
}

void shadow(QPainter& p, const QPainterPath& outline, const QColor& color, QPointF offset,
            double blurRadius) {
  if (color.alpha() == 0 || outline.isEmpty()) return;
  static QCache<QByteArray, QImage> cache(kShadowCacheEntries);
  const double sigma = sigmaForRadius(blurRadius);
  const int margin = spread(sigma);
  const QRectF bounds = outline.boundingRect();
  const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;

  // The colour, the blur, the scale and the outline's points to a tenth of
  // a pixel, as raw words: this runs on every paint of a shadow.
  QByteArray key;
  key.reserve(qsizetype(sizeof(QRgb) + 2 * sizeof(double) + 8 * outline.elementCount()));
  auto put = [&key](auto value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(color.rgba());
  put(blurRadius);
  put(dpr);
  for (int i = 0; i < outline.elementCount(); ++i) {
    const auto e = outline.elementAt(i);
    put(qint32(std::lround((e.x - bounds.x()) * 10)));
    put(qint32(std::lround((e.y - bounds.y()) * 10)));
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
