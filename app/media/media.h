#pragma once
// Small shared helpers of the media views: lengths on screen.

#include <QString>
#include <QtGlobal>

namespace lk::media {

// A length in milliseconds as "m:ss": whole seconds to the nearest one
// (halves up), minutes unpadded and never wrapped into hours. A negative
// length is "0:00".
QString clock(qint64 ms);

}  // namespace lk::media
