#pragma once
// A picture of a fill, for layers composed once per size and redrawn as they are.

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSize>

namespace lk {

// A transparent premultiplied picture of px device pixels at dpr with brush
// filled over box (logical coordinates).
inline QImage fillPicture(QSize px, qreal dpr, const QRectF& box, const QBrush& brush) {
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  QPainter(&img).fillRect(box, brush);
  return img;
}

}  // namespace lk
