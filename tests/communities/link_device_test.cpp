// Device linking against the test server: the link dialog's ticket, countdown,
// session polls and states, bad ticket answers, and the sign-in by link with
// its confirmation on the new device.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "common/qr_read.h"
#include "communities/link_device.h"
#include "communities/qr.h"
#include "core/api.h"
#include "core/state_support.h"
#include "kit/dialogs.h"
#include "server/security_routes.h"

namespace lk::test {
namespace {

// Drives the link dialog and the sign-in by link against an in-process test server, with time
// moved by hand. The fixture supplies a window for dialogs to open in and hands it out through the
// navigator. The dialog tests sign in, open the dialog, then step the clock a second at a time and
// compare the dialog's state with the requests the server logged. The sign-in tests start from a
// state without an account, run the sign-in in the background and answer its confirmation by
// clicking. Requests are counted from the server's log, so tests clear it where earlier traffic
// would disturb a count.
class LinkDeviceTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    security = installSecurityRoutes(server);
    window = std::make_unique<QWidget>();
    window->resize(480, 760);
    window->show();
    link_device::setNavigator([this] { return window.get(); });
  }
  void TearDown() override {
    // The navigator's lambda reads the window through this fixture, so it is taken away before the
    // window and the fixture go.
    link_device::setNavigator({});
    window.reset();
    StateFixture::TearDown();
  }

  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    return s;
  }

  // Opens the dialog and waits for its first fetch to end.
  LinkDeviceDialog& open(AppState& s) {
    // A test may open several dialogs in turn, and a closed one can still be a child of the
    // window. Only a dialog missing from this list is the new one.
    const QList<LinkDeviceDialog*> before = window->findChildren<LinkDeviceDialog*>();
    // Runs detached because the test has to go on while the dialog is open.
    detached(link_device::showLinkDevice(window.get(), s));
    LinkDeviceDialog* d = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      for (LinkDeviceDialog* c : window->findChildren<LinkDeviceDialog*>())
        if (!before.contains(c)) d = c;
      return d != nullptr;
    }));
    EXPECT_TRUE(waitUntil([&] { return d->state() != LinkDeviceDialog::State::loading; }));
    return *d;
  }

  // Closes the open dialog with its button.
  void closeDialog(LinkDeviceDialog& d) {
    auto* dialog = qobject_cast<Dialog*>(ModalLayer::of(&d));
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
    EXPECT_TRUE(dialog->isClosing());
  }

  // Counts only what was logged since the last clearLog.
  int count(const QByteArray& method, const QString& path) const {
    return int(server.requests(method, path).size());
  }

  // One second on the app clock, and the poll it may start answered.
  void second() {
    // Many seconds bring no request, so the wait for the log to grow gives up after 40 ms and its
    // result is ignored. The events processed afterwards let the dialog take in an answer.
    const int before = int(server.log().size());
    clock.advance(1s);
    waitUntil([&] { return int(server.log().size()) > before; }, 40ms);
    processEvents(2ms);
  }

  // The server's side of linking: the tickets it issued, and the server name and lifetime it puts
  // in its answers.
  std::shared_ptr<SecurityData> security;
  std::unique_ptr<QWidget> window;
};

// Reserved characters must be escaped inside a query value: a bare plus, for one, is often read
// back as a space.
TEST(SignInLink, EncodesServerAndTicketAsQueryComponents) {
  EXPECT_EQ(api::signInLink("https://x.example", "a+b/c"),
            "larkspur://signin?s=https%3A%2F%2Fx.example&t=a%2Bb%2Fc");
}

TEST_F(LinkDeviceTest, TicketCountsDownPollsEveryThreeSecondsAndRenewsAtZero) {
  AppState& s = signedIn();
  LinkDeviceDialog& d = open(s);
  ASSERT_EQ(d.state(), LinkDeviceDialog::State::showing);
  ASSERT_EQ(security->tickets.size(), 1);
  // Without "server" in the answer the link names the account's own server.
  EXPECT_EQ(*d.link(), api::signInLink(s.account->server, security->tickets[0]));
  EXPECT_EQ(d.secondsLeft(), 120);
  EXPECT_DOUBLE_EQ(d.share(), 1.0);
  EXPECT_TRUE(d.copyButton()->isEnabled());
  // Drops the first ticket's request, so the count of ticket requests below starts at zero.
  server.clearLog();

  QList<int> polledAt;
  // Stops at 1, because the step to zero renews the ticket and is checked separately.
  for (int left = 119; left >= 1; --left) {
    const int polls = count("GET", "/api/v1/sessions");
    second();
    ASSERT_EQ(d.secondsLeft(), left);
    if (count("GET", "/api/v1/sessions") > polls) polledAt << left;
    // The last fifteen seconds are urgent: false at 16, true from 15 down.
    EXPECT_EQ(d.urgent(), left <= 15) << left;
  }
  // Polls fall at 117, 114 and so on down to 3, which makes (117 - 3) / 3 + 1 = 39.
  EXPECT_EQ(polledAt.size(), 39);
  EXPECT_EQ(polledAt.first(), 117);
  EXPECT_EQ(polledAt.last(), 3);
  EXPECT_EQ(count("POST", "/api/v1/me/device-ticket"), 0);
  second();
  // Waits for both, since the server records the ticket before its answer has reached the dialog.
  ASSERT_TRUE(waitUntil([&] { return security->tickets.size() == 2 && d.secondsLeft() == 120; }));
  EXPECT_EQ(count("POST", "/api/v1/me/device-ticket"), 1);
  EXPECT_EQ(*d.link(), api::signInLink(s.account->server, security->tickets[1]));
  EXPECT_FALSE(d.linked());

  // The code on screen reads back as the link, at level M.
  auto* code = d.findChild<QrView*>("linkCode");
  ASSERT_TRUE(code);
  // Decodes the pixels the widget paints, so size, margins and colours are tested along with the
  // encoding.
  const auto read = readCode(code->grab().toImage());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, *d.link());
  EXPECT_EQ(read->level, "M");

  // Copying puts the link on the clipboard.
  QTest::mouseClick(d.copyButton(), Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), *d.link());
}

TEST_F(LinkDeviceTest, ANewSessionLinksWithinThreeSeconds) {
  AppState& s = signedIn();
  // Set before opening, because the dialog fetches its ticket as it opens. The link then names
  // this server instead of the account's.
  security->ticketServer = "https://x.example";
  LinkDeviceDialog& d = open(s);
  EXPECT_EQ(*d.link(), api::signInLink("https://x.example", security->tickets[0]));
  // The new device signs in.
  server.store().openSession(alice->id, "Tablet");
  // Three seconds hold one poll, wherever in the interval the session was opened.
  for (int i = 0; i < 3; ++i)
    second();
  EXPECT_TRUE(waitUntil([&] { return d.linked(); }));
  EXPECT_EQ(d.state(), LinkDeviceDialog::State::linked);
  // The app's own session count must follow what the poll found.
  EXPECT_EQ(s.sessionCount, int(run(s.api->sessions()).size()));
  auto* dialog = window->findChild<Dialog*>("linkDeviceDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->buttons()[0]->text(), "Done");
  // Linked stays; the countdown stops.
  server.clearLog();
  // Six seconds would hold two polls if the dialog were still asking.
  for (int i = 0; i < 6; ++i)
    second();
  EXPECT_EQ(count("GET", "/api/v1/sessions"), 0);
}

TEST_F(LinkDeviceTest, ASessionEndingMeanwhileDoesNotHideTheNewDevice) {
  AppState& s = signedIn();
  test::User& a = *alice;
  // Opened before the dialog, so the laptop belongs to the sessions known at the start.
  server.store().openSession(a.id, "Laptop");
  LinkDeviceDialog& d = open(s);
  // Swap: the laptop's session ends, a phone's begins; the count does not grow.
  const int before = int(run(s.api->sessions()).size());
  // Sessions are closed by token, so the laptop's is looked up by its device name.
  QString laptop;
  for (const auto& [id, session] : server.store().sessions)
    if (session.device == "Laptop") laptop = session.token;
  server.store().openSession(a.id, "Phone");
  ASSERT_TRUE(server.store().closeSession(laptop));
  // With the count unchanged, only a comparison of session ids can reveal the phone.
  EXPECT_EQ(int(run(s.api->sessions()).size()), before);
  for (int i = 0; i < 3; ++i)
    second();
  EXPECT_TRUE(waitUntil([&] { return d.linked(); }));
}

TEST_F(LinkDeviceTest, AnOldServerGetsItsOwnSentenceAndNothingMore) {
  AppState& s = signedIn();
  // A 405 on the ticket route is what the dialog reads as a server too old for linking.
  server.fault("/api/v1/me/device-ticket", Response::error(405, "method not allowed"));
  LinkDeviceDialog& d = open(s);
  EXPECT_EQ(d.state(), LinkDeviceDialog::State::error);
  EXPECT_EQ(*d.error(), "This server is too old to link devices: ask its administrator to update it");
  EXPECT_FALSE(d.link());
  auto* label = d.findChild<QLabel*>("linkError");
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->isVisibleTo(&d));
  server.clearLog();
  // Ten seconds would be long enough for three polls.
  for (int i = 0; i < 10; ++i)
    second();
  // Nothing more of the dialog's (the signed-in state may ask for its own things meanwhile).
  for (const Request& r : server.log()) {
    EXPECT_FALSE(r.path.contains("device-ticket") || r.path.contains("sessions")) << r.path.toStdString();
  }
}

TEST_F(LinkDeviceTest, BadTicketAnswersAreRefusedOrReadAsTwoMinutes) {
  AppState& s = signedIn();
  struct Case {
    const char* name;
    QJsonValue expires;
  };
  // None of these is a usable number of seconds, 0.5 included, so each falls back to 120.
  const Case cases[] = {{"zero", 0},       {"negative", -5},
                        {"text", "soon"},  {"absent", QJsonValue::Undefined},
                        {"fraction", 0.5}, {"null", QJsonValue::Null}};
  for (const Case& c : cases) {
    security->expiresIn = c.expires;
    LinkDeviceDialog& d = open(s);
    ASSERT_EQ(d.state(), LinkDeviceDialog::State::showing) << c.name;
    EXPECT_EQ(d.lifetime(), 120) << c.name;
    // The log is not cleared between cases, so the count is compared with its value just before
    // the step. A lifetime of zero taken literally would ask for a new ticket every second.
    const int tickets = count("POST", "/api/v1/me/device-ticket");
    second();
    EXPECT_EQ(count("POST", "/api/v1/me/device-ticket"), tickets) << c.name << ": no fetch a second";
    closeDialog(d);
  }
  // Answers without a ticket, or of another shape, end as an error.
  for (const QJsonValue& answer : {QJsonValue(QJsonObject{{"expires_in", 120}}), QJsonValue(QJsonArray{1}),
                                   QJsonValue(QJsonObject{{"ticket", 5}})}) {
    // Replaces the answer before the dialog opens, since the ticket is fetched on opening.
    server.route("POST", "/api/v1/me/device-ticket",
                 [answer](const Request&) { return Response::json(answer); });
    LinkDeviceDialog& d = open(s);
    EXPECT_EQ(d.state(), LinkDeviceDialog::State::error);
    EXPECT_FALSE(d.link());
    closeDialog(d);
  }
}

TEST_F(LinkDeviceTest, SessionListsOfTheWrongShapeAreSkipped) {
  AppState& s = signedIn();
  LinkDeviceDialog& d = open(s);
  ASSERT_EQ(d.state(), LinkDeviceDialog::State::showing);
  // The five numbers would look like a grown list if only the length were read; entries that are
  // not objects must not count as sessions.
  for (const QJsonValue& bad :
       {QJsonValue(QJsonObject{{"id", 1}}), QJsonValue(QJsonArray{1, 2, 3, 4, 5}), QJsonValue("sessions")}) {
    server.route("GET", "/api/v1/sessions", [bad](const Request&) { return Response::json(bad); });
    for (int i = 0; i < 3; ++i)
      second();
    // Gives the last answer time to be handled, so that staying unlinked is a real result and not
    // just an early look.
    processEvents(20ms);
    EXPECT_FALSE(d.linked());
    EXPECT_EQ(d.state(), LinkDeviceDialog::State::showing);
  }
  // Sessions without ids: only the count tells.
  server.route("GET", "/api/v1/sessions", [](const Request&) {
    return Response::json(QJsonArray{QJsonObject{{"device", "a"}}, QJsonObject{{"device", "b"}},
                                     QJsonObject{{"device", "c"}}, QJsonObject{{"device", "d"}},
                                     QJsonObject{{"device", "e"}}, QJsonObject{{"device", "f"}}});
  });
  for (int i = 0; i < 3; ++i)
    second();
  EXPECT_TRUE(waitUntil([&] { return d.linked(); }));
}

TEST_F(LinkDeviceTest, ClosingStopsEveryPoll) {
  AppState& s = signedIn();
  LinkDeviceDialog& d = open(s);
  QPointer<LinkDeviceDialog> alive(&d);
  auto* dialog = window->findChild<Dialog*>("linkDeviceDialog");
  QTest::mouseClick(dialog->buttons()[0], Qt::LeftButton);
  // Cleared after the click, so that only requests made after closing count; nine seconds would
  // hold three polls.
  server.clearLog();
  for (int i = 0; i < 9; ++i)
    second();
  EXPECT_EQ(count("GET", "/api/v1/sessions"), 0);
}

// Adds the new device's side. The window and navigator are inherited, because the confirmation
// opens in the same window.
class SignInByLinkTest : public LinkDeviceTest {
 protected:
  // The new device: loaded, no account.
  AppState& fresh() {
    AppState& s = make();
    run(s.load());
    return s;
  }

  // Puts the ticket straight into the server's store, which logs no request. The first one in an
  // empty store is T-1.
  QString ticketFor(const test::User& u) {
    const QString t = QStringLiteral("T-") + QString::number(server.store().tickets.size() + 1);
    server.store().tickets.insert(t, u.id);
    return t;
  }

  // Starts the sign-in and waits for its confirmation dialog.
  std::shared_ptr<std::optional<bool>> start(AppState& s, const QString& ticket) {
    // Empty while the sign-in runs, then its result. Shared, so that the coroutine and the test
    // can each outlive the other's hold on it.
    auto out = std::make_shared<std::optional<bool>>();
    // The lambda captures nothing and takes everything as parameters: a coroutine copies its
    // parameters into its frame, while captures would die with the temporary lambda at the end of
    // this statement.
    detached(
        [](AppState* app, QString srv, QString t, std::shared_ptr<std::optional<bool>> o) -> QCoro::Task<> {
          *o = co_await link_device::signInByLink(*app, srv, t);
        }(&s, server.url(), ticket, out));
    return out;
  }

  // Skips dialogs already closing, and gives null if none appears in time, so callers assert on
  // the result.
  Dialog* confirmation() {
    Dialog* d = nullptr;
    waitUntil([&] {
      for (Dialog* c : window->findChildren<Dialog*>())
        if (!c->isClosing()) d = c;
      return d != nullptr;
    });
    return d;
  }
};

TEST_F(SignInByLinkTest, ConfirmingAddsTheAccount) {
  AppState& s = fresh();
  auto result = start(s, ticketFor(*alice));
  Dialog* d = confirmation();
  ASSERT_TRUE(d);
  QStringList texts;
  for (QLabel* l : d->findChildren<QLabel*>())
    texts << l->text();
  EXPECT_TRUE(texts.join("|").contains("Sign in on this device?"));
  EXPECT_TRUE(texts.join("|").contains("Alice Moss<br>Test Server · 127.0.0.1"))
      << texts.join("|").toStdString();
  ASSERT_EQ(d->buttons().size(), 2);
  EXPECT_EQ(d->buttons()[0]->text(), "Cancel");
  EXPECT_EQ(d->buttons()[1]->text(), "Sign in");
  // A tap outside does not close it.
  QTest::keyClick(d, Qt::Key_Escape);
  // Escape must not dismiss the question; it has to be answered with a button.
  EXPECT_FALSE(d->isClosing());
  QTest::mouseClick(d->buttons()[1], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
  EXPECT_TRUE(**result);
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->user.login, "alice");
}

TEST_F(SignInByLinkTest, CancelSignsTheNewSessionOutAndAddsNothing) {
  AppState& s = fresh();
  const int sessions = int(server.store().sessions.size());
  auto result = start(s, ticketFor(*alice));
  Dialog* d = confirmation();
  ASSERT_TRUE(d);
  // The ticket is exchanged for a session before the question is asked, so cancelling has a real
  // session to end.
  EXPECT_EQ(int(server.store().sessions.size()), sessions + 1);
  QTest::mouseClick(d->buttons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
  EXPECT_FALSE(**result);
  EXPECT_FALSE(s.account);
  EXPECT_TRUE(s.accounts.isEmpty());
  // The sign-out may reach the server after the result is in, so this waits for the count to fall
  // back.
  ASSERT_TRUE(waitUntil([&] { return int(server.store().sessions.size()) == sessions; }));
  EXPECT_EQ(count("POST", "/api/v1/auth/logout"), 1);
}

TEST_F(SignInByLinkTest, LockedWithAPasscodeRefusesWithoutARequest) {
  storeAccounts({accountOf(*bob)}, std::nullopt);
  AppState& s = fresh();
  run(s.setPref(prefs::passcode.name,
                QStringLiteral("011a83fece02e467c975c4100a45a87e1584cdd4015fa4a39cc9b4c338409c47")));
  // With an account stored, setting the passcode leaves the state locked, which is the condition
  // under test.
  ASSERT_TRUE(s.locked);
  server.clearLog();
  EXPECT_FALSE(run(link_device::signInByLink(s, server.url(), ticketFor(*alice))));
  // The refusal comes before the server is even asked who it is, so the ticket is not spent.
  EXPECT_EQ(count("GET", "/api/v1/server"), 0);
  EXPECT_EQ(count("POST", "/api/v1/auth/sso"), 0);
  EXPECT_FALSE(window->findChild<Dialog*>());
}

TEST_F(SignInByLinkTest, AUsedTicketEndsAsANoticeAndFalse) {
  AppState& s = fresh();
  // The store does not hold this ticket. The call finishes without a click, so no confirmation can
  // be holding it up.
  EXPECT_FALSE(run(link_device::signInByLink(s, server.url(), "never-issued")));
  EXPECT_TRUE(s.accounts.isEmpty());
  EXPECT_FALSE(window->findChild<Dialog*>());
}

TEST_F(SignInByLinkTest, WaitsForTheAppToLoad) {
  AppState& s = make();
  // Started before the state is loaded, so the sign-in has to hold back by itself.
  auto result = start(s, ticketFor(*alice));
  for (int i = 0; i < 5; ++i)
    clock.advance(100ms);
  processEvents(20ms);
  EXPECT_EQ(count("POST", "/api/v1/auth/sso"), 0) << "not loaded yet";
  run(s.load());
  // One more step of the clock lets the waiting sign-in notice that loading is done.
  clock.advance(100ms);
  Dialog* d = confirmation();
  ASSERT_TRUE(d);
  // Answered only to let the coroutine finish, since it holds a pointer to the state.
  QTest::mouseClick(d->buttons()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
}

}  // namespace
}  // namespace lk::test
