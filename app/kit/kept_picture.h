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

namespace lk {

// The ringed disc of a round button (its rect inset half a pixel, a 1 px rim
// over the fill, an optional shade over both), kept per look: an
// antialiased ellipse costs a hundred times the copy of its picture.
struct DiscLook {
  QSize size;
  double dpr = 0;
  QColor rim, fill, shade;
  bool operator==(const DiscLook&) const = default;
};

inline void paintDisc(QPainter& p, const QWidget& view, KeptPicture<DiscLook>& kept, const QColor& rim,
                      const QColor& fill, const QColor& shade = {}) {
  const DiscLook look{view.size(), view.devicePixelRatioF(), rim, fill, shade};
  kept.paint(p, view, look, [&](QPainter& pp) {
    pp.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(QPointF(0, 0), QSizeF(look.size)).adjusted(0.5, 0.5, -0.5, -0.5);
    pp.setPen(QPen(rim, 1));
    pp.setBrush(fill);
    pp.drawEllipse(box);
    if (shade.isValid()) {
      pp.setPen(Qt::NoPen);
      pp.setBrush(shade);
      pp.drawEllipse(box);
    }
  });
}

}  // namespace lk

namespace lk {

// A small drawing kept as a picture per look and copied to where it is drawn.
// The place's fraction of a pixel is drawn into the picture, so a copy covers
// the pixels a direct drawing would; a painter that scales or turns draws directly.
template <typename Look>
class KeptStamp {
 public:
  // box: what the drawing covers, antialiasing included, in the painter's coordinates.
  template <typename Draw>
  void paint(QPainter& p, const QRectF& box, const Look& look, Draw&& draw) {
    const QTransform& t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || box.isEmpty()) {
      draw(p);
      return;
    }
    const QPointF at = box.topLeft() + QPointF(t.dx(), t.dy());
    const QPointF origin(std::floor(at.x()), std::floor(at.y()));
    const QPointF phase = at - origin;
    const QSize size(int(std::ceil(box.width() + phase.x())), int(std::ceil(box.height() + phase.y())));
    if (_picture.isNull() || !(look == _look) || phase != _phase || size != _picture.size() ||
        box.size() != _box) {
      _picture = QImage(size, QImage::Format_ARGB32_Premultiplied);
      _picture.fill(Qt::transparent);
      QPainter pp(&_picture);
      pp.translate(phase - box.topLeft());
      draw(pp);
      _look = look;
      _phase = phase;
      _box = box.size();
      ++_drawings;
    }
    p.drawImage(origin - QPointF(t.dx(), t.dy()), _picture);
  }
  // How often it drew (tests).
  int drawings() const { return _drawings; }

 private:
  QImage _picture;
  Look _look{};
  QPointF _phase;
  QSizeF _box;
  int _drawings = 0;
};

}  // namespace lk
