// Two accounts call each other over the test server on loopback with the
// GStreamer engine on test sources: alice is a real AppState, bob a second
// controller with his own client and event socket.

#include <gtest/gtest.h>

#include <QColor>

#include "calls/call_support.h"
#include "calls/call_tune.h"
#include "calls/rtc_gst.h"
#include "core/state_support.h"
#include "server/call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// Options for an engine that makes its own picture and tone, so no camera or microphone is needed.
// Playback is off, and the tests read the sound from the statistics instead.
rtc::GstOptions sources(const char* pattern, const char* wave) {
  rtc::GstOptions o;
  o.testSources = true;
  o.videoPattern = QLatin1String(pattern);
  o.audioWave = QLatin1String(wave);
  o.playAudio = false;
  return o;
}

// Encoding and colour conversion shift the values, so each channel may be off by up to 59. Against
// pure blue, (20, 10, 210) passes with differences of 20, 10 and 45.
bool near(QColor c, QColor want) {
  return std::abs(c.red() - want.red()) < 60 && std::abs(c.green() - want.green()) < 60 &&
         std::abs(c.blue() - want.blue()) < 60;
}

// Needs a frame that is not null, so callers first wait for one to arrive.
QColor middle(const QImage& frame) {
  return frame.pixelColor(frame.width() / 2, frame.height() / 2);
}

// The one-to-one video cap, and what RTP adds to the encoder's bits.
constexpr double kVideoCap = 600000;
// With the cap above, a measured rate may reach 600000 * 1.1 = 660000.
constexpr double kWireMargin = 1.1;

// Gives the level from the first incoming audio report that has one. Without a connection or such
// a report it gives -1, which fails a "greater than" check, so a surrounding waitUntil keeps
// trying.
double remoteLevel(const rtc::PeerPtr& pc) {
  if (!pc) return -1;
  for (const auto& r : run(pc->stats()))
    if (r.type == "inbound-rtp" && r.values.value("kind") == "audio" && r.values.contains("audioLevel"))
      return r.values.value("audioLevel").toDouble();
  return -1;
}

// Joins two controllers through the test server: alice's belongs to the AppState, bob's is built
// here with its own engine, client and socket. Call events and descriptions pass through the
// server, so a test acts on one side and waits for the other to follow.
class CallPairTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    calls = installCallRoutes(server);
    // Installed before make() builds alice's state. The patterns are read here, so a derived
    // fixture has to choose them in its constructor.
    call_engine::install(rtc::makeGstEngine(sources(patterns.first, "sine")));
    bobEngine = rtc::makeGstEngine(sources(patterns.second, "sine"));
    storeAccounts({accountOf(*alice)}, std::nullopt);
    loadAndConnect(make());
    // Built in order of need: the controller refers to the owner, and the socket to the owner's
    // client and the controller. TearDown takes them apart the other way round.
    bobOwner = std::make_unique<TestCallOwner>(std::make_shared<Api>(server.url(), bob->token), *bobEngine);
    bobCalls = std::make_unique<CallController>(*bobOwner);
    bobSocket = std::make_unique<CallSocket>(*bobOwner->client, *bobCalls);
    // Both ends must see the socket open. If a call started earlier, the event that rings bob
    // could be sent with nobody listening.
    ASSERT_TRUE(waitUntil([&] { return bobSocket->open() && server.socketCount(bob->id) == 1; }));
  }
  void TearDown() override {
    bobSocket.reset();
    bobCalls.reset();
    bobOwner.reset();
    StateFixture::TearDown();
    call_engine::install(nullptr);
  }

  // The JSON bodies posted to a route by either side, so a test that wants one sender's body has
  // to know whose it is.
  QList<QJsonObject> bodies(const QString& pattern) const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests("POST", "/api/v1" + pattern))
      out.append(r.object());
    return out;
  }

  // What alice's and bob's cameras show.
  std::pair<const char*, const char*> patterns{"red", "blue"};
  std::shared_ptr<CallData> calls;
  // Declared before the owner that refers to it, so it is destroyed after it.
  std::unique_ptr<rtc::Engine> bobEngine;
  std::unique_ptr<TestCallOwner> bobOwner;
  std::unique_ptr<CallController> bobCalls;
  std::unique_ptr<CallSocket> bobSocket;
};

TEST_F(CallPairTest, AliceAndBobSeeAndHearEachOther) {
  CallController& mine = state->calls();
  // Bob's screen is built on his own controller; alice's state only fills the second argument.
  CallOverlay bobScreen(*bobCalls, *state);
  run(mine.start(appUser(*bob), true));
  ASSERT_EQ(mine.phase(), CallPhase::outgoing);
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
  EXPECT_EQ(bobScreen.statusText(), "Incoming video call");
  EXPECT_EQ(bobCalls->peer()->id, alice->id);
  EXPECT_EQ(bobCalls->callId(), mine.callId());

  run(bobCalls->accept());
  ASSERT_TRUE(waitUntil([&] {
    return mine.phase() == CallPhase::active && bobCalls->phase() == CallPhase::active;
  })) << int(mine.phase())
      << " " << int(bobCalls->phase());

  // The offer that left is the tuned text.
  const QJsonObject offer = bodies("/calls/{id}/signal").first().value("data").toObject();
  ASSERT_EQ(offer.value("type"), "offer");
  EXPECT_TRUE(offer.value("sdp").toString().contains("maxaveragebitrate=24000"));
  // Tuning a text that is already tuned changes nothing, so equality here shows that the offer was
  // tuned before it left.
  EXPECT_EQ(call_tune::tuneSdp(offer.value("sdp").toString()), offer.value("sdp").toString());

  // Each remote surface shows the other's pattern; each side hears the other.
  ASSERT_TRUE(waitUntil(
      [&] { return !mine.remoteSurface().frame().isNull() && !bobCalls->remoteSurface().frame().isNull(); }));
  // Waits for the colour and not merely for a frame. The sides are crossed: alice sees bob's blue,
  // bob sees alice's red.
  ASSERT_TRUE(waitUntil([&] {
    return near(middle(mine.remoteSurface().frame()), Qt::blue) &&
           near(middle(bobCalls->remoteSurface().frame()), Qt::red);
  }));
  EXPECT_TRUE(near(middle(mine.localSurface().frame()), Qt::red));
  ASSERT_TRUE(waitUntil([&] { return remoteLevel(mine.peerConnection()) > 0.25; }));
  ASSERT_TRUE(waitUntil([&] { return remoteLevel(bobCalls->peerConnection()) > 0.25; }));

  // Alice ends: the server hears an empty reason, bob ends "hangup".
  const rtc::StreamPtr aliceLocal = mine.localStream(), bobLocal = bobCalls->localStream();
  const rtc::PeerPtr alicePc = mine.peerConnection(), bobPc = bobCalls->peerConnection();
  run(mine.hangUp());
  ASSERT_EQ(bodies("/calls/{id}/end").size(), 1);
  EXPECT_EQ(bodies("/calls/{id}/end").first(), (QJsonObject{{"reason", ""}}));
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::ended; }));
  EXPECT_EQ(bobCalls->endReason(), "hangup");
  EXPECT_EQ(mine.endReason(), "hangup");
  // Both controllers run on the same test clock, so one step ends the hold on both sides.
  clock.advance(CallController::kEndedHold);
  EXPECT_EQ(mine.phase(), CallPhase::idle);
  EXPECT_EQ(bobCalls->phase(), CallPhase::idle);
  for (const rtc::StreamPtr& s : {aliceLocal, bobLocal}) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->tracks().isEmpty()) << "the stream was disposed";
  }
  EXPECT_EQ(alicePc->connectionState(), rtc::ConnectionState::closed);
  EXPECT_EQ(bobPc->connectionState(), rtc::ConnectionState::closed);
  EXPECT_EQ(mine.remoteSurface().source(), nullptr);
  EXPECT_EQ(mine.localSurface().source(), nullptr);

  // The finished call is in the history of both.
  const QList<CallRecord> history = run(state->api->calls());
  ASSERT_EQ(history.size(), 1);
  EXPECT_TRUE(history.first().video);
}

TEST_F(CallPairTest, ADescriptionTheEngineRefusesEndsTheCallAsFailedOnBothSides) {
  // Without a mid on its second m-line webrtcbin refuses the text.
  const auto noSecondMid = [](QString sdp) {
    // The search resumes two characters past the first "m=", so it finds the second one.
    const qsizetype second = sdp.indexOf("m=", sdp.indexOf("m=") + 2);
    const qsizetype mid = sdp.indexOf("a=mid:", second);
    // Removes the whole line with its line break. For "a=mid:1" at position 500 the break is at
    // 507, and 507 + 2 - 500 = 9 characters go.
    return sdp.remove(mid, sdp.indexOf("\r\n", mid) + 2 - mid);
  };
  struct Case {
    const char* name;
    QString type;  // the description that arrives refused
  };
  const QList<Case> cases = {{"bob refuses the offer", "offer"}, {"alice refuses the answer", "answer"}};
  CallController& mine = state->calls();
  CallOverlay aliceScreen(mine, *state), bobScreen(*bobCalls, *state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay sees each signal on its way through the server. Only the description of the type
    // under test is damaged; the rest passes unchanged.
    calls->relay = [&](int, QJsonObject data) {
      if (data.value("type") == c.type) data["sdp"] = noSecondMid(data.value("sdp").toString());
      return data;
    };
    run(mine.start(appUser(*bob), true));
    ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
    run(bobCalls->accept());
    // The process clock stands still: no time limit ends these calls.
    ASSERT_TRUE(
        waitUntil([&] { return mine.phase() == CallPhase::ended && bobCalls->phase() == CallPhase::ended; }))
        << int(mine.phase()) << " " << int(bobCalls->phase());
    EXPECT_EQ(mine.endReason(), "failed");
    EXPECT_EQ(bobCalls->endReason(), "failed");
    EXPECT_EQ(aliceScreen.statusText(), "Call failed");
    EXPECT_EQ(bobScreen.statusText(), "Call failed");
    // The server must have dropped the call too, or the next round would start with one still
    // live.
    EXPECT_TRUE(calls->live.empty());
    // Takes both sides from ended back to idle for the next case.
    clock.advance(CallController::kEndedHold);
  }
}

// Both cameras show the test card, a picture that fills the cap.
class CallPairCardTest : public CallPairTest {
 protected:
  // Set in the constructor because SetUp reads the patterns when it makes the engines.
  CallPairCardTest() { patterns = {"smpte", "smpte"}; }
};

TEST_F(CallPairCardTest, TheVideoOnTheWireHoldsItsCapEachWay) {
  CallController& mine = state->calls();
  run(mine.start(appUser(*bob), true));
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
  run(bobCalls->accept());
  ASSERT_TRUE(waitUntil(
      [&] { return mine.phase() == CallPhase::active && bobCalls->phase() == CallPhase::active; }));
  ASSERT_TRUE(waitUntil(
      [&] { return !mine.remoteSurface().frame().isNull() && !bobCalls->remoteSurface().frame().isNull(); }));
  for (CallController* side : {&mine, bobCalls.get()}) {
    // Measured over five seconds on each receiver, so both directions are covered.
    const double rate = receivedVideoRate(side->peerConnection(), 5s);
    EXPECT_LE(rate, kVideoCap * kWireMargin) << rate;
    // The busiest stream is the video: the audio stays below a tenth of this cap.
    EXPECT_GT(rate, kVideoCap / 10) << rate;
  }
}

// Bob answers alice's video call with "Audio": it is an audio call on both
// sides. Alice's camera goes off, her screen shows bob's avatar, and no video
// reaches bob; they still hear each other.
TEST_F(CallPairTest, AnAudioAnswerMakesItAnAudioCallOnBothSides) {
  CallController& mine = state->calls();
  CallOverlay aliceScreen(mine, *state);
  run(mine.start(appUser(*bob), true));
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
  ASSERT_TRUE(mine.video());
  run(bobCalls->accept(false));
  ASSERT_TRUE(waitUntil(
      [&] { return mine.phase() == CallPhase::active && bobCalls->phase() == CallPhase::active; }));
  // Waited for separately, since alice's side turns to audio only when it has learned how bob
  // answered.
  ASSERT_TRUE(waitUntil([&] { return !mine.video(); }));
  EXPECT_FALSE(mine.cameraOn());
  EXPECT_FALSE(bobCalls->video());
  ASSERT_NE(mine.localStream(), nullptr);
  EXPECT_TRUE(mine.localStream()->videoTracks().isEmpty());
  // A sender may remain without a track. What must not remain is one that still carries video.
  for (const rtc::SenderPtr& sender : mine.peerConnection()->senders())
    EXPECT_FALSE(sender->track() && sender->track()->kind() == "video");
  EXPECT_EQ(aliceScreen.localView(), nullptr);
  // The avatar fades in, so its full opacity is waited for.
  EXPECT_TRUE(waitUntil([&] { return aliceScreen.avatarOpacity() == 1; }));
  EXPECT_EQ(aliceScreen.statusText(), mine.elapsed());
  ASSERT_TRUE(waitUntil([&] { return remoteLevel(mine.peerConnection()) > 0.25; }));
  ASSERT_TRUE(waitUntil([&] { return remoteLevel(bobCalls->peerConnection()) > 0.25; }));
  // The busiest stream bob receives is the sound, well below a video's rate.
  const double rate = receivedVideoRate(bobCalls->peerConnection(), 2s);
  // The limit is 60000, the same line that the cap test uses to tell video from sound.
  EXPECT_LT(rate, kVideoCap / 10) << rate;
  EXPECT_TRUE(bobCalls->remoteSurface().frame().isNull());
  run(mine.hangUp());
}

TEST_F(CallPairTest, BobDeclinesAndAliceSeesItAndABusyBobRefusesOthers) {
  CallController& mine = state->calls();
  run(mine.start(appUser(*bob), false));
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
  // A second caller finds bob busy.
  auto carolApi = std::make_shared<Api>(server.url(), server.store().addUser("carol", "pw", "Carol").token);
  // Carol needs only a client, because the server refuses her call before there is anything for a
  // controller to do.
  EXPECT_THROW(run(carolApi->startCall(bob->id, false)), ApiException);
  run(bobCalls->decline());
  ASSERT_TRUE(waitUntil([&] { return mine.phase() == CallPhase::ended; }));
  EXPECT_EQ(mine.endReason(), "declined");
  EXPECT_EQ(CallOverlay::endText(mine.endReason()), "Call declined");
  // The two sides record different reasons: the one who declines ends locally as "hangup", while
  // the caller is told "declined".
  EXPECT_EQ(bobCalls->endReason(), "hangup");
}

TEST_F(CallPairTest, AnUnansweredCallEndsAsMissedOnBothSides) {
  // Set before the call starts, so that it applies to this call.
  calls->ringTimeoutMs = 30'000;
  CallController& mine = state->calls();
  run(mine.start(appUser(*bob), false));
  ASSERT_TRUE(waitUntil([&] { return bobCalls->phase() == CallPhase::incoming; }));
  // Moves the test clock by the full ring timeout, so the test does not wait thirty real seconds.
  clock.advance(30'000);
  ASSERT_TRUE(
      waitUntil([&] { return mine.phase() == CallPhase::ended && bobCalls->phase() == CallPhase::ended; }));
  EXPECT_EQ(mine.endReason(), "missed");
  EXPECT_EQ(bobCalls->endReason(), "missed");
  EXPECT_EQ(CallOverlay::endText(mine.endReason()), "No answer");
}

}  // namespace
