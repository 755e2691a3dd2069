// Cost of the translation lookup and of the time texts that lists build per row.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "base/i18n.h"

using namespace lk;

namespace {

void useLanguage(const QString& code) {
  QCoro::waitFor(i18n::loadLanguage(code));
}

// The first read builds the Russian table; later reads share it.
void BuildRussianTable(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::_ru().size());
}
BENCHMARK(BuildRussianTable)->Iterations(1);

void TrHit(benchmark::State& state) {
  useLanguage("ru");
  const QString key = QStringLiteral("Delete for everyone");
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::tr(key));
}
BENCHMARK(TrHit);

void TrMiss(benchmark::State& state) {
  useLanguage("ru");
  const QString key = QStringLiteral("no entry for this text");
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::tr(key));
}
BENCHMARK(TrMiss);

void LoadRussian(benchmark::State& state) {
  for (auto _ : state) {
    useLanguage("ru");
    useLanguage("en");
  }
}
BENCHMARK(LoadRussian);

void ShortStamp(benchmark::State& state) {
  useLanguage("ru");
  const qint64 now = clock::now();
  qint64 i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::shortStamp(now - (i++ % 10) * 86'400'000));
}
BENCHMARK(ShortStamp);

// A bubble's time: each new message a moment later, a minute's worth in turn.
void TimeOf(benchmark::State& state) {
  useLanguage("en");
  const qint64 now = clock::now();
  qint64 i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(i18n::timeOf(now + (i++ % 600) * 100));
}
BENCHMARK(TimeOf);

}  // namespace

int main(int argc, char** argv) {
  qputenv("TZ", "UTC");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
