// Photo shrinking and radio thumbnails on camera-sized pictures, and what the
// header read saves: the size of a 48-megapixel JPEG from its header against
// decoding it whole.

#include <benchmark/benchmark.h>

#include "base/thumb.h"
#include "bench_pictures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <qcoro/qcorotask.h>

using namespace lk;

namespace {

// Encoded on the first call and kept for the whole run, so both photo benchmarks read the same
// 12-megapixel JPEG.
const QByteArray& photo() {
  static const QByteArray bytes = encodedJpeg(gradientScene(4000, 3000), 90);
  return bytes;
}

const QByteArray& huge() {
  static const QByteArray bytes = encodedJpeg(gradientScene(8000, 6000), 80);
  return bytes;
}

void BM_ShrinkPhoto(benchmark::State& state) {
  // Encodes the picture before timing starts; otherwise the first iteration would pay for building
  // and compressing 4000 × 3000 pixels.
  photo();
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(thumb::shrinkPhoto(photo())));
}

// Each run passes its own byte budget as room, 20000 and then 3000; the tighter one leaves less
// space for the same photo.
void BM_RadioThumb(benchmark::State& state) {
  // Small enough that several sizes and qualities are tried.
  const qsizetype room = state.range(0);
  photo();
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(thumb::radioThumb(photo(), room)));
}

void BM_SizeFromHeader(benchmark::State& state) {
  huge();
  for (auto _ : state) {
    // A shallow copy: QBuffer takes a pointer to a non-const array, and opening it read-only
    // leaves the bytes shared with huge().
    QByteArray data = huge();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    benchmark::DoNotOptimize(QImageReader(&buffer).size());
  }
}

void BM_SizeByDecoding(benchmark::State& state) {
  huge();
  for (auto _ : state) {
    QByteArray data = huge();
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // 0 lifts the reader's memory limit. 8000 × 6000 pixels at 4 bytes each come to 192 MB, and a
    // refused read would return a null image at once, timing no decoding.
    reader.setAllocationLimit(0);
    benchmark::DoNotOptimize(reader.read().size());
  }
}

}  // namespace

// Wall time, because the default CPU time covers the benchmark's own thread and would leave out
// work done on another one while waitFor waits.
BENCHMARK(BM_ShrinkPhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadioThumb)->Arg(20000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SizeFromHeader)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SizeByDecoding)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Has to exist before the benchmarks run, as waitFor spins a Qt event loop until the task is
  // done.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
