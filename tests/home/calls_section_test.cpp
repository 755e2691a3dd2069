// The calls section: how a record reads, the reload after a call, the
// new-call sheet, and the call start it leads to, against the test server.

#include <QPushButton>
#include <QStackedWidget>

#include "calls/calls.h"
#include "common/window_click.h"
#include "home/calls_section.h"
#include "home/contacts_support.h"
#include "kit/virtual_list.h"

namespace lk::test {
namespace {

// Checks how call records turn into text, rows and new calls. The status table needs no window.
// The section's tests put four records in contactData, mount the section with showCalls and read
// its rows by index, while faults set on the server before a request decide how a load or a call
// start goes. Time moves only when a test advances clk, which is how the delay before a reload is
// measured, and requests are counted to tell one load from the next.
constexpr qint64 kMe = 7;

// Times are in milliseconds, and an answeredAt of 0 means nobody answered. The start is the same
// for all records, since the length shown runs from the answer to the end.
lk::CallRecord record(qint64 caller, qint64 answeredAt, qint64 endedAt, const QString& reason = {}) {
  lk::CallRecord r;
  r.caller = caller;
  r.startedAt = 1000;
  r.answeredAt = answeredAt;
  r.endedAt = endedAt;
  r.endReason = reason;
  return r;
}

TEST(CallStatus, Table) {
  struct Case {
    const char* what;
    lk::CallRecord r;
    QString text;
    bool missed;
    bool outgoing;
  };
  // 75000 - 10000 is 65 seconds, shown as 1:05. In the last row 59600 ms rounds up to 1:00, where
  // cutting would give 0:59. A length of zero or less leaves the time out. An incoming call that
  // was declined does not count as missed.
  const QList<Case> cases = {
      {"outgoing declined", record(kMe, 0, 5000, "declined"), "Call declined", false, true},
      {"outgoing unanswered", record(kMe, 0, 5000), "Cancelled call", false, true},
      {"incoming unanswered", record(3, 0, 5000), "Missed call", true, false},
      {"incoming declined", record(3, 0, 5000, "declined"), "Call declined", false, false},
      {"answered outgoing 65 s", record(kMe, 10'000, 75'000), "Outgoing (1:05)", false, true},
      {"ended when answered", record(3, 10'000, 10'000), "Incoming", false, false},
      {"ended before answered", record(3, 10'000, 9'000), "Incoming", false, false},
      {"a negative answer time is not answered", record(3, -5, 9'000), "Missed call", true, false},
      {"rounded seconds", record(3, 1000, 60'600), "Incoming (1:00)", false, false},
  };
  for (const Case& c : cases) {
    const calls_section::Status s = calls_section::status(c.r, kMe);
    EXPECT_EQ(s.text, c.text) << c.what;
    EXPECT_EQ(s.missed, c.missed) << c.what;
    EXPECT_EQ(s.outgoing, c.outgoing) << c.what;
  }
  // Without a signed-in user nothing is outgoing.
  EXPECT_FALSE(calls_section::status(record(kMe, 0, 1), std::nullopt).outgoing);
}

class CallsSectionTest : public ContactsFixture {
 protected:
  const FakeCallEngine engine;  // the calls these tests start need no microphone
  void SetUp() override {
    ContactsFixture::SetUp();
    const qint64 now = clk.now();
    const QJsonObject bobJson = server.store().user(bob)->toJson();
    const QJsonObject carolJson = server.store().user(carol)->toJson();
    // One record for each way a row can look: an answered call of 56 + 9 = 65 seconds, a missed
    // video call, a declined call and one with no person. The tests below rely on this order.
    contactData->calls = QJsonArray{
        callRecord(alice, bobJson, now - 60'000, now - 56'000, now + 9'000),
        callRecord(carol, carolJson, now - 3'600'000, 0, now - 3'590'000, true),
        callRecord(bob, bobJson, now - 90'000'000, 0, now - 89'000'000, false, "declined"),
        callRecord(alice, {}, now - 400'000'000, 0, now - 399'000'000),
    };
  }
  CallsSection* showCalls(Brightness b = Brightness::dark, bool wait = true) {
    CallsSection* s = mount<CallsSection>([this] { return new CallsSection(*app); }, 360, 780, b);
    // A test that stalls the first load passes false, because loading would not end and the wait
    // would fail.
    if (wait) {
      EXPECT_TRUE(waitUntil([&] { return !s->loading(); }));
    }
    processEvents();
    return s;
  }
  CallRow* rowAt(CallsSection* s, int index) {
    // The list need not have a widget for a row out of view, so the row is scrolled to before it
    // is asked for.
    s->list()->scrollToKey(s->list()->keyAt(index));
    return qobject_cast<CallRow*>(s->list()->widgetFor(s->list()->keyAt(index)));
  }
  QString shownPage(CallsSection* s) {
    return s->findChild<QStackedWidget*>()->currentWidget()->objectName();
  }
};

TEST_F(CallsSectionTest, RowsReadAsTheirRecords) {
  CallsSection* s = showCalls();
  ASSERT_EQ(s->calls().size(), 4);
  CallRow* out = rowAt(s, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->title(), "Bob");
  EXPECT_EQ(out->status().text, "Outgoing (1:05)");
  EXPECT_NE(out->titleColour(), QColor::fromRgba(calls_section::kMissed));
  CallRow* missed = rowAt(s, 1);
  EXPECT_EQ(missed->status().text, "Missed call");
  EXPECT_EQ(missed->titleColour(), QColor::fromRgba(calls_section::kMissed));
  EXPECT_EQ(missed->arrowColour(), QColor::fromRgba(calls_section::kMissed));
  CallRow* declined = rowAt(s, 2);
  EXPECT_EQ(declined->status().text, "Call declined");
  EXPECT_NE(declined->titleColour(), QColor::fromRgba(calls_section::kMissed));
  CallRow* nobody = rowAt(s, 3);
  // With no person in the record there is nobody to call back, so the button is disabled as well.
  EXPECT_FALSE(nobody->hasAvatar());
  EXPECT_TRUE(nobody->title().isEmpty());
  EXPECT_FALSE(nobody->callBack()->isEnabled());
  EXPECT_TRUE(out->hasAvatar());
  // As plain text a name with markup in it is shown as it was typed. A QLabel left to itself would
  // guess the format.
  EXPECT_EQ(out->findChild<QLabel*>("callTitle")->textFormat(), Qt::PlainText);
}

// A person renamed after the history came (an event from the server) shows
// under the new name in every row of theirs; the others stay.
TEST_F(CallsSectionTest, ARenamedPersonsRowsShowTheNewName) {
  CallsSection* s = showCalls();
  ASSERT_EQ(s->calls().size(), 4);
  lk::User renamed = lk::User::fromJson(server.store().user(bob)->toJson());
  renamed.displayName = QStringLiteral("Robert");
  // Only the app's own users change, not the history on the server, so the new name has to come
  // from there and not from the record.
  app->users.insert(renamed.id, renamed);
  app->notify(Change::Users);
  processEvents();
  // Bob is the person in the first and third rows, so both change. The last row has no person and
  // stays blank.
  const QStringList titles{"Robert", "Carol", "Robert", ""};
  for (int i = 0; i < titles.size(); ++i) {
    CallRow* row = rowAt(s, i);
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(row->title(), titles[i]) << i;
  }
}

TEST_F(CallsSectionTest, CallBackUsesTheRecordsVideoFlag) {
  CallsSection* s = showCalls();
  // The second record is Carol's and the only one with the video flag, so a call that ignored the
  // record would send false.
  click(rowAt(s, 1)->callBack());
  waitRequests("POST", "/calls", 1);
  ASSERT_FALSE(asked("POST", "/calls").isEmpty());
  EXPECT_EQ(asked("POST", "/calls")[0].body,
            QByteArray(R"({"user_id":)" + QByteArray::number(carol) + R"(,"video":true})"));
  EXPECT_EQ(app->calls().phase(), CallPhase::outgoing);
  EXPECT_TRUE(app->calls().video());
}

TEST_F(CallsSectionTest, AnEndedCallReloadsAfter600ms) {
  CallsSection* s = showCalls();
  const qsizetype before = asked("GET", "/calls").size();
  app->calls()._set(CallPhase::active, false, std::nullopt);
  app->calls()._set(CallPhase::ended, false, std::nullopt);
  // One millisecond short of the delay nothing may be asked; the next one makes it 600 and the
  // reload goes out.
  clk.advance(599);
  processEvents(20ms);
  EXPECT_EQ(asked("GET", "/calls").size(), before);
  clk.advance(1);
  EXPECT_TRUE(waitUntil([&] { return asked("GET", "/calls").size() == before + 1; }));
  // A failed reload keeps the rows.
  server.fault("/api/v1/calls", Response::error(500, "down"), 1, "GET");
  // The phase is already ended here, and setting it again must still start a reload.
  app->calls()._set(CallPhase::ended, false, std::nullopt);
  clk.advance(600);
  EXPECT_TRUE(waitUntil([&] { return asked("GET", "/calls").size() == before + 2; }));
  processEvents(20ms);
  EXPECT_EQ(s->calls().size(), 4);
  EXPECT_EQ(shownPage(s), "callList");
}

TEST_F(CallsSectionTest, AFailedFirstLoadShowsTheEmptyState) {
  // Set before the section is mounted, because mounting starts the first load.
  server.fault("/api/v1/calls", Response::error(500, "down"), 1, "GET");
  CallsSection* s = showCalls();
  EXPECT_EQ(shownPage(s), "callsEmpty");
  EXPECT_TRUE(s->calls().isEmpty());
}

TEST_F(CallsSectionTest, BadAnswersKeepTheRows) {
  CallsSection* s = showCalls();
  // An object with a number where the calls should be, a bare string and a bare number: all are
  // valid JSON, but none is a list of calls.
  for (const QJsonValue& bad : {QJsonValue(QJsonObject{{"calls", 1}}), QJsonValue("nope"), QJsonValue(3)}) {
    contactData->calls = bad;
    const qsizetype n = asked("GET", "/calls").size();
    detached(s->_load());
    EXPECT_TRUE(waitUntil([&] { return asked("GET", "/calls").size() == n + 1; }));
    // The server has logged the request, but its answer may still be on the way. These events let
    // it arrive before the rows are counted.
    processEvents(20ms);
    EXPECT_EQ(s->calls().size(), 4);
  }
  // A record of the wrong shape makes the answer unreadable: the rows stay too.
  contactData->calls = QJsonArray{QJsonObject{{"caller", "x"}, {"answered_at", "soon"}, {"peer", 5}}, "text"};
  const qsizetype n = asked("GET", "/calls").size();
  detached(s->_load());
  EXPECT_TRUE(waitUntil([&] { return asked("GET", "/calls").size() == n + 1; }));
  processEvents(50ms);
  EXPECT_EQ(s->calls().size(), 4);
  EXPECT_NE(rowAt(s, 0), nullptr);
}

TEST_F(CallsSectionTest, ALoadFinishingAfterTheSectionIsGoneChangesNothing) {
  server.fault("/api/v1/calls", Response::stall(), 1, "GET");
  showCalls(Brightness::dark, false);
  waitRequests("GET", "/calls", 1);
  // Destroys the section while its request is still open. The answer released next then finds
  // nothing to update.
  root.reset();
  server.releaseStalled(Response::json(QJsonArray{}));
  processEvents(50ms);
  // There is nothing left to look at: getting this far without a crash is the check.
  SUCCEED();
}

TEST_F(CallsSectionTest, APersonPickedInTheSheetIsCalled) {
  // The sheet lists the directory, so it has to be loaded first; without it the list is empty, as
  // a later test shows.
  run(app->loadDirectory());
  CallsSection* s = showCalls();
  click(s->newCallRow());
  BottomSheet* sheet = waitLayer<BottomSheet>();
  ASSERT_NE(sheet, nullptr);
  settle();
  EXPECT_LE(sheet->content()->width(), calls_section::kSheetMaxWidth);
  auto* list = sheet->content()->findChild<VirtualList*>("newCallList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count(), app->directory.size());
  // Rows are keyed by the person's id written as text.
  QWidget* carolRow = list->widgetFor(QString::number(carol));
  ASSERT_NE(carolRow, nullptr);
  tap(carolRow);
  waitRequests("POST", "/calls", 1);
  ASSERT_EQ(asked("POST", "/calls").size(), 1);
  EXPECT_EQ(asked("POST", "/calls")[0].body,
            QByteArray(R"({"user_id":)" + QByteArray::number(carol) + R"(,"video":false})"));
}

// The sheet's content is its share of the window high, whatever its list asks.
TEST_F(CallsSectionTest, TheNewCallSheetTakesItsShareOfTheWindow) {
  run(app->loadDirectory());
  CallsSection* s = showCalls();
  windowClick(s->newCallRow());
  BottomSheet* sheet = waitLayer<BottomSheet>();
  ASSERT_NE(sheet, nullptr);
  settle();
  // The share of the height is cut to a whole number here, so the check allows one pixel either
  // way.
  const int expected = int(s->window()->height() * calls_section::kSheetHeight);
  EXPECT_NEAR(sheet->content()->height(), expected, 1);
  EXPECT_LE(sheet->panel()->height(), s->window()->height());
}

TEST_F(CallsSectionTest, AnEmptyDirectoryShowsOnlyTheTitle) {
  CallsSection* s = showCalls();
  click(s->newCallRow());
  BottomSheet* sheet = waitLayer<BottomSheet>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->content()->findChild<VirtualList*>("newCallList")->count(), 0);
  dismiss();
  settle();
  EXPECT_TRUE(asked("POST", "/calls").isEmpty());
}

TEST_F(CallsSectionTest, StartFailuresEndTheCall) {
  struct Case {
    Response answer;
    QString reason;
  };
  // A 409 means that the other person is busy; the 500 stands for other errors and ends the call
  // as failed.
  const QList<Case> cases = {{Response::error(409, "user is busy"), "busy"},
                             {Response::error(500, "oops"), "failed"}};
  for (const Case& c : cases) {
    server.fault("/api/v1/calls", c.answer, 1, "POST");
    lk::User bobUser = lk::User::fromJson(server.store().user(bob)->toJson());
    run(app->calls().start(bobUser, false));
    EXPECT_EQ(app->calls().phase(), CallPhase::ended);
    EXPECT_EQ(app->calls().endReason(), c.reason);
  }
  // Without a server client the call fails at once.
  app->api.reset();
  run(app->calls().start(lk::User::fromJson(server.store().user(bob)->toJson()), true));
  EXPECT_EQ(app->calls().endReason(), "failed");
}

TEST_F(CallsSectionTest, Screens) {
  appShots = true;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    // Holds the first answer back, so the skeleton is still on screen when the picture is taken.
    server.fault("/api/v1/calls", Response::stall(), 1, "GET");
    showCalls(b, false);
    shot("calls-skeleton-" + theme);
    // Answers the held request before the section goes, so it does not hang over into the next
    // load.
    server.releaseStalled(Response::error(500, "x"));
    root.reset();
    // This fault is used up by the load that shows the empty state; the mount after it gets the
    // four records.
    server.fault("/api/v1/calls", Response::error(500, "down"), 1, "GET");
    showCalls(b);
    shot("calls-empty-" + theme);
    run(app->loadDirectory());
    CallsSection* s = showCalls(b);
    shot("calls-" + theme);
    click(s->newCallRow());
    ASSERT_NE(waitLayer<BottomSheet>(), nullptr);
    shot("calls-sheet-" + theme);
    // Closes the sheet so that the next theme starts without it.
    dismiss();
    settle();
  }
}

}  // namespace
}  // namespace lk::test
