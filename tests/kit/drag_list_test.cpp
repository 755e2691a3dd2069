// The handle-only drag list: where a dragged row lands, and that only its
// handle starts a drag.

#include <QTest>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "kit/drag_list.h"

namespace lk {
namespace {

class Row : public QWidget {
 public:
  explicit Row(int h) : _h(h) {}
  QSize sizeHint() const override { return {200, _h}; }

 private:
  int _h;
};

TEST(DragList, DropIndexCountsTheOthers) {
  const QList<int> heights{60, 60, 60};
  struct Case {
    int dragged;
    double y;
    int index;
  };
  // The index counts in the list without the dragged row.
  const QList<Case> cases{{0, 10, 0}, {0, 89, 0}, {0, 91, 1}, {0, 200, 2},
                          {2, 10, 0}, {2, 40, 1}, {1, 500, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(DragList::dropIndex(heights, c.dragged, c.y), c.index) << c.dragged << " at " << c.y;
}

TEST(DragList, OnlyTheHandleDrags) {
  QList<std::pair<int, int>> moves;
  DragList list([&](int from, int to) { moves.append({from, to}); });
  QList<QWidget*> rows{new Row(60), new Row(60), new Row(60)};
  auto* handle = new QWidget(rows[0]);
  handle->setGeometry(160, 10, 30, 40);
  list.setRows(rows);
  list.setHandle(rows[0], handle);
  list.resize(200, list.sizeHint().height());
  list.show();
  EXPECT_EQ(list.sizeHint().height(), 180);

  // A press on the row itself moves nothing.
  QTest::mousePress(rows[0], Qt::LeftButton, {}, QPoint(20, 30));
  QTest::mouseMove(rows[0], QPoint(20, 170));
  QTest::mouseRelease(rows[0], Qt::LeftButton, {}, QPoint(20, 170));
  EXPECT_TRUE(moves.isEmpty());

  QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(15, 20));
  EXPECT_TRUE(list.dragging());
  EXPECT_TRUE(rows[0]->graphicsEffect()) << "the lifted row has a shadow";
  QTest::mouseMove(handle, QPoint(15, 80));
  QTest::mouseMove(handle, QPoint(15, 150));
  EXPECT_EQ(rows[1]->y(), 0) << "the others made room";
  QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(15, 150));
  EXPECT_FALSE(list.dragging());
  EXPECT_FALSE(rows[0]->graphicsEffect());
  EXPECT_EQ(moves, (QList<std::pair<int, int>>{{0, 2}}));
}

}  // namespace
}  // namespace lk
