#include "kit/glass.h"

#include <QApplication>
#include <QBackingStore>
#include <QDynamicPropertyChangeEvent>
#include <QHash>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/host.h"
#include "kit/blur.h"
#include "kit/fill_picture.h"
#include "kit/navigator.h"
#include "kit/recent.h"
#include "kit/theme.h"

namespace lk {

namespace {

constexpr char kContrastProperty[] = "lkHighContrast";
constexpr QRgb kRimDark = 0x21'FFFFFF;         // white at 13 %
constexpr QRgb kRimLight = 0x12'000000;        // black at 7 %
constexpr QRgb kHighlightDark = 0x14'FFFFFF;   // white at 8 %
constexpr QRgb kHighlightLight = 0x59'FFFFFF;  // white at 35 %
constexpr QRgb kShadowDark = 0x59'000000;      // black at 35 %
constexpr QRgb kShadowLight = 0x1A'000000;     // black at 10 %

int gCapturing = 0;
// Bumped whenever the high-contrast switch over some view may have changed:
// the switch itself, or a view moved to another parent.
quint64 gContrastGeneration = 1;
// Bumped whenever a view may have moved within its window.
quint64 gPlaceGeneration = 1;

QWidget::RenderFlags backgroundOf(const QWidget* w) {
  return w->isWindow() || w->autoFillBackground() ? QWidget::DrawWindowBackground : QWidget::RenderFlags();
}

// Formats whose opaque pixels hold the same words.
bool argb32(const QImage& img) {
  return img.format() == QImage::Format_RGB32 || img.format() == QImage::Format_ARGB32_Premultiplied;
}

// Premultiplied pixel arithmetic, two channels a word, rounded as QPainter does.
quint32 byteMul(quint32 x, quint32 a) {
  quint32 t = (x & 0x00FF00FFu) * a;
  t = ((t + ((t >> 8) & 0x00FF00FFu) + 0x00800080u) >> 8) & 0x00FF00FFu;
  x = ((x >> 8) & 0x00FF00FFu) * a;
  x = (x + ((x >> 8) & 0x00FF00FFu) + 0x00800080u) & 0xFF00FF00u;
  return x | t;
}

// a and b mixed with weight t of 256 for b.
quint32 mix256(quint32 a, quint32 b, quint32 t) {
  const quint32 u = 256 - t;
  const quint32 rb = (((a & 0x00FF00FFu) * u + (b & 0x00FF00FFu) * t) >> 8) & 0x00FF00FFu;
  const quint32 ag = (((a >> 8) & 0x00FF00FFu) * u + ((b >> 8) & 0x00FF00FFu) * t) & 0xFF00FF00u;
  return rb | ag;
}

// The same on two pixels at once, a channel a 16-bit lane.
using Lanes = quint16 __attribute__((vector_size(16)));
using Bytes = quint8 __attribute__((vector_size(8)));

Lanes widen(const quint32* two) {
  Bytes b;
  std::memcpy(&b, two, sizeof b);
  return __builtin_convertvector(b, Lanes);
}

void narrow(quint32* two, Lanes v) {
  const Bytes b = __builtin_convertvector(v, Bytes);
  std::memcpy(two, &b, sizeof b);
}

Lanes mul255(Lanes x, Lanes a) {
  const Lanes t = x * a;
  return (t + (t >> 8) + 0x80) >> 8;
}

// Four pixels at once, a channel a 16-bit lane: one wide register where the
// processor has them.
using Lanes4 = quint16 __attribute__((vector_size(32)));
using Bytes4 = quint8 __attribute__((vector_size(16)));

// One row of compose() below: out = o + (top and bottom mixed with weight t
// of 256 for bottom) × m.
__attribute__((target_clones("avx2", "default"))) void composeRowPlain(quint32* out, const quint32* top,
                                                                       const quint32* bottom,
                                                                       const quint32* m, const quint32* o,
                                                                       int w, quint32 t) {
  int x = 0;
  const Lanes4 down4 = Lanes4{} + quint16(t);
  const Lanes4 up4 = Lanes4{} + quint16(256 - t);
  // Written out here: helpers passing wide vectors would change the calling convention.
  for (; x + 4 <= w; x += 4) {
    Bytes4 tb, bb, mb, ob;
    std::memcpy(&tb, top + x, sizeof tb);
    std::memcpy(&bb, bottom + x, sizeof bb);
    std::memcpy(&mb, m + x, sizeof mb);
    std::memcpy(&ob, o + x, sizeof ob);
    const Lanes4 px =
        (__builtin_convertvector(tb, Lanes4) * up4 + __builtin_convertvector(bb, Lanes4) * down4) >> 8;
    const Lanes4 k = px * __builtin_convertvector(mb, Lanes4);
    const Lanes4 sum = __builtin_convertvector(ob, Lanes4) + ((k + (k >> 8) + 0x80) >> 8);
    const Bytes4 res = __builtin_convertvector(sum, Bytes4);
    std::memcpy(out + x, &res, sizeof res);
  }
  const Lanes down = Lanes{} + quint16(t);
  const Lanes up = Lanes{} + quint16(256 - t);
  for (; x + 2 <= w; x += 2) {
    const Lanes px = (widen(top + x) * up + widen(bottom + x) * down) >> 8;
    narrow(out + x, widen(o + x) + mul255(px, widen(m + x)));
  }
  for (; x < w; ++x)
    out[x] = o[x] + byteMul(mix256(top[x], bottom[x], t), qAlpha(m[x]));
}

#if defined(__x86_64__)
// Channels of 16 bits each times k of 255, rounded as the plain rows do.
__attribute__((target("avx2"), always_inline)) inline __m256i byteMul(__m256i a, __m256i k) {
  const __m256i v = _mm256_mullo_epi16(a, k);
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(v, _mm256_srli_epi16(v, 8)), _mm256_set1_epi16(0x80)), 8);
}

// composeRow()'s arithmetic on the channels of four pixels, 16 bits each.
__attribute__((target("avx2"), always_inline)) inline __m256i composeLanes(__m256i a, __m256i b, __m256i k,
                                                                           __m256i up, __m256i down) {
  const __m256i px =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a, up), _mm256_mullo_epi16(b, down)), 8);
  return byteMul(px, k);
}

// The same, eight pixels a step. The sum is taken in bytes: the channels
// wrap there as the 16-bit sum narrowed does.
__attribute__((target("avx2"))) void composeRowWide(quint32* out, const quint32* top, const quint32* bottom,
                                                    const quint32* m, const quint32* o, int w, quint32 t) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i down = _mm256_set1_epi16(short(t));
  const __m256i up = _mm256_set1_epi16(short(256 - t));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + x));
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + x));
    const __m256i lo = composeLanes(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                    _mm256_unpacklo_epi8(k, zero), up, down);
    const __m256i hi = composeLanes(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                    _mm256_unpackhi_epi8(k, zero), up, down);
    const __m256i sum = _mm256_add_epi8(_mm256_packus_epi16(lo, hi),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
  }
  if (x < w) composeRowPlain(out + x, top + x, bottom + x, m + x, o + x, w - x, t);
}
#endif

using ComposeRow = void (*)(quint32*, const quint32*, const quint32*, const quint32*, const quint32*, int,
                            quint32);

ComposeRow composeRowFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return composeRowWide;
#endif
  return composeRowPlain;
}

void composeRow(quint32* out, const quint32* top, const quint32* bottom, const quint32* m, const quint32* o,
                int w, quint32 t) {
  static const ComposeRow row = composeRowFor();
  row(out, top, bottom, m, o, w, t);
}

// composeRow() with one row, nothing to mix: out = o + px × m.
__attribute__((target_clones("avx2", "default"))) void coverRowPlain(quint32* out, const quint32* px,
                                                                     const quint32* m, const quint32* o,
                                                                     int w) {
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    Bytes4 pb, mb, ob;
    std::memcpy(&pb, px + x, sizeof pb);
    std::memcpy(&mb, m + x, sizeof mb);
    std::memcpy(&ob, o + x, sizeof ob);
    const Lanes4 k = __builtin_convertvector(pb, Lanes4) * __builtin_convertvector(mb, Lanes4);
    const Lanes4 sum = __builtin_convertvector(ob, Lanes4) + ((k + (k >> 8) + 0x80) >> 8);
    const Bytes4 res = __builtin_convertvector(sum, Bytes4);
    std::memcpy(out + x, &res, sizeof res);
  }
  for (; x < w; ++x)
    out[x] = o[x] + byteMul(px[x], qAlpha(m[x]));
}

#if defined(__x86_64__)
// The same, eight pixels a step, the sum taken in bytes as in composeRowWide().
__attribute__((target("avx2"))) void coverRowWide(quint32* out, const quint32* px, const quint32* m,
                                                  const quint32* o, int w) {
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + x));
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + x));
    const __m256i lo = byteMul(_mm256_unpacklo_epi8(p, zero), _mm256_unpacklo_epi8(k, zero));
    const __m256i hi = byteMul(_mm256_unpackhi_epi8(p, zero), _mm256_unpackhi_epi8(k, zero));
    const __m256i sum = _mm256_add_epi8(_mm256_packus_epi16(lo, hi),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), sum);
  }
  if (x < w) coverRowPlain(out + x, px + x, m + x, o + x, w - x);
}
#endif

using CoverRow = void (*)(quint32*, const quint32*, const quint32*, const quint32*, int);

CoverRow coverRowFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return coverRowWide;
#endif
  return coverRowPlain;
}

void coverRow(quint32* out, const quint32* px, const quint32* m, const quint32* o, int w) {
  static const CoverRow row = coverRowFor();
  row(out, px, m, o, w);
}

// coverRow() with one weight and one colour all along the row.
__attribute__((target_clones("avx2", "default"))) void coverRowEvenPlain(quint32* out, const quint32* px,
                                                                         quint32 m, quint32 o, int w) {
  const quint32 m4[4] = {m, m, m, m}, o4[4] = {o, o, o, o};
  Bytes4 mb, ob;
  std::memcpy(&mb, m4, sizeof mb);
  std::memcpy(&ob, o4, sizeof ob);
  const Lanes4 ml = __builtin_convertvector(mb, Lanes4), ol = __builtin_convertvector(ob, Lanes4);
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    Bytes4 pb;
    std::memcpy(&pb, px + x, sizeof pb);
    const Lanes4 k = __builtin_convertvector(pb, Lanes4) * ml;
    const Lanes4 sum = ol + ((k + (k >> 8) + 0x80) >> 8);
    const Bytes4 res = __builtin_convertvector(sum, Bytes4);
    std::memcpy(out + x, &res, sizeof res);
  }
  for (; x < w; ++x)
    out[x] = o + byteMul(px[x], qAlpha(m));
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void coverRowEvenWide(quint32* out, const quint32* px, quint32 m, quint32 o,
                                                      int w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i k = _mm256_set1_epi32(int(m));
  const __m256i klo = _mm256_unpacklo_epi8(k, zero), khi = _mm256_unpackhi_epi8(k, zero);
  const __m256i over = _mm256_set1_epi32(int(o));
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + x));
    const __m256i lo = byteMul(_mm256_unpacklo_epi8(p, zero), klo);
    const __m256i hi = byteMul(_mm256_unpackhi_epi8(p, zero), khi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_add_epi8(_mm256_packus_epi16(lo, hi), over));
  }
  if (x < w) coverRowEvenPlain(out + x, px + x, m, o, w - x);
}
#endif

using CoverRowEven = void (*)(quint32*, const quint32*, quint32, quint32, int);

CoverRowEven coverRowEvenFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return coverRowEvenWide;
#endif
  return coverRowEvenPlain;
}

void coverRowEven(quint32* out, const quint32* px, quint32 m, quint32 o, int w) {
  static const CoverRowEven row = coverRowEvenFor();
  row(out, px, m, o, w);
}

// One source row mixed along x: out[x] = line[a[x]] and line[b[x]] mixed
// with weight t[x] of 256 for the second (t in the low byte of each).
void mixRowPlain(quint32* out, const quint32* line, const int* a, const int* b, const quint32* t, int w) {
  for (int x = 0; x < w; ++x)
    out[x] = mix256(line[a[x]], line[b[x]], t[x] & 0xFF);
}

#if defined(__x86_64__)
// The same, eight pixels a step: t holds its weight in all four bytes.
__attribute__((target("avx2"))) void mixRowWide(quint32* out, const quint32* line, const int* a, const int* b,
                                                const quint32* t, int w) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i whole = _mm256_set1_epi16(256);
  const auto* base = reinterpret_cast<const int*>(line);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i pa =
        _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)), 4);
    const __m256i pb =
        _mm256_i32gather_epi32(base, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)), 4);
    const __m256i tt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + x));
    const __m256i tlo = _mm256_unpacklo_epi8(tt, zero), thi = _mm256_unpackhi_epi8(tt, zero);
    const __m256i lo = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(pa, zero), _mm256_sub_epi16(whole, tlo)),
                         _mm256_mullo_epi16(_mm256_unpacklo_epi8(pb, zero), tlo)),
        8);
    const __m256i hi = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(pa, zero), _mm256_sub_epi16(whole, thi)),
                         _mm256_mullo_epi16(_mm256_unpackhi_epi8(pb, zero), thi)),
        8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_packus_epi16(lo, hi));
  }
  mixRowPlain(out + x, line, a + x, b + x, t + x, w - x);
}
#endif

using MixRow = void (*)(quint32*, const quint32*, const int*, const int*, const quint32*, int);

MixRow mixRowFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return mixRowWide;
#endif
  return mixRowPlain;
}

// out[x] = line[columns[x]], or nothing where the column is -1.
void pickRowPlain(quint32* out, const quint32* line, const int* columns, int w) {
  for (int x = 0; x < w; ++x) {
    const int sx = columns[x];
    out[x] = sx < 0 ? 0u : line[sx];
  }
}

#if defined(__x86_64__)
// The same, eight pixels a step.
__attribute__((target("avx2"))) void pickRowWide(quint32* out, const quint32* line, const int* columns,
                                                 int w) {
  const __m256i none = _mm256_set1_epi32(-1);
  const auto* base = reinterpret_cast<const int*>(line);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + x));
    const __m256i picked =
        _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, at, _mm256_cmpgt_epi32(at, none), 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), picked);
  }
  pickRowPlain(out + x, line, columns + x, w - x);
}
#endif

using PickRow = void (*)(quint32*, const quint32*, const int*, int);

PickRow pickRowFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return pickRowWide;
#endif
  return pickRowPlain;
}

// A sample position along one axis of the layer: the two source pixels
// either side (clamped to [lo, hi]) and the weight of the second in 256ths.
struct Tap {
  int a, b;
  quint32 t;
};

Tap tap(double at, int lo, int hi) {
  const double f = std::floor(at);
  const int i = int(f);
  return {std::clamp(i, lo, hi), std::clamp(i + 1, lo, hi), quint32((at - f) * 256) & 0xFF};
}

// Which rows of weights and over hold one value each (a vertical fade's
// rows), found once per pair of pictures and shared by views alike.
const std::vector<bool>& evenRows(const QImage& weights, const QImage& over) {
  static Recent<std::pair<qint64, qint64>, std::vector<bool>, 16> found;
  const std::pair key(weights.cacheKey(), over.cacheKey());
  if (const std::vector<bool>* rows = found.find(key)) return *rows;
  std::vector<bool> rows(size_t(std::max(0, weights.height())), false);
  if (weights.size() == over.size() && weights.depth() == 32 && over.depth() == 32) {
    const int w = weights.width();
    for (int y = 0; y < weights.height(); ++y) {
      const auto* m = reinterpret_cast<const quint32*>(weights.constScanLine(y));
      const auto* o = reinterpret_cast<const quint32*>(over.constScanLine(y));
      rows[size_t(y)] = std::all_of(m, m + w, [m](quint32 v) { return v == m[0]; }) &&
                        std::all_of(o, o + w, [o](quint32 v) { return v == o[0]; });
    }
  }
  return found.put(key, std::move(rows));
}

// composeRow() over a row of one weight and one colour: run in steps of
// a multiple of eight pixels, each pixel takes the same path as in one run.
void composeRowEven(quint32* out, const quint32* top, const quint32* bottom, quint32 m, quint32 o, int w,
                    quint32 t) {
  constexpr int kStep = 64;
  quint32 ms[kStep], os[kStep];
  std::fill(ms, ms + kStep, m);
  std::fill(os, os + kStep, o);
  for (int x = 0; x < w; x += kStep)
    composeRow(out + x, top + x, bottom + x, ms, os, std::min(kStep, w - x), t);
}

// layer = over + src sampled over source × weight, per pixel: with weight
// from weights() below, what filling layer with src drawn smoothly over
// target, cutting it with mask (DestinationIn) and drawing over on top gives,
// in one pass. over and weights hold layer's pixels; target is in layer
// pixels.
void compose(QImage& layer, const QImage& src, const QRectF& source, const QSizeF& target,
             const QImage& weights, const QImage& over) {
  const int w = layer.width(), h = layer.height();
  const QRect bounds = source.toAlignedRect() & src.rect();
  if (bounds.isEmpty() || target.isEmpty()) {
    layer = over.copy();
    return;
  }
  const double kx = source.width() / target.width();
  const double ky = source.height() / target.height();
  // The columns' taps, one array each, for mixRow().
  thread_local std::vector<int> xa, xb;
  thread_local std::vector<quint32> xt;
  thread_local std::vector<quint32> upper, lower;
  // Made again only when the columns' place in the source changed.
  thread_local std::tuple<int, double, double, int, int> columnsFor;
  const auto n = static_cast<size_t>(w);
  const std::tuple columns(w, source.left(), kx, bounds.left(), bounds.right());
  if (xa.size() != n || columnsFor != columns) {
    xa.resize(n);
    xb.resize(n);
    xt.resize(n);
    for (int x = 0; x < w; ++x) {
      const Tap c = tap(source.left() + (x + 0.5) * kx - 0.5, bounds.left(), bounds.right());
      xa[size_t(x)] = c.a;
      xb[size_t(x)] = c.b;
      xt[size_t(x)] = 0x01010101u * c.t;
    }
    columnsFor = columns;
  }
  // The two source rows of a layer row, mixed along x; the lower one of a
  // row is mostly the upper one of the next.
  upper.resize(n);
  lower.resize(n);
  const std::vector<bool>& even = evenRows(weights, over);
  int upperAt = -1, lowerAt = -1;
  static const MixRow mixLine = mixRowFor();
  auto mixRow = [&](int y, std::vector<quint32>& out) {
    mixLine(out.data(), reinterpret_cast<const quint32*>(src.constScanLine(y)), xa.data(), xb.data(),
            xt.data(), w);
  };
  for (int y = 0; y < h; ++y) {
    const Tap r = tap(source.top() + (y + 0.5) * ky - 0.5, bounds.top(), bounds.bottom());
    if (upperAt != r.a) {
      if (lowerAt == r.a) {
        std::swap(upper, lower);
        std::swap(upperAt, lowerAt);
      } else {
        mixRow(r.a, upper);
        upperAt = r.a;
      }
    }
    if (lowerAt != r.b) {
      mixRow(r.b, lower);
      lowerAt = r.b;
    }
    auto* out = reinterpret_cast<quint32*>(layer.scanLine(y));
    const auto* weightRow = reinterpret_cast<const quint32*>(weights.constScanLine(y));
    const auto* overRow = reinterpret_cast<const quint32*>(over.constScanLine(y));
    if (size_t(y) < even.size() && even[size_t(y)]) {
      composeRowEven(out, upper.data(), lower.data(), weightRow[0], overRow[0], w, r.t);
    } else {
      composeRow(out, upper.data(), lower.data(), weightRow, overRow, w, r.t);
    }
  }
}

// What shows of the blur through each pixel: mask's alpha, less what over
// covers, in all four bytes.
// One row of weights() below, written plainly so that it runs many pixels a step.
__attribute__((target_clones("avx2", "default"))) void weightRow(quint32* dst, const quint32* m,
                                                                 const quint32* o, int w) {
  for (int x = 0; x < w; ++x) {
    // byteMul() of one byte.
    const quint32 t = (m[x] >> 24) * (255 - (o[x] >> 24));
    dst[x] = 0x01010101u * ((t + (t >> 8) + 0x80) >> 8);
  }
}

QImage weights(const QImage& mask, const QImage& over) {
  QImage out(mask.size(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < out.height(); ++y) {
    weightRow(reinterpret_cast<quint32*>(out.scanLine(y)),
              reinterpret_cast<const quint32*>(mask.constScanLine(y)),
              reinterpret_cast<const quint32*>(over.constScanLine(y)), out.width());
  }
  return out;
}

// dst becomes rect of src, in dst's own pixels when they fit.
void copyInto(QImage& dst, const QImage& src, const QRect& rect) {
  if (dst.size() != rect.size() || dst.format() != src.format() || !dst.isDetached()) {
    dst = QImage(rect.size(), src.format());
  }
  const size_t bytes = size_t(rect.width()) * 4;
  uchar* bits = dst.bits();
  for (int y = 0; y < rect.height(); ++y) {
    std::memcpy(bits + qsizetype(y) * dst.bytesPerLine(),
                src.constScanLine(rect.top() + y) + qsizetype(rect.left()) * 4, bytes);
  }
  dst.setDevicePixelRatio(src.devicePixelRatio());
}

// Whether a and b hold the same pixels.
bool samePixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.format() != b.format()) return false;
  const auto bytes = size_t(a.width()) * size_t(a.depth() / 8);
  for (int y = 0; y < a.height(); ++y) {
    if (std::memcmp(a.constScanLine(y), b.constScanLine(y), bytes) != 0) return false;
  }
  return true;
}

// rect of image, sharing its pixels: read only, and only while image is.
QImage inPlace(const QImage& image, const QRect& rect) {
  // The writable form: a read-only picture would copy itself to take a pixel ratio.
  auto* bits = const_cast<uchar*>(image.constBits()) + qsizetype(rect.top()) * image.bytesPerLine() +
               qsizetype(rect.left()) * 4;
  return QImage(bits, rect.width(), rect.height(), image.bytesPerLine(), image.format());
}

// Whether w paints over view, after it: neither holds the other, and where
// their chains of parents meet, w's side is the later (upper) sibling.
bool stackedAbove(const QWidget* w, const QWidget* view) {
  QVarLengthArray<const QWidget*, 24> chain;
  for (const QWidget* v = view; v; v = v->parentWidget()) {
    chain.append(v);
    if (v->isWindow()) break;
  }
  const QWidget* from = nullptr;  // the child of x on w's side
  for (const QWidget* x = w; x; from = x, x = x->parentWidget()) {
    const auto at = std::find(chain.begin(), chain.end(), x);
    if (at != chain.end()) {
      // w inside view, or an ancestor of it: not above.
      if (at == chain.begin() || !from) return false;
      const QObjectList& children = x->children();
      return children.indexOf(from) > children.indexOf(*(at - 1));
    }
    if (x->isWindow()) break;
  }
  return false;
}

void tellAll(QWidget* w) {
  glass::ContrastEvent e;
  QCoreApplication::sendEvent(w, &e);
  for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    tellAll(child);
}

}  // namespace

// Watches every paint of the application. A backdrop repaints with what
// lies under it anyway (the window paints that first); a paint in the
// blur's reach around it asks it to repaint too.
class BackdropWatcher : public QObject {
 public:
  static constexpr auto kWokenFor = std::chrono::milliseconds(100);
  static constexpr int kReachRects = 32;
  static BackdropWatcher& instance() {
    static auto* watcher = [] {
      auto* w = new BackdropWatcher;
      QCoreApplication::instance()->installEventFilter(w);
      return w;
    }();
    return *watcher;
  }
  void add(Backdrop* b) {
    if (std::find(_views.begin(), _views.end(), b) == _views.end()) _views.push_back(b);
  }
  void remove(Backdrop* b) {
    _views.erase(std::remove(_views.begin(), _views.end(), b), _views.end());
    _asking.remove(b);
    if (_pending.remove(b) && _pending.isEmpty()) _woken.clear();
  }
  // The view took fresh pixels from its window for the painted region: a wake
  // from earlier in this pass is answered when that is all of the view shown.
  void took(Backdrop* b, const QRegion& region) {
    if (_asking.contains(b) && (b->shownArea() - region).isEmpty()) _asking.remove(b);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Paint:
        break;
      case QEvent::ParentChange:
        ++gContrastGeneration;
        ++gPlaceGeneration;
        return false;
      case QEvent::DynamicPropertyChange:
        if (static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kContrastProperty)
          ++gContrastGeneration;
        return false;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        ++gPlaceGeneration;
        return false;
      default:
        return false;
    }
    if (gCapturing > 0 || _views.empty() || !watched->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(watched);
    const QRegion& region = static_cast<QPaintEvent*>(event)->region();
    if (!_pending.isEmpty()) {
      // A woken view is answered by a paint of all of it: one that only
      // touches it (a neighbour's pass) leaves it to be asked again, and what
      // that ask repaints is still what was there before.
      if (auto* b = qobject_cast<Backdrop*>(w);
          b && _pending.contains(b) && (b->shownArea() - region).isEmpty()) {
        _pending.remove(b);
        if (_pending.isEmpty()) {
          // Its pass paints what lies below it first and its children after it.
          QTimer::singleShot(0, this, [this] {
            if (_pending.isEmpty()) _woken.clear();
          });
        }
      }
    }
    QWidget* window = w->window();
    const QPoint at = w->mapTo(window, QPoint(0, 0));
    const QRect bounds = region.boundingRect().translated(at);
    std::optional<QRegion> painted;
    std::optional<bool> settled;  // from _woken as it was before this paint woke any view
    for (Backdrop* b : std::as_const(_views)) {
      // A hidden view is passed over before its place is looked up.
      if (b == w || !b->isVisible()) continue;
      const Backdrop::Place& place = b->place();
      // What lies below the view is its ancestors' backgrounds and the siblings
      // under it: a view painted over it changes nothing its blur is made of.
      if (place.window != window || !place.watched.intersects(bounds) || b->isAncestorOf(w) ||
          stackedAbove(w, b))
        continue;
      if (!painted) painted = region.translated(at);
      const QRect& watched = place.watched;
      if (!painted->intersects(watched)) continue;
      // What changes around the view is looked at when it next takes its pixels.
      b->_reachPainted += painted->intersected(watched);
      if (b->_reachPainted.rectCount() > kReachRects) b->_reachPainted = b->_reachPainted.boundingRect();
      if (painted->intersects(place.view)) {
        // The view repaints in this same pass and takes the fresh pixels then.
        b->_dirty = true;
      } else {
        // What a backdrop woken here repaints (it and what shows through it) is
        // what was there before; were it to wake its neighbours in turn, two
        // panels within each other's reach would wake each other for ever.
        if (!settled) {
          const auto woken = _woken.constFind(window);
          settled = woken != _woken.constEnd() && (*painted - *woken).isEmpty();
        }
        if (*settled) continue;
        b->_dirty = true;
        wake(b, window, place.view);
      }
    }
    return false;
  }

 private:
  void wake(Backdrop* b, QWidget* window, const QRect& view) {
    if (_pending.isEmpty()) {
      // A woken view that never paints (covered, say) holds nothing back for long.
      QTimer::singleShot(kWokenFor, this, [this] {
        _pending.clear();
        _woken.clear();
      });
    }
    _woken[window] += view;
    _pending.insert(b);
    // A view that paints later in this same pass takes the fresh pixels then;
    // the rest are asked to repaint once the pass is over.
    if (_asking.isEmpty()) QTimer::singleShot(0, this, [this] { ask(); });
    _asking.insert(b);
  }

  void ask() {
    const QSet<Backdrop*> views = std::exchange(_asking, {});
    for (Backdrop* b : views)
      b->update();
  }

  // A list, not a set: every paint of the application walks it.
  std::vector<Backdrop*> _views;
  QHash<QWidget*, QRegion> _woken;  // by window, the views woken and what shows through them
  QSet<Backdrop*> _pending;         // woken views that have not painted yet
  QSet<Backdrop*> _asking;          // woken views to repaint after this pass, unless they take first
};

namespace glass {

bool highContrast(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    const QVariant v = w->property(kContrastProperty);
    if (v.isValid()) return v.toBool();
  }
  return false;
}

void setHighContrast(QWidget* scope, bool on) {
  if (!scope) return;
  const QVariant v = scope->property(kContrastProperty);
  if (v.isValid() && v.toBool() == on) return;
  scope->setProperty(kContrastProperty, on);
  ++gContrastGeneration;
  tellAll(scope);
}

QEvent::Type ContrastEvent::eventType() {
  static const auto type = QEvent::Type(QEvent::registerEventType());
  return type;
}

}  // namespace glass

QPainterPath Radii::path(const QRectF& box) const {
  QPainterPath p;
  const double maxR = std::min(box.width(), box.height()) / 2;
  const double tl = std::min(topLeft, maxR), tr = std::min(topRight, maxR);
  const double br = std::min(bottomRight, maxR), bl = std::min(bottomLeft, maxR);
  if (uniform()) {
    p.addRoundedRect(box, tl, tl);
    return p;
  }
  p.moveTo(box.left() + tl, box.top());
  p.lineTo(box.right() - tr, box.top());
  p.arcTo(QRectF(box.right() - 2 * tr, box.top(), 2 * tr, 2 * tr), 90, -90);
  p.lineTo(box.right(), box.bottom() - br);
  p.arcTo(QRectF(box.right() - 2 * br, box.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  p.lineTo(box.left() + bl, box.bottom());
  p.arcTo(QRectF(box.left(), box.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  p.lineTo(box.left(), box.top() + tl);
  p.arcTo(QRectF(box.left(), box.top(), 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}

// ---- Backdrop

Backdrop::Backdrop(double sigma, QWidget* parent) : QWidget(parent), _sigma(sigma) {
  BackdropWatcher::instance().add(this);
}

Backdrop::~Backdrop() {
  BackdropWatcher::instance().remove(this);
}

bool Backdrop::capturing() {
  return gCapturing > 0;
}

bool Backdrop::blurOn() const {
  if (_contrastFrom != gContrastGeneration) {
    _contrast = glass::highContrast(this);
    _contrastFrom = gContrastGeneration;
  }
  return !_contrast;
}

const Backdrop::Place& Backdrop::place() const {
  if (_placeFrom != gPlaceGeneration) {
    _place.window = window();
    const QPoint at = mapTo(_place.window, QPoint(0, 0));
    _place.view = QRect(at, size());
    _place.watched = reach().translated(at);
    _placeFrom = gPlaceGeneration;
  }
  return _place;
}

QRect Backdrop::reach() const {
  const int m = blur::spread(_sigma);
  if (isWindow()) return rect();
  QRect r = rect().adjusted(-m, -m, m, m);
  // What lies beyond the ancestors' rects is no part of what the view lies over.
  QPoint at = pos();  // this view's origin in w
  for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    r &= w->rect().translated(-at);
    if (w->isWindow()) break;
    at += w->pos();
  }
  return r;
}

QRect Backdrop::watchedArea() const {
  return reach().translated(mapTo(window(), QPoint(0, 0)));
}

QRegion Backdrop::shownArea() const {
  QRegion shown(rect());
  QPoint at(0, 0);  // this view's origin in w
  for (const QWidget* w = this; w; w = w->parentWidget()) {
    if (const QRegion m = w->mask(); !m.isEmpty()) shown &= m.translated(-at);
    if (w->isWindow()) break;
    at += w->pos();
  }
  return shown;
}

QImage Backdrop::renderBelow(const QRect& rect) const {
  QWidget* win = window();
  const double dpr = devicePixelRatioF();
  const QRect area(mapTo(win, rect.topLeft()), rect.size());
  QImage img(QSize(std::max(1, int(std::ceil(area.width() * dpr))),
                   std::max(1, int(std::ceil(area.height() * dpr)))),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(win->palette().color(QPalette::Window));
  QList<QWidget*> chain;
  for (QWidget* w = const_cast<Backdrop*>(this); w; w = w->parentWidget()) {
    chain.prepend(w);
    if (w->isWindow()) break;
  }
  ++gCapturing;
  {
    QPainter p(&img);
    for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
      QWidget* a = chain[i];
      QWidget* next = chain[i + 1];
      const QPoint aAt = a->mapTo(win, QPoint(0, 0));
      const QRect inA = area.translated(-aAt) & a->rect();
      if (inA.isEmpty()) continue;
      // A render fills the widget's background unless told not to; only
      // widgets that fill it on screen may fill it here.
      a->render(&p, aAt + inA.topLeft() - area.topLeft(), QRegion(inA), backgroundOf(a));
      for (QObject* o : a->children()) {
        if (o == next) break;
        if (!o->isWidgetType()) continue;
        auto* c = static_cast<QWidget*>(o);
        if (c->isWindow() || !c->isVisible()) continue;
        const QPoint cAt = c->mapTo(win, QPoint(0, 0));
        const QRect inC = area.translated(-cAt) & c->rect();
        if (inC.isEmpty()) continue;
        c->render(&p, cAt + inC.topLeft() - area.topLeft(), QRegion(inC),
                  backgroundOf(c) | QWidget::DrawChildren);
      }
    }
  }
  --gCapturing;
  return img;
}

bool Backdrop::take(QPainter& p, const QRegion& region) {
  _shown = nullptr;
  if (!blurOn() || !window() || size().isEmpty()) return false;
  const QTransform t = p.deviceTransform();
  QPaintDevice* dev = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
  QBackingStore* store = window()->backingStore();
  const bool own = store && dev == store->paintDevice();
  QImage pixmapImage;
  const QImage* image = nullptr;
  if (dev && dev->devType() == QInternal::Image) {
    image = static_cast<const QImage*>(dev);
  } else if (dev && dev->devType() == QInternal::Pixmap) {
    pixmapImage = static_cast<QPixmap*>(dev)->toImage();
    image = &pixmapImage;
  }
  State& s = own ? _kept : _oneShot;
  QRegion around;
  if (own) {
    std::swap(around, _reachPainted);
    BackdropWatcher::instance().took(this, region);
  }
  if (!image || image->depth() != 32 || t.type() > QTransform::TxScale || t.m11() <= 0) {
    // A device we cannot read: render what lies below.
    if (own && !_dirty && !s.blurred.isNull()) {
      _shown = &s;
      return true;
    }
    seed(t, s);
    soften(s);
    _dirty = false;
    _shown = &s;
    return true;
  }
  double moved = own ? std::exchange(_moved, 0.0) : 0.0;
  if (own && std::exchange(_changedBelow, false)) moved = 0;
  if (!own && (QRegion(rect()) - region).isEmpty()) {
    takeGrab(*image, t, s);
  } else if (const bool changed = takeFrom(*image, t, region, around, own, s); !own) {
    if (changed && !reuse(s)) soften(s);
  } else if (changed ? !drifts(s, moved) : s.drift != 0) {
    soften(s);
  }
  _dirty = false;
  _shown = &s;
  return true;
}

bool Backdrop::takeFrom(const QImage& image, const QTransform& t, const QRegion& region,
                        const QRegion& around, bool keep, State& s) {
  const QRect watch = t.mapRect(QRectF(reach())).toAlignedRect() & image.rect();
  const QRect view = t.mapRect(QRectF(rect())).toAlignedRect();
  if (watch.isEmpty()) return false;
  const bool whole = (QRegion(rect()) - region).isEmpty();
  // The window's own device keeps what this view showed outside the painted
  // region; any other device is compared in full, and only when all of the
  // view was painted.
  const bool same = s.plainRect == watch && s.viewRect == view && !s.plain.isNull() &&
                    s.plain.format() == image.format() && s.plain.size() == watch.size() &&
                    (keep ? s.device == &image && s.deviceSize == image.size() : whole);
  s.device = &image;
  s.deviceSize = image.size();
  s.viewRect = view;
  s.shrunk = QImage();
  if (!same) {
    s.plainRect = watch;
    // Where a mask cuts the view, the window's own device shows what lies
    // below it, as it is now.
    if (whole || (keep && (shownArea() - region).isEmpty())) {
      // Everything beneath the view was painted just now, or shows through.
      copyInto(s.plain, image, watch);
    } else {
      // Only part of it was: the rest of the device shows an older frame of this view.
      seed(t, s);
      s.plain = s.plain.convertToFormat(image.format());
    }
    return true;
  }
  // Fresh pixels: the painted region, and the reach around the view where
  // something painted since (the window's own device keeps the rest), or
  // all of it (any other device). A picture that holds the same pixels as
  // before keeps its blur.
  QRegion fresh;
  if (keep) {
    const QPoint at = mapTo(window(), QPoint(0, 0));
    for (const QRect& r : around)
      fresh += t.mapRect(QRectF(r.translated(-at))).toAlignedRect();
    // Outside the painted region the device shows this view's own last frame
    // over its backdrop, never the backdrop: a paint under it that reached
    // the device repainted this view too, within the region.
    fresh -= QRegion(view);
  } else {
    fresh = QRegion(watch) - QRegion(view);
  }
  for (const QRect& r : region)
    fresh += t.mapRect(QRectF(r)).toAlignedRect();
  fresh &= watch;
  bool changed = false;
  for (const QRect& r : fresh) {
    const qsizetype bytes = qsizetype(r.width()) * 4;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const uchar* src = image.constScanLine(y) + qsizetype(r.left()) * 4;
      uchar* dst = s.plain.scanLine(y - watch.top()) + qsizetype(r.left() - watch.left()) * 4;
      if (std::memcmp(src, dst, size_t(bytes)) != 0) {
        std::memcpy(dst, src, size_t(bytes));
        changed = true;
      }
    }
  }
  return changed;
}

void Backdrop::takeGrab(const QImage& image, const QTransform& t, State& s) {
  const QRect watch = t.mapRect(QRectF(reach())).toAlignedRect() & image.rect();
  const QRect view = t.mapRect(QRectF(rect())).toAlignedRect();
  if (watch.isEmpty()) return;
  QImage below = inPlace(image, watch);
  const bool placed = s.plain.isNull() && s.plainRect == watch && s.viewRect == view &&
                      s.format == image.format() && !s.shrunk.isNull() && !s.blurred.isNull();
  s.plain = QImage();
  s.format = image.format();
  s.plainRect = watch;
  s.viewRect = view;
  s.device = &image;
  s.deviceSize = image.size();
  const double scale = view.width() > 0 && width() > 0 ? double(view.width()) / width() : 1.0;
  below.setDevicePixelRatio(scale);
  // The shrunk picture is blurred only when it differs from the one blurred last.
  const int factor = blur::shrinkFor(below, _sigma, _shrunk, {});
  if (placed && samePixels(_shrunk, s.shrunk)) return;
  copyInto(s.shrunk, _shrunk, _shrunk.rect());
  if (reuse(s, below)) return;
  blur::blurShrunk(_shrunk, _sigma, scale, factor, drawn(s, scale, factor));
  std::swap(s.blurred, _shrunk);
  s.ratio = s.blurred.devicePixelRatio() / scale;
  ++_captures;
}

bool Backdrop::reuse(State& s, const QImage& below) const {
  // A grab right after the window painted holds the pixels kept from it.
  const State& k = _kept;
  // A kept blur drawn moved is not the blur of the pixels kept with it.
  if (k.blurred.isNull() || k.drift != 0 || k.plain.size() != below.size() || !argb32(k.plain) ||
      !argb32(below) || k.viewRect.size() != s.viewRect.size() ||
      k.plainRect.topLeft() - k.viewRect.topLeft() != s.plainRect.topLeft() - s.viewRect.topLeft()) {
    return false;
  }
  const size_t bytes = size_t(below.width()) * 4;
  for (int y = 0; y < below.height(); ++y) {
    if (std::memcmp(k.plain.constScanLine(y), below.constScanLine(y), bytes) != 0) return false;
  }
  s.blurred = k.blurred;
  s.ratio = k.ratio;
  return true;
}

bool Backdrop::reuse(State& s) const {
  // A grab right after the window painted holds the pixels kept from it.
  const State& k = _kept;
  if (k.blurred.isNull() || k.drift != 0 || k.plain.size() != s.plain.size() || !argb32(k.plain) ||
      !argb32(s.plain) || k.viewRect.size() != s.viewRect.size() ||
      k.plainRect.topLeft() - k.viewRect.topLeft() != s.plainRect.topLeft() - s.viewRect.topLeft()) {
    return false;
  }
  const size_t bytes = size_t(s.plain.width()) * 4;
  for (int y = 0; y < s.plain.height(); ++y) {
    if (std::memcmp(k.plain.constScanLine(y), s.plain.constScanLine(y), bytes) != 0) return false;
  }
  s.blurred = k.blurred;
  s.ratio = k.ratio;
  return true;
}

void Backdrop::seed(const QTransform& t, State& s) {
  const QRect local = reach();
  const double scale = t.m11() > 0 ? t.m11() : devicePixelRatioF();
  QImage img = renderBelow(local);
  if (std::abs(img.devicePixelRatio() - scale) > 0.01) {
    img = img.scaled(QSize(int(std::lround(local.width() * scale)), int(std::lround(local.height() * scale))),
                     Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  s.plain = img;
  s.plainRect = QRect(t.map(local.topLeft()), img.size());
  s.viewRect = t.mapRect(QRectF(rect())).toAlignedRect();
}

void Backdrop::soften(State& s) {
  soften(s, s.plain);
}

namespace {

// The mean level of a sample of img's bytes: a cheap sign of a change that no move explains.
double meanLevel(const QImage& img) {
  constexpr int kEvery = 8;
  quint64 sum = 0, count = 0;
  for (int y = 0; y < img.height(); y += kEvery / 2) {
    const auto* row = reinterpret_cast<const quint32*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); x += kEvery) {
      const quint32 px = row[x];
      sum += (px & 0xFF) + ((px >> 8) & 0xFF) + ((px >> 16) & 0xFF);
      count += 3;
    }
  }
  return count ? double(sum) / double(count) : 0;
}

// A kept blur is blurred again when the mean level below moved by more than this.
constexpr double kDriftLevels = 12;

}  // namespace

void Backdrop::setDriftLimit(double px) {
  // A blur kept from before may drift from the next step on.
  if (px > 0 && _driftLimit <= 0 && !_kept.plain.isNull() && _kept.drift == 0)
    _kept.mean = meanLevel(_kept.plain);
  _driftLimit = px;
}

bool Backdrop::drifts(State& s, double moved) {
  if (_driftLimit <= 0 || moved == 0 || s.blurred.isNull() || s.plain.isNull() ||
      s.blurPlain != s.plainRect || s.blurView != s.viewRect)
    return false;
  const double drift = s.drift + moved;
  if (std::abs(drift) > _driftLimit || std::abs(meanLevel(s.plain) - s.mean) > kDriftLevels) return false;
  s.drift = drift;
  if (!_settle) {
    _settle = new Timer(this);
    _settle->setSingleShot(true);
    // Still again: the blur drawn moved gives way to one of what lies below now.
    connect(_settle, &Timer::timeout, this, [this] {
      if (_kept.drift != 0) update();
    });
  }
  _settle->start(kSettle);
  return true;
}

void Backdrop::soften(State& s, QImage& src) {
  s.drift = 0;
  s.blurPlain = s.plainRect;
  s.blurView = s.viewRect;
  if (_driftLimit > 0) s.mean = meanLevel(src);
  const double scale = s.viewRect.width() > 0 && width() > 0 ? double(s.viewRect.width()) / width() : 1.0;
  // Set on the picture itself: a copy would be detached, pixels and all.
  src.setDevicePixelRatio(scale);
  const int factor = blur::shrinkFor(src, _sigma, s.blurred, {});
  blur::blurShrunk(s.blurred, _sigma, scale, factor, drawn(s, scale, factor));
  s.ratio = s.blurred.devicePixelRatio() / scale;
  ++_captures;
}

QRect Backdrop::drawn(const State& s, double scale, int factor) const {
  // blurKey()'s source, from the ratio blurShrunk() gives, and as far again
  // as a drift may move it.
  const double k = (scale / factor) / scale;
  const QPointF at = QPointF(s.viewRect.topLeft() - s.plainRect.topLeft()) * k;
  const int drift = int(std::ceil(_driftLimit * scale * k)) + 1;
  return QRectF(at, QSizeF(s.viewRect.size()) * k).toAlignedRect().adjusted(0, -drift, 0, drift);
}

Backdrop::BlurKey Backdrop::blurKey() const {
  if (!_shown || _shown->blurred.isNull()) return {};
  const State& s = *_shown;
  const double k = s.ratio;
  const double scale = s.viewRect.width() > 0 && width() > 0 ? double(s.viewRect.width()) / width() : 1.0;
  // Content that moved down since the blur shows what lay above it then.
  const QPointF at = QPointF(s.viewRect.topLeft() - s.plainRect.topLeft() - QPointF(0, s.drift * scale)) * k;
  return {s.blurred.cacheKey(), QRectF(at, QSizeF(s.viewRect.size()) * k)};
}

namespace {

Backdrop::Builds buildCount;

// The weights of mask and over for a composed layer, made again only when they changed.
void keepWeights(QImage& kept, std::pair<qint64, qint64>& from, const QImage& mask, const QImage& over) {
  const std::pair key(mask.cacheKey(), over.cacheKey());
  if (from == key) return;
  static Recent<std::pair<qint64, qint64>, QImage, 6> made;
  if (const QImage* found = made.find(key)) {
    kept = *found;
  } else {
    kept = made.put(key, weights(mask, over));
    ++buildCount.weights;
  }
  from = key;
}

}  // namespace

void Backdrop::composeBlurred(QImage& layer, const QImage& mask, const QImage& over) {
  if (!_shown || _shown->blurred.isNull()) {
    layer = over.copy();
    return;
  }
  keepWeights(_weights, _weightsFrom, mask, over);
  compose(layer, _shown->blurred, blurKey().source, QSizeF(size()) * layer.devicePixelRatio(), _weights,
          over);
}

void Backdrop::composeDrawn(QImage& layer, const QImage& mask, const QImage& over) {
  if (!_shown || _shown->blurred.isNull()) {
    layer = over.copy();
    return;
  }
  keepWeights(_weights, _weightsFrom, mask, over);
  const QImage& src = _shown->blurred;
  // The table is found for the blur where it was taken; a drift moves its rows.
  const double scale =
      _shown->viewRect.width() > 0 && width() > 0 ? double(_shown->viewRect.width()) / width() : 1.0;
  const QRectF source = blurKey().source.translated(0, _shown->drift * scale * _shown->ratio);
  if (_nearBlurred != src.size() || _nearLayer != layer.size() || _nearSource != source) {
    findNearest(layer, src, source);
    _nearBlurred = src.size();
    _nearLayer = layer.size();
    _nearSource = source;
  }
  const int w = layer.width();
  if (_nearColumns.empty()) {
    // Too large to look up: drawn as drawBlurred draws it, then cut and covered in place.
    layer.fill(Qt::transparent);
    {
      QPainter lp(&layer);
      drawBlurred(lp);
    }
    for (int y = 0; y < layer.height(); ++y) {
      auto* row = reinterpret_cast<quint32*>(layer.scanLine(y));
      coverRow(row, row, reinterpret_cast<const quint32*>(_weights.constScanLine(y)),
               reinterpret_cast<const quint32*>(over.constScanLine(y)), w);
    }
    return;
  }
  const std::vector<bool>& even = evenRows(_weights, over);
  // Each layer row is a blurred row spread along the columns, cut and
  // covered: rows taken from the same blurred row share the spread.
  thread_local std::vector<quint32> line;
  line.resize(size_t(w));
  int lineFrom = -2;
  // Content moved down by shift layer rows shows in row y what row y - shift
  // showed; rows beyond the table go on in its steps, within the blurred picture.
  const int shift = int(std::lround(_shown->drift * layer.devicePixelRatio()));
  const int rows = int(_nearRows.size());
  const double step = rows > 0 ? source.height() / rows : 0;
  const auto rowAt = [&](int y) {
    if (y >= 0 && y < rows) return _nearRows[size_t(y)];
    const int edge = y < 0 ? 0 : rows - 1;
    const int from = _nearRows[size_t(edge)];
    if (from < 0) return -1;
    return std::clamp(int(std::floor(from + (y - edge) * step)), 0, src.height() - 1);
  };
  for (int y = 0; y < layer.height(); ++y) {
    const int sy = rows > 0 ? rowAt(y - shift) : -1;
    if (sy != lineFrom) {
      if (sy < 0) {
        std::fill(line.begin(), line.end(), 0u);
      } else {
        static const PickRow pickRow = pickRowFor();
        pickRow(line.data(), reinterpret_cast<const quint32*>(src.constScanLine(sy)), _nearColumns.data(), w);
      }
      lineFrom = sy;
    }
    const auto* weightRow = reinterpret_cast<const quint32*>(_weights.constScanLine(y));
    const auto* overRow = reinterpret_cast<const quint32*>(over.constScanLine(y));
    auto* out = reinterpret_cast<quint32*>(layer.scanLine(y));
    // A row of one weight and one colour reads only its first pixel of them.
    if (size_t(y) < even.size() && even[size_t(y)]) {
      coverRowEven(out, line.data(), weightRow[0], overRow[0], w);
    } else {
      coverRow(out, line.data(), weightRow, overRow, w);
    }
  }
}

namespace {

// What findNearest's table depends on.
struct NearKey {
  QSize blurred, layer, view;
  double blurredRatio = 0, layerRatio = 0;
  QRectF source;
  bool operator==(const NearKey&) const = default;
};

struct Near {
  std::vector<int> columns, rows;
};

}  // namespace

Backdrop::Builds Backdrop::builds() {
  return buildCount;
}

void Backdrop::findNearest(const QImage& layer, const QImage& src, const QRectF& source) {
  static Recent<NearKey, Near, 8> made;
  const NearKey key{src.size(), layer.size(), size(), src.devicePixelRatio(), layer.devicePixelRatio(),
                    source};
  if (const Near* found = made.find(key)) {
    _nearColumns = found->columns;
    _nearRows = found->rows;
    return;
  }
  buildNearest(layer, src, source);
  made.put(key, {_nearColumns, _nearRows});
  ++buildCount.tables;
}

void Backdrop::buildNearest(const QImage& layer, const QImage& src, const QRectF& source) {
  _nearColumns.clear();
  _nearRows.clear();
  constexpr int kBits = 12;
  if (src.width() >= (1 << kBits) || src.height() >= (1 << kBits) || layer.isNull()) return;
  // A picture of its own coordinates, drawn as drawBlurred draws the blur:
  // each layer pixel then names the blurred one it shows.
  QImage where(src.size(), QImage::Format_ARGB32_Premultiplied);
  where.setDevicePixelRatio(src.devicePixelRatio());
  for (int y = 0; y < where.height(); ++y) {
    auto* row = reinterpret_cast<quint32*>(where.scanLine(y));
    for (int x = 0; x < where.width(); ++x)
      row[x] = 0xFF000000u | (quint32(y) << kBits) | quint32(x);
  }
  QImage drawn(layer.size(), QImage::Format_ARGB32_Premultiplied);
  drawn.setDevicePixelRatio(layer.devicePixelRatio());
  drawn.fill(Qt::transparent);
  {
    QPainter p(&drawn);
    p.drawImage(QRectF(rect()), where, source);
  }
  constexpr quint32 kMask = (1u << kBits) - 1;
  // A scaled copy takes one source column for each column and one source row for each row.
  int row = 0;
  while (row < drawn.height() && qAlpha(drawn.pixel(0, row)) == 0 &&
         qAlpha(drawn.pixel(drawn.width() - 1, row)) == 0)
    ++row;
  int column = 0;
  while (column < drawn.width() && qAlpha(drawn.pixel(column, 0)) == 0 &&
         qAlpha(drawn.pixel(column, drawn.height() - 1)) == 0)
    ++column;
  if (row == drawn.height() || column == drawn.width()) {
    _nearColumns.assign(size_t(drawn.width()), -1);
    _nearRows.assign(size_t(drawn.height()), -1);
    return;
  }
  _nearColumns.resize(size_t(drawn.width()));
  _nearRows.resize(size_t(drawn.height()));
  for (int x = 0; x < drawn.width(); ++x) {
    const QRgb px = drawn.pixel(x, row);
    _nearColumns[size_t(x)] = qAlpha(px) == 255 ? int(px & kMask) : -1;
  }
  for (int y = 0; y < drawn.height(); ++y) {
    const QRgb px = drawn.pixel(column, y);
    _nearRows[size_t(y)] = qAlpha(px) == 255 ? int((px >> kBits) & kMask) : -1;
  }
  // Checked in full: a copy drawn any other way is looked up no more.
  for (int y = 0; y < drawn.height(); ++y) {
    const auto* line = reinterpret_cast<const quint32*>(drawn.constScanLine(y));
    const int sy = _nearRows[size_t(y)];
    for (int x = 0; x < drawn.width(); ++x) {
      const int sx = _nearColumns[size_t(x)];
      const quint32 want = sx < 0 || sy < 0 ? 0u : 0xFF000000u | (quint32(sy) << kBits) | quint32(sx);
      if (line[x] != want) {
        _nearColumns.clear();
        _nearRows.clear();
        return;
      }
    }
  }
}

void Backdrop::drawBlurred(QPainter& p) const {
  if (!_shown || _shown->blurred.isNull()) return;
  p.drawImage(QRectF(rect()), _shown->blurred, blurKey().source);
}

bool Backdrop::event(QEvent* e) {
  if (e->type() == glass::ContrastEvent::eventType()) {
    contrastChanged();
    update();
  } else if (e->type() == QEvent::Resize || e->type() == QEvent::Move || e->type() == QEvent::Show) {
    _dirty = true;
    _kept = State();
    _moved = 0;
    _reachPainted = QRegion();
  }
  return QWidget::event(e);
}

// ---- Glass

Glass::Glass(QWidget* child, Options options, QWidget* parent)
    : Backdrop(glass::kBlurSigma, parent), _child(child), _options(std::move(options)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(_options.padding.value_or(QMargins()));
  layout->setSpacing(0);
  if (child) layout->addWidget(child);
  if (_options.width) setFixedWidth(*_options.width);
  if (_options.height) setFixedHeight(*_options.height);
  applyContrast();
  if (parent) attachShadow();
}

Glass* Glass::capsule(QWidget* child, double height, CapsuleOptions options, QWidget* parent) {
  Options o;
  o.radius = Radii(height / 2);
  o.padding = options.padding;
  o.width = options.width;
  o.height = int(std::lround(height));
  o.shadow = options.shadow;
  return new Glass(child, o, parent);
}

QColor Glass::tint(const QWidget* context) {
  const bool dark = ChatTheme::of(context).dark();
  if (glass::highContrast(context)) return QColor::fromRgba(dark ? glass::kOpaqueDark : glass::kOpaqueLight);
  return QColor::fromRgba(dark ? glass::kTintDark : glass::kTintLight);
}

QColor Glass::rim(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).dark() ? kRimDark : kRimLight);
}

std::optional<QColor> Glass::highlight(const QWidget* context) {
  if (glass::highContrast(context)) return std::nullopt;
  return QColor::fromRgba(ChatTheme::of(context).dark() ? kHighlightDark : kHighlightLight);
}

QColor Glass::shadowColor(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).dark() ? kShadowDark : kShadowLight);
}

void Glass::applyContrast() {
  update();
}

void Glass::contrastChanged() {
  applyContrast();
}

Glass::~Glass() {
  // The shadow's filter would read this as a Glass while QWidget tears it down.
  if (_shadow) {
    removeEventFilter(_shadow);
    _shadow->deleteLater();
  }
}

void Glass::attachShadow() {
  if (!_options.shadow || !parentWidget()) return;
  if (_shadow && _shadow->parentWidget() == parentWidget()) return;
  if (_shadow) _shadow->deleteLater();
  _shadow = new GlassShadow(this);
  _shadow->follow();
}

bool Glass::event(QEvent* e) {
  if (e->type() == QEvent::ParentChange) attachShadow();
  return Backdrop::event(e);
}

void Glass::paintChrome() {
  // The panel's fill, highlight and rim, and the mask of its outline, drawn
  // once per size and look: a frame only composites pictures.
  const double dpr = devicePixelRatioF();
  const bool blur = blurOn();
  // As tint() and rim() give them, from one look-up of the theme.
  const bool dark = ChatTheme::of(this).dark();
  const QColor fill = QColor::fromRgba(blur ? (dark ? glass::kTintDark : glass::kTintLight)
                                            : (dark ? glass::kOpaqueDark : glass::kOpaqueLight));
  const QColor rimColor = QColor::fromRgba(dark ? kRimDark : kRimLight);
  const Look look{size(), dpr, fill.rgba(), rimColor.rgba(), _options.radius, blur};
  if (look == _look) return;
  _look = look;
  const QSize px(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
  const QRectF box(rect());
  const Radii& r = _options.radius;
  const QPainterPath outline = r.path(box);
  _mask = QImage(px, QImage::Format_ARGB32_Premultiplied);
  _mask.setDevicePixelRatio(dpr);
  _mask.fill(Qt::transparent);
  {
    QPainter m(&_mask);
    m.setRenderHint(QPainter::Antialiasing);
    m.fillPath(outline, Qt::white);
  }
  _chrome = QImage(px, QImage::Format_ARGB32_Premultiplied);
  _chrome.setDevicePixelRatio(dpr);
  _chrome.fill(Qt::transparent);
  QPainter c(&_chrome);
  c.setRenderHint(QPainter::Antialiasing);
  c.fillPath(outline, fill);
  if (const auto top = highlight(this)) {
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, *top);
    g.setColorAt(kHighlightEnd, QColor(255, 255, 255, 0));
    g.setColorAt(1, QColor(255, 255, 255, 0));
    c.fillPath(outline, g);
  }
  const double half = glass::kRimWidth / 2;
  c.setPen(QPen(rimColor, glass::kRimWidth));
  c.setBrush(Qt::NoBrush);
  c.drawPath(Radii(std::max(0.0, r.topLeft - half), std::max(0.0, r.topRight - half),
                   std::max(0.0, r.bottomRight - half), std::max(0.0, r.bottomLeft - half))
                 .path(box.adjusted(half, half, -half, -half)));
}

void Glass::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const bool blurred = take(p, event->region());
  paintChrome();
  const QRectF box(rect());
  if (!blurred) {
    p.drawImage(box, _chrome);
    return;
  }
  // The blurred backdrop cut to the outline, then the chrome over it: put
  // together again only when either changed.
  const BlurKey key = blurKey();
  if (key != _layerBlur || _look != _layerLook || _layer.size() != _mask.size()) {
    if (_layer.size() != _mask.size()) {
      _layer = QImage(_mask.size(), QImage::Format_ARGB32_Premultiplied);
      _layer.setDevicePixelRatio(_mask.devicePixelRatio());
    }
    composeBlurred(_layer, _mask, _chrome);
    _layerBlur = key;
    _layerLook = _look;
  }
  p.drawImage(box, _layer);
}

// ---- GlassShadow

GlassShadow::GlassShadow(Glass* glass) : QWidget(glass->parentWidget()), _glass(glass) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  glass->installEventFilter(this);
  parentWidget()->installEventFilter(this);
}

void GlassShadow::follow() {
  if (!_glass) return;
  setGeometry(_glass->geometry().adjusted(-kMargin, -kMargin, kMargin, kMargin));
  // A parent no larger than the panel cuts the shadow to the panel's box:
  // all it would show is that box's corners around the round outline.
  const bool room = !_glass->geometry().contains(parentWidget()->rect());
  setVisible(_glass->isVisibleTo(parentWidget()) && _glass->hasShadow() && room);
  stackUnder(_glass);
}

bool GlassShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) follow();
  if (watched == _glass) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ZOrderChange:
        follow();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void GlassShadow::paintEvent(QPaintEvent*) {
  if (!_glass) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(kMargin, kMargin, _glass->width(), _glass->height());
  blur::shadow(p, _glass->radius().path(box), Glass::shadowColor(_glass), QPointF(0, Glass::kShadowDy),
               Glass::kShadowBlur);
}

// ---- ScrollEdge

ScrollEdge::ScrollEdge(int height, QColor color, QWidget* parent)
    : Backdrop(glass::kEdgeSigma, parent), _color(std::move(color)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedHeight(height);
  contrastChanged();
}

void ScrollEdge::setColor(const QColor& color) {
  _color = color;
  update();
}

void ScrollEdge::contrastChanged() {
  update();
}

void ScrollEdge::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRectF box(rect());
  QLinearGradient fade(0, height(), 0, 0);
  QColor mid = _color;
  mid.setAlphaF(_color.alphaF() * kMidOpacity);
  QColor clear = _color;
  clear.setAlpha(0);
  fade.setColorAt(0, _color);
  fade.setColorAt(kMidStop, mid);
  fade.setColorAt(1, clear);
  if (!take(p, event->region())) {
    p.fillRect(box, fade);
    return;
  }
  // The blur, full from the bottom to 60 % of the height, fading out above,
  // then the colour over it: put together again only when either changed.
  const double dpr = devicePixelRatioF();
  const QSize px(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
  if (_mask.size() != px || _mask.devicePixelRatio() != dpr || _over.size() != px ||
      _overColor != _color.rgba()) {
    auto picture = [&](const QBrush& brush) { return fillPicture(px, dpr, box, brush); };
    QLinearGradient mask(0, height(), 0, 0);
    mask.setColorAt(0, Qt::black);
    mask.setColorAt(kMaskFull, Qt::black);
    mask.setColorAt(1, Qt::transparent);
    _mask = picture(mask);
    _over = picture(fade);
    _overColor = _color.rgba();
    _layer = QImage(px, QImage::Format_ARGB32_Premultiplied);
    _layer.setDevicePixelRatio(dpr);
    _layerBlur = {};
  }
  const BlurKey key = blurKey();
  if (key != _layerBlur || _layerBlur == BlurKey()) {
    composeBlurred(_layer, _mask, _over);
    _layerBlur = key;
  }
  p.drawImage(box, _layer);
}

// ---- WindowCorner

WindowCorner::WindowCorner(QWidget* child, QWidget* parent)
    : QWidget(parent), _child(child), _slide(kSlide, this) {
  if (child) child->setParent(this);
  connect(&_slide, &Animation::ticked, this, [this](double t) {
    _padding = _from + (_to - _from) * motion::easeOut(t);
    layoutChild();
  });
  connect(&host::windowControls(), &ObservableDouble::changed, this, [this] { retarget(); });
  scheduleMeasure();
}

bool WindowCorner::atCorner(const QWidget* view) {
  return view && view->mapTo(view->window(), QPoint(0, 0)).x() < 1;
}

int WindowCorner::insetFor(const QWidget* view) {
  return atCorner(view) ? int(std::ceil(host::windowControls().value())) : 0;
}

QSize WindowCorner::sizeHint() const {
  const QSize s = _child ? _child->sizeHint() : QSize();
  return {s.width() + int(std::ceil(_padding)), s.height()};
}

QSize WindowCorner::minimumSizeHint() const {
  const QSize s = _child ? _child->minimumSizeHint() : QSize();
  return {s.width() + int(std::ceil(_padding)), s.height()};
}

void WindowCorner::layoutChild() {
  if (_child)
    _child->setGeometry(
        QRect(int(std::lround(_padding)), 0, std::max(0, width() - int(std::lround(_padding))), height()));
  updateGeometry();
}

void WindowCorner::resizeEvent(QResizeEvent*) {
  layoutChild();
  scheduleMeasure();
}

bool WindowCorner::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::LayoutRequest:
      scheduleMeasure();
      break;
    case QEvent::ParentChange:
      follow();
      scheduleMeasure();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

bool WindowCorner::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show)
    scheduleMeasure();
  return QWidget::eventFilter(watched, e);
}

void WindowCorner::scheduleMeasure() {
  if (_measureQueued) return;
  _measureQueued = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        _measureQueued = false;
        follow();
        _measure();
      },
      Qt::QueuedConnection);
}

void WindowCorner::follow() {
  // Moves of the panes around the header move it too: watch every ancestor.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    w->removeEventFilter(this);
    w->installEventFilter(this);
    if (w->isWindow()) break;
  }
  PageRoute* route = PageRoute::of(this);
  if (route == _route) return;
  if (_routeConnection) disconnect(_routeConnection);
  _route = route;
  if (route) _routeConnection = connect(route, &PageRoute::settled, this, &WindowCorner::_settled);
}

void WindowCorner::_settled() {
  _measure();
}

void WindowCorner::_measure() {
  if (!isVisible() || size().isEmpty()) return;
  const bool at = atCorner(this);
  if (at == _atCorner) return;
  _atCorner = at;
  retarget();
}

void WindowCorner::retarget() {
  const double target = _atCorner ? host::windowControls().value() : 0;
  if (target == _to && (_slide.isAnimating() || _padding == target)) return;
  _from = _padding;
  _to = target;
  _slide.setDuration(motionTime(this, int(kSlide.count())));
  _slide.forward(0);
}

}  // namespace lk
