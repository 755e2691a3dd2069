// The root view builds both themes on every change of the app state, and
// reaction rows paint many LiveEmoji poses per frame.

#include <benchmark/benchmark.h>

#include "kit/hct.h"
#include "kit/motion_views.h"
#include "kit/theme.h"

namespace {

void BM_BuildBothThemes(benchmark::State& state) {
  int accent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lk::theme::buildTheme(lk::Brightness::light, accent, 0));
    benchmark::DoNotOptimize(lk::theme::buildTheme(lk::Brightness::dark, accent, 0));
    accent = (accent + 1) % 8;
  }
}
BENCHMARK(BM_BuildBothThemes);

void BM_SchemeFromSeed(benchmark::State& state) {
  bool dark = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lk::hct::schemeFromSeed(0xFF2B2FD9, dark));
    dark = !dark;
  }
}
BENCHMARK(BM_SchemeFromSeed);

void BM_LiveEmojiPose(benchmark::State& state) {
  const QString emoji = QString::fromUtf8("🎉");
  double t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lk::LiveEmoji::pose(emoji, t));
    t += 0.001;
    if (t >= 1) t = 0;
  }
}
BENCHMARK(BM_LiveEmojiPose);

}  // namespace

BENCHMARK_MAIN();
