#pragma once
// A view's drawing kept as a picture at the view's size and scale: drawn again
// only when its look changes, copied on every other paint.

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace lk {

template <typename Look>
class KeptPicture {
 public:
  // Draws through draw(painter) when the look differs from the kept one, then
  // copies the picture to the view's painter.
  template <typename Draw>
  void paint(QPainter& p, const QWidget& view, const Look& look, Draw&& draw) {
    if (!(look == _look) || _picture.isNull()) {
      const double dpr = view.devicePixelRatioF();
      _picture = QImage(QSize(int(std::ceil(view.width() * dpr)), int(std::ceil(view.height() * dpr))),
                        QImage::Format_ARGB32_Premultiplied);
      _picture.setDevicePixelRatio(dpr);
      _picture.fill(Qt::transparent);
      QPainter pp(&_picture);
      draw(pp);
      _look = look;
      ++_drawings;
    }
    p.drawImage(QPointF(0, 0), _picture);
  }
  // How often it drew (tests).
  int drawings() const { return _drawings; }

 private:
  QImage _picture;
  Look _look{};
  int _drawings = 0;
};

}  // namespace lk
