// A small drawing kept as a picture lands on the pixels a direct drawing covers,
// wherever it is placed and whatever it looks like.

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <vector>

#include "common/pixels.h"
#include "kit/kept_picture.h"

namespace lk {
namespace {

// A teardrop with a rim and a dot, antialiased, as a pin is drawn.
void drop(QPainter& p, QPointF tip, const QColor& fill) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.moveTo(tip);
  path.cubicTo(tip + QPointF(-6, -10), tip + QPointF(-12, -18), tip + QPointF(0, -30));
  path.cubicTo(tip + QPointF(12, -18), tip + QPointF(6, -10), tip);
  p.setPen(QPen(QColor(0, 0, 0, 60), 1));
  p.setBrush(fill);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 200));
  p.drawEllipse(tip + QPointF(0, -20), 4.3, 4.3);
  p.restore();
}

template <typename Draw>
QImage onGround(QPointF shift, Draw&& draw) {
  QImage out(QSize(80, 60), QImage::Format_RGB32);
  out.fill(QColor(70, 120, 60));
  QPainter p(&out);
  p.translate(shift);
  draw(p);
  return out;
}

TEST(KeptStampTest, CoversTheSamePixelsAtEveryPlaceAndLook) {
  struct Step {
    QPointF tip;
    QPointF shift;  // the painter's own offset, as a widget's in its window
    QColor fill;
  };
  const std::vector<Step> steps = {
      {{30, 40}, {0, 0}, QColor(229, 57, 53)},       {{30.5, 40.25}, {0, 0}, QColor(229, 57, 53)},
      {{30.75, 41.9}, {3, 2}, QColor(229, 57, 53)},  {{30, 40}, {0, 0}, QColor(229, 57, 53)},
      {{35, 43}, {0, 0}, QColor(229, 57, 53)},       {{35, 43}, {0.5, 0}, QColor(229, 57, 53)},
      {{35, 43}, {0, 0}, QColor(40, 90, 220, 120)},  {{35, 43}, {0, 0}, QColor(229, 57, 53)},
  };
  KeptStamp<QColor> kept;
  for (const Step& s : steps) {
    const QRectF box(s.tip.x() - 15, s.tip.y() - 33, 30, 36);
    const QImage want = onGround(s.shift, [&](QPainter& p) { drop(p, s.tip, s.fill); });
    const QImage got = onGround(s.shift, [&](QPainter& p) {
      kept.paint(p, box, s.fill, [&](QPainter& pp) { drop(pp, s.tip, s.fill); });
    });
    // A picture blended over the ground rounds apart by a level or two at most.
    EXPECT_LE(test::worstDifference(got, want), 2) << s.tip.x() << "," << s.tip.y() << " shifted " << s.shift.x();
  }
  // Drawn again only for a new look or a new fraction of a pixel.
  EXPECT_EQ(kept.drawings(), 7);
}

TEST(KeptStampTest, DrawsDirectlyThroughAScalingPainter) {
  KeptStamp<int> kept;
  const QImage want = onGround({}, [&](QPainter& p) {
    p.scale(1.5, 1.5);
    drop(p, {20, 35}, Qt::red);
  });
  const QImage got = onGround({}, [&](QPainter& p) {
    p.scale(1.5, 1.5);
    kept.paint(p, QRectF(5, 2, 30, 36), 1, [&](QPainter& pp) { drop(pp, {20, 35}, Qt::red); });
  });
  EXPECT_EQ(test::worstDifference(got, want), 0);
  EXPECT_EQ(kept.drawings(), 0);
}

}  // namespace
}  // namespace lk
