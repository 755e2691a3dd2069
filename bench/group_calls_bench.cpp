// The group engine on the GStreamer test sources, its links answered by a
// second engine on loopback: the cost of one speaking poll over 7 audio
// links (wall and UI-thread time), and one member's total video upload over
// 5 s with the caps of 3 and of 6 links.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <time.h>

#include <algorithm>
#include <vector>

#include "calls/group_support.h"
#include "calls/rtc_gst.h"
#include "server/call_routes.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// Builds GStreamer engines with test sources and no playback, and joins one group engine to far
// ends that live in a second engine. A Mesh holds both sides together with the test server, and
// its add negotiates one link at a time by passing the offer, the answer and the candidates across
// in memory. Each benchmark creates its own Mesh, adds the links, waits until they are connected
// and shares the bandwidth among them, and only then starts to measure. The calls are driven from
// the main thread, so the CPU clock read around a poll is that thread's.
std::shared_ptr<rtc::Engine> gst(const char* pattern) {
  rtc::GstOptions o;
  o.testSources = true;
  o.videoPattern = QLatin1String(pattern);
  o.playAudio = false;
  return std::shared_ptr<rtc::Engine>(rtc::makeGstEngine(o));
}

// Counts the CPU time of the calling thread alone, so time spent waiting and work on other threads
// are left out. For example, 1 s and 500,000,000 ns give 1500 ms.
double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// One engine under test and the far ends of its links in one other engine.
struct Mesh {
  explicit Mesh(bool audio) {
    test::installCallRoutes(server);
    const auto& u = server.store().addUser("alice", "pw", "Alice");
    // A moving picture keeps the encoders busy.
    owner = std::make_unique<test::TestGroupOwner>(
        std::make_shared<Api>(server.url(), u.token), [audio] { return gst(audio ? "red" : "ball"); },
        std::nullopt);
    engine = owner->makeEngine();
    if (audio) {
      test::run(engine->open(false));
    } else {
      test::run(engine->setCamera(true));
    }
  }
  ~Mesh() {
    // The engine closes its links while their far ends still exist, and the far ends follow.
    test::run(engine->close());
    for (const auto& pc : far)
      pc->close();
  }

  // A negotiated, connected link to a far end.
  void add(qint64 peer) {
    const rtc::PeerPtr pc = test::run(farEngine->createPeerConnection(QVariantMap{}));
    far.append(pc);
    // Shared with the callback, which can still be called after add has returned.
    auto held = std::make_shared<QList<QJsonObject>>();
    auto remoteSet = std::make_shared<bool>(false);
    const QList<QVariantMap> none{QVariantMap{{"urls", 0}}};
    const GroupLinkPtr link = test::run(engine->link(
        peer, none,
        [pc, held, remoteSet](QJsonObject c) {
          // A peer connection takes candidates only once it has a remote description, so those
          // that come before the answer is set are kept.
          if (!*remoteSet) {
            held->append(c);
            return;
          }
          rtc::IceCandidate ice{c.value("candidate").toString(), c.value("sdpMid").toString(),
                                c.value("sdpMLineIndex").toInt()};
          detached(pc->addCandidate(ice));
        },
        nullptr, nullptr));
    const QString offer = test::run(link->offer());
    test::run(pc->setRemoteDescription(rtc::SessionDescription{"offer", offer}));
    const rtc::SessionDescription answer = test::run(pc->createAnswer(rtc::OfferOptions{}));
    test::run(pc->setLocalDescription(answer));
    *remoteSet = true;
    // The flag is already set here. Candidates that arrive while these calls run go straight to
    // the far end and do not grow the list being walked.
    for (const QJsonObject& c : *held)
      test::run(pc->addCandidate(rtc::IceCandidate{
          c.value("candidate").toString(), c.value("sdpMid").toString(), c.value("sdpMLineIndex").toInt()}));
    // The same holding back in the other direction, until the link has accepted the answer.
    auto farHeld = std::make_shared<QList<QJsonObject>>();
    auto accepted = std::make_shared<bool>(false);
    QObject::connect(pc.get(), &rtc::PeerConnection::iceCandidate,
                     [link, farHeld, accepted](const rtc::IceCandidate& c) {
                       // A null candidate only marks the end of gathering, so there is nothing to
                       // pass on.
                       if (c.candidate.isNull()) return;
                       QJsonObject out{{"candidate", c.candidate}};
                       if (c.sdpMid) out.insert("sdpMid", *c.sdpMid);
                       if (c.sdpMLineIndex) out.insert("sdpMLineIndex", *c.sdpMLineIndex);
                       if (*accepted) {
                         detached(link->candidate(out));
                       } else {
                         farHeld->append(out);
                       }
                     });
    test::run(link->accept(answer.sdp));
    *accepted = true;
    // As above, the flag goes up before the walk, so the signal handler no longer appends to this
    // list.
    for (const QJsonObject& c : *farHeld)
      test::run(link->candidate(c));
  }
  bool connected() const {
    // Without peers this is true at once, so the links must be added before anyone waits on it.
    for (qint64 p : engine->peers())
      if (engine->peerOf(p)->connectionState() != rtc::ConnectionState::connected) return false;
    return true;
  }
  // Bytes of video sent on every link so far.
  qint64 videoBytes() {
    // The counters run from the start of each link, so a rate needs the difference of two
    // readings.
    qint64 sum = 0;
    for (qint64 p : engine->peers())
      for (const auto& r : test::run(engine->peerOf(p)->stats()))
        if (r.type == "outbound-rtp") sum += r.values.value("bytes-sent").toLongLong();
    return sum;
  }

  // Declared first and so destroyed last, after the owner and the engine that use its address.
  test::TestServer server;
  std::unique_ptr<test::TestGroupOwner> owner;
  std::shared_ptr<WebRtcGroupEngine> engine;
  std::shared_ptr<rtc::Engine> farEngine = gst("blue");
  QList<rtc::PeerPtr> far;
};

}  // namespace

static void BM_SpeakingPollSevenLinks(benchmark::State& state) {
  Mesh mesh(true);
  for (int i = 1; i <= 7; ++i)
    mesh.add(i);
  test::waitUntil([&] { return mesh.connected(); }, 20s);
  test::run(mesh.engine->shareBandwidth(7));
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    QElapsedTimer t;
    t.start();
    const double before = threadMs();
    const QSet<qint64> heard = test::run(mesh.engine->speaking());
    cpu.push_back(threadMs() - before);
    wall.push_back(double(t.nsecsElapsed()) / 1e6);
    benchmark::DoNotOptimize(heard);
  }
  // Sorted for the median and the maximum: with 30 polls the median is element 15, the upper of
  // the two middle ones.
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["links"] = double(mesh.engine->peers().size());
  state.counters["wall_ms"] = wall[wall.size() / 2];
  state.counters["wall_max_ms"] = wall.back();
  state.counters["ui_cpu_ms"] = cpu[cpu.size() / 2];
}
// The fixed count also guarantees that the lists of times are not empty when the median is read.
BENCHMARK(BM_SpeakingPollSevenLinks)->Iterations(30)->Unit(benchmark::kMillisecond);

static void BM_VideoUpload(benchmark::State& state) {
  const int links = int(state.range(0));
  Mesh mesh(false);
  for (int i = 1; i <= links; ++i)
    mesh.add(i);
  test::waitUntil([&] { return mesh.connected(); }, 20s);
  test::run(mesh.engine->shareBandwidth(links));
  // The encoders settle on their caps first.
  test::processEvents(2s);
  double kbit = 0;
  for (auto _ : state) {
    const qint64 before = mesh.videoBytes();
    QElapsedTimer t;
    t.start();
    test::processEvents(5s);
    const qint64 after = mesh.videoBytes();
    // Divides by the time that really passed, as the wait can overrun its 5 s. For example,
    // 1,875,000 bytes in 5 s are 15,000,000 bits, or 3000 kbit/s.
    kbit = double(after - before) * 8 / (double(t.nsecsElapsed()) / 1e9) / 1000;
  }
  state.counters["links"] = links;
  // Read again after the measurement, so a link lost on the way shows up as 0.
  state.counters["connected"] = mesh.connected();
  // Peer 1 exists for every argument, as the links are numbered from 1.
  state.counters["h264"] = rtc::gst::probe(*mesh.engine->peerOf(1)).value("video.codec") == "H264";
  state.counters["total_kbit_s"] = kbit;
  // The limit is per link, so it is multiplied by their number: 500,000 on each of 3 links would
  // give 1500.
  state.counters["cap_kbit_s"] = double(groupLimit(links).video) * links / 1000;
}
// One pass already lasts 5 s, and each pass overwrites the rate, so only the last would be
// reported.
BENCHMARK(BM_VideoUpload)->Arg(3)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Must be set before the application object, which chooses its platform plugin when it is
  // constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  rtc::gst::warmUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
