#pragma once
// The length of an audio file, probed with GStreamer in liblk_gst.so.

#include <QString>

#include <qcoro/qcorotask.h>

namespace lk::audio_length {

inline constexpr qint64 kLimitMs = 8000;

// The length of an audio file in ms, 0 when it cannot be read within kLimitMs.
QCoro::Task<qint64> of(QString path);

}  // namespace lk::audio_length
