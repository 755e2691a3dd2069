#pragma once
// A widget that paints itself as a rounded rectangle of one colour.

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace lk {

class RoundedFill : public QWidget {
 public:
  RoundedFill(qreal radius, QColor colour, QWidget* parent = nullptr)
      : QWidget(parent), _radius(radius), _colour(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _radius, _radius);
    p.fillPath(path, _colour);
  }

 private:
  qreal _radius;
  QColor _colour;
};

}  // namespace lk
