/*
 * Cuts a solid fill into strips that meet on whole device rows, and makes one ordinary fill where
 * the transform or antialiasing rules strips out.
 */
#include "kit/paint_bands.h"

#include <algorithm>
#include <cmath>

namespace lk::paint_bands {

namespace {

bool whole(double v) {
  return v == std::floor(v);
}

}  // namespace

int bandRows(const QPainter& p, int deviceRows) {
  const QTransform t = p.deviceTransform();
  if (t.type() > QTransform::TxScale || !whole(t.dx()) || !whole(t.dy()) || !whole(t.m11()) ||
      !whole(t.m22()) || t.m11() < 1 || t.m22() < 1)
    return 0;
  // At a scale of 2, 24 device rows make 12 logical ones; a band never drops below one.
  return std::max(1, deviceRows / int(t.m22()));
}

void fillRect(QPainter& p, const QRect& r, const QColor& color) {
  const int rows = p.testRenderHint(QPainter::Antialiasing) ? 0 : bandRows(p, kFillRows);
  if (rows <= 0 || r.height() <= rows) {
    p.fillRect(r, color);
    return;
  }
  // The last strip is cut short: 50 rows in bands of 24 become 24, 24 and 2.
  for (int y = r.top(); y <= r.bottom(); y += rows)
    p.fillRect(QRect(r.left(), y, r.width(), std::min(rows, r.bottom() + 1 - y)), color);
}

}  // namespace lk::paint_bands
