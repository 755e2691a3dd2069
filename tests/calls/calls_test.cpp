// The call controller's states against the test server, on the fake engine
// and the manual clock.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "base/i18n.h"
#include "calls/call_support.h"
#include "calls/call_tune.h"
#include "common/scoped_clock.h"
#include "server/call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// The fake engine, with user media that can take a while on the process clock.
class SlowEngine : public FakeEngine {
 public:
  // The delay runs on the process clock, so a test holds the microphone back until it advances the
  // time. With mediaDelay at 0 there is no sleep.
  QCoro::Task<rtc::StreamPtr> getUserMedia(QVariantMap constraints) override {
    if (mediaDelay > 0) co_await clock::sleep(std::chrono::milliseconds(mediaDelay));
    rtc::StreamPtr s = co_await FakeEngine::getUserMedia(std::move(constraints));
    streams.append(s);
    tracks.append(s->tracks());
    co_return s;
  }
  // Every track made, also after its stream forgot it.
  bool allEnded() const {
    // True for an empty list as well, so tests also check how many tracks were made.
    return std::all_of(tracks.begin(), tracks.end(), [](const rtc::TrackPtr& t) { return t->ended(); });
  }
  qint64 mediaDelay = 0;
  QList<rtc::StreamPtr> streams;
  QList<rtc::TrackPtr> tracks;
};

// Has an Opus format line that lacks the tuned settings, so tuning visibly changes it.
const QString kOpusOffer = QStringLiteral(
    "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\n");

// Alice is a real controller talking to the test server over HTTP. Bob exists only as a user
// there: his actions are events the tests hand to the controller. The media side is the fake
// engine, whose connection states are set by hand.
class CallsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The returned data is shared with the routes, so tests can change the ICE servers sent or
    // clear the live calls.
    calls_ = installCallRoutes(server);
    alice = &server.store().addUser("alice", "pw", "Alice Moss");
    bob = &server.store().addUser("bob", "pw", "Bob Reed");
    owner = std::make_unique<TestCallOwner>(std::make_shared<Api>(server.url(), alice->token), engine);
    calls = std::make_unique<CallController>(*owner);
  }
  void TearDown() override {
    // The controller goes while its owner, engine and server still exist; the short spin lets
    // requests and coroutines already under way finish.
    calls.reset();
    processEvents(20ms);
  }

  // Alice rings bob; the server's call id.
  qint64 place(bool video = false) {
    // Returns once start() is through, so the server has answered and the id is known; -1 marks a
    // call without one.
    run(calls->start(appUser(*bob), video));
    EXPECT_EQ(calls->phase(), CallPhase::outgoing);
    return calls->callId().value_or(-1);
  }
  // Bob's call rings at alice.
  void ring(qint64 id, bool video = false) {
    // Given straight to the controller, so the server knows nothing of this call and would refuse
    // to accept it. Tests that accept it put a ready answer on the accept route first.
    calls->onIncoming(
        QJsonObject{{"call", QJsonObject{{"id", id}, {"video", video}}}, {"caller", bob->toJson()}});
  }
  // Alice's call, accepted by bob and connected.
  void connect(bool video = false) {
    const qint64 id = place(video);
    run(calls->accepted(QJsonObject{{"call_id", id}}));
    // An ASSERT in a helper only leaves the helper, so the calling test goes on after a failure
    // here.
    ASSERT_NE(calls->peerConnection(), nullptr);
    pc()->setState(rtc::ConnectionState::connected);
    ASSERT_EQ(calls->phase(), CallPhase::active);
  }
  // The cast holds because SlowEngine makes only FakePeers. Gives null when there is no
  // connection.
  FakePeer* pc() const { return static_cast<FakePeer*>(calls->peerConnection().get()); }

  // The pattern may contain {id}, which matches any call, so the list covers every call of the
  // test so far.
  QList<QJsonObject> bodies(const QString& pattern) const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests("POST", "/api/v1" + pattern))
      out.append(r.object());
    return out;
  }
  // Cuts the 7 characters of "/api/v1", so "/api/v1/calls/9/end" reads "/calls/9/end".
  QStringList paths(const QString& pattern) const {
    QStringList out;
    for (const Request& r : server.requests("POST", "/api/v1" + pattern))
      out.append(r.path.mid(7));
    return out;
  }
  QStringList& tones() { return owner->tones->lines; }

  // Members are destroyed in reverse, so the clock declared first outlives the server, the engine,
  // the owner and the controller that may have timers on it.
  ScopedClock clk;
  TestServer server;
  std::shared_ptr<CallData> calls_;
  test::User* alice = nullptr;
  test::User* bob = nullptr;
  SlowEngine engine;
  std::unique_ptr<TestCallOwner> owner;
  std::unique_ptr<CallController> calls;
};

TEST_F(CallsTest, PlacingSetsUpTheCallAndRingsBack) {
  // Sent along in the server's answer to the placed call, from which the controller takes its ICE
  // servers.
  calls_->ice = QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}};
  const qint64 id = place(true);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(owner->paused, 1);
  EXPECT_TRUE(calls->video());
  EXPECT_TRUE(calls->cameraOn());
  EXPECT_TRUE(calls->micOn());
  EXPECT_TRUE(calls->surfacesReady());
  EXPECT_EQ(calls->localSurface().source(), calls->localStream());
  EXPECT_EQ(calls->iceServers().size(), 1);
  ASSERT_EQ(bodies("/calls").size(), 1);
  EXPECT_EQ(bodies("/calls").first(), (QJsonObject{{"user_id", bob->id}, {"video", true}}));
  ASSERT_EQ(engine.asked.size(), 1);
  const QVariantMap video = engine.asked.first().value("video").toMap();
  // The maps are compared whole, so a deviceId sent without a preference for one would fail here.
  EXPECT_EQ(video, (QVariantMap{{"facingMode", "user"}, {"width", 640}, {"height", 360}, {"frameRate", 24}}));
  EXPECT_EQ(engine.asked.first().value("audio").toMap(),
            (QVariantMap{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}}));
  // The tone starts in a coroutine of its own and may not have played yet when start() returns.
  EXPECT_TRUE(waitUntil([&] { return owner->tones->played(kRingback); }));

  // A second start while the call is under way does nothing.
  run(calls->start(appUser(*alice), false));
  EXPECT_EQ(bodies("/calls").size(), 1);
  EXPECT_EQ(calls->peer()->id, bob->id);
}

TEST_F(CallsTest, TheDevicesOfThePreferencesAreAskedFor) {
  // Both preferences are read when the call is placed, since they are stored after the controller
  // was made.
  run(owner->settings.setPref("call.mic", "mic-2"));
  run(owner->settings.setPref("call.cam", "/dev/video3"));
  place(true);
  ASSERT_EQ(engine.asked.size(), 1);
  EXPECT_EQ(engine.asked[0].value("audio").toMap().value("deviceId"), "mic-2");
  EXPECT_EQ(engine.asked[0].value("video").toMap().value("deviceId"), "/dev/video3");
}

TEST_F(CallsTest, StartFailuresEndWithTheBusyTone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString reason;
    // Left empty where the text depends on the loaded language; then only the reason is checked.
    QString text;
  };
  const QList<Case> cases = {
      {"busy", [&] { server.fault("/api/v1/calls", Response::error(409, "user is busy"), 1, "POST"); },
       "busy", "Busy"},
      {"busy in another language",
       [&] {
         // The reason is a fixed key and must stay "busy" whatever language the texts are in.
         run(i18n::loadLanguage("ru"));
         server.fault("/api/v1/calls", Response::error(409, "user is busy"), 1, "POST");
       },
       "busy", ""},
      {"server error", [&] { server.fault("/api/v1/calls", Response::error(500, "oops"), 1, "POST"); },
       "failed", "Call failed"},
      {"no ice servers", [&] { calls_->omitIce = true; }, "failed", "Call failed"},
      {"no microphone", [&] { engine.failMedia = true; }, "failed", "Call failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    tones().clear();
    run(calls->start(appUser(*bob), false));
    EXPECT_EQ(calls->phase(), CallPhase::ended);
    EXPECT_EQ(calls->endReason(), c.reason);
    if (!c.text.isEmpty()) {
      EXPECT_EQ(CallOverlay::endText(calls->endReason()), c.text);
    }
    // The busy tone follows the failure, while the ringback must not have been heard at all, since
    // the call never reached bob.
    EXPECT_TRUE(waitUntil([&] { return owner->tones->played(kBusyTone); }));
    EXPECT_FALSE(owner->tones->played(kRingback));
    EXPECT_EQ(calls->localStream(), nullptr);
    clk.advance(CallController::kEndedHold);
    EXPECT_EQ(calls->phase(), CallPhase::idle);
    // Undoes whatever the case arranged, so the next one starts in English with a working
    // microphone and no call left on the server.
    run(i18n::loadLanguage("en"));
    engine.failMedia = false;
    calls_->omitIce = false;
    calls_->live.clear();
  }
  // The microphone was never opened, so no POST "/calls" went out for it.
  EXPECT_EQ(bodies("/calls").size(), 4);
}

// A call that comes in while another is under way is refused through the server's end route with
// an empty reason, and the current call keeps its phase and id. A joined group call counts as busy
// although the phase is idle.
TEST_F(CallsTest, ASecondIncomingCallIsRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CallPhase phase;
  };
  const QList<Case> cases = {
      {"outgoing", [&] { place(); }, CallPhase::outgoing},
      {"incoming", [&] { ring(4); }, CallPhase::incoming},
      {"active", [&] { connect(); }, CallPhase::active},
      {"group call", [&] { owner->group = true; }, CallPhase::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::optional<qint64> id = calls->callId();
    // Hanging up the cases before also posted to this route, so the refusal is recognised as one
    // request more.
    const int before = int(paths("/calls/{id}/end").size());
    calls->onIncoming(QJsonObject{{"call", QJsonObject{{"id", 9}}}, {"caller", alice->toJson()}});
    ASSERT_TRUE(waitUntil([&] { return paths("/calls/{id}/end").size() == before + 1; }));
    EXPECT_EQ(paths("/calls/{id}/end").last(), "/calls/9/end");
    EXPECT_EQ(bodies("/calls/{id}/end").last(), (QJsonObject{{"reason", ""}}));
    EXPECT_EQ(calls->phase(), c.phase);
    EXPECT_EQ(calls->callId(), id);
    run(calls->hangUp());
    clk.advance(CallController::kEndedHold);
    calls_->live.clear();
  }
  // A group call is still joined: start sends nothing.
  const int posts = int(bodies("/calls").size());
  run(calls->start(appUser(*bob), true));
  EXPECT_EQ(calls->phase(), CallPhase::idle);
  EXPECT_EQ(bodies("/calls").size(), posts);
  // Only the outgoing and the active case open the microphone. Ringing alone doesn't, and neither
  // does the start that the group call blocked.
  EXPECT_TRUE(engine.asked.size() <= 2);
}

TEST_F(CallsTest, EndingsByReason) {
  struct Case {
    const char* name;
    CallPhase from;
    std::function<void(qint64 id)> end;
    QString reason;
    QString text;
    // Expected only when the other side ends a call that is still ringing out; a connected call or
    // one's own hang-up ends in silence.
    bool busyTone;
    // Answering on another device goes straight back to idle, without the time on the ended
    // screen.
    CallPhase to;
  };
  const auto ended = [&](QJsonValue reason) {
    // The reason is copied because the inner function outlives the parameter it came from.
    return [&, reason](qint64 id) {
      QJsonObject p{{"call_id", id}};
      // An undefined reason leaves the key out altogether, and the controller then reports
      // "hangup".
      if (!reason.isUndefined()) p.insert("reason", reason);
      calls->onEnded(p);
    };
  };
  const QList<Case> cases = {
      {"declined while outgoing", CallPhase::outgoing, ended("declined"), "declined", "Call declined", true,
       CallPhase::ended},
      {"declined while active", CallPhase::active, ended("declined"), "declined", "Call declined", false,
       CallPhase::ended},
      {"missed", CallPhase::outgoing, ended("missed"), "missed", "No answer", true, CallPhase::ended},
      {"another reason", CallPhase::outgoing, ended("x"), "x", "Call ended", true, CallPhase::ended},
      {"no reason", CallPhase::active, ended(QJsonValue::Undefined), "hangup", "Call ended", false,
       CallPhase::ended},
      {"own end while outgoing", CallPhase::outgoing, [&](qint64) { run(calls->hangUp()); }, "hangup",
       "Call ended", false, CallPhase::ended},
      {"answered elsewhere", CallPhase::incoming,
       [&](qint64 id) {
         calls->onHandled({{"call_id", id}});
       },
       "answered elsewhere", "Call ended", false, CallPhase::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from == CallPhase::outgoing) place();
    if (c.from == CallPhase::active) connect();
    if (c.from == CallPhase::incoming) ring(40);
    // Read before the ending, which clears the id.
    const qint64 id = *calls->callId();
    // Lets the tone of the current phase start before the log is cleared, so what is logged later
    // belongs to the ending.
    processEvents();
    tones().clear();
    const int ends = int(paths("/calls/{id}/end").size());
    c.end(id);
    processEvents();
    EXPECT_EQ(calls->phase(), c.to);
    EXPECT_EQ(calls->endReason(), c.reason);
    EXPECT_EQ(CallOverlay::endText(calls->endReason()), c.text);
    if (c.busyTone) {
      EXPECT_TRUE(waitUntil([&] { return owner->tones->played(kBusyTone); }));
    } else {
      EXPECT_FALSE(owner->tones->played(kBusyTone)) << tones().join(", ").toStdString();
    }
    if (c.from == CallPhase::outgoing && !c.busyTone) {
      EXPECT_TRUE(tones().contains("stop " + kRingback));
    }
    EXPECT_EQ(calls->callId(), std::nullopt);
    EXPECT_EQ(calls->peerConnection(), nullptr);
    EXPECT_EQ(calls->peer()->id, bob->id) << "the end screen still shows the peer";
    // Only one's own hang-up has to be reported; the other endings came from the server, and
    // reporting them back would be a needless request.
    if (QString(c.name) == "own end while outgoing") {
      ASSERT_EQ(paths("/calls/{id}/end").size(), ends + 1);
      EXPECT_EQ(bodies("/calls/{id}/end").last(), (QJsonObject{{"reason", ""}}));
    } else {
      EXPECT_EQ(paths("/calls/{id}/end").size(), ends);
    }
    // An event of the old call no longer matches.
    calls->onEnded({{"call_id", id}, {"reason", "failed"}});
    // With the id cleared, the late event matches no call, so its "failed" doesn't replace the
    // reason on screen.
    EXPECT_EQ(calls->endReason(), c.reason);
    clk.advance(CallController::kEndedHold);
    EXPECT_EQ(calls->phase(), CallPhase::idle);
    calls_->live.clear();
  }
}

TEST_F(CallsTest, TheOfferWaitsForTheSenderCapsAndIsTuned) {
  // VP8 is listed first on purpose, so H264 at the head of the preferences shows that the list was
  // reordered.
  engine.videoCodecs = {{"video/VP8", 90000, 0, {}}, {"video/H264", 90000, 0, "profile-level-id=42e01f"}};
  const qint64 id = place(true);
  // -1 means that no signal has been seen yet; the count is taken once, as the first one reaches
  // the server.
  int capsAtOffer = -1;
  QObject::connect(&server, &TestServer::requestReceived, &server,
                   [&](const QByteArray&, const QString& path) {
                     if (path.endsWith("/signal") && capsAtOffer < 0)
                       capsAtOffer = int(engine.log->calls.filter(".sender.setParameters").size());
                   });
  // Emptied so that the first peer is the one made for this acceptance.
  engine.peers.clear();
  // onAccepted() returns before the offer is made, so the request has to be waited for.
  calls->onAccepted({{"call_id", id}});
  ASSERT_TRUE(waitUntil([&] { return !bodies("/calls/{id}/signal").isEmpty(); }));
  EXPECT_EQ(calls->phase(), CallPhase::connecting);
  ASSERT_EQ(engine.peers.size(), 1);
  FakePeer* peer = engine.peers.first().get();
  EXPECT_EQ(peer->configuration.value("sdpSemantics"), "unified-plan");
  // Two senders, microphone and camera. Capping them after the offer left would let media start
  // without limits.
  EXPECT_EQ(capsAtOffer, 2) << "both senders capped before the offer left";
  const QJsonObject offer = bodies("/calls/{id}/signal").first().value("data").toObject();
  EXPECT_EQ(offer.value("type"), "offer");
  EXPECT_EQ(offer.value("sdp").toString(), call_tune::tuneSdp(peer->offerSdp));
  // The local description and the text sent must be the same tuned SDP, or the two sides would
  // work from different settings.
  EXPECT_EQ(peer->local->sdp, offer.value("sdp").toString());
  EXPECT_EQ(peer->fakeTransceivers[1]->preferences.first().mimeType, "video/H264");
  // place() doesn't wait for the ringback, so the acceptance may come before it ever played; both
  // outcomes are fine.
  EXPECT_TRUE(tones().contains("stop " + kRingback) || !owner->tones->played(kRingback));

  // A local candidate goes to the server; a null one does not.
  emit peer->iceCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
  // In WebRTC such an empty candidate marks the end of gathering and holds nothing to send.
  emit peer->iceCandidate({QString(), std::nullopt, std::nullopt});
  ASSERT_TRUE(waitUntil([&] { return bodies("/calls/{id}/signal").size() == 2; }));
  // Gives a wrongly sent third signal time to arrive before the count is checked again.
  processEvents(20ms);
  EXPECT_EQ(bodies("/calls/{id}/signal").size(), 2);
  EXPECT_EQ(bodies("/calls/{id}/signal")[1].value("data").toObject(),
            (QJsonObject{{"type", "candidate"},
                         {"candidate", "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                         {"sdpMid", "0"},
                         {"sdpMLineIndex", 0}}));

  // Connected: active, started, the tick notifies once a second.
  peer->setState(rtc::ConnectionState::connected);
  EXPECT_EQ(calls->phase(), CallPhase::active);
  int notes = 0;
  QObject::connect(calls.get(), &CallController::changed, [&] { ++notes; });
  // Three seconds bring three ticks, one notification each, and a duration of "00:03".
  clk.advance(3000);
  EXPECT_EQ(notes, 3);
  EXPECT_EQ(calls->elapsed(), "00:03");
  // A failed connection hangs up with "failed".
  peer->setState(rtc::ConnectionState::failed);
  EXPECT_EQ(calls->endReason(), "failed");
  ASSERT_TRUE(waitUntil([&] { return !bodies("/calls/{id}/end").isEmpty(); }));
  EXPECT_EQ(bodies("/calls/{id}/end").last(), (QJsonObject{{"reason", "failed"}}));
}

TEST_F(CallsTest, CandidatesBeforeTheRemoteDescriptionWaitInOrder) {
  // The callee: the offer comes after two candidates.
  ring(3, false);
  // The call was never placed on the server, so the accept gets a prepared answer.
  server.fault("/api/v1/calls/3/accept", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
  run(calls->accept());
  ASSERT_EQ(calls->phase(), CallPhase::connecting);
  FakePeer* peer = pc();
  // The fake answers with a text that has an Opus format line, so the tuning of the answer can be
  // checked.
  peer->answerSdp = kOpusOffer;
  const auto candidate = [](const QString& text, QJsonValue index) {
    return QJsonObject{{"call_id", 3},
                       {"data", QJsonObject{{"type", "candidate"},
                                            {"candidate", text},
                                            {"sdpMid", QJsonValue::Null},
                                            {"sdpMLineIndex", index}}}};
  };
  run(calls->signal(candidate("c1", 0)));
  // The index 1.7 isn't whole; it is cut to 1, as checked below.
  run(calls->signal(candidate("c2", 1.7)));
  EXPECT_TRUE(peer->candidates.isEmpty());
  // From here on the log holds only what the offer sets off.
  engine.log->calls.clear();
  server.fault("/api/v1/calls/3/signal", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
  run(calls->signal({{"call_id", 3}, {"data", QJsonObject{{"type", "offer"}, {"sdp", kOpusOffer}}}}));
  const QStringList order =
      engine.log->calls.filter(QRegularExpression("Description|addCandidate|createAnswer"));
  // The queued candidates go in after the remote description, which they need, and before the
  // answer is made.
  EXPECT_EQ(order, (QStringList{"setRemoteDescription offer", "addCandidate c1", "addCandidate c2",
                                "createAnswer", "setLocalDescription answer"}));
  ASSERT_EQ(peer->candidates.size(), 2);
  EXPECT_EQ(peer->candidates[1].sdpMLineIndex, 1);
  EXPECT_EQ(peer->candidates[0].sdpMid, std::nullopt);
  // The answer went out after the senders were capped, tuned.
  const qsizetype capped = engine.log->calls.lastIndexOf(QRegularExpression(".*\\.setParameters"));
  // For the callee the caps come after the local description. If no sender had been capped, the
  // index would be -1 and this would fail.
  EXPECT_GT(capped, engine.log->calls.indexOf("setLocalDescription answer"));
  ASSERT_EQ(bodies("/calls/{id}/signal").size(), 1);
  EXPECT_EQ(bodies("/calls/{id}/signal")[0].value("data").toObject(),
            (QJsonObject{{"type", "answer"}, {"sdp", call_tune::tuneSdp(kOpusOffer)}}));
  // Later ones go straight in.
  run(calls->signal(candidate("c3", 0)));
  EXPECT_EQ(peer->candidates.size(), 3);
  // A "video" signal only rebuilds the screen.
  int notes = 0;
  QObject::connect(calls.get(), &CallController::changed, [&] { ++notes; });
  run(calls->signal({{"call_id", 3}, {"data", QJsonObject{{"type", "video"}}}}));
  // One notification and no change of phase: the signal carries nothing to negotiate.
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(calls->phase(), CallPhase::connecting);
}

TEST_F(CallsTest, TheAudioAnswerToAVideoCallOpensNoCamera) {
  ring(6, true);
  EXPECT_TRUE(calls->video());
  EXPECT_TRUE(owner->awake);
  EXPECT_EQ(owner->paused, 1);
  EXPECT_TRUE(waitUntil([&] { return owner->tones->played(kRingTone); }));
  // Vibration repeats while the phone rings, so more than one pulse is possible by now.
  EXPECT_GE(owner->feels, 1);
  server.fault("/api/v1/calls/6/accept", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
  // The argument turns the camera off for the answer, which makes this an audio call on alice's
  // side.
  run(calls->accept(false));
  EXPECT_EQ(calls->phase(), CallPhase::connecting);
  EXPECT_TRUE(tones().contains("stop " + kRingTone));
  ASSERT_EQ(engine.asked.size(), 1);
  EXPECT_EQ(engine.asked[0].value("video"), false);
  EXPECT_FALSE(calls->video());
  EXPECT_FALSE(calls->cameraOn());
  // Ringing as a video call kept the screen awake; answering without video has to release it at
  // once.
  EXPECT_FALSE(owner->awake);
  EXPECT_TRUE(calls->localStream()->videoTracks().isEmpty());
  ASSERT_EQ(paths("/calls/{id}/accept").size(), 1);
  // The body is empty, so the choice of audio isn't sent with the acceptance.
  EXPECT_EQ(bodies("/calls/{id}/accept")[0], QJsonObject());
}

// Each round runs an outgoing call up to its hang-up and an incoming one up to its refusal. For
// video the screen is held from the first ring through connecting and active, and let go as soon
// as the call ends, not after the ended screen.
TEST_F(CallsTest, KeepAwakeHoldsExactlyForALiveVideoCall) {
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "audio");
    place(video);
    EXPECT_EQ(owner->awake, video);
    run(calls->accepted({{"call_id", *calls->callId()}}));
    EXPECT_EQ(calls->phase(), CallPhase::connecting);
    EXPECT_EQ(owner->awake, video);
    pc()->setState(rtc::ConnectionState::connected);
    EXPECT_EQ(owner->awake, video);
    run(calls->hangUp());
    EXPECT_FALSE(owner->awake);
    clk.advance(CallController::kEndedHold);
    EXPECT_FALSE(owner->awake);
    // The bool adds 0 or 1, which gives the two rounds the ids 50 and 51.
    ring(50 + video, video);
    EXPECT_EQ(owner->awake, video);
    run(calls->decline());
    EXPECT_FALSE(owner->awake);
    clk.advance(CallController::kEndedHold);
    calls_->live.clear();
  }
}

TEST_F(CallsTest, ElapsedTime) {
  connect();
  // 247,000 ms are 4 minutes and 7 seconds, "04:07". From 3,600,000 ms on an hour part appears
  // without a leading zero, so 3,847,000 ms read "1:04:07".
  const QList<std::pair<qint64, QString>> cases = {
      {0, "00:00"},           {59'000, "00:59"},      {60'000, "01:00"},        {247'000, "04:07"},
      {3'600'000, "1:00:00"}, {3'847'000, "1:04:07"}, {36'000'000, "10:00:00"},
  };
  const qint64 from = *calls->started();
  for (const auto& [ms, text] : cases) {
    // Set from the recorded start rather than advanced, so each row stands on its own.
    clk.set(from + ms);
    EXPECT_EQ(calls->elapsed(), text) << ms;
  }
  run(calls->hangUp());
  EXPECT_EQ(calls->elapsed(), "");
}

// Counted from the first hang-up, the second call starts at 1000 ms and is hung up at 1600. It
// must still show as ended at 2200 and be idle by 3200, 1600 ms after its own ending. A timer left
// over from the first call would cut the second call or its ended screen short.
TEST_F(CallsTest, TheEndedTimerOfAnOldCallLeavesTheNextOneAlone) {
  place();
  run(calls->hangUp());
  clk.advance(1000);
  place();
  EXPECT_EQ(calls->phase(), CallPhase::outgoing);
  clk.advance(600);
  EXPECT_EQ(calls->phase(), CallPhase::outgoing);
  run(calls->hangUp());
  clk.advance(600);
  EXPECT_EQ(calls->phase(), CallPhase::ended) << "the first call's timer fired into the second ending";
  clk.advance(1000);
  EXPECT_EQ(calls->phase(), CallPhase::idle);
}

TEST_F(CallsTest, ACameraThatFailsLeavesAnAudioOnlyCall) {
  engine.failCamera = true;
  place(true);
  // The first request asks for camera and microphone; after it fails a second asks for the
  // microphone alone.
  ASSERT_EQ(engine.asked.size(), 2);
  EXPECT_EQ(engine.asked[1].value("video"), false);
  EXPECT_FALSE(calls->cameraOn());
  // It remains a video call, as bob can still send his picture; only alice's camera is off.
  EXPECT_TRUE(calls->video());
  EXPECT_TRUE(calls->localStream()->videoTracks().isEmpty());
  EXPECT_EQ(calls->localStream()->audioTracks().size(), 1);
}

TEST_F(CallsTest, Controls) {
  connect(true);
  const rtc::StreamPtr local = calls->localStream();
  calls->toggleMic();
  EXPECT_FALSE(calls->micOn());
  // Muting disables the track but keeps it, so it can be enabled again without opening the
  // microphone anew. The camera track isn't affected.
  EXPECT_FALSE(local->audioTracks().first()->enabled());
  EXPECT_TRUE(local->videoTracks().first()->enabled());
  calls->toggleCamera();
  EXPECT_FALSE(calls->cameraOn());
  EXPECT_FALSE(local->videoTracks().first()->enabled());
  run(calls->switchCamera());
  EXPECT_FALSE(calls->frontCamera());
  calls->toggleMic();
  EXPECT_TRUE(local->audioTracks().first()->enabled());
  run(calls->hangUp());
  // The choice of camera belongs to one call and goes back to the front one when it ends.
  EXPECT_TRUE(calls->frontCamera());
  EXPECT_EQ(engine.tracks.size(), 2);
  // Hanging up ends the tracks themselves, which releases both the microphone and the camera.
  EXPECT_TRUE(engine.allEnded());
  // On an audio call the camera button does nothing.
  clk.advance(CallController::kEndedHold);
  calls_->live.clear();
  connect(false);
  calls->toggleCamera();
  EXPECT_FALSE(calls->cameraOn());
}

TEST_F(CallsTest, BadEventsChangeNothing) {
  // Incoming calls that do not read are dropped.
  const QList<QJsonObject> incoming = {
      {{"call", QJsonObject{{"id", "9"}}}, {"caller", bob->toJson()}},
      {{"call", QJsonObject{}}, {"caller", bob->toJson()}},
      {{"call", 9}, {"caller", bob->toJson()}},
      {{"call", QJsonObject{{"id", 9}}}, {"caller", "bob"}},
      {{"call", QJsonObject{{"id", 9}}}},
      {{"call", QJsonObject{{"id", 9}}}, {"caller", QJsonObject{{"id", "not a number"}}}},
  };
  for (const QJsonObject& p : incoming) {
    calls->onIncoming(p);
    EXPECT_EQ(calls->phase(), CallPhase::idle) << QJsonDocument(p).toJson().toStdString();
  }
  processEvents(20ms);
  // These calls are dropped without a word to the server, unlike a readable call that comes while
  // busy, which is refused.
  EXPECT_TRUE(paths("/calls/{id}/end").isEmpty());
  EXPECT_EQ(owner->paused, 0);

  connect();
  const qint64 id = *calls->callId();
  engine.log->calls.clear();
  // The right id as text, the id of another call, and no id at all. An event must name the current
  // call by number, or an ending meant for another call could end this one.
  const QList<QJsonObject> events = {
      {{"call_id", QString::number(id)}, {"reason", "declined"}},
      {{"call_id", id + 1}, {"reason", "declined"}},
      {{"reason", "declined"}},
  };
  for (const QJsonObject& p : events) {
    calls->onEnded(p);
    calls->onHandled(p);
    calls->onAccepted(p);
    EXPECT_EQ(calls->phase(), CallPhase::active);
  }
  // The first entry would notify if its id were accepted as text. The others have the right id but
  // data that is no object, an unknown type, an SDP that is a number or missing, or a candidate
  // that isn't text.
  const QList<QJsonObject> signals_ = {
      {{"call_id", QString::number(id)}, {"data", QJsonObject{{"type", "video"}}}},
      {{"call_id", id}, {"data", "offer"}},
      {{"call_id", id}, {"data", QJsonObject{{"type", "mystery"}, {"sdp", "v=0"}}}},
      {{"call_id", id}, {"data", QJsonObject{{"type", "offer"}, {"sdp", 12}}}},
      {{"call_id", id}, {"data", QJsonObject{{"type", "answer"}}}},
      {{"call_id", id}, {"data", QJsonObject{{"type", "candidate"}, {"candidate", 5}}}},
  };
  int notes = 0;
  QObject::connect(calls.get(), &CallController::changed, [&] { ++notes; });
  for (const QJsonObject& p : signals_)
    run(calls->signal(p));
  EXPECT_EQ(notes, 0);
  // Bad signals are dropped before they reach the engine, so not one call is logged.
  EXPECT_TRUE(engine.log->calls.isEmpty()) << engine.log->calls.join(", ").toStdString();
}

TEST_F(CallsTest, ARefusedDescriptionEndsTheCallAsFailedAndARefusedCandidateDoesNot) {
  struct Case {
    const char* name;
    // Brings the call to where the refused signal arrives; answers its id.
    std::function<qint64()> arrange;
    QString type;
  };
  const QList<Case> cases = {
      {"the caller's answer",
       [&] {
         const qint64 id = place();
         run(calls->accepted({{"call_id", id}}));
         return id;
       },
       "answer"},
      {"the callee's offer",
       [&] {
         ring(41);
         server.fault("/api/v1/calls/41/accept", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
         run(calls->accept());
         return qint64(41);
       },
       "offer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qint64 id = c.arrange();
    ASSERT_EQ(calls->phase(), CallPhase::connecting);
    ASSERT_NE(pc(), nullptr);
    // A candidate the engine refuses is logged; the call goes on.
    pc()->refusedCandidate = "bad";
    const QJsonObject bad{{"type", "candidate"}, {"candidate", "bad"}, {"sdpMid", "0"}};
    run(calls->signal({{"call_id", id}, {"data", bad}}));
    EXPECT_EQ(calls->phase(), CallPhase::connecting);
    // Switched on only now, so the connection was set up normally and just the coming description
    // is refused.
    pc()->failNegotiation = true;
    const int ends = int(paths("/calls/{id}/end").size());
    run(calls->signal({{"call_id", id}, {"data", QJsonObject{{"type", c.type}, {"sdp", "v=0\r\n"}}}}));
    EXPECT_EQ(calls->phase(), CallPhase::ended);
    EXPECT_EQ(calls->endReason(), "failed");
    EXPECT_EQ(calls->peerConnection(), nullptr);
    // A failure found on this side has to be reported, or the other side would go on waiting for
    // the connection.
    ASSERT_TRUE(waitUntil([&] { return paths("/calls/{id}/end").size() == ends + 1; }));
    EXPECT_EQ(bodies("/calls/{id}/end").last(), (QJsonObject{{"reason", "failed"}}));
    clk.advance(CallController::kEndedHold);
  }
}

TEST_F(CallsTest, ACallThatDoesNotConnectInTimeFails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const QList<Case> cases = {
      {"caller",
       [&] {
         const qint64 id = place();
         run(calls->accepted({{"call_id", id}}));
       }},
      {"callee",
       [&] {
         ring(43);
         server.fault("/api/v1/calls/43/accept", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
         run(calls->accept());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_EQ(calls->phase(), CallPhase::connecting);
    const int ends = int(paths("/calls/{id}/end").size());
    // One millisecond short of the limit nothing may happen, and the next one ends the call, so
    // the limit is checked exactly.
    clk.advance(CallController::kConnectLimit - 1ms);
    EXPECT_EQ(calls->phase(), CallPhase::connecting);
    clk.advance(1ms);
    EXPECT_EQ(calls->phase(), CallPhase::ended);
    EXPECT_EQ(calls->endReason(), "failed");
    ASSERT_TRUE(waitUntil([&] { return paths("/calls/{id}/end").size() == ends + 1; }));
    EXPECT_EQ(bodies("/calls/{id}/end").last(), (QJsonObject{{"reason", "failed"}}));
    clk.advance(CallController::kEndedHold);
  }
  // A call that connected in time is not touched by the limit.
  connect();
  // Twice the limit passes; a timer still running after the call connected would have ended it.
  clk.advance(CallController::kConnectLimit * 2);
  EXPECT_EQ(calls->phase(), CallPhase::active);
}

TEST_F(CallsTest, AHangUpWhileTheMicrophoneOpensClosesItWhenItComes) {
  engine.mediaDelay = 500;
  // Not awaited, because start() now sleeps until this test moves the clock.
  detached(calls->start(appUser(*bob), true));
  EXPECT_EQ(calls->phase(), CallPhase::outgoing);
  run(calls->hangUp());
  EXPECT_EQ(calls->phase(), CallPhase::ended);
  clk.advance(500);
  // The stream arrives for a call that is already over. Both of its tracks must be ended, or the
  // microphone and camera would stay open with nothing on screen.
  ASSERT_TRUE(waitUntil(
      [&] { return engine.streams.size() == 1 && engine.tracks.size() == 2 && engine.allEnded(); }));
  EXPECT_EQ(calls->localStream(), nullptr);
  // The call was never placed, so there is nothing to end on the server either.
  EXPECT_TRUE(bodies("/calls").isEmpty());
  EXPECT_TRUE(paths("/calls/{id}/end").isEmpty());
  EXPECT_EQ(calls->endReason(), "hangup");
}

TEST_F(CallsTest, AHangUpWhileTheServerPlacesTheCallEndsIt) {
  // The server holds its answer back, so the hang-up falls between sending the request and
  // learning the id.
  server.fault("/api/v1/calls", Response::stall(), 1, "POST");
  detached(calls->start(appUser(*bob), false));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  run(calls->hangUp());
  // Only this answer gives the id 77. The hang-up couldn't name the call before, so start() has to
  // end it now or bob's phone would go on ringing.
  server.releaseStalled(
      Response::json(QJsonObject{{"call", QJsonObject{{"id", 77}}}, {"ice_servers", QJsonArray()}}));
  ASSERT_TRUE(waitUntil([&] { return !paths("/calls/{id}/end").isEmpty(); }));
  EXPECT_EQ(paths("/calls/{id}/end"), QStringList{"/calls/77/end"});
  EXPECT_EQ(bodies("/calls/{id}/end").first(), (QJsonObject{{"reason", ""}}));
  EXPECT_TRUE(waitUntil([&] { return !calls->callId(); }));
  // The answer came for a call already hung up, so no ringback starts and the ending stays as it
  // was.
  EXPECT_FALSE(owner->tones->played(kRingback));
  EXPECT_EQ(calls->phase(), CallPhase::ended);
  EXPECT_EQ(calls->endReason(), "hangup");
}

TEST_F(CallsTest, AnEndingDuringTheAnswerLeavesNoConnection) {
  struct Case {
    const char* name;
    std::function<void(qint64 id)> end;
    QString reason;
  };
  const QList<Case> cases = {
      {"call.ended",
       [&](qint64 id) {
         calls->onEnded({{"call_id", id}});
       },
       "hangup"},
      {"hang-up", [&](qint64) { run(calls->hangUp()); }, "hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine.mediaDelay = 500;
    // Emptied so that the counts below are those of this case alone.
    engine.streams.clear();
    engine.tracks.clear();
    ring(21);
    detached(calls->accept());
    // The phase changes at once, before the microphone opens, so the ending meets an answer that
    // is half done.
    EXPECT_EQ(calls->phase(), CallPhase::connecting);
    c.end(21);
    EXPECT_EQ(calls->phase(), CallPhase::ended);
    clk.advance(500);
    ASSERT_TRUE(waitUntil(
        [&] { return engine.streams.size() == 1 && engine.tracks.size() == 1 && engine.allEnded(); }));
    // After the wait for the microphone the answer must notice that the call is gone: it makes no
    // connection and sends no acceptance.
    EXPECT_TRUE(engine.peers.isEmpty());
    EXPECT_EQ(calls->peerConnection(), nullptr);
    EXPECT_TRUE(paths("/calls/{id}/accept").isEmpty());
    EXPECT_EQ(calls->endReason(), c.reason);
    clk.advance(CallController::kEndedHold);
  }
}

TEST_F(CallsTest, AnAcceptFailureEndsTheCallAsFailed) {
  ring(31);
  // The server does not know call 31: POST accept answers 404.
  run(calls->accept());
  EXPECT_EQ(calls->phase(), CallPhase::ended);
  EXPECT_EQ(calls->endReason(), "failed");
  EXPECT_EQ(calls->peerConnection(), nullptr);
  // Exactly one request to end the call, with no second one from the clean-up.
  ASSERT_EQ(paths("/calls/{id}/end"), QStringList{"/calls/31/end"});
  EXPECT_EQ(bodies("/calls/{id}/end").first(), (QJsonObject{{"reason", "failed"}}));
}

TEST_F(CallsTest, AnOfferThatFailsAfterTheCallEndedKeepsTheEnding) {
  const qint64 id = place();
  // The offer stays unanswered at the server, so its failure can be made to arrive after the call
  // has ended.
  server.fault("/api/v1/calls/{id}/signal", Response::stall(), 1, "POST");
  calls->onAccepted({{"call_id", id}});
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  calls->onEnded({{"call_id", id}, {"reason", "declined"}});
  server.releaseStalled(Response::error(404, "not found"));
  processEvents(50ms);
  // The late 404 belongs to a call that is over, so it neither replaces "declined" nor sends an
  // end.
  EXPECT_EQ(calls->endReason(), "declined");
  EXPECT_TRUE(paths("/calls/{id}/end").isEmpty());
  // The same failure on the live call hangs up with "failed".
  clk.advance(CallController::kEndedHold);
  calls_->live.clear();
  const qint64 next = place();
  server.fault("/api/v1/calls/{id}/signal", Response::error(500, "down"), 1, "POST");
  run(calls->accepted({{"call_id", next}}));
  EXPECT_EQ(calls->endReason(), "failed");
  // A count of 1 covers both calls, so it also shows that the declined one sent nothing later on.
  ASSERT_EQ(bodies("/calls/{id}/end").size(), 1);
  EXPECT_EQ(bodies("/calls/{id}/end").first(), (QJsonObject{{"reason", "failed"}}));
}

}  // namespace
