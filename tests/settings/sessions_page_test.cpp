// The sessions page against the test server: its groups with and without a
// current session, ending one or all other sessions, failures, the device
// icons and answers of the wrong shape.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QPushButton>

#include "base/i18n.h"
#include "settings/pages_support.h"
#include "settings/sessions_page.h"
#include "settings/settings.h"

namespace lk::test {
namespace {

// Checks what the sessions page shows and sends for a given list of sessions. The fixture tests
// sign in through signedIn, which waits until the start's own session count has arrived, and then
// build the page through open, which clears the request log first, so what sessionCalls returns
// belongs to the page. A test either fills the server's session store or replaces the GET route
// when it needs an answer of a special shape. The page writes its count into the shared AppState,
// where the settings index reads it. The icon test at the end needs neither server nor state.
constexpr qint64 kUsed = 1'700'000'000'000;

class SessionsPageTest : public PagesFixture {
 protected:
  // Writes straight into the store under the id, so a repeated id replaces the earlier session.
  // The signed-in session is not among these: two added ones make a count of 3.
  void addSession(int id, const QString& device, const QString& ip) {
    server.store().sessions[id] = test::Session{.id = id,
                                                .userId = alice->id,
                                                .token = QString("tok%1").arg(id),
                                                .device = device,
                                                .ip = ip,
                                                .lastUsed = kUsed};
  }
  // Signed in, with the start's own count of the sessions taken in: its
  // request is not counted among the page's.
  AppState& signedIn() {
    AppState& s = make();
    bool counted = false;
    // Connected before load and addAccount, so that a count arriving during either of them is not
    // missed.
    const QMetaObject::Connection c = QObject::connect(&s, &AppState::updated, [&counted](Changes what) {
      if (what & Change::Sessions) counted = true;
    });
    run(s.load());
    run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
    s.locked = false;
    EXPECT_TRUE(waitUntil([&counted] { return counted; }));
    // The lambda refers to the local counted, so the connection must not outlive this call; a
    // later Sessions change would write to a dead variable.
    QObject::disconnect(c);
    settle();
    return s;
  }
  SessionsPage* open(AppState& s) {
    server.clearLog();
    auto* page = place(new SessionsPage(s));
    // Waits for at least one session, so open does not suit a server that answers with an empty
    // list.
    EXPECT_TRUE(waitUntil([&] { return !page->sessions().isEmpty(); }));
    settle();
    return page;
  }
  QPushButton* endButton(SessionsPage* page, int id) {
    Row2* r = row(page, QString("session%1").arg(id));
    return r ? r->findChild<QPushButton*>("endSession") : nullptr;
  }
  // Keeps the order of the log, so a test can tell that a DELETE went out before the GET. The
  // substring matches both the list's path and that of a single session.
  QStringList sessionCalls() const {
    QStringList out;
    for (const QString& line : requestLines())
      if (line.contains("/sessions")) out << line;
    return out;
  }
};

TEST_F(SessionsPageTest, OnlyTheCurrentSessionShowsThisDeviceAloneAndCountsOne) {
  AppState& s = signedIn();
  // A wrong count is planted here, so the 1 expected below can only come from the page's own load.
  s.sessionCount = 5;
  SessionsPage* page = open(s);
  EXPECT_TRUE(row(page, "linkDevice"));
  EXPECT_TRUE(shown(page, "thisDevice"));
  EXPECT_FALSE(row(page, "endOthers"));
  EXPECT_FALSE(shown(page, "activeSessions"));
  auto* online = shown<QLabel>(page, "online");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->text(), "online");
  EXPECT_EQ(s.sessionCount, 1);
  auto* list = place(new SettingsList(s, std::nullopt, {}, {}));
  ASSERT_TRUE(list->rowOf(SettingsPage::sessions));
  EXPECT_EQ(list->rowOf(SettingsPage::sessions)->value(), "1");
}

TEST_F(SessionsPageTest, WithoutACurrentSessionOnlyActiveSessionsFollowLinking) {
  AppState& s = signedIn();
  // Replaced only after signing in, so the start's own request still gets the store's answer and
  // just the page sees this list.
  server.route("GET", "/api/v1/sessions", [](const Request&) {
    return Response::json(QJsonArray{QJsonObject{
        {"id", 3}, {"device", "WEB Chrome"}, {"ip", "10.0.0.3"}, {"last_used", kUsed}, {"current", false}}});
  });
  SessionsPage* page = open(s);
  EXPECT_TRUE(row(page, "linkDevice"));
  EXPECT_FALSE(shown(page, "thisDevice"));
  EXPECT_FALSE(row(page, "endOthers"));
  EXPECT_TRUE(shown(page, "activeSessions"));
  Row2* r = row(page, "session3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title(), "WEB Chrome");
  EXPECT_EQ(r->subtitle(), "10.0.0.3");
  EXPECT_EQ(shown<QLabel>(page, "lastUsed")->text(), i18n::shortStamp(kUsed));
  EXPECT_EQ(endButton(page, 3)->toolTip(), "End session");
}

TEST_F(SessionsPageTest, EndingOneOrAllOthersReloadsAndTheCountFollows) {
  addSession(7, "Pixel (Android 14)", "10.0.0.7");
  addSession(8, "iPad Air", "10.0.0.8");
  AppState& s = signedIn();
  SessionsPage* page = open(s);
  EXPECT_EQ(s.sessionCount, 3);
  ASSERT_TRUE(row(page, "endOthers"));
  server.clearLog();
  QTest::mouseClick(endButton(page, 7), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return s.sessionCount == 2; }));
  // The page asks the server for the list again after ending a session: one DELETE, then one GET,
  // and the count drops from 3 to 2 with that answer.
  EXPECT_EQ(sessionCalls(), (QStringList{"DELETE /api/v1/sessions/7", "GET /api/v1/sessions"}));
  settle();
  EXPECT_FALSE(row(page, "session7"));
  EXPECT_TRUE(row(page, "session8"));

  server.clearLog();
  tap(row(page, "endOthers"));
  ASSERT_TRUE(waitUntil([&] { return s.sessionCount == 1; }));
  EXPECT_EQ(sessionCalls(), (QStringList{"DELETE /api/v1/sessions", "GET /api/v1/sessions"}));
  settle();
  EXPECT_FALSE(shown(page, "activeSessions"));
  EXPECT_FALSE(row(page, "endOthers"));
  EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(SessionsPageTest, ARefusedEndIsNotReloadedAndReachesTheGlobalHandler) {
  addSession(7, "Pixel (Android 14)", "10.0.0.7");
  AppState& s = signedIn();
  SessionsPage* page = open(s);
  // The fault is used up by one DELETE on this path. A GET would still succeed, so a reload sent
  // by mistake would show up in sessionCalls.
  server.fault("/api/v1/sessions/7", Response::error(500, "Session store down"), 1, "DELETE");
  server.clearLog();
  QTest::mouseClick(endButton(page, 7), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !uncaught.isEmpty(); }));
  settle();
  EXPECT_EQ(lastUncaughtCode(), 500);
  EXPECT_EQ(sessionCalls(), QStringList{"DELETE /api/v1/sessions/7"});
  EXPECT_TRUE(row(page, "session7"));
}

TEST_F(SessionsPageTest, WrongShapesReadAsEmptyAndAFailedLoadKeepsTheList) {
  AppState& s = signedIn();
  server.route("GET", "/api/v1/sessions", [](const Request&) {
    // Session 4 has a null device, a number for ip and text for last_used: its row stays, with a
    // dash, an empty subtitle and no lastUsed label. Session 5 has text for current and lacks two
    // fields, and gets a row as well.
    return Response::json(QJsonArray{
        QJsonObject{{"id", 4}, {"device", QJsonValue::Null}, {"ip", 12}, {"last_used", "yesterday"}},
        QJsonObject{{"id", 5}, {"device", "Linux desktop"}, {"current", "yes"}}});
  });
  SessionsPage* page = open(s);
  Row2* r = row(page, "session4");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title(), QString::fromUtf8("—"));
  EXPECT_EQ(r->subtitle(), "");
  EXPECT_FALSE(r->findChild<QLabel*>("lastUsed"));
  EXPECT_TRUE(row(page, "session5"));

  server.fault("/api/v1/sessions", Response::error(500, "down"), 1, "GET");
  run(page->_load());
  EXPECT_EQ(page->sessions().size(), 2);
  // The second kind of failure: valid JSON, but an object where a list is expected. As with the
  // 500 above, the two sessions already loaded stay.
  server.route("GET", "/api/v1/sessions", [](const Request&) {
    return Response::json(QJsonObject{{"a", 1}});
  });
  run(page->_load());
  EXPECT_EQ(page->sessions().size(), 2);
}

TEST(SessionsPageIcon, PicksTheFirstMatchingRule) {
  struct Case {
    QString device;
    QString icon;
    QRgb color;
  };
  // "Pixel (Android 14)" gets the android icon, but a bare lower-case "android" falls through to
  // devices, as do "Linux desktop" and the empty name. iPad and iPhone share a colour and differ
  // in the icon alone.
  const QList<Case> cases = {
      {"Larkspur for macOS (h)", "laptop", 0xFF2F80ED},
      {"Pixel (Android 14)", "android", 0xFF34C759},
      {"iPad Air", "tablet", 0xFF5856D6},
      {"iPhone 15", "phone", 0xFF5856D6},
      {"WEB Chrome", "globe", 0xFFFF9500},
      {"NAS 2", "globe", 0xFFFF9500},
      {"android", "devices", 0xFF8E8E93},
      {"Linux desktop", "devices", 0xFF8E8E93},
      {"", "devices", 0xFF8E8E93},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.toStdString());
    EXPECT_EQ(SessionsPage::_icon(c.device), (sessions_page::DeviceIcon{c.icon, c.color}));
  }
}

}  // namespace
}  // namespace lk::test
