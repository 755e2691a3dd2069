// A group call over the test server on loopback with the GStreamer engine on
// test sources: alice is a real AppState, bob, carol and dan controllers with
// their own clients and event sockets. Each member's camera shows its own
// pattern; bob and carol send a sine, dan silence.

#include <gtest/gtest.h>

#include <QColor>

#include "calls/group_support.h"
#include "calls/rtc_gst.h"
#include "core/state_support.h"
#include "server/call_routes.h"
#include "server/group_call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// Returns a maker and not an engine, so the engine is built when its owner asks for one. The texts
// are copied into the closure and do not depend on the caller's pointers.
TestGroupOwner::RtcMaker sources(const char* pattern, const char* wave) {
  return [pattern = QString::fromLatin1(pattern), wave = QString::fromLatin1(wave)] {
    rtc::GstOptions o;
    o.testSources = true;
    o.videoPattern = pattern;
    o.audioWave = wave;
    o.playAudio = false;
    return std::shared_ptr<rtc::Engine>(rtc::makeGstEngine(o));
  };
}

// Allows each channel to be off by up to 59, because colours shift when video is encoded. Against
// red (255, 0, 0), the colour (200, 40, 30) passes with differences of 55, 40 and 30, while (190,
// 0, 0) fails with 65.
bool near(QColor c, QColor want) {
  return std::abs(c.red() - want.red()) < 60 && std::abs(c.green() - want.green()) < 60 &&
         std::abs(c.blue() - want.blue()) < 60;
}

// What a member's engine shows of another.
QImage frameOf(const GroupCallController& calls, qint64 peer) {
  // A null image stands for no engine, no surface or no frame yet. Callers that poll can then
  // simply try again.
  if (!calls.engine()) return {};
  const rtc::VideoSurface* s = calls.engine()->surfaceOf(peer);
  return s ? s->frame() : QImage();
}

// Compares the centre pixel only, which is enough for the single-colour patterns and avoids the
// edges.
bool shows(const GroupCallController& calls, qint64 peer, QColor colour) {
  const QImage f = frameOf(calls, peer);
  return !f.isNull() && near(f.pixelColor(f.width() / 2, f.height() / 2), colour);
}

// The level of the first incoming audio stream that reports one, or -1 when there is no link or no
// such report yet. As -1 lies below every threshold used here, a polling caller keeps waiting.
double heard(const GroupCallController& calls, qint64 peer) {
  const rtc::PeerPtr pc = calls.engine() ? calls.engine()->peerOf(peer) : nullptr;
  if (!pc) return -1;
  for (const auto& r : run(pc->stats()))
    if (r.type == "inbound-rtp" && r.values.value("kind") == "audio" && r.values.contains("audioLevel"))
      return r.values.value("audioLevel").toDouble();
  return -1;
}

// The order of the fields matters: the controller uses the owner, and the socket uses the owner's
// client and the controller. They are built in that order and destroyed in reverse, so the socket
// stops before the controller it feeds.
struct Member {
  Member(TestServer& server, test::User& u, TestGroupOwner::RtcMaker rtc)
      : owner(std::make_shared<Api>(server.url(), u.token), std::move(rtc), appUser(u)),
        calls(owner),
        socket(*owner.client, calls) {}
  TestGroupOwner owner;
  GroupCallController calls;
  GroupSocket socket;
};

class GroupMeshTest : public StateFixture {
 protected:
  // The red source is installed before make() creates the AppState, so that alice's engine uses
  // it. The other members get their sources through their own owners.
  void SetUp() override {
    StateFixture::SetUp();
    installCallRoutes(server);
    data = installGroupCallRoutes(server);
    carol = &server.store().addUser("carol", "secret", "Carol King");
    dan = &server.store().addUser("dan", "secret", "Dan Ford");
    chat = &server.store().addChat("group", {alice->id, bob->id, carol->id, dan->id}, "Hikers");
    group_media::install(sources("red", "sine"));
    storeAccounts({accountOf(*alice)}, std::nullopt);
    loadAndConnect(make());
    bobSide = std::make_unique<Member>(server, *bob, sources("blue", "sine"));
    carolSide = std::make_unique<Member>(server, *carol, sources("green", "sine"));
    danSide = std::make_unique<Member>(server, *dan, sources("white", "silence"));
    // A ring or state sent before a member's socket is open would not reach that member, so no
    // test starts until all three are connected.
    ASSERT_TRUE(waitUntil([&] {
      return bobSide->socket.open() && carolSide->socket.open() && danSide->socket.open() &&
             server.socketCount(dan->id) == 1;
    }));
  }
  // Everyone leaves while the server and all clients still exist. The null checks cover a SetUp
  // that stopped half way. The installed source is cleared last, after the base fixture has
  // finished with the state.
  void TearDown() override {
    for (auto* m : {bobSide.get(), carolSide.get(), danSide.get()})
      if (m) run(m->calls.leave());
    if (state) run(state->groupCalls().leave());
    bobSide.reset();
    carolSide.reset();
    danSide.reset();
    StateFixture::TearDown();
    group_media::install(nullptr);
  }
  // Moves the process clock so that the speaking polls run.
  bool pollUntil(const std::function<bool()>& pred) {
    return advanceUntil(pred, GroupCallController::kSpeakingPeriod, 200);
  }

  std::shared_ptr<GroupCallData> data;
  test::User *carol = nullptr, *dan = nullptr;
  test::Chat* chat = nullptr;
  std::unique_ptr<Member> bobSide, carolSide, danSide;
};

// Grows the call from one member to four and back to three, checking picture, sound, upload share
// and links at each size. Each member has its own colour, so a stream shown under the wrong member
// would be noticed.
TEST_F(GroupMeshTest, ThreeMembersSeeAndHearEachOtherAndAFourthSharesTheUpload) {
  GroupCallController& mine = state->groupCalls();
  run(mine.join(chat->id, true));
  ASSERT_TRUE(mine.callId());
  // The others hear the ring and see the call.
  ASSERT_TRUE(waitUntil([&] { return bobSide->calls.ringing() && carolSide->calls.ringing(); }));
  EXPECT_EQ(bobSide->calls.ringTitle(), "Hikers");
  run(bobSide->calls.join(chat->id, true));
  EXPECT_FALSE(bobSide->calls.ringing());
  run(carolSide->calls.join(chat->id, true));
  GroupCallController* all[] = {&mine, &bobSide->calls, &carolSide->calls};
  ASSERT_TRUE(waitUntil([&] {
    return shows(mine, bob->id, Qt::blue) && shows(mine, carol->id, Qt::green) &&
           shows(bobSide->calls, alice->id, Qt::red) && shows(bobSide->calls, carol->id, Qt::green) &&
           shows(carolSide->calls, alice->id, Qt::red) && shows(carolSide->calls, bob->id, Qt::blue);
  }));
  // In a mesh each member links directly to all the others, so three members have two links each.
  for (GroupCallController* c : all)
    EXPECT_EQ(c->linked().size(), 2);
  // Above 0.25 means a real tone has arrived. The -1 for a missing report and the level of silence
  // both stay below it.
  ASSERT_TRUE(waitUntil([&] {
    return heard(mine, bob->id) > 0.25 && heard(mine, carol->id) > 0.25 &&
           heard(bobSide->calls, alice->id) > 0.25 && heard(carolSide->calls, bob->id) > 0.25;
  }));

  // Dan, silent, makes four; each sender shares the upload by three.
  run(danSide->calls.join(chat->id, true));
  ASSERT_TRUE(
      waitUntil([&] { return shows(mine, dan->id, Qt::white) && shows(danSide->calls, bob->id, Qt::blue); }));
  // Polled as a whole, because the four controllers learn of dan at different times. Each must end
  // with three links and a video bitrate of 300000 on every one of them.
  ASSERT_TRUE(waitUntil([&] {
    for (GroupCallController* c : {&mine, &bobSide->calls, &carolSide->calls, &danSide->calls}) {
      if (c->linked().size() != 3 || c->engine()->shareCount() != 3) return false;
      for (qint64 peer : c->linked())
        if (rtc::gst::probe(*c->engine()->peerOf(peer)).value("video.bitrate").toInt() != 300000)
          return false;
    }
    return true;
  }));
  // The smaller share also reduces the picture size, which is seen at the receiver only once the
  // sender's change has come through.
  ASSERT_TRUE(waitUntil([&] { return frameOf(mine, bob->id).size() == QSize(426, 240); }))
      << frameOf(mine, bob->id).width();
  EXPECT_TRUE(waitUntil([&] { return frameOf(danSide->calls, alice->id).size() == QSize(426, 240); }));

  // Speaking: the sine members, not the silent one.
  ASSERT_TRUE(pollUntil([&] {
    const QSet<qint64>& s = mine.speaking();
    // The entry 0 stands for this side's own microphone, not for a user id. Alice sends a sine
    // too, so it has to be present.
    return s.contains(bob->id) && s.contains(carol->id) && s.contains(0);
  }));
  // Dan is linked and his audio is polled like the others', so his absence comes from his silence.
  EXPECT_FALSE(mine.speaking().contains(dan->id));

  // Carol leaves: the others close her link.
  run(carolSide->calls.leave());
  // The others are not told directly but learn from the server that she has gone, hence the wait.
  ASSERT_TRUE(waitUntil([&] {
    return !mine.hasLink(carol->id) && !bobSide->calls.hasLink(carol->id) &&
           !danSide->calls.hasLink(carol->id);
  }));
  EXPECT_EQ(mine.linked().size(), 2);
  // The list of people includes alice herself while the links do not: three people, two links.
  EXPECT_EQ(mine.current()->people.size(), 3);
}

// Uses a separate chat with two new users, so alice and the other fixture members take no part and
// each side has exactly one link.
TEST_F(GroupMeshTest, ALinkOfTwoTestCardsHoldsItsVideoCapOnTheWire) {
  test::User& erin = server.store().addUser("erin", "secret", "Erin Fox");
  test::User& finn = server.store().addUser("finn", "secret", "Finn Hale");
  const test::Chat& pair = server.store().addChat("group", {erin.id, finn.id}, "Pair");
  Member erinSide(server, erin, sources("smpte", "sine"));
  Member finnSide(server, finn, sources("smpte", "sine"));
  ASSERT_TRUE(waitUntil([&] { return erinSide.socket.open() && finnSide.socket.open(); }));
  run(erinSide.calls.join(pair.id, true));
  run(finnSide.calls.join(pair.id, true));
  // Waits for a first frame in both directions, so that the time needed to connect does not lower
  // the measured rates.
  ASSERT_TRUE(waitUntil(
      [&] { return !frameOf(erinSide.calls, finn.id).isNull() && !frameOf(finnSide.calls, erin.id).isNull(); }));
  // One link each, so the cap is the one for a share count of 1.
  const int cap = groupLimit(1).video;
  // Pairs each side with the member it receives from. The rate is taken at the receiver, so it
  // shows what was really sent and not just what was configured.
  for (auto [side, peer] : {std::pair{&erinSide, finn.id}, std::pair{&finnSide, erin.id}}) {
    const double rate = receivedVideoRate(side->calls.engine()->peerOf(peer), 5s);
    // Allows a tenth over the cap, as a measured rate varies. The lower bound of a tenth of the
    // cap keeps a stalled stream, which would measure near 0, from passing as within the limit.
    EXPECT_LE(rate, cap * 1.1) << rate;
    EXPECT_GT(rate, cap / 10) << rate;
  }
  // These two are local to the test and unknown to TearDown, so they have to leave here before
  // they are destroyed.
  run(erinSide.calls.leave());
  run(finnSide.calls.leave());
}

}  // namespace
