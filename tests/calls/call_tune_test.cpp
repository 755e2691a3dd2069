/*
 * Checks how call_tune rewrites the Opus format line of an SDP, ranks and orders video codecs, and
 * applies codec preferences and bit rate caps to a connection. The text and ranking parts compare
 * tables of input and expected output. The parts on connections use fakes whose stored parameters
 * and shared call log show which senders were changed, which were left alone and where a pass
 * stopped.
 */
#include <gtest/gtest.h>

#include "calls/call_tune.h"
#include "calls/fake_engine.h"
#include "common/test_support.h"

using namespace lk;
using lk::rtc::RtpCodecCapability;

namespace {

// The head ends before the rtpmap lines, which each case adds itself; the tail follows them, so a
// line put in the wrong place shows up in the comparison.
const QString kHead =
    QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n");
const QString kTail = QStringLiteral("a=rtpmap:0 PCMU/8000\r\na=mid:0\r\n");

struct SdpCase {
  const char* name;
  QString in;
  QString out;
};

class TuneSdp : public ::testing::TestWithParam<SdpCase> {};

TEST_P(TuneSdp, RewritesTheFirstOpusFormatLine) {
  // Compared as std::string so that a mismatch prints as readable text.
  EXPECT_EQ(call_tune::tuneSdp(GetParam().in).toStdString(), GetParam().out.toStdString());
}

// The settings in the order in which they are appended when the format line has none of them.
const QString kTuned =
    QStringLiteral("maxaveragebitrate=24000;useinbandfec=1;usedtx=1;stereo=0;sprop-stereo=0");

// Settings already present keep their place and get the wanted value, and the others are appended:
// "stereo=1;minptime=10" starts with "stereo=0;minptime=10" afterwards. Without a format line one
// is added right after the rtpmap. In " x = 5 ;flag;=3;x=6" blanks are trimmed, pieces without a
// name or value are dropped and the later x wins, leaving "x=6". Only the first Opus payload is
// touched, so 109 keeps its stereo=1, and text without Opus comes back as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuneSdp,
    ::testing::Values(
        SdpCase{
            "existing_line",
            kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n" + kTail,
            kHead +
                "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
                "minptime=10;useinbandfec=1;maxaveragebitrate=24000;usedtx=1;stereo=0;sprop-stereo=0\r\n" +
                kTail},
        SdpCase{"no_line", kHead + "a=rtpmap:111 opus/48000/2\r\n" + kTail,
                kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 " + kTuned + "\r\n" + kTail},
        SdpCase{
            "stereo_in_place",
            kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 stereo=1;minptime=10\r\n" + kTail,
            kHead +
                "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
                "stereo=0;minptime=10;maxaveragebitrate=24000;useinbandfec=1;usedtx=1;sprop-stereo=0\r\n" +
                kTail},
        SdpCase{"capitals", kHead + "a=rtpmap:111 OPUS/48000/2\r\n" + kTail,
                kHead + "a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 " + kTuned + "\r\n" + kTail},
        SdpCase{"no_opus", kHead + "a=rtpmap:0 PCMU/8000\r\n", kHead + "a=rtpmap:0 PCMU/8000\r\n"},
        SdpCase{"first_opus_only",
                kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10\r\na=rtpmap:109 opus/48000/2\r\n"
                        "a=fmtp:109 stereo=1\r\n",
                kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;" + kTuned +
                    "\r\na=rtpmap:109 opus/48000/2\r\na=fmtp:109 stereo=1\r\n"},
        SdpCase{"blanks_and_bare_pieces",
                kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111  x = 5 ;flag;=3;x=6\r\n" + kTail,
                kHead + "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 x=6;" + kTuned + "\r\n" + kTail},
        SdpCase{"empty", QString(), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// 90000 is the usual RTP clock rate for video.
RtpCodecCapability codec(const char* mime, const char* fmtp = "") {
  return {QLatin1String(mime), 90000, 0, QLatin1String(fmtp)};
}

TEST(OrderVideoCodecs, PutsConstrainedBaselineFirstAndRtxLast) {
  const QList<RtpCodecCapability> in{
      codec("video/VP9"), codec("video/VP8"),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      codec("video/H264", "profile-level-id=640c1f"), codec("video/rtx")};
  // Input positions 0 to 4 are VP9, VP8, baseline H264, another H264 profile and rtx; the expected
  // order is 2, 3, 1, 0, 4.
  const auto out = call_tune::orderVideoCodecs(in);
  ASSERT_EQ(out.size(), 5);
  EXPECT_EQ(out[0], in[2]);
  EXPECT_EQ(out[1], in[3]);
  EXPECT_EQ(out[2], in[1]);
  EXPECT_EQ(out[3], in[0]);
  EXPECT_EQ(out[4], in[4]);
}

TEST(OrderVideoCodecs, RanksByTable) {
  struct Row {
    const char* mime;
    const char* fmtp;
    int rank;
  };
  // A lower rank comes first. H264 gets 0 only with both packetization-mode=1 and a 42e01f
  // profile, in upper or lower case, and 1 otherwise. Retransmission and error correction formats
  // share 9, behind every real codec.
  const Row rows[] = {
      {"video/H264", "profile-level-id=42E01F;packetization-mode=1", 0},
      {"video/h264", "profile-level-id=42e01f;packetization-mode=0", 1},
      {"video/H264", "", 1},
      {"video/VP8", "", 2},
      {"video/VP9", "", 5},
      {"video/AV1", "", 5},
      {"video/rtx", "apt=96", 9},
      {"video/red", "", 9},
      {"video/ulpfec", "", 9},
      {"video/flexfec-03", "", 9},
  };
  for (const auto& r : rows)
    EXPECT_EQ(call_tune::rank(codec(r.mime, r.fmtp)), r.rank) << r.mime << " " << r.fmtp;
}

TEST(OrderVideoCodecs, TiesKeepTheirOrder) {
  QList<RtpCodecCapability> in;
  // VP9 and AV1 share rank 5, and the number in each format text makes the 20 entries distinct, so
  // a sort that isn't stable would show.
  for (int i = 0; i < 20; ++i)
    in.append(codec(i % 2 ? "video/VP9" : "video/AV1", QByteArray::number(i)));
  EXPECT_EQ(call_tune::orderVideoCodecs(in), in);
}

// The connection writes to the engine's log, so one list holds the calls of both in order.
// Transceivers appear there as t0, t1 and so on, in the order they were added.
struct PeerFixture : ::testing::Test {
  test::FakeEngine engine;
  std::shared_ptr<test::FakePeer> pc = std::make_shared<test::FakePeer>(engine.log);
  std::shared_ptr<test::FakeTrack> mic = std::make_shared<test::FakeTrack>("audio", "mic");
  std::shared_ptr<test::FakeTrack> cam = std::make_shared<test::FakeTrack>("video", "cam");
};

TEST_F(PeerFixture, PreferVideoCodecsLeavesNoTrackAndAudioAlone) {
  engine.videoCodecs = {codec("video/VP8"),
                        codec("video/H264", "packetization-mode=1;profile-level-id=42e01f")};
  auto audio = pc->add("audio", mic);
  // A transceiver without a track has nothing to send and must keep its defaults.
  auto off = pc->add("video", nullptr);
  auto video = pc->add("video", cam);
  test::run(call_tune::preferVideoCodecs(engine, pc));
  EXPECT_TRUE(audio->preferences.isEmpty());
  EXPECT_TRUE(off->preferences.isEmpty());
  ASSERT_EQ(video->preferences.size(), 2);
  EXPECT_EQ(video->preferences[0].mimeType, "video/H264");
  EXPECT_EQ(engine.log->calls.count("senderCapabilities video"), 1);
}

// Three ways to end early: no codecs to prefer, a transceiver that refuses the list, and a
// capabilities query that fails. After the refusal the second transceiver isn't tried either.
TEST_F(PeerFixture, PreferVideoCodecsStopsQuietly) {
  auto first = pc->add("video", cam);
  auto second = pc->add("video", cam);
  engine.videoCodecs = {};
  test::run(call_tune::preferVideoCodecs(engine, pc));
  EXPECT_FALSE(engine.log->calls.contains("t0.setCodecPreferences"));

  engine.videoCodecs = {codec("video/VP8")};
  first->failPreferences = true;
  test::run(call_tune::preferVideoCodecs(engine, pc));
  EXPECT_TRUE(second->preferences.isEmpty());

  engine.failCapabilities = true;
  first->failPreferences = false;
  test::run(call_tune::preferVideoCodecs(engine, pc));
  EXPECT_TRUE(first->preferences.isEmpty());
}

TEST_F(PeerFixture, LimitSendersCapsVideoAndAudio) {
  auto video = pc->add("video", cam);
  auto audio = pc->add("audio", mic);
  test::run(call_tune::limitSenders(pc));
  const auto& v = video->fakeSender->params;
  EXPECT_EQ(v.encodings[0].maxBitrate, 600000);
  EXPECT_EQ(v.encodings[0].maxFramerate, 24);
  EXPECT_EQ(v.encodings[0].priority, "low");
  EXPECT_EQ(v.degradationPreference, "MAINTAIN_FRAMERATE");
  const auto& a = audio->fakeSender->params;
  // The sender cap of 28000 lies a little above the 24000 that the tuned SDP asks of Opus.
  EXPECT_EQ(a.encodings[0].maxBitrate, 28000);
  EXPECT_EQ(a.encodings[0].priority, "high");
  EXPECT_EQ(a.encodings[0].networkPriority, "high");
  EXPECT_EQ(a.degradationPreference, "");
}

TEST_F(PeerFixture, LimitSendersSkipsWhatItCannotCap) {
  auto bare = pc->add("video", cam);
  // Without an encoding there is nothing to hold a cap, and the pass must not add one.
  bare->fakeSender->params.encodings.clear();
  auto none = pc->add("video", nullptr);
  auto other = pc->add("data", std::make_shared<test::FakeTrack>("data", "d"));
  test::run(call_tune::limitSenders(pc));
  EXPECT_TRUE(bare->fakeSender->params.encodings.isEmpty());
  // Both still equal the fake's starting parameters, a single encoding with nothing set.
  EXPECT_EQ(none->fakeSender->params, (rtc::RtpParameters{{rtc::RtpEncoding{}}, {}}));
  EXPECT_EQ(other->fakeSender->params, (rtc::RtpParameters{{rtc::RtpEncoding{}}, {}}));
  // t1 has no track and t2 is neither audio nor video, so their parameters aren't even read.
  EXPECT_FALSE(engine.log->calls.contains("t1.sender.parameters"));
  EXPECT_FALSE(engine.log->calls.contains("t2.sender.parameters"));
}

TEST_F(PeerFixture, AFailingSenderEndsTheLimitPass) {
  auto first = pc->add("audio", mic);
  auto failing = pc->add("video", cam);
  auto last = pc->add("video", cam);
  failing->fakeSender->failSet = true;
  test::run(call_tune::limitSenders(pc));
  // Senders are handled in order: the cap set before the failure stays, the failing sender keeps
  // its old parameters and the one after it is never read.
  EXPECT_EQ(first->fakeSender->params.encodings[0].maxBitrate, 28000);
  EXPECT_FALSE(failing->fakeSender->params.encodings[0].maxBitrate);
  EXPECT_FALSE(last->fakeSender->params.encodings[0].maxBitrate);
  EXPECT_FALSE(engine.log->calls.contains("t2.sender.parameters"));
}

}  // namespace
