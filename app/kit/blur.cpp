#include "kit/blur.h"

#include <QCache>
#include <QPainter>
#include <QThreadPool>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/workers.h"

namespace lk::blur {

namespace {

constexpr int kPasses = 3;
// Wider blurs run on a copy shrunk so that the sigma left is about this many
// pixels: smooth enough that drawing it back at full size shows no blocks.
constexpr double kDirectSigma = 2.75;
// Blocks of up to this many pixels a side sum into 16-bit halves.
constexpr int kMaxFactor = 16;
// Shadows kept drawn at full size, in kilobytes.
constexpr int kShadowCacheKilobytes = 16 * 1024;
// The widest box blurred four channels at once.
constexpr quint32 kMaxBox = 256;
// Work buffers up to this many bytes are kept for the next blur.
constexpr size_t kKeptBytes = size_t(1) << 20;
// A shrink reads at least this many pixels a part before it is split over
// the workers idle at the time, into at most kMaxParts parts. A backdrop the
// UI thread has just painted is still in its core's cache: a panel's is read
// faster there than fetched from it by other cores and waited for.
constexpr qsizetype kPartPixels = 256 * 1024;
constexpr int kMaxParts = 4;

// Runs part(i) for each i below parts, on this thread and on the workers
// idle now, and returns once all have run. A worker that starts late finds
// nothing left to do.
void inParts(int parts, const std::function<void(int)>& part) {
  if (parts <= 1) {
    if (parts == 1) part(0);
    return;
  }
  struct Shared {
    std::atomic<int> next{0};
    int left = 0;
    std::mutex m;
    std::condition_variable allDone;
    const std::function<void(int)>* part = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = parts;
  shared->part = &part;
  auto run = [](Shared& sh, int count) {
    for (int i = sh.next.fetch_add(1); i < count; i = sh.next.fetch_add(1)) {
      (*sh.part)(i);
      const std::lock_guard lock(sh.m);
      if (--sh.left == 0) sh.allDone.notify_all();
    }
  };
  for (int i = 1; i < parts; ++i) {
    if (!workers()->tryStart([shared, parts, run] { run(*shared, parts); })) break;
  }
  run(*shared, parts);
  std::unique_lock lock(shared->m);
  shared->allDone.wait(lock, [&] { return shared->left == 0; });
}

// img becomes a premultiplied picture of size, keeping its pixels when it
// has that size and shares them with nothing; they are all written after.
void reuse(QImage& img, QSize size) {
  if (img.size() == size && img.format() == QImage::Format_ARGB32_Premultiplied && img.isDetached()) return;
  img = QImage(size, QImage::Format_ARGB32_Premultiplied);
}

// A work buffer too large to keep for the next blur is let go.
template <typename T>
void release(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(v);
}

// Widths of the box blurs whose repetition approximates the Gaussian.
std::array<int, kPasses> boxesFor(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / kPasses + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal =
      (12 * sigma * sigma - kPasses * wl * wl - 4.0 * kPasses * wl - 3.0 * kPasses) / (-4.0 * wl - 4);
  const int m = int(std::lround(mIdeal));
  std::array<int, kPasses> sizes{};
  for (int i = 0; i < kPasses; ++i)
    sizes[size_t(i)] = i < m ? wl : wu;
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

// A pixel's four channels, and two pixels', one a 16-bit lane.
using Quad = quint16 __attribute__((vector_size(8)));
using Pair = quint16 __attribute__((vector_size(16)));
using Bytes4 = quint8 __attribute__((vector_size(4)));
using Bytes8 = quint8 __attribute__((vector_size(8)));
// Four pixels', in one wide register where the processor has them.
using Four = quint16 __attribute__((vector_size(32)));
using Bytes16 = quint8 __attribute__((vector_size(16)));

// Each column's sums over a band of rows: sums[x] holds pixel x's four
// channels added down the rows (16 rows of 255 fit a lane, and so do 16
// such sums added along a row).
void columnSums(const uchar* const* lines, int rows, int width, Quad* sums, int from = 0) {
  int x = from;
  for (; x + 4 <= width; x += 4) {
    Four sum = {};
    for (int i = 0; i < rows; ++i) {
      Bytes16 four;
      std::memcpy(&four, lines[i] + x * 4, sizeof four);
      sum += __builtin_convertvector(four, Four);
    }
    std::memcpy(&sums[x], &sum, sizeof sum);
  }
  for (; x + 2 <= width; x += 2) {
    Pair sum = {};
    for (int i = 0; i < rows; ++i) {
      Bytes8 two;
      std::memcpy(&two, lines[i] + x * 4, sizeof two);
      sum += __builtin_convertvector(two, Pair);
    }
    std::memcpy(&sums[x], &sum, sizeof sum);
  }
  for (; x < width; ++x) {
    Quad sum = {};
    for (int i = 0; i < rows; ++i) {
      Bytes4 one;
      std::memcpy(&one, lines[i] + x * 4, sizeof one);
      sum += __builtin_convertvector(one, Quad);
    }
    sums[x] = sum;
  }
}

#if defined(__x86_64__)
// columnSums() with each row's sixteen bytes widened in one step.
__attribute__((target("avx2"))) void columnSumsWide(const uchar* const* lines, int rows, int width,
                                                    Quad* sums) {
  int x = 0;
  // Eight pixels a step, then four.
  for (; x + 8 <= width; x += 8) {
    __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
    for (int i = 0; i < rows; ++i) {
      const uchar* at = lines[i] + x * 4;
      low =
          _mm256_add_epi16(low, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
      high = _mm256_add_epi16(
          high, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&sums[x]), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&sums[x + 4]), high);
  }
  for (; x + 4 <= width; x += 4) {
    __m256i sum = _mm256_setzero_si256();
    for (int i = 0; i < rows; ++i) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[i] + x * 4));
      sum = _mm256_add_epi16(sum, _mm256_cvtepu8_epi16(four));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&sums[x]), sum);
  }
  if (x < width) columnSums(lines, rows, width, sums, x);
}
#endif

using ColumnSums = void (*)(const uchar* const*, int, int, Quad*);

ColumnSums pickColumnSums() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return columnSumsWide;
#endif
  return [](const uchar* const* lines, int rows, int width, Quad* sums) {
    columnSums(lines, rows, width, sums);
  };
}

// Block ox's sums from those of its columns, and its pixels: a block is
// factor columns of a band of rows, cut short at the picture's right edge.
inline Quad blockSum(const Quad* columns, int rows, int factor, int sw, int ox, quint32& pixels) {
  const int x0 = ox * factor;
  const int x1 = std::min(sw, x0 + factor);
  Quad sum = {};
  for (int c = x0; c < x1; ++c)
    sum += columns[c];
  pixels = quint32(rows * (x1 - x0));
  return sum;
}

// The rounded mean of each block of a band of rows, from the columns' sums, into w pixels.
void blockMeansPlain(const Quad* columns, int rows, int factor, int sw, int w, quint32* dst) {
  quint32 n = 0;
  quint64 inv = 0;
  for (int ox = 0; ox < w; ++ox) {
    quint32 pixels = 0;
    const Quad sum = blockSum(columns, rows, factor, sw, ox, pixels);
    // Rounded division by the block's pixels as a multiplication, exact
    // for sums this small.
    if (pixels != n) {
      n = pixels;
      inv = ((quint64(1) << 32) + n - 1) / n;
    }
    quint32 px = 0;
    for (int k = 0; k < 4; ++k)
      px |= quint32(((sum[k] + n / 2) * inv) >> 32) << (8 * k);
    dst[ox] = px;
  }
}

#if defined(__x86_64__)
// The rounded mean of a block's sums of pixels: the division as a
// multiplication by 2^24 / pixels rounded up, exact and within 32 bits for
// blocks of up to kMaxFactor × kMaxFactor.
__attribute__((target("avx2"), always_inline)) inline quint32 blockMean(__m128i sum, quint32 pixels) {
  const __m128i inv = _mm_set1_epi32(int(((quint32(1) << 24) + pixels - 1) / pixels));
  const __m128i half = _mm_set1_epi32(int(pixels / 2));
  __m128i v = _mm_srli_epi32(_mm_mullo_epi32(_mm_add_epi32(_mm_cvtepu16_epi32(sum), half), inv), 24);
  v = _mm_packus_epi16(_mm_packus_epi32(v, v), v);
  return quint32(_mm_cvtsi128_si32(v));
}

// blockMeansPlain() with the four channels added and divided at once.
__attribute__((target("avx2"))) void blockMeansWide(const Quad* columns, int rows, int factor, int sw, int w,
                                                    quint32* dst) {
  // The whole blocks, of one size.
  const int whole = std::min(w, sw / factor);
  const auto pixels = quint32(rows * factor);
  for (int ox = 0; ox < whole; ++ox) {
    const Quad* c = columns + ptrdiff_t(ox) * factor;
    __m128i sum = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
    for (int k = 1; k < factor; ++k)
      sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + k)));
    dst[ox] = blockMean(sum, pixels);
  }
  // The one cut short at the picture's right edge.
  for (int ox = whole; ox < w; ++ox) {
    quint32 cut = 0;
    const Quad sum = blockSum(columns, rows, factor, sw, ox, cut);
    dst[ox] = blockMean(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&sum)), cut);
  }
}
#endif

using BlockMeans = void (*)(const Quad*, int, int, int, int, quint32*);

BlockMeans pickBlockMeans() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return blockMeansWide;
#endif
  return blockMeansPlain;
}

// Averages factor × factor blocks (premultiplied ARGB32, or RGB32 whose
// alpha bytes are 0xFF), on this thread: QImage::scaled spreads large
// pictures over worker threads, which costs more than it saves for a
// picture this small.
void shrinkRows(const QImage& src, int factor, uchar* bits, qsizetype bpl, int w, int from, int to,
                const RowRead& rowRead) {
  static const ColumnSums sumColumns = pickColumnSums();
  static const BlockMeans blockMeans = pickBlockMeans();
  // A band's line pointers sit on the stack.
  Q_ASSERT(factor >= 1 && factor <= kMaxFactor);
  const int sw = src.width();
  const int sh = src.height();
  thread_local std::vector<Quad> columns;
  columns.resize(static_cast<size_t>(sw));
  const uchar* lines[kMaxFactor];
  for (int oy = from; oy < to; ++oy) {
    const int y0 = oy * factor;
    const int rows = std::min(sh, y0 + factor) - y0;
    for (int i = 0; i < rows; ++i)
      lines[i] = src.constScanLine(y0 + i);
    sumColumns(lines, rows, sw, columns.data());
    // The band's rows are still at hand.
    if (rowRead) {
      for (int i = 0; i < rows; ++i)
        rowRead(y0 + i, lines[i]);
    }
    blockMeans(columns.data(), rows, factor, sw, w, reinterpret_cast<quint32*>(bits + qsizetype(oy) * bpl));
  }
  release(columns);
}

// Bands of rows run in parts over the workers when the picture is large
// and nothing needs its rows in order.
void shrink(const QImage& src, int factor, QImage& out, const RowRead& rowRead) {
  const int w = std::max(1, (src.width() + factor - 1) / factor);
  const int h = std::max(1, (src.height() + factor - 1) / factor);
  reuse(out, QSize(w, h));
  const qsizetype pixels = qsizetype(src.width()) * src.height();
  // LK_BLUR_PARTS caps the parts (1: all on this thread), for comparing.
  static const int most = qEnvironmentVariableIsSet("LK_BLUR_PARTS")
                              ? std::clamp(qEnvironmentVariableIntValue("LK_BLUR_PARTS"), 1, kMaxParts)
                              : kMaxParts;
  const int parts = rowRead ? 1 : int(std::clamp<qsizetype>(pixels / kPartPixels, 1, std::min(most, h)));
  // Taken here: bits() may detach, which is for one thread only.
  uchar* bits = out.bits();
  const qsizetype bpl = out.bytesPerLine();
  if (parts == 1) {
    shrinkRows(src, factor, bits, bpl, w, 0, h, rowRead);
    return;
  }
  inParts(parts,
          [&](int i) { shrinkRows(src, factor, bits, bpl, w, h * i / parts, h * (i + 1) / parts, {}); });
}

using Quad32 = quint32 __attribute__((vector_size(16)));

Quad channels(const quint32* px) {
  Bytes4 b;
  std::memcpy(&b, px, sizeof b);
  return __builtin_convertvector(b, Quad);
}

// channels() as the first pixel of a Pair, the second 0: one widening load,
// where the Quad form goes through general registers.
inline Pair lane(const quint32* px) {
  Bytes8 b = {};
  std::memcpy(&b, px, sizeof(quint32));
  return __builtin_convertvector(b, Pair);
}

quint32 word(Quad v) {
  const Bytes4 b = __builtin_convertvector(v, Bytes4);
  quint32 out;
  std::memcpy(&out, &b, sizeof out);
  return out;
}

using Four32 = quint32 __attribute__((vector_size(64)));

// The rounded means of count pixels' sums of n pixels each (four channels a
// pixel), into dst: the division by n as the multiplication by inv of
// boxBlur() below, half being n / 2.
void meansPlain(const Quad* sums, quint32* dst, int count, quint32 inv, quint32 half) {
  const Four32 half4 = Four32{} + half;
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    Four four;
    std::memcpy(&four, &sums[x], sizeof four);
    const Bytes16 res =
        __builtin_convertvector(((__builtin_convertvector(four, Four32) + half4) * inv) >> 24, Bytes16);
    std::memcpy(dst + x, &res, sizeof res);
  }
  const Quad32 half1 = Quad32{} + half;
  for (; x < count; ++x)
    dst[x] =
        word(__builtin_convertvector(((__builtin_convertvector(sums[x], Quad32) + half1) * inv) >> 24, Quad));
}

// A step down the columns: dst takes the means of sums, then each sum takes
// in's pixel and gives gone's.
void columnStepPlain(Quad* sums, quint32* dst, const quint32* in, const quint32* gone, int count, quint32 inv,
                     quint32 half) {
  const Four32 half4 = Four32{} + half;
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    Four sum;
    std::memcpy(&sum, &sums[x], sizeof sum);
    const Bytes16 res =
        __builtin_convertvector(((__builtin_convertvector(sum, Four32) + half4) * inv) >> 24, Bytes16);
    std::memcpy(dst + x, &res, sizeof res);
    Bytes16 a, b;
    std::memcpy(&a, in + x, sizeof a);
    std::memcpy(&b, gone + x, sizeof b);
    sum += __builtin_convertvector(a, Four) - __builtin_convertvector(b, Four);
    std::memcpy(&sums[x], &sum, sizeof sum);
  }
  meansPlain(sums + x, dst + x, count - x, inv, half);
  for (; x < count; ++x)
    sums[x] += channels(in + x) - channels(gone + x);
}

#if defined(__x86_64__)
// Four pixels' means from their sums, 16 bits a channel: the same
// arithmetic in 32-bit lanes, narrowed in order.
__attribute__((target("avx2"), always_inline)) inline __m128i meansOf4(__m256i sums, __m256i inv,
                                                                       __m256i half) {
  __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(sums));
  __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(sums, 1));
  lo = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_add_epi32(lo, half), inv), 24);
  hi = _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_add_epi32(hi, half), inv), 24);
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

__attribute__((target("avx2"))) void meansWide(const Quad* sums, quint32* dst, int count, quint32 inv,
                                               quint32 half) {
  const __m256i k = _mm256_set1_epi32(int(inv)), h = _mm256_set1_epi32(int(half));
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), meansOf4(s, k, h));
  }
  meansPlain(sums + x, dst + x, count - x, inv, half);
}

__attribute__((target("avx2"))) void columnStepWide(Quad* sums, quint32* dst, const quint32* in,
                                                    const quint32* gone, int count, quint32 inv,
                                                    quint32 half) {
  const __m256i k = _mm256_set1_epi32(int(inv)), h = _mm256_set1_epi32(int(half));
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), meansOf4(s, k, h));
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gone + x)));
    s = _mm256_sub_epi16(_mm256_add_epi16(s, a), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), s);
  }
  columnStepPlain(sums + x, dst + x, in + x, gone + x, count - x, inv, half);
}
#endif

// Along a row clear of its ends, from x on: sums takes count running sums
// of the 2r + 1 pixels about each, sum being the first; returns the next.
Pair runningSumsPlain(const quint32* in, int r, Quad* sums, int count, Pair sum, int x) {
  for (int i = 0; i < count; ++i, ++x) {
    std::memcpy(&sums[i], &sum, sizeof(Quad));
    sum += lane(in + x + r + 1) - lane(in + x - r);
  }
  return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) Pair runningSumsWide(const quint32* in, int r, Quad* sums, int count,
                                                     Pair sum, int x) {
  __m128i s;
  std::memcpy(&s, &sum, sizeof s);
  const quint32* add = in + x + r + 1;
  const quint32* gone = in + x - r;
  for (int i = 0; i < count; ++i) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(sums + i), s);
    const __m128i a = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(int(add[i])));
    const __m128i b = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(int(gone[i])));
    s = _mm_add_epi16(s, _mm_sub_epi16(a, b));
  }
  std::memcpy(&sum, &s, sizeof s);
  return sum;
}
#endif

using RunningSums = Pair (*)(const quint32*, int, Quad*, int, Pair, int);

RunningSums pickRunningSums() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return runningSumsWide;
#endif
  return runningSumsPlain;
}

using Means = void (*)(const Quad*, quint32*, int, quint32, quint32);
using ColumnStep = void (*)(Quad*, quint32*, const quint32*, const quint32*, int, quint32, quint32);

Means pickMeans() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return meansWide;
#endif
  return meansPlain;
}

ColumnStep pickColumnStep() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return columnStepWide;
#endif
  return columnStepPlain;
}

// The work buffers of boxBlur(), kept by the caller for all its passes: a
// thread-local's address would be looked up again at each use.
struct BoxBuffers {
  std::vector<quint32> tmp;
  std::vector<Quad> sums;
};

// One box pass of radius r, rows then columns, computed over out only: it
// reads img over out grown by r (edges extended), and leaves the pixels
// outside out as they were.
__attribute__((target_clones("avx2", "default"))) void boxBlur(QImage& img, int r, const QRect& out,
                                                               BoxBuffers& buffers) {
  const int w = img.width(), h = img.height();
  const int stride = int(img.bytesPerLine() / 4);
  auto* px = reinterpret_cast<quint32*>(img.bits());
  const auto n = quint32(2 * r + 1);
  std::vector<quint32>& tmp = buffers.tmp;
  if (r <= 0 || n > kMaxBox) {
    tmp.resize(size_t(stride) * h);
    for (int y = 0; y < h; ++y)
      boxLine(px + y * stride, tmp.data() + y * stride, w, 1, r);
    for (int x = 0; x < w; ++x)
      boxLine(tmp.data() + x, px + x, h, stride, r);
    return;
  }
  // The four channels of a pixel at once, along each row and then down all
  // the columns together; a lane holds the sum of up to 257 channels. The
  // rounded division by n as a multiplication: exact, and within 32 bits,
  // for boxes of up to kMaxBox pixels.
  const quint32 inv = ((quint32(1) << 24) + n - 1) / n;
  static const Means means = pickMeans();
  static const RunningSums runningSums = pickRunningSums();
  static const ColumnStep columnStep = pickColumnStep();
  const int x0 = out.left(), x1 = out.right() + 1;
  const int y0 = out.top(), y1 = out.bottom() + 1;
  const int ow = x1 - x0;
  // The rows the columns read: out's and r more either side, within img.
  const int top = std::max(0, y0 - r), bottom = std::min(h, y1 + r);
  tmp.resize(size_t(ow) * size_t(bottom - top));
  buffers.sums.resize(static_cast<size_t>(ow));
  quint32* const rows = tmp.data();
  Quad* const sums = buffers.sums.data();
  for (int y = top; y < bottom; ++y) {
    const quint32* in = px + y * stride;
    quint32* line = rows + size_t(y - top) * ow;
    // The running sums along the row, then their averages.
    Pair sum = {};
    for (int i = x0 - r; i <= x0 + r; ++i)
      sum += lane(in + std::clamp(i, 0, w - 1));
    // Clamped to the row only near its ends.
    const int inner0 = std::clamp(r, x0, x1), inner1 = std::clamp(w - 1 - r, inner0, x1);
    auto step = [&](int x) {
      std::memcpy(&sums[size_t(x - x0)], &sum, sizeof(Quad));
      sum += lane(in + std::min(x + r + 1, w - 1)) - lane(in + std::max(x - r, 0));
    };
    for (int x = x0; x < inner0; ++x)
      step(x);
    sum = runningSums(in, r, sums + (inner0 - x0), inner1 - inner0, sum, inner0);
    for (int x = inner1; x < x1; ++x)
      step(x);
    means(sums, line, ow, inv, n / 2);
  }
  std::fill(sums, sums + ow, Quad{});
  // Rows outside img repeat its edge. Past the rows kept (bottom below h) only the
  // last step's sums read, which nothing uses: clamped to the rows kept as well.
  auto row = [&](int y) { return rows + size_t(std::clamp(y, top, bottom - 1) - top) * ow; };
  for (int i = y0 - r; i <= y0 + r; ++i) {
    const quint32* in = row(i);
    for (int x = 0; x < ow; ++x)
      sums[size_t(x)] += channels(in + x);
  }
  // Down the columns.
  for (int y = y0; y < y1; ++y) {
    columnStep(sums, px + y * stride + x0, row(y + r + 1), row(y - r), ow, inv, n / 2);
  }
}

}  // namespace

double sigmaForRadius(double radius) {
  return radius > 0 ? radius * 0.57735 + 0.5 : 0;
}

int spread(double sigma) {
  return int(std::ceil(3 * sigma));
}

QImage gaussian(const QImage& src, double sigma) {
  QImage out;
  gaussian(src, sigma, out);
  return out;
}

void gaussian(const QImage& src, double sigma, QImage& out) {
  blurShrunk(out, sigma, src.devicePixelRatio(), shrinkFor(src, sigma, out, {}));
}

int shrinkFor(const QImage& src, double sigma, QImage& out, const RowRead& rowRead) {
  if (src.isNull()) {
    out = QImage();
    return 1;
  }
  const double pxSigma = sigma * src.devicePixelRatio();
  int factor = 1;
  if (pxSigma > kDirectSigma) factor = std::clamp(int(std::floor(pxSigma / kDirectSigma)), 1, kMaxFactor);
  // Opaque words read as premultiplied ones: those shrink without a converted copy.
  const bool words =
      src.format() == QImage::Format_ARGB32_Premultiplied || src.format() == QImage::Format_RGB32;
  if (factor > 1 && words) {
    shrink(src, factor, out, rowRead);
  } else if (factor > 1) {
    shrink(src.convertToFormat(QImage::Format_ARGB32_Premultiplied), factor, out, rowRead);
  } else {
    out = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The result outlives src, which may be a device's pixels read in place.
    if (out.constBits() == src.constBits()) out = out.copy();
    if (rowRead) {
      for (int y = 0; y < src.height(); ++y)
        rowRead(y, src.constScanLine(y));
    }
  }
  return factor;
}

void blurShrunk(QImage& img, double sigma, double dpr, int factor) {
  blurShrunk(img, sigma, dpr, factor, img.rect());
}

void blurShrunk(QImage& img, double sigma, double dpr, int factor, const QRect& need) {
  if (img.isNull()) return;
  const double pxSigma = sigma * dpr;
  const QRect wanted = need & img.rect();
  if (pxSigma > 0 && !wanted.isEmpty()) {
    // A shrunk picture holds one pixel per factor × factor block (the last ones partial).
    const std::array<int, kPasses> sizes = boxesFor(pxSigma / factor);
    // Each pass computes what the passes after it read: need grown by their radii.
    int reach = 0;
    for (int size : sizes)
      reach += (size - 1) / 2;
    thread_local BoxBuffers buffers;
    for (int size : sizes) {
      const int r = (size - 1) / 2;
      reach -= r;
      boxBlur(img, r, wanted.adjusted(-reach, -reach, reach, reach) & img.rect(), buffers);
    }
    release(buffers.tmp);
    release(buffers.sums);
  }
  img.setDevicePixelRatio(dpr / factor);
}

void shadow(QPainter& p, const QPainterPath& outline, const QColor& color, QPointF offset,
            double blurRadius) {
  if (color.alpha() == 0 || outline.isEmpty()) return;
  static QCache<QByteArray, QImage> cache(kShadowCacheKilobytes);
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
    // Drawn back at full size once: a frame then only blends it.
    const QImage small = gaussian(img, sigma);
    img.fill(Qt::transparent);
    {
      QPainter ip(&img);
      ip.setRenderHints(p.renderHints() | QPainter::SmoothPixmapTransform);
      ip.drawImage(QRectF(0, 0, bounds.width() + 2 * margin, bounds.height() + 2 * margin), small);
    }
    hit = new QImage(std::move(img));
    cache.insert(key, hit, int(std::max<qsizetype>(1, hit->sizeInBytes() / 1024)));
  }
  const QRectF target(QPointF(bounds.x() - margin + offset.x(), bounds.y() - margin + offset.y()),
                      QSizeF(hit->size()) / dpr);
  const QTransform& t = p.deviceTransform();
  const QPointF at = t.map(target.topLeft());
  // On whole device pixels at the picture's own scale it is only blended.
  if (t.type() <= QTransform::TxScale && t.m11() == dpr && t.m22() == dpr && at == QPointF(at.toPoint())) {
    p.drawImage(target.topLeft(), *hit);
    return;
  }
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, *hit);
  p.restore();
}

}  // namespace lk::blur
