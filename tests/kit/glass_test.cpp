// Glass panels, the scroll edge, the window corner and the blur under them.

#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/host.h"
#include "common/pixels.h"
#include "common/test_support.h"
#include "kit/blur.h"
#include "kit/fill_picture.h"
#include "kit/glass.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/theme.h"

namespace lk {
namespace {

using namespace std::chrono_literals;
using test::worstDifference;

// Paints vertical stripes of two colours, or one colour, as asked.
class Stripes : public QWidget {
 public:
  QColor a = Qt::red;
  QColor b = Qt::blue;
  int stripe = 8;
  QRect spot;
  QColor spotColor = Qt::yellow;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter p(this);
    for (int x = 0; x < width(); x += stripe)
      p.fillRect(x, 0, stripe, height(), (x / stripe) % 2 ? b : a);
    if (!spot.isEmpty()) p.fillRect(spot, spotColor);
  }
};

struct Scene {
  explicit Scene(Brightness brightness = Brightness::dark) {
    clock::install(&clock);
    controller.setThemes(theme::buildTheme(Brightness::light, 0, 0),
                         theme::buildTheme(Brightness::dark, 0, 0));
    controller.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    root.resize(400, 300);
    controller.attach(&root);
    below = new Stripes;
    below->setParent(&root);
    below->setGeometry(root.rect());
    clock.advance(500);  // the theme's blend
  }
  ~Scene() { clock::install(nullptr); }
  void show() {
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, int(lk::test::kWaitLimit.count())));
  }
  ManualClock clock;
  ThemeController controller;
  QWidget root;
  Stripes* below;
};

// A change painted below a panel at spot, and whether the panel blurs again.
struct SpotCase {
  const char* where;
  QRect spot;
  bool blursAgain;
};

double channelSpread(const QImage& img, const QRect& r) {
  int lo = 255, hi = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const int v = qRed(img.pixel(x, y));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  return hi - lo;
}

TEST(Glass, CapsuleIsRoundEndedWithAShadowUnlessAskedNot) {
  Scene s;
  auto* pill = Glass::capsule(nullptr, 44, {}, &s.root);
  EXPECT_EQ(pill->radius(), Radii(22));
  EXPECT_EQ(pill->height(), 44);
  EXPECT_TRUE(pill->hasShadow());
  EXPECT_NE(pill->shadowView(), nullptr);
  auto* flat = Glass::capsule(nullptr, 44, {std::nullopt, false, 120}, &s.root);
  EXPECT_FALSE(flat->hasShadow());
  EXPECT_EQ(flat->shadowView(), nullptr);
  EXPECT_EQ(flat->width(), 120);
}

// The shadow shows only where the panel's parent leaves it room around the
// panel; in a parent of the panel's own size it would be cut to the box.
TEST(Glass, AShadowShowsOnlyWithRoomAroundThePanel) {
  struct Case {
    const char* what;
    QRect parent;
    QRect panel;  // in the parent
    bool shown;
  };
  const Case cases[] = {
      {"a parent of the panel's size", {100, 100, 40, 40}, {0, 0, 40, 40}, false},
      {"room on every side", {80, 80, 120, 120}, {20, 20, 40, 40}, true},
      {"room below only", {100, 100, 40, 60}, {0, 0, 40, 40}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s(Brightness::light);
    auto* holder = new QWidget(&s.root);
    holder->setGeometry(c.parent);
    auto* g = Glass::capsule(nullptr, 40, {}, holder);
    g->setGeometry(c.panel);
    s.show();
    ASSERT_NE(g->shadowView(), nullptr);
    EXPECT_EQ(g->shadowView()->isVisible(), c.shown);
    // The box's corner outside the round outline is what lies below, untouched.
    const QPoint corner = holder->mapTo(&s.root, c.panel.topLeft() + QPoint(1, c.panel.height() - 2));
    if (!c.shown) {
      EXPECT_EQ(s.root.grab().toImage().pixel(corner), QColor(Qt::red).rgb());
    }
  }
  // A tight parent that grows gives the shadow back.
  Scene s(Brightness::light);
  auto* holder = new QWidget(&s.root);
  holder->setGeometry(100, 100, 40, 40);
  auto* g = Glass::capsule(nullptr, 40, {}, holder);
  g->setGeometry(0, 0, 40, 40);
  s.show();
  ASSERT_FALSE(g->shadowView()->isVisible());
  holder->resize(120, 120);
  EXPECT_TRUE(g->shadowView()->isVisible());
}

TEST(Glass, ColoursFollowTheThemeAndContrast) {
  struct Case {
    Brightness brightness;
    bool highContrast;
    QRgb tint;
    QRgb rim;
    bool highlight;
  };
  const Case cases[] = {
      {Brightness::dark, false, 0xA6262629, 0x21FFFFFF, true},
      {Brightness::light, false, 0xC7F6F7FA, 0x12000000, true},
      {Brightness::dark, true, 0xFF2C2C2E, 0x21FFFFFF, false},
      {Brightness::light, true, 0xFFFFFFFF, 0x12000000, false},
  };
  for (const Case& c : cases) {
    Scene s(c.brightness);
    glass::setHighContrast(&s.root, c.highContrast);
    auto* g = new Glass(nullptr, {Radii(12)}, &s.root);
    EXPECT_EQ(Glass::tint(g).rgba(), c.tint);
    EXPECT_EQ(Glass::rim(g).rgba(), c.rim);
    EXPECT_EQ(Glass::highlight(g).has_value(), c.highlight);
    EXPECT_EQ(g->blurs(), !c.highContrast);
  }
}

TEST(Glass, BlursWhatLiesBeneathIt) {
  Scene s;
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  g->setGeometry(100, 100, 200, 100);
  s.show();
  const QImage shot = s.root.grab().toImage();
  // Outside the panel the stripes are sharp; under it they are smoothed out.
  EXPECT_GT(channelSpread(shot, QRect(20, 20, 40, 10)), 200);
  EXPECT_LT(channelSpread(shot, QRect(150, 140, 100, 20)), 30);
  // The stripes' red still shows through the tint: the backdrop is there.
  const QColor mid = shot.pixelColor(200, 150);
  EXPECT_GT(mid.red(), 0x40);
  EXPECT_GT(mid.blue(), 0x40);
  EXPECT_GE(g->captures(), 1);
}

TEST(Glass, HighContrastInDarkIsAnOpaqueFillWithoutBlur) {
  Scene s;
  glass::setHighContrast(&s.root, true);
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, true}, &s.root);
  g->setGeometry(100, 100, 200, 100);
  s.show();
  const QImage shot = s.root.grab().toImage();
  EXPECT_EQ(shot.pixel(200, 150), 0xFF2C2C2Eu);
  EXPECT_EQ(shot.pixel(150, 120), 0xFF2C2C2Eu);
  EXPECT_EQ(g->captures(), 0);
  // The shadow stays when asked for.
  ASSERT_NE(g->shadowView(), nullptr);
  EXPECT_TRUE(g->shadowView()->isVisible());
}

TEST(Glass, KeepsItsBackdropUntilSomethingBelowPaints) {
  Scene s;
  auto* far = new Stripes;
  far->setParent(&s.root);
  far->setGeometry(0, 0, 20, 20);
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  g->setGeometry(100, 100, 200, 100);
  s.show();
  ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
  test::processEvents(20ms);
  const int first = g->captures();
  ASSERT_GE(first, 1);
  // The panel alone repaints: the backdrop is reused.
  g->repaint();
  g->repaint();
  EXPECT_EQ(g->captures(), first);
  // A change far from the panel leaves it alone.
  far->update();
  test::processEvents(20ms);
  EXPECT_EQ(g->captures(), first);
  // What lies below changes: the panel renders it again and shows it.
  s.below->a = Qt::green;
  s.below->b = Qt::green;
  s.below->update();
  EXPECT_TRUE(test::waitUntil([&] { return g->captures() > first; }));
  EXPECT_GT(g->captures(), first);
  const QImage shot = s.root.grab().toImage();
  EXPECT_GT(shot.pixelColor(200, 150).green(), shot.pixelColor(200, 150).red() + 40);
}

// The backdrop is what lies below the panel: a view painted over it, or
// one beside its ancestors (where nothing below the panel lies), leaves the
// kept blur alone; a view below it, within its ancestors, is taken again.
TEST(Glass, TakesItsBackdropAgainOnlyForWhatLiesBelowIt) {
  enum Where { kOver, kBeside, kUnder };
  struct Case {
    const char* what;
    Where where;
  };
  const Case cases[] = {
      {"a view over the panel", kOver},
      {"a view beside the panel's card", kBeside},
      {"the view under the panel", kUnder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    // The panel in a card at (40, 40)–(240, 200), the blur reaching 66 px around it.
    auto* card = new QWidget(&s.root);
    card->setGeometry(40, 40, 200, 160);
    auto* content = new Stripes;
    content->setParent(card);
    content->setGeometry(card->rect());
    auto* g = new Glass(nullptr, {Radii(0), std::nullopt, std::nullopt, std::nullopt, false}, card);
    g->setGeometry(20, 20, 160, 60);
    // Over the panel, and beside the card within the blur's reach.
    auto* over = new Stripes;
    over->setParent(card);
    over->setGeometry(120, 25, 40, 20);
    auto* beside = new Stripes;
    beside->setParent(&s.root);
    beside->setGeometry(250, 40, 40, 80);
    Stripes* const views[] = {over, beside, content};
    Stripes* changed = views[c.where];
    s.show();
    ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
    test::processEvents(20ms);
    ASSERT_GE(g->captures(), 1);
    // A grab takes its own backdrop once: counted before the change.
    const QColor before = s.root.grab().toImage().pixelColor(130, 90);
    const int first = g->captures();
    changed->a = Qt::green;
    changed->b = Qt::green;
    changed->update();
    test::processEvents(20ms);
    const QColor after = s.root.grab().toImage().pixelColor(130, 90);
    if (c.where == kUnder) {
      EXPECT_GT(g->captures(), first);
      EXPECT_GT(after.green(), before.green() + 20);
    } else {
      EXPECT_EQ(g->captures(), first);
      EXPECT_EQ(after, before);
    }
  }
}

// Counts the paints a widget gets, and keeps what each painted.
class PaintCount : public QObject {
 public:
  int paints = 0;
  std::vector<QRegion> regions;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      regions.push_back(static_cast<QPaintEvent*>(e)->region());
    }
    return false;
  }
};

TEST(Glass, NeighboursWithinEachOthersReachSettle) {
  Scene s;
  auto* left = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  left->setGeometry(20, 100, 170, 80);
  auto* right = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  right->setGeometry(196, 100, 170, 80);
  s.show();
  test::processEvents(50ms);
  PaintCount count;
  left->installEventFilter(&count);
  right->installEventFilter(&count);
  // Idle: neither wakes the other again and again.
  test::processEvents(300ms);
  EXPECT_LE(count.paints, 2);
  // A change under both still reaches both once.
  s.below->a = Qt::green;
  s.below->b = Qt::green;
  s.below->update();
  test::processEvents(300ms);
  EXPECT_GE(count.paints, 2);
  EXPECT_LE(count.paints, 8);
  const QImage shot = s.root.grab().toImage();
  EXPECT_GT(shot.pixelColor(100, 140).green(), shot.pixelColor(100, 140).red() + 40);
  EXPECT_GT(shot.pixelColor(280, 140).green(), shot.pixelColor(280, 140).red() + 40);
}

// A small panel over the edge of a wide one (a button over a blurred edge),
// each in the other's reach, over rows: a change under the wide one shows,
// and then the two fall quiet. A pass that only touches a woken panel does
// not count as its repaint.
TEST(Glass, OverlappingNeighboursFallQuietAfterAChangeBelow) {
  Scene s;
  QList<Stripes*> rows;
  for (int y = 120; y < 300; y += 30) {
    auto* row = new Stripes;
    row->setParent(&s.root);
    row->setGeometry(0, y, 400, 30);
    rows.append(row);
  }
  auto* edge = new Glass(nullptr, {Radii(0), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  edge->setGeometry(0, 230, 400, 70);
  auto* button = new Glass(nullptr, {Radii(22), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  button->setGeometry(340, 190, 44, 44);
  s.show();
  test::processEvents(50ms);
  PaintCount count;
  edge->installEventFilter(&count);
  button->installEventFilter(&count);
  // What lies under the wide panel changes.
  for (Stripes* row : rows)
    row->a = Qt::green;
  s.root.update(edge->geometry());
  EXPECT_TRUE(test::fallsQuiet([&] { return count.paints; })) << count.paints << " paints and still painting";
  const QImage shot = s.root.grab().toImage();
  EXPECT_GT(shot.pixelColor(100, 270).green(), shot.pixelColor(100, 270).red() + 40);
}

TEST(Glass, APanelPaintedInThePassThatWokeItIsNotPaintedAgain) {
  Scene s;
  // In the panel's reach, not under it, and below it: it paints first in a pass.
  auto* near = new Stripes;
  near->setParent(&s.root);
  near->setGeometry(100, 210, 200, 30);
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  g->setGeometry(100, 100, 200, 100);
  s.show();
  test::processEvents(50ms);
  PaintCount count;
  g->installEventFilter(&count);
  s.root.repaint();
  test::processEvents(50ms);
  EXPECT_EQ(count.paints, 1);
  // Its reach alone repaints: the panel is still woken, and shows the change.
  const int captures = g->captures();
  near->a = Qt::green;
  near->b = Qt::green;
  near->update();
  EXPECT_TRUE(test::waitUntil([&] { return count.paints >= 2 && g->captures() > captures; }));
  test::processEvents(50ms);
  EXPECT_EQ(count.paints, 2);
  EXPECT_GT(g->captures(), captures);
  // A pass that paints only part of the panel leaves the rest of it on the
  // old blur: it is painted whole once more.
  near->a = Qt::white;
  near->update();
  g->update(QRect(0, 0, 20, 20));
  count.regions.clear();
  EXPECT_TRUE(test::waitUntil([&] { return count.regions.size() >= 2; }));
  test::processEvents(50ms);
  ASSERT_EQ(count.regions.size(), 2u);
  EXPECT_EQ(count.regions[0], QRegion(0, 0, 20, 20));
  EXPECT_EQ(count.regions[1], QRegion(g->rect()));
}

// Counts the paints a widget gets while some backdrop renders what lies below it.
class PaintsBelow : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && Backdrop::capturing()) ++paints;
    return false;
  }
};

TEST(Glass, AViewInARoundedCardTakesItsFirstBackdropFromTheWindow) {
  // The card's corners cut the bottom panel; what shows there is the window's own.
  Scene s;
  auto* card = new QWidget(&s.root);
  card->setGeometry(20, 10, 300, 260);
  QPainterPath round;
  round.addRoundedRect(QRectF(card->rect()), 28, 28);
  card->setMask(QRegion(round.toFillPolygon().toPolygon()));
  auto* content = new Stripes;
  content->setParent(card);
  content->setGeometry(card->rect());
  content->a = Qt::green;
  auto* g = new Glass(nullptr, {Radii(0), std::nullopt, std::nullopt, std::nullopt, false}, card);
  g->setGeometry(0, 200, 300, 60);
  PaintsBelow below;
  content->installEventFilter(&below);
  s.root.installEventFilter(&below);
  s.show();
  ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
  test::processEvents(20ms);
  EXPECT_EQ(below.paints, 0);
  ASSERT_GE(g->captures(), 1);
  // The panel shows the card's green and blue stripes, smoothed out.
  const QImage shot = s.root.grab().toImage();
  EXPECT_LT(channelSpread(shot, QRect(120, 225, 100, 10)), 30);
  const QColor mid = shot.pixelColor(170, 230);
  EXPECT_GT(mid.green(), 0x30);
  EXPECT_GT(mid.blue(), 0x30);
}

TEST(Glass, AChangeUnderThePanelOrInItsReachShows) {
  struct Case {
    const char* where;
    QRect spot;
    QPoint probe;
    int gain;  // at least, in green
  };
  // The panel covers (100, 100)–(300, 200); the blur reaches 66 px around it.
  const Case cases[] = {
      {"entirely under the panel", QRect(180, 130, 40, 40), QPoint(200, 150), 20},
      {"just below the panel", QRect(140, 202, 120, 30), QPoint(200, 195), 8},
  };
  for (const Case& c : cases) {
    Scene s;
    auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
    g->setGeometry(100, 100, 200, 100);
    s.show();
    ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
    test::processEvents(20ms);
    const int first = g->captures();
    const QColor before = s.root.grab().toImage().pixelColor(c.probe);
    s.below->spot = c.spot;
    s.below->spotColor = Qt::white;
    s.below->update(s.below->spot);
    EXPECT_TRUE(test::waitUntil([&] { return g->captures() > first; })) << c.where;
    EXPECT_GT(g->captures(), first) << c.where;
    EXPECT_FALSE(Backdrop::capturing());
    const QColor after = s.root.grab().toImage().pixelColor(c.probe);
    EXPECT_GT(after.green(), before.green() + c.gain) << c.where;
  }
}

// A panel that moved hears the paints in the reach of where it stands now,
// and no more those in the reach of where it stood.
TEST(Glass, AMovedPanelWatchesTheReachOfWhereItStandsNow) {
  // The panel moves from (20, 20)–(120, 80) to (280, 220)–(380, 280); the
  // blur reaches 66 px around it, within the window.
  const SpotCase cases[] = {
      {"left of where it stands", QRect(200, 230, 60, 40), true},
      {"right of where it stood", QRect(130, 30, 40, 40), false},
  };
  for (const SpotCase& c : cases) {
    Scene s;
    auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
    g->setGeometry(20, 20, 100, 60);
    s.show();
    ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
    test::processEvents(20ms);
    const int placed = g->captures();
    g->setGeometry(280, 220, 100, 60);
    ASSERT_TRUE(test::waitUntil([&] { return g->captures() > placed; })) << c.where;
    test::processEvents(20ms);
    const int first = g->captures();
    const int painted = s.below->paints;
    s.below->spot = c.spot;
    s.below->spotColor = Qt::white;
    s.below->update(c.spot);
    ASSERT_TRUE(test::waitUntil([&] { return s.below->paints > painted; })) << c.where;
    if (c.blursAgain) {
      EXPECT_TRUE(test::waitUntil([&] { return g->captures() > first; })) << c.where;
    } else {
      test::processEvents(20ms);
      EXPECT_EQ(g->captures(), first) << c.where;
    }
  }
}

TEST(Glass, GrabsBlurAgainOnlyWhenWhatLiesBelowChanged) {
  // Never shown: every paint is a grab, none comes from the window's own store.
  Scene s;
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  g->setGeometry(100, 100, 200, 100);
  const QColor first = s.root.grab().toImage().pixelColor(200, 150);
  const int captures = g->captures();
  ASSERT_GE(captures, 1);
  EXPECT_EQ(s.root.grab().toImage().pixelColor(200, 150), first);
  EXPECT_EQ(g->captures(), captures);
  s.below->a = Qt::green;
  s.below->b = Qt::green;
  const QColor after = s.root.grab().toImage().pixelColor(200, 150);
  EXPECT_GT(g->captures(), captures);
  EXPECT_GT(after.green(), first.green() + 40);
}

TEST(Glass, GrabsTellAChangeInTheBlursReachFromOneBeyondIt) {
  // The panel covers (100, 100)–(300, 200); the blur reaches 66 px around it.
  const SpotCase cases[] = {
      {"far beyond the reach", QRect(0, 0, 20, 20), false},
      {"just below the panel", QRect(140, 202, 120, 30), true},
      {"right of the panel", QRect(302, 120, 30, 60), true},
      {"under the panel", QRect(180, 130, 40, 40), true},
  };
  for (const SpotCase& c : cases) {
    Scene s;
    auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
    g->setGeometry(100, 100, 200, 100);
    const QImage before = s.root.grab().toImage();
    const int captures = g->captures();
    s.below->spot = c.spot;
    s.below->spotColor = Qt::white;
    const QImage after = s.root.grab().toImage();
    EXPECT_EQ(g->captures() > captures, c.blursAgain) << c.where;
    // The panel shows the change only when it blurred again.
    const QRect panel(100, 100, 200, 100);
    bool same = true;
    for (int y = panel.top(); y <= panel.bottom() && same; ++y)
      for (int x = panel.left(); x <= panel.right() && same; ++x)
        same = before.pixel(x, y) == after.pixel(x, y);
    EXPECT_EQ(same, !c.blursAgain) << c.where;
  }
}

TEST(Glass, AKeptBlurTakesANewTintAndEdgeColour) {
  // The blur stays the same; what is put over it changes and must show.
  Scene s;
  auto* g = new Glass(nullptr, {Radii(16), std::nullopt, std::nullopt, std::nullopt, false}, &s.root);
  g->setGeometry(100, 40, 200, 100);
  auto* edge = new ScrollEdge(60, Qt::black, &s.root);
  edge->setGeometry(0, 240, 400, 60);
  s.show();
  ASSERT_TRUE(test::waitUntil([&] { return g->captures() >= 1; }));
  test::processEvents(20ms);
  const int captures = g->captures();
  const QImage before = s.root.grab().toImage();
  s.controller.setMode(ThemeMode::light);
  s.clock.advance(500);
  edge->setColor(Qt::white);
  test::processEvents(20ms);
  const QImage after = s.root.grab().toImage();
  EXPECT_EQ(g->captures(), captures);
  // The light tint is far brighter than the dark one over the same stripes.
  EXPECT_GT(after.pixelColor(200, 90).lightness(), before.pixelColor(200, 90).lightness() + 60);
  EXPECT_EQ(before.pixelColor(200, 299).rgb(), QColor(Qt::black).rgb());
  EXPECT_EQ(after.pixelColor(200, 299).rgb(), QColor(Qt::white).rgb());
}

// Composes the blur drawn as drawBlurred draws it, and keeps the same
// drawn step by step with a painter next to it.
class DrawnLayer : public Backdrop {
 public:
  explicit DrawnLayer(QWidget* parent, bool smooth = false) : Backdrop(14, parent), _smooth(smooth) {}
  QImage layer;
  QImage painted;
  // When set, the fade and the tint are kept here for each size, as views alike share them.
  std::vector<std::pair<QImage, QImage>>* shared = nullptr;
  // The tint runs across the view, and the fade has a notch in one row.
  bool across = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    if (!take(p, event->region())) return;
    const double dpr = devicePixelRatioF();
    const QSize px(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
    const QRectF box(rect());
    QLinearGradient fade(0, 0, 0, height());
    fade.setColorAt(0, Qt::black);
    fade.setColorAt(0.5, Qt::black);
    fade.setColorAt(1, Qt::transparent);
    QLinearGradient tint(0, 0, across ? width() : 0, across ? 0 : height());
    tint.setColorAt(0, QColor(20, 20, 20, 240));
    tint.setColorAt(1, QColor(20, 20, 20, 0));
    QImage mask, over;
    if (shared) {
      const auto it =
          std::find_if(shared->begin(), shared->end(), [&](const auto& e) { return e.first.size() == px; });
      if (it != shared->end()) std::tie(mask, over) = *it;
    }
    if (mask.isNull()) {
      mask = fillPicture(px, dpr, box, fade);
      over = fillPicture(px, dpr, box, tint);
      if (across) {
        QPainter notch(&mask);
        notch.setCompositionMode(QPainter::CompositionMode_Source);
        notch.fillRect(QRectF(width() / 3.0, height() / 4.0, 9, 1), Qt::transparent);
      }
      if (shared) shared->emplace_back(mask, over);
    }
    layer = QImage(px, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    if (_smooth) {
      composeBlurred(layer, mask, over);
    } else {
      composeDrawn(layer, mask, over);
    }
    painted = QImage(px, QImage::Format_ARGB32_Premultiplied);
    painted.setDevicePixelRatio(dpr);
    painted.fill(Qt::transparent);
    QPainter r(&painted);
    drawBlurred(r);
    r.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    r.drawImage(box, mask);
    r.setCompositionMode(QPainter::CompositionMode_SourceOver);
    r.drawImage(box, over);
    p.drawImage(box, layer);
  }

 private:
  bool _smooth;
};

TEST(Glass, AComposedLayerMatchesTheBlurDrawnCutAndCovered) {
  // At the window's edge (the blur's reach cut off) and within it, over
  // sizes that do not divide into the shrunk picture's blocks.
  const QRect places[] = {QRect(0, 0, 400, 97), QRect(37, 120, 203, 61), QRect(0, 251, 400, 49)};
  for (const QRect& place : places) {
    Scene s;
    auto* v = new DrawnLayer(&s.root);
    v->setGeometry(place);
    s.root.grab();
    ASSERT_FALSE(v->layer.isNull());
    ASSERT_EQ(v->layer.size(), v->painted.size());
    EXPECT_LE(worstDifference(v->layer, v->painted), 2) << place.x() << "," << place.y();
    // The stripes below show through, blurred.
    EXPECT_GT(qAlpha(v->layer.pixel(v->layer.width() / 2, v->layer.height() / 2)), 0);
  }
}

// Rows of one weight and one colour are composed from a row of them kept at
// hand; a fade or tint that varies along a row is composed as it is, also
// when the same view took an even one before.
TEST(Glass, AComposedLayerFollowsAFadeAndTintThatVaryAlongTheRow) {
  struct Case {
    const char* what;
    std::vector<bool> across;  // one paint each
  };
  const Case cases[] = {
      {"across", {true}},
      {"down, then across", {false, true}},
      {"across, then down", {true, false}},
  };
  // Drawn from the nearest blurred pixels and smoothly sampled.
  for (const bool smooth : {false, true}) {
    for (const Case& c : cases) {
      Scene s;
      auto* v = new DrawnLayer(&s.root, smooth);
      v->setGeometry(37, 120, 203, 61);
      for (const bool across : c.across) {
        v->across = across;
        s.root.grab();
        ASSERT_FALSE(v->layer.isNull());
        ASSERT_EQ(v->layer.size(), v->painted.size());
        EXPECT_LE(worstDifference(v->layer, v->painted), smooth ? 3 : 2)
            << (smooth ? "smooth, " : "") << c.what << (across ? ": across" : ": down");
      }
    }
  }
}

TEST(Glass, ComposedLayersOfViewsAlikeShareTheirTablesAndWeights) {
  std::vector<std::pair<QImage, QImage>> shared;
  Scene s;
  // Two of the same size within the window, where their blurs are cut alike.
  const QRect alike[] = {QRect(64, 64, 131, 53), QRect(208, 160, 131, 53)};
  std::vector<DrawnLayer*> views;
  for (const QRect& place : alike) {
    views.push_back(new DrawnLayer(&s.root));
    views.back()->shared = &shared;
    views.back()->setGeometry(place);
  }
  const Backdrop::Builds before = Backdrop::builds();
  s.root.grab();
  Backdrop::Builds after = Backdrop::builds();
  EXPECT_EQ(after.tables - before.tables, 1);
  EXPECT_EQ(after.weights - before.weights, 1);
  // Of the same size at the window's left and right edges (blurs of the
  // same size, cut on either side), and of other sizes: the pictures alike
  // share weights, each place its table.
  const QRect others[] = {QRect(0, 100, 131, 53), QRect(269, 100, 131, 53), QRect(64, 64, 130, 53),
                          QRect(208, 230, 131, 70)};
  for (const QRect& place : others) {
    views.push_back(new DrawnLayer(&s.root));
    views.back()->shared = &shared;
    views.back()->setGeometry(place);
  }
  s.root.grab();
  const Backdrop::Builds last = Backdrop::builds();
  EXPECT_EQ(last.tables - after.tables, 4);
  EXPECT_EQ(last.weights - after.weights, 2);
  for (DrawnLayer* v : views) {
    ASSERT_FALSE(v->layer.isNull());
    ASSERT_EQ(v->layer.size(), v->painted.size());
    EXPECT_LE(worstDifference(v->layer, v->painted), 2) << v->x() << "," << v->y() << " " << v->width();
    EXPECT_GT(qAlpha(v->layer.pixel(v->layer.width() / 2, v->layer.height() / 2)), 0);
  }
}

// The smoothly sampled layer against the painter, over widths that leave
// pixels over at the end of a row taken eight at a time.
TEST(Glass, ASmoothlyComposedLayerMatchesTheBlurDrawnCutAndCovered) {
  const QRect places[] = {QRect(0, 0, 400, 97), QRect(37, 120, 203, 61), QRect(5, 200, 13, 40),
                          QRect(0, 251, 400, 49)};
  for (const QRect& place : places) {
    Scene s;
    auto* v = new DrawnLayer(&s.root, true);
    v->setGeometry(place);
    s.root.grab();
    ASSERT_FALSE(v->layer.isNull());
    ASSERT_EQ(v->layer.size(), v->painted.size());
    EXPECT_LE(worstDifference(v->layer, v->painted), 3) << place.x() << "," << place.y();
  }
}

TEST(Glass, BlurSpreadsLikeAGaussian) {
  // One bright column; the blurred profile's spread matches sigma.
  for (double sigma : {3.0, 12.0, 22.0}) {
    QImage img(401, 8, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    for (int y = 0; y < img.height(); ++y)
      img.setPixel(200, y, 0xFFFFFFFF);
    const QImage out = blur::gaussian(img, sigma);
    const QImage back = out.scaled(img.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0, sq = 0;
    for (int x = 0; x < back.width(); ++x) {
      const double v = qRed(back.pixel(x, 4));
      sum += v;
      sq += v * (x - 200) * (x - 200);
    }
    ASSERT_GT(sum, 0);
    EXPECT_NEAR(std::sqrt(sq / sum), sigma, sigma * 0.2 + 1) << sigma;
  }
  // A flat picture stays flat.
  QImage flat(64, 64, QImage::Format_ARGB32_Premultiplied);
  flat.fill(QColor(10, 120, 200));
  const QImage out = blur::gaussian(flat, 22);
  EXPECT_EQ(out.pixelColor(out.width() / 2, out.height() / 2), QColor(10, 120, 200));
}

// The shrunk picture holds each block's rounded mean, channel by channel,
// for every block size the blurs use (16 px is the largest), edge blocks
// that the picture cuts short included, and whether the rows are read
// alongside or not.
TEST(Glass, AShrunkPictureHoldsTheRoundedMeanOfEachBlock) {
  struct Case {
    int width, height;
    double sigma;  // at 2.75 px a factor: sigma 5.5 shrinks by 2, 44 by 16
    bool rowsRead;
  };
  const Case cases[] = {{203, 97, 5.5, false}, {203, 97, 14, false}, {1290, 140, 14, false},
                        {97, 61, 22, false},   {66, 35, 44, false},  {5, 3, 14, false},
                        {1290, 140, 14, true}, {31, 17, 8.25, true}, {4099, 9, 19.25, false}};
  quint32 seed = 11;
  for (const Case& c : cases) {
    QImage src(c.width, c.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < src.height(); ++y) {
      auto* line = reinterpret_cast<quint32*>(src.scanLine(y));
      for (int x = 0; x < src.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int a = int(seed >> 24);
        line[x] = qRgba(int((seed >> 16) & 0xFF) * a / 255, int((seed >> 8) & 0xFF) * a / 255,
                        int(seed & 0xFF) * a / 255, a);
      }
    }
    QImage out;
    int rows = 0;
    const int factor = blur::shrinkFor(
        src, c.sigma, out, c.rowsRead ? blur::RowRead([&](int, const uchar*) { ++rows; }) : blur::RowRead());
    const int f = std::clamp(int(std::floor(c.sigma / 2.75)), 1, 16);
    ASSERT_EQ(factor, f) << c.sigma;
    ASSERT_EQ(out.size(), QSize((c.width + f - 1) / f, (c.height + f - 1) / f));
    if (c.rowsRead) {
      EXPECT_EQ(rows, c.height);
    }
    int wrong = 0;
    for (int oy = 0; oy < out.height(); ++oy) {
      for (int ox = 0; ox < out.width(); ++ox) {
        int sum[4] = {};
        int n = 0;
        for (int y = oy * f; y < std::min(c.height, oy * f + f); ++y) {
          for (int x = ox * f; x < std::min(c.width, ox * f + f); ++x) {
            const quint32 px = reinterpret_cast<const quint32*>(src.constScanLine(y))[x];
            for (int k = 0; k < 4; ++k)
              sum[k] += int((px >> (8 * k)) & 0xFF);
            ++n;
          }
        }
        quint32 want = 0;
        for (int k = 0; k < 4; ++k)
          want |= quint32((sum[k] + n / 2) / n) << (8 * k);
        wrong += reinterpret_cast<const quint32*>(out.constScanLine(oy))[ox] != want;
      }
    }
    EXPECT_EQ(wrong, 0) << c.width << "x" << c.height << " by " << f;
  }
}

// A blur of part of a shrunk picture holds, in that part, what the blur of
// all of it does: at the edges, where the passes reach past the picture, as
// in the middle.
TEST(Glass, ABlurOfPartMatchesThatPartOfTheWholeBlur) {
  QImage src(203, 97, QImage::Format_ARGB32_Premultiplied);
  quint32 seed = 7;
  for (int y = 0; y < src.height(); ++y) {
    for (int x = 0; x < src.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int a = int(seed >> 24);
      src.setPixel(x, y,
                   qRgba(int((seed >> 16) & 0xFF) * a / 255, int((seed >> 8) & 0xFF) * a / 255,
                         int(seed & 0xFF) * a / 255, a));
    }
  }
  struct Case {
    double sigma;
    double dpr;
  };
  // Shrunk by 8, 4, 16 (at twice the pixels) and not at all.
  for (const Case c : {Case{22, 1}, Case{12, 1}, Case{22, 2}, Case{2, 1}}) {
    QImage scaled = src;
    scaled.setDevicePixelRatio(c.dpr);
    QImage whole;
    const int factor = blur::shrinkFor(scaled, c.sigma, whole, {});
    const QImage shrunk = whole.copy();
    blur::blurShrunk(whole, c.sigma, c.dpr, factor);
    const int w = shrunk.width(), h = shrunk.height();
    for (const QRect need : {QRect(0, 0, w, h), QRect(0, 0, 2, 1), QRect(w - 3, h - 2, 3, 2),
                             QRect(w / 3, h / 3, w / 3, 1), QRect(w / 2, 0, 1, h), QRect(-5, 2, w + 10, 3)}) {
      QImage part = shrunk.copy();
      blur::blurShrunk(part, c.sigma, c.dpr, factor, need);
      EXPECT_EQ(part.devicePixelRatio(), whole.devicePixelRatio());
      const QRect in = need & part.rect();
      int wrong = 0;
      for (int y = in.top(); y <= in.bottom(); ++y) {
        for (int x = in.left(); x <= in.right(); ++x)
          wrong += part.pixel(x, y) != whole.pixel(x, y);
      }
      EXPECT_EQ(wrong, 0) << c.sigma << " at " << c.dpr << ", part " << need.x() << "," << need.y() << " "
                          << need.width() << "x" << need.height();
    }
  }
}

// Blurs of every size the app makes, 1 px to the window, odd and even, whole
// and in parts that stop short of the bottom or the right: each part matches
// the whole blur and reads only the rows it keeps. Each size runs on a fresh
// thread, so that its work buffers are made to its size and a read past them
// shows under the address checker.
TEST(Glass, BlursOfEverySizeStayWithinTheirRows) {
  std::vector<QSize> sizes;
  const int small[] = {1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 32, 33};
  for (int w : small) {
    for (int h : small)
      sizes.emplace_back(w, h);
  }
  for (const QSize big :
       {QSize(1180, 780), QSize(1179, 781), QSize(1180, 1), QSize(1, 780), QSize(257, 256), QSize(360, 640)})
    sizes.push_back(big);
  quint32 seed = 5;
  for (const QSize size : sizes) {
    QImage src(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < src.height(); ++y) {
      auto* line = reinterpret_cast<quint32*>(src.scanLine(y));
      for (int x = 0; x < src.width(); ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int a = int(seed >> 24);
        line[x] = qRgba(int((seed >> 16) & 0xFF) * a / 255, int((seed >> 8) & 0xFF) * a / 255,
                        int(seed & 0xFF) * a / 255, a);
      }
    }
    for (const double sigma : {1.0, 2.5, 6.0, 22.0}) {
      int wrong = 0;
      std::thread([&] {
        QImage whole;
        const int factor = blur::shrinkFor(src, sigma, whole, {});
        const QImage shrunk = whole.copy();
        blur::blurShrunk(whole, sigma, 1, factor);
        const int w = shrunk.width(), h = shrunk.height();
        for (const QRect need : {QRect(0, 0, w, (h + 1) / 2), QRect(0, 0, (w + 1) / 2, h), QRect(0, 0, 1, 1),
                                 QRect(w / 2, h / 2, 1, 1), QRect(0, h / 3, w, 1)}) {
          QImage part = shrunk.copy();
          blur::blurShrunk(part, sigma, 1, factor, need);
          const QRect in = need & part.rect();
          for (int y = in.top(); y <= in.bottom(); ++y) {
            for (int x = in.left(); x <= in.right(); ++x)
              wrong += part.pixel(x, y) != whole.pixel(x, y);
          }
        }
      }).join();
      EXPECT_EQ(wrong, 0) << size.width() << "x" << size.height() << " at " << sigma;
    }
  }
}

TEST(ScrollEdge, LetsPointerEventsThrough) {
  Scene s;
  auto* edge = new ScrollEdge(60, Qt::black, &s.root);
  edge->setGeometry(0, 240, 400, 60);
  s.show();
  EXPECT_TRUE(edge->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(s.root.childAt(200, 270), s.below);
  // The bottom is the colour; the top shows the content.
  const QImage shot = s.root.grab().toImage();
  EXPECT_EQ(shot.pixelColor(200, 299).rgb(), QColor(Qt::black).rgb());
  EXPECT_GT(channelSpread(shot, QRect(0, 241, 60, 1)), 100);
}

class WindowCornerTest : public testing::Test {
 protected:
  void SetUp() override { clock::install(&_clock); }
  void TearDown() override {
    host::windowControls().set(0);
    clock::install(nullptr);
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      test::processEvents();
      _clock.advance(20);
    }
  }
  ManualClock _clock;
};

TEST_F(WindowCornerTest, PadsOnlyAHeaderAtTheWindowsLeftEdge) {
  host::windowControls().set(72);
  QWidget window;
  window.resize(800, 400);
  auto* full = new WindowCorner(new QWidget, &window);
  full->setGeometry(0, 0, 800, 50);
  auto* pane = new QWidget(&window);
  pane->setGeometry(300, 0, 500, 400);
  auto* inPane = new WindowCorner(new QWidget, pane);
  inPane->setGeometry(0, 0, 500, 50);
  window.show();
  settle();
  EXPECT_TRUE(full->atCorner());
  EXPECT_DOUBLE_EQ(full->padding(), 72);
  EXPECT_EQ(full->child()->x(), 72);
  EXPECT_FALSE(inPane->atCorner());
  EXPECT_DOUBLE_EQ(inPane->padding(), 0);
  // The pane slides to the window's edge: its header follows.
  pane->move(0, 0);
  settle();
  EXPECT_TRUE(inPane->atCorner());
  EXPECT_DOUBLE_EQ(inPane->padding(), 72);
}

TEST_F(WindowCornerTest, NoButtonsMeansNoPadding) {
  QWidget window;
  window.resize(800, 400);
  auto* header = new WindowCorner(new QWidget, &window);
  header->setGeometry(0, 0, 800, 50);
  window.show();
  settle();
  EXPECT_TRUE(header->atCorner());
  EXPECT_DOUBLE_EQ(header->padding(), 0);
  host::windowControls().set(64);
  settle();
  EXPECT_DOUBLE_EQ(header->padding(), 64);
}

TEST_F(WindowCornerTest, MeasuresAgainWhenAPageHasSlidIn) {
  host::windowControls().set(70);
  QWidget window;
  window.resize(800, 400);
  auto* nav = new Navigator(&window);
  nav->setGeometry(0, 0, 800, 400);
  nav->setRoot(new QWidget);
  window.show();
  WindowCorner* header = nullptr;
  nav->push(Route{[&] {
    auto* page = new QWidget;
    header = new WindowCorner(new QWidget, page);
    header->setGeometry(0, 0, 800, 50);
    return page;
  }});
  settle();
  settle();
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->atCorner());
  EXPECT_DOUBLE_EQ(header->padding(), 70);
}

}  // namespace
}  // namespace lk
