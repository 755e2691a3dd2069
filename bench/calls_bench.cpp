// A warmed one-to-one call between two controllers through the test server on
// loopback with the GStreamer engine on test sources: from bob's accept to
// both sides active, and to the first remote frame on both sides.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <vector>

#include "calls/call_support.h"
#include "calls/rtc_gst.h"
#include "server/call_routes.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// Measures call set-up by running two complete clients in one process against one server. World
// builds both sides, and oneCall takes them from ringing through accept to hang-up, returning two
// times in milliseconds. The benchmark makes one call apart, then repeats on the same World and
// reports medians as counters.
rtc::GstOptions sources(const char* pattern) {
  rtc::GstOptions o;
  o.testSources = true;
  o.videoPattern = QLatin1String(pattern);
  o.playAudio = false;
  return o;
}

struct World {
  World() {
    data = test::installCallRoutes(server);
    alice = server.store().addUser("alice", "pw", "Alice").id;
    bob = server.store().addUser("bob", "pw", "Bob").id;
    for (int i = 0; i < 2; ++i) {
      engines[i] = rtc::makeGstEngine(sources(i == 0 ? "red" : "blue"));
      // Each side signs in with its own user's token, so the server sees two separate people.
      const QString token = server.store().user(i == 0 ? alice : bob)->token;
      owners[i] =
          std::make_unique<test::TestCallOwner>(std::make_shared<Api>(server.url(), token), *engines[i]);
      calls[i] = std::make_unique<CallController>(*owners[i]);
      sockets[i] = std::make_unique<test::CallSocket>(*owners[i]->client, *calls[i]);
    }
    // Both sockets must be open before the first call, as oneCall waits for bob's side to ring.
    test::waitUntil([&] { return sockets[0]->open() && sockets[1]->open(); });
  }

  // Answers ms to both active and ms to a remote frame on both sides.
  std::pair<double, double> oneCall() {
    CallController& a = *calls[0];
    CallController& b = *calls[1];
    test::run(a.start(lk::User::fromJson(server.store().user(bob)->toJson()), true));
    test::waitUntil([&] { return b.phase() == CallPhase::incoming; }, 5s);
    // Flags and connections are made before the accept, so an early frame is not missed.
    bool framed[2] = {false, false};
    QMetaObject::Connection links[2];
    for (int i = 0; i < 2; ++i)
      links[i] = QObject::connect(&calls[i]->remoteSurface(), &rtc::VideoSurface::frameChanged,
                                  [&framed, i] { framed[i] = true; });
    // Started only once bob is ringing, which leaves the ringing out of both results.
    QElapsedTimer clock;
    clock.start();
    detached(b.accept());
    // Negative means not yet seen; the first poll that finds both sides active sets it, and later
    // polls leave it alone.
    double active = -1;
    test::waitUntil(
        [&] {
          if (active < 0 && a.phase() == CallPhase::active && b.phase() == CallPhase::active)
            active = double(clock.nsecsElapsed()) / 1e6;
          return active >= 0 && framed[0] && framed[1];
        },
        10s);
    const double first = double(clock.nsecsElapsed()) / 1e6;
    // The lambdas refer to the local framed array while the surfaces live on, so they must be cut
    // before returning.
    for (const auto& l : links)
      QObject::disconnect(l);
    test::run(a.hangUp());
    // The next oneCall reuses these controllers, so bob's side has to finish too.
    test::waitUntil([&] { return b.phase() == CallPhase::ended; }, 5s);
    return {active, first};
  }

  // Members are destroyed in reverse order: sockets, controllers, owners, engines, then the
  // server, each before what it was built on.
  test::TestServer server;
  std::shared_ptr<test::CallData> data;
  int alice = 0, bob = 0;
  std::unique_ptr<rtc::Engine> engines[2];
  std::unique_ptr<test::TestCallOwner> owners[2];
  std::unique_ptr<CallController> calls[2];
  std::unique_ptr<test::CallSocket> sockets[2];
};

}  // namespace

static void BM_AcceptToActive(benchmark::State& state) {
  World world;
  const auto [coldActive, coldFirst] = world.oneCall();  // the cold first call apart
  std::vector<double> active, first;
  for (auto _ : state) {
    const auto [c, f] = world.oneCall();
    active.push_back(c);
    first.push_back(f);
  }
  std::sort(active.begin(), active.end());
  std::sort(first.begin(), first.end());
  state.counters["cold_active_ms"] = coldActive;
  state.counters["cold_first_frame_ms"] = coldFirst;
  // With nine sorted samples this is index 4, the fifth smallest.
  state.counters["active_ms"] = active[active.size() / 2];
  state.counters["first_frame_ms"] = first[first.size() / 2];
}
BENCHMARK(BM_AcceptToActive)->Iterations(9)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Set before the application object, which picks its platform plugin when constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_MEDIA_BACKEND", "gstreamer");
  QGuiApplication app(argc, argv);
  rtc::gst::warmUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
