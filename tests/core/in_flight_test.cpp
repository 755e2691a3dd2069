// AppState with work in flight: the first account's answers held back while
// the user switches to an account on a second server, signs out or the state
// goes away.

#include "core/socket_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "communities/secret.h"
#include "core/started.h"
#include "server/chat_routes.h"
#include "server/send_routes.h"

using namespace lk;
using namespace lk::test;

namespace {

const QString kSun = QStringLiteral("assets/stickers/basic/sun.png");

class InFlightTest : public SocketFixture {
 protected:
  void SetUp() override {
    SocketFixture::SetUp();
    installChatRoutes(server);
    installChatRoutes(other);
    installSendRoutes(server);
    installSendRoutes(other);
    carol = &other.store().addUser("carol", "secret", "Carol Finch");
    dave = &other.store().addUser("dave", "secret", "Dave Hart");
  }

  Account carolAccount() {
    return Account{other.url(), carol->token, lk::User::fromJson(carol->toJson()), other.store().info.name};
  }

  // Alice signed in and settled, carol stored as her second account.
  AppState& aliceThenCarol(QList<Account> more = {}) {
    const Account a = accountOf(*alice);
    storeAccounts(QList<Account>{a} + more + QList<Account>{carolAccount()}, a.key());
    AppState& s = make();
    loadAndConnect(s);
    EXPECT_TRUE(waitUntil([&] { return s.chatsLoaded && count(server, "POST", "/api/v1/chats/saved") > 0; }));
    processEvents(50ms);
    run(s.setPref("notify.sound", false));
    return s;
  }

  // Switches to carol and waits until her link is open and her list loaded.
  void toCarol(AppState& s) {
    run(s.switchTo(carolAccount()));
    ASSERT_TRUE(
        waitUntil([&] { return s.link == Link::online && s.chatsLoaded && other.socketCount() == 1; }));
    processEvents(50ms);
  }

  // The writes carol's server received.
  QStringList writesTo(const TestServer& on) const {
    QStringList out;
    for (const Request& r : on.log()) {
      if (r.method != "GET") out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
    }
    return out;
  }

  TestServer other;
  test::User* carol = nullptr;
  test::User* dave = nullptr;
};

}  // namespace

// Alice's Saved Messages step answers after the switch: the chat it names has
// the id of one of carol's, and nothing of carol's is pinned.
TEST_F(InFlightTest, LateSavedChatIsNotPinnedForTheNextAccount) {
  const int first = other.store().addChat("private", {carol->id, dave->id}).id;
  const int second = other.store().addChat("private", {carol->id, dave->id}).id;
  server.fault("/api/v1/chats/saved", Response::stall(), 1, "POST");
  const Account a = accountOf(*alice);
  const Account c = carolAccount();
  storeAccounts({a, c}, a.key());
  AppState& s = make();
  loadAndConnect(s);
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // Carol's own step has run before.
  run(s.setPref("saved.made." + c.key(), true));

  toCarol(s);
  const test::Chat& saved = server.store().addChat("saved", {alice->id});
  ASSERT_TRUE(saved.id == first || saved.id == second);
  const int writes = int(writesTo(other).size());
  ASSERT_EQ(server.releaseStalled(Response::json(server.store().chatJson(saved, alice->id))), 1);

  EXPECT_FALSE(waitUntil([&] { return writesTo(other).size() > writes; }, 500ms))
      << writesTo(other).join("\n").toStdString();
  EXPECT_TRUE(server.requests("PATCH", "/api/v1/chats/{id}").isEmpty());
  for (const lk::Chat& chat : s.chats)
    EXPECT_FALSE(chat.pinned) << chat.id;
  EXPECT_FALSE(s.pref<bool>("saved.made." + a.key(), false)) << "alice's step is tried again later";
}
