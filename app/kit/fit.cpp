/*
 * Turns a fit mode into one scale per axis, then centres the scaled picture on the box, which it
 * may overhang.
 */
#include "kit/fit.h"

#include <algorithm>

namespace lk::fit {

QRectF place(const QSizeF& source, const QRectF& box, BoxFit fit) {
  // Keeps the divisions below from a zero width or height.
  if (source.isEmpty() || box.isEmpty()) return {};
  const double sx = box.width() / source.width();
  const double sy = box.height() / source.height();
  double scaleX = 1, scaleY = 1;
  switch (fit) {
    case BoxFit::contain:
      scaleX = scaleY = std::min(sx, sy);
      break;
    case BoxFit::cover:
      // A 200×100 picture in a 100×100 box takes scale 1, not 0.5, and overhangs by 50 left and
      // right.
      scaleX = scaleY = std::max(sx, sy);
      break;
    case BoxFit::fill:
      scaleX = sx;
      scaleY = sy;
      break;
    case BoxFit::fitWidth:
      scaleX = scaleY = sx;
      break;
    case BoxFit::fitHeight:
      scaleX = scaleY = sy;
      break;
    case BoxFit::none:
      break;
    case BoxFit::scaleDown:
      scaleX = scaleY = std::min(1.0, std::min(sx, sy));
      break;
  }
  const QSizeF size(source.width() * scaleX, source.height() * scaleY);
  return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                size.height());
}

}  // namespace lk::fit
