// The virtualised list: only visible rows are realised, keys are stable,
// scrolling to a key, heights that differ from the estimate, and the
// bottom-anchored reversed mode of message lists.

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>

#include <algorithm>
#include <cmath>
#include <span>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/list_rows.h"
#include "common/test_support.h"
#include "kit/virtual_list.h"

namespace lk {
namespace {

// A row of a fixed height that remembers which index it shows.
class Line : public QLabel {
 public:
  Line(int index, int height, QWidget* parent) : QLabel(parent), index(index) {
    setFixedHeight(height);
    setText(QString::number(index));
  }
  // Shows index instead when both are odd or both even (reused rows keep
  // their parity, so a wrong rebind shows).
  static bool takeIfSameParity(QWidget* row, int index) {
    auto* line = static_cast<Line*>(row);
    if (line->index % 2 != index % 2) return false;
    line->index = index;
    line->setText(QString::number(index));
    return true;
  }
  int index;
};

struct ListFixture : public testing::Test {
  void SetUp() override {
    list.resize(300, 400);
    list.setDelegate({[this](int index, QWidget* parent) {
      ++built;
      return new Line(index, heightOf ? heightOf(index) : 40, parent);
    }});
  }
  void scrollDown(int steps, int px) {
    for (int i = 0; i < steps; ++i) {
      list.setOffset(list.offset() + px);
      test::processEvents();
    }
  }
  static QList<QString> keys(int n, int from = 0) {
    QList<QString> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i)
      out.append(QStringLiteral("k%1").arg(from + i));
    return out;
  }
  int lineAt(int y) {
    for (auto* line : list.viewport()->findChildren<Line*>()) {
      if (line->isVisible() && line->geometry().contains(10, y)) return line->index;
    }
    return -1;
  }
  VirtualList list;
  int built = 0;
  std::function<int(int)> heightOf;
};

// Keys given by a function are made for the rows on screen only, until a
// lookup needs them all; rows whose keys survive a new function keep their
// widgets, and the row at the top of a scrolled screen stays there.
TEST_F(ListFixture, KeysMadeOnDemand) {
  int made = 0;
  int from = 0;
  auto keyOf = [&](int i) {
    ++made;
    return QStringLiteral("k%1").arg(from + i);
  };
  list.setEstimatedHeight(40);
  list.setKeys(100'000, keyOf);
  list.show();
  test::processEvents();
  EXPECT_EQ(list.count(), 100'000);
  EXPECT_EQ(list.realisedCount(), 10);
  EXPECT_LT(made, 1000) << "only rows on screen have keys";
  EXPECT_EQ(list.keyAt(7), "k7");
  EXPECT_EQ(list.keyAt(100'000), QString());

  list.setOffset(400);
  QWidget* top = list.widgetFor(QStringLiteral("k10"));
  ASSERT_NE(top, nullptr);
  // Two rows come in before the others: the same rows, two indexes on.
  from = -2;
  list.setKeys(100'002, keyOf);
  test::processEvents();
  EXPECT_EQ(list.widgetFor(QStringLiteral("k10")), top);
  EXPECT_EQ(list.indexOf(QStringLiteral("k10")), 12);
  EXPECT_EQ(lineAt(5), 10) << "the screen stays on the same rows";
  EXPECT_EQ(list.indexOf(QStringLiteral("k-2")), 0);
  EXPECT_EQ(list.keys().size(), 100'002);
  EXPECT_EQ(list.keys().first(), "k-2");
}

// Items added past the end of keys made on demand: the rows on screen keep
// their widgets and places, and every row afterwards sits where it sits in a
// list given all the items at once and read the same way.
TEST(VirtualListGrowth, ItemsAddedPastTheEndLandWhereAWholeListPutsThem) {
  struct Case {
    const char* what;
    bool reversed;
    int rows;       // before the growth
    double offset;  // read to before it (clamped to the end)
  };
  const Case cases[] = {
      {"at the start", false, 200, 0},
      {"reading in the middle", false, 200, 3000},
      {"at the old end", false, 200, 1e12},
      {"reversed, reading in the middle", true, 200, 3000},
      {"reversed, at the old end", true, 200, 1e12},
      {"fewer rows than the screen", false, 4, 0},
      {"reversed, fewer rows than the screen", true, 4, 0},
  };
  constexpr int kAdded = 60;
  const auto keyOf = [](int i) { return QStringLiteral("k%1").arg(i); };
  const auto heightOf = [](int i) { return i % 3 == 0 ? 90 : i % 3 == 1 ? 30 : 47; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualList grown;
    VirtualList whole;
    for (VirtualList* list : {&grown, &whole}) {
      list->resize(300, 400);
      list->setReversed(c.reversed);
      list->setDelegate({[&](int index, QWidget* parent) { return new Line(index, heightOf(index), parent); }});
      list->setKeys(list == &grown ? c.rows : c.rows + kAdded, keyOf);
      list->show();
    }
    test::processEvents();
    // Both read the same way, the whole one where the grown one got to: the same rows measured.
    for (double at = 0;; at += 350) {
      grown.setOffset(std::min(at, c.offset));
      whole.setOffset(grown.offset());
      if (at >= c.offset || grown.offset() >= grown.maxOffset()) break;
    }
    test::processEvents();
    if (grown.visibleRange().second < c.rows - 1) {
      ASSERT_EQ(grown.visibleRange(), whole.visibleRange());
    }
    QHash<QString, std::pair<QWidget*, int>> shown;
    for (int i = grown.visibleRange().first; i <= grown.visibleRange().second; ++i) {
      QWidget* row = grown.widgetFor(keyOf(i));
      ASSERT_NE(row, nullptr);
      shown.insert(keyOf(i), {row, row->y()});
    }

    grown.setKeys(c.rows + kAdded, keyOf);
    test::processEvents();
    EXPECT_EQ(grown.count(), whole.count());
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
      EXPECT_EQ(grown.widgetFor(it.key()), it->first) << it.key().toStdString();
      if (grown.widgetFor(it.key())) {
        EXPECT_EQ(grown.widgetFor(it.key())->y(), it->second) << it.key().toStdString();
      }
    }
    EXPECT_EQ(grown.visibleRange(), whole.visibleRange());
    EXPECT_DOUBLE_EQ(grown.totalHeight(), whole.totalHeight());
    for (const int index : {c.rows / 2, c.rows + 1, c.rows + 17, c.rows + kAdded - 1, c.rows - 1, 0}) {
      SCOPED_TRACE(index);
      ASSERT_TRUE(grown.scrollToKey(keyOf(index), VirtualList::Align::center));
      ASSERT_TRUE(whole.scrollToKey(keyOf(index), VirtualList::Align::center));
      EXPECT_DOUBLE_EQ(grown.offset(), whole.offset());
      EXPECT_EQ(grown.visibleRange(), whole.visibleRange());
      for (int i = grown.visibleRange().first; i <= grown.visibleRange().second; ++i) {
        ASSERT_NE(grown.widgetFor(keyOf(i)), nullptr);
        ASSERT_NE(whole.widgetFor(keyOf(i)), nullptr);
        EXPECT_EQ(grown.widgetFor(keyOf(i))->geometry(), whole.widgetFor(keyOf(i))->geometry()) << i;
      }
    }
    grown.setOffset(1e12);
    whole.setOffset(1e12);
    EXPECT_DOUBLE_EQ(grown.offset(), whole.offset());
    EXPECT_DOUBLE_EQ(grown.totalHeight(), whole.totalHeight());
  }
}

TEST_F(ListFixture, AHundredThousandRowsRealiseOnlyTheVisibleOnes) {
  list.setEstimatedHeight(40);
  list.setKeys(keys(100'000));
  list.show();
  test::processEvents();
  EXPECT_EQ(list.realisedCount(), 10);  // 400 / 40
  EXPECT_EQ(list.visibleRange(), std::make_pair(0, 9));
  EXPECT_LE(built, 12);
  EXPECT_DOUBLE_EQ(list.totalHeight(), 4'000'000);

  ASSERT_TRUE(list.scrollToKey(QStringLiteral("k54321")));
  test::processEvents();
  EXPECT_LE(list.realisedCount(), 11);
  EXPECT_EQ(list.visibleRange().first, 54321);
  QWidget* row = list.widgetFor(QStringLiteral("k54321"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->geometry().top(), 0);
  EXPECT_EQ(lineAt(5), 54321);
  EXPECT_FALSE(list.scrollToKey(QStringLiteral("nope")));

  // Scrolled to the end, the last row sits at the bottom.
  list.setOffset(1e12);
  EXPECT_DOUBLE_EQ(list.offset(), list.maxOffset());
  EXPECT_EQ(list.visibleRange().second, 99'999);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k99999"))->geometry().bottom(), 399);
  // Never more than a screen's worth of widgets, wherever it went.
  test::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_LE(list.viewport()->findChildren<Line*>().size(), 11);
}

TEST_F(ListFixture, StableKeysKeepTheirWidgetsAcrossChanges) {
  list.setKeys(keys(20));
  list.show();
  test::processEvents();
  QWidget* third = list.widgetFor(QStringLiteral("k2"));
  ASSERT_NE(third, nullptr);
  // New rows at the front: the old rows keep their widgets, moved down.
  QList<QString> more = {QStringLiteral("new1"), QStringLiteral("new2")};
  more.append(keys(20));
  list.setKeys(more);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k2")), third);
  EXPECT_EQ(third->y(), 4 * 40);
  EXPECT_EQ(list.indexOf(QStringLiteral("k2")), 4);
  // A removed key loses its row.
  more.removeOne(QStringLiteral("k2"));
  list.setKeys(more);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k2")), nullptr);
}

// One row moved, added or removed: the list shows the same as one given the
// new keys whole, the rows that stay keep their widgets, and a scrolled screen
// keeps the row at its top where it was.
TEST_F(ListFixture, OneRowMovedAddedOrRemovedKeepsTheOthersInPlace) {
  // Heights follow the keys, so that a row in the wrong place shows.
  const auto numberOf = [](const QString& key) { return key.mid(1).toInt(); };
  const auto heightOfKey = [&](const QString& key) { return 30 + numberOf(key) % 3 * 25; };
  list.setDelegate({[&](int index, QWidget* parent) {
    ++built;
    const QString key = list.keyAt(index);
    return new Line(numberOf(key), heightOfKey(key), parent);
  }});
  QList<QString> model = keys(60);
  list.setKeys(model);
  list.show();
  test::processEvents();

  enum class Op { move, insert, remove };
  struct Step {
    const char* what;
    double offset;  // where the list is scrolled to first
    Op op;
    int a;
    int b;  // move: to
  };
  const Step steps[] = {
      {"a row on screen to the top", 0, Op::move, 4, 0},
      {"the top row down on screen", 0, Op::move, 0, 5},
      {"a row far below to the top", 0, Op::move, 50, 0},
      {"a row to the end", 0, Op::move, 1, 59},
      {"a row added at the top", 0, Op::insert, 0, 0},
      {"a row added on screen", 0, Op::insert, 3, 0},
      {"a row removed on screen", 0, Op::remove, 2, 0},
      {"scrolled: a row below the screen to the top", 800, Op::move, 55, 0},
      {"scrolled: a row above the screen to the end", 800, Op::move, 1, 58},
      {"scrolled: a row added above", 800, Op::insert, 0, 0},
      {"scrolled: a row removed above", 800, Op::remove, 1, 0},
      {"scrolled: the top row of the screen moves away", 800, Op::move, -1, 0},
  };
  int made = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    list.setOffset(step.offset);
    test::processEvents();
    const auto [first, last] = list.visibleRange();
    ASSERT_GE(first, 0);
    // What is on screen before, by key.
    const QHash<QString, QWidget*> shown = test::rowsOnScreen(list);
    const QString top = list.keyAt(first);
    const int topY = list.widgetFor(top)->y();
    int a = step.a < 0 ? first : step.a;

    QString changed;
    switch (step.op) {
      case Op::move:
        changed = model.at(a);
        model.move(a, step.b);
        list.moveKey(a, step.b);
        break;
      case Op::insert:
        changed = QStringLiteral("k%1").arg(made++);
        model.insert(a, changed);
        list.insertKey(a, changed);
        break;
      case Op::remove:
        changed = model.takeAt(a);
        list.removeKey(a);
        break;
    }
    test::processEvents();
    ASSERT_EQ(list.keys(), model);
    for (int i = 0; i < model.size(); i += 7)
      EXPECT_EQ(list.indexOf(model.at(i)), i) << model.at(i).toStdString();
    EXPECT_EQ(list.indexOf(changed), model.indexOf(changed));

    // The rows on screen are those of their keys, one after the other.
    const auto [from, to] = list.visibleRange();
    int y = list.widgetFor(list.keyAt(from))->y();
    for (int i = from; i <= to; ++i) {
      const QString key = list.keyAt(i);
      auto* row = static_cast<Line*>(list.widgetFor(key));
      ASSERT_NE(row, nullptr) << key.toStdString();
      EXPECT_EQ(row->index, numberOf(key));
      EXPECT_EQ(row->height(), heightOfKey(key));
      EXPECT_EQ(row->y(), y) << key.toStdString();
      y += row->height();
      // A row that stays keeps its widget.
      if (key != changed && shown.contains(key)) {
        EXPECT_EQ(row, shown.value(key)) << key.toStdString();
      }
    }
    // The screen stays where it was: at the start, or on the row at its top.
    if (step.offset == 0) {
      EXPECT_EQ(list.offset(), 0);
    } else if (top != changed) {
      ASSERT_NE(list.widgetFor(top), nullptr);
      EXPECT_EQ(list.widgetFor(top)->y(), topY);
    }
  }
}

// Rows inserted into keys made on demand, as new messages come into a
// reversed list: the list shows what one given the new keys whole would, the
// rows that stay keep their widgets and places, and no key is made but those
// of the new rows that come on screen.
TEST_F(ListFixture, RowsInsertedIntoKeysMadeOnDemandMakeNoOtherKey) {
  // Keys from newest (index 0, a pad) to oldest, as a message list's.
  QList<int> ids;
  for (int i = 0; i < 300; ++i)
    ids.append(1000 - i);
  int made = 0;
  const auto keyOf = [&](int i) {
    ++made;
    return i == 0 ? QStringLiteral("pad") : QStringLiteral("m%1").arg(ids.at(i - 1));
  };
  const auto numberOf = [](const QString& key) { return key == "pad" ? 0 : key.mid(1).toInt(); };
  const auto heightOfKey = [&](const QString& key) { return key == "pad" ? 20 : 30 + numberOf(key) % 3 * 25; };
  // The rows are made from the ids: only the list's own keys are counted.
  list.setDelegate({[&](int index, QWidget* parent) {
    ++built;
    const QString key = index == 0 ? QStringLiteral("pad") : QStringLiteral("m%1").arg(ids.at(index - 1));
    return new Line(numberOf(key), heightOfKey(key), parent);
  }});
  list.setReversed(true);
  list.setKeys(int(ids.size()) + 1, keyOf);
  list.show();
  test::processEvents();

  struct Step {
    const char* what;
    double offset;  // where the list is scrolled to first
    int at;         // where the rows come; -1: after the oldest
    int rows;
    bool shown;  // whether the new rows come on screen
  };
  const Step steps[] = {
      {"a newest row at the bottom", 0, 1, 1, true},
      {"two newest rows at the bottom", 0, 1, 2, true},
      {"scrolled: a newest row below the screen", 900, 1, 1, false},
      {"scrolled: a row inside the screen", 900, 20, 1, true},
      {"a row at the oldest end", 0, -1, 1, false},
  };
  int next = 2000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    list.setOffset(step.offset);
    test::processEvents();
    const auto [first, last] = list.visibleRange();
    ASSERT_GE(first, 0);
    const int at = step.at < 0 ? int(ids.size()) + 1 : step.at;
    QHash<QString, QWidget*> shown;
    QHash<QString, int> screen;
    for (int i = first; i <= last; ++i) {
      const QString key = list.keyAt(i);
      shown.insert(key, list.widgetFor(key));
      // Scrolled, the rows before the new ones stay where they are; all do when those come below.
      if (step.offset > 0 && (at <= first || i < at)) screen.insert(key, list.widgetFor(key)->y());
    }
    QStringList added;
    for (int r = 0; r < step.rows; ++r) {
      ids.insert(at - 1 + r, next);
      added.append(QStringLiteral("m%1").arg(next++));
    }
    made = 0;
    list.insertRows(at, step.rows);
    EXPECT_LE(made, step.shown ? step.rows : 0) << "keys made";
    EXPECT_EQ(list.count(), ids.size() + 1);
    test::processEvents();

    // The rows on screen are those of their keys, one after the other.
    const auto [from, to] = list.visibleRange();
    int bottom = list.widgetFor(list.keyAt(from))->geometry().bottom();
    for (int i = from; i <= to; ++i) {
      const QString key = keyOf(i);
      EXPECT_EQ(list.keyAt(i), key);
      auto* row = static_cast<Line*>(list.widgetFor(key));
      ASSERT_NE(row, nullptr) << key.toStdString();
      EXPECT_EQ(row->index, numberOf(key));
      EXPECT_EQ(row->height(), heightOfKey(key));
      EXPECT_EQ(row->geometry().bottom(), bottom) << key.toStdString();
      bottom -= row->height();
      if (shown.contains(key)) {
        EXPECT_EQ(row, shown.value(key)) << "a row that stays keeps its widget: " << key.toStdString();
        if (screen.contains(key)) {
          EXPECT_EQ(row->y(), screen.value(key)) << "and its place: " << key.toStdString();
        }
      }
    }
    for (const QString& key : std::as_const(added)) {
      EXPECT_EQ(list.widgetFor(key) != nullptr, step.shown) << key.toStdString();
      EXPECT_EQ(list.indexOf(key), ids.indexOf(numberOf(key)) + 1);
    }
    if (step.offset == 0) {
      EXPECT_EQ(list.offset(), 0);
      EXPECT_EQ(list.widgetFor(QStringLiteral("pad"))->geometry().bottom(), 399) << "anchored at the bottom";
    }
    EXPECT_EQ(list.keys().size(), ids.size() + 1);
    EXPECT_EQ(list.keys().last(), QStringLiteral("m%1").arg(ids.last()));
    // The same keys given whole change nothing.
    const QHash<QString, QWidget*> now = [&] {
      QHash<QString, QWidget*> out;
      for (int i = from; i <= to; ++i)
        out.insert(list.keyAt(i), list.widgetFor(list.keyAt(i)));
      return out;
    }();
    list.setKeys(int(ids.size()) + 1, keyOf);
    test::processEvents();
    EXPECT_EQ(list.visibleRange(), std::make_pair(from, to));
    for (auto it = now.cbegin(); it != now.cend(); ++it)
      EXPECT_EQ(list.widgetFor(it.key()), it.value()) << it.key().toStdString();
  }
  // Keys given as a list take no rows this way.
  list.setKeys(keys(5));
  list.insertRows(1, 1);
  EXPECT_EQ(list.count(), 5);
}

// Rows coming, going and moving near either end, in the middle and in long
// runs, in lists whose rows were all measured: the rows not on screen keep
// their heights in their new places, so that every offset shows the row a
// list holding those heights shows there, and the measures stay with their
// keys when the estimate changes (which places every measure again).
TEST(VirtualListHeights, MeasuresFollowTheirRowsThroughChangesAtEitherEndAndInside) {
  enum class Op { insert, remove, move, rows };
  struct Step {
    const char* what;
    Op op;
    int a;  // where; below 0, from the end: -1 is past the last row (for move and remove, the last row)
    int b;  // move: to; rows: how many
    int times;
  };
  // Keys given as a list (the chat list's way).
  const Step keyed[] = {
      {"one at the start", Op::insert, 0, 0, 1},
      {"one next to the start", Op::insert, 1, 0, 1},
      {"one at the end", Op::insert, -1, 0, 1},
      {"one well before the end", Op::insert, -20, 0, 1},
      {"one inside", Op::insert, 100, 0, 1},
      {"many at the start, past the room kept there", Op::insert, 0, 0, 70},
      {"many next to the end, past the room kept there", Op::insert, -1, 0, 70},
      {"the first removed", Op::remove, 0, 0, 1},
      {"the second removed", Op::remove, 1, 0, 1},
      {"the last removed", Op::remove, -1, 0, 1},
      {"one well before the end removed", Op::remove, -20, 0, 1},
      {"one inside removed", Op::remove, 120, 0, 1},
      {"many near the start removed", Op::remove, 3, 0, 40},
      {"one from far below to the top", Op::move, 150, 0, 1},
      {"the top one to the end", Op::move, 0, -1, 1},
      {"one a few places down", Op::move, 3, 6, 1},
      {"one from far below to the top, again and again", Op::move, 150, 0, 8},
      {"the top one far down, again and again", Op::move, 0, 150, 8},
      {"one next to the start after the moves", Op::insert, 1, 0, 1},
      {"one well before the end after the moves", Op::insert, -20, 0, 1},
  };
  // Keys made on demand in a reversed list (a message list's way: index 0 is a pad).
  const Step made[] = {
      {"a newest row", Op::rows, 1, 1, 1},
      {"three newest rows", Op::rows, 1, 3, 1},
      {"rows at the oldest end", Op::rows, -1, 2, 1},
      {"rows well before the oldest", Op::rows, -20, 2, 1},
      {"a row inside", Op::rows, 100, 1, 1},
      {"many newest rows, past the room kept", Op::rows, 1, 1, 80},
  };
  constexpr int kEstimate = 40;
  constexpr int kFirstNew = 10'000;
  // Each row of its own height, or runs as tall as the estimate between a few taller rows.
  bool runs = false;
  // New rows are as tall as the estimate, so that measuring them moves nothing.
  const auto heightOf = [&runs](int number) {
    if (number >= kFirstNew) return kEstimate;
    return runs ? (number % 23 == 0 ? kEstimate + 35 : kEstimate) : 30 + number % 3 * 25;
  };
  const auto keyOf = [](int number) { return QStringLiteral("k%1").arg(number); };
  for (const auto& [onDemand, inRuns] :
       {std::pair(false, false), std::pair(true, false), std::pair(false, true)}) {
    runs = inRuns;
    SCOPED_TRACE(onDemand ? "keys made on demand, reversed" : "keys given");
    SCOPED_TRACE(runs ? "heights in runs" : "heights all different");
    QList<int> model;
    for (int i = 0; i < 200; ++i)
      model.append(i);
    VirtualList list;
    list.resize(300, 400);
    int estimate = kEstimate;
    list.setEstimatedHeight(estimate);
    list.setReversed(onDemand);
    // The rows built, so measured: a new row not yet built takes the estimate.
    QSet<int> measured;
    list.setDelegate({[&](int index, QWidget* parent) {
      measured.insert(model.at(index));
      return new Line(model.at(index), heightOf(model.at(index)), parent);
    }});
    const auto heightNow = [&](int number) {
      return number >= kFirstNew && !measured.contains(number) ? estimate : heightOf(number);
    };
    const auto give = [&] {
      if (onDemand) {
        list.setKeys(int(model.size()), [&](int i) { return keyOf(model.at(i)); });
      } else {
        QList<QString> keys;
        for (const int number : std::as_const(model))
          keys.append(keyOf(number));
        list.setKeys(keys);
      }
    };
    give();
    list.show();
    test::processEvents();
    const auto readThrough = [&] {
      for (double at = 0; at < list.maxOffset(); at += 150) {
        list.setOffset(at);
        test::processEvents();
      }
      list.setOffset(list.maxOffset());
      test::processEvents();
    };
    const auto start = [&](int index) {
      double y = 0;
      for (int i = 0; i < index; ++i)
        y += heightNow(model.at(i));
      return y;
    };
    // Each offset shows the row that starts there in the model, at its place.
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const double total = start(int(model.size()));
      ASSERT_DOUBLE_EQ(list.totalHeight(), total);
      // Last, the far end, which shows the rows near it.
      for (int k = 1; k <= 9; ++k) {
        const double want = k < 9 ? std::floor((total - 400) * k / 9) : 1e12;
        list.setOffset(want);
        test::processEvents();
        int first = 0;
        while (first + 1 < model.size() && start(first + 1) <= list.offset())
          ++first;
        ASSERT_EQ(list.visibleRange().first, first) << "offset " << list.offset();
        QWidget* row = list.widgetFor(keyOf(model.at(first)));
        ASSERT_NE(row, nullptr);
        const double screen = start(first) - list.offset();
        const int top = onDemand ? int(std::lround(400 - screen - row->height())) : int(std::lround(screen));
        EXPECT_EQ(row->y(), top) << "offset " << list.offset();
        EXPECT_EQ(static_cast<Line*>(row)->index, model.at(first));
      }
    };
    readThrough();
    int next = kFirstNew;
    for (const Step& step : onDemand ? std::span<const Step>(made) : std::span<const Step>(keyed)) {
      SCOPED_TRACE(step.what);
      for (int t = 0; t < step.times; ++t) {
        const int n = int(model.size());
        const bool adds = step.op == Op::insert || step.op == Op::rows;
        const int a = step.a < 0 ? (adds ? n + 1 : n) + step.a : step.a;
        switch (step.op) {
          case Op::insert:
            model.insert(a, next);
            list.insertKey(a, keyOf(next++));
            break;
          case Op::remove:
            model.removeAt(a);
            list.removeKey(a);
            break;
          case Op::move: {
            const int b = step.b < 0 ? n - 1 : step.b;
            model.move(a, b);
            list.moveKey(a, b);
            break;
          }
          case Op::rows:
            for (int r = 0; r < step.b; ++r)
              model.insert(a + r, next++);
            list.insertRows(a, step.b);
            break;
        }
      }
      test::processEvents();
      ASSERT_EQ(list.count(), model.size());
      check("after the change");
      // Another estimate places every measure again where its row is now.
      estimate = kEstimate + 12;
      list.setEstimatedHeight(estimate);
      check("with another estimate");
      estimate = kEstimate;
      list.setEstimatedHeight(estimate);
      // The same keys given anew: the measures are found under them.
      give();
      test::processEvents();
      check("the same keys given anew");
      readThrough();
    }
  }
}

// Rows left where they are are not moved again; every row whose place or size
// changes takes its new one: the list narrower or wider, taller, scrolled by a
// pixel, a row growing, a row coming before the others.
TEST_F(ListFixture, EachRowTakesItsPlaceWhateverChanged) {
  int grown = -1;
  heightOf = [&](int index) { return index == grown ? 90 : 30 + index % 3 * 10; };
  list.setKeys(keys(80));
  list.show();
  test::processEvents();
  QList<QString> model = keys(80);
  int made = 80;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"narrower", [&] { list.resize(220, 400); }},
      {"wider", [&] { list.resize(320, 400); }},
      {"taller", [&] { list.resize(320, 470); }},
      {"scrolled by a pixel", [&] { list.setOffset(list.offset() + 1); }},
      {"scrolled by a screen and a bit", [&] { list.setOffset(list.offset() + 503); }},
      {"a row on screen grows",
       [&] {
         grown = list.visibleRange().first + 2;
         QWidget* row = list.widgetFor(list.keyAt(grown));
         row->setFixedHeight(90);
         list.remeasure(list.keyAt(grown));
       }},
      {"a row comes before the others",
       [&] {
         model.insert(0, QStringLiteral("k%1").arg(made++));
         list.insertKey(0, model.first());
       }},
      {"the same width again", [&] { list.resize(320, 470); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    test::processEvents();
    const auto [first, last] = list.visibleRange();
    ASSERT_GE(first, 0);
    QWidget* top = list.widgetFor(list.keyAt(first));
    ASSERT_NE(top, nullptr);
    int y = top->y();
    EXPECT_LE(y, 0);
    for (int i = first; i <= last; ++i) {
      QWidget* row = list.widgetFor(list.keyAt(i));
      ASSERT_NE(row, nullptr) << i;
      EXPECT_TRUE(row->isVisible()) << i;
      EXPECT_EQ(row->geometry(), QRect(0, y, list.viewport()->width(), row->height())) << i;
      EXPECT_EQ(row->height(), row->minimumHeight()) << i;
      y += row->height();
    }
    EXPECT_GE(y, list.viewport()->height()) << "the rows fill the screen";
  }
}

// Rows in a moving content show where a plain list shows them, through
// scrolls near and far, rows coming and going at the start and on screen, and
// sizes changing; a click at a row's place on screen reaches that row.
TEST(VirtualListContent, RowsShowAndTakeClicksWhereAPlainListPutsThem) {
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "top down");
    VirtualList plain;
    VirtualList moving;
    moving.setMovingContent(true);
    // 40,000 rows of 30–50 px: farther than the content reaches.
    QList<QString> model;
    for (int i = 0; i < 40'000; ++i)
      model.append(QStringLiteral("k%1").arg(i));
    int made = int(model.size());
    for (VirtualList* list : {&plain, &moving}) {
      list->setReversed(reversed);
      list->setDelegate({[list](int index, QWidget* parent) {
        const int n = list->keyAt(index).mid(1).toInt();
        return new Line(n, 30 + n % 3 * 10, parent);
      }});
      list->setKeys(model);
      list->resize(300, 400);
      list->show();
    }
    test::processEvents();
    struct Step {
      const char* what;
      std::function<void(VirtualList&)> change;
    };
    const Step steps[] = {
        {"shown", [](VirtualList&) {}},
        {"scrolled by a pixel", [](VirtualList& l) { l.setOffset(l.offset() + 1); }},
        {"scrolled by most of a screen", [](VirtualList& l) { l.setOffset(l.offset() + 350); }},
        {"scrolled three screens, a screen at a time",
         [](VirtualList& l) {
           for (int i = 0; i < 3; ++i)
             l.setOffset(l.offset() + 400);
         }},
        {"a row comes at the start, scrolled", [&](VirtualList& l) { l.insertKey(0, QStringLiteral("k%1").arg(made)); }},
        {"back at the start", [](VirtualList& l) { l.setOffset(0); }},
        {"a row comes at the start", [&](VirtualList& l) { l.insertKey(0, QStringLiteral("k%1").arg(made + 1)); }},
        {"a row on screen goes", [](VirtualList& l) { l.removeKey(l.visibleRange().first + 2); }},
        {"narrower", [](VirtualList& l) { l.resize(220, 400); }},
        {"scrolled far", [](VirtualList& l) { l.setOffset(l.offset() + 700'000); }},
        {"then by a pixel", [](VirtualList& l) { l.setOffset(l.offset() + 1); }},
        {"taller", [](VirtualList& l) { l.resize(220, 470); }},
        {"scrolled far back", [](VirtualList& l) { l.setOffset(l.offset() - 650'000); }},
        {"a row comes at the start, far away", [&](VirtualList& l) { l.insertKey(0, QStringLiteral("k%1").arg(made + 2)); }},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change(plain);
      step.change(moving);
      test::processEvents();
      ASSERT_EQ(moving.visibleRange(), plain.visibleRange());
      ASSERT_EQ(moving.offset(), plain.offset());
      const auto [first, last] = moving.visibleRange();
      ASSERT_GE(first, 0);
      for (int i = first; i <= last; ++i) {
        QWidget* row = moving.widgetFor(moving.keyAt(i));
        QWidget* same = plain.widgetFor(plain.keyAt(i));
        ASSERT_NE(row, nullptr) << i;
        ASSERT_NE(same, nullptr) << i;
        EXPECT_TRUE(row->isVisible()) << i;
        EXPECT_EQ(moving.rowRect(row), same->geometry()) << i;
        // The middle of its part on screen, as the window's hit-testing finds it.
        const QRect shown = moving.rowRect(row) & moving.viewport()->rect();
        ASSERT_FALSE(shown.isEmpty()) << i;
        const QPoint at = moving.viewport()->mapTo(moving.window(), shown.center());
        EXPECT_EQ(moving.window()->childAt(at), row) << i;
      }
    }
    made += 3;
  }
}

// Rows coming and a row beside them taking another height (a message and its
// neighbour's new grouping) held in one layout: every row lands where the same
// changes one after another put it and takes a click there, and the list is
// laid out once, its scroll bar set once.
TEST(VirtualListOneLayout, HeldChangesLandWhereOneAfterAnotherPutThem) {
  struct Case {
    const char* what;
    bool atTop;     // read at the top of what is loaded, else scrolled by `offset`
    double offset;
    int at;         // where the rows come; -1: before the top pad
    int rows;
    int regrown;    // the row, by its index before the change, that takes `height`
    int height;
  };
  const Case cases[] = {
      {"a page past the oldest row, read at the top: the oldest row loses its chip", true, 0, -1, 20, -2, 40},
      {"a newest row at the bottom: its neighbour grows", false, 0, 1, 1, 1, 95},
      {"scrolled: rows come on screen and the one below them shrinks", false, 130, 6, 3, 5, 35},
      {"scrolled: a newest row comes below the screen and a row on it grows", false, 300, 1, 1, 9, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Index 0 a bottom pad, then newest to oldest, then a top pad, as a message list's.
    QList<QString> model{QStringLiteral("bottom")};
    for (int i = 0; i < 40; ++i)
      model.append(QStringLiteral("m%1").arg(i));
    model.append(QStringLiteral("top"));
    QHash<QString, int> heights;
    for (int i = 0; i < 40; ++i)
      heights.insert(QStringLiteral("m%1").arg(i), i == 39 ? 90 : 30 + i % 3 * 20);
    heights.insert(QStringLiteral("bottom"), 24);
    heights.insert(QStringLiteral("top"), 60);
    QList<QString> models[2] = {model, model};
    VirtualList lists[2];
    VirtualList& plain = lists[0];
    VirtualList& held = lists[1];
    for (int l = 0; l < 2; ++l) {
      VirtualList& list = lists[l];
      const QList<QString>& keys = models[l];
      list.setMovingContent(true);
      list.setReversed(true);
      list.setDelegate({[&keys, &heights](int index, QWidget* parent) {
        auto* line = new Line(index, heights.value(keys.at(index)), parent);
        line->setText(keys.at(index));
        return line;
      }});
      list.setKeys(int(keys.size()), [&keys](int i) { return keys.at(i); },
                   [&keys](const QString& key) { return int(keys.indexOf(key)); });
      list.resize(300, 400);
      list.show();
    }
    test::processEvents();
    for (VirtualList& list : lists)
      list.setOffset(c.atTop ? list.maxOffset() : c.offset);
    test::processEvents();
    const int n = int(model.size());
    const int at = c.at < 0 ? n - 1 : c.at;
    const QString regrown = model.at(c.regrown < 0 ? n + c.regrown : c.regrown);
    ASSERT_NE(held.widgetFor(regrown), nullptr) << "the row that changes is on screen";
    const auto change = [&](int l) {
      VirtualList& list = lists[l];
      for (int r = 0; r < c.rows; ++r) {
        const QString key = QStringLiteral("new%1").arg(r);
        heights.insert(key, 30 + r % 2 * 25);
        models[l].insert(at + r, key);
      }
      list.insertRows(at, c.rows);
      heights.insert(regrown, c.height);
      static_cast<Line*>(list.widgetFor(regrown))->setFixedHeight(c.height);
      list.remeasure(regrown);
    };
    QSignalSpy plainRange(plain.verticalScrollBar(), &QScrollBar::rangeChanged);
    QSignalSpy heldRange(held.verticalScrollBar(), &QScrollBar::rangeChanged);
    change(0);
    {
      const VirtualList::OneLayout once(held);
      change(1);
      EXPECT_EQ(heldRange.count(), 0) << "nothing laid out while held";
    }
    ASSERT_EQ(plainRange.count(), 2) << "one after another, laid out twice";
    EXPECT_EQ(heldRange.count(), 1);
    test::processEvents();
    ASSERT_EQ(held.count(), plain.count());
    EXPECT_DOUBLE_EQ(held.offset(), plain.offset());
    EXPECT_DOUBLE_EQ(held.totalHeight(), plain.totalHeight());
    ASSERT_EQ(held.visibleRange(), plain.visibleRange());
    const auto [first, last] = held.visibleRange();
    ASSERT_GE(first, 0);
    for (int i = first; i <= last; ++i) {
      QWidget* row = held.widgetFor(held.keyAt(i));
      QWidget* same = plain.widgetFor(plain.keyAt(i));
      ASSERT_TRUE(row && same) << i;
      EXPECT_TRUE(row->isVisible()) << i;
      EXPECT_EQ(held.rowRect(row), plain.rowRect(same)) << held.keyAt(i).toStdString();
      EXPECT_EQ(row->height(), heights.value(held.keyAt(i))) << held.keyAt(i).toStdString();
      const QRect shown = held.rowRect(row) & held.viewport()->rect();
      ASSERT_FALSE(shown.isEmpty()) << i;
      EXPECT_EQ(held.window()->childAt(held.viewport()->mapTo(held.window(), shown.center())), row)
          << held.keyAt(i).toStdString();
    }
  }
}

// A row that asks for another size is followed: the rows after it move by
// what it grew. The list's own shows and hides of rows post the same request,
// and a row asking in the same turn as they do is followed all the same.
TEST_F(ListFixture, ARowAskingForAnotherSizeIsFollowedWhateverCameInTheSameTurn) {
  list.setKeys(keys(50));
  list.show();
  test::processEvents();
  struct Case {
    const char* what;
    bool moving;  // the rows in a moving content, which takes their requests
    int scroll;   // a scroll in the same turn: rows come on and leave
  };
  for (const Case& c : {Case{"alone", false, 0}, Case{"with rows the list shows and hides", false, 30},
                        Case{"in a moving content, alone", true, 0},
                        Case{"in a moving content, with rows the list shows and hides", true, 30}}) {
    SCOPED_TRACE(c.what);
    if (c.moving) list.setMovingContent(true);
    test::processEvents();
    if (c.scroll) list.setOffset(list.offset() + c.scroll);
    const int first = list.visibleRange().first;
    auto* grows = static_cast<Line*>(list.widgetFor(list.keyAt(first + 1)));
    const QString after = list.keyAt(first + 2);
    const QString before = list.keyAt(first);
    ASSERT_TRUE(grows && list.widgetFor(after) && list.widgetFor(before));
    const int afterY = list.rowRect(list.widgetFor(after)).y();
    const int beforeY = list.rowRect(list.widgetFor(before)).y();
    const int was = grows->height();
    const double total = list.totalHeight();
    grows->setFixedHeight(was + 40);
    test::processEvents();
    EXPECT_EQ(list.widgetFor(list.keyAt(first + 1))->height(), was + 40);
    ASSERT_TRUE(list.widgetFor(after));
    EXPECT_EQ(list.rowRect(list.widgetFor(after)).y(), afterY + 40);
    EXPECT_EQ(list.rowRect(list.widgetFor(before)).y(), beforeY);
    EXPECT_DOUBLE_EQ(list.totalHeight(), total + 40);
  }
}

TEST_F(ListFixture, ContentOnScreenStaysPutWhenHeightsDifferFromTheEstimate) {
  heightOf = [](int index) { return index % 2 ? 90 : 30; };  // 60 on average; the estimate is 56
  list.setKeys(keys(1000));
  list.show();
  test::processEvents();
  ASSERT_TRUE(list.scrollToKey(QStringLiteral("k500")));
  EXPECT_EQ(list.widgetFor(QStringLiteral("k500"))->y(), 0);
  // Scrolling up by a little moves the content by exactly that much,
  // though rows above were never measured.
  list.setOffset(list.offset() - 25);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k500"))->y(), 25);
  list.setOffset(list.offset() - 200);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k500"))->y(), 225);
}

TEST_F(ListFixture, ReversedListsStartAtTheBottom) {
  list.setReversed(true);
  list.setKeys(keys(3));
  list.show();
  test::processEvents();
  // Fewer rows than the height: they sit at the bottom, index 0 lowest.
  EXPECT_EQ(list.widgetFor(QStringLiteral("k0"))->geometry().bottom(), 399);
  EXPECT_EQ(list.widgetFor(QStringLiteral("k2"))->y(), 400 - 3 * 40);

  list.setKeys(keys(100));
  EXPECT_EQ(list.visibleRange(), std::make_pair(0, 9));
  // A new message at index 0 while at the bottom: it shows, the list stays anchored.
  QList<QString> withNew = {QStringLiteral("newest")};
  withNew.append(keys(100));
  list.setKeys(withNew);
  EXPECT_DOUBLE_EQ(list.offset(), 0);
  EXPECT_EQ(list.widgetFor(QStringLiteral("newest"))->geometry().bottom(), 399);

  // Reading older messages: a new one arriving does not move what is read.
  list.setOffset(800);
  const QString key = list.keyAt(list.visibleRange().first + 2);
  QWidget* reading = list.widgetFor(key);
  ASSERT_NE(reading, nullptr);
  const int y = reading->y();
  QList<QString> another = {QStringLiteral("newer")};
  another.append(withNew);
  list.setKeys(another);
  EXPECT_EQ(list.widgetFor(key)->y(), y);
  // Older messages added at the far end do not move it either.
  QList<QString> older = another;
  older.append(keys(50, 100));
  list.setKeys(older);
  EXPECT_EQ(list.widgetFor(key)->y(), y);
}

TEST_F(ListFixture, ReachingTheFarEndIsAnnounced) {
  list.setReversed(true);
  list.setKeys(keys(40));
  list.show();
  test::processEvents();
  int reached = 0;
  QObject::connect(&list, &VirtualList::endReached, &list, [&] { ++reached; });
  list.setOffset(1e9);
  EXPECT_EQ(reached, 1);
  list.setOffset(list.offset() - 1);
  EXPECT_EQ(reached, 1);
  list.setOffset(0);
  list.setOffset(1e9);
  EXPECT_EQ(reached, 2);
}

TEST_F(ListFixture, RecyclesRowsWhenAnUpdateIsGiven) {
  list.setDelegate({[this](int index, QWidget* parent) {
                      ++built;
                      return new Line(index, 40, parent);
                    },
                    [](QWidget* row, int index) {
                      auto* line = static_cast<Line*>(row);
                      line->index = index;
                      line->setText(QString::number(index));
                    }});
  list.setKeys(keys(10'000));
  list.show();
  test::processEvents();
  const int first = built;
  for (int i = 0; i < 50; ++i)
    list.setOffset(list.offset() + 37);
  EXPECT_LE(built, first + 2);
  EXPECT_EQ(lineAt(1), list.visibleRange().first);
  EXPECT_EQ(static_cast<Line*>(list.widgetFor(list.keyAt(list.visibleRange().first)))->index,
            list.visibleRange().first);
}

// Rows that left are offered to reuse before one is built: odd and even
// indexes take only rows of their own kind, a refused row is built, and a
// refresh builds the row anew as without reuse.
TEST_F(ListFixture, ReusesRowsThatLeftWhenTheyFit) {
  int offered = 0;
  list.setDelegate({.build =
                        [this](int index, QWidget* parent) {
                          ++built;
                          return new Line(index, 40, parent);
                        },
                    .reuse =
                        [&](QWidget* row, int index) {
                          ++offered;
                          return Line::takeIfSameParity(row, index);
                        }});
  list.setKeys(keys(10'000));
  list.show();
  test::processEvents();
  const int first = built;
  scrollDown(60, 13);
  EXPECT_GT(offered, 0);
  EXPECT_LE(built, first + 2) << "rows that left show the rows coming in";
  const auto [top, bottom] = list.visibleRange();
  for (int i = top; i <= bottom; ++i) {
    auto* line = static_cast<Line*>(list.widgetFor(list.keyAt(i)));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->index, i);
    EXPECT_TRUE(line->isVisible());
  }
  EXPECT_EQ(lineAt(1), top);
  int hidden = 0;
  for (auto* line : list.viewport()->findChildren<Line*>())
    hidden += line->isVisible() ? 0 : 1;
  EXPECT_LE(hidden, 32) << "kept rows are few";

  const QPointer<QWidget> was = list.widgetFor(list.keyAt(top));
  list.refresh(list.keyAt(top));
  EXPECT_NE(list.widgetFor(list.keyAt(top)), was.data()) << "a refresh still builds";
  EXPECT_EQ(static_cast<Line*>(list.widgetFor(list.keyAt(top)))->index, top);
}

// A delegate that looks each index up once: the kept rows are put to one
// test per index coming in, a refused index is built, and the rows on screen
// show their own indexes.
TEST_F(ListFixture, ReusesRowsThroughOneTestPerIndex) {
  QSet<int> asked;
  QSet<int> tried;
  QSet<int> made;
  list.setDelegate({.build =
                        [&](int index, QWidget* parent) {
                          ++built;
                          made.insert(index);
                          return new Line(index, 40, parent);
                        },
                    .reuseFor = [&](int index) -> std::function<bool(QWidget*)> {
                      EXPECT_FALSE(asked.contains(index)) << "one look-up for index " << index;
                      asked.insert(index);
                      if (index % 7 == 0) return {};
                      return [&tried, index](QWidget* row) {
                        tried.insert(index);
                        return Line::takeIfSameParity(row, index);
                      };
                    }});
  list.setKeys(keys(10'000));
  list.show();
  test::processEvents();
  const int first = built;
  scrollDown(60, 13);
  EXPECT_FALSE(asked.isEmpty());
  for (int index : std::as_const(asked))
    EXPECT_EQ(tried.contains(index), index % 7 != 0) << index;
  EXPECT_LT(built - first, asked.size()) << "most rows coming in are kept ones";
  const auto [top, bottom] = list.visibleRange();
  for (int i = top; i <= bottom; ++i) {
    auto* line = static_cast<Line*>(list.widgetFor(list.keyAt(i)));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->index, i);
    if (i % 7 == 0 && asked.contains(i)) {
      EXPECT_TRUE(made.contains(i)) << "refused, so built: " << i;
    }
  }
}

// A row that counts its paints.
class PaintedLine : public Line {
 public:
  using Line::Line;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    ++paints;
    Line::paintEvent(e);
  }
};

struct RefillFixture : ListFixture {
  void SetUp() override {
    ListFixture::SetUp();
    list.setDelegate({[this](int index, QWidget* parent) {
                        ++built;
                        return new PaintedLine(index, heightOf ? heightOf(index) : 40, parent);
                      },
                      [this](QWidget* row, int index) {
                        ++refilled;
                        auto* line = static_cast<Line*>(row);
                        line->index = index;
                        line->setFixedHeight(heightOf ? heightOf(index) : 40);
                        line->setText(QString::number(index));
                      }});
  }
  PaintedLine* row(int index) { return static_cast<PaintedLine*>(list.widgetFor(list.keyAt(index))); }
  int refilled = 0;
};

TEST_F(RefillFixture, TheSameKeysChangeNothingButOneReplacedKeyIsSeen) {
  const QList<QString> given = keys(100'000);
  list.setKeys(given);
  list.show();
  test::processEvents();
  list.setOffset(40 * 50'000 + 15);
  // Laid out and scrolled, the list still shares the caller's keys: giving them again is free.
  EXPECT_EQ(list.keys().constData(), given.constData());
  const double offset = list.offset();
  const auto visible = list.visibleRange();
  const int first = refilled;
  // Moved by hand: a layout would put it back.
  PaintedLine* probe = row(visible.first + 1);
  ASSERT_NE(probe, nullptr);
  const QPoint placed = probe->pos();
  probe->move(placed + QPoint(7, 0));

  list.setKeys(given);          // shared with the list's own
  list.setKeys(keys(100'000));  // an equal copy
  EXPECT_EQ(refilled, first);
  EXPECT_EQ(probe->pos(), placed + QPoint(7, 0)) << "no layout ran";
  EXPECT_DOUBLE_EQ(list.offset(), offset);

  // One key in the middle replaced, far from the screen: a real change.
  QList<QString> changed = keys(100'000);
  changed[25'000] = QStringLiteral("other");
  list.setKeys(changed);
  EXPECT_EQ(list.indexOf(QStringLiteral("other")), 25'000);
  EXPECT_EQ(list.indexOf(QStringLiteral("k25000")), -1);
  EXPECT_GT(refilled, first);
  EXPECT_EQ(probe->pos(), placed) << "laid out again";
  EXPECT_DOUBLE_EQ(list.offset(), offset);
  EXPECT_EQ(list.visibleRange(), visible);
}

TEST_F(RefillFixture, RefreshRepaintsAndMovesOnlyWhatItMust) {
  list.setKeys(keys(50));
  list.show();
  ASSERT_TRUE(test::waitUntil([&] { return row(0) && row(0)->paints > 0; }));
  const auto visible = list.visibleRange();
  QList<PaintedLine*> rows;
  QList<QRect> places;
  for (int i = visible.first; i <= visible.second; ++i) {
    rows << row(i);
    places << row(i)->geometry();
    row(i)->paints = 0;
  }
  const int builds = built;

  // The same height: that row is refilled and painted, nothing else.
  refilled = 0;
  list.refresh(list.keyAt(3));
  test::processEvents();
  EXPECT_EQ(refilled, 1);
  EXPECT_EQ(built, builds);
  for (int i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]->paints, i == 3 ? 1 : 0);
    EXPECT_EQ(rows[i]->geometry(), places[i]);
  }

  // Taller now: the rows after it move down, the ones before stay.
  heightOf = [](int index) { return index == 3 ? 80 : 40; };
  refilled = 0;
  list.refresh(list.keyAt(3));
  EXPECT_EQ(refilled, 1);
  EXPECT_EQ(row(3)->height(), 80);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(row(i)->geometry(), places[i]);
  EXPECT_EQ(row(4)->y(), places[4].y() + 40);

  // A key off screen or unknown: nothing is built or refilled.
  refilled = 0;
  list.refresh(list.keyAt(45));
  list.refresh(QStringLiteral("nope"));
  EXPECT_EQ(refilled, 0);
  EXPECT_EQ(built, builds);
}

TEST_F(ListFixture, ScrollingIsAnnouncedAndSettles) {
  list.setKeys(keys(100));
  list.show();
  test::processEvents();
  QList<bool> changes;
  QObject::connect(&list, &VirtualList::scrollingChanged, &list, [&](bool on) { changes.append(on); });
  list.setOffset(100);
  EXPECT_TRUE(list.isScrolling());
  ASSERT_TRUE(test::waitUntil([&] { return !list.isScrolling(); }));
  EXPECT_EQ(changes, (QList<bool>{true, false}));
}

// Scrolling ends a quiet while after the last scroll, however many scrolls
// came before it.
TEST_F(ListFixture, ScrollingSettlesOnlyAfterTheLastScroll) {
  ManualClock clock;
  clock::install(&clock);
  list.setKeys(keys(100));
  list.show();
  test::processEvents();
  QList<bool> changes;
  QObject::connect(&list, &VirtualList::scrollingChanged, &list, [&](bool on) { changes.append(on); });
  const qint64 quiet = VirtualList::kScrollIdle.count();
  for (int step = 1; step <= 4; ++step) {
    list.setOffset(step * 30);
    clock.advance(quiet - 10);
    EXPECT_TRUE(list.isScrolling()) << "scroll " << step;
  }
  clock.advance(10);
  EXPECT_FALSE(list.isScrolling());
  EXPECT_EQ(changes, (QList<bool>{true, false}));
  list.setOffset(0);
  EXPECT_EQ(changes, (QList<bool>{true, false, true}));
  clock.advance(quiet);
  EXPECT_EQ(changes, (QList<bool>{true, false, true, false}));
  clock::install(nullptr);
}

// The list's scroll bar shows what the style draws for a plain scroll bar in
// the same place, wherever the list is scrolled and however it got there:
// small steps that leave the slider in place, jumps, both ends, and a
// window shorter than the rows.
TEST_F(ListFixture, TheScrollBarLooksAsAPlainOneWherever) {
  // Rows as tall as estimated: the range stays, only the value moves.
  list.setEstimatedHeight(40);
  list.setKeys(keys(2'000));
  list.show();
  test::processEvents();
  QScrollBar* bar = list.verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  QScrollBar plain(Qt::Vertical);
  plain.setAttribute(Qt::WA_DontShowOnScreen);
  plain.show();
  const auto painted = [](QWidget* w) {
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image);
    return image;
  };
  // What the window shows there now, as its last repaint left it.
  const auto shown = [&] {
    const QRect r(bar->mapTo(&list, QPoint()), bar->size());
    return list.screen()
        ->grabWindow(list.winId(), r.x(), r.y(), r.width(), r.height())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  struct Case {
    double offset;
    int height;
  };
  const Case cases[] = {{0, 400},      {1, 400},      {2, 400},      {3, 400},
                        {5'000, 400},  {5'003, 400},  {40'000, 400}, {79'600, 400},
                        {79'599, 400}, {20'000, 250}, {20'003, 250}, {0, 250}};
  for (const Case& c : cases) {
    if (list.height() != c.height) {
      list.resize(300, c.height);
      test::processEvents();
    }
    list.setOffset(c.offset);
    test::processEvents();
    plain.resize(bar->size());
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setPageStep(bar->pageStep());
    plain.setValue(bar->value());
    const QImage want = painted(&plain);
    EXPECT_EQ(shown(), want) << "on screen, offset " << c.offset << ", height " << c.height;
    EXPECT_EQ(painted(bar), want) << "painted, offset " << c.offset << ", height " << c.height;
  }
}

}  // namespace
}  // namespace lk
