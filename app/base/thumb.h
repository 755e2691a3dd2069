#pragma once
// Smaller JPEG copies of pictures: the photo shrunk before upload, and the tiny
// picture that travels over the radio. Decoding and encoding run on a worker
// thread; both functions answer nothing instead of failing.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace lk::thumb {

inline constexpr int kShrinkSide = 1600;
inline constexpr qsizetype kShrinkBytes = 614400;
inline constexpr int kShrinkQuality = 84;
// Pictures above this many pixels are refused before decoding.
inline constexpr qint64 kMaxPixels = 128ll * 1024 * 1024 / 4;

// What the worker encodes: rows of RGBA pixels without gaps.
struct JpgJob {
  QByteArray rgba;
  int width = 0;
  int height = 0;
  int quality = kShrinkQuality;
};

// JPEG bytes of the job's pixels; empty when encoding fails.
QByteArray _encodeJpg(const JpgJob& job);

// The photo with its long side at most 1600 pixels as JPEG quality 84, or
// nothing when it is animated, already small and light, unreadable, or would
// not get smaller.
QCoro::Task<std::optional<QByteArray>> shrinkPhoto(QByteArray bytes);

// A JPEG of at most maxBytes bytes, trying the long sides 192, 160, 128, 104
// and 80 pixels at the qualities 52, 40, 30 and 22; nothing when none fits.
QCoro::Task<std::optional<QByteArray>> radioThumb(QByteArray bytes, qsizetype maxBytes);

// The sizes that radioThumb tries for a picture of this size, in order.
QList<QSize> radioSizes(QSize picture);

// The first frame's size as its header tells it (HEIC/HEIF through libheif),
// before any EXIF turn; invalid when unreadable.
QSize headerSize(const QByteArray& bytes);

// The first frame decoded once at the target size (the decoder scales),
// upright by its EXIF orientation, on white where transparent, in the
// decoder's own pixel format. Null on failure, with the decoder's reason in
// *error when given.
QImage decodeScaled(const QByteArray& bytes, QSize target, QString* error = nullptr);

// The job's JPEG on the worker thread; empty when encoding fails.
QCoro::Task<QByteArray> encodeJpgOnWorker(JpgJob job);

}  // namespace lk::thumb
