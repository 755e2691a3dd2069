#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <glib.h>

#include "base/clock.h"
#include "calls/call_tune.h"
#include "calls/rtc_gst.h"
#include "common/private_pulse.h"
#include "common/pulse_provider_log.h"
#include "common/test_support.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

const QVariantMap kConfig{{"iceServers", QVariantList{}}, {"sdpSemantics", "unified-plan"}};

QVariantMap mediaAsk(bool video) {
  QVariantMap audio{{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}};
  QVariantMap ask{{"audio", audio}, {"video", false}};
  if (video)
    ask["video"] = QVariantMap{{"facingMode", "user"}, {"width", 640}, {"height", 360}, {"frameRate", 24}};
  return ask;
}

// One side of a call: its engine, media, connection and what it received.
struct Side {
  explicit Side(rtc::GstOptions o) : engine(rtc::makeGstEngine(o)) {}
  // A side on an engine that outlives it, as the app keeps one for every call.
  explicit Side(std::shared_ptr<rtc::Engine> kept) : engine(std::move(kept)) {}
  // Another connection of the same side, sending the same local media.
  explicit Side(Side& same) : engine(same.engine), local(same.local) {}
  ~Side() {
    if (pc) pc->close();
    pc.reset();
    if (local) local->dispose();
  }
  std::shared_ptr<rtc::Engine> engine;
  rtc::StreamPtr local;
  rtc::PeerPtr pc;
  QList<rtc::IceCandidate> candidates;
  QList<rtc::TrackPtr> remoteTracks;
  QList<rtc::ConnectionState> states;
  QImage lastFrame;
  int frames = 0;

  void open(bool video) {
    if (!local) local = test::run(engine->getUserMedia(mediaAsk(video)));
    pc = test::run(engine->createPeerConnection(kConfig));
    QObject::connect(pc.get(), &rtc::PeerConnection::iceCandidate, pc.get(),
                     [this](const rtc::IceCandidate& c) { candidates.append(c); });
    QObject::connect(pc.get(), &rtc::PeerConnection::connectionStateChanged, pc.get(),
                     [this](rtc::ConnectionState s) { states.append(s); });
    QObject::connect(pc.get(), &rtc::PeerConnection::track, pc.get(), [this](const rtc::TrackEvent& e) {
      remoteTracks.append(e.track);
      if (e.track->kind() == "video")
        QObject::connect(e.track.get(), &rtc::MediaTrack::frame, pc.get(), [this](const QImage& f) {
          lastFrame = f;
          ++frames;
        });
    });
    for (const auto& t : local->tracks())
      test::run(pc->addTrack(t, local));
  }
  bool connected() const { return pc->connectionState() == rtc::ConnectionState::connected; }
  double remoteLevel() {
    for (const auto& r : test::run(pc->stats()))
      if (r.type == "inbound-rtp" && r.values.value("kind") == "audio" && r.values.contains("audioLevel"))
        return r.values.value("audioLevel").toDouble();
    return -1;
  }
};

rtc::GstOptions opts(const char* pattern, const char* wave = "sine") {
  rtc::GstOptions o;
  o.testSources = true;
  o.videoPattern = QLatin1String(pattern);
  o.audioWave = QLatin1String(wave);
  o.playAudio = false;
  return o;
}

const rtc::OfferOptions kReceiveAll{true, true};

// Offer from a, answer from b, candidates both ways, as the controllers do.
void negotiate(Side& a, Side& b, rtc::Engine* prefer = nullptr, QString* offerText = nullptr) {
  if (prefer) test::run(call_tune::preferVideoCodecs(*prefer, a.pc));
  auto offer = test::run(a.pc->createOffer(kReceiveAll));
  offer.sdp = call_tune::tuneSdp(offer.sdp);
  if (offerText) *offerText = offer.sdp;
  test::run(a.pc->setLocalDescription(offer));
  test::run(b.pc->setRemoteDescription(offer));
  auto answer = test::run(b.pc->createAnswer(kReceiveAll));
  answer.sdp = call_tune::tuneSdp(answer.sdp);
  test::run(b.pc->setLocalDescription(answer));
  test::run(a.pc->setRemoteDescription(answer));
  int ai = 0, bi = 0;
  ASSERT_TRUE(test::waitUntil([&] {
    for (; ai < a.candidates.size(); ++ai)
      test::run(b.pc->addCandidate(a.candidates[ai]));
    for (; bi < b.candidates.size(); ++bi)
      test::run(a.pc->addCandidate(b.candidates[bi]));
    return a.connected() && b.connected();
  }));
}

bool near(QColor c, QColor want) {
  return std::abs(c.red() - want.red()) < 60 && std::abs(c.green() - want.green()) < 60 &&
         std::abs(c.blue() - want.blue()) < 60;
}

TEST(RtcGst, TwoPeersHearAndSeeEachOther) {
  Side a(opts("red")), b(opts("blue"));
  a.open(true);
  b.open(true);
  QString offer;
  negotiate(a, b, a.engine.get(), &offer);
  const qsizetype h264 = offer.indexOf("a=rtpmap:102 H264/90000");
  const qsizetype vp8 = offer.indexOf(" VP8/90000");
  ASSERT_GE(h264, 0);
  EXPECT_TRUE(vp8 < 0 || h264 < vp8);

  ASSERT_TRUE(test::waitUntil([&] { return a.frames > 5 && b.frames > 5; })) << a.frames << " " << b.frames;
  const QImage fa = a.lastFrame, fb = b.lastFrame;
  EXPECT_TRUE(near(fa.pixelColor(fa.width() / 2, fa.height() / 2), Qt::blue))
      << fa.pixelColor(fa.width() / 2, fa.height() / 2).name().toStdString();
  EXPECT_TRUE(near(fb.pixelColor(fb.width() / 2, fb.height() / 2), Qt::red))
      << fb.pixelColor(fb.width() / 2, fb.height() / 2).name().toStdString();

  // Two seconds' worth of frames at the asked 24 a second come, and no faster.
  const int start = a.frames;
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(test::waitUntil([&] { return a.frames - start >= 48; }));
  EXPECT_LT((a.frames - start) * 1000.0 / t.elapsed(), 30);

  ASSERT_TRUE(test::waitUntil([&] { return a.remoteLevel() > 0.25; }));
  EXPECT_NEAR(a.remoteLevel(), 0.35, 0.07);
  EXPECT_NEAR(b.remoteLevel(), 0.35, 0.07);
}

// Every promise of a call (offer, answer, both descriptions, each stats poll a
// group call runs for its speaking marks) is released: none is left once the
// call is over.
TEST(RtcGst, ACallOfManyStatsPollsLeavesNoPromiseBehind) {
  const int before = rtc::gst::livePromises();
  {
    Side a(opts("red")), b(opts("blue"));
    a.open(false);
    b.open(false);
    negotiate(a, b);
    for (int i = 0; i < 200; ++i) {
      test::run(a.pc->stats());
      test::run(b.pc->stats());
    }
  }
  EXPECT_TRUE(test::waitUntil([&] { return rtc::gst::livePromises() == before; }))
      << rtc::gst::livePromises() - before << " left";
}

// What the process holds of calls: the threads of connections (webrtcbin names
// its signalling and ICE threads after itself), all threads, open files and
// sockets, the engine's elements.
struct Held {
  int connectionThreads = 0;
  int threads = 0;
  int files = 0;
  int elements = 0;
  // No more than before: the threads of stopped tasks idle a while before they leave.
  bool within(const Held& before) const {
    return connectionThreads == before.connectionThreads && threads <= before.threads &&
           files == before.files && elements == before.elements;
  }
};

Held held() {
  Held h;
  const QDir tasks("/proc/self/task");
  for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(t + "/comm"));
    if (!comm.open(QIODevice::ReadOnly)) continue;
    ++h.threads;
    if (comm.readAll().startsWith("webrtcbin")) ++h.connectionThreads;
  }
  h.files = int(QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot).size());
  h.elements = rtc::gst::liveElements();
  return h;
}

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.connectionThreads << " connection threads, " << h.threads << " threads, " << h.files
             << " files, " << h.elements << " elements";
}

// Calls that ended leave nothing of theirs: no thread, no socket, no element.
// The first call starts what lives as long as the process or the engine does;
// every call after it ends at that count, whether each call has engines of its
// own or all share two kept ones, as the app keeps one.
TEST(RtcGst, CallsThatEndedLeaveNoThreadSocketOrElementBehind) {
  // A streaming thread leaves with its task rather than idling in GLib's pool.
  const int unused = g_thread_pool_get_max_unused_threads();
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_stop_unused_threads();
  struct Case {
    const char* what;
    bool keepEngines;
  };
  const Case cases[] = {{"an engine per call", false}, {"one engine for every call", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<rtc::Engine> keptA, keptB;
    if (c.keepEngines) {
      keptA = rtc::makeGstEngine(opts("red"));
      keptB = rtc::makeGstEngine(opts("blue"));
    }
    // One that never connects ends with its transports still waiting for their keys.
    const auto call = [&](bool video, bool connect) {
      Side a = keptA ? Side(keptA) : Side(opts("red"));
      Side b = keptB ? Side(keptB) : Side(opts("blue"));
      a.open(video);
      b.open(video);
      if (!connect) {
        const auto offer = test::run(a.pc->createOffer(kReceiveAll));
        test::run(a.pc->setLocalDescription(offer));
        test::run(b.pc->setRemoteDescription(offer));
        const auto answer = test::run(b.pc->createAnswer(kReceiveAll));
        test::run(b.pc->setLocalDescription(answer));
        test::run(a.pc->setRemoteDescription(answer));
        return;
      }
      negotiate(a, b);
      ASSERT_TRUE(
          test::waitUntil([&] { return video ? a.frames > 5 && b.frames > 5 : a.remoteLevel() > 0.25; }));
    };
    call(true, true);
    const Held before = held();
    call(true, true);
    call(false, true);
    call(true, false);
    call(true, true);
    EXPECT_TRUE(test::waitUntil([&] { return held().within(before); }))
        << held() << " after, " << before << " before";
  }
  g_thread_pool_set_max_unused_threads(unused);
}

TEST(RtcGst, SilenceHasNoLevelAndTheMicShowsItsOwn) {
  Side a(opts("red", "silence")), b(opts("blue"));
  a.open(false);
  b.open(false);
  negotiate(a, b);
  ASSERT_TRUE(test::waitUntil([&] { return a.remoteLevel() > 0.25; }));
  // b measures what a sends.
  ASSERT_TRUE(test::waitUntil([&] { return b.remoteLevel() >= 0; }));
  EXPECT_LT(b.remoteLevel(), 0.01);
  double mic = -1;
  for (const auto& r : test::run(b.pc->stats()))
    if (r.type == "media-source" && r.values.value("kind") == "audio")
      mic = r.values.value("audioLevel").toDouble();
  EXPECT_NEAR(mic, 0.35, 0.05);
}

TEST(RtcGst, LimitsReachTheEncoders) {
  Side a(opts("red")), b(opts("blue"));
  a.open(true);
  b.open(true);
  negotiate(a, b);
  test::run(call_tune::limitSenders(a.pc));
  const QVariantMap p = rtc::gst::probe(*a.pc);
  EXPECT_LE(p.value("video.bitrate").toInt(), 600000);
  EXPECT_GT(p.value("video.bitrate").toInt(), 0);
  EXPECT_EQ(p.value("video.maxRate").toInt(), 24);
  EXPECT_EQ(p.value("video.priority").toString(), "low");
  EXPECT_EQ(p.value("audio.priority").toString(), "high");
  EXPECT_EQ(p.value("audio.bitrate").toInt(), 24000);
  EXPECT_EQ(p.value("audio.channels").toInt(), 1);
  EXPECT_TRUE(p.value("audio.fec").toBool());
  EXPECT_TRUE(p.value("audio.dtx").toBool());
}

TEST(RtcGst, CameraTurnedOnAfterNegotiationFlowsWithoutNewOffer) {
  Side a(opts("red")), b(opts("blue"));
  a.open(true);
  b.open(true);
  for (Side* s : {&a, &b})
    for (const auto& t : s->local->videoTracks())
      t->setEnabled(false);
  negotiate(a, b);
  // The sound flows both ways, the pictures not.
  ASSERT_TRUE(test::waitUntil([&] { return a.remoteLevel() > 0.25 && b.remoteLevel() > 0.25; }));
  EXPECT_EQ(a.frames + b.frames, 0);
  for (Side* s : {&a, &b})
    for (const auto& tr : s->local->videoTracks())
      tr->setEnabled(true);
  ASSERT_TRUE(test::waitUntil([&] { return a.frames > 0 && b.frames > 0; }));
}

// One camera sent on two links: a to b, and a's second connection a2 to c.
struct TwoLinks {
  Side a{opts("red")};
  Side a2{(a.open(true), a)};
  Side b{opts("blue")};
  Side c{opts("green")};
  TwoLinks() {
    a2.open(true);
    b.open(true);
    c.open(true);
    negotiate(a, b);
    negotiate(a2, c);
  }
};

// One camera sent on two links: when one link's encoder fails, the camera,
// its preview and the other link go on, and the failed link restarts and
// shows the picture again.
TEST(RtcGst, ASenderWhoseEncoderFailsStopsOnlyItselfAndComesBack) {
  TwoLinks links;
  auto& [a, a2, b, c] = links;
  int preview = 0;
  const rtc::TrackPtr camera = a.local->videoTracks().value(0);
  ASSERT_TRUE(camera);
  QObject::connect(camera.get(), &rtc::MediaTrack::frame, a.pc.get(), [&] { ++preview; });
  ASSERT_TRUE(test::waitUntil([&] { return b.frames > 5 && c.frames > 5 && preview > 5; }));

  for (const char* kind : {"video", "audio"}) {
    SCOPED_TRACE(kind);
    const int restarts = rtc::gst::probe(*a.pc).value(QString(kind) + ".restarts").toInt();
    rtc::gst::failSender(*a.pc, kind);
    EXPECT_TRUE(test::waitUntil([&] {
      return rtc::gst::probe(*a.pc).value(QString(kind) + ".restarts").toInt() == restarts + 1;
    }));
    const int atB = b.frames, atC = c.frames, atPreview = preview;
    EXPECT_TRUE(test::waitUntil([&] {
      return b.frames > atB + 24 && c.frames > atC + 24 && preview > atPreview + 24;
    })) << b.frames - atB << " " << c.frames - atC << " " << preview - atPreview;
    EXPECT_TRUE(test::waitUntil([&] { return b.remoteLevel() > 0.25 && c.remoteLevel() > 0.25; }));
    EXPECT_EQ(rtc::gst::probe(*a2.pc).value("video.restarts").toInt(), 0);
  }
  // b's picture comes in one stream: the restart made no second remote track.
  EXPECT_EQ(b.remoteTracks.size(), 2);
}

// A sender's size changes while its frames flow, as every change of a group
// call's share count makes it: the chain renegotiates without ever stopping.
TEST(RtcGst, ASizeChangedWhileFramesFlowNeverStopsTheSender) {
  Side a(opts("red")), b(opts("blue"));
  a.open(true);
  b.open(true);
  negotiate(a, b);
  ASSERT_TRUE(test::waitUntil([&] { return b.frames > 5; }));
  rtc::SenderPtr video;
  for (const auto& s : a.pc->senders())
    if (s->track() && s->track()->kind() == "video") video = s;
  ASSERT_TRUE(video);
  for (int i = 0; i < 120; ++i) {
    auto p = test::run(video->parameters());
    p.encodings[0].scaleResolutionDownBy = i % 2 ? 1.0 : 2.0;
    test::run(video->setParameters(p));
    // A second change right after the first, as a mesh change followed by a new link's limits.
    if (i % 3 == 0) test::run(video->setParameters(p));
    const int at = b.frames;
    ASSERT_TRUE(test::waitUntil([&] { return b.frames > at; })) << i;
  }
  EXPECT_TRUE(test::waitUntil([&] { return b.lastFrame.size() == QSize(640, 360); })) << b.lastFrame.width();
  EXPECT_EQ(rtc::gst::probe(*a.pc).value("video.restarts").toInt(), 0);
}

// One camera sent on two links: pausing it stops the picture on both, resuming
// it brings it back on both, and stopping it lets both senders go.
TEST(RtcGst, ATrackSwitchedOffGoesQuietOnEveryLinkItIsSentOn) {
  TwoLinks links;
  auto& [a, a2, b, c] = links;
  ASSERT_TRUE(test::waitUntil([&] { return b.frames > 5 && c.frames > 5; }));
  const rtc::TrackPtr camera = a.local->videoTracks().value(0);
  ASSERT_TRUE(camera);
  camera->setEnabled(false);
  // What was on its way arrives; then both links go quiet for a second.
  int seenB = -1, seenC = -1;
  QElapsedTimer quietB, quietC;
  const auto quiet = [](const Side& s, int& seen, QElapsedTimer& since) {
    if (s.frames != seen) {
      seen = s.frames;
      since.start();
    }
    return since.elapsed() >= 1000;
  };
  EXPECT_TRUE(test::waitUntil([&] {
    const bool qb = quiet(b, seenB, quietB), qc = quiet(c, seenC, quietC);
    return qb && qc;
  })) << b.frames - seenB << " " << c.frames - seenC;
  const int atB = b.frames, atC = c.frames;
  camera->setEnabled(true);
  EXPECT_TRUE(test::waitUntil([&] { return b.frames > atB + 10 && c.frames > atC + 10; }));
  // Stopped, then taken off its senders, as turning the camera off in a group call does.
  camera->stop();
  for (Side* s : {&a, &a2})
    for (const auto& sender : s->pc->senders())
      if (sender->track() == camera) test::run(sender->replaceTrack(nullptr));
  EXPECT_TRUE(test::waitUntil([&] { return b.remoteLevel() > 0.25 && c.remoteLevel() > 0.25; }));
}

TEST(RtcGst, AVanishedPeerFailsAfterThirtySecondsOfClock) {
  ManualClock manual;
  clock::install(&manual);
  {
    Side a(opts("red")), b(opts("blue"));
    a.open(false);
    b.open(false);
    negotiate(a, b);
    rtc::gst::halt(*b.engine);
    test::waitUntil([] { return false; }, 400ms);
    manual.advance(29'000);
    test::processEvents(50ms);
    EXPECT_EQ(a.pc->connectionState(), rtc::ConnectionState::connected);
    manual.advance(1'000);
    EXPECT_TRUE(test::waitUntil([&] { return a.pc->connectionState() == rtc::ConnectionState::failed; }));
    EXPECT_EQ(a.states.last(), rtc::ConnectionState::failed);
  }
  clock::install(nullptr);
}

}  // namespace

namespace {

TEST(RtcGst, BadRemoteInputIsRefusedCleanly) {
  Side a(opts("red")), b(opts("blue"));
  a.open(false);
  b.open(false);
  auto offer = test::run(a.pc->createOffer(kReceiveAll));
  test::run(a.pc->setLocalDescription(offer));
  const QString good = offer.sdp;
  const QStringList bad{
      "",
      "garbage",
      good.left(good.size() / 2),
      good.left(good.indexOf("m=")),
      QString(good)
          .replace("opus/48000", "nopus/48000", Qt::CaseInsensitive)
          .replace("VP8", "XX8")
          .replace("VP9", "XX9")
          .replace("H264", "HXXX"),
  };
  for (const QString& sdp : bad)
    EXPECT_THROW(test::run(b.pc->setRemoteDescription({"offer", sdp})), std::runtime_error)
        << sdp.size() << " " << sdp.right(30).toStdString();
  test::run(b.pc->setRemoteDescription({"offer", good}));
  const QList<rtc::IceCandidate> candidates{
      {"candidate:garbage", QString("0"), 0},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ", QString("0"), 0},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", std::nullopt, 7},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", QString("nope"), std::nullopt},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", std::nullopt, std::nullopt},
  };
  for (const auto& c : candidates)
    EXPECT_THROW(test::run(b.pc->addCandidate(c)), std::runtime_error) << c.candidate.toStdString();
  const qsizetype at = good.indexOf("a=mid:") + 6;
  const QString mid = good.mid(at, good.indexOf('\r', at) - at);
  test::run(b.pc->addCandidate({"candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host", mid, std::nullopt}));
  // Other stacks hide host addresses behind mDNS names.
  test::run(b.pc->addCandidate(
      {"candidate:2 1 udp 2122260223 4b1d0c2e-77aa-4e31-9f0e-5d2a3c1b7e90.local 5001 typ host", mid, 0}));
}

TEST(RtcGst, TheDeviceListHoldsOnlyCapturableIds) {
  auto engine = rtc::makeGstEngine();
  const QList<rtc::MediaDeviceInfo> devices = test::run(engine->enumerateDevices());
  // Whatever this machine has: every entry of a known kind, with an id the capture takes.
  for (const rtc::MediaDeviceInfo& d : devices) {
    EXPECT_TRUE(QStringList({"audioinput", "videoinput", "audiooutput"}).contains(d.kind))
        << d.kind.toStdString();
    EXPECT_FALSE(d.deviceId.isEmpty());
    if (d.kind == QLatin1String("videoinput")) {
      EXPECT_TRUE(d.deviceId.startsWith("/dev/")) << d.deviceId.toStdString();
    }
  }
  // Listing twice gives the same list.
  EXPECT_EQ(test::run(engine->enumerateDevices()), devices);
}

// The sound server's devices are listed as they come and go, and with the
// server itself; GStreamer's pulse provider, which leaks its connection on every
// probe, is never probed or started for them.
TEST(RtcGst, TheDeviceListFollowsTheSoundServerWithoutGstreamersPulseProvider) {
  test::PrivatePulse pulse(QStringLiteral(LK_PULSE_DIR), QStringLiteral("devices"));
  ASSERT_TRUE(pulse.start()) << pulse.why().toStdString();
  pulse.exportToProcess();
  test::PulseProviderLog provider;
  auto engine = rtc::makeGstEngine();
  const auto listed = [&](const QString& id, const QString& kind) {
    const QList<rtc::MediaDeviceInfo> devices = test::run(engine->enumerateDevices());
    return std::any_of(devices.begin(), devices.end(),
                       [&](const rtc::MediaDeviceInfo& d) { return d.deviceId == id && d.kind == kind; });
  };
  EXPECT_TRUE(listed(test::PrivatePulse::kSink, "audiooutput"));
  EXPECT_TRUE(listed(test::PrivatePulse::kMic, "audioinput"));

  const auto module = pulse.pactl({"load-module", "module-null-sink", "sink_name=lk_plugged"});
  ASSERT_TRUE(module);
  EXPECT_TRUE(listed("lk_plugged", "audiooutput"));
  EXPECT_TRUE(listed("lk_plugged.monitor", "audioinput"));
  ASSERT_TRUE(pulse.pactl({"unload-module", module->trimmed()}));
  EXPECT_FALSE(listed("lk_plugged", "audiooutput"));

  pulse.stop();
  EXPECT_TRUE(test::waitUntil([&] { return !listed(test::PrivatePulse::kSink, "audiooutput"); }));
  ASSERT_TRUE(pulse.start()) << pulse.why().toStdString();
  pulse.exportToProcess();
  EXPECT_TRUE(test::waitUntil([&] { return listed(test::PrivatePulse::kSink, "audiooutput"); }));
  pulse.stop();

  EXPECT_EQ(provider.lines().join('\n').toStdString(), "");
}

TEST(RtcIce, EntriesOfTheWrongShapeAreSkipped) {
  const QVariantMap config{
      {"iceServers", QVariantList{
                         QVariantMap{{"urls", "stun:127.0.0.1:3478"}},
                         QVariantMap{{"urls", QVariantList{"turn:127.0.0.1:3478?transport=udp"}},
                                     {"username", "u@x"},
                                     {"credential", "p:w"}},
                         QVariantMap{{"urls", 5}},
                         QVariantMap{{"urls", "turn:h"}, {"username", 3}},
                         "stun:not-a-map",
                         QVariantMap{},
                     }}};
  const auto servers = rtc::iceServers(config);
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(servers[1].username, "u@x");
}

TEST(RtcFrames, SizesThatDisagreeAreDropped) {
  QByteArray bytes(640 * 360 * 4, char(0x7f));
  const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
  EXPECT_FALSE(rtc::gst::frameImage(d, bytes.size(), 640, 360, 640 * 4).isNull());
  EXPECT_TRUE(rtc::gst::frameImage(d, bytes.size(), 640, 360, 600).isNull());
  EXPECT_TRUE(rtc::gst::frameImage(d, bytes.size() - 1, 640, 360, 640 * 4).isNull());
  EXPECT_TRUE(rtc::gst::frameImage(d, bytes.size(), 0, 360, 640 * 4).isNull());
  EXPECT_TRUE(rtc::gst::frameImage(nullptr, bytes.size(), 640, 360, 640 * 4).isNull());
}

}  // namespace

namespace {

// Session part, then m-lines with their mid, credentials and one candidate each.
QString bundled(const QString& group, const QStringList& ufrags) {
  QString sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + group;
  for (int m = 0; m < ufrags.size(); ++m) {
    sdp += QString("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:%1\r\n").arg(m);
    if (!ufrags[m].isEmpty()) sdp += QString("a=ice-ufrag:%1\r\na=ice-pwd:pw-%1\r\n").arg(ufrags[m]);
    sdp += QString("a=candidate:%1 1 UDP 1 127.0.0.1 %2 typ host\r\na=end-of-candidates\r\n")
               .arg(m)
               .arg(5000 + m);
  }
  return sdp;
}

TEST(RtcBundle, BundledMLinesTakeTheFirstOnesTransportAndNothingElseChanges) {
  struct Case {
    const char* name;
    QString sdp;
    QString want;
    QList<int> dropped;
  };
  const QString group = "a=group:BUNDLE 0 1 2\r\n";
  const QList<Case> cases = {
      {"own credentials on the later m-lines", bundled(group, {"a", "b", "c"}),
       QString(bundled(group, {"a", "a", "a"}))
           .remove("a=candidate:1 1 UDP 1 127.0.0.1 5001 typ host\r\na=end-of-candidates\r\n")
           .remove("a=candidate:2 1 UDP 1 127.0.0.1 5002 typ host\r\na=end-of-candidates\r\n"),
       {1, 2}},
      {"one transport already", bundled(group, {"a", "a", "a"}), bundled(group, {"a", "a", "a"}), {}},
      {"an m-line outside the group keeps its own",
       bundled("a=group:BUNDLE 0 1\r\n", {"a", "b", "c"}),
       QString(bundled("a=group:BUNDLE 0 1\r\n", {"a", "a", "c"}))
           .remove("a=candidate:1 1 UDP 1 127.0.0.1 5001 typ host\r\na=end-of-candidates\r\n"),
       {1}},
      {"the group's first mid is its transport", bundled("a=group:BUNDLE 1 0\r\n", {"a", "b"}),
       QString(bundled("a=group:BUNDLE 1 0\r\n", {"b", "b"}))
           .remove("a=candidate:0 1 UDP 1 127.0.0.1 5000 typ host\r\na=end-of-candidates\r\n"),
       {0}},
      {"no group", bundled("", {"a", "b"}), bundled("", {"a", "b"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QList<int> dropped{99};
    EXPECT_EQ(rtc::gst::shareBundleTransport(c.sdp, &dropped).toStdString(), c.want.toStdString());
    // As vectors: Qt 6.4 compares two empty lists by memcmp of null pointers.
    EXPECT_EQ(std::vector<int>(dropped.begin(), dropped.end()),
              std::vector<int>(c.dropped.begin(), c.dropped.end()));
  }
  // Credentials at session level: a later m-line with its own gets the session's.
  const QString session = QString(bundled(group, {"", "b", ""}))
                              .replace(group, group + "a=ice-ufrag:s\r\na=ice-pwd:pw-s\r\n");
  const QString shared = rtc::gst::shareBundleTransport(session);
  EXPECT_TRUE(shared.contains("a=mid:1\r\na=ice-ufrag:s\r\na=ice-pwd:pw-s\r\n")) << shared.toStdString();
  EXPECT_FALSE(shared.contains("ice-ufrag:b"));
  EXPECT_EQ(shared.count("a=candidate:"), 2);
}

}  // namespace
