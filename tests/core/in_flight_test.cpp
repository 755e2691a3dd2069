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
    // Her Saved Messages step (made, pinned, remembered) is done, or a switch
    // leaves it to run again on her next link.
    const QString savedMade = QStringLiteral("saved.made.") + a.key();
    EXPECT_TRUE(waitUntil([&] {
      return s.chatsLoaded && count(server, "POST", "/api/v1/chats/saved") > 0 && s.pref<bool>(savedMade, false);
    }));
    processEvents(50ms);
    run(s.setPref("notify.sound", false));
    return s;
  }

  // Switches to carol and waits until her link is open, her list loaded and her
  // Saved Messages step (made, pinned, remembered) done.
  void toCarol(AppState& s) {
    run(s.switchTo(carolAccount()));
    const QString savedMade = QStringLiteral("saved.made.") + carolAccount().key();
    ASSERT_TRUE(waitUntil([&] {
      return s.link == Link::online && s.chatsLoaded && other.socketCount() == 1 &&
             s.pref<bool>(savedMade, false);
    }));
    processEvents(50ms);
  }

  // Advances the clock a step at a time, each only once the link waits on its
  // reconnect timer: a slow attempt or failover gets no time it did not ask for.
  bool advanceWhileWaiting(AppState& s, const std::function<bool()>& pred, std::chrono::milliseconds step,
                           int maxSteps) {
    const auto waiting = [&] {
      return s.link == Link::offline && StatePeer::reconnectTimer(s) &&
             StatePeer::reconnectTimer(s)->isActive();
    };
    for (int i = 0; i < maxSteps; ++i) {
      if (!waitUntil([&] { return pred() || waiting(); })) return false;
      if (pred()) return true;
      clock.advance(step);
    }
    return waitUntil(pred);
  }

  // Carol's community keys, posted by every opening of her link once her list has loaded.
  qsizetype carolKeys() const { return other.requests("POST", "/api/v1/flock/keys").size(); }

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

  const qsizetype keysBefore = carolKeys();
  toCarol(s);
  ASSERT_TRUE(waitUntil([&] { return carolKeys() > keysBefore; }));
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

// Work started for alice whose first answer comes after the switch: nothing of
// it reaches carol's server or carol's lists.
TEST_F(InFlightTest, WorkOfTheFirstAccountStaysOutOfTheNext) {
  struct Case {
    const char* name;
    QString stalled;  // the POST held back on alice's server
    std::function<QCoro::Task<>(AppState&, qint64 chatId, const lk::Message& news)> work;
    std::function<Response()> answer;
  };
  const QList<Case> cases = {
      {"pack sticker, upload answered late", "/api/v1/files",
       [](AppState& s, qint64 chatId, const lk::Message&) { return s.sendPackSticker(chatId, kSun); },
       [] {
         return Response::json(UploadedFile{900, "sun.png", "image/png", "x"}.toJson());
       }},
      {"keep in saved, saved chat answered late", "/api/v1/chats/saved",
       [](AppState& s, qint64, const lk::Message& news) { return s.keepInSaved({news}); },
       [this] {
         return Response::json(
             server.store().chatJson(server.store().addChat("saved", {alice->id}), alice->id));
       }},
  };
  // Alice's chat and carol's chat share an id.
  const int chatId = server.store().addChat("private", {alice->id, bob->id}).id;
  ASSERT_EQ(other.store().addChat("private", {carol->id, dave->id}).id, chatId);
  const lk::Message news = lk::Message::fromJson(server.store().addMessage(chatId, bob->id, "news").toJson());
  AppState& s = aliceThenCarol();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (s.account->key() != accountOf(*alice).key()) {
      // Her relink's own writes (the community keys) are done before hers are counted.
      const qsizetype aliceKeys = server.requests("POST", "/api/v1/flock/keys").size();
      run(s.switchTo(accountOf(*alice)));
      ASSERT_TRUE(waitUntil([&] {
        return s.link == Link::online && s.chatsLoaded &&
               server.requests("POST", "/api/v1/flock/keys").size() > aliceKeys;
      }));
      processEvents(50ms);
    }
    server.fault(c.stalled, Response::stall(), 1, "POST");
    const int aliceWrites = int(writesTo(server).size());
    auto working = start(c.work(s, chatId, news));
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));

    // Carol's own writes of the switch are done before hers are counted.
    const qsizetype keysBefore = carolKeys();
    toCarol(s);
    ASSERT_TRUE(waitUntil([&] { return carolKeys() > keysBefore; }));
    const int carolWrites = int(writesTo(other).size());
    const QList<lk::Message> carolMessages = s.messages.value(chatId);
    ASSERT_EQ(server.releaseStalled(c.answer()), 1);
    ASSERT_TRUE(waitUntil([&] { return working->done; }));
    processEvents(50ms);

    EXPECT_EQ(writesTo(other).mid(carolWrites), QStringList());
    EXPECT_EQ(writesTo(server).mid(aliceWrites + 1), QStringList()) << "nothing posted for alice either";
    EXPECT_EQ(s.messages.value(chatId).size(), carolMessages.size());
    EXPECT_EQ(s.account->key(), carolAccount().key());
  }
}

// Alice's failover waits for her standby when the user switches to carol:
// carol's own outage still fails over to carol's standby.
TEST_F(InFlightTest, FailoverOfTheFirstAccountLeavesTheNextOneItsOwn) {
  const auto aliceStandby = server.standby(QStringLiteral("Alice Backup"));
  const auto carolStandby = other.standby(QStringLiteral("Carol Backup"));
  server.store().fed = QJsonObject{
      {"guardians", QJsonArray{QJsonObject{{"address", aliceStandby->url()}, {"name", "Alice Backup"}}}}};
  other.store().fed = QJsonObject{
      {"guardians", QJsonArray{QJsonObject{{"address", carolStandby->url()}, {"name", "Carol Backup"}}}}};
  AppState& s = aliceThenCarol();
  ASSERT_TRUE(waitUntil([&] { return StatePeer::guardians(s).size() == 1; }));

  aliceStandby->fault("/api/v1/me", Response::stall());
  server.fault("/api/v1/ws", Response::error(503, "down"));
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  ASSERT_TRUE(advanceWhileWaiting(
      s, [&] { return aliceStandby->stalledCount() == 1; }, 1s, 40));
  EXPECT_EQ(StatePeer::failingOver(s), accountOf(*alice).key());

  toCarol(s);
  ASSERT_TRUE(waitUntil([&] { return StatePeer::guardians(s).size() == 1; }));
  other.fault("/api/v1/ws", Response::error(503, "down"));
  other.dropSockets();
  ASSERT_TRUE(failed(s));
  ASSERT_TRUE(advanceWhileWaiting(
      s, [&] { return s.guardianName.has_value(); }, 1s, 40))
      << "carol's standby asked " << count(*carolStandby, "GET", "/api/v1/me") << " times";
  EXPECT_EQ(*s.guardianName, QStringLiteral("Carol Backup"));
  EXPECT_EQ(s.api->address(), carolStandby->url());
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && carolStandby->socketCount() == 1; }));

  // Alice's standby answers at last: carol stays where she is.
  ASSERT_EQ(aliceStandby->releaseStalled(Response::json(alice->toJson())), 1);
  ASSERT_TRUE(waitUntil([&] { return !StatePeer::failingOver(s); }));
  processEvents(50ms);
  EXPECT_EQ(s.account->key(), carolAccount().key());
  EXPECT_EQ(s.guardianName, QStringLiteral("Carol Backup"));
  EXPECT_EQ(s.api->address(), carolStandby->url());
  EXPECT_EQ(aliceStandby->socketCount(), 0);
}

// Signing alice out while her server holds the answer and the user switches to
// carol: alice goes, carol stays, bob is not switched to.
TEST_F(InFlightTest, SignOutDuringASwitchKeepsTheAccountSwitchedTo) {
  AppState& s = aliceThenCarol({accountOf(*bob)});
  server.fault("/api/v1/auth/logout", Response::stall(), 1, "POST");
  auto leaving = start(s.logout());
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  toCarol(s);

  ASSERT_EQ(server.releaseStalled(Response::json(QJsonObject{})), 1);
  ASSERT_TRUE(waitUntil([&] { return leaving->done; }));
  EXPECT_FALSE(leaving->error);
  processEvents(50ms);
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->key(), carolAccount().key());
  EXPECT_EQ(keysOf(s.accounts), QStringList({accountOf(*bob).key(), carolAccount().key()}));
  EXPECT_TRUE(waitUntil([&] { return storedKeys() == keysOf(s.accounts); }));
  EXPECT_EQ(keys.items.value("active"), carolAccount().key());
  EXPECT_EQ(s.link, Link::online);
  EXPECT_EQ(other.socketCount(carol->id), 1);
  EXPECT_EQ(server.socketCount(bob->id), 0);
}

// The secret store cannot be read or written (the keychain refuses and its
// file is broken): a switch or an added account fails to the caller and
// leaves the state as it was.
TEST_F(InFlightTest, FailedSaveLeavesTheStateAsItWas) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<>(AppState&, const Account&)> call;
    std::function<Account()> account;
  };
  const QList<Case> cases = {
      {"switch to a stored account", [](AppState& s, const Account& to) { return s.switchTo(to); },
       [this] { return carolAccount(); }},
      {"add an account",
       [](AppState& s, const Account& to) {
         return s.addAccount(to.server, to.token, to.user, to.serverName);
       },
       [this] {
         return Account{other.url(), dave->token, lk::User::fromJson(dave->toJson()),
                        other.store().info.name};
       }},
  };
  const int chatId = server.store().addChat("private", {alice->id, bob->id}).id;
  AppState& s = aliceThenCarol();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const QStringList before = keysOf(s.accounts);
    const Api* client = s.api.get();
    const QString path = s.secretStore().filePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
      QFile broken(path);
      ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
      broken.write("not json");
    }
    keys.failAlways = true;

    EXPECT_THROW(run(each.call(s, each.account())), std::exception);
    processEvents(50ms);
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.account->key(), accountOf(*alice).key());
    EXPECT_EQ(s.api.get(), client);
    EXPECT_EQ(keysOf(s.accounts), before);
    EXPECT_EQ(s.link, Link::online);
    EXPECT_TRUE(s.chatById(chatId));
    EXPECT_EQ(other.socketCount(), 0);

    keys.failAlways = false;
    QFile::remove(path);
  }
}

namespace {

// A fake keychain that records the key of every read and write.
class RecordingKeychain : public FakeKeychain {
 public:
  QStringList asked;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    asked << key;
    return FakeKeychain::read(std::move(key));
  }
  QCoro::Task<> write(QString key, QString value) override {
    asked << key;
    return FakeKeychain::write(std::move(key), std::move(value));
  }
};

}  // namespace

// The state goes at once while its writes and a bootstrap wait for the
// keychain; they then finish on their own without touching it.
TEST_F(InFlightTest, StateGoesWithWritesAndABootstrapInFlight) {
  RecordingKeychain held;
  keychain::install(&held);
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  held.items.insert("accounts", listText({a, b}));
  held.items.insert("active", a.key());
  AppState& s = make();
  loadAndConnect(s);
  ASSERT_TRUE(waitUntil([&] { return s.chatsLoaded && count(server, "POST", "/api/v1/chats/saved") > 0; }));
  processEvents(50ms);

  run(s.switchTo(b));
  held.holding = true;
  // Bob's bootstrap waits for his secret-chat slot (the community's keys, read
  // before it, are let through); his own user is being stored.
  ASSERT_TRUE(waitUntil([&] {
    if (held.asked.contains(SecretChats::kSlotPrefix + b.key())) return true;
    held.releaseNewest();
    return false;
  }));
  auto saving = start(StatePeer::saveAccounts(s));
  auto writing = start(s.secretWrite("x", QStringLiteral("1")));
  ASSERT_TRUE(waitUntil([&] { return held.heldCalls() >= 3; }));
  const int activeWrites = int(held.asked.count("active"));

  state.reset();
  held.holding = false;
  held.releaseAll();
  ASSERT_TRUE(waitUntil([&] {
    held.releaseAll();
    return saving->done && writing->done && held.asked.count("active") > activeWrites;
  }));
  EXPECT_FALSE(saving->error);
  EXPECT_FALSE(writing->error);
  EXPECT_EQ(held.items.value("x"), "1");
  processEvents(50ms);
  EXPECT_EQ(held.heldCalls(), 0);
}
