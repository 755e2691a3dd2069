// One passcode check against a stored Argon2id verifier, beside the older
// check (one SHA-256 of the labelled passcode) that it replaces. Targets: the
// Argon2id check takes at least 50 ms and at most 500 ms, so trying every
// 4-to-8-digit passcode costs years instead of seconds, while the lock screen
// still opens at once. The summary line gives the mean Argon2id time and the
// ratio to the SHA-256 floor.

#include <benchmark/benchmark.h>

#include <QString>

#include <cstdio>

#include "base/crypto.h"
#include "communities/lock.h"

using namespace lk;

namespace {

const QString kDigits = QStringLiteral("27182818");

double argonSeconds = 0;
double shaSeconds = 0;

void BM_Argon2idCheck(benchmark::State& state) {
  const QString stored = lock::makeVerifier(kDigits);
  for (auto _ : state)
    benchmark::DoNotOptimize(lock::verify(kDigits, stored));
}
BENCHMARK(BM_Argon2idCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_LegacyShaCheck(benchmark::State& state) {
  const QString stored = lock::passcodeHash(kDigits);
  for (auto _ : state)
    benchmark::DoNotOptimize(lock::verify(kDigits, stored));
}
BENCHMARK(BM_LegacyShaCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.benchmark_name().find("Argon2id") != std::string::npos) argonSeconds = seconds;
      if (r.benchmark_name().find("LegacySha") != std::string::npos) shaSeconds = seconds;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  crypto::init();
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (argonSeconds > 0 && shaSeconds > 0) {
    const double ms = argonSeconds * 1000;
    const bool ok = ms >= 50 && ms <= 500;
    std::printf("argon2id check: %.1f ms (target 50..500 ms) %s; %.0f times one SHA-256 check\n", ms,
                ok ? "OK" : "OUT OF RANGE", argonSeconds / shaSeconds);
  }
  return 0;
}
