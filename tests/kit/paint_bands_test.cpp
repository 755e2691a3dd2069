// Band-by-band fills give the pixels of the plain fills they stand for: at
// whole and fractional pixel ratios, offset, under a clip that cuts rows.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRegion>

#include <functional>

#include "kit/paint_bands.h"

namespace lk::test {
namespace {

// One painting setup, shared by the plain and the banded drawing of a comparison; paintWith turns
// it into an image.
struct Case {
  const char* name;
  double dpr;
  QPoint offset;
  bool holedClip;
};

const Case kCases[] = {
    {"plain", 1, {0, 0}, false},
    {"offset", 1, {3, 7}, false},
    {"double", 2, {0, 0}, false},
    {"double offset", 2, {5, 11}, false},
    {"fractional", 1.5, {3, 7}, false},
    {"holed clip", 1, {3, 7}, true},
    {"holed clip double", 2, {0, 0}, true},
};

// A background with a gradient under the fill, so every blend shows.
QImage paintWith(const Case& c, const std::function<void(QPainter&)>& paint) {
  // In device pixels: at ratio 1.5 this is 630 by 540. The ratios in kCases give whole sizes, so
  // the cast cuts nothing off.
  QImage image(int(420 * c.dpr), int(360 * c.dpr), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(c.dpr);
  QPainter p(&image);
  QLinearGradient g(0, 0, 420, 360);
  g.setColorAt(0, QColor(20, 120, 200));
  g.setColorAt(1, QColor(230, 90, 40));
  p.fillRect(QRect(0, 0, 420, 360), g);
  // Must come before the clip, which is read in the painter's coordinates: with offset (3, 7) the
  // hole starts at (53, 27).
  p.translate(c.offset);
  // The hole spans x 50 to 79 and y 20 to 319, so rows beside it fall into two pieces while those
  // above and below stay whole.
  if (c.holedClip) p.setClipRegion(QRegion(0, 0, 400, 340) - QRegion(50, 20, 30, 300));
  paint(p);
  p.end();
  return image;
}

TEST(PaintBandsTest, FilledRectangleHasThePlainFillsPixels) {
  // Translucent (alpha 199 of 255), so a row filled twice where bands meet would differ from the
  // plain fill, as would a row left out.
  const QColor bar(0x30, 0x30, 0x34, 0xC7);
  for (const Case& c : kCases) {
    for (const QRect r : {QRect(0, 0, 400, 340), QRect(10, 5, 200, 97), QRect(0, 0, 400, 12)}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << r.height() << " rows");
      const QImage plain = paintWith(c, [&](QPainter& p) { p.fillRect(r, bar); });
      const QImage banded = paintWith(c, [&](QPainter& p) { paint_bands::fillRect(p, r, bar); });
      EXPECT_EQ(banded, plain);
    }
  }
}

TEST(PaintBandsTest, AntialiasedShapeHasThePlainDrawingsPixels) {
  const QColor tint(10, 20, 30, 31);
  for (const Case& c : kCases) {
    // Fractional edges give partly covered pixels, which would show a band boundary that blends
    // them twice.
    for (const QRectF r :
         {QRectF(3, 3.5, 97.3, 30), QRectF(1, 1, 38, 38), QRectF(20.25, 10.5, 300, 290.75)}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << r.height() << " rows");
      auto draw = [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(r, 10, 10);
      };
      const QImage plain = paintWith(c, draw);
      const QImage banded = paintWith(c, [&](QPainter& p) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        // The callback draws the whole shape, not a slice, so keeping the drawing within a band is
        // up to inBands.
        paint_bands::inBands(p, r, [&] { p.drawRoundedRect(r, 10, 10); });
        // The painter comes back with the clip it had.
        EXPECT_EQ(p.hasClipping(), c.holedClip);
      });
      EXPECT_EQ(banded, plain);
    }
  }
}

}  // namespace
}  // namespace lk::test
