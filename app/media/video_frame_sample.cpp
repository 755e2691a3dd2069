// The frame sampler of video_frame.h, built into liblk_media.so (and the tests
// and benchmarks that make frames), since QVideoFrame lives in Qt Multimedia.

#include "media/video_frame.h"

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cmath>

namespace lk::video_frame {

namespace {

using Format = QVideoFrameFormat::PixelFormat;

// YUV to RGB with the video-range BT.601 integer weights toImage uses on the CPU.
inline QRgb fromYuv(int y, int u, int v) {
  const int uu = u - 128;
  const int vv = v - 128;
  const int yy = (y - 16) * 298;
  const int r = std::clamp((yy + 409 * vv + 128) >> 8, 0, 255);
  const int g = std::clamp((yy - 100 * uu - 208 * vv + 128) >> 8, 0, 255);
  const int b = std::clamp((yy + 516 * uu + 128) >> 8, 0, 255);
  return 0xff000000u | uint(r) << 16 | uint(g) << 8 | uint(b);
}

// A premultiplied pixel weighted by a coverage, rounded as the raster engine's
// DestinationIn does.
inline QRgb weighted(QRgb pixel, uint a) {
  quint64 t = ((quint64(pixel) | (quint64(pixel) << 24)) & 0x00ff00ff00ff00ffull) * a;
  t = (t + ((t >> 8) & 0x00ff00ff00ff00ffull) + 0x0080008000800080ull) >> 8;
  t &= 0x00ff00ff00ff00ffull;
  return uint(t) | uint(t >> 24);
}

// The source index of each of n output pixels along one axis, as the raster
// engine's unsmoothed scaling steps through the source: 16.16 fixed point from
// the middle of the first pixel, kept inside 0..limit-1.
void steps(std::vector<int>& out, int n, double start, double length, int limit) {
  out.resize(size_t(n));
  const int step = int(65536.0 / (double(n) / length));
  quint32 at = quint32(qint64(start * 65536)) + quint32(int(std::ceil(0.5 * step)) - 1);
  for (int i = 0; i < n; ++i) {
    out[size_t(i)] = std::clamp(int(at >> 16), 0, limit - 1);
    at += quint32(step);
  }
}

struct Plane {
  const uchar* bits = nullptr;
  int stride = 0;
  int rows = 0;  // rows the mapping holds
};

// Where the bytes of the 8-bit RGB formats are (alpha -1: none).
struct Bytes {
  int r, g, b, a;
  bool premultiplied;
};

bool rgbBytes(Format f, Bytes& out) {
  switch (f) {
    case Format::Format_ARGB8888:
      out = {1, 2, 3, 0, false};
      return true;
    case Format::Format_ARGB8888_Premultiplied:
      out = {1, 2, 3, 0, true};
      return true;
    case Format::Format_XRGB8888:
      out = {1, 2, 3, -1, true};
      return true;
    case Format::Format_BGRA8888:
      out = {2, 1, 0, 3, false};
      return true;
    case Format::Format_BGRA8888_Premultiplied:
      out = {2, 1, 0, 3, true};
      return true;
    case Format::Format_BGRX8888:
      out = {2, 1, 0, -1, true};
      return true;
    case Format::Format_ABGR8888:
      out = {3, 2, 1, 0, false};
      return true;
    case Format::Format_XBGR8888:
      out = {3, 2, 1, -1, true};
      return true;
    case Format::Format_RGBA8888:
      out = {0, 1, 2, 3, false};
      return true;
    case Format::Format_RGBX8888:
      out = {0, 1, 2, -1, true};
      return true;
    default:
      return false;
  }
}

// The output rows: fetch.row(y) finds the source row of output row y, and
// fetch.at(row, x, cx) answers its premultiplied pixel at column x (cx: the
// column's chroma sample or pair).
template <typename Fetch>
void fill(QImage& out, const std::vector<int>& xs, const std::vector<int>& cxs, const DiscMask* mask,
          Fetch&& fetch) {
  const int w = out.width();
  for (int y = 0; y < out.height(); ++y) {
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    auto row = fetch.row(y);
    if (!mask) {
      for (int x = 0; x < w; ++x)
        dst[x] = fetch.at(row, xs[size_t(x)], cxs[size_t(x)]);
      continue;
    }
    const uchar* cover = mask->row(y);
    for (int x = mask->begin(y), end = mask->end(y); x < end; ++x) {
      const QRgb c = fetch.at(row, xs[size_t(x)], cxs[size_t(x)]);
      dst[x] = cover[x] == 255 ? c : weighted(c, cover[x]);
    }
  }
}

// Y in one plane, U and V at half its width and height in their own or
// interleaved in one.
struct YuvPlanes {
  const std::vector<int>& ys;
  Plane y, u, v;
  int chromaStep;  // bytes between chroma samples of a row: 1 planar, 2 interleaved
  struct Row {
    const uchar* y;
    const uchar* u;
    const uchar* v;
  };
  Row row(int out) const {
    const int sy = ys[size_t(out)];
    const int cy = std::min(sy / 2, u.rows - 1);
    return {y.bits + size_t(sy) * size_t(y.stride), u.bits + size_t(cy) * size_t(u.stride),
            v.bits + size_t(cy) * size_t(v.stride)};
  }
  QRgb at(const Row& r, int sx, int cx) const {
    return fromYuv(r.y[sx], r.u[cx * chromaStep], r.v[cx * chromaStep]);
  }
};

// YUYV or UYVY: two pixels in four bytes.
struct Packed {
  const std::vector<int>& ys;
  Plane p;
  int y0, u, v;  // byte offsets in a pair
  const uchar* row(int out) const { return p.bits + size_t(ys[size_t(out)]) * size_t(p.stride); }
  QRgb at(const uchar* r, int sx, int pair) const {
    const uchar* q = r + 4 * pair;
    return fromYuv(q[y0 + 2 * (sx & 1)], q[u], q[v]);
  }
};

// AYUV: alpha, Y, U and V in four bytes.
struct Ayuv {
  const std::vector<int>& ys;
  Plane p;
  bool premultiplied;
  const uchar* row(int out) const { return p.bits + size_t(ys[size_t(out)]) * size_t(p.stride); }
  QRgb at(const uchar* r, int sx, int) const {
    const uchar* q = r + 4 * sx;
    const QRgb c = (fromYuv(q[1], q[2], q[3]) & 0x00ffffffu) | uint(q[0]) << 24;
    return premultiplied || q[0] == 255 ? c : qPremultiply(c);
  }
};

struct Rgb {
  const std::vector<int>& ys;
  Plane p;
  Bytes b;
  const uchar* row(int out) const { return p.bits + size_t(ys[size_t(out)]) * size_t(p.stride); }
  QRgb at(const uchar* r, int sx, int) const {
    const uchar* q = r + 4 * sx;
    if (b.a < 0) return 0xff000000u | uint(q[b.r]) << 16 | uint(q[b.g]) << 8 | uint(q[b.b]);
    const QRgb c = qRgba(q[b.r], q[b.g], q[b.b], q[b.a]);
    return b.premultiplied ? c : qPremultiply(c);
  }
};

Plane planeOf(const QVideoFrame& f, int i) {
  Plane p;
  p.bits = f.bits(i);
  p.stride = f.bytesPerLine(i);
  p.rows = p.stride > 0 ? f.mappedBytes(i) / p.stride : 0;
  return p;
}

}  // namespace

bool handles(const QVideoFrame& frame) {
  if (!frame.isValid() || frame.handleType() != QVideoFrame::NoHandle) return false;
  if (frame.size().isEmpty()) return false;
  const QVideoFrameFormat format = frame.surfaceFormat();
  if (frame.mirrored() || format.isMirrored() || frame.rotationAngle() != QVideoFrame::Rotation0 ||
      format.scanLineDirection() != QVideoFrameFormat::TopToBottom)
    return false;
  Bytes bytes{};
  switch (frame.pixelFormat()) {
    case Format::Format_NV12:
    case Format::Format_NV21:
    case Format::Format_YUV420P:
    case Format::Format_YV12:
    case Format::Format_YUYV:
    case Format::Format_UYVY:
    case Format::Format_AYUV:
    case Format::Format_AYUV_Premultiplied:
      return true;
    default:
      return rgbBytes(frame.pixelFormat(), bytes);
  }
}

bool sample(const QVideoFrame& frame, const QRectF& source, QSize size, QImage& out, const DiscMask* mask) {
  if (size.isEmpty() || !handles(frame) || source.isEmpty()) return false;
  if (mask && mask->size() != size) return false;
  QVideoFrame f = frame;
  if (!f.map(QVideoFrame::ReadOnly)) return false;
  const int w = f.width();
  const int h = f.height();
  const Format format = f.pixelFormat();
  const bool planar = format == Format::Format_YUV420P || format == Format::Format_YV12;
  const bool semi = format == Format::Format_NV12 || format == Format::Format_NV21;
  const int planes = planar ? 3 : semi ? 2 : 1;
  bool readable = f.planeCount() >= planes;
  Plane p[3];
  for (int i = 0; readable && i < planes; ++i) {
    p[i] = planeOf(f, i);
    readable = p[i].bits && p[i].rows > 0;
  }
  // The picture as far as the mapping holds it.
  const int rows = readable ? std::min(h, p[0].rows) : 0;
  if (!readable || rows <= 0) {
    f.unmap();
    return false;
  }

  thread_local std::vector<int> xs, ys, cxs;
  steps(xs, size.width(), source.left(), source.width(), w);
  steps(ys, size.height(), source.top(), source.height(), rows);
  cxs.resize(xs.size());
  if (out.size() != size || out.format() != QImage::Format_ARGB32_Premultiplied) {
    out = QImage(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
  }

  if (planar || semi) {
    Plane u = p[1], v = planar ? p[2] : p[1];
    if (format == Format::Format_YV12) std::swap(u, v);
    const int step = semi ? 2 : 1;
    if (semi) {
      v.bits += format == Format::Format_NV21 ? 0 : 1;
      u.bits += format == Format::Format_NV21 ? 1 : 0;
    }
    const int columns = std::min((w + 1) / 2, u.stride / step);
    u.rows = v.rows = std::min(u.rows, v.rows);
    for (size_t i = 0; i < xs.size(); ++i)
      cxs[i] = std::min(xs[i] / 2, columns - 1);
    fill(out, xs, cxs, mask, YuvPlanes{ys, p[0], u, v, step});
  } else if (format == Format::Format_YUYV || format == Format::Format_UYVY) {
    const int pairs = std::min((w + 1) / 2, p[0].stride / 4);
    for (size_t i = 0; i < xs.size(); ++i) {
      cxs[i] = std::min(xs[i] / 2, pairs - 1);
      xs[i] = cxs[i] * 2 + (xs[i] & 1);  // the pixel's own half of its pair
    }
    const bool yuyv = format == Format::Format_YUYV;
    fill(out, xs, cxs, mask, Packed{ys, p[0], yuyv ? 0 : 1, yuyv ? 1 : 0, yuyv ? 3 : 2});
  } else {
    const int columns = std::min(w, p[0].stride / 4);
    for (size_t i = 0; i < xs.size(); ++i)
      xs[i] = std::min(xs[i], columns - 1);
    Bytes bytes{};
    if (rgbBytes(format, bytes))
      fill(out, xs, cxs, mask, Rgb{ys, p[0], bytes});
    else
      fill(out, xs, cxs, mask, Ayuv{ys, p[0], format == Format::Format_AYUV_Premultiplied});
  }
  f.unmap();
  return true;
}

}  // namespace lk::video_frame
