// Animated stickers: what the scan before rlottie costs against the parse it
// guards, and what one frame costs at the repeater bound (on the worker).

#include <benchmark/benchmark.h>

#include "stickers/tgs_view.h"

#include <QByteArray>

using namespace lk;

namespace {

const QByteArray kHead = R"({"v":"5.5.2","fr":30,"ip":0,"op":30,"w":64,"h":64,"layers":[)";
const QByteArray kLayerHead =
    R"({"ty":4,"ind":1,"ip":0,"op":30,"st":0,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},)"
    R"("p":{"a":0,"k":[32,32,0]},"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]}},"shapes":)";
const QByteArray kIdentity =
    R"({"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}})";
const QByteArray kDotItems =
    R"({"ty":"el","p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[16,16]}},{"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}})";

// n dots, each a group of its own, in one layer.
QByteArray dots(int n) {
  QByteArray shapes = "[";
  for (int i = 0; i < n; ++i) {
    if (i) shapes += ",";
    shapes += R"({"ty":"gr","it":[)" + kDotItems + "," + kIdentity + "]}";
  }
  return kHead + kLayerHead + shapes + "]}]}";
}

// One dot repeated `copies` times.
QByteArray repeater(int copies) {
  const QByteArray rp =
      R"({"ty":"rp","c":{"a":0,"k":)" + QByteArray::number(copies) +
      R"(},"o":{"a":0,"k":0},"m":1,"tr":{"ty":"tr","p":{"a":0,"k":[0.05,0]},"a":{"a":0,"k":[0,0]},)"
      R"("s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"so":{"a":0,"k":100},"eo":{"a":0,"k":100}}})";
  return kHead + kLayerHead + R"([{"ty":"gr","it":[)" + kDotItems + "," + rp + "," + kIdentity + "]}]}]}";
}

// The scan over a sticker of n dots (about 300 bytes each).
void BM_Inspect(benchmark::State& state) {
  const QByteArray doc = dots(int(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tgs_view::inspect(doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(BM_Inspect)->Arg(10)->Arg(2000);

// The whole decode (scan and rlottie's parse) of the same documents.
void BM_Decode(benchmark::State& state) {
  const QByteArray doc = dots(int(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(tgs_view::decode(doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * doc.size());
}
BENCHMARK(BM_Decode)->Arg(10)->Arg(2000)->Unit(benchmark::kMicrosecond);

// 100,000 nested groups: refused at the depth bound.
void BM_InspectDeep(benchmark::State& state) {
  QByteArray doc = kHead + kLayerHead + "[";
  for (int i = 0; i < 100000; ++i)
    doc += R"({"ty":"gr","it":[)";
  for (int i = 0; i < 100000; ++i)
    doc += "]}";
  doc += "]}]}";
  for (auto _ : state)
    benchmark::DoNotOptimize(tgs_view::inspect(doc));
}
BENCHMARK(BM_InspectDeep);

// One 256 px frame of a repeater at and under the copy bound.
void BM_RenderRepeater(benchmark::State& state) {
  const TgsResult comp = tgs_view::decode(repeater(int(state.range(0))));
  if (!comp) {
    state.SkipWithError("refused");
    return;
  }
  double t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(comp->render(t, QSize(256, 256)));
    t = t < 1 ? t + 0.1 : 0;
  }
}
BENCHMARK(BM_RenderRepeater)->Arg(10)->Arg(int(tgs_view::kMaxRepeaterCopies))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
