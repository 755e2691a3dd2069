// The picture viewer's page change over 4000×3000 photos, on the UI thread:
// paging, placing the neighbours and drawing the frame, while the pages'
// decodes run on the worker at the screen's pixel size. Target: ≤ 8 ms.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <memory>

#include "bench_main.h"
#include "bench_pictures.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "media/album.h"
#include "server/test_server.h"

namespace {

constexpr int kPhotos = 8;

struct World {
  World() {
    auto& alice = server.store().addUser("alice", "pw", "Alice");
    const QByteArray jpeg = encodedJpeg(gradientScene(4000, 3000), 85);
    for (int i = 0; i < kPhotos; ++i) {
      const auto& f = server.store().addFile(jpeg, "p.jpg", "image/jpeg", alice.id);
      lk::Message m;
      m.id = i + 1;
      m.chatId = 1;
      m.senderId = alice.id;
      m.kind = "photo";
      m.createdAt = 1'700'000'000'000;
      lk::FileRef ref;
      ref.id = f.id;
      ref.size = jpeg.size();
      ref.name = "p.jpg";
      ref.mime = "image/jpeg";
      m.file = ref;
      pictures.append(m);
    }
    server.installFileRoutes();
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    lk::Account account;
    account.server = server.url();
    account.token = alice.token;
    account.user.id = alice.id;
    account.user.displayName = "Alice";
    app->account = account;
    app->api = std::make_shared<lk::Api>(account.server, account.token);
    app->users.insert(alice.id, account.user);
    window.resize(1280, 800);
    viewer = new lk::PictureViewer(*app, pictures, 0, &window);
    viewer->setGeometry(window.rect());
    window.show();
    // Every page downloaded and decoded once, so the runs measure paging, not the network.
    for (int i = 0; i < kPhotos; ++i) {
      viewer->goTo(i);
      lk::test::waitUntil(
          [this, i] {
            auto* v = viewer->page(i) ? viewer->page(i)->findChild<lk::FileImageView*>() : nullptr;
            return v && !v->picture().isNull();
          },
          std::chrono::seconds(20));
    }
    viewer->goTo(0);
    lk::test::processEvents();
  }

  QTemporaryDir dir;
  lk::test::TestServer server;
  std::unique_ptr<lk::AppState> app;
  QList<lk::Message> pictures;
  QWidget window;
  lk::PictureViewer* viewer = nullptr;
};

// Dropped before the application quits: its window cannot outlive it.
std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

// One page change and the frame it shows.
void BM_ViewerPageChange(benchmark::State& state) {
  World& w = world();
  QImage frame(w.window.size(), QImage::Format_ARGB32_Premultiplied);
  int step = 1;
  for (auto _ : state) {
    int next = w.viewer->at() + step;
    if (next < 0 || next >= kPhotos) {
      step = -step;
      next = w.viewer->at() + step;
    }
    w.viewer->goTo(next);
    QCoreApplication::processEvents();
    QPainter p(&frame);
    w.window.render(&p);
    p.end();
    benchmark::DoNotOptimize(frame.bits());
  }
}
BENCHMARK(BM_ViewerPageChange)->Unit(benchmark::kMillisecond);

// The floor: drawing the same frame with no page change.
void BM_ViewerFrameOnly(benchmark::State& state) {
  World& w = world();
  QImage frame(w.window.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&frame);
    w.window.render(&p);
    p.end();
    benchmark::DoNotOptimize(frame.bits());
  }
}
BENCHMARK(BM_ViewerFrameOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv, [] { shared.reset(); });
}
