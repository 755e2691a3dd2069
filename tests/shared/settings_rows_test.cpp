// The settings row kit: titled cards with dividers between rows, and rows
// with their tap target, title weight, value cut and chevron.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLayout>
#include <QTest>

#include "common/test_support.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "shared/settings_rows.h"

namespace lk::test {
namespace {

// Builds Group and Row2 widgets directly, with no app state or server, then reads back their
// labels, geometry and click results. Sizes are set by hand before show, so the expected positions
// follow from the numbers in each test. Where positions depend on the layout, events are processed
// before measuring.
TEST(SettingsRows, GroupDrawsTitleCardDividersAndFootnote) {
  struct Case {
    std::optional<QString> title;
    std::optional<QString> footnote;
    int rows;
    int dividers;
  };
  // Dividers lie only between rows, so three rows give two and a single row gives none.
  for (const Case& c : {Case{"Security", "Only you see this.", 3, 2}, Case{std::nullopt, std::nullopt, 1, 0},
                        Case{std::nullopt, "Note", 2, 1}}) {
    QList<QWidget*> rows;
    for (int i = 0; i < c.rows; ++i)
      rows << new Row2(QStringLiteral("Row %1").arg(i));
    Group g(c.title, c.footnote, rows);
    g.resize(400, g.sizeHint().height());
    g.show();
    EXPECT_EQ(g.dividers().size(), c.dividers);
    // A group without a title has a null label, not an empty one, so callers must check before
    // using it.
    EXPECT_EQ(bool(g.titleLabel()), c.title.has_value());
    if (c.title) {
      EXPECT_EQ(g.titleLabel()->text(), c.title->toUpper());
      EXPECT_EQ(g.titleLabel()->font().pixelSize(), 12);
    }
    EXPECT_EQ(bool(g.footnoteLabel()), c.footnote.has_value());
    // 16 points left, right and below, none above.
    EXPECT_EQ(g.layout()->contentsMargins(), QMargins(16, 0, 16, 16));
    // The group reparents the rows it is given to its card.
    for (QWidget* row : rows)
      EXPECT_EQ(row->parentWidget(), g.card());
  }
}

// The handler decides more than the click: without one the row emits no tapped signal and its
// title is Normal, with one the title turns Medium.
TEST(SettingsRows, RowWithoutATapHandlerIgnoresClicks) {
  Row2 plain("Plain");
  plain.resize(360, 46);
  plain.show();
  int taps = 0;
  QObject::connect(&plain, &Row2::tapped, [&] { ++taps; });
  QTest::mouseClick(&plain, Qt::LeftButton);
  EXPECT_EQ(taps, 0);
  EXPECT_FALSE(plain.tappable());
  EXPECT_EQ(plain.titleLabel()->font().weight(), QFont::Normal);
  EXPECT_GE(plain.sizeHint().height(), 46);

  int runs = 0;
  // Designated initialisers must keep the order in which Row2Options declares its fields.
  Row2 action("Action", Row2Options{.subtitle = "Below", .onTap = [&] { ++runs; }, .chevron = true});
  action.resize(360, 60);
  action.show();
  QTest::mouseClick(&action, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(action.titleLabel()->font().weight(), QFont::Medium);
  EXPECT_EQ(action.subtitleLabel()->font().pixelSize(), 13);
  auto* chevron = action.findChild<LkIcon*>("rowChevron");
  ASSERT_TRUE(chevron);
  EXPECT_EQ(chevron->name(), "back");
}

TEST(SettingsRows, ALongValueIsCutAndTheTitleStays) {
  // 200 wide letters can't fit in 280 pixels, which forces the cut.
  const QString value(200, QLatin1Char('w'));
  Row2 row("Title", Row2Options{.value = value});
  row.resize(520, 46);
  row.show();
  processEvents(10ms);
  auto* valueView = row.findChild<QWidget*>("rowValue");
  ASSERT_TRUE(valueView);
  EXPECT_LE(valueView->width(), 280);
  // U+2026 is the ellipsis that marks the cut text.
  EXPECT_TRUE(row.shownValue().endsWith(QChar(0x2026))) << row.shownValue().toStdString();
  EXPECT_GT(row.titleLabel()->width(), 20);
  EXPECT_GE(row.titleLabel()->geometry().left(), 14);
}

TEST(SettingsRows, LeadingAndTrailingViewsSitAroundTheText) {
  auto* leading = new QWidget;
  leading->setFixedSize(22, 22);
  auto* trailing = new QWidget;
  trailing->setFixedSize(30, 30);
  Row2 row("Key", Row2Options{.trailing = trailing, .leading = leading});
  row.resize(360, 46);
  row.show();
  processEvents(10ms);
  EXPECT_EQ(leading->geometry().left(), 14);
  // Left padding 14, the leading view's 22 and a gap of 12 put the title at 48.
  EXPECT_EQ(row.titleLabel()->geometry().left(), 14 + 22 + 12);
  // QRect::right() is left + width - 1, so a view ending 14 before the edge of 360 reports 345.
  EXPECT_EQ(trailing->geometry().right(), 360 - 14 - 1);
}

}  // namespace
}  // namespace lk::test
