// The group-call controller against the test server on the fake engine and
// the manual clock: joining and leaving, pings, the mesh's offers, answers
// and held-back candidates, re-offers, rings and unreadable events.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "calls/group_support.h"
#include "common/scoped_clock.h"
#include "server/call_routes.h"
#include "server/group_call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// The fake engine, with user media that can take a while on the process clock.
class SlowEngine : public FakeEngine {
 public:
  // Waits on the process clock, so with mediaDelay set the media arrives only once a test advances
  // that clock. The returned tracks are recorded so that allEnded() can later tell whether the
  // controller stopped them.
  QCoro::Task<rtc::StreamPtr> getUserMedia(QVariantMap constraints) override {
    if (mediaDelay > 0) co_await clock::sleep(std::chrono::milliseconds(mediaDelay));
    rtc::StreamPtr s = co_await FakeEngine::getUserMedia(std::move(constraints));
    tracks.append(s->tracks());
    co_return s;
  }
  // True for an empty list as well, so a test that depends on media having been opened must also
  // check that tracks is not empty.
  bool allEnded() const {
    return std::all_of(tracks.begin(), tracks.end(), [](const rtc::TrackPtr& t) { return t->ended(); });
  }
  qint64 mediaDelay = 0;
  QList<rtc::TrackPtr> tracks;
};

// One entry of a state's "participants". The defaults give an unnamed member with the microphone
// on and the camera off.
QJsonObject person(qint64 id, const QString& name = {}, bool mic = true, bool cam = false) {
  return {{"user_id", id}, {"name", name}, {"mic", mic}, {"cam", cam}};
}

// Builds a call state as the server sends it. "started_by" is the first person's id, or 0 when
// nobody is listed, so the order of people matters.
QJsonObject callState(qint64 id, qint64 chat, const QList<QJsonObject>& people, bool video = false) {
  QJsonArray list;
  for (const QJsonObject& p : people)
    list.append(p);
  return {{"id", id},
          {"chat_id", chat},
          {"started_by", people.isEmpty() ? 0 : people.first().value("user_id").toInt()},
          {"video", video},
          {"participants", list}};
}

// Some tests answer the controller through script(), with fixed ids 77, 4, 5 and 6, others through
// the real group-call routes with alice, bob and carol. Events are handed straight to the
// controller and not sent over a socket.
class GroupCallsTest : public testing::Test {
 protected:
  // The controller is built on the owner by reference, so the owner has to exist first and outlive
  // it. The changed signal is counted so that tests can assert that an event notified nobody.
  void SetUp() override {
    installCallRoutes(server);
    data = installGroupCallRoutes(server);
    alice = &server.store().addUser("alice", "pw", "Alice Moss");
    bob = &server.store().addUser("bob", "pw", "Bob Reed");
    carol = &server.store().addUser("carol", "pw", "Carol King");
    chat = &server.store().addChat("group", {alice->id, bob->id, carol->id}, "Hikers");
    owner = std::make_unique<TestGroupOwner>(std::make_shared<Api>(server.url(), alice->token), borrow(fake),
                                             appUser(*alice));
    calls = std::make_unique<GroupCallController>(*owner);
    QObject::connect(calls.get(), &GroupCallController::changed, [this] { ++changes; });
  }
  // The controller goes first, while the clock, server and owner it works with still exist. The
  // short event loop run then lets coroutines that were still pending finish before the members
  // are destroyed.
  void TearDown() override {
    calls.reset();
    processEvents(20ms);
  }

  // Chat 4's call 77 with members 5 and 6, as a scripted server answers it.
  void script(QJsonArray others = {5, 6}) {
    // The join and ping routes read pingState at each request, so a test that assigns it later
    // changes what the next ping answers. The "others" list, by contrast, is copied when script()
    // runs.
    pingState = callState(77, 4, {person(5, "Ann Lee"), person(6, "Bob"), person(alice->id, "Alice Moss")});
    server.routeAuthed("POST", "/api/v1/chats/4/group-call", [this, others](const Request&, test::User&) {
      return Response::json(QJsonObject{{"call", pingState},
                                        {"ice_servers", QJsonArray{QJsonObject{{"urls", "stun:x"}}}},
                                        {"others", others}});
    });
    server.routeAuthed("POST", "/api/v1/group-calls/77/ping",
                       [this](const Request&, test::User&) { return Response::json(pingState); });
    server.routeAuthed("POST", "/api/v1/group-calls/77/signal", [](const Request&, test::User&) {
      return Response::json(QJsonObject{{"ok", true}});
    });
    server.routeAuthed("POST", "/api/v1/group-calls/77/leave", [](const Request&, test::User&) {
      return Response::json(QJsonObject{{"ok", true}});
    });
  }
  // Leaves the controller joined without video, with an offer already sent to 5 and to 6. Tests
  // that count offers therefore start from 1.
  void joinScripted() {
    script();
    run(calls->join(4, false));
    ASSERT_EQ(calls->callId(), 77);
  }
  // The JSON bodies of the POSTs to one path, in the order the server lists them. The pattern is
  // given without the "/api/v1" prefix.
  QList<QJsonObject> bodies(const QString& pattern) const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests("POST", "/api/v1" + pattern))
      out.append(r.object());
    return out;
  }
  // The signals sent to one member, as "type" texts.
  QStringList sentTo(qint64 peer) const {
    // Looks only at the scripted call 77, and keeps repeats and order, so the result can be
    // counted or compared as a whole sequence such as offer, answer.
    QStringList out;
    for (const QJsonObject& b : bodies("/group-calls/77/signal"))
      if (b.value("to").toInteger() == peer) out.append(b.value("data").toObject().value("type").toString());
    return out;
  }
  // Signals are handled asynchronously. Waiting until they have settled lets the caller check the
  // result on the next line, and keeps signals sent in a row from overlapping.
  void signal(qint64 from, const QJsonObject& data) {
    calls->onSignal(QJsonObject{{"call_id", 77}, {"from", from}, {"data", data}});
    ASSERT_TRUE(waitUntil([&] { return calls->signalsSettled(); }));
  }
  static QJsonObject candidate(const QString& text) {
    return {{"type", "candidate"}, {"candidate", text}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  }
  // Null without an engine or without a link to that member. The cast holds because the engine
  // used here is the fake one. A re-offer or a received offer replaces the peer, so fetch it again
  // after either.
  FakePeer* peer(qint64 id) const {
    return calls->engine() ? static_cast<FakePeer*>(calls->engine()->peerOf(id).get()) : nullptr;
  }
  static QStringList texts(const QList<rtc::IceCandidate>& list) {
    QStringList out;
    for (const auto& c : list)
      out.append(c.candidate);
    return out;
  }

  // Declared first, so it is built before the server, owner and controller and destroyed after
  // them. The controller is declared after everything it uses for the same reason.
  ScopedClock clock;
  TestServer server;
  std::shared_ptr<GroupCallData> data;
  test::User *alice = nullptr, *bob = nullptr, *carol = nullptr;
  test::Chat* chat = nullptr;
  SlowEngine fake;
  std::unique_ptr<TestGroupOwner> owner;
  std::unique_ptr<GroupCallController> calls;
  QJsonObject pingState;
  int changes = 0;
};

// Follows one call from join to leave: the request for the call, one offer for each id in
// "others", a first ping at once and then one per period.
TEST_F(GroupCallsTest, AJoinOffersToEveryOtherMemberAndPingsEveryTenSeconds) {
  joinScripted();
  EXPECT_EQ(bodies("/chats/4/group-call"), (QList<QJsonObject>{{{"video", false}}}));
  QList<qint64> order;
  // Collects the receivers of the offers in sending order, which has to match the order of
  // "others", here 5 and then 6.
  for (const QJsonObject& b : bodies("/group-calls/77/signal"))
    if (b.value("data").toObject().value("type") == "offer") order.append(b.value("to").toInteger());
  EXPECT_EQ(order, (QList<qint64>{5, 6}));
  EXPECT_EQ(bodies("/group-calls/77/ping"), (QList<QJsonObject>{{{"mic", true}, {"cam", false}}}));
  EXPECT_FALSE(calls->joining());
  // The offered set names the members this side made the offer to. Only those links are offered
  // again after a failure.
  EXPECT_EQ(calls->offered(), (QSet<qint64>{5, 6}));
  // The share count follows the number of links, two here.
  EXPECT_EQ(calls->engine()->shareCount(), 2);
  EXPECT_EQ(calls->iceServers().size(), 1);
  EXPECT_EQ(peer(5)->configuration.value("iceServers").toList().size(), 1);
  EXPECT_EQ(owner->paused, 1);
  EXPECT_FALSE(owner->awake) << "no camera anywhere";
  // The clock moves one period at a time and the test waits for that period's ping before going
  // on, which ties the counts 2 and 3 to one ping each.
  clock.advance(GroupCallController::kPingPeriod);
  ASSERT_TRUE(waitUntil([&] { return bodies("/group-calls/77/ping").size() == 2; }));
  clock.advance(GroupCallController::kPingPeriod);
  ASSERT_TRUE(waitUntil([&] { return bodies("/group-calls/77/ping").size() == 3; }));

  // Join on the joined chat only brings the screen back.
  calls->minimize(true);
  EXPECT_FALSE(calls->covering());
  // Asking for video changes nothing here, because the chat is already joined: no second request
  // goes out and only the minimized flag is cleared.
  run(calls->join(4, true));
  EXPECT_FALSE(calls->minimized());
  EXPECT_EQ(bodies("/chats/4/group-call").size(), 1);

  // A member's camera keeps the display awake.
  pingState = callState(77, 4, {person(5, "Ann Lee", true, true), person(6), person(alice->id)});
  // pingState was set to the same state, so a ping answered later would not take the camera away
  // again.
  calls->onState(pingState);
  EXPECT_TRUE(owner->awake);
  run(calls->leave());
  EXPECT_FALSE(owner->awake);
  EXPECT_EQ(bodies("/group-calls/77/leave").size(), 1);
  EXPECT_TRUE(fake.allEnded());
}

// A join in progress blocks further joins but not leaving. The id of the call is unknown until the
// server answers, so the leave request can only follow that answer.
TEST_F(GroupCallsTest, ASecondJoinWhileJoiningDoesNothingAndLeavingThenLeavesTheNewCall) {
  script();
  server.fault("/api/v1/chats/4/group-call", Response::stall());
  // Detached, because this join cannot finish while its answer is stalled. Running it to the end
  // here would block the test.
  detached(calls->join(4, false));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(calls->joining());
  EXPECT_TRUE(calls->covering());
  // Both return without a request, whether they name the chat being joined or another one.
  run(calls->join(4, false));
  run(calls->join(9, false));
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/group-call").size(), 1);
  // Leaving does not wait for the stalled request: the joining state and the chat are cleared at
  // once.
  run(calls->leave());
  EXPECT_FALSE(calls->joining());
  EXPECT_FALSE(calls->chatId());
  // The late answer finally names call 77. The abandoned join must leave that call on the server,
  // without offering to member 5 or setting a call id.
  server.releaseStalled(Response::json(QJsonObject{{"call", pingState}, {"others", QJsonArray{5}}}));
  ASSERT_TRUE(waitUntil([&] { return bodies("/group-calls/77/leave").size() == 1; }));
  EXPECT_FALSE(calls->callId());
  EXPECT_TRUE(sentTo(5).isEmpty());
  EXPECT_TRUE(fake.allEnded());
}

TEST_F(GroupCallsTest, LeavingWhileTheEngineOpensClosesIt) {
  script();
  // Holds the join at the step before its request, since the media arrives only after the clock
  // has moved 500 ms.
  fake.mediaDelay = 500;
  detached(calls->join(4, false));
  ASSERT_TRUE(waitUntil([&] { return calls->joining(); }));
  run(calls->leave());
  clock.advance(500);
  // The tracks arrive after the user has left and must still be stopped. The check for a non-empty
  // list is needed because allEnded() is true before any track exists.
  ASSERT_TRUE(waitUntil([&] { return !fake.tracks.isEmpty() && fake.allEnded(); }));
  // Gives a wrongly sent join request time to reach the server before the test asserts that there
  // was none.
  processEvents(20ms);
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/{id}/group-call").isEmpty());
  EXPECT_FALSE(calls->engine());
}

TEST_F(GroupCallsTest, APingRefusedAsNotInTheCallDropsItAndShowsTheNoteForEightSeconds) {
  run(calls->join(chat->id, false));
  ASSERT_TRUE(calls->callId());
  const int id = int(*calls->callId());
  EXPECT_TRUE(calls->calls().contains(chat->id));
  // Removes alice on the server only, so the controller still believes it is joined until its next
  // ping is refused.
  ASSERT_TRUE(removeGroupMember(server, *data, id, alice->id));
  run(calls->ping());
  EXPECT_EQ(calls->lost(), "out");
  EXPECT_FALSE(calls->callId());
  EXPECT_FALSE(calls->engine());
  // Tests the limit from both sides: one millisecond before it the note is still there, and the
  // last millisecond clears it.
  clock.advance(GroupCallController::kLostFor - 1ms);
  EXPECT_EQ(calls->lost(), "out");
  clock.advance(1ms);
  EXPECT_EQ(calls->lost(), "");
  // Other failures change nothing.
  run(calls->join(chat->id, false));
  server.fault("/api/v1/group-calls/{id}/ping", Response::error(500, "boom"), 1);
  // A server error says nothing about membership, so the call stays joined and no note appears.
  // Only the refusal for not being in the call drops it.
  run(calls->ping());
  EXPECT_TRUE(calls->callId());
  EXPECT_EQ(calls->lost(), "");
}

TEST_F(GroupCallsTest, AStateListingNobodyRemovesTheEntryAndClosesTheLinksButStaysJoined) {
  joinScripted();
  // Taken before the state arrives, because peer() can no longer reach a link once the controller
  // has closed and removed it.
  FakePeer *five = peer(5), *six = peer(6);
  calls->onState(callState(77, 4, {}));
  EXPECT_FALSE(calls->calls().contains(4));
  EXPECT_TRUE(calls->linked().isEmpty());
  EXPECT_EQ(five->state, rtc::ConnectionState::closed);
  EXPECT_EQ(six->state, rtc::ConnectionState::closed);
  // An empty state ends the links but not the membership, so the call id stays.
  EXPECT_EQ(calls->callId(), 77);
  // With no link left the share count is 1, not 0.
  EXPECT_EQ(calls->engine()->shareCount(), 1);
  // One that leaves only 5 closes 6's link alone.
}

TEST_F(GroupCallsTest, AMemberWhoLeavesLosesItsLinkOnly) {
  joinScripted();
  FakePeer* six = peer(6);
  calls->onState(callState(77, 4, {person(5), person(alice->id)}));
  EXPECT_EQ(calls->linked(), QList<qint64>{5});
  EXPECT_EQ(six->state, rtc::ConnectionState::closed);
  EXPECT_NE(peer(5)->state, rtc::ConnectionState::closed);
}

// Counts offers over five failures of the same link. The first offer comes from the join and
// kReoffers allows three more, so the totals run 2, 3, 4, 4, 4.
TEST_F(GroupCallsTest, AnOfferedLinkThatFailsIsOfferedAgainAtMostThreeTimes) {
  joinScripted();
  for (int failure = 1; failure <= 5; ++failure) {
    // Fetched anew in each round, since a re-offer puts a new peer in place. After the last
    // re-offer the failed peer stays linked, so the fifth round still finds one.
    FakePeer* pc = peer(5);
    ASSERT_NE(pc, nullptr);
    pc->setState(rtc::ConnectionState::failed);
    const int offers = 1 + std::min(failure, GroupCallController::kReoffers);
    ASSERT_TRUE(waitUntil([&] { return sentTo(5).count("offer") == offers; })) << failure;
  }
  // In rounds four and five the expected count is already reached, so the waits return at once.
  // This gives an offer too many time to show up.
  processEvents(20ms);
  EXPECT_EQ(sentTo(5).count("offer"), 4);
  // An answering side never offers again.
  signal(6, QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}});
  // Taking 6's offer turns this side into the answerer of that link, which removes 6 from the
  // offered set. The one offer counted below is the one from the join.
  EXPECT_FALSE(calls->offered().contains(6));
  peer(6)->setState(rtc::ConnectionState::failed);
  processEvents(20ms);
  EXPECT_EQ(sentTo(6).count("offer"), 1);
}

// A refused answer uses up the same kind of allowance as a failed link, but ends differently: the
// fourth refusal closes the link and removes it.
TEST_F(GroupCallsTest, ARefusedAnswerIsOfferedAgainAtMostThreeTimesAndARefusedOfferDropsTheLink) {
  joinScripted();
  const QJsonObject answer{{"type", "answer"}, {"sdp", "v=0\r\n"}};
  for (int refusal = 1; refusal <= 4; ++refusal) {
    SCOPED_TRACE(refusal);
    ASSERT_NE(peer(5), nullptr);
    // Set on the current peer in each round, because the previous refusal replaced it with a new
    // one that would accept the answer.
    peer(5)->failNegotiation = true;
    signal(5, answer);
    EXPECT_EQ(sentTo(5).count("offer"), 1 + std::min(refusal, GroupCallController::kReoffers));
  }
  // Past the re-offers the link is closed and forgotten.
  EXPECT_FALSE(calls->hasLink(5));
  // Both the controller and the engine have let go of 5, so the share count falls to the one link
  // left, 6.
  EXPECT_EQ(calls->engine()->peerOf(5), nullptr);
  EXPECT_EQ(calls->engine()->shareCount(), 1);

  // An offer this side cannot take: no answer, and the link goes at once.
  fake.failNegotiation = true;
  signal(6, QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(sentTo(6), QStringList{"offer"});
  EXPECT_FALSE(calls->hasLink(6));
  // The link is already forgotten, so the closed peer can be reached only through the fake
  // engine's own list.
  EXPECT_EQ(fake.peers.last()->state, rtc::ConnectionState::closed);
  EXPECT_EQ(calls->callId(), 77);
}

TEST_F(GroupCallsTest, AnOwnLinkNotConnectedInTimeIsOfferedAgain) {
  joinScripted();
  // With 5 connected, only 6 runs into the limit, so the offers to 5 must stay at one.
  peer(5)->setState(rtc::ConnectionState::connected);
  // One millisecond short of the limit nothing may be sent. The last millisecond then triggers the
  // second offer to 6, counted as its first retry.
  clock.advance(kGroupConnectLimit - 1ms);
  processEvents(20ms);
  EXPECT_EQ(sentTo(6).count("offer"), 1);
  clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return sentTo(6).count("offer") == 2; }));
  EXPECT_EQ(sentTo(5).count("offer"), 1);
  EXPECT_EQ(calls->retries(6), 1);
}

// Candidates that come before the answer are held back, then applied in order of arrival. A
// refused one in the middle must not stop those after it.
TEST_F(GroupCallsTest, EarlyCandidatesAreAppliedAfterTheAnswerInOrderEachOnItsOwn) {
  joinScripted();
  signal(5, candidate("c1"));
  signal(5, candidate("bad"));
  signal(5, candidate("c2"));
  EXPECT_TRUE(peer(5)->candidates.isEmpty());
  // Set before the answer, since that is when the held candidates are applied. Of c1, bad and c2,
  // the first and last must remain.
  peer(5)->refusedCandidate = "bad";
  signal(5, QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(peer(5)->remote->type, "answer");
  EXPECT_EQ(texts(peer(5)->candidates), (QStringList{"c1", "c2"}));
  // With the answer in place a candidate is no longer held but applied directly.
  signal(5, candidate("c3"));
  EXPECT_EQ(texts(peer(5)->candidates), (QStringList{"c1", "c2", "c3"}));

  // While the link is replaced candidates wait for the new answer.
  peer(5)->setState(rtc::ConnectionState::failed);
  ASSERT_TRUE(waitUntil([&] { return sentTo(5).count("offer") == 2; }));
  signal(5, candidate("d1"));
  signal(5, candidate("d2"));
  // This is the replacement peer, which has no answer yet. d1 and d2 belong to it and must not be
  // applied before its own answer arrives.
  EXPECT_TRUE(peer(5)->candidates.isEmpty());
  signal(5, QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(texts(peer(5)->candidates), (QStringList{"d1", "d2"}));
}

// The other side's offer wins even though this side had already offered: the own link is closed
// and a new one answers. The share count stays at 2 because one link took the place of another.
TEST_F(GroupCallsTest, AReceivedOfferReplacesTheLinkAndIsAnswered) {
  joinScripted();
  FakePeer* mine = peer(6);
  const int before = changes;
  signal(6, QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(mine->state, rtc::ConnectionState::closed);
  EXPECT_NE(peer(6), mine);
  EXPECT_EQ(sentTo(6), (QStringList{"offer", "answer"}));
  EXPECT_GT(changes, before);
  EXPECT_EQ(calls->engine()->shareCount(), 2);
}

TEST_F(GroupCallsTest, AnAnswerWithoutALinkChangesNothing) {
  joinScripted();
  const int before = changes;
  // Member 9 has no link for the answer to belong to. It creates none and sends no change notice.
  signal(9, QJsonObject{{"type", "answer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(changes, before);
  EXPECT_FALSE(calls->hasLink(9));
}

// An offer from someone not known as another member first causes one ping for a fresh state. The
// sender is judged by that state, and the own id is refused even though alice is listed in it.
TEST_F(GroupCallsTest, AnOfferFromAStrangerOrFromMyselfIsCheckedAgainstAFreshStateAndDropped) {
  joinScripted();
  for (const qint64 from : {qint64(9), qint64(alice->id)}) {
    const qsizetype pings = bodies("/group-calls/77/ping").size();
    signal(from, QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}});
    EXPECT_EQ(bodies("/group-calls/77/ping").size(), pings + 1) << from;
    EXPECT_FALSE(calls->hasLink(from)) << from;
    EXPECT_TRUE(sentTo(from).isEmpty()) << from;
  }
  // Listed since the fresh state: answered.
  pingState = callState(77, 4, {person(5), person(6), person(9), person(alice->id)});
  // pingState was changed without telling the controller, so it can learn of 9 only from the ping
  // this offer causes. Since 9 was never offered to, the answer is the only signal sent.
  signal(9, QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}});
  EXPECT_EQ(sentTo(9), QStringList{"answer"});
}

TEST_F(GroupCallsTest, UnreadableEventsChangeNothing) {
  joinScripted();
  const auto before = calls->calls();
  const int notified = changes;
  // In order: no id, no chat id, an id given as text, participants that are not a list, and a
  // participant without a user id. Each state must be refused as a whole.
  const QJsonObject bad[] = {
      QJsonObject{{"chat_id", 4}, {"participants", QJsonArray{}}},
      QJsonObject{{"id", 77}, {"participants", QJsonArray{}}},
      QJsonObject{{"id", "77"}, {"chat_id", 4}, {"participants", QJsonArray{}}},
      QJsonObject{{"id", 77}, {"chat_id", 4}, {"participants", "everyone"}},
      QJsonObject{{"id", 77}, {"chat_id", 4}, {"participants", QJsonArray{QJsonObject{{"name", "x"}}}}},
  };
  for (const QJsonObject& b : bad) {
    // Every bad state goes in both as a plain state and wrapped in a ring, because both paths must
    // refuse it.
    calls->onState(b);
    calls->onRing(QJsonObject{{"call", b}, {"title", "x"}});
  }
  calls->onRing(QJsonObject{{"title", "no call"}});
  EXPECT_EQ(calls->calls().keys(), before.keys());
  EXPECT_EQ(calls->calls().value(4).people.size(), 3);
  EXPECT_EQ(changes, notified);
  EXPECT_FALSE(calls->ringing());
  // A signal without a numeric sender is dropped.
  calls->onSignal(
      QJsonObject{{"call_id", 77}, {"from", "5"}, {"data", QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}}});
  // This one is well formed but names call 78, while the joined call is 77.
  calls->onSignal(
      QJsonObject{{"call_id", 78}, {"from", 5}, {"data", QJsonObject{{"type", "offer"}, {"sdp", "v=0"}}}});
  ASSERT_TRUE(waitUntil([&] { return calls->signalsSettled(); }));
  // The single offer is the one from the join, so neither signal led to an answer.
  EXPECT_EQ(sentTo(5), QStringList{"offer"});
  // Flags read true only from JSON true.
  const GroupPerson p =
      GroupPerson::fromJson(QJsonObject{{"user_id", 5.9}, {"mic", "true"}, {"cam", 1}, {"name", 12}});
  // A fractional id loses its fraction, so 5.9 reads as 5, and a number given as the name is kept
  // as the text "12".
  EXPECT_EQ(p.userId, 5);
  EXPECT_FALSE(p.mic);
  EXPECT_FALSE(p.cam);
  EXPECT_EQ(p.name, "12");
}

// The bad entry is found after the media has been opened, so the failed join has to undo
// everything: no call id, no joining state, no engine, and all tracks ended.
TEST_F(GroupCallsTest, ANonNumberInOthersFailsTheJoin) {
  script(QJsonArray{5, "six"});
  EXPECT_THROW(run(calls->join(4, false)), std::exception);
  EXPECT_FALSE(calls->callId());
  EXPECT_FALSE(calls->joining());
  EXPECT_FALSE(calls->engine());
  EXPECT_TRUE(fake.allEnded());
}

TEST_F(GroupCallsTest, ABusyOneToOneCallRefusesTheJoin) {
  // The refusal must come before anything starts, so no chat is set and no join request reaches
  // the server.
  owner->phase = CallPhase::active;
  try {
    run(calls->join(chat->id, false));
    // Reached only when join does not throw. It ends the test as failed.
    FAIL() << "joined";
  } catch (const GroupCallError& e) {
    EXPECT_STREQ(e.what(), "busy");
  }
  EXPECT_FALSE(calls->chatId());
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/{id}/group-call").isEmpty());
}

TEST_F(GroupCallsTest, ARingIsIgnoredWhileBusyAndOtherwiseStopsAfterThirtySeconds) {
  const QJsonObject ring{{"call", callState(5, chat->id, {person(bob->id, "Bob Reed")})},
                         {"title", "Hikers"}};
  // Joined, joining, or in a one-to-one call: nothing at all.
  owner->phase = CallPhase::connecting;
  calls->onRing(ring);
  EXPECT_FALSE(calls->ringing());
  // While busy the ring is dropped completely: its call is not added to the known calls either.
  EXPECT_TRUE(calls->calls().isEmpty());
  // An ended one-to-one call no longer counts as busy, so from here only the pending join blocks
  // the ring.
  owner->phase = CallPhase::ended;
  script();
  server.fault("/api/v1/chats/4/group-call", Response::stall());
  detached(calls->join(4, false));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  calls->onRing(ring);
  EXPECT_FALSE(calls->ringing());
  EXPECT_FALSE(calls->calls().contains(chat->id));
  run(calls->leave());
  server.clearFaults();
  // Ends the stalled request with an error, so the abandoned join finishes without a call and
  // cannot interfere with the rings below.
  server.releaseStalled(Response::error(500, "gone"));

  calls->onRing(ring);
  ASSERT_TRUE(calls->ringing());
  EXPECT_EQ(calls->ringTitle(), "Hikers");
  EXPECT_TRUE(calls->calls().contains(chat->id));
  EXPECT_TRUE(calls->covering());
  ASSERT_TRUE(waitUntil([&] { return owner->tones->played(kRingTone); }));
  // It rings for 30 s.
  clock.advance(29'999);
  EXPECT_TRUE(calls->ringing());
  clock.advance(1);
  EXPECT_FALSE(calls->ringing());

  // A state of another chat leaves the ring; one listing this user stops it.
  calls->onRing(ring);
  // Takes the ring's chat id plus one, so the state belongs to another chat although it too lists
  // bob.
  calls->onState(callState(6, chat->id + 1, {person(bob->id)}));
  EXPECT_TRUE(calls->ringing());
  calls->onState(callState(5, chat->id, {person(bob->id), person(alice->id)}));
  EXPECT_FALSE(calls->ringing());

  // Without "notify.calls" the screen rings silently, and still ends.
  owner->tones->lines.clear();
  run(owner->settings.setPref(prefs::notifyCalls.name, false));
  calls->onRing(ring);
  EXPECT_TRUE(calls->ringing());
  // Gives the tone a chance to start before the test asserts that it did not.
  processEvents(20ms);
  EXPECT_FALSE(owner->tones->played(kRingTone));
  // The time limit belongs to the ring itself and not to the tone, so a silent ring ends after the
  // same 30 s.
  clock.advance(30'000);
  EXPECT_FALSE(calls->ringing());
}

TEST_F(GroupCallsTest, LeavingForgetsACallThatListedOnlyThisUser) {
  run(calls->join(chat->id, false));
  EXPECT_TRUE(calls->calls().contains(chat->id));
  run(calls->leave());
  EXPECT_FALSE(calls->calls().contains(chat->id));
  // The server ends a call when its last member leaves, so both sides have forgotten it.
  EXPECT_TRUE(data->live.empty());

  // With bob still in, the entry stays.
  auto bobApi = std::make_shared<Api>(server.url(), bob->token);
  OrderedJson body = OrderedJson::object();
  body.insert("video", true);
  // Bob joins by a bare request, with no controller behind him. He is in the call on the server
  // but answers no signals.
  run(bobApi->post(QStringLiteral("/chats/%1/group-call").arg(chat->id), std::move(body)));
  run(calls->join(chat->id, false));
  EXPECT_EQ(sentTo(bob->id).size(), 0) << "call 77 is not this one";
  run(calls->leave());
  ASSERT_TRUE(calls->calls().contains(chat->id));
  // Leaving takes only this user out of the known entry. The call is still shown for the chat
  // because bob remains in it.
  EXPECT_TRUE(calls->calls().value(chat->id).has(bob->id));
}

TEST_F(GroupCallsTest, LoadReadsTheCallsAndResetForgetsThem) {
  run(calls->load());
  EXPECT_TRUE(calls->calls().isEmpty());
  auto bobApi = std::make_shared<Api>(server.url(), bob->token);
  OrderedJson body = OrderedJson::object();
  body.insert("video", false);
  run(bobApi->post(QStringLiteral("/chats/%1/group-call").arg(chat->id), std::move(body)));
  // The second load finds the call bob started, although alice never joined it. Reset then clears
  // the known calls.
  run(calls->load());
  ASSERT_TRUE(calls->calls().contains(chat->id));
  run(calls->reset());
  EXPECT_TRUE(calls->calls().isEmpty());
}

}  // namespace
