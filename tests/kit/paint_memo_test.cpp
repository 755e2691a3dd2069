// A translucent view's paint kept with what it was drawn over, and copied back.

#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>

#include "common/test_support.h"
#include "kit/paint_memo.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// Diagonal bands of two colours, the second one changeable.
class Bands : public QWidget {
 public:
  QColor second = Qt::blue;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (int i = -height(); i < width(); i += 10) {
      QPainterPath band;
      band.addPolygon(QPolygonF({QPointF(i, 0), QPointF(i + 5, 0), QPointF(i + 5 + height(), height()),
                                 QPointF(i + height(), height())}));
      p.fillPath(band, (i / 10) % 2 ? second : QColor(Qt::yellow));
    }
  }
};

// Antialiased translucent shapes over whatever lies below, drawn through a memo.
class Veil : public QWidget {
 public:
  PaintMemo memo;
  int drawn = 0;
  QColor tint = QColor(255, 255, 255, 90);

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    if (memo.replay(p, event->region())) return;
    ++drawn;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), 17, 17);
    p.setBrush(QColor(0, 0, 0, 60));
    p.drawEllipse(QRectF(20.3, 12.7, 61, 33));
    memo.keep(p);
  }
};

struct Scene {
  Scene() {
    window.resize(240, 160);
    below = new Bands;
    below->setParent(&window);
    below->setGeometry(window.rect());
    veil = new Veil;
    veil->setParent(&window);
    veil->setGeometry(30, 40, 150, 80);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, int(lk::test::kWaitLimit.count())));
    test::processEvents(20ms);
  }
  // What the window shows now, read from its own surface.
  QImage shown() const { return window.screen()->grabWindow(window.winId()).toImage(); }
  // The same drawn afresh, without the memo.
  QImage fresh() {
    veil->memo.forget();
    return window.grab().toImage();
  }
  QWidget window;
  Bands* below;
  Veil* veil;
};

TEST(PaintMemo, APartRepaintedOverTheSamePixelsIsCopiedAndShowsTheSame) {
  Scene s;
  const QImage before = s.shown();
  ASSERT_FALSE(before.isNull());
  const int drawn = s.veil->drawn;
  // The same part twice: kept the first time, copied the second.
  for (int i = 0; i < 3; ++i) {
    s.veil->repaint(QRect(10, 5, 60, 50));
    s.veil->repaint(QRect(90, 30, 50, 40));
  }
  EXPECT_EQ(s.veil->memo.replays(), 4);
  EXPECT_EQ(s.veil->drawn, drawn + 2);
  EXPECT_EQ(s.shown(), before);
}

TEST(PaintMemo, NewPixelsBelowOrANewLookAreDrawn) {
  struct Case {
    const char* change;
    bool below;  // else the look
  };
  const Case cases[] = {{"what lies below", true}, {"the look", false}};
  for (const Case& c : cases) {
    Scene s;
    s.veil->repaint(QRect(10, 5, 60, 50));
    s.veil->repaint(QRect(10, 5, 60, 50));
    ASSERT_EQ(s.veil->memo.replays(), 1) << c.change;
    if (c.below) {
      s.below->second = Qt::darkGreen;
      s.below->repaint(QRect(40, 45, 60, 50));  // the veil's part (10, 5) 60 × 50, and what lies below it
    } else {
      s.veil->tint = QColor(255, 0, 0, 120);
      s.veil->memo.forget();
      s.veil->repaint(QRect(10, 5, 60, 50));
    }
    EXPECT_EQ(s.veil->memo.replays(), 1) << c.change;
    const QImage shown = s.shown();
    const QImage fresh = s.fresh();
    EXPECT_EQ(shown.copy(40, 45, 60, 50), fresh.copy(40, 45, 60, 50)) << c.change;
  }
}

TEST(PaintMemo, AWholePaintIsDrawnAndNotKept) {
  Scene s;
  const int drawn = s.veil->drawn;
  s.veil->repaint();
  s.veil->repaint();
  EXPECT_EQ(s.veil->memo.replays(), 0);
  EXPECT_EQ(s.veil->drawn, drawn + 2);
}

}  // namespace
}  // namespace lk
