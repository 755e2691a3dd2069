/*
 * Checks the animated widgets and the curves behind them without waiting for real time. Most tests
 * put a view under the fixture's root window, show it, move a hand-driven clock forward and read
 * the view's scale, opacity, shift or running state. The animation switch is set on root and
 * reaches the views below it, so a test can turn motion off before a view exists or in the middle
 * of a run. Views that replace a child also need the event loop to run before the old one is gone.
 * The pose, lift and curve tests call plain functions and need neither clock nor window.
 */
#include "kit/motion.h"

#include <QBackingStore>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/test_support.h"
#include "kit/motion_views.h"

namespace lk {
namespace {

class MotionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before a test builds any view, so that animations start on it and move
    // only when a test advances it.
    clock::install(&clk);
    root.resize(300, 200);
  }
  // Runs while clk and root still exist, so the process clock never points at a destroyed one.
  void TearDown() override { clock::install(nullptr); }
  // Declared before root and so destroyed after it: the views under root are gone before the clock
  // they ran on.
  ManualClock clk;
  QWidget root;
};

QLabel* label(const QString& text) {
  auto* l = new QLabel(text);
  // The fixed size makes sizes and centred positions in the tests exact. The label has no parent
  // yet; the callers hand it straight to a view.
  l->setFixedSize(80, 30);
  return l;
}

TEST_F(MotionTest, MotionTimeFollowsTheSwitchOfAnyAncestor) {
  auto* child = new QWidget(&root);
  auto* grandchild = new QWidget(child);
  EXPECT_EQ(motionTime(grandchild, 220).count(), 220);
  motion::setAnimationsEnabled(&root, false);
  // The switch was set two levels up, and a duration under it becomes zero, which an animation
  // treats as finishing at once.
  EXPECT_EQ(motionTime(grandchild, 220).count(), 0);
  EXPECT_FALSE(motion::animationsEnabled(child));
  motion::setAnimationsEnabled(&root, true);
  EXPECT_EQ(motionTime(grandchild, 220).count(), 220);
  // With no widget there is no ancestor to ask, and the full duration stands.
  EXPECT_EQ(motionTime(nullptr, 90).count(), 90);
  // Either argument being true is enough to turn animations off.
  EXPECT_FALSE(motion::animationsWanted(true, false));
  EXPECT_FALSE(motion::animationsWanted(false, true));
  EXPECT_TRUE(motion::animationsWanted(false, false));
}

TEST(MotionCurves, StandardShapes) {
  for (auto curve : {motion::linear, motion::easeIn, motion::easeOut, motion::easeInCubic,
                     motion::easeOutCubic, motion::easeOutBack}) {
    // Every curve has to start at exactly 0 and end at exactly 1, or a view would jump on its
    // first or last frame. The overshooting one is included: it passes 1 only on the way.
    EXPECT_DOUBLE_EQ(curve(0), 0);
    EXPECT_DOUBLE_EQ(curve(1), 1);
  }
  EXPECT_GT(motion::easeOut(0.5), 0.5);
  EXPECT_LT(motion::easeIn(0.5), 0.5);
  EXPECT_GT(motion::easeOutCubic(0.5), motion::easeOut(0.5));
  EXPECT_LT(motion::easeInCubic(0.5), 0.2);
  double peak = 0;
  for (int i = 0; i <= 100; ++i)
    peak = std::max(peak, motion::easeOutBack(i / 100.0));
  EXPECT_GT(peak, 1.05);  // the small overshoot
  // Before the interval starts the result is held at 0 and doesn't go negative.
  EXPECT_DOUBLE_EQ(motion::interval(0.1, 0.15, 1.0), 0);
  // (0.575 - 0.15) / (1 - 0.15) = 0.425 / 0.85 = 0.5.
  EXPECT_DOUBLE_EQ(motion::interval(0.575, 0.15, 1.0), 0.5);
}

TEST_F(MotionTest, AnimationRunsOnTheProcessClock) {
  Animation a(std::chrono::milliseconds(200));
  QSignalSpy done(&a, &Animation::finished);
  a.forward(0);
  clk.advance(100);
  // 0.09 of 200 ms is 18 ms, so the value may trail the clock by about one 16 ms frame.
  EXPECT_NEAR(a.value(), 0.5, 0.09);
  EXPECT_EQ(done.count(), 0);
  clk.advance(100);
  EXPECT_DOUBLE_EQ(a.value(), 1);
  EXPECT_EQ(done.count(), 1);
  EXPECT_FALSE(a.isAnimating());

  a.repeat(0.75);
  // 100 ms is half of the 200 ms cycle: 0.75 + 0.5 = 1.25, which wraps to 0.25.
  clk.advance(100);
  EXPECT_NEAR(a.value(), 0.25, 0.09);  // wrapped past 1
  a.stop();
  const double frozen = a.value();
  clk.advance(500);
  EXPECT_DOUBLE_EQ(a.value(), frozen);

  Animation instant(std::chrono::milliseconds(0));
  // The spy has to be connected before forward(): with no duration, finished is emitted inside
  // that call and a later spy would miss it.
  QSignalSpy instantDone(&instant, &Animation::finished);
  instant.forward(0);
  EXPECT_DOUBLE_EQ(instant.value(), 1);
  EXPECT_EQ(instantDone.count(), 1);
}

TEST(TypingDotsLift, AtTheStart) {
  EXPECT_NEAR(TypingDots::lift(0, 0), 0.0, 0.005);
  // At the same moment the three dots stand at different heights, which is what makes the wave.
  EXPECT_NEAR(TypingDots::lift(1, 0), 0.482, 0.005);
  EXPECT_NEAR(TypingDots::lift(2, 0), 0.844, 0.005);
  EXPECT_NEAR(TypingDots::lift(0, 0.5), 1.0, 1e-9);
  for (double t = 0; t < 1; t += 0.01) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(TypingDots::lift(i, t), 0);
      EXPECT_LE(TypingDots::lift(i, t), 1);
    }
  }
}

TEST_F(MotionTest, TypingDotsFreezeAndResumeWithTheSwitch) {
  auto* dots = new TypingDots(Qt::white, 4, &root);
  root.show();
  EXPECT_TRUE(dots->isRunning());
  // 550 ms is half a cycle, so a full one takes 1100 ms; the 110 ms further down are therefore a
  // tenth.
  clk.advance(550);
  EXPECT_NEAR(dots->value(), 0.5, 0.02);
  motion::setAnimationsEnabled(&root, false);
  EXPECT_FALSE(dots->isRunning());
  const double frozen = dots->value();
  // Time that passes while the switch is off must not count. Otherwise the dots would jump ahead
  // on resuming, and the value below would be about 0.27 too high.
  clk.advance(300);
  EXPECT_DOUBLE_EQ(dots->value(), frozen);
  motion::setAnimationsEnabled(&root, true);
  EXPECT_TRUE(dots->isRunning());
  clk.advance(110);
  EXPECT_NEAR(dots->value(), frozen + 0.1, 0.02);
  EXPECT_EQ(dots->sizeHint(), QSize(17, 6));  // 3 × 4 + 2 × 2.4 wide, 4 + 2 high
}

TEST_F(MotionTest, TypingDotsStandStillWhenPlacedWithAnimationsOff) {
  // Switched off before the dots are made, so they never get a first frame and rest at 0, unlike
  // dots stopped half way.
  motion::setAnimationsEnabled(&root, false);
  auto* dots = new TypingDots(Qt::white, 3.5, &root);
  root.show();
  EXPECT_FALSE(dots->isRunning());
  EXPECT_DOUBLE_EQ(dots->value(), 0);
}

TEST_F(MotionTest, AppearInShowsAtOnceWithAnimationsOff) {
  motion::setAnimationsEnabled(&root, false);
  auto* child = label("new");
  auto* appear = new AppearIn(child, true, Qt::AlignBottom | Qt::AlignRight, &root);
  root.show();
  // With motion off no controller is made, and the view reports its end state straight away.
  EXPECT_FALSE(appear->hasController());
  EXPECT_DOUBLE_EQ(appear->heightFactor(), 1);
  EXPECT_DOUBLE_EQ(appear->opacity(), 1);
  EXPECT_DOUBLE_EQ(appear->scale(), 1);
  EXPECT_EQ(appear->sizeHint(), QSize(80, 30));
  EXPECT_TRUE(child->isVisible());
  // Enabled before it has ever run, it still plays its entrance once.
  motion::setAnimationsEnabled(&root, true);
  EXPECT_TRUE(appear->hasController());
  clk.advance(240);
  EXPECT_DOUBLE_EQ(appear->opacity(), 1);
}

TEST_F(MotionTest, AppearInWithAnimateOffNeverAnimates) {
  auto* appear = new AppearIn(label("old"), false, Qt::AlignCenter, &root);
  root.show();
  // Turning the switch off and on starts the entrance of a view that has yet to play one; a view
  // made with animate off has to ignore it.
  motion::setAnimationsEnabled(&root, false);
  motion::setAnimationsEnabled(&root, true);
  EXPECT_FALSE(appear->hasController());
  EXPECT_DOUBLE_EQ(appear->heightFactor(), 1);
}

TEST_F(MotionTest, AppearInGrowsThenFadesAndScales) {
  auto* appear = new AppearIn(label("hi"), true, Qt::AlignBottom | Qt::AlignLeft, &root);
  root.show();
  ASSERT_TRUE(appear->hasController());
  EXPECT_DOUBLE_EQ(appear->heightFactor(), 0);
  EXPECT_DOUBLE_EQ(appear->opacity(), 0);
  EXPECT_DOUBLE_EQ(appear->scale(), 0.86);
  // The size hint follows the height factor, so a new row takes no room at first and pushes its
  // neighbours apart as it grows.
  EXPECT_EQ(appear->sizeHint().height(), 0);
  // 32 of 240 ms is 13.3 %. A straight rise to full height at 55 % would stand at 0.24 here, so
  // the bound of 0.3 also shows that the growth is eased.
  clk.advance(32);  // before 15 %: growing, not yet fading in
  EXPECT_GT(appear->heightFactor(), 0.3);
  EXPECT_NEAR(appear->opacity(), 0, 0.01);
  // 32 + 112 = 144 ms, or 60 % of the run; the 96 ms after that complete the 240.
  clk.advance(112);  // past 55 %: full height
  EXPECT_DOUBLE_EQ(appear->heightFactor(), 1);
  EXPECT_GT(appear->opacity(), 0.3);
  EXPECT_LT(appear->opacity(), 1);
  clk.advance(96);
  EXPECT_DOUBLE_EQ(appear->opacity(), 1);
  EXPECT_DOUBLE_EQ(appear->scale(), 1);
  EXPECT_EQ(appear->sizeHint().height(), 30);
  // Made at most once.
  motion::setAnimationsEnabled(&root, false);
  // The entrance has been played, so switching motion back on must not start it over; a replay
  // would put the opacity back to 0.
  motion::setAnimationsEnabled(&root, true);
  EXPECT_DOUBLE_EQ(appear->opacity(), 1);
}

TEST_F(MotionTest, PressableShrinksWhilePressedAndKeepsTheChildsClick) {
  auto* button = new QPushButton("tap");
  auto* press = new Pressable(button, 0.9, &root);
  press->resize(100, 40);
  root.show();
  QSignalSpy clicked(button, &QPushButton::clicked);

  QTest::mousePress(button, Qt::LeftButton);
  EXPECT_TRUE(press->pressed());
  // The shrink takes 90 ms, looked at half way and at its end.
  clk.advance(45);
  EXPECT_LT(press->scale(), 1);
  EXPECT_GT(press->scale(), 0.9);
  clk.advance(45);
  EXPECT_DOUBLE_EQ(press->scale(), 0.9);
  // Held for a long time (as when the press turns into a scroll), it stays pressed.
  clk.advance(2000);
  EXPECT_TRUE(press->pressed());

  QTest::mouseRelease(button, Qt::LeftButton);
  EXPECT_FALSE(press->pressed());
  double peak = 0;
  // Release takes 22 × 10 = 220 ms. It is walked in small steps because the overshoot exists only
  // between the ends; one jump of 220 ms would show just the final 1.
  for (int i = 0; i < 22; ++i) {
    clk.advance(10);
    peak = std::max(peak, press->scale());
  }
  EXPECT_GT(peak, 1.0);  // overshoots before settling
  EXPECT_DOUBLE_EQ(press->scale(), 1);
  // Watching the press must not swallow it: the button still gets both events and clicks once.
  EXPECT_EQ(clicked.count(), 1);
}

TEST_F(MotionTest, PressableSnapsWithAnimationsOffAndReleasesOnCancel) {
  auto* child = new QWidget;
  auto* inner = new QLabel("deep", child);
  auto* press = new Pressable(child, 0.8, &root);
  press->resize(100, 40);
  root.show();
  // With motion off the scale reaches 0.8 inside the press itself; the clock is not advanced
  // before the check.
  motion::setAnimationsEnabled(&root, false);
  QTest::mousePress(inner, Qt::LeftButton);  // anywhere on the child
  EXPECT_DOUBLE_EQ(press->scale(), 0.8);

  // Back on before the cancel, so that the way back to 1 is animated and needs the 220 ms below.
  motion::setAnimationsEnabled(&root, true);
  QTouchEvent cancel(QEvent::TouchCancel);
  // Sent to the nested label that was pressed, not to the Pressable, which has to notice it from
  // there. A cancelled touch brings no release, so without this the view would stay shrunk.
  QCoreApplication::sendEvent(inner, &cancel);
  EXPECT_FALSE(press->pressed());
  clk.advance(220);
  EXPECT_DOUBLE_EQ(press->scale(), 1);

  // A widget added later is watched too.
  auto* late = new QLabel("late", child);
  // A child added to a parent that is already visible stays hidden until it is shown.
  late->show();
  QTest::mousePress(late, Qt::LeftButton);
  EXPECT_TRUE(press->pressed());
  // Hiding ends the press and resets the scale at once, with no time passing, so the view doesn't
  // come back shrunk.
  press->hide();
  EXPECT_FALSE(press->pressed());
  EXPECT_DOUBLE_EQ(press->scale(), 1);
}

TEST_F(MotionTest, PopSwitchPopsAChangedChild) {
  auto* pop = new PopSwitch(&root);
  pop->resize(200, 100);
  root.show();
  auto* first = label("1");
  pop->setChild(first, "a");
  EXPECT_EQ(pop->child(), first);
  EXPECT_EQ(pop->leaving(), nullptr);  // the first child does not animate
  // Centred in the 200 × 100 view: (200 - 80) / 2 = 60 and (100 - 30) / 2 = 35.
  EXPECT_EQ(first->geometry(), QRect(60, 35, 80, 30));

  auto* second = label("2");
  pop->setChild(second, "b");
  EXPECT_EQ(pop->leaving(), first);
  // The cast is unchecked and relies on the view having put a TransformEffect on each child it was
  // given.
  const auto* in = static_cast<TransformEffect*>(second->graphicsEffect());
  const auto* out = static_cast<TransformEffect*>(first->graphicsEffect());
  EXPECT_DOUBLE_EQ(in->scaleX(), 0);
  clk.advance(112);  // seven frames
  // The leaving child goes down in a straight line, 1 - 112 / 220 = 0.49, while the entering one
  // is eased and already past 0.9.
  EXPECT_NEAR(out->scaleX(), 1 - 112.0 / 220, 1e-9);
  EXPECT_NEAR(out->opacity(), 1 - 112.0 / 220, 1e-9);
  EXPECT_GT(in->scaleX(), 0.9);
  clk.advance(108);
  EXPECT_DOUBLE_EQ(in->scaleX(), 1);
  EXPECT_DOUBLE_EQ(in->opacity(), 1);
  // The end of the animation alone doesn't remove the old child; that happens once events are
  // processed. The test makes no use of first or out after this.
  test::processEvents();
  EXPECT_EQ(pop->leaving(), nullptr);

  // Same key and type: replaced at once.
  auto* third = label("3");
  // The key is still "b" and the child still a QLabel, so this counts as an update: nothing is
  // left leaving, even before events run.
  pop->setChild(third, "b");
  EXPECT_EQ(pop->leaving(), nullptr);
  EXPECT_EQ(pop->child(), third);

  motion::setAnimationsEnabled(&root, false);
  auto* fourth = label("4");
  pop->setChild(fourth, "c");
  // With motion off the new child is at full scale at once, but the old one still goes only after
  // events are processed.
  EXPECT_DOUBLE_EQ(static_cast<TransformEffect*>(fourth->graphicsEffect())->scaleX(), 1);
  test::processEvents();
  EXPECT_EQ(pop->leaving(), nullptr);
}

TEST_F(MotionTest, PaneSwitcherSlidesTheEnteringPane) {
  auto* panes = new PaneSwitcher(18, &root);
  panes->resize(300, 200);
  root.show();
  auto* a = new QWidget;
  panes->setPane(a, "a");
  EXPECT_EQ(a->geometry(), QRect(0, 0, 300, 200));

  auto* b = new QWidget;
  panes->setPane(b, "b");
  auto* in = static_cast<TransformEffect*>(b->graphicsEffect());
  auto* out = static_cast<TransformEffect*>(a->graphicsEffect());
  EXPECT_DOUBLE_EQ(in->shift().x(), 18);
  EXPECT_DOUBLE_EQ(in->opacity(), 0);
  // The pane has its final geometry from the start. The slide lives in the effect's shift alone,
  // so the contents are not laid out again on each frame.
  EXPECT_EQ(b->geometry(), QRect(0, 0, 300, 200));
  clk.advance(45);
  EXPECT_LT(out->opacity(), 1);
  EXPECT_DOUBLE_EQ(out->shift().x(), 0);  // the leaving pane does not slide
  clk.advance(45);
  // The leaving pane has faded out after 45 + 45 = 90 ms and is dropped while the new one is still
  // on its way; that one is checked at 210 ms.
  EXPECT_DOUBLE_EQ(out->opacity(), 0);
  test::processEvents();
  EXPECT_EQ(panes->leaving(), nullptr);
  clk.advance(120);
  EXPECT_DOUBLE_EQ(in->shift().x(), 0);
  EXPECT_DOUBLE_EQ(in->opacity(), 1);

  auto* c = new QWidget;
  // The third argument turns the slide round, so the pane starts 18 to the left.
  panes->setPane(c, "c", true);
  EXPECT_DOUBLE_EQ(static_cast<TransformEffect*>(c->graphicsEffect())->shift().x(), -18);

  motion::setAnimationsEnabled(&root, false);
  auto* d = new QWidget;
  panes->setPane(d, "d");
  EXPECT_TRUE(static_cast<TransformEffect*>(d->graphicsEffect())->isIdentity());
  test::processEvents();
  EXPECT_EQ(panes->leaving(), nullptr);
  EXPECT_EQ(panes->pane(), d);
}

// Fills its box with one colour; opaque ones say so to the window.
class Fill : public QWidget {
 public:
  Fill(QColor color, bool opaque, QWidget* parent = nullptr) : QWidget(parent), _color(color) {
    // With this attribute Qt draws nothing beneath the widget before its paint event. The promise
    // holds here because paintEvent covers the whole rectangle with a solid colour.
    setAttribute(Qt::WA_OpaquePaintEvent, opaque);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), _color); }

 private:
  QColor _color;
};

// What the window holds at (x, y): its backing store, not a fresh render.
QRgb shownAt(QWidget& window, QPoint at) {
  // Without a backing store the result is 0, black, which matches neither of the colours the test
  // looks for.
  QPaintDevice* device = window.backingStore() ? window.backingStore()->paintDevice() : nullptr;
  if (!device) return 0;
  // The alpha byte is masked off because it depends on the store's format; the expected colours
  // are masked the same way.
  if (device->devType() == QInternal::Image) return static_cast<QImage*>(device)->pixel(at) & 0xFFFFFF;
  if (device->devType() == QInternal::Pixmap)
    return static_cast<QPixmap*>(device)->toImage().pixel(at) & 0xFFFFFF;
  return 0;
}

// A pane whose middle is drawn over an opaque child of its own (a chat's
// list over its wallpaper): once it has slid in, the window shows that
// middle, not a frame of the slide over the leaving pane.
TEST_F(MotionTest, APaneThatSlidInIsShownWholeOverItsOpaqueChild) {
  auto* panes = new PaneSwitcher(18, &root);
  panes->resize(300, 200);
  root.show();
  // The backing store is read below, and it can only be relied on once the window is really on
  // screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, int(lk::test::kWaitLimit.count())));
  panes->setPane(new Fill(Qt::red, false), "old");
  test::processEvents();

  auto* pane = new QWidget;
  auto* wall = new Fill(Qt::blue, true, pane);
  wall->setGeometry(0, 0, 300, 200);
  // Created after wall and so stacked above it: green covers the middle and blue shows around it.
  auto* list = new Fill(Qt::green, false, pane);
  list->setGeometry(100, 50, 100, 100);
  panes->setPane(pane, "new");
  // 20 × 16 = 320 ms, longer than the slide. Events run after every frame so that the window
  // really paints the steps in between; one jump to the end would never put a half-slid frame in
  // the store.
  for (int i = 0; i < 20; ++i) {
    clk.advance(16);
    test::processEvents();
  }
  ASSERT_TRUE(static_cast<TransformEffect*>(pane->graphicsEffect())->isIdentity());
  // (150, 100) lies in the middle of the list and (20, 20) on the wall alone. Red or a blend in
  // either place would be left over from the slide.
  EXPECT_EQ(shownAt(root, QPoint(150, 100)), QColor(Qt::green).rgb() & 0xFFFFFF);
  EXPECT_EQ(shownAt(root, QPoint(20, 20)), QColor(Qt::blue).rgb() & 0xFFFFFF);
}

TEST(LiveEmojiPose, RestsAtTheStartExceptFire) {
  for (const char* e : {"❤", "👍", "😂", "😮", "😢", "🙏", "👏", "🎉", "👌", "🤔"}) {
    SCOPED_TRACE(e);
    const auto p = LiveEmoji::pose(QString::fromUtf8(e), 0);
    EXPECT_NEAR(p.shift, 0, 1e-12);
    EXPECT_NEAR(p.angle, 0, 1e-12);
    EXPECT_NEAR(p.scaleX, 1, 1e-12);
    EXPECT_NEAR(p.scaleY, 1, 1e-12);
  }
  const auto fire = LiveEmoji::pose(QString::fromUtf8("🔥"), 0);
  // Fire is already stretched at time 0: about 0.958 wide and 1.076 high. Its fixed point is the
  // middle of the bottom edge, so it grows upwards.
  EXPECT_NEAR(fire.scaleX, 1 - 0.05 * std::sin(1.0), 1e-12);
  EXPECT_NEAR(fire.scaleY, 1 + 0.09 * std::sin(1.0), 1e-12);
  EXPECT_EQ(fire.alignment, QPointF(0.5, 1.0));
}

TEST(LiveEmojiPose, VariantsMoveLikeTheirBase) {
  // The heart's double beat: the first peak at 7.5 %.
  const auto heart = LiveEmoji::pose(QString::fromUtf8("\u2764\uFE0F"), 0.075);
  EXPECT_NEAR(heart.scaleX, 1.2, 1e-9);
  // The heart may come with or without the variation selector U+FE0F, and both spellings have to
  // find the same movement.
  EXPECT_EQ(LiveEmoji::pose(QString::fromUtf8("\u2764"), 0.275).scaleY,
            LiveEmoji::pose(QString::fromUtf8("\u2764\uFE0F"), 0.275).scaleY);
  // The skin tone is a code point of its own after the thumb, so matching the whole string against
  // the plain thumb would miss.
  const auto thumb = LiveEmoji::pose(QString::fromUtf8("👍🏽"), 0.21);
  EXPECT_NEAR(thumb.shift, -0.14, 1e-9);
  EXPECT_NEAR(thumb.angle, -0.24, 1e-9);
  EXPECT_EQ(thumb.alignment, QPointF(0.0, 1.0));
  const auto other = LiveEmoji::pose(QString::fromUtf8("🤔"), 0.2);
  EXPECT_NEAR(other.shift, -0.12, 1e-9);
  EXPECT_NEAR(other.scaleX, 1.08, 1e-9);
  const auto cry = LiveEmoji::pose(QString::fromUtf8("😢"), 0.5);
  EXPECT_NEAR(cry.shift, 0.07, 1e-9);
  EXPECT_EQ(cry.alignment, QPointF(0.5, 0.0));
}

TEST_F(MotionTest, LiveEmojiStartsAtItsPhaseAndDropsItsControllerWhenOff) {
  auto* e = new LiveEmoji(QString::fromUtf8("🎉"), 22, 2.25, {{QColor(0, 0, 0, 97), {0, 1}, 4}}, &root);
  root.show();
  ASSERT_TRUE(e->hasController());
  // Only the fraction of the phase 2.25 counts, so views given different phases don't move in
  // step.
  EXPECT_DOUBLE_EQ(e->value(), 0.25);
  // 280 ms move it by a tenth, so one cycle lasts 2800 ms.
  clk.advance(280);
  EXPECT_NEAR(e->value(), 0.35, 0.01);
  motion::setAnimationsEnabled(&root, false);
  EXPECT_FALSE(e->hasController());
  motion::setAnimationsEnabled(&root, true);
  ASSERT_TRUE(e->hasController());
  // The new controller starts from the phase again, not from the 0.35 reached before the switch.
  EXPECT_DOUBLE_EQ(e->value(), 0.25);
  EXPECT_EQ(e->sizeHint().height(), 26);  // 22 × 1.15 rounded up
  e->repaint();                           // draws with its shadow layer without trouble
}

// The text is measured once and its picture drawn once; frames only move
// it. A font change (the emoji font is the widget's own with the emoji
// family and the view's size) measures and draws it anew, as a new view of
// that font would.
TEST_F(MotionTest, LiveEmojiMeasuresAndDrawsItsTextOncePerFont) {
  QFont sans(QStringLiteral("DejaVu Sans"));
  QFont mono = sans;
  // The view sets family and size itself, so a font differing only in those would change nothing.
  // Letter spacing is kept and makes the text wider.
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  const QString text = QString::fromUtf8("🎉👍");
  const auto make = [&](const QFont& font, QWidget* parent) {
    auto* e = new LiveEmoji(text, 22, 0, {{QColor(0, 0, 0, 97), {0, 1}, 4}}, parent);
    e->setFont(font);
    e->resize(e->sizeHint() + QSize(20, 20));
    return e;
  };
  // With motion off the pictures depend on text and font alone, not on the moment they are taken.
  motion::setAnimationsEnabled(&root, false);
  auto* e = make(sans, &root);
  root.show();
  test::processEvents();
  const QImage first = e->grab().toImage();
  const int measured = e->measures();
  // Not exactly one: a view made earlier in the same process may have measured this text already,
  // and the measure is shared.
  EXPECT_LE(measured, 1);
  for (int i = 0; i < 5; ++i)
    e->repaint();
  EXPECT_EQ(e->measures(), measured) << "painted again, the same text was measured again";

  const int sansWidth = e->sizeHint().width();
  e->setFont(mono);
  EXPECT_GT(e->sizeHint().width(), sansWidth);
  EXPECT_EQ(e->measures(), measured + 1);
  QWidget other;
  other.resize(root.size());
  auto* fresh = make(mono, &other);
  // Images of different sizes are never equal, so both views need the same size before they are
  // compared.
  e->resize(fresh->size());
  const QImage changed = e->grab().toImage();
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed, fresh->grab().toImage());
}

// Views that draw the same text in the same font, size, shadows and scale
// share its measure and picture; a view that differs in any of them draws
// its own. Each case has a size of its own, so its first view draws afresh:
// what that view shows is what its look draws, whatever came before.
TEST_F(MotionTest, LiveEmojiViewsShareTheirPictureOnlyWhenTheyDrawTheSame) {
  struct Look {
    QString text = QString::fromUtf8("🎉");
    double size = 0;
    QList<TextShadow> shadows;
    double letterSpacing = 0;
  };
  const QList<TextShadow> soft = {{QColor(0, 0, 0, 97), {0, 1}, 4}};
  struct Case {
    const char* what;
    Look base, other;
  };
  const Case cases[] = {
      {"another text", {.size = 30, .shadows = soft}, {.text = QString::fromUtf8("👍"), .size = 30, .shadows = soft}},
      {"another size", {.size = 32, .shadows = soft}, {.size = 34, .shadows = soft}},
      {"no shadow", {.size = 36, .shadows = soft}, {.size = 36}},
      {"another shadow colour", {.size = 38, .shadows = soft}, {.size = 38, .shadows = {{QColor(200, 0, 0, 160), {0, 1}, 4}}}},
      {"another shadow offset", {.size = 40, .shadows = soft}, {.size = 40, .shadows = {{QColor(0, 0, 0, 97), {3, 4}, 4}}}},
      {"another shadow blur", {.size = 42, .shadows = soft}, {.size = 42, .shadows = {{QColor(0, 0, 0, 97), {0, 1}, 9}}}},
      {"another font", {.size = 44}, {.text = QString(), .size = 44, .letterSpacing = 9}},
  };
  motion::setAnimationsEnabled(&root, false);
  root.resize(400, 300);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, int(test::kWaitLimit.count())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto make = [&](const Look& look) {
      // A text of two emoji and a letter: the letter comes from the fallback family.
      const QString text = (look.text.isEmpty() ? QString::fromUtf8("🎉") : look.text) + QStringLiteral("a");
      auto* e = new LiveEmoji(text, look.size, 0, look.shadows, &root);
      QFont f(QStringLiteral("DejaVu Sans"));
      f.setLetterSpacing(QFont::AbsoluteSpacing, look.letterSpacing);
      e->setFont(f);
      // All views get the same place and size, so two pictures can differ only in what the look
      // draws.
      e->setGeometry(0, 0, 200, 120);
      e->show();
      return e;
    };
    // repaint() paints at once, without waiting for the event loop, so the render count is settled
    // when the caller reads it.
    const auto shown = [](LiveEmoji* e) {
      e->repaint();
      return e->grab().toImage();
    };
    // The order matters. The first view draws its look, the base view must then draw its own
    // although a near match is at hand, and a third view with the first look must take the kept
    // picture. The first one is still alive at that point.
    LiveEmoji* first = make(c.other);
    const QImage drawn = shown(first);
    EXPECT_EQ(first->renders(), 1);
    LiveEmoji* base = make(c.base);
    const QImage baseShown = shown(base);
    EXPECT_EQ(base->renders(), 1) << "a view of another look took a picture not of its own";
    EXPECT_NE(baseShown, drawn);
    LiveEmoji* again = make(c.other);
    EXPECT_EQ(shown(again), drawn);
    EXPECT_EQ(again->renders(), 0) << "a view of the same look drew its picture again";
    EXPECT_EQ(again->measures(), 0);
    EXPECT_EQ(again->sizeHint(), first->sizeHint());
    // The pictures are held as images of their own, so the views can go, and root doesn't fill up
    // with those of earlier cases.
    delete first;
    delete base;
    delete again;
  }
}

TEST_F(MotionTest, SwipeToReplyWithTheFlagOffShowsTheBubbleUnchanged) {
  auto* bubble = new QLabel("message");
  auto* swipe = new SwipeToReply(bubble, false, &root);
  swipe->resize(200, 40);
  root.show();
  // A drag of 60 pixels to the left, from x = 70 to x = 10, which the view must ignore because it
  // was made with its flag off.
  QTest::mousePress(bubble, Qt::LeftButton, {}, QPoint(70, 10));
  QTest::mouseMove(bubble, QPoint(10, 10));
  QTest::mouseRelease(bubble, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_DOUBLE_EQ(swipe->offset(), 0);
  EXPECT_EQ(bubble->geometry(), QRect(0, 0, 200, 40));
  // Going back to rest without a swipe before it must change nothing.
  swipe->returnToRest();
  EXPECT_DOUBLE_EQ(swipe->offset(), 0);
}

}  // namespace
}  // namespace lk
