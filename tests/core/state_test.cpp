// AppState against the test server: loading, the bootstrap and its 401
// rules, adding and switching accounts, sign-in, the developer auto-login,
// sign-out and the recent-chat prefetch.

#include "core/socket_support.h"

#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QStandardPaths>

#include "base/pins.h"
#include "communities/flock.h"
#include "core/seal.h"
#include "core/shelf.h"
#include "music/music.h"

using namespace lk;
using namespace lk::test;

namespace {

// Runs a real AppState against an in-process server and judges it by its fields, the order of
// requests in the server's log and what lands in the fake keychain. A test mostly stores accounts,
// makes a state, loads it and waits for the link, because load() returns before the bootstrap has
// ended. The clock moves when a test advances it; waitUntil and processEvents let answers arrive
// in between. Server, keychain and clock are new for each test, but pins, seal keys and
// environment variables belong to the process and carry over unless reset.
const QString kLatest = QStringLiteral("GET /api/v1/updates?since=9007199254740992");
const QString kMe = QStringLiteral("GET /api/v1/me");
const QString kChats = QStringLiteral("GET /api/v1/chats");
const QString kSocket = QStringLiteral("GET /api/v1/ws");

class StateTest : public StateFixture {};

// A keychain whose reads of "accounts" fail (not as a platform error) a number of times.
class FlakyAccounts : public FakeKeychain {
 public:
  // Reads of "accounts" still to fail. Each failure counts it down, so the store recovers by
  // itself, and other keys are not affected.
  int accountFailures = 0;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    if (key == QLatin1String("accounts") && accountFailures > 0) {
      --accountFailures;
      // Thrown inside a coroutine, so the exception is kept in the task and reaches whoever awaits
      // it.
      throw std::runtime_error("keychain: item could not be decoded");
    }
    co_return co_await FakeKeychain::read(key);
  }
};

}  // namespace

TEST_F(StateTest, LoadPicksTheFirstAccountAndBootstrapsInOrder) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  server.store().addChat("private", {alice->id, bob->id});
  server.store().addMessage(1, bob->id, "hello");
  // "zzz" matches no stored account, so loading must fall back to the first one. The last check of
  // the test then sees "zzz" replaced by that account's key.
  storeAccounts({a, b}, QStringLiteral("zzz"));

  AppState& s = make();
  loadAndConnect(s);

  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->key(), a.key());
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(keysOf(s.accounts), (QStringList{a.key(), b.key()}));
  ASSERT_EQ(s.chats.size(), 1);
  EXPECT_TRUE(s.chatsLoaded);

  const QStringList lines = requestLines();
  const int me = indexOf(kMe);
  ASSERT_GE(me, 0) << lines.join("\n").toStdString();
  // An index into requestLines() fits server.log() too, since the helper makes one line for each
  // logged request in the same order.
  EXPECT_EQ(server.log()[me].token, alice->token);
  const int chats = indexOf(kChats);
  const int latest = indexOf(kLatest);
  const int socket = indexOf(kSocket);
  // Own user, chat list, newest update number, socket: each of these steps waits for the one
  // before, so their places in the log must rise.
  EXPECT_LT(me, chats);
  EXPECT_LT(chats, latest);
  EXPECT_LT(latest, socket);
  // Started without waiting, each after the step that starts it.
  EXPECT_GT(indexOf("GET /api/v1/fed"), me);
  EXPECT_GT(indexOf("GET /api/v1/folders"), me);
  EXPECT_GT(indexOf("GET /api/v1/sessions"), me);
  EXPECT_EQ(server.log()[socket].token, alice->token);
  // The bootstrap refreshes the stored copy of the own user, with the account now current.
  ASSERT_TRUE(waitUntil([&] { return keys.items.value("active") == a.key(); }));
}

// Held back, a loaded account asks the server nothing and the notifier waits;
// released, the notifier starts and one bootstrap runs for the account current
// then, however many switches were made meanwhile.
TEST_F(StateTest, HeldConnectionsStartOnceWhenReleased) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());

  AppState& s = make();
  // Has to come before load(), which would otherwise begin the bootstrap at once.
  s.holdConnections();
  run(s.load());
  ASSERT_TRUE(s.loaded);
  run(s.switchTo(b, false));
  run(s.switchTo(a, false));
  // Gives a request sent too early the chance to arrive, so that the empty log below means
  // something.
  processEvents();
  EXPECT_EQ(requestLines(), QStringList());
  EXPECT_FALSE(StatePeer::hasNotifier(s));

  s.releaseConnections();
  EXPECT_TRUE(StatePeer::hasNotifier(s));
  ASSERT_TRUE(waitUntil([&] { return s.chatsLoaded && s.link == Link::online; }));
  const QStringList lines = requestLines();
  EXPECT_EQ(lines.count(kMe), 1) << lines.join("\n").toStdString();
  EXPECT_EQ(lines.count(kSocket), 1);
  // The last switch went back to alice, so her token shows that the bootstrap used the account
  // current at the release.
  EXPECT_EQ(server.log()[indexOf(kMe)].token, alice->token);
}

TEST_F(StateTest, WithoutAKeychainTheCommunityKeysOutliveARestart) {
  // Set before signedIn(), because adding the account already writes secrets. With the keychain
  // failing, they go to the state's own file instead.
  keys.failAlways = true;
  AppState& first = signedIn();
  run(first.flock()._load());
  const QByteArray enc = first.flock().encPub;
  ASSERT_EQ(enc.size(), 32);
  EXPECT_TRUE(first.secretsInFile());
  const QString account = first.account->key();
  EXPECT_TRUE(run(first.secretStore().secretRead(Flock::kKeysPrefix + account)));
  // Lets writes still under way finish before the first state is destroyed; the second can read
  // only what reached the file.
  processEvents(50ms);
  state.reset();

  AppState& second = make();
  // The keychain still fails here, so both the account and the community keys can only come from
  // the file.
  run(second.load());
  ASSERT_TRUE(second.account);
  run(second.flock()._load());
  EXPECT_EQ(second.flock().encPub, enc);
}

TEST_F(StateTest, NoAccountsLoadsEmpty) {
  AppState& s = make();
  run(s.load());
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.account);
  EXPECT_FALSE(s.api);
  // Without an account there is no server to ask, so even the notifier and the bootstrap must stay
  // silent.
  EXPECT_TRUE(server.log().isEmpty());
}

TEST_F(StateTest, ActiveKeyChoosesItsAccount) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  // The active account is second in the list, so picking it cannot be mistaken for the fallback to
  // the first.
  storeAccounts({a, b}, b.key());
  AppState& s = make();
  loadAndConnect(s);
  EXPECT_EQ(s.account->key(), b.key());
  EXPECT_EQ(server.log()[indexOf(kMe)].token, bob->token);
}

TEST_F(StateTest, BrokenStoredEntriesAreSkipped) {
  const Account a = accountOf(*alice);
  // mid(1) cuts the opening bracket off alice's list, so the joined text is a valid array: one
  // entry whose server is a number, then her good one. The array parses and only the bad entry is
  // left out.
  keys.items.insert("accounts", "[{\"server\": 5}, " + listText({a}).mid(1));
  AppState& s = make();
  loadAndConnect(s);
  EXPECT_EQ(keysOf(s.accounts), QStringList{a.key()});

  keys.items.insert("accounts", "not json at all");
  // A separate state, since s has already loaded. Text that is not JSON counts as no accounts, and
  // loading still completes.
  AppState fresh;
  run(fresh.load());
  EXPECT_TRUE(fresh.loaded);
  EXPECT_TRUE(fresh.accounts.isEmpty());
}

// The 401 rules at home: the second ask 3 s later decides.
TEST_F(StateTest, UnauthorizedAtHomeAsksAgainAfterThreeSeconds) {
  struct Case {
    const char* name;
    std::optional<Response> sessions;  // the answer of the second ask; none: the real one
    bool signedOut;
  };
  const QList<Case> cases = {
      {"401 again signs out", Response::error(401, "unauthorized"), true},
      {"200 opens the socket", std::nullopt, false},
      {"500 opens the socket", Response::error(500, "boom"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, keychain and clock live on through all three cases, so log, faults and stored
    // accounts are emptied before each.
    server.clearLog();
    server.clearFaults();
    keys.items.clear();
    storeAccounts({accountOf(*alice)}, std::nullopt);
    server.fault("/api/v1/me", Response::error(401, "unauthorized"), 1);
    if (c.sessions) server.fault("/api/v1/sessions", *c.sessions, 1);

    // The clock's list of delays keeps growing from case to case. Counting first lets the wait
    // below look for one more pause of 3000 ms instead of finding an old one.
    const qsizetype pauses = clock.delays.count(3000);
    AppState& s = make();
    run(s.load());
    ASSERT_TRUE(waitUntil([&] { return indexOf(kMe) >= 0; }));
    // The answer reaches the client and the 3 s pause begins.
    ASSERT_TRUE(waitUntil([&] { return clock.delays.count(3000) > pauses; }));
    EXPECT_EQ(indexOf("GET /api/v1/sessions"), -1);
    // 2900 and then 100 ms make exactly 3000, so the second ask must be absent just before the end
    // of the pause and present at it.
    clock.advance(2900ms);
    processEvents(50ms);
    EXPECT_EQ(indexOf("GET /api/v1/sessions"), -1) << "asked before 3 s";
    clock.advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return indexOf("GET /api/v1/sessions") >= 0; }));

    if (c.signedOut) {
      ASSERT_TRUE(waitUntil([&] { return !s.account; }));
      EXPECT_TRUE(s.accounts.isEmpty());
      EXPECT_FALSE(s.api);
      // Signing out the last account stores an empty list and removes the active key, so nothing
      // points to the account that is gone.
      ASSERT_TRUE(waitUntil([&] { return keys.items.value("accounts") == "[]"; }));
      EXPECT_FALSE(keys.items.contains("active"));
      EXPECT_EQ(indexOf(kSocket), -1);
    } else {
      ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
      EXPECT_TRUE(s.account);
      // The socket's open handler reloads the chats; the failed bootstrap did not.
      const int chats = indexOf(kChats, indexOf(kMe));
      EXPECT_TRUE(chats == -1 || chats > indexOf(kSocket)) << "the failed bootstrap skips its other steps";
      // Its loads end before the next case starts.
      ASSERT_TRUE(waitUntil([&] { return indexOf("POST /api/v1/chats/saved") >= 0; }));
      processEvents(50ms);
    }
    state.reset();
    // The server closes a session on sign-out; give alice a fresh one for the next case.
    alice->token = server.store().openSession(alice->id, "test").token;
  }
}

TEST_F(StateTest, SecondUnauthorizedSwitchesToTheNextAccount) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());
  // Each of the two faults answers a single request. They are used up by alice's two asks, and
  // bob's bootstrap after the switch gets real answers.
  server.fault("/api/v1/me", Response::error(401, "unauthorized"), 1);
  server.fault("/api/v1/sessions", Response::error(401, "unauthorized"), 1);
  AppState& s = make();
  run(s.load());
  // Steps of 500 ms cross the 3 s pause after about six; ten of them allow at most 5 s.
  ASSERT_TRUE(advanceUntil([&] { return indexOf("GET /api/v1/sessions") >= 0; }, 500ms, 10));
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; })) << requestLines().join("\n").toStdString();
  EXPECT_EQ(s.account->key(), b.key());
  EXPECT_EQ(keysOf(s.accounts), QStringList{b.key()});
  // The refused account must leave the keychain as well as memory, or the next start would load it
  // again.
  EXPECT_EQ(storedKeys(), QStringList{b.key()});
  EXPECT_EQ(keys.items.value("active"), b.key());
}

TEST_F(StateTest, UnauthorizedOnStandbyReturnsHome) {
  auto standby = server.standby("North");
  storeAccounts({accountOf(*alice)}, std::nullopt);
  AppState& s = make();
  loadAndConnect(s);

  standby->fault("/api/v1/me", Response::error(401, "unauthorized"));
  // Emptied so that a /me found in it below can only belong to the return home.
  server.clearLog();
  StatePeer::useServer(s, std::make_shared<Api>(standby->url(), alice->token), std::nullopt,
                       QStringLiteral("North"));
  EXPECT_EQ(s.guardianName, QStringLiteral("North"));
  ASSERT_TRUE(waitUntil([&] { return !s.guardianName && s.link == Link::online; }));
  EXPECT_EQ(s.api->address(), server.url());
  EXPECT_GE(indexOf(kMe), 0);
  // At home a 401 is followed by a second ask after 3 s. Here the clock is never moved and the
  // standby sees one request, so its 401 sends the state home straight away.
  EXPECT_EQ(standby->requests("GET", "/api/v1/me").size(), 1);
}

TEST_F(StateTest, AddAccountMovesAStoredKeyToTheEnd) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());
  AppState& s = make();
  loadAndConnect(s);

  // Same account, new display name: the key stays the same, so the stored entry must be replaced
  // by this one and not doubled.
  lk::User renamed = a.user;
  renamed.displayName = QStringLiteral("Alice M.");
  run(s.addAccount(a.server, a.token, renamed, a.serverName));
  EXPECT_EQ(keysOf(s.accounts), (QStringList{b.key(), a.key()}));
  EXPECT_EQ(s.accounts.last().user.displayName, "Alice M.");
  EXPECT_EQ(s.account->key(), a.key());
  EXPECT_EQ(storedKeys(), (QStringList{b.key(), a.key()}));
  EXPECT_EQ(keys.items.value("active"), a.key());
}

TEST_F(StateTest, SignInWithTicketSendsTheDeviceAndAsks) {
  server.store().tickets.insert("T-yes", alice->id);
  server.store().tickets.insert("T-no", bob->id);
  AppState& s = make();
  run(s.load());

  QList<QString> asked;
  // Makes the callback that is asked before a sign-in is kept. It notes the user and the server it
  // was asked about, then gives a fixed answer. It has no co_await, so it finishes within the
  // call; one added before the last use of a capture would need the closure kept alive.
  auto confirm = [&](bool answer) {
    return [&asked, answer](lk::User user, QString serverName) -> QCoro::Task<bool> {
      asked << user.login + "@" + serverName;
      co_return answer;
    };
  };

  // A refusal is not an error: the call returns normally and leaves no account.
  run(s.signInWithTicket(server.url(), "T-no", confirm(false)));
  EXPECT_FALSE(s.account);
  // The fresh session is signed out again, without waiting.
  ASSERT_TRUE(waitUntil([&] { return !server.requests("POST", "/api/v1/auth/logout").isEmpty(); }));
  const int sessionsOfBob = int(std::count_if(server.store().sessions.begin(), server.store().sessions.end(),
                                              [&](const auto& p) { return p.second.userId == bob->id; }));
  EXPECT_EQ(sessionsOfBob, 1) << "only the seeded session is left";

  run(s.signInWithTicket(server.url(), "T-yes", confirm(true)));
  EXPECT_EQ(asked, (QList<QString>{"bob@Test Server", "alice@Test Server"}));
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->user.login, "alice");
  EXPECT_EQ(s.account->serverName, "Test Server");

  const auto sso = server.requests("POST", "/api/v1/auth/sso");
  ASSERT_EQ(sso.size(), 2);
  // The body is compared as bytes and OrderedJson keeps the order of insertion, so ticket has to
  // be inserted before device. The second request is the one looked at, since the first carried
  // bob's ticket.
  OrderedJson expected = OrderedJson::object();
  expected.insert("ticket", "T-yes");
  expected.insert("device", AppState::deviceName());
  EXPECT_EQ(sso[1].body, expected.toBytes());
  EXPECT_TRUE(AppState::deviceName().startsWith("Larkspur for macOS ("));

  // A spent ticket reaches the caller.
  EXPECT_THROW(run(s.signInWithTicket(server.url(), "T-yes", confirm(true))), ApiException);
}

TEST_F(StateTest, DevAutoLoginSignsInWhenNoAccountExists) {
  // Set before load(), which is where the automatic sign-in takes place.
  qputenv("LK_DEV_SERVER", server.url().toUtf8());
  qputenv("LK_DEV_LOGIN", "alice");
  qputenv("LK_DEV_PASSWORD", "secret");
  qputenv("LK_DEV_THEME", "light");
  AppState& s = make();
  loadAndConnect(s);
  // Removed before the first ASSERT in this body, because a failed one leaves the test early and
  // would hand the variables on to later tests.
  qunsetenv("LK_DEV_SERVER");
  qunsetenv("LK_DEV_LOGIN");
  qunsetenv("LK_DEV_PASSWORD");
  qunsetenv("LK_DEV_THEME");

  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->user.login, "alice");
  EXPECT_EQ(s.account->serverName, "Test Server");
  EXPECT_EQ(s.theme(), ThemeMode::light);
  const auto login = server.requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(login.size(), 1);
  EXPECT_EQ(login[0].object().value("device").toString(), AppState::deviceName());
  // The developer switch keeps secrets in the dev file, never the keychain.
  EXPECT_TRUE(s.secretsInFile());
  EXPECT_EQ(keys.calls(), 0);
  EXPECT_TRUE(QFile::exists(s.secretStore().filePath()));
}

TEST_F(StateTest, DevAutoLoginFailureIsLoggedAndLoadingGoesOn) {
  qputenv("LK_DEV_SERVER", server.url().toUtf8());
  qputenv("LK_DEV_LOGIN", "alice");
  qputenv("LK_DEV_PASSWORD", "wrong");
  AppState& s = make();
  {
    LogCapture log;
    run(s.load());
    // The failure is logged once and goes no further, so load() returns normally instead of
    // throwing.
    EXPECT_EQ(log.count("dev auto-login: "), 1) << log.lines().join("\n").toStdString();
  }
  qunsetenv("LK_DEV_SERVER");
  qunsetenv("LK_DEV_LOGIN");
  qunsetenv("LK_DEV_PASSWORD");
  // The sign-in was tried, and refused.
  const auto login = server.requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(login.size(), 1);
  EXPECT_EQ(login[0].object().value("password").toString(), "wrong");
  EXPECT_TRUE(s.loaded);
  EXPECT_FALSE(s.account);
  EXPECT_TRUE(s.accounts.isEmpty());
}

TEST_F(StateTest, LogoutRunsItsStepsInOrderAndSwitches) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  server.store().addChat("private", {alice->id, bob->id});
  storeAccounts({a, b}, a.key());
  AppState& s = make();
  loadAndConnect(s);
  // Worked out now, while s.api is still alice's; after the sign-out it belongs to bob and would
  // give another file.
  const QString chatsCopy = Shelf::fileFor(Shelf::keyOf(*s.api), "/chats");
  // The copy has to exist first, or finding it missing later would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(chatsCopy); }));

  QStringList steps;
  // Context object for the connections below. It is declared after steps and so destroyed before
  // it, which cuts the lambdas off before the list they write to is gone.
  QObject watching;
  QObject::connect(&s.music(), &MusicStore::changed, &watching, [&] { steps << "music reset"; });
  QObject::connect(&server, &TestServer::requestReceived, &watching,
                   [&](const QByteArray& m, const QString& p) {
                     if (p == "/api/v1/auth/logout") steps << "logout " + QString::fromLatin1(m);
                     if (p == "/api/v1/me") steps << "me";
                   });
  QObject::connect(&server, &TestServer::socketClosed, &watching, [&](int user) {
    if (user == alice->id) steps << "socket closed";
  });
  // Deleting the file sends no signal of its own, so each change of the state looks for it, and
  // the step is noted the first time the file is missing.
  QObject::connect(&s, &AppState::changed, &watching, [&] {
    if (!QFile::exists(chatsCopy) && !steps.contains("cache gone")) steps << "cache gone";
  });

  run(s.logout());
  // The server notices the closed socket in its own time. The step is therefore waited for, but
  // its place among the others is not checked.
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && steps.contains("socket closed"); }));
  EXPECT_EQ(steps.mid(0, 2), (QStringList{"music reset", "logout POST"}));
  EXPECT_LT(steps.indexOf("logout POST"), steps.indexOf("cache gone"));
  EXPECT_LT(steps.indexOf("cache gone"), steps.indexOf("me"));
  EXPECT_FALSE(QFile::exists(chatsCopy));
  EXPECT_EQ(s.account->key(), b.key());
  EXPECT_EQ(keysOf(s.accounts), QStringList{b.key()});
  EXPECT_EQ(storedKeys(), QStringList{b.key()});
  EXPECT_EQ(server.store().userByToken(alice->token), nullptr) << "the server ended the session";
  EXPECT_EQ(server.socketCount(alice->id), 0);
}

TEST_F(StateTest, LogoutOfTheLastAccountLeavesNone) {
  storeAccounts({accountOf(*alice)}, std::nullopt);
  // The server fails to end the session, yet the account must still go from this device, list,
  // link and keychain entry included.
  server.fault("/api/v1/auth/logout", Response::error(500, "boom"));
  AppState& s = make();
  loadAndConnect(s);
  QSignalSpy changes(&s, &AppState::changed);
  run(s.logout());
  EXPECT_FALSE(s.account);
  EXPECT_FALSE(s.api);
  EXPECT_TRUE(s.chats.isEmpty());
  EXPECT_EQ(s.link, Link::offline);
  EXPECT_GE(changes.count(), 1);
  EXPECT_EQ(keys.items.value("accounts"), "[]");
  EXPECT_FALSE(keys.items.contains("active"));
  // No reconnect follows.
  clock.advance(60'000ms);
  processEvents(100ms);
  EXPECT_EQ(server.socketCount(), 0);
}

// Switching accounts or servers leaves nothing of the one before.
TEST_F(StateTest, SwitchesClearEveryPerAccountList) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());
  AppState& s = make();
  loadAndConnect(s);

  // Puts a value into the per-account fields. The objects are blank, because only their presence
  // matters. A new per-account field belongs both here and in expectEmpty, or a switch that
  // forgets to clear it goes unnoticed.
  const auto fill = [&] {
    s.chats = {lk::Chat{}};
    s.messages.insert(1, {lk::Message{}});
    s.historyDone.insert(1, true);
    s.typing[1].insert(2, clock.now());
    s.openChatId = 1;
    s.folders = {ChatFolder{}};
    s.folderIndex = 0;
    s.scheduled.insert(1, {Scheduled{}});
    s.stories = {StoryGroup{}};
    s.storiesLoaded = true;
    s.stickers = {SavedSticker{}};
    s.stickerSets.insert("p", StickerSetState{});
    s.gifs = {SavedGif{}};
    s.directory = {lk::User{}};
    s.sessionCount = 3;
    StatePeer::reloadWhenOnline(s).insert(1);
    StatePeer::keepTimers(s).insert(1, new Timer(&s));
    StatePeer::replySources(s).insert(9, std::nullopt);
  };
  const auto expectEmpty = [&] {
    EXPECT_FALSE(s.chatsLoaded);
    EXPECT_TRUE(s.messages.isEmpty());
    EXPECT_TRUE(s.historyDone.isEmpty());
    EXPECT_TRUE(s.typing.isEmpty());
    EXPECT_FALSE(s.openChatId);
    EXPECT_TRUE(s.folders.isEmpty());
    EXPECT_EQ(s.folderIndex, -1);
    EXPECT_TRUE(s.scheduled.isEmpty());
    EXPECT_TRUE(s.stories.isEmpty());
    EXPECT_FALSE(s.storiesLoaded);
    EXPECT_TRUE(s.stickers.isEmpty());
    EXPECT_TRUE(s.stickerSets.isEmpty());
    EXPECT_TRUE(s.gifs.isEmpty());
    EXPECT_TRUE(s.directory.isEmpty());
    EXPECT_EQ(s.sessionCount, 0);
    EXPECT_TRUE(StatePeer::reloadWhenOnline(s).isEmpty());
    EXPECT_TRUE(StatePeer::keepTimers(s).isEmpty());
    EXPECT_TRUE(StatePeer::replySources(s).isEmpty());
  };

  // The switch's own notification must already see the cleared lists (work of
  // the first account may still notify while the switch stores its choice).
  fill();
  bool checked = false;
  // Connected before the switch, and only the first notice about accounts is examined: by a later
  // one bob's own data may have begun to arrive. A check made after switchTo() returns would miss
  // lists cleared too late for the first notice.
  auto once = QObject::connect(&s, &AppState::updated, [&](Changes what) {
    if (checked || !(what & Change::Accounts)) return;
    checked = true;
    expectEmpty();
    // The people known to alice are gone as well, and bob himself is the single entry the switch
    // puts in.
    EXPECT_EQ(s.users.keys(), QList<qint64>{bob->id});
  });
  run(s.switchTo(b));
  QObject::disconnect(once);
  EXPECT_TRUE(checked);

  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  // Filled again for the second way of switching, a change of server under the same account. The
  // fields must be empty as soon as the call returns, since no event is processed in between.
  fill();
  StatePeer::useServer(s, std::make_shared<Api>(server.url(), bob->token), std::nullopt, std::nullopt);
  expectEmpty();
  EXPECT_EQ(s.pts, 0);
}

TEST_F(StateTest, PtsComesFromTheAccountAndRisesToTheServers) {
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());
  {
    // A separate Prefs stores bob's number before the state exists, so the state finds it like one
    // left by an earlier run.
    Prefs prefs;
    prefs.load("en");
    run(prefs.store(prefs::ptsKey(b.key()), qint64(42)));
  }
  server.publish("chat.update", QJsonObject{});  // server latest: 1
  AppState& s = make();
  loadAndConnect(s);
  // Alice has no stored number, so she starts from nothing and rises to the server's latest, which
  // is 1.
  EXPECT_EQ(s.pts, 1);
  run(s.switchTo(b));
  // Read straight after the switch: the stored number is in place before the server has been asked
  // for its own.
  EXPECT_EQ(s.pts, 42);
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  EXPECT_EQ(s.pts, 1) << "a latest below the stored number: the server started over";
  ASSERT_TRUE(waitUntil([&] { return s.preferences().stored<qint64>(prefs::ptsKey(b.key()), 0) == 1; }));
  // 2 is above the corrected number 1 but below the old 42. Had 42 stayed, this event would be
  // dropped as a repeat and user 77 would never appear.
  server.pushEvent("user.update", QJsonObject{{"id", 77}, {"login", "late"}, {"display_name", "Late"}}, 2);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(77); })) << "later events are not repeats";
  EXPECT_EQ(s.pts, 2);

  // One publish at the start and 49 here make 50. Alice's number follows on her next bootstrap and
  // is stored.
  for (int i = 0; i < 49; ++i)
    server.publish("chat.update", QJsonObject{});
  run(s.switchTo(a));
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  EXPECT_EQ(s.pts, 50);
  EXPECT_EQ(s.preferences().stored<qint64>(prefs::ptsKey(a.key()), 0), 50);
}

TEST_F(StateTest, FedInfoIsRestoredFetchedAndRegistered) {
  const Account a = accountOf(*alice);
  storeAccounts({a}, std::nullopt);
  keys.items.insert("fed:" + a.key(), R"({"seal_id":"old","seal_key":"AAAA"})");
  const QByteArray key(32, '\x07');
  // The server's answer names another seal id than the stored copy, so the two registrations can
  // be told apart. Its list of guardians has one usable entry and one of the wrong type.
  server.store().fed = QJsonObject{
      {"seal_id", "srv1"},
      {"seal_key", QString::fromLatin1(key.toBase64())},
      {"guardians", QJsonArray{QJsonObject{{"address", "https://north.example:9443"}, {"tls_sha256", "ab"}},
                               "not an object"}}};
  // Pins and seal keys are process-wide: undo what an earlier pass left behind.
  Pins::setFor(a.key(), {});
  Pins::useScope(QString());
  // Both ids begin with a wrong key, so the checks below pass only if the stored copy and the
  // fetched answer were each really registered.
  Seal::keys().set("old", QByteArray(32, '\x01'));
  Seal::keys().set("srv1", QByteArray(32, '\x01'));
  const quint64 pinsBefore = Pins::generation();

  AppState& s = make();
  loadAndConnect(s);
  EXPECT_EQ(Seal::keys().value("old"), QByteArray::fromBase64("AAAA"))
      << "the stored copy is registered first";
  ASSERT_TRUE(waitUntil([&] { return keys.items.value("fed:" + a.key()).contains("srv1"); }));
  EXPECT_EQ(Seal::keys().value("srv1"), key);
  // The text entry in the list is skipped without costing the good one beside it.
  EXPECT_EQ(StatePeer::guardians(s).size(), 1);
  EXPECT_GT(Pins::generation(), pinsBefore);

  // A failed fetch keeps the stored copy; a stored copy that does not read counts as none.
  keys.items.insert("fed:" + a.key(), "{broken");
  run(StatePeer::restoreFedInfo(s, a));
  // The fetch above had filled fedInfo, so this shows that an unreadable copy clears it and does
  // not leave the earlier value standing.
  EXPECT_FALSE(s.fedInfo);
}

TEST_F(StateTest, StandbyPinsApplyToTheirAccountOnly) {
  // Started for its certificate alone. Nothing connects to it: north.example is just the name
  // handed to Pins::accepts together with that certificate.
  TestServer tls{ServerOptions{.tls = true}};
  const QSslCertificate cert(tls.certificateDer(), QSsl::Der);
  const QString fingerprint = QString::fromLatin1(tls.certificateSha256().toHex());
  // Alice's server lists a standby; Bob's lists none.
  server.routeAuthed("GET", "/api/v1/fed", [&](const Request&, test::User& me) {
    if (me.id != alice->id) return Response::json(QJsonObject{});
    return Response::json(QJsonObject{
        {"guardians",
         QJsonArray{QJsonObject{{"address", "https://north.example:9443"}, {"tls_sha256", fingerprint}}}}});
  });
  const Account a = accountOf(*alice);
  const Account b = accountOf(*bob);
  storeAccounts({a, b}, a.key());
  const auto northAccepted = [&] { return Pins::accepts(cert, "north.example", 9443); };

  AppState& s = make();
  loadAndConnect(s);
  ASSERT_TRUE(waitUntil(northAccepted));
  const quint64 before = Pins::generation();
  run(s.switchTo(b));
  EXPECT_FALSE(northAccepted()) << "bob's connections do not trust alice's standby";
  EXPECT_GT(Pins::generation(), before) << "connections made with alice's pins are not reused";
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  // By now bob's own answer has been fetched and stored, so the check after it covers the fetch as
  // well as the switch.
  ASSERT_TRUE(waitUntil([&] { return keys.items.contains("fed:" + b.key()); }));
  EXPECT_FALSE(northAccepted());

  run(s.switchTo(a));
  EXPECT_TRUE(northAccepted()) << "alice's stored copy brings them back";
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  run(s.logout());
  EXPECT_FALSE(northAccepted()) << "signed out, alice's pins are gone";
}

TEST_F(StateTest, BehindAnHttpsHomeOnlyHttpsStandbysAreUsed) {
  TestServer tls{ServerOptions{.tls = true}};
  const QSslCertificate cert(tls.certificateDer(), QSsl::Der);
  const QString fingerprint = QString::fromLatin1(tls.certificateSha256().toHex());
  AppState& s = make();
  // The rule depends on both schemes. An https home drops http and ws standbys, while an http home
  // takes http and https alike. A dropped standby is missing from the list and its fingerprint is
  // not pinned either. Each row has its own home, so pins set for one account cannot make another
  // row pass.
  const struct {
    const char* home;
    const char* standby;
    bool used;
  } cases[] = {
      {"https://home-a.example", "https://south.example:9443", true},
      {"https://home-b.example", "http://south.example:9443", false},
      {"https://home-c.example", "ws://south.example:9443", false},
      {"http://home-d.example", "http://south.example:9443", true},
      {"http://home-e.example", "https://south.example:9443", true},
  };
  for (const auto& c : cases) {
    const Account home{c.home, "t", lk::User::fromJson(alice->toJson()), "Home"};
    const QJsonObject fed{
        {"guardians", QJsonArray{QJsonObject{{"address", c.standby}, {"tls_sha256", fingerprint}}}}};
    keys.items.insert("fed:" + home.key(),
                      QString::fromUtf8(QJsonDocument(fed).toJson(QJsonDocument::Compact)));
    // Set by hand, with no load() and no connection, so that the restored information belongs to
    // the current account.
    s.account = home;
    run(StatePeer::restoreFedInfo(s, home));
    EXPECT_EQ(StatePeer::guardians(s).size(), c.used ? 1 : 0) << c.home << " " << c.standby;
    EXPECT_EQ(Pins::accepts(cert, "south.example", 9443), c.used) << c.home << " " << c.standby;
  }
}

TEST_F(StateTest, ASealIdWithAColonIsNeverRegistered) {
  const Account a = accountOf(*alice);
  AppState& s = make();
  s.account = a;
  // The same well-formed 32-byte key goes with each id, so a refusal can only come from the id.
  const QString key = QString::fromLatin1(QByteArray(32, '\x05').toBase64());
  const struct {
    const char* id;
    // Seal keys are process-wide, so the ids must be ones no other test registers. The hyphen in
    // the accepted ids shows that it is the colon that matters, not punctuation in general.
    bool registered;
  } cases[] = {{"colon:seal", false}, {":", false}, {"seal-", true}, {"plain-seal", true}};
  for (const auto& c : cases) {
    const QJsonObject fed{{"seal_id", c.id}, {"seal_key", key}};
    keys.items.insert("fed:" + a.key(), QString::fromUtf8(QJsonDocument(fed).toJson(QJsonDocument::Compact)));
    run(StatePeer::restoreFedInfo(s, a));
    EXPECT_EQ(Seal::keys().contains(c.id), c.registered) << c.id;
    EXPECT_EQ(s.sealId().has_value(), c.registered) << c.id;
  }
}

TEST_F(StateTest, KeepRecentRunsOnceAndStopsOffline) {
  // Twenty chats are far more than the five fetched before the link is cut, so the run cannot end
  // for lack of chats.
  for (int i = 0; i < 20; ++i) {
    test::User& u = server.store().addUser(QStringLiteral("u%1").arg(i));
    test::Chat& c = server.store().addChat("private", {alice->id, u.id});
    server.store().addMessage(c.id, u.id, "hi");
  }
  storeAccounts({accountOf(*alice), accountOf(*bob)}, std::nullopt);
  AppState& s = make();
  loadAndConnect(s);
  const auto fetched = [&] { return server.requests("GET", "/api/v1/chats/{id}/messages").size(); };
  // The first fetch needs no pause, which is why it arrives without the clock being moved.
  ASSERT_TRUE(waitUntil([&] { return fetched() == 1; }));
  EXPECT_EQ(server.requests("GET", "/api/v1/chats/{id}/messages")[0].queryValue("limit"), "60");
  // Each answer arms a pause of 250 ms; the next fetch goes out when it ends, not before.
  for (int i = 2; i <= 5; ++i) {
    ASSERT_TRUE(waitUntil([&] { return clock.delays.contains(250); }))
        << "no 250 ms pause after fetch " << i - 1;
    // Emptied once the pause has been seen, so that the next 250 found in the list is the one
    // armed by the next answer.
    clock.delays.clear();
    // 249 ms and then 1 ms: the fetch must be missing just before the pause ends and be sent when
    // it does.
    clock.advance(249ms);
    processEvents(20ms);
    EXPECT_EQ(fetched(), i - 1) << "fetch " << i << " came before the pause ended";
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return fetched() == i; }));
  }

  server.dropSockets();
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::offline; }));
  // The fifth answer may have armed one more pause. Two rounds of 250 ms would let further fetches
  // out if the link were not looked at when a pause ends.
  clock.advance(250ms);
  processEvents(100ms);
  clock.advance(250ms);
  processEvents(100ms);
  EXPECT_EQ(fetched(), 5) << "stops as soon as the link is down";
  const auto stoppedAt = fetched();

  // Once per run, even across a switch.
  run(s.switchTo(accountOf(*bob)));
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  for (int i = 0; i < 4; ++i) {
    clock.advance(250ms);
    processEvents(20ms);
  }
  EXPECT_EQ(fetched(), stoppedAt);
}

TEST_F(StateTest, FullRunOfFifteenChats) {
  // Seventeen chats, two more than a run takes, so ending at fifteen shows the limit and not the
  // end of the list.
  for (int i = 0; i < 17; ++i) {
    test::User& u = server.store().addUser(QStringLiteral("u%1").arg(i));
    server.store().addChat("private", {alice->id, u.id});
  }
  storeAccounts({accountOf(*alice)}, std::nullopt);
  AppState& s = make();
  loadAndConnect(s);
  // Fifteen fetches have fourteen pauses of 250 ms between them, 3.5 s in all. Forty steps leave
  // room for slow answers.
  ASSERT_TRUE(advanceUntil([&] { return server.requests("GET", "/api/v1/chats/{id}/messages").size() == 15; },
                           250ms, 40));
  processEvents(50ms);
  EXPECT_EQ(server.requests("GET", "/api/v1/chats/{id}/messages").size(), 15);
}

// A passing keychain error while reading "accounts" never costs stored accounts.
TEST_F(StateTest, UnreadAccountsAreNeverShortened) {
  struct Case {
    const char* name;
    int failures;
    QStringList stored;  // keys expected in the store afterwards, by login
  };
  // The first failure always hits load(), which then sees no accounts. The next read comes when
  // carol is added: if it works, she is joined to the stored pair; if it fails too, the stored
  // list is not rewritten, since a list with carol alone would wipe out alice and bob.
  const QList<Case> cases = {
      {"the second read works: merged", 1, {"alice", "bob", "carol"}},
      {"the second read fails too: left alone", 2, {"alice", "bob"}},
  };
  test::User& carol = server.store().addUser("carol", "secret", "Carol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyAccounts flaky;
    keychain::install(&flaky);
    flaky.items.insert("accounts", listText({accountOf(*alice), accountOf(*bob)}));
    flaky.accountFailures = c.failures;

    AppState s;
    run(s.load());
    EXPECT_TRUE(s.accounts.isEmpty());
    run(s.addAccount(server.url(), carol.token, lk::User::fromJson(carol.toJson()), "Test Server"));
    EXPECT_EQ(s.account->user.login, "carol");

    QStringList logins;
    for (const QJsonValue& v : QJsonDocument::fromJson(flaky.items.value("accounts").toUtf8()).array())
      logins << Account::fromJson(v.toObject()).user.login;
    EXPECT_EQ(logins, c.stored);
    // Written in both cases, also in the one whose stored list was left without carol.
    EXPECT_EQ(flaky.items.value("active"), accountOf(carol).key());
    // Put back while flaky still exists. It is destroyed at the end of this round, and the
    // installed pointer must not outlive it.
    keychain::install(&keys);
  }
}

TEST_F(StateTest, TypingMarksGoBetweenSixAndEightSeconds) {
  AppState& s = make();
  run(s.load());
  // The mark carries the time it was made, taken from the manual clock, so its age is exactly what
  // the test advances.
  s.typing[5].insert(7, clock.now());
  QSignalSpy changes(&s, &AppState::changed);
  // The mark must still stand at 6 s and be gone at 8 s. Only this window is fixed, not the moment
  // in between, because a mark goes when a sweep finds it too old.
  clock.advance(6'000);
  EXPECT_TRUE(s.typing[5].contains(7));
  EXPECT_EQ(changes.count(), 0) << "a sweep that removes nothing stays quiet";
  clock.advance(2'000);
  EXPECT_FALSE(s.typing[5].contains(7));
  // One notice for the whole time: the sweep that removed the mark reports it, and sweeps with
  // nothing to remove stay quiet.
  EXPECT_EQ(changes.count(), 1);
}
