// The group engine on the fake WebRTC engine: the per-link caps, the camera
// put on every link without a new offer, speaking from the statistics, and
// the links map under replacement and closing.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "calls/group_support.h"
#include "calls/video_view.h"
#include "server/call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// The engine runs without a controller: the tests call link, offer and answer themselves and read
// the outcome from the fake peers and the shared call log.
class GroupEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    calls = installCallRoutes(server);
    // One ICE server is set up, so a link that takes its list from the server can be told by a
    // list of size 1.
    calls->ice = QJsonArray{QJsonObject{{"urls", "stun:stun.example.org:3478"}}};
    alice = &server.store().addUser("alice", "pw", "Alice Moss");
    owner = std::make_unique<TestGroupOwner>(std::make_shared<Api>(server.url(), alice->token), borrow(fake),
                                             std::nullopt);
    engine = owner->makeEngine();
  }
  // The engine was built with a reference to its owner, so it is closed and dropped while the
  // owner is alive. The last turn of the event loop lets queued work finish.
  void TearDown() override {
    if (engine) run(engine->close());
    engine.reset();
    processEvents(10ms);
  }

  GroupLinkPtr link(qint64 peer) {
    // A list that is not empty keeps link from asking the server for one. The three callbacks may
    // be null.
    const QList<QVariantMap> ice{QVariantMap{{"urls", "stun:a"}}};
    return run(engine->link(peer, ice, nullptr, nullptr, nullptr));
  }
  FakePeer* peer(qint64 id) const { return static_cast<FakePeer*>(engine->peerOf(id).get()); }
  static std::shared_ptr<FakeTransceiver> video(FakePeer* pc) {
    for (const auto& t : pc->fakeTransceivers)
      if (t->kind() == "video") return t;
    return nullptr;
  }

  TestServer server;
  std::shared_ptr<CallData> calls;
  test::User* alice = nullptr;
  FakeEngine fake;
  std::unique_ptr<TestGroupOwner> owner;
  std::shared_ptr<WebRtcGroupEngine> engine;
};

// The caps are 900000 shared by the links and held between 150000 and 600000: three links get
// 300000, one gets 600000 and not 900000, and seven get 150000 and not 128571. Counts below 1 are
// treated as 1.
TEST(GroupLimitTest, VideoCapAndScaleByLinkCount) {
  const struct {
    int n;
    int video;
    double scale;
  } cases[] = {{1, 600000, 1.0}, {2, 450000, 1.0}, {3, 300000, 1.5}, {4, 225000, 2.0}, {5, 180000, 2.0},
               {6, 150000, 2.0}, {7, 150000, 2.0}, {0, 600000, 1.0}, {-2, 600000, 1.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(groupLimit(c.n).video, c.video) << c.n;
    EXPECT_EQ(groupLimit(c.n).scale, c.scale) << c.n;
  }
}

TEST_F(GroupEngineTest, SharedBandwidthCapsEverySenderOfEveryLink) {
  EXPECT_TRUE(run(engine->open(true)));
  link(5);
  link(6);
  run(engine->linkOf(5)->offer());
  run(engine->linkOf(6)->offer());
  // The count passed in decides, not the number of open links: two are open, yet 3 gives them the
  // cap for three, 300000 with a scale of 1.5.
  for (int n : {0, -2, 3}) {
    run(engine->shareBandwidth(n));
    EXPECT_EQ(engine->shareCount(), n > 0 ? n : 1);
    for (qint64 id : {5, 6}) {
      for (const auto& t : peer(id)->fakeTransceivers) {
        const auto& e = t->fakeSender->params.encodings.first();
        if (t->kind() == "audio") {
          EXPECT_EQ(e.maxBitrate, kGroupAudioBitrate);
        } else {
          EXPECT_EQ(e.maxBitrate, groupLimit(n).video) << n;
          EXPECT_EQ(e.scaleResolutionDownBy, groupLimit(n).scale) << n;
        }
      }
    }
  }
}

TEST_F(GroupEngineTest, ACameraTurnedOnLaterGoesOnEveryLinkWithoutANewOffer) {
  fake.videoCodecs = {{"video/VP8", 90000, 0, {}}, {"video/H264", 90000, 0, {}}};
  EXPECT_FALSE(run(engine->open(false)));
  EXPECT_EQ(engine->micTrack()->kind(), "audio");
  link(5);
  link(6);
  run(engine->linkOf(5)->offer());
  run(engine->linkOf(6)->offer());
  // The offer already reserves a two-way video section with an empty sender, so a later track can
  // be put into it without negotiating again.
  for (qint64 id : {5, 6}) {
    ASSERT_NE(video(peer(id)), nullptr) << "the offer holds a video section";
    EXPECT_EQ(video(peer(id))->direction(), rtc::Direction::sendrecv);
    EXPECT_EQ(video(peer(id))->fakeSender->track(), nullptr);
    EXPECT_TRUE(video(peer(id))->preferences.isEmpty()) << "no track, so no codec order";
  }
  EXPECT_EQ(engine->view(0), nullptr);
  EXPECT_FALSE(engine->hasPicture(0));

  // The log is emptied so that the counts below cover setCamera alone.
  fake.log->calls.clear();
  EXPECT_TRUE(run(engine->setCamera(true)));
  EXPECT_EQ(fake.log->calls.count("getUserMedia"), 1);
  EXPECT_EQ(fake.log->calls.count("createOffer"), 0);
  for (qint64 id : {5, 6}) {
    EXPECT_EQ(video(peer(id))->fakeSender->track(), engine->cameraTrack());
    // shareBandwidth was not called, so the share count is still 1 and both links get the full
    // 600000.
    EXPECT_EQ(video(peer(id))->fakeSender->params.encodings.first().maxBitrate, groupLimit(1).video);
  }
  QVariantMap asked = fake.asked.last().value("video").toMap();
  EXPECT_EQ(asked.value("width"), 640);
  EXPECT_EQ(asked.value("height"), 360);
  EXPECT_EQ(asked.value("frameRate"), 24);
  EXPECT_EQ(asked.value("facingMode"), "user");

  // Again: no second request, the track goes out once more.
  EXPECT_TRUE(run(engine->setCamera(true)));
  EXPECT_EQ(fake.log->calls.count("getUserMedia"), 1);
  std::unique_ptr<VideoView> own(engine->view(0));
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->mirror());
  EXPECT_TRUE(engine->hasPicture(0));

  // Off: every sender goes empty and the track ends.
  const rtc::TrackPtr camera = engine->cameraTrack();
  EXPECT_FALSE(run(engine->setCamera(false)));
  EXPECT_TRUE(camera->ended());
  for (qint64 id : {5, 6})
    EXPECT_EQ(video(peer(id))->fakeSender->track(), nullptr);
}

TEST_F(GroupEngineTest, ACameraThatFailsAnswersFalseAndLeavesTheLinks) {
  run(engine->open(false));
  link(5);
  run(engine->linkOf(5)->offer());
  fake.failCamera = true;
  // With the log emptied here, a replaceTrack in it could come just from the failed attempt, which
  // must leave the senders as they are.
  fake.log->calls.clear();
  EXPECT_FALSE(run(engine->setCamera(true)));
  EXPECT_FALSE(fake.log->calls.join(' ').contains("replaceTrack"));
  EXPECT_EQ(engine->cameraTrack(), nullptr);
}

TEST_F(GroupEngineTest, AnAnswerSendsTheMicAndCameraOnTheOfferedSections) {
  run(engine->open(true));
  link(7);
  FakePeer* pc = peer(7);
  // The offer text below holds no media sections, so the ones to be answered are added by hand,
  // audio at index 0 and video at index 1.
  pc->add("audio", nullptr);
  pc->add("video", nullptr);
  const QString sdp = run(engine->linkOf(7)->answer("v=0\r\n"));
  EXPECT_EQ(pc->remote->type, "offer");
  EXPECT_EQ(pc->local->type, "answer");
  EXPECT_EQ(pc->local->sdp, sdp);
  EXPECT_EQ(pc->fakeTransceivers[0]->fakeSender->track(), engine->micTrack());
  EXPECT_EQ(pc->fakeTransceivers[1]->fakeSender->track(), engine->cameraTrack());
}

TEST_F(GroupEngineTest, SpeakingReadsTheLevelsOfEveryLink) {
  run(engine->open(false));
  EXPECT_TRUE(run(engine->speaking()).isEmpty()) << "no links: nobody";
  link(7);
  link(8);
  // The levels lie on both sides of the threshold: 0.02 counts as speech and 0.01 does not. The
  // "0.9" is a string and is passed over, or link 8 would be speaking too. The media-source entry
  // is this user's own mic, reported as id 0; with the mic off it drops out although the scripted
  // level stays at 0.5.
  peer(7)->scriptedStats = {
      {"in", "inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.02}}},
      {"src", "media-source", {{"mediaType", "audio"}, {"audioLevel", 0.5}}},
  };
  peer(8)->scriptedStats = {{"in", "inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.01}}},
                            {"text", "inbound-rtp", {{"kind", "audio"}, {"audioLevel", "0.9"}}}};
  EXPECT_EQ(run(engine->speaking()), (QSet<qint64>{7, 0}));
  run(engine->setMic(false));
  EXPECT_EQ(run(engine->speaking()), (QSet<qint64>{7}));
  // A link whose statistics fail counts as silent, and the error does not leave speaking().
  peer(7)->failStats = true;
  EXPECT_TRUE(run(engine->speaking()).isEmpty());
}

TEST_F(GroupEngineTest, AReplacedLinkClosedLateLeavesItsSuccessorMapped) {
  run(engine->open(false));
  int changes = 0;
  const GroupLinkPtr first = run(engine->link(5, {}, nullptr, nullptr, [&] { ++changes; }));
  // An empty list asks the server for its ICE servers.
  EXPECT_EQ(server.requests("GET", "/api/v1/calls/config").size(), 1);
  EXPECT_EQ(
      static_cast<FakePeer*>(engine->peerOf(5).get())->configuration.value("iceServers").toList().size(), 1);
  const GroupLinkPtr second = link(5);
  EXPECT_EQ(engine->linkOf(5), second);
  // The first link has already lost its place under id 5. Its close may take out the map entry
  // just when that entry is still itself; removing by id alone would cut off the second link.
  run(first->close());
  EXPECT_EQ(engine->linkOf(5), second);
  EXPECT_EQ(engine->peers(), QList<qint64>{5});
  run(second->close());
  const int closes = fake.log->calls.count("close");
  run(second->close());
  EXPECT_EQ(fake.log->calls.count("close"), closes) << "a second close does nothing";
  EXPECT_TRUE(engine->peers().isEmpty());
}

TEST_F(GroupEngineTest, ARemoteVideoTrackGivesAPictureForGood) {
  run(engine->open(false));
  int changes = 0;
  bool failed = false;
  QList<QJsonObject> sent;
  const QList<QVariantMap> ice{QVariantMap{{"urls", "stun:a"}}};
  run(engine->link(
      5, ice, [&](QJsonObject c) { sent.append(c); }, [&] { failed = true; }, [&] { ++changes; }));
  FakePeer* pc = peer(5);
  EXPECT_FALSE(engine->hasPicture(5));
  EXPECT_EQ(engine->view(5), nullptr);
  auto track = std::make_shared<FakeTrack>("video", "remote-cam");
  emit pc->track(rtc::TrackEvent{track, {}});
  EXPECT_TRUE(engine->hasPicture(5));
  std::unique_ptr<VideoView> view(engine->view(5));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->mirror());
  EXPECT_EQ(changes, 1);
  // An empty candidate marks the end of gathering and is not passed on, so the two signals give
  // one message.
  emit pc->iceCandidate(rtc::IceCandidate{QString(), std::nullopt, std::nullopt});
  emit pc->iceCandidate(rtc::IceCandidate{"candidate:1", QString("0"), 0});
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent.first(), (QJsonObject{{"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
  // The failure reaches both callbacks and raises the count from 1 to 2, yet the picture stays:
  // hasPicture tells that a track came, not that the link still works.
  pc->setState(rtc::ConnectionState::failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(engine->hasPicture(5));
}

}  // namespace
