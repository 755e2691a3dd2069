// The event socket: reconnecting with back-off, failing over to a standby
// server and returning home, the active frame, waking up, bad frames and
// signing out. Against the test server over loopback, with a hand-moved clock.

#include "core/socket_support.h"

#include <QWebSocket>

#include "base/pin_io.h"

using namespace lk;
using namespace lk::test;

namespace {

class SocketTest : public SocketFixture {};

// Compared as whole strings, so the client must send compact JSON with the keys in this order.
const QString kActiveOn = QStringLiteral(R"({"type":"active","on":true})");
const QString kActiveOff = QStringLiteral(R"({"type":"active","on":false})");

QStringList frameTexts(const TestServer& server) {
  QStringList out;
  for (const Frame& f : server.frames())
    out << f.text;
  return out;
}

}  // namespace

// The fault has no count and so refuses every handshake until clearFaults. The clock moves only
// inside nextAttempt, in steps of 500 ms, so each gap is exactly the armed delay.
TEST_F(SocketTest, BackoffDoublesUpToThirtySeconds) {
  AppState& s = signIn();
  server.fault("/api/v1/ws", Response::error(503, "down"));
  server.dropSockets();
  ASSERT_TRUE(failed(s));

  QList<qint64> gaps;
  for (int i = 0; i < 7; ++i) {
    gaps << nextAttempt(s);
    // The refusal has to arrive and arm the next timer before the clock moves again, or the next
    // gap would be measured too long.
    ASSERT_TRUE(failed(s)) << "attempt " << i;
  }
  // Doubling from 1 s gives 16 s at the fifth attempt; the sixth would be 32 s and is held at 30
  // s.
  EXPECT_EQ(gaps, (QList<qint64>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_FALSE(s.guardianName);
  EXPECT_FALSE(StatePeer::outageSince(s)) << "no standby server: no outage clock";

  // Back home: the link turns online and the delay starts again at 1 s.
  server.clearFaults();
  // One more wait of up to 30 s is still armed from the last refusal. Only the successful open
  // sets the delay back.
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  EXPECT_EQ(StatePeer::backoff(s), 1);
  server.dropSockets();
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::offline; }));
  EXPECT_EQ(nextAttempt(s), 1000);
}

TEST_F(SocketTest, AFailedFedInfoIsAskedAgainWhenTheSocketOpens) {
  server.store().fed = {{"seal_id", "srv-late"}, {"seal_key", QString(QByteArray(32, 'l').toBase64())}};
  test::Chat& sealed = server.store().addChat("private", {alice->id, bob->id});
  // Marked sealed before sign-in, so the client learns of it with its first load of the chats.
  sealed.extra = {{"sealed", true}};
  // Refused at sign-in and on the first open.
  server.fault("/api/v1/fed", Response::error(503, "busy"), 2);
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return count(server, "GET", "/api/v1/fed") == 2; }));
  // The server counts a request before the client has its reply, so the replies get time to arrive
  // before the state is checked.
  processEvents(50ms);
  EXPECT_FALSE(s.sealId());
  EXPECT_FALSE(StatePeer::sealFor(s, sealed.id)) << "the sealed chat cannot send yet";

  server.dropSockets();
  ASSERT_TRUE(failed(s));
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(waitUntil([&] { return s.sealId() == "srv-late"; }));
  EXPECT_EQ(StatePeer::sealFor(s, sealed.id), "srv-late");
  EXPECT_EQ(count(server, "GET", "/api/v1/fed"), 3);

  // Once answered, later opens do not ask again.
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  processEvents(50ms);
  // Still three after a third open: two refused and one answered.
  EXPECT_EQ(count(server, "GET", "/api/v1/fed"), 3);
}

TEST_F(SocketTest, FailsOverToTheStandbyAndProbesHomeEveryThirtySeconds) {
  const auto standby = server.standby(QStringLiteral("Backup"));
  // The first standby's address has nothing listening, so the failover must pass over it and go on
  // to the second.
  server.store().fed =
      QJsonObject{{"guardians", QJsonArray{QJsonObject{{"address", "http://127.0.0.1:1"}, {"name", "Gone"}},
                                           QJsonObject{{"address", standby->url()}, {"name", "Backup"}}}}};
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return StatePeer::guardians(s).size() == 2; }));

  server.fault("/api/v1/ws", Response::error(503, "down"));
  // Read before the sockets drop. The clock stands still until the first nextAttempt, so the
  // outage must carry exactly this time.
  const qint64 outageStart = clock.now();
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  EXPECT_EQ(StatePeer::outageSince(s), outageStart);

  // Each handshake takes 10 ms to fail. Delays of 1, 2, 4, 4, 4 s: the fifth failure,
  // 15.05 s into the outage, fails over instead of arming a timer.
  QList<qint64> gaps;
  for (int i = 0; i < 5; ++i) {
    gaps << nextAttempt(s);
    // The 10 ms matter: five of them put the fifth failure at 15.05 s. Without them it would fall
    // at exactly 15 s, which still retries home, as the next test shows.
    clock.advance(10);
    // The fifth failure arms no timer, so waiting for one would run out.
    if (i < 4) {
      ASSERT_TRUE(failed(s)) << "attempt " << i;
    }
  }
  EXPECT_EQ(gaps, (QList<qint64>{1000, 2000, 4000, 4000, 4000}));
  server.fault("/api/v1/me", Response::error(503, "down"));  // home keeps failing its probes

  ASSERT_TRUE(waitUntil([&] { return s.guardianName.has_value(); }));
  EXPECT_EQ(clock.now() - outageStart, 15050);
  EXPECT_EQ(*s.guardianName, QStringLiteral("Backup"));
  EXPECT_EQ(s.api->address(), standby->url());
  ASSERT_TRUE(StatePeer::guardianMe(s));
  EXPECT_EQ(StatePeer::guardianMe(s)->id, alice->id);
  EXPECT_FALSE(StatePeer::failingOver(s));
  // The standby's bootstrap runs and its socket opens.
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && standby->socketCount() == 1; }));
  EXPECT_GE(count(*standby, "GET", "/api/v1/chats"), 1);
  // The open handler's loads have answered before time moves on.
  ASSERT_TRUE(waitUntil([&] { return count(*standby, "POST", "/api/v1/chats/saved") > 0; }));
  processEvents(100ms);
  EXPECT_EQ(StatePeer::outageSince(s), outageStart) << "the outage lasts while on a standby server";

  const qint64 failedOver = clock.now();
  // Sign-in may already have asked for /me, so probes are counted from here.
  const int homeMe = count(server, "GET", "/api/v1/me");
  for (int probe = 1; probe <= 2; ++probe) {
    // Stopping 100 ms short and then moving the rest shows that a probe comes neither early nor
    // late. The second round shows that a failed probe arms the next one.
    clock.advance(29'900);
    processEvents(50ms);
    EXPECT_EQ(count(server, "GET", "/api/v1/me"), homeMe + probe - 1) << "probe " << probe << " came early";
    clock.advance(100);
    ASSERT_TRUE(waitUntil([&] { return count(server, "GET", "/api/v1/me") == homeMe + probe; }));
    EXPECT_EQ(clock.now() - failedOver, 30'000 * probe);
    // The refused probe must have been handled before the name is checked; the account then stays
    // on the standby.
    processEvents(50ms);
    EXPECT_EQ(s.guardianName, QStringLiteral("Backup"));
  }

  // Home answers again: the next probe brings the account home and bootstraps there.
  server.clearFaults();
  // Home has served both requests since sign-in, so only a rise above these counts shows that the
  // bootstrap ran again.
  const int homeChats = count(server, "GET", "/api/v1/chats");
  const int homeSaved = count(server, "POST", "/api/v1/chats/saved");
  clock.advance(30'000);
  ASSERT_TRUE(waitUntil([&] { return !s.guardianName; }));
  EXPECT_EQ(s.api->address(), server.url());
  EXPECT_FALSE(StatePeer::guardianMe(s));
  EXPECT_FALSE(StatePeer::outageSince(s));
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && server.socketCount() == 1; }));
  EXPECT_GT(count(server, "GET", "/api/v1/chats"), homeChats);
  EXPECT_TRUE(waitUntil([&] { return standby->socketCount() == 0; }));
  // At home nothing probes any more.
  ASSERT_TRUE(waitUntil([&] { return count(server, "POST", "/api/v1/chats/saved") > homeSaved; }));
  processEvents(100ms);
  const int afterReturn = count(server, "GET", "/api/v1/me");
  // Two probe intervals, so a probe timer left running would show.
  clock.advance(60'000);
  processEvents(50ms);
  EXPECT_EQ(count(server, "GET", "/api/v1/me"), afterReturn);
}

TEST_F(SocketTest, NoStandbyAnsweringRetriesHomeWithoutDoubling) {
  server.store().fed = QJsonObject{
      {"guardians", QJsonArray{QJsonObject{{"address", "http://127.0.0.1:1"}, {"name", "Gone"}}}}};
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return !StatePeer::guardians(s).isEmpty(); }));
  server.fault("/api/v1/ws", Response::error(503, "down"));
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  // Failures at 1, 3, 7, 11 and exactly 15 s retry; the one at 19 s fails over.
  for (int i = 0; i < 6; ++i) {
    ASSERT_GT(nextAttempt(s), 0);
    // Only the offline link is awaited, not an armed timer, because the sixth failure goes into
    // the failover instead of arming one at once.
    ASSERT_TRUE(waitUntil([&] { return s.link == Link::offline; }));
    if (i < 5) {
      EXPECT_TRUE(StatePeer::reconnectTimer(s)->isActive()) << "attempt " << i;
    }
  }
  // The failover found nobody: home again after the 4 s delay, not a doubled one.
  ASSERT_TRUE(
      waitUntil([&] { return !StatePeer::failingOver(s) && StatePeer::reconnectTimer(s)->isActive(); }));
  EXPECT_FALSE(s.guardianName);
  EXPECT_EQ(StatePeer::backoff(s), 4);
  // The delays were 1, 2, 4, 4, 4 and 4 s. While an outage with standby servers lasts they stay at
  // 4 s, and the failed failover does not raise that to 8 s.
  EXPECT_EQ(nextAttempt(s), 4000);
}

TEST_F(SocketTest, ActiveFrameOncePerOpenAndPerChange) {
  AppState& s = signIn();
  ASSERT_TRUE(waitUntil([&] { return !server.frames().isEmpty(); }));
  // Leaves time for a second frame, which would make the exact list below fail.
  processEvents(200ms);
  EXPECT_EQ(frameTexts(server), QStringList{kActiveOn});

  s.setAppActive(false);
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 2; }));
  // Setting the same value again must send nothing, so the list stays at two frames.
  s.setAppActive(false);
  processEvents(200ms);
  EXPECT_EQ(frameTexts(server), (QStringList{kActiveOn, kActiveOff}));

  // Every open tells the server the flag as it stands.
  server.dropSockets();
  // The reopened socket sends "off" again although the flag has not changed, since a new
  // connection knows nothing of the old one. That is the third frame; the change to "on" is the
  // fourth.
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::offline; }));
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 3; }));
  s.setAppActive(true);
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 4; }));
  processEvents(100ms);
  EXPECT_EQ(frameTexts(server), (QStringList{kActiveOn, kActiveOff, kActiveOff, kActiveOn}));
}

TEST_F(SocketTest, WakeAfterEightSecondsReopensQuietly) {
  AppState& s = signIn();
  QList<Link> seen;
  // The connection ends with this object. It is declared after seen and so destroyed first, and no
  // signal can write to a list that is gone.
  QObject listening;
  QObject::connect(&s, &AppState::changed, &listening, [&] { seen << s.link; });

  const int before = handshakes(server);
  const HttpClient* client = s.api->client();
  // The limit is 8 s inclusive: 7.9 s leaves the socket and the HTTP client alone, 8 s renews
  // both.
  s.wake(7900ms);
  processEvents(200ms);
  EXPECT_EQ(handshakes(server), before) << "under 8 s while online changes nothing";
  EXPECT_EQ(s.api->client(), client);

  s.wake(8s);
  EXPECT_NE(s.api->client(), client) << "the HTTP client is renewed";
  // One more handshake with a single socket left means the old one was closed, not kept beside the
  // new one.
  ASSERT_TRUE(waitUntil([&] { return handshakes(server) == before + 1 && server.socketCount() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return server.frames().size() == 2; })) << "the new socket opened";
  EXPECT_EQ(s.link, Link::online);
  // The link is noted at each change signal, so a short dip to offline or connecting would show
  // here even after it had passed.
  EXPECT_FALSE(seen.contains(Link::offline));
  EXPECT_FALSE(seen.contains(Link::connecting));
}

TEST_F(SocketTest, WakeWhileOfflineReconnectsAtOnce) {
  AppState& s = signIn();
  // Refuses only the first reconnect. That raises the delay to 2 s, so there is a pending timer
  // for wake to overtake.
  server.fault("/api/v1/ws", Response::error(503, "down"), 1);
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(failed(s));  // now 2 s to go
  const int before = handshakes(server);
  // 2 s is below the limit that applies while online; offline, the length of the sleep does not
  // matter. The link turns connecting without the clock moving.
  s.wake(2s);
  EXPECT_EQ(s.link, Link::connecting);
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online; }));
  EXPECT_EQ(handshakes(server), before + 1);
  // A timer left armed would start another connection beside the open one.
  EXPECT_FALSE(StatePeer::reconnectTimer(s)->isActive());
}

TEST_F(SocketTest, BadFramesAreLoggedAndDropped) {
  AppState& s = signIn();
  // Eleven frames that fail at different depths: text that is no JSON object, a type that is
  // missing or no string, payloads of the wrong shape, and last a sound payload with a text pts.
  const QStringList bad = {
      QStringLiteral("not json"),
      QStringLiteral("[1, 2]"),
      QStringLiteral("\"text\""),
      QStringLiteral("{\"type\": \"typing\""),
      QStringLiteral("{\"payload\": {}}"),
      QStringLiteral("{\"type\": 7}"),
      QStringLiteral("{\"type\": \"typing\", \"payload\": {\"chat_id\": \"1\", \"user_id\": 2}}"),
      QStringLiteral("{\"type\": \"chat.read\", \"payload\": [1]}"),
      QStringLiteral("{\"type\": \"message.new\", \"payload\": {\"id\": \"x\", \"text\": {}}}"),
      QStringLiteral("{\"type\": \"call.incoming\", \"payload\": 5}"),
      QStringLiteral("{\"type\": \"user.update\", \"payload\": {\"id\": 9}, \"pts\": \"3\"}"),
  };
  // Started after sign-in, so lines logged while connecting do not count.
  LogCapture log;
  for (const QString& text : bad)
    ASSERT_EQ(server.pushText(text), 1);
  server.pushBinary(QByteArray("\x01\x02", 2));
  // A good event behind them still applies.
  server.pushEvent("user.update", userJson(77, "Zed"));
  // The good event is sent last on the same socket, so once user 77 is there every bad frame
  // before it has been handled.
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(77); }));
  // One line for each of the 11 texts and one for the binary frame, 12 in all. The good event must
  // log none.
  EXPECT_EQ(log.count(QStringLiteral("event: ")), bad.size() + 1) << log.lines().join("\n").toStdString();
  EXPECT_EQ(s.link, Link::online);
  EXPECT_EQ(server.socketCount(), 1);
  EXPECT_EQ(s.pts, 0) << "the event with a text pts failed before it was counted";
}

TEST_F(SocketTest, SigningOutClosesTheSocketForGood) {
  AppState& s = signIn();
  run(s.logout());
  EXPECT_FALSE(s.account);
  EXPECT_EQ(s.link, Link::offline);
  ASSERT_TRUE(waitUntil([&] { return server.socketCount() == 0; }));
  const int before = handshakes(server);
  // 60 s in all, twice the longest reconnect delay, so a retry that survived the sign-out would
  // start a handshake. The short event runs let it reach the server.
  for (int i = 0; i < 12; ++i) {
    clock.advance(5000);
    processEvents(10ms);
  }
  EXPECT_EQ(handshakes(server), before);
}

TEST_F(SocketTest, AnEarlierAccountsSocketCannotChangeTheState) {
  storeAccounts({accountOf(*alice), accountOf(*bob)}, std::nullopt);
  AppState& s = make();
  loadAndConnect(s);
  // Taken before the switch to make sure alice had a live socket; without one the test would pass
  // for the wrong reason. QPointer turns null if the socket is deleted.
  QPointer<QWebSocket> old = StatePeer::socket(s);
  ASSERT_TRUE(old);
  run(s.switchTo(accountOf(*bob)));
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && server.socketCount(bob->id) == 1; }));
  // A frame for alice after the switch never reaches bob's state.
  server.pushEvent("user.update", userJson(88, "Stray"), std::nullopt, alice->id);
  // Bob's own event is the one to wait for: it shows that his socket delivers, so the absence of
  // user 88 is not just a dead connection.
  server.pushEvent("user.update", userJson(89, "Own"), std::nullopt, bob->id);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(89); }));
  EXPECT_FALSE(s.users.contains(88));
  EXPECT_EQ(server.socketCount(alice->id), 0) << "the old socket was closed";
}
