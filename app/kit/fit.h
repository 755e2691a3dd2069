#pragma once
// How a picture of one size is placed into a box of another.

#include <QRectF>
#include <QSizeF>

namespace lk {

enum class BoxFit { contain, cover, fill, fitWidth, fitHeight, none, scaleDown };

namespace fit {

// The rectangle, centred in box, that a picture of size `source` is drawn into.
QRectF place(const QSizeF& source, const QRectF& box, BoxFit fit);

}  // namespace fit

}  // namespace lk
