/*
 * Works out two shapes for small video views: the coverage of an antialiased disc, row by row, and
 * the centred part of a picture that fills a box.
 */
#include "media/video_frame.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace lk::video_frame {

DiscMask::DiscMask(QSize size) : _size(size) {
  if (size.isEmpty()) {
    _size = {};
    return;
  }
  QImage disc(size, QImage::Format_ARGB32_Premultiplied);
  disc.fill(Qt::transparent);
  {
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawEllipse(QRectF(QPointF(0, 0), QSizeF(size)));
  }
  _alpha.resize(size_t(size.width()) * size_t(size.height()));
  _spans.resize(size_t(size.height()));
  for (int y = 0; y < size.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(disc.constScanLine(y));
    uchar* a = _alpha.data() + size_t(y) * size_t(size.width());
    int first = size.width(), last = -1;
    for (int x = 0; x < size.width(); ++x) {
      a[x] = uchar(qAlpha(line[x]));
      if (a[x]) {
        first = std::min(first, x);
        last = x;
      }
    }
    // A row without coverage gets the span 0..0, so a loop from begin to end does nothing there.
    _spans[size_t(y)] = last < 0 ? std::pair(0, 0) : std::pair(first, last + 1);
  }
}

QRectF coverSource(QSizeF picture, QSizeF box) {
  if (picture.isEmpty() || box.isEmpty()) return {};
  // The larger scale fills both sides: a 400x200 picture in a 100x100 box scales by 0.5, so
  // 200x200 is shown, from x 100.
  const double scale = std::max(box.width() / picture.width(), box.height() / picture.height());
  const QSizeF shown(box.width() / scale, box.height() / scale);
  return {(picture.width() - shown.width()) / 2, (picture.height() - shown.height()) / 2, shown.width(),
          shown.height()};
}

}  // namespace lk::video_frame
