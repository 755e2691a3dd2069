// The plumbing screens share: the navigator, bottom sheets and the option
// sheet, popup menus, dialogs, and the still-shown guard.

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/platform.h"
#include "common/test_support.h"
#include "kit/dialogs.h"
#include "kit/menu.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// Runs each test on a shown 800 by 600 window with a hand-driven clock. A test starts a coroutine
// with start(), moves time with advance(), acts on the widgets, then looks into the optional that
// start() returned: empty means the task is still waiting, filled means it has answered. Where the
// task itself answers an optional, the outer one says it finished and the inner one whether
// anything was chosen.
class PlumbingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before the window is shown, so nothing in the test starts on another clock.
    clock::install(&clock);
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, int(lk::test::kWaitLimit.count())));
  }
  // Runs before the members are destroyed, so the installed pointer never outlives the clock it
  // points to.
  void TearDown() override { clock::install(nullptr); }
  // Moves time in steps of at most 10 ms and handles events after each, so animations and waiting
  // coroutines see the time between: advance(25) goes 10, 10, 5. Zero does nothing, not even
  // handle events.
  void advance(qint64 ms) {
    for (qint64 done = 0; done < ms; done += 10) {
      clock.advance(std::min<qint64>(10, ms - done));
      test::processEvents();
    }
  }
  // Runs a task started now, keeping what it answers.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(QCoro::Task<T> task) {
    // Shared between the test and the coroutine, so either may end first without leaving the other
    // a dangling pointer.
    auto out = std::make_shared<std::optional<T>>();
    // The task and the result are passed as parameters, not captured: a coroutine keeps its
    // parameters in its frame, while captures would die with this temporary lambda at the first
    // suspension.
    detached([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<> {
      o->emplace(co_await std::move(t));
    }(std::move(task), out));
    return out;
  }
  void click(QWidget* w, QPoint at) { QTest::mouseClick(w, Qt::LeftButton, {}, at); }
  // Searches the whole tree below the window and skips hidden widgets; null when none matches, so
  // callers assert before use.
  template <typename W>
  W* find(const QString& accessibleName) {
    for (W* w : window.findChildren<W*>()) {
      if (w->accessibleName() == accessibleName && w->isVisible()) return w;
    }
    return nullptr;
  }
  // Declared before the window, hence destroyed after it.
  ManualClock clock;
  QWidget window;
};

TEST_F(PlumbingTest, NavigatorPushesAndPopsWithAResult) {
  auto* nav = new Navigator(&window);
  nav->setGeometry(window.rect());
  nav->show();
  auto* root = new QLineEdit;
  nav->setRoot(root);
  root->setText(QStringLiteral("typed"));
  QWidget* page = nullptr;
  // The builder runs inside push(), before any time passes, which is why page can be checked on
  // the next line.
  auto result = start(nav->push(widgets::macRoute([&] { return page = new QWidget; })));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_TRUE(nav->isTransitioning());
  advance(120);
  EXPECT_TRUE(nav->isTransitioning());
  EXPECT_FALSE(page->isVisible());  // drawn as a picture while it slides
  // 260 ms in total since the push; at 120 ms the slide was still under way.
  advance(140);
  EXPECT_FALSE(nav->isTransitioning());
  EXPECT_TRUE(page->isVisible());
  EXPECT_FALSE(root->isVisible());
  ASSERT_NE(PageRoute::of(page), nullptr);
  EXPECT_FALSE(PageRoute::of(page)->fullscreenDialog());

  const StillShown shown(page);
  EXPECT_TRUE(shown);
  // True says that a page was popped, not that the slide is over; the waiting push answers by the
  // end of the advance below.
  EXPECT_TRUE(nav->pop(QStringLiteral("done")));
  EXPECT_FALSE(shown);  // closed at once, though still sliding out
  advance(300);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, QVariant(QStringLiteral("done")));
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_TRUE(root->isVisible());
  EXPECT_EQ(root->text(), QStringLiteral("typed"));  // kept while covered
  EXPECT_FALSE(nav->pop());                          // the root stays
}

// Builds a child of its own at every new size, as a list realises rows.
class GrowsOnResize : public QWidget {
 public:
  // The newest child only; earlier ones remain children of this widget, and it is compared by
  // address to tell a rebuild.
  QWidget* built = nullptr;

 protected:
  void resizeEvent(QResizeEvent*) override {
    built = new QWidget(this);
    built->setGeometry(rect());
    built->show();
  }
};

// The page under a popped one is drawn as a picture while it comes back; what
// it builds for its new size then paints later on, and a view switched off on
// purpose stays off.
TEST_F(PlumbingTest, APageResizedWhileCoveredPaintsWhatItBuiltOnceBack) {
  auto* nav = new Navigator(&window);
  nav->setGeometry(window.rect());
  nav->show();
  auto* root = new QWidget;
  auto* layout = new QVBoxLayout(root);
  auto* grows = new GrowsOnResize;
  auto* quiet = new QWidget;
  // Stands for a view switched off on purpose; bringing the page back must not turn on updates
  // across the board.
  quiet->setUpdatesEnabled(false);
  layout->addWidget(grows);
  layout->addWidget(quiet);
  nav->setRoot(root);
  // Lets the layout give the page its first size before it is covered.
  test::processEvents();
  detached(nav->push(widgets::macRoute([] { return new QWidget; })));
  advance(300);
  ASSERT_FALSE(root->isVisible());

  window.resize(1000, 700);
  // The navigator is not in a layout, so it has to be given the window's new size by hand.
  nav->setGeometry(window.rect());
  test::processEvents();
  // Taken after the resize but before the pop, so a different pointer later proves that the child
  // was built while the page came back.
  const QWidget* before = grows->built;
  ASSERT_TRUE(nav->pop());
  advance(400);
  ASSERT_TRUE(root->isVisible());
  ASSERT_NE(grows->built, before) << "built again for the new size";
  // In Qt a child created under a parent with updates off starts with them off too, so one built
  // in mid-transition could stay unpainted.
  EXPECT_TRUE(grows->built->updatesEnabled());
  EXPECT_FALSE(quiet->updatesEnabled());
}

TEST_F(PlumbingTest, NavigatorWithoutAnimationsAndFullScreenDialogs) {
  // Set on the window before the navigator exists; the push below is then complete without any
  // advance().
  motion::setAnimationsEnabled(&window, false);
  auto* nav = new Navigator(&window);
  nav->setGeometry(window.rect());
  nav->show();
  nav->setRoot(new QWidget);
  QWidget* dialog = nullptr;
  // The second argument makes the route a full-screen dialog, as checked below.
  auto result = start(nav->push(widgets::macRoute([&] { return dialog = new QWidget; }, true)));
  EXPECT_FALSE(nav->isTransitioning());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(PageRoute::of(dialog)->fullscreenDialog());
  // A navigator that goes away tells whoever waits.
  delete nav;
  // Gives the waiting coroutine a chance to resume after the deletion.
  advance(20);
  ASSERT_TRUE(result->has_value());
  // The push did finish, but with an invalid QVariant, which tells this apart from a page popped
  // with a value.
  EXPECT_FALSE((*result)->isValid());
}

TEST_F(PlumbingTest, StillShownDropsResultsOfAViewThatWent) {
  auto* view = new QWidget(&window);
  Completer<int> answer;
  bool applied = false;
  detached([](QWidget* v, Completer<int> a, bool* out) -> QCoro::Task<> {
    // Made before the wait, while the view is alive; asked again only after resuming, when the raw
    // pointer v may dangle.
    const StillShown shown(v);
    co_await a.wait();
    if (!shown) co_return;
    *out = true;
  }(view, answer, &applied));
  // Deleted before the answer arrives, so the coroutine resumes with its view gone and has to
  // leave without writing.
  delete view;
  answer.complete(1);
  advance(10);
  EXPECT_FALSE(applied);
}

TEST_F(PlumbingTest, PickOptionAnswersTheTappedValue) {
  QList<std::pair<int, QString>> options = {
      {0, QStringLiteral("System")}, {1, QStringLiteral("Light")}, {2, QStringLiteral("Dark")}};
  // The 2 is the current value, not a position, so "Dark" is the row shown as chosen.
  auto result =
      start(widgets::pickOption<int>(&window, 2, options, QStringLiteral("Theme"), QStringLiteral("A note")));
  advance(300);
  auto* dark = find<OptionRow>(QStringLiteral("Dark"));
  auto* light = find<OptionRow>(QStringLiteral("Light"));
  ASSERT_NE(dark, nullptr);
  ASSERT_NE(light, nullptr);
  EXPECT_TRUE(dark->current());
  EXPECT_FALSE(light->current());
  // The sheet rises from the bottom, at most 80 % of the window high.
  auto* sheet = window.findChild<BottomSheet*>();
  ASSERT_NE(sheet, nullptr);
  // QRect::bottom() is the last row inside, so 599 is flush with the edge of a 600 px window.
  EXPECT_EQ(sheet->panel()->geometry().bottom(), 599);
  // 80 % of 600 is 480.
  EXPECT_LE(sheet->panel()->height(), 480);
  click(light, QPoint(20, 10));
  advance(300);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::optional<int>(1));
  // Carries out pending deleteLater() calls now, so that the lookup below does not find the closed
  // sheet.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.findChild<BottomSheet*>(), nullptr);
}

TEST_F(PlumbingTest, PickOptionDismissedAnswersNothing) {
  QList<std::pair<QString, QString>> one = {{QStringLiteral("a"), QStringLiteral("Only")}};
  // A tap outside.
  auto tapped = start(widgets::pickOption<QString>(&window, QStringLiteral("a"), one, QStringLiteral("One")));
  advance(300);
  ASSERT_NE(find<OptionRow>(QStringLiteral("Only")), nullptr);
  EXPECT_TRUE(find<OptionRow>(QStringLiteral("Only"))->current());  // checked though it is the only one
  // The panel stands on the bottom edge and is at most 480 px high, so it begins at y 120 or
  // lower; y 20 is outside it.
  click(window.findChild<BottomSheet*>(), QPoint(400, 20));
  advance(300);
  ASSERT_TRUE(tapped->has_value());
  // Finished, yet with an empty inner optional: dismissing is not the same as picking the current
  // value again.
  EXPECT_FALSE(tapped->value().has_value());
  // The closed sheet must be gone before the next one opens, or findChild could return the old
  // one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A downward drag.
  auto dragged =
      start(widgets::pickOption<QString>(&window, QStringLiteral("a"), one, QStringLiteral("One")));
  advance(300);
  auto* sheet = window.findChild<BottomSheet*>();
  ASSERT_NE(sheet, nullptr);
  QWidget* panel = sheet->panel();
  const QPoint top(panel->width() / 2, 10);
  QTest::mousePress(panel, Qt::LeftButton, {}, top);
  for (int i = 1; i <= 5; ++i) {
    // Time moves along with the pointer: 30 px every 30 ms, 150 px in all. Without it the whole
    // drag would happen in a single instant.
    clock.advance(30);
    // Built by hand to carry the held left button. sendEvent delivers it before returning, so it
    // can live on the stack.
    QMouseEvent move(QEvent::MouseMove, QPointF(top + QPoint(0, i * 30)),
                     panel->mapToGlobal(QPointF(top + QPoint(0, i * 30))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(panel, &move);
  }
  // Released where the last move ended, so the release adds no jump.
  QTest::mouseRelease(panel, Qt::LeftButton, {}, top + QPoint(0, 150));
  advance(300);
  ASSERT_TRUE(dragged->has_value());
  EXPECT_FALSE(dragged->value().has_value());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Escape.
  auto escaped =
      start(widgets::pickOption<QString>(&window, QStringLiteral("a"), one, QStringLiteral("One")));
  advance(300);
  QTest::keyClick(window.findChild<BottomSheet*>(), Qt::Key_Escape);
  advance(300);
  ASSERT_TRUE(escaped->has_value());
  EXPECT_FALSE(escaped->value().has_value());
}

TEST_F(PlumbingTest, SheetRowsRunTheirActionWithoutClosing) {
  int taps = 0;
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  SheetRow* row = widgets::sheetRow(content, QStringLiteral("pin"), QStringLiteral("Pin"), [&] { ++taps; },
                                    {false, QStringLiteral("At the top of the list")});
  row->show();
  layout->addWidget(row);
  auto result = start(sheet::show(&window, content));
  advance(300);
  // A tap runs the row's action but leaves the sheet open, so the result stays empty until close()
  // is called.
  click(row, QPoint(30, row->height() / 2));
  advance(300);
  EXPECT_EQ(taps, 1);
  EXPECT_FALSE(result->has_value());  // still open
  // Takes a widget inside the sheet rather than the sheet itself; the value given comes back as
  // the answer of show().
  sheet::close(row, 7);
  advance(300);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, QVariant(7));
}

TEST_F(PlumbingTest, PopupMenuAnswersTheChosenRowOrNothing) {
  QList<MenuRow*> rows = {
      widgets::menuRow(&window, QStringLiteral("pin"), QStringLiteral("pin"), QStringLiteral("Pin")),
      widgets::menuRow(&window, QStringLiteral("del"), QStringLiteral("archive"), QStringLiteral("Delete"),
                       {false, true})};
  EXPECT_EQ(rows[0]->height(), 40);
  // Only 100 px remain to the right and below this point, too little for a menu at least kMinWidth
  // wide, or so the checks below on the card's edges expect it to be moved.
  auto chosen = start(menu::popup(&window, window.mapToGlobal(QPoint(700, 500)), rows));
  advance(250);
  auto* m = window.findChild<PopupMenu*>();
  ASSERT_NE(m, nullptr);
  // Kept inside the window, flipped up and left from the point.
  EXPECT_LE(m->card().right(), 800 - PopupMenu::kEdge);
  EXPECT_LE(m->card().bottom(), 600 - PopupMenu::kEdge);
  EXPECT_GE(m->card().width(), PopupMenu::kMinWidth);
  click(rows[1], QPoint(20, 20));
  advance(250);
  ASSERT_TRUE(chosen->has_value());
  // The answer is the row's value, not its label "Delete" or its icon name.
  EXPECT_EQ(**chosen, QVariant(QStringLiteral("del")));

  QList<MenuRow*> again = {widgets::menuRow(&window, 1, QStringLiteral("pin"), QStringLiteral("Pin"))};
  auto dismissed = start(menu::popup(&window, window.mapToGlobal(QPoint(100, 100)), again));
  advance(250);
  // The first menu may still await deletion, so the newest is taken. The point lies well away from
  // a menu opened at (100, 100).
  click(window.findChildren<PopupMenu*>().last(), QPoint(600, 500));
  advance(250);
  ASSERT_TRUE(dismissed->has_value());
  EXPECT_FALSE(dismissed->value().has_value());
}

// A sheet's content that gives its field the focus when it shows.
class FocusOnShow : public QWidget {
 public:
  FocusOnShow() : field(new QLineEdit(this)) { (new QVBoxLayout(this))->addWidget(field); }
  QLineEdit* field;

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    // Asked for while the sheet is still being shown, so a sheet that took the focus for itself
    // afterwards would steal it from the field.
    field->setFocus(Qt::OtherFocusReason);
  }
};

// As in the app: the theme is root's, below the window; popups sit on the window.
TEST_F(PlumbingTest, PopupsOnTheWindowTakeRootsThemeAndSheetsKeepTheirFieldsFocus) {
  auto* root = new QWidget(&window);
  root->setGeometry(window.rect());
  root->show();
  ThemeController themes;
  themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  themes.setMode(ThemeMode::light);
  // Attached to root and not to the window, so a popup placed on the window cannot simply inherit
  // the theme from its parent.
  themes.attach(root);
  advance(250);
  // Key events sent to a window reach its focus widget, which needs the window to be active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, int(lk::test::kWaitLimit.count())));

  QList<MenuRow*> rows = {widgets::menuRow(root, 1, QStringLiteral("pin"), QStringLiteral("Pin"))};
  auto chosen = start(menu::popup(root, window.mapToGlobal(QPoint(100, 100)), rows));
  advance(250);
  auto* m = window.findChild<PopupMenu*>();
  ASSERT_NE(m, nullptr);
  const QImage shot = window.grab().toImage();
  // Sampled 3 px above the card's lower edge, to hit its fill and not a row's text or icon.
  const QColor fill = shot.pixelColor(m->card().center().x(), m->card().bottom() - 3);
  EXPECT_GT(theme::relativeLuminance(fill), 0.6) << "a menu in the light theme is light, not "
                                                 << fill.name().toStdString();
  click(window.findChildren<PopupMenu*>().last(), QPoint(600, 500));
  advance(250);

  // A sheet whose field takes the focus as it shows (as the new-chat sheet's does): typing goes there at once.
  auto* content = new FocusOnShow;
  QLineEdit* field = content->field;
  auto shown = start(sheet::show(root, content));
  advance(300);
  // Sent to the window, not to the field, so the letters arrive only if the field really has the
  // focus.
  QTest::keyClick(window.windowHandle(), 'a');
  QTest::keyClick(window.windowHandle(), 'b');
  EXPECT_EQ(field->text(), QStringLiteral("ab"));
  sheet::close(field, 1);
  advance(300);
  ASSERT_TRUE(shown->has_value());
}

TEST_F(PlumbingTest, ConfirmIsTrueOnlyForTheAction) {
  auto yes = start(dialogs::confirm(&window, QStringLiteral("Delete chat?"),
                                    QStringLiteral("It goes for good."), QStringLiteral("Delete"), true));
  advance(250);
  auto* d = window.findChild<Dialog*>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->buttons().size(), 2);
  // Cancel comes first and the action second; the clicks below rely on this order.
  EXPECT_EQ(d->buttons()[1]->text(), QStringLiteral("Delete"));
  click(d->buttons()[1], QPoint(5, 5));
  advance(250);
  ASSERT_TRUE(yes->has_value());
  EXPECT_TRUE(**yes);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  auto cancelled =
      start(dialogs::confirm(&window, QStringLiteral("Delete chat?"), QString(), QStringLiteral("Delete")));
  advance(250);
  click(window.findChild<Dialog*>()->buttons()[0], QPoint(5, 5));
  advance(250);
  ASSERT_TRUE(cancelled->has_value());
  // confirm() answers a plain bool, so cancelling and Escape both give false rather than an empty
  // answer.
  EXPECT_FALSE(**cancelled);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  auto escaped =
      start(dialogs::confirm(&window, QStringLiteral("Leave?"), QString(), QStringLiteral("Leave")));
  advance(250);
  QTest::keyClick(window.findChild<Dialog*>(), Qt::Key_Escape);
  advance(250);
  ASSERT_TRUE(escaped->has_value());
  EXPECT_FALSE(**escaped);
}

TEST_F(PlumbingTest, DialogActionsStackWhenTheyDoNotFitInARow) {
  // The same three actions with short labels and then with long ones; only the label widths decide
  // between row and stack.
  for (const bool narrow : {false, true}) {
    QList<DialogAction> actions{
        DialogAction{QStringLiteral("Cancel")},
        DialogAction{narrow ? QStringLiteral("Delete for me, please") : QStringLiteral("No"), true},
        DialogAction{narrow ? QStringLiteral("Delete for everyone at once") : QStringLiteral("Yes"), true,
                     true}};
    auto answer = start(dialogs::show(&window, QString(), QStringLiteral("Sure?"), actions));
    advance(250);
    auto* d = window.findChildren<Dialog*>().last();
    ASSERT_EQ(d->buttons().size(), 3);
    const QList<QPushButton*> b = d->buttons();
    // The card is two levels above a button, so a change in how the dialog nests its widgets
    // breaks the checks that follow.
    QWidget* card = b[0]->parentWidget()->parentWidget();
    for (QPushButton* button : b) {
      // Both edges are measured in the card's coordinates, so a button that sticks out on either
      // side fails.
      EXPECT_GE(button->mapTo(card, QPoint(0, 0)).x(), 0);
      EXPECT_LE(button->mapTo(card, QPoint(button->width(), 0)).x(), card->width());
    }
    if (narrow) {
      // bottom() is y + height - 1, hence the extra 1: a button from y 0 with height 36 has bottom
      // 35, and one at y 40 gives 40 - 35 - 1 = 4.
      EXPECT_EQ(b[1]->y() - b[0]->geometry().bottom() - 1, 4) << "4 px apart, one under the other";
      EXPECT_GT(b[2]->y(), b[1]->y());
    } else {
      EXPECT_EQ(b[0]->y(), b[2]->y()) << "one row";
      EXPECT_LT(b[0]->x(), b[1]->x());
    }
    click(b[2], QPoint(5, 5));
    advance(250);
    ASSERT_TRUE(answer->has_value());
    // The answer is the position of the action in the list, the same in both layouts.
    EXPECT_EQ(**answer, 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(PlumbingTest, AWindowClosedUnderAnOpenSheetAnswersNothing) {
  // A window of its own, without a parent, because the test deletes it while the fixture's window
  // has to live on.
  auto* other = new QWidget;
  other->resize(400, 300);
  other->show();
  auto result = start(sheet::show(other, new QWidget));
  // Only 50 ms in, so the window goes soon after the sheet was opened and before anything was
  // chosen.
  advance(50);
  delete other;
  advance(20);
  ASSERT_TRUE(result->has_value());
  // The waiting coroutine is released with an empty answer instead of hanging for good.
  EXPECT_FALSE(result->value().has_value());
}

}  // namespace
}  // namespace lk
