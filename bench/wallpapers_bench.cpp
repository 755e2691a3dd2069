// Painting a chat-sized wallpaper: the first paint records the doodles, a
// repaint replays the cached picture. Target: cached repaint under 2 ms.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "kit/wallpapers.h"

using namespace lk;

namespace {

constexpr QSize kArea(1180, 780);
const QColor kBase = QColor::fromRgba(0xFFDDE3F1);
const QColor kInk = QColor::fromRgba(0x14313A8F);

void paintOnce(const WallpaperPainter& painter, QImage& target) {
  QPainter p(&target);
  painter.paint(p, QSizeF(kArea));
}

// Records the doodle picture and draws it, as after a resize to a new size.
void FirstPaint(benchmark::State& state) {
  const WallpaperPainter painter{kBase, kInk, int(state.range(0))};
  QImage target(kArea, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    state.PauseTiming();
    WallpaperPainter::clearCache();
    state.ResumeTiming();
    paintOnce(painter, target);
  }
}
BENCHMARK(FirstPaint)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

// Fill plus the cached picture.
void CachedRepaint(benchmark::State& state) {
  const WallpaperPainter painter{kBase, kInk, int(state.range(0))};
  QImage target(kArea, QImage::Format_ARGB32_Premultiplied);
  paintOnce(painter, target);
  for (auto _ : state)
    paintOnce(painter, target);
}
BENCHMARK(CachedRepaint)->Arg(0)->Arg(8)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
