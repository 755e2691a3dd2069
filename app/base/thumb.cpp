/*
 * Makes smaller JPEG copies of pictures, either within a pixel limit or within a byte budget.
 * Bytes go through readHeader for size and frame count, through decodeOpaque for scaled pixels on
 * white, and then through encode. HEIF data takes its own path through heif::read, the rest goes
 * through QImageReader. The coroutines put this work on workers() and turn exceptions into empty
 * results there, while headerSize, decodeScaled and _encodeJpg run on the calling thread.
 */
#include "base/thumb.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <utility>

#include <qcoro/qcorofuture.h>

#include "base/heif.h"
#include "base/workers.h"

namespace lk::thumb {

namespace {

// Both lists fall, and all qualities are tried at one side before the next: 192 at quality 22
// comes before 160 at quality 52.
constexpr int kRadioSides[] = {192, 160, 128, 104, 80};
constexpr int kRadioQualities[] = {52, 40, 30, 22};

struct Header {
  QSize size;
  int frames = 0;
};

// Size and frame count from the header, without decoding the pixels.
Header readHeader(const QByteArray& bytes) {
  if (heif::isHeif(bytes)) return {heif::read(bytes, false, kMaxPixels).size, 1};
  // QBuffer wants a non-const array; the copy shares its data, as nothing writes to it.
  QByteArray data = bytes;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  Header header;
  header.size = reader.size();
  if (!header.size.isValid()) {
    // A format without a size in its header: the pixels tell.
    const QImage image = reader.read();
    // The default header has an invalid size, which callers take as unreadable.
    if (image.isNull()) return {};
    header.size = image.size();
    header.frames = 1;
    return header;
  }
  // imageCount() can be 0 or negative when the format has no animation or the count fails; that
  // passes as one frame.
  header.frames = qMax(1, reader.imageCount());
  return header;
}

// The first frame at the target size (the decoder scales), composited on
// white when it has transparency, in the decoder's own format.
QImage decodeOpaque(const QByteArray& bytes, QSize target, QString* error = nullptr) {
  QImage image;
  if (heif::isHeif(bytes)) {
    image = heif::read(bytes, true, kMaxPixels).image;
    // This path decodes at full size first, so the scaling follows here.
    if (!image.isNull() && image.size() != target)
      image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull() && error) *error = QStringLiteral("Unable to read image data");
  } else {
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The turn comes after the scaling, so target is in the header's orientation: a target of
    // 1600x1200 with a quarter turn comes out as 1200x1600.
    reader.setAutoTransform(true);
    reader.setScaledSize(target);
    image = reader.read();
    if (image.isNull() && error) *error = reader.errorString();
  }
  if (image.isNull()) return {};
  if (image.hasAlphaChannel()) {
    // RGB32 has no alpha channel, and JPEG could not keep one.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    // The painter has to let go of the image before it is moved from.
    painter.end();
    image = std::move(flat);
  }
  return image;
}

// The same as rows of RGBA pixels.
QImage decodeAt(const QByteArray& bytes, QSize target) {
  const QImage image = decodeOpaque(bytes, target);
  if (image.isNull()) return {};
  return image.convertToFormat(QImage::Format_RGBA8888);
}

JpgJob jobOf(const QImage& rgba, int quality) {
  JpgJob job;
  // Taken from the image, not from the target, as a quarter turn swaps the sides.
  job.width = rgba.width();
  job.height = rgba.height();
  job.quality = quality;
  job.rgba.resize(qsizetype(job.width) * job.height * 4);
  // Copied row by row because a QImage's rows may be padded, while the job's rows are exactly
  // width * 4 bytes apart.
  for (int y = 0; y < job.height; ++y)
    memcpy(job.rgba.data() + qsizetype(y) * job.width * 4, rgba.constScanLine(y), size_t(job.width) * 4);
  return job;
}

QByteArray encode(const QImage& image, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPG", quality)) return {};
  return out;
}

int nearest(double v) {
  return int(std::lround(v));
}

// Decodes once for each side, from the original bytes, and returns the first JPEG that fits. An
// unreadable header gives no sizes, so the loop does not run and the answer is nothing.
std::optional<QByteArray> radioThumbNow(const QByteArray& bytes, qsizetype maxBytes) {
  const QSize size = readHeader(bytes).size;
  for (const QSize target : radioSizes(size)) {
    const QImage image = decodeAt(bytes, target);
    if (image.isNull()) return std::nullopt;
    for (const int quality : kRadioQualities) {
      const QByteArray jpg = encode(image, quality);
      if (jpg.isEmpty()) return std::nullopt;
      if (jpg.size() <= maxBytes) return jpg;
    }
  }
  return std::nullopt;
}

}  // namespace

QByteArray _encodeJpg(const JpgJob& job) {
  // The image below reads straight from this buffer, so a buffer shorter than its rows would be
  // read past its end.
  if (job.width < 1 || job.height < 1 || job.rgba.size() < qsizetype(job.width) * job.height * 4) return {};
  // A view without a copy: job.rgba has to outlive it, which holds as encode finishes before the
  // return.
  const QImage image(reinterpret_cast<const uchar*>(job.rgba.constData()), job.width, job.height,
                     job.width * 4, QImage::Format_RGBA8888);
  return encode(image, job.quality);
}

QList<QSize> radioSizes(QSize picture) {
  QList<QSize> out;
  const int w = picture.width();
  const int h = picture.height();
  if (w < 1 || h < 1) return out;
  for (const int side : kRadioSides) {
    const double scale = double(side) / qMax(w, h);
    // Never enlarges: 4000x3000 gives 192x144 first, while 100x50 stays 100x50 for four sides and
    // ends at 80x40. The lower bound keeps thin strips alive: 4000x5 at 192 would round to a
    // height of 0. Repeated sizes stay in the list.
    out.append(QSize(qBound(1, nearest(w * scale), w), qBound(1, nearest(h * scale), h)));
  }
  return out;
}

QSize headerSize(const QByteArray& bytes) {
  return readHeader(bytes).size;
}

QImage decodeScaled(const QByteArray& bytes, QSize target, QString* error) {
  return decodeOpaque(bytes, target, error);
}

QCoro::Task<QByteArray> encodeJpgOnWorker(JpgJob job) {
  QFuture<QByteArray> encoding = QtConcurrent::run(workers(), [job = std::move(job)]() noexcept {
    try {
      return _encodeJpg(job);
    } catch (...) {
      return QByteArray();  // not encoded
    }
  });
  co_return co_await encoding;
}

QCoro::Task<std::optional<QByteArray>> shrinkPhoto(QByteArray bytes) {
  // The workers catch their own failures: an exception must not cross co_await here.
  // Futures are named: GCC 12 destroys a temporary lambda inside co_await twice.
  QFuture<Header> reading = QtConcurrent::run(workers(), [bytes]() noexcept {
    try {
      return readHeader(bytes);
    } catch (...) {
      return Header{};  // unreadable: left as it is
    }
  });
  const Header header = co_await reading;
  const int w = header.size.width();
  const int h = header.size.height();
  // Only the first frame is decoded later, so an animation would lose its movement.
  if (w < 1 || h < 1 || header.frames > 1) co_return std::nullopt;
  const int longest = qMax(w, h);
  // Both limits must hold for a photo to be left alone: 1200x900 at 700000 bytes is encoded again
  // at its own size.
  if (longest <= kShrinkSide && bytes.size() <= kShrinkBytes) co_return std::nullopt;
  const double scale = longest > kShrinkSide ? double(kShrinkSide) / longest : 1.0;
  // 4000x3000 has the scale 0.4 and becomes 1600x1200; at 5000x1 the height would round to 0 and
  // is held at 1.
  const QSize target(qMax(1, nearest(w * scale)), qMax(1, nearest(h * scale)));

  QFuture<std::optional<JpgJob>> decoding =
      QtConcurrent::run(workers(), [bytes, target]() noexcept -> std::optional<JpgJob> {
        try {
          const QImage image = decodeAt(bytes, target);
          if (image.isNull()) return std::nullopt;
          return jobOf(image, kShrinkQuality);
        } catch (...) {
          return std::nullopt;  // undecodable: left as it is
        }
      });
  std::optional<JpgJob> job = co_await decoding;
  if (!job) co_return std::nullopt;
  QFuture<QByteArray> encoding = QtConcurrent::run(workers(), [job = std::move(*job)]() noexcept {
    try {
      return _encodeJpg(job);
    } catch (...) {
      return QByteArray();  // not encoded: left as it is
    }
  });
  const QByteArray jpg = co_await encoding;
  // Encoding an already strongly compressed photo again can make it larger; the caller then keeps
  // its own bytes.
  if (jpg.isEmpty() || jpg.size() >= bytes.size()) co_return std::nullopt;
  co_return jpg;
}

QCoro::Task<std::optional<QByteArray>> radioThumb(QByteArray bytes, qsizetype maxBytes) {
  // The whole search is one task, so the caller is suspended once however many sizes are tried.
  QFuture<std::optional<QByteArray>> making =
      QtConcurrent::run(workers(), [bytes, maxBytes]() noexcept -> std::optional<QByteArray> {
        try {
          return radioThumbNow(bytes, maxBytes);
        } catch (...) {
          return std::nullopt;  // undecodable: no thumbnail
        }
      });
  co_return co_await making;
}

}  // namespace lk::thumb
