// Frame hand-over and cover painting against their bare costs, and a warmed
// call set-up over loopback (offer to connected, offer to first frame).
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPainter>
#include <QTimer>

#include <cstring>

#include "calls/rtc_gst.h"
#include "calls/video_view.h"
#include "common/test_support.h"

using namespace lk;
using namespace std::chrono_literals;

// Pairs each video step with its bare cost: handing over a raw frame against a memcpy of the same
// size, and painting a frame to cover a window against a plain scaled draw. The last case runs
// whole calls between two engines in this process, passing offer, answer and candidates directly
// from one to the other. It reports medians as counters, since the benchmark's own time also
// includes building and closing the peers. main prepares Qt and the media engine before any case
// runs.
static void BM_FrameHandOver(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  QByteArray src(w * h * 4, char(0x40));
  for (auto _ : state) {
    QImage img =
        rtc::gst::frameImage(reinterpret_cast<const uchar*>(src.constData()), src.size(), w, h, w * 4);
    // constBits reads the pixels without detaching; bits could make a deep copy and add its cost
    // to the hand-over.
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_FrameHandOver)->Args({640, 360})->Args({1280, 720});

static void BM_Memcpy(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  QByteArray src(w * h * 4, char(0x40));
  for (auto _ : state) {
    // Left uninitialized so that only the allocation and the copy are timed, not a fill; at 640 by
    // 360 that is 921,600 bytes.
    QByteArray dst(src.size(), Qt::Uninitialized);
    std::memcpy(dst.data(), src.constData(), size_t(src.size()));
    benchmark::DoNotOptimize(dst.constData());
  }
}
BENCHMARK(BM_Memcpy)->Args({640, 360})->Args({1280, 720});

static void BM_CoverPaint(benchmark::State& state) {
  QImage frame(640, 360, QImage::Format_RGBA8888);
  frame.fill(Qt::red);
  QImage target(1180, 780, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&target);
    video_view::paintFrame(p, target.rect(), frame, VideoFit::cover, false);
  }
}
BENCHMARK(BM_CoverPaint);

static void BM_BareDrawImage(benchmark::State& state) {
  QImage frame(640, 360, QImage::Format_RGBA8888);
  frame.fill(Qt::red);
  QImage target(1180, 780, QImage::Format_ARGB32_Premultiplied);
  // Worked out once before the loop, so this floor holds the draw alone.
  const QRectF r = video_view::placement(target.rect(), frame.size(), VideoFit::cover);
  for (auto _ : state) {
    QPainter p(&target);
    // Without this hint Qt scales by nearest neighbour, which is cheaper and would set the floor
    // too low.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(r, frame);
  }
}
BENCHMARK(BM_BareDrawImage);

namespace {

// One side of a call. Signal handlers keep a plain pointer to it, so it must stay in place while
// its connection lives. The engine is declared first and so destroyed last, after the stream and
// connection made from it.
struct Peer {
  std::unique_ptr<rtc::Engine> engine;
  rtc::StreamPtr local;
  rtc::PeerPtr pc;
  QList<rtc::IceCandidate> candidates;
  bool frame = false;
};

// One call: answers ms to connected and ms to the first remote frame.
std::pair<double, double> oneCall() {
  rtc::GstOptions o;
  o.testSources = true;
  o.playAudio = false;
  Peer a{rtc::makeGstEngine(o)}, b{rtc::makeGstEngine(o)};
  const QVariantMap ask{{"audio", true},
                        {"video", QVariantMap{{"width", 640}, {"height", 360}, {"frameRate", 24}}}};
  for (Peer* p : {&a, &b}) {
    p->local = test::run(p->engine->getUserMedia(ask));
    p->pc = test::run(p->engine->createPeerConnection({}));
    // Candidates are only queued here, as they can turn up before the other side has the
    // description it needs to take them. The connection is the context object, so the handler goes
    // when it does.
    QObject::connect(p->pc.get(), &rtc::PeerConnection::iceCandidate, p->pc.get(),
                     [p](const rtc::IceCandidate& c) { p->candidates.append(c); });
    QObject::connect(p->pc.get(), &rtc::PeerConnection::track, p->pc.get(), [p](const rtc::TrackEvent& e) {
      QObject::connect(e.track.get(), &rtc::MediaTrack::frame, p->pc.get(), [p] { p->frame = true; });
    });
    // Tracks are added before the offer is made, so that the offer can describe them.
    for (const auto& t : p->local->tracks())
      test::run(p->pc->addTrack(t, p->local));
  }
  // Started after media and connections are ready, so both results count from the offer on.
  QElapsedTimer clock;
  clock.start();
  auto offer = test::run(a.pc->createOffer({true, true}));
  test::run(a.pc->setLocalDescription(offer));
  test::run(b.pc->setRemoteDescription(offer));
  auto answer = test::run(b.pc->createAnswer({}));
  test::run(b.pc->setLocalDescription(answer));
  test::run(a.pc->setRemoteDescription(answer));
  // Positions of the next candidate to pass on. The lists can grow between polls, and the indexes
  // let each candidate go across once.
  int ai = 0, bi = 0;
  double connected = -1;
  test::waitUntil(
      [&] {
        for (; ai < a.candidates.size(); ++ai)
          test::run(b.pc->addCandidate(a.candidates[ai]));
        for (; bi < b.candidates.size(); ++bi)
          test::run(a.pc->addCandidate(b.candidates[bi]));
        // The negative start value marks not yet connected, so the time is taken once, at the
        // first poll that finds both sides connected.
        if (connected < 0 && a.pc->connectionState() == rtc::ConnectionState::connected &&
            b.pc->connectionState() == rtc::ConnectionState::connected)
          connected = double(clock.nsecsElapsed()) / 1e6;
        return connected >= 0 && a.frame && b.frame;
      },
      10s);
  // Read after the wait, which asks for a frame on both sides as well as the connection, so this
  // is the slower side's time.
  const double first = double(clock.nsecsElapsed()) / 1e6;
  // Done while both peers still exist, because the handlers write through pointers to them.
  for (Peer* p : {&a, &b}) {
    p->pc->close();
    p->pc.reset();
    p->local->dispose();
  }
  return {connected, first};
}

}  // namespace

static void BM_WarmCall(benchmark::State& state) {
  oneCall();  // the cold call apart
  std::vector<double> connected, first;
  for (auto _ : state) {
    const auto [c, f] = oneCall();
    connected.push_back(c);
    first.push_back(f);
  }
  std::sort(connected.begin(), connected.end());
  std::sort(first.begin(), first.end());
  // The middle of the sorted times, index 3 of 7, so one slow call does not shift the result as it
  // would a mean.
  state.counters["connected_ms"] = connected[connected.size() / 2];
  state.counters["first_frame_ms"] = first[first.size() / 2];
}
// A fixed count keeps the library from rerunning the function to find one, which would repeat the
// cold call, and it ensures the medians have values to pick from.
BENCHMARK(BM_WarmCall)->Iterations(7)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Qt reads this when the application object is built, so it has to come first; it lets the run
  // do without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  rtc::gst::warmUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
