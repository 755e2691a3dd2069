// A dragged 560 × 600 map frame with every tile decoded, against bare
// drawImage of the same tiles at the same places.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <vector>

#include "attachments/map_view.h"

using namespace lk;

namespace {

// Both benchmarks paint the same frame while the camera moves one world pixel per iteration, once
// through MapView::paintTiles and once through a plain drawImage loop. They share the source that
// tiles() fills before timing starts, and both take their position from cameraAt(), so equal steps
// show equal places.
constexpr QSize kFrame(560, 600);
constexpr int kZoom = 15;
constexpr int kDragSpan = 512;  // px the frame moves over, one per frame
const Location kStart{50.8467, 4.3525};

QImage tileImage(int x, int y) {
  QImage image(TileSource::kTileSize, TileSource::kTileSize, QImage::Format_ARGB32_Premultiplied);
  // Neighbouring columns differ by 37 in red, and the mask keeps the value within 0..255.
  image.fill(QColor::fromRgb((x * 37 + y * 11) & 0xFF, 200, 180));
  return image;
}

TileSource& tiles() {
  static TileSource* source = [] {
    auto* s = new TileSource(QStringLiteral("http://127.0.0.1:9/{z}/{x}/{y}.png"));
    const QPointF c = MapView::world(kStart, kZoom) / TileSource::kTileSize;
    // The drag shifts the centre by at most 511 px, just under two tiles to the east, so the
    // columns reach further right (+6) than left (-4).
    for (int y = int(c.y()) - 3; y <= int(c.y()) + 3; ++y)
      for (int x = int(c.x()) - 4; x <= int(c.x()) + 6; ++x)
        s->insert(kZoom, x, y, tileImage(x, y));
    return s;
  }();
  return *source;
}

MapCamera cameraAt(int step) {
  // The modulo brings step 512 back to the start, however many iterations run.
  const QPointF w = MapView::world(kStart, kZoom) + QPointF(step % kDragSpan, 0);
  return {MapView::fromWorld(w, kZoom), double(kZoom)};
}

void BM_MapFrameDragged(benchmark::State& state) {
  QImage frame(kFrame, QImage::Format_ARGB32_Premultiplied);
  TileSource& source = tiles();
  int step = 0;
  for (auto _ : state) {
    QPainter p(&frame);
    MapView::paintTiles(p, source, cameraAt(step++), kFrame, false);
    p.end();
    benchmark::DoNotOptimize(frame.constBits());
  }
}

void BM_BareDrawImage(benchmark::State& state) {
  QImage frame(kFrame, QImage::Format_ARGB32_Premultiplied);
  TileSource& source = tiles();
  int step = 0;
  for (auto _ : state) {
    // The same tiles at the same places, found without the view's arithmetic per tile.
    const QPointF centre = MapView::world(cameraAt(step++).centre, kZoom);
    const QPointF origin = QPointF(kFrame.width() / 2.0, kFrame.height() / 2.0) - centre;
    // With the centre at x = 900, origin.x is 280 - 900 = -620, so x0 = floor(2.42) = 2 and x1 =
    // floor(4.61) = 4; tile 2 lands at -108.
    const int x0 = int(std::floor(-origin.x() / 256)),
              x1 = int(std::floor((kFrame.width() - origin.x()) / 256));
    const int y0 = int(std::floor(-origin.y() / 256)),
              y1 = int(std::floor((kFrame.height() - origin.y()) / 256));
    // The unchecked dereference below relies on tiles() having inserted each tile the drag can
    // reach.
    std::vector<std::pair<QPoint, QImage>> draws;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        draws.push_back(
            {QPoint(int(std::lround(origin.x() + x * 256)), int(std::lround(origin.y() + y * 256))),
             *source.tile(kZoom, x, y)});
    QPainter p(&frame);
    for (const auto& [at, image] : draws)
      p.drawImage(at, image);
    p.end();
    benchmark::DoNotOptimize(frame.constBits());
  }
}

}  // namespace

BENCHMARK(BM_MapFrameDragged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDrawImage)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // QGuiApplication picks its platform while it is constructed, so this has to come first; a value
  // set by the caller wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
