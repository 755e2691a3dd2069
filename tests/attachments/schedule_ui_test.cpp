// The send-later sheet on the manual clock and the scheduled messages sheet
// against the test server: earliest time, quick choices, the wheel, and the
// rows' actions.

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "attachments/attach_support.h"
#include "attachments/schedule_ui.h"
#include "attachments/send_wheel.h"
#include "base/platform.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/overlay.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/widgets.h"

namespace lk::test {
namespace {

QDateTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

class ScheduleTest : public AttachFixture {
 protected:
  void TearDown() override {
    // The hooks are shared by the process, and one test installs a lambda that refers to its own
    // local variables. Left in place, it would be called with those variables gone.
    schedule_ui::seams() = {};
    AttachFixture::TearDown();
  }
  QStringList labels(const QDateTime& now) {
    QStringList out;
    for (const auto& [label, time] : schedule_ui::quickChoices(now))
      out << label;
    return out;
  }
};

TEST_F(ScheduleTest, Times) {
  // 2026-03-04 is a Wednesday.
  const QDateTime now = at(2026, 3, 4, 10, 0, 30);
  // Both samples land three minutes after the current whole minute, with the seconds dropped:
  // 10:00:30 gives 10:03, and 23:58 gives 00:01 on the next date.
  EXPECT_EQ(schedule_ui::earliest(now), at(2026, 3, 4, 10, 3));
  EXPECT_EQ(schedule_ui::earliest(at(2026, 3, 4, 23, 58)), at(2026, 3, 5, 0, 1));
  const auto choices = schedule_ui::quickChoices(now);
  EXPECT_EQ(choices[0].second, at(2026, 3, 4, 11, 0, 30));
  // "Today, 18:00" is offered while it is more than an hour away: at 16:59 it is there, at 17:00
  // it is gone.
  EXPECT_EQ(labels(at(2026, 3, 4, 16, 59)),
            (QStringList{"In an hour", "Today, 18:00", "Tomorrow, 9:00", "Monday, 9:00"}));
  EXPECT_EQ(labels(at(2026, 3, 4, 17, 0)), (QStringList{"In an hour", "Tomorrow, 9:00", "Monday, 9:00"}));
  EXPECT_EQ(schedule_ui::nextMonday(now), at(2026, 3, 9, 9, 0));
  // Nine o'clock on this Monday is still ahead, yet the answer is a week later: the current day
  // never counts as the next Monday.
  EXPECT_EQ(schedule_ui::nextMonday(at(2026, 3, 9, 8, 0)), at(2026, 3, 16, 9, 0));  // a Monday
  EXPECT_EQ(schedule_ui::nextMonday(at(2026, 3, 8, 8, 0)), at(2026, 3, 9, 9, 0));   // a Sunday
}

TEST_F(ScheduleTest, SendLaterSheet) {
  show();
  // Shared with the waiting tasks: a sheet still open at the end answers after the test body.
  const auto answer = std::make_shared<std::optional<std::optional<QDateTime>>>();
  auto& result = *answer;
  // Opens the sheet and returns it while its answer is still pending. The old answer is cleared
  // first, so a later wait cannot be satisfied by the previous sheet.
  auto pick = [&](std::optional<QDateTime> initial) {
    result.reset();
    [](QCoro::Task<std::optional<QDateTime>> t,
       std::shared_ptr<std::optional<std::optional<QDateTime>>> out) -> QCoro::Task<> {
      *out = co_await std::move(t);
    }(schedule_ui::pickSendTime(window.get(), initial), answer);
    settle();
    // A sheet that has been closed can still be among the window's children for a while, so those
    // are passed over.
    TimeSheet* found = nullptr;
    for (TimeSheet* s : window->findChildren<TimeSheet*>())
      if (!still_shown::isClosed(s)) found = s;
    return found;
  };
  // At 10:00:30, untouched: tomorrow 09:00.
  TimeSheet* sheet = pick(std::nullopt);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->minimum(), at(2026, 3, 4, 10, 3));
  EXPECT_EQ(sheet->wheel()->value(), at(2026, 3, 5, 9, 0));
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(**result, at(2026, 3, 5, 9, 0));

  // An initial a minute ahead starts at the earliest time; the wheel turns by
  // the mouse wheel and keys, never below the earliest time.
  const QDateTime opened = QDateTime::fromMSecsSinceEpoch(clk.now());
  sheet = pick(at(2026, 3, 4, 10, 1, 30));
  // 10:01:30 is before the minimum of 10:03, so it is raised to the minimum.
  EXPECT_EQ(sheet->when(), at(2026, 3, 4, 10, 3));
  SendWheel* wheel = sheet->wheel();
  // One wheel notch is 120 units, so -240 is two notches. Over the minute column they move the
  // time forward two minutes, from 10:03 to 10:05.
  QWheelEvent up(wheel->columnRect(SendWheel::minute).center(),
                 wheel->mapToGlobal(wheel->columnRect(SendWheel::minute).center()), {}, {0, -240},
                 Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(wheel, &up);
  EXPECT_EQ(sheet->when(), at(2026, 3, 4, 10, 5));
  wheel->setFocus();
  // Right selects the hour column and Down moves it on by one, from 10:05 to 11:05.
  QTest::keyClick(wheel, Qt::Key_Right);
  QTest::keyClick(wheel, Qt::Key_Down);
  EXPECT_EQ(sheet->when(), at(2026, 3, 4, 11, 5));
  // Three days back would be 1 March, 11:05. The whole time moves to the minimum, hour and minute
  // included, and not just the day.
  wheel->turn(SendWheel::day, -3);
  EXPECT_EQ(sheet->when(), at(2026, 3, 4, 10, 3));
  // "In an hour" keeps the seconds.
  click(static_cast<Pressable*>(sheet->chips()[0])->child());
  EXPECT_EQ(sheet->when(), opened.addSecs(3600));
  click(sheet->sendButton());
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(**result, opened.addSecs(3600));

  // Dismissed: nothing.
  sheet = pick(std::nullopt);
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->has_value());

  // At 23:58 the sheet opens at 09:00 on the next date.
  clk.set(at(2026, 3, 4, 23, 58).toMSecsSinceEpoch());
  sheet = pick(std::nullopt);
  EXPECT_EQ(sheet->when(), at(2026, 3, 5, 9, 0));
  EXPECT_EQ(sheet->minimum(), at(2026, 3, 5, 0, 1));
  // It is past 18:00, so the choice for today is missing and three of the four remain.
  EXPECT_EQ(sheet->chips().size(), 3);
}

TEST_F(ScheduleTest, ScheduledSheet) {
  const int chat = addChat("private", {alice, bob});
  run(app->refreshChats());
  show();
  // Built directly instead of through showScheduled(), so the test sets the geometry itself and
  // can call act() on the sheet.
  auto* sheet = new ScheduledSheet(*app, chat, window.get());
  sheet->setGeometry(0, 300, 560, 500);
  sheet->show();
  processEvents();
  EXPECT_EQ(sheet->emptyText(), "Nothing is waiting.");

  const QDateTime later = at(2026, 3, 4, 15, 0);
  run(app->scheduleText(chat, "later", later, std::nullopt));
  processEvents();
  ASSERT_EQ(sheet->rows().size(), 1);
  const Scheduled item = app->scheduledOf(chat).first();
  EXPECT_TRUE(sheet->rows()[0]->findChild<QLabel*>("subtitle")->text().startsWith("today, "));

  // A failed item reads in red.
  Scheduled failed = item;
  failed.id = 99;
  failed.status = "failed";
  failed.error = "the chat is gone";
  // The list is written directly, which tells nobody; notify() is what makes the open sheet
  // rebuild its rows.
  app->scheduled[chat] = {item, failed};
  app->notify();
  processEvents();
  ASSERT_EQ(sheet->rows().size(), 2);
  QLabel* sub = sheet->rows()[1]->findChild<QLabel*>("subtitle");
  EXPECT_EQ(sub->text(), "Could not be sent: the chat is gone");
  EXPECT_EQ(sub->palette().color(QPalette::WindowText), widgets::dangerColor(sheet));

  // "Change time" on a past item opens at tomorrow 09:00, then PATCHes.
  std::optional<std::optional<QDateTime>> initial;
  const QDateTime chosen = at(2026, 3, 6, 12, 0);
  // Replaces the time sheet with a fixed answer and records what it was opened with. The double
  // optional keeps "never asked" apart from "asked without an initial time".
  schedule_ui::seams().sendTime = [&](std::optional<QDateTime> i) {
    initial = i;
    return std::optional<QDateTime>(chosen);
  };
  // A changed copy with the same id: the app's list still has the item at 15:00, so only act()
  // sees the past time, while the PATCH goes to the real item.
  Scheduled past = item;
  past.sendAt = at(2026, 3, 4, 9, 0).toMSecsSinceEpoch();
  run(sheet->act(past, "time"));
  ASSERT_TRUE(initial);
  EXPECT_FALSE(initial->has_value());
  const QList<Request> patches = server.requests("PATCH", QString("/api/v1/scheduled/%1").arg(item.id));
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(patches[0].json.toObject().value("send_at").toInteger(), chosen.toMSecsSinceEpoch());
  // A future item opens at its own time; a tap on the row acts as "Change time".
  initial.reset();
  click(sheet->rows()[0], {20, 20});
  ASSERT_TRUE(waitUntil([&] { return initial.has_value(); }));
  // The row was built again after the PATCH, so it passes on the new time and not the original
  // 15:00.
  EXPECT_EQ(**initial, chosen);

  // "Delete" asks nothing.
  run(sheet->act(app->scheduledOf(chat).first(), "delete"));
  EXPECT_EQ(server.requests("DELETE", QString("/api/v1/scheduled/%1").arg(item.id)).size(), 1);
  processEvents();
  EXPECT_EQ(sheet->emptyText(), "Nothing is waiting.");
  // An error shows as a notice.
  run(sheet->act(item, "now"));
  EXPECT_FALSE(noticeText().isEmpty());
}

// The row's menu button holds the focus when "Send now" takes the row away:
// the sheet keeps the keyboard, and Escape still closes it.
TEST_F(ScheduleTest, TheSheetKeepsTheKeyboardWhenTheFocusedRowGoes) {
  const int chat = addChat("private", {alice, bob});
  run(app->refreshChats());
  run(app->scheduleText(chat, "later", at(2026, 3, 4, 15, 0), std::nullopt));
  appShots = true;
  QWidget* page = show();
  // A field under the sheet, as a chat's composer is: where the focus went.
  auto* field = new QLineEdit(page);
  field->show();
  QWidget* top = appWindow->widget();
  // Qt gives keyboard focus only within the active window; without this the focus checks below
  // would have no widget to look at.
  top->activateWindow();
  ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == top; }));
  detached(schedule_ui::showScheduled(page, *app, chat));
  appWindow->settle();
  ScheduledSheet* sheet = top->findChild<ScheduledSheet*>();
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->rows().size(), 1);
  ModalLayer* layer = ModalLayer::of(sheet);
  ASSERT_TRUE(layer);
  // Closing may delete the layer, so the last check goes through a pointer that turns null when
  // that happens.
  const QPointer<ModalLayer> alive(layer);

  ASSERT_TRUE(appWindow->click(sheet->rows()[0]->findChild<QPushButton*>("rowMenu")));
  appWindow->settle();
  MenuRow* now = nullptr;
  // The menu entry is found by its value and not its label, so a change of wording does not break
  // the test.
  for (MenuRow* row : top->findChildren<MenuRow*>())
    if (row->value() == QVariant(QStringLiteral("now")) && row->isVisible()) now = row;
  ASSERT_TRUE(now);
  ASSERT_TRUE(appWindow->click(now));
  ASSERT_TRUE(waitUntil([&] { return sheet->emptyText() == "Nothing is waiting."; }));
  appWindow->settle();

  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  // The layer itself may hold the focus or any widget inside it; what matters is that the focus
  // did not fall back to the page.
  EXPECT_TRUE(layer->isAncestorOf(focus) || focus == layer) << describeWidget(focus).toStdString();
  QTest::keyClicks(focus, "x");
  EXPECT_EQ(field->text(), "") << "typing reached the page under the sheet";
  QTest::keyClick(focus, Qt::Key_Escape);
  appWindow->settle();
  EXPECT_TRUE(!alive || alive->isClosing()) << "Escape did not close the sheet";
}

TEST_F(ScheduleTest, Screens) {
  const int chat = addChat("private", {alice, bob});
  run(app->refreshChats());
  run(app->scheduleText(chat, "Happy birthday! Call me when you wake up.", at(2026, 3, 5, 8, 30),
                        std::nullopt));
  run(app->scheduleText(chat, "Reminder: the keys are under the mat", at(2026, 3, 4, 18, 0), std::nullopt));
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    show(b, {720, 800});
    Scheduled failed = app->scheduledOf(chat).first();
    failed.id = 77;
    failed.status = "failed";
    failed.error = "the chat is gone";
    failed.text.clear();
    failed.kind = "photo";
    failed.fileName = "garden.jpg";
    // Added to the local list only, before the sheet is opened, so the sheet finds it there when
    // it builds its rows.
    app->scheduled[chat].append(failed);
    detached(schedule_ui::pickSendTime(window.get(), std::nullopt));
    shoot("send-later", b);
    QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Escape);
    // Closes any sheet that Escape did not reach, so it cannot show up in the next picture.
    for (TimeSheet* s : window->findChildren<TimeSheet*>())
      sheet::close(s);
    settle();
    detached(schedule_ui::showScheduled(window.get(), *app, chat));
    shoot("scheduled", b);
    for (ScheduledSheet* s : window->findChildren<ScheduledSheet*>())
      sheet::close(s);
    settle();
    // Takes the failed item off again; otherwise the dark pass would show it twice.
    app->scheduled[chat].removeLast();
  }
}

}  // namespace
}  // namespace lk::test
