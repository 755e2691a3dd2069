// Painting a chat-sized wallpaper: the first paint records the doodles, a
// repaint draws the kept image. Floor: one plain drawImage of a window-sized
// opaque image into the same target. Target: every style's cached repaint at
// most 2x the floor; the ratios are printed after the run.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "kit/wallpapers.h"
#include "ratio_reporter.h"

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

// A repaint once the style has been painted at this size.
void CachedRepaint(benchmark::State& state) {
  const WallpaperPainter painter{kBase, kInk, int(state.range(0))};
  QImage target(kArea, QImage::Format_ARGB32_Premultiplied);
  paintOnce(painter, target);
  for (auto _ : state)
    paintOnce(painter, target);
}
BENCHMARK(CachedRepaint)->DenseRange(0, wallpapers::kStyleCount - 1)->Unit(benchmark::kMillisecond);

// The floor: one drawImage of an opaque window-sized image.
void PlainDrawImage(benchmark::State& state) {
  QImage source(kArea, QImage::Format_RGB32);
  source.fill(kBase);
  QImage target(kArea, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter p(&target);
    p.drawImage(QPointF(0, 0), source);
  }
}
BENCHMARK(PlainDrawImage)->Unit(benchmark::kMillisecond);

// Each style's cached repaint over the plain drawImage floor.
class WallpaperReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ratios() const {
    if (!has("PlainDrawImage")) return;
    const double floor = cpuSeconds("PlainDrawImage");
    std::printf("\n== cached repaint over one plain drawImage (%.3f ms), target <= 2\n", floor * 1e3);
    const auto& styles = WallpaperSpec::all();
    for (int s = 0; s < wallpapers::kStyleCount; ++s) {
      const std::string name = "CachedRepaint/" + std::to_string(s);
      if (!has(name)) continue;
      std::printf("%-10s %6.3f ms  %5.2fx\n", qPrintable(styles[s].name), cpuSeconds(name) * 1e3,
                  cpuSeconds(name) / floor);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  WallpaperReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
