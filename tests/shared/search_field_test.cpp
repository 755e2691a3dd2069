// The chats' search field in the running app's window: a click and typed keys
// right after the start reach it, and the line edit paints no panel of its own
// over the field's box, in either theme.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "common/app_window.h"
#include "common/test_support.h"
#include "core/chat_support.h"
#include "shared/header.h"

namespace lk::test {
namespace {

class SearchFieldTest : public ChatFixture {};

SearchField* shownField(QWidget* window) {
  for (SearchField* f : window->findChildren<SearchField*>())
    if (f->isVisibleTo(window) && f->objectName() == QLatin1String("searchField")) return f;
  return nullptr;
}

TEST_F(SearchFieldTest, TakesAClickAndKeysAndShowsTheFieldsBoxUnderItsText) {
  // Signed in and loaded: the home shows, the chats' search at the top of the sidebar.
  app->loaded = true;
  app->locked = false;
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    SCOPED_TRACE(b == Brightness::light ? "light" : "dark");
    AppWindow w(*app, kWideWindow, [this](std::chrono::milliseconds d) { clk.advance(d); });
    w.setTheme(b);
    w.settle();
    SearchField* field = shownField(w.widget());
    ASSERT_TRUE(field);
    QLineEdit* edit = field->edit();
    ASSERT_TRUE(waitUntil([&] { return edit->isVisible() && edit->width() > 100; }));

    // Right of the placeholder, the edit shows the box the field paints: the same
    // colour as the box left of the magnifier, at the same height.
    const QImage shot = w.widget()->grab().toImage();
    const QPoint fieldAt = field->mapTo(w.widget(), QPoint(0, 0));
    const QPoint editAt = edit->mapTo(w.widget(), QPoint(0, 0));
    const int y = editAt.y() + edit->height() / 2;
    const QColor box = shot.pixelColor(fieldAt.x() + lk::header::kSide + 4, y);
    const QColor underText = shot.pixelColor(editAt.x() + edit->width() - 6, y);
    EXPECT_EQ(underText, box) << qPrintable(underText.name(QColor::HexArgb)) << " over "
                              << qPrintable(box.name(QColor::HexArgb));

    // A click where the user sees the field, then keys as typed: they land in it.
    ASSERT_TRUE(w.click(edit));
    ASSERT_TRUE(waitUntil([&] { return edit->hasFocus(); }));
    for (const char c : {'a', 'l'}) QTest::keyClick(w.widget()->windowHandle(), c);
    ASSERT_TRUE(waitUntil([&] { return field->text() == QLatin1String("al"); })) << field->text().toStdString();
    EXPECT_TRUE(field->clearButton()->isVisible());
  }
}

}  // namespace
}  // namespace lk::test
