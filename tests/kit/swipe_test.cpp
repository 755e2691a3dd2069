// Swipe action rows: thresholds, arming and firing, opening by distance or
// fling, the one open row of the app, and taps on an open row.

#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/haptics.h"
#include "common/test_support.h"
#include "kit/motion.h"
#include "kit/swipe.h"
#include "kit/virtual_list.h"

namespace lk {
namespace {

// A row that counts the clicks that reach it.
class Row : public QWidget {
 public:
  int clicks = 0;

 protected:
  // Accepting the press keeps Qt from passing it on to the parent widget. The press position is
  // remembered because a click needs both ends inside the row.
  void mousePressEvent(QMouseEvent* e) override {
    _down = rect().contains(e->position().toPoint());
    e->accept();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Position is tested in the row's own coordinates, so a row that has slid under the pointer
    // still counts a release that lands on it. A count that stays put therefore shows that the
    // swipe view kept the tap or drag from becoming a click.
    if (_down && rect().contains(e->position().toPoint())) ++clicks;
    _down = false;
  }

 private:
  bool _down = false;
};

// Records haptic calls in order, so tests can check both how many were made and which feel each
// one was.
class Feels : public GenericHaptics {
 public:
  void perform(Call call) override { calls.append(call); }
  QList<Call> calls;
};

// Runs each test on a hand-driven clock with recorded haptics, so speeds and hold times depend on
// the advances a test makes and not on real time.
class SwipeTest : public testing::Test {
 protected:
  void SetUp() override {
    clock::install(&clock);
    Haptics::resetShellSupport();
    Haptics::setGeneric(&feels);
    window.resize(600, 400);
    window.show();
  }
  // The clock and haptics hooks are global and point at members of this fixture, so they are
  // cleared before those members are destroyed.
  void TearDown() override {
    Haptics::setGeneric(nullptr);
    clock::install(nullptr);
  }

  // Plain pointers without ownership: the view is a child of the window, which deletes it.
  struct Made {
    SwipeActions* view;
    Row* row;
  };
  // Action labels carry their list index: two end actions become E0 and E1, and running one
  // appends its label to fired. A second row needs y of at least 72 to avoid overlapping the
  // first; the tests use 80.
  Made make(int width, int starts, int ends, int y = 0) {
    auto* row = new Row;
    QList<SwipeAction> start, end;
    for (int i = 0; i < starts; ++i)
      start.append({QStringLiteral("pin"), QStringLiteral("S%1").arg(i), Qt::green,
                    [this, i] { fired.append(QStringLiteral("S%1").arg(i)); }});
    for (int i = 0; i < ends; ++i)
      end.append({QStringLiteral("archive"), QStringLiteral("E%1").arg(i), Qt::gray,
                  [this, i] { fired.append(QStringLiteral("E%1").arg(i)); }});
    auto* v = new SwipeActions(row, start, end, &window);
    v->setGeometry(0, y, width, 72);
    v->show();
    return {v, row};
  }

  // A mouse event at a point of the window (the pointer does not move with the row).
  void send(QWidget* target, QEvent::Type type, QPoint inWindow, Qt::MouseButtons buttons) {
    const QPointF g = window.mapToGlobal(QPointF(inWindow));
    // Mapped afresh for each event, because the target may have moved since the last one. With the
    // target shifted 50 to the left, window x 100 becomes local x 150.
    const QPointF local = target->mapFromGlobal(g);
    // Qt's convention: a move names no changed button and reports the held ones in buttons, while
    // a press or release names the button that changed.
    QMouseEvent e(type, local, g, g, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(target, &e);
  }
  // A drag on the row's content by dx in steps, msPerStep apart.
  void drag(Made m, int dx, int steps = 10, int msPerStep = 16, int holdMs = 0) {
    const QPoint from(m.view->width() / 2, m.view->y() + 36);
    send(m.row, QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i) {
      clock.advance(msPerStep);
      // Multiplying before dividing makes the last step land exactly on dx. For dx -211 in 10
      // steps the first move is at -21 and the last at -211.
      send(m.row, QEvent::MouseMove, from + QPoint(dx * i / steps, 0), Qt::LeftButton);
    }
    // Time passes here without movement, so a long enough hold makes the release count by distance
    // and not as a fling.
    clock.advance(holdMs);
    send(m.row, QEvent::MouseButtonRelease, from + QPoint(dx, 0), Qt::NoButton);
  }
  void tap(QWidget* target, QPoint at) {
    send(target, QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(target, QEvent::MouseButtonRelease, at, Qt::NoButton);
  }
  // Gives animations 30 × 16 = 480 ms, with events processed after each step. An animation that
  // runs longer would still be moving when the test checks it.
  void settle() {
    for (int i = 0; i < 30; ++i) {
      clock.advance(16);
      test::processEvents();
    }
  }

  // Members are destroyed in reverse order, so the window and its rows go before the clock and the
  // haptics recorder.
  ManualClock clock;
  Feels feels;
  QWidget window;
  QStringList fired;
};

TEST_F(SwipeTest, Thresholds) {
  // The three values fit the larger of 74 per button plus 64, and 0.6 of the width: 148 + 64 = 212
  // beats 180, 300 beats 212, and 74 + 64 = 138 beats 60.
  EXPECT_DOUBLE_EQ(SwipeActions::threshold(2, 300), 212);
  EXPECT_DOUBLE_EQ(SwipeActions::threshold(2, 500), 300);
  EXPECT_DOUBLE_EQ(SwipeActions::threshold(1, 100), 138);
}

TEST_F(SwipeTest, ADragPastTheThresholdFiresTheOutermostActionOnce) {
  const Made m = make(300, 0, 2);
  // One pixel short of the 212 threshold for two buttons at width 300, and held 200 ms so that
  // speed plays no part.
  drag(m, -211, 10, 16, 200);
  EXPECT_FALSE(m.view->armed());
  EXPECT_TRUE(fired.isEmpty());
  settle();
  // Released past half the buttons (74 of 148): it stays open.
  EXPECT_DOUBLE_EQ(m.view->dx(), -148);
  m.view->close();
  settle();
  // Drops whatever the first row caused, so the single call expected below belongs to the second
  // row.
  feels.calls.clear();

  const Made n = make(300, 0, 2, 80);
  const QPoint from(150, 80 + 36);
  send(n.row, QEvent::MouseButtonPress, from, Qt::LeftButton);
  clock.advance(16);
  send(n.row, QEvent::MouseMove, from + QPoint(-230, 0), Qt::LeftButton);
  EXPECT_TRUE(n.view->armed());
  ASSERT_EQ(feels.calls.size(), 1);
  EXPECT_EQ(feels.calls[0], Haptics::genericFor(Feel::armed, Haptics::beats(Feel::armed)));
  clock.advance(200);
  send(n.row, QEvent::MouseButtonRelease, from + QPoint(-230, 0), Qt::NoButton);
  // The last end action is the outermost one, at the right edge, so E1 fires and not E0.
  EXPECT_EQ(fired, QStringList{QStringLiteral("E1")});
  settle();
  EXPECT_DOUBLE_EQ(n.view->dx(), 0);
  EXPECT_EQ(SwipeActions::openRow(), nullptr);
  EXPECT_EQ(n.row->clicks, 0);
}

TEST_F(SwipeTest, DraggingBackBelowTheThresholdDisarmsAndFiresNothing) {
  const Made m = make(300, 0, 2);
  const QPoint from(250, 36);
  send(m.row, QEvent::MouseButtonPress, from, Qt::LeftButton);
  clock.advance(16);
  // 240 passes the 212 threshold and arms the row; the move back to 100 must disarm it within the
  // same drag, with a second haptic call.
  send(m.row, QEvent::MouseMove, from + QPoint(-240, 0), Qt::LeftButton);
  EXPECT_TRUE(m.view->armed());
  clock.advance(16);
  send(m.row, QEvent::MouseMove, from + QPoint(-100, 0), Qt::LeftButton);
  EXPECT_FALSE(m.view->armed());
  ASSERT_EQ(feels.calls.size(), 2);
  EXPECT_EQ(feels.calls[1], Haptics::genericFor(Feel::release, Haptics::beats(Feel::release)));
  clock.advance(300);
  send(m.row, QEvent::MouseButtonRelease, from + QPoint(-100, 0), Qt::NoButton);
  EXPECT_TRUE(fired.isEmpty());
  settle();
  EXPECT_DOUBLE_EQ(m.view->dx(), -148);  // 100 is past half of 148
}

TEST_F(SwipeTest, EndActionsOnlyCannotBeDraggedRight) {
  const Made m = make(300, 0, 2);
  send(m.row, QEvent::MouseButtonPress, QPoint(100, 36), Qt::LeftButton);
  clock.advance(16);
  send(m.row, QEvent::MouseMove, QPoint(180, 36), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(m.view->dx(), 0);
  // Still the same press: the pointer is now 40 left of where it went down, so the refused move to
  // the right must not have ended the drag.
  send(m.row, QEvent::MouseMove, QPoint(60, 36), Qt::LeftButton);
  EXPECT_LT(m.view->dx(), 0);
  send(m.row, QEvent::MouseButtonRelease, QPoint(60, 36), Qt::NoButton);
}

TEST_F(SwipeTest, OpensByDistanceOrByAFling) {
  const Made slow = make(400, 2, 0);
  // 40 is under half of the 148 button width, and the 200 ms hold rules out a fling.
  drag(slow, 40, 10, 30, 200);  // slow and short: closes
  settle();
  EXPECT_DOUBLE_EQ(slow.view->dx(), 0);
  const Made quick = make(400, 2, 0, 80);
  // 30 px in 30 ms with no hold. The distance alone would close the row, so only the speed can
  // open it to the full 148.
  drag(quick, 30, 3, 10);  // a quick flick to the right, however short
  settle();
  EXPECT_DOUBLE_EQ(quick.view->dx(), 148);
  EXPECT_EQ(SwipeActions::openRow(), quick.view);
}

TEST_F(SwipeTest, StartingADragOnAnotherRowClosesTheOpenOne) {
  const Made a = make(300, 0, 2);
  const Made b = make(300, 0, 2, 80);
  drag(a, -120, 10, 16, 200);
  settle();
  ASSERT_DOUBLE_EQ(a.view->dx(), -148);
  EXPECT_EQ(SwipeActions::openRow(), a.view);
  const QPoint from(150, 80 + 36);
  send(b.row, QEvent::MouseButtonPress, from, Qt::LeftButton);
  clock.advance(16);
  send(b.row, QEvent::MouseMove, from + QPoint(-30, 0), Qt::LeftButton);
  // The open row changes hands on the first move, before the release.
  EXPECT_EQ(SwipeActions::openRow(), b.view);
  send(b.row, QEvent::MouseButtonRelease, from + QPoint(-30, 0), Qt::NoButton);
  settle();
  EXPECT_DOUBLE_EQ(a.view->dx(), 0);
}

TEST_F(SwipeTest, ATapOnAnOpenRowOnlyClosesIt) {
  const Made m = make(300, 0, 2);
  tap(m.row, QPoint(100, 36));
  EXPECT_EQ(m.row->clicks, 1);  // closed: taps reach the row
  drag(m, -120, 10, 16, 200);
  settle();
  ASSERT_DOUBLE_EQ(m.view->dx(), -148);
  // The open content is shifted by -148 and covers window x 0 to 152, so x 60 is on the row at
  // local x 208. The unchanged count shows the tap was held back.
  tap(m.row, QPoint(60, 36));
  EXPECT_EQ(m.row->clicks, 1);
  settle();
  EXPECT_DOUBLE_EQ(m.view->dx(), 0);
  EXPECT_TRUE(fired.isEmpty());
}

TEST_F(SwipeTest, AButtonTapClosesTheRowAndRunsItsAction) {
  const Made m = make(300, 0, 2);
  drag(m, -120, 10, 16, 200);
  settle();
  ASSERT_DOUBLE_EQ(m.view->dx(), -148);
  // The first end button covers 152..226, the second 226..300.
  tap(m.view, QPoint(190, 36));
  EXPECT_EQ(fired, QStringList{QStringLiteral("E0")});
  settle();
  EXPECT_DOUBLE_EQ(m.view->dx(), 0);
}

TEST_F(SwipeTest, WithAnimationsOffItJumps) {
  // Set on the window before the row is made. There is no settle in this test: the offsets must be
  // final as soon as the release and close() return.
  motion::setAnimationsEnabled(&window, false);
  const Made m = make(300, 0, 2);
  drag(m, -120, 10, 16, 200);
  EXPECT_DOUBLE_EQ(m.view->dx(), -148);
  m.view->close();
  EXPECT_DOUBLE_EQ(m.view->dx(), 0);
}

TEST_F(SwipeTest, ScrollingTheListClosesTheOpenRow) {
  auto* list = new VirtualList(&window);
  list->setGeometry(0, 0, 300, 300);
  QList<SwipeActions*> rows;
  list->setDelegate({[&](int, QWidget* parent) {
    auto* v = new SwipeActions(new Row, {},
                               {{QStringLiteral("archive"), QStringLiteral("A"), Qt::gray, [] {}}}, parent);
    v->setFixedHeight(72);
    rows.append(v);
    return v;
  }});
  QList<QString> keys;
  for (int i = 0; i < 50; ++i)
    keys.append(QString::number(i));
  list->setKeys(keys);
  list->show();
  test::processEvents();
  SwipeActions* first = qobject_cast<SwipeActions*>(list->widgetFor(QStringLiteral("1")));
  ASSERT_NE(first, nullptr);
  auto* content = first->child();
  // The list decides where the row stands, so the pointer height is mapped from the widget.
  const int y = first->mapTo(&window, QPoint(0, 36)).y();
  send(content, QEvent::MouseButtonPress, QPoint(150, y), Qt::LeftButton);
  clock.advance(16);
  // 90 to the left is past half of the single 74 px button, so after the hold the row opens to
  // -74.
  send(content, QEvent::MouseMove, QPoint(60, y), Qt::LeftButton);
  clock.advance(200);
  send(content, QEvent::MouseButtonRelease, QPoint(60, y), Qt::NoButton);
  settle();
  ASSERT_DOUBLE_EQ(first->dx(), -74);
  // Scrolls by less than one 72 px row.
  list->setOffset(30);
  settle();
  EXPECT_DOUBLE_EQ(first->dx(), 0);
}

}  // namespace
}  // namespace lk
