// Loading placeholders: the fixed geometry of the rows and bubbles, the
// shimmer that stands still while animations are off, and its pixels.

#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "kit/motion.h"
#include "kit/skeleton.h"
#include "kit/theme.h"

namespace lk {
namespace {

QList<Bone*> bonesOf(QWidget* w) {
  QList<Bone*> out = w->findChildren<Bone*>();
  return out;
}

TEST(Skeleton, ChatRowsVaryInAFixedWay) {
  const struct {
    int row;
    int name;
    double preview;
  } cases[] = {{0, 90, 0.55}, {1, 127, 0.68}, {2, 94, 0.81}, {3, 131, 0.59}};
  for (const auto& c : cases) {
    EXPECT_EQ(ChatRowsSkeleton::nameWidth(c.row), c.name) << c.row;
    EXPECT_NEAR(ChatRowsSkeleton::previewFraction(c.row), c.preview, 1e-9) << c.row;
  }
}

TEST(Skeleton, ChatRowsAreLaidOutAsTheListWillBe) {
  ChatRowsSkeleton rows(4);
  rows.resize(400, 4 * ChatRowsSkeleton::kRowHeight);
  rows.show();
  test::processEvents();
  const QList<Bone*> bones = bonesOf(&rows);
  ASSERT_EQ(bones.size(), 16);
  const int column = 400 - 16 - (16 + 54 + 12);
  const int names[] = {90, 127, 94, 131};
  const double previews[] = {0.55, 0.68, 0.81, 0.59};
  for (int i = 0; i < 4; ++i) {
    const Bone* avatar = bones[i * 4];
    EXPECT_EQ(avatar->geometry(), QRect(16, i * 72 + 9, 54, 54)) << i;
    EXPECT_DOUBLE_EQ(avatar->radius(), 27);
    EXPECT_EQ(bones[i * 4 + 1]->width(), names[i]) << i;
    EXPECT_EQ(bones[i * 4 + 1]->height(), 14);
    EXPECT_EQ(bones[i * 4 + 2]->size(), QSize(34, 11));
    EXPECT_EQ(bones[i * 4 + 2]->geometry().right() + 1, 400 - 16);  // the time sits at the far right
    EXPECT_EQ(bones[i * 4 + 3]->width(), qRound(previews[i] * column)) << i;
    EXPECT_EQ(bones[i * 4 + 3]->y() - bones[i * 4 + 1]->geometry().bottom() - 1, 10);
  }
}

TEST(Skeleton, BubblesFollowTheWidthAndStackAtTheBottom) {
  EXPECT_EQ(MessagesSkeleton::bubbleWidth(4, 300), 96);
  EXPECT_EQ(MessagesSkeleton::bubbleWidth(1, 300), 114);
  EXPECT_EQ(MessagesSkeleton::bubbleWidth(3, 1000), 420);
  EXPECT_EQ(MessagesSkeleton::bubbleWidth(4, 100), 80);
  MessagesSkeleton view;
  view.resize(300, 500);
  view.show();
  test::processEvents();
  const QList<Bone*> bones = bonesOf(&view);
  ASSERT_EQ(bones.size(), 7);
  EXPECT_EQ(bones[4]->width(), 96);
  EXPECT_EQ(bones[4]->geometry().right(), 299);  // the user's own bubble sits right
  EXPECT_EQ(bones[1]->width(), 114);
  EXPECT_EQ(bones[1]->x(), 0);
  EXPECT_EQ(bones[6]->geometry().bottom(), 500 - 3 - 1);
  for (int i = 1; i < 7; ++i)
    EXPECT_EQ(bones[i]->y() - bones[i - 1]->geometry().bottom() - 1, 6) << i;
  EXPECT_EQ(bones[3]->height(), 58);
}

TEST(Skeleton, ShimmerColoursAndSweep) {
  const auto dark = Shimmer::colors(true);
  EXPECT_EQ(dark.base, QColor(255, 255, 255, 18));
  EXPECT_EQ(dark.highlight, QColor(255, 255, 255, 33));
  const auto light = Shimmer::colors(false);
  // In the light theme the highlight is lighter: less black over the page.
  EXPECT_LT(light.highlight.alpha(), light.base.alpha());
  const std::pair<double, std::array<double, 3>> cases[] = {{0.0, {0, 0, 0}},
                                                            {0.25, {0, 0, 0.25}},
                                                            {0.5, {0.25, 0.5, 0.75}},
                                                            {0.75, {0.75, 1, 1}},
                                                            {1.0, {1, 1, 1}}};
  for (const auto& [t, stops] : cases) {
    const auto s = Shimmer::stops(t);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(s[size_t(i)], stops[size_t(i)], 1e-9) << t;
  }
}

TEST(Skeleton, ShimmerStandsStillWhileAnimationsAreOff) {
  test::ScopedClock clock;
  QWidget root;
  auto* rows = new ChatRowsSkeleton(2, &root);
  root.show();
  Shimmer* shimmer = rows->shimmer();
  EXPECT_TRUE(shimmer->isRunning());
  clock.advance(350);
  const double moving = shimmer->value();
  EXPECT_NEAR(moving, 0.25, 0.02);
  motion::setAnimationsEnabled(&root, false);
  EXPECT_FALSE(shimmer->isRunning());
  clock.advance(700);
  EXPECT_DOUBLE_EQ(shimmer->value(), moving);
  motion::setAnimationsEnabled(&root, true);
  EXPECT_TRUE(shimmer->isRunning());
  clock.advance(350);
  EXPECT_NEAR(shimmer->value(), moving + 0.25, 0.02);
  // It repeats every 1400 ms.
  clock.advance(1400);
  EXPECT_NEAR(shimmer->value(), moving + 0.25, 0.02);
}

TEST(Skeleton, OnlyTheBonesShowTheShimmer) {
  test::ScopedClock clock;
  QWidget root;
  root.setAutoFillBackground(true);
  QPalette pal = root.palette();
  pal.setColor(QPalette::Window, Qt::black);
  root.setPalette(pal);
  root.resize(400, 200);
  auto* rows = new ChatRowsSkeleton(2, &root);
  rows->setGeometry(root.rect());
  root.show();
  test::processEvents();
  const QImage shot = root.grab().toImage();
  const QColor inBone = shot.pixelColor(16 + 27, 9 + 27);
  const QColor between = shot.pixelColor(16 + 54 + 6, 9 + 27);
  EXPECT_GT(inBone.red(), 10);  // white at 7 % (or more) over black
  EXPECT_LT(inBone.red(), 40);
  EXPECT_EQ(between, QColor(Qt::black));
}

// The shimmer copies a shape that repeats down the column from one fill of it:
// its pixels are those of every shape filled where it stands, in both themes,
// at either pixel ratio and over a busy page.
TEST(Skeleton, ShimmerPaintsEveryBoneAsOneFillWould) {
  test::ScopedClock clock;
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    for (const qreal ratio : {1.0, 2.0}) {
      QWidget root;
      ThemeController themes;
      themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
      themes.setMode(mode);
      themes.settle();
      themes.attach(&root);
      root.resize(380, 5 * ChatRowsSkeleton::kRowHeight + 20);
      auto* rows = new ChatRowsSkeleton(5, &root);
      rows->setGeometry(3, 7, 370, 5 * ChatRowsSkeleton::kRowHeight);
      root.show();
      clock.advance(490);  // mid-sweep: the gradient changes across every bone
      test::processEvents();
      Shimmer* shimmer = rows->shimmer();
      ASSERT_GT(shimmer->value(), 0.3);
      ASSERT_LT(shimmer->value(), 0.4);

      // A page of stripes under it, so that a wrong blend over any colour shows.
      QImage page(shimmer->size() * int(ratio), QImage::Format_ARGB32_Premultiplied);
      page.setDevicePixelRatio(ratio);
      {
        QPainter p(&page);
        for (int x = 0; x < shimmer->width(); x += 7)
          p.fillRect(x, 0, 7, shimmer->height(), QColor::fromHsv((x * 5) % 360, 200, 90 + x % 120));
      }
      QImage shown = page;
      shimmer->render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());

      QImage expected = page;
      {
        const auto colors = Shimmer::colors(mode == ThemeMode::dark);
        const auto s = Shimmer::stops(shimmer->value());
        QLinearGradient g(0, 0, shimmer->width(), 0);
        g.setStops({{s[0], colors.base}, {s[1], colors.highlight}, {s[2], colors.base}});
        QPainterPath shapes;
        int bones = 0;
        for (Bone* bone : shimmer->findChildren<Bone*>()) {
          shapes.addRoundedRect(QRectF(QRect(bone->mapTo(shimmer, QPoint(0, 0)), bone->size())), bone->radius(),
                                bone->radius());
          ++bones;
        }
        ASSERT_EQ(bones, 20);
        QPainter p(&expected);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shapes, g);
      }
      ASSERT_NE(expected, page);
      // At 1:1 the pixels are the same. At 2:1 a run of the gradient can restart one pixel
      // early (Qt hands the spans of a fill over in batches), which moves a channel by one.
      const int tolerance = ratio == 1.0 ? 0 : 1;
      int differing = 0;
      QPoint first(-1, -1);
      for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
          const QRgb a = shown.pixel(x, y);
          const QRgb b = expected.pixel(x, y);
          const int most = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
          if (most <= tolerance) continue;
          if (!differing++) first = QPoint(x, y);
        }
      }
      EXPECT_EQ(differing, 0) << "theme " << int(mode) << " ratio " << ratio << ", first at " << first.x() << ","
                              << first.y();
    }
  }
}

}  // namespace
}  // namespace lk
