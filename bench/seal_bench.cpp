// Sealing and opening a 64 MiB file against raw AES-256-GCM over the same
// bytes with the same key, in one run. Both write fresh output every run, as
// the app does (its pages fault in: "cold"); the warm pair writes into a
// buffer already faulted in, the whole file at once and in the file's chunks. The summary line gives the sealed-file
// throughput as a share of the raw one (target: at least 85 %). Run it with
// --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true on a
// busy machine: interleaving keeps load changes from favouring either side.

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "core/seal.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace lk;

namespace {

constexpr qsizetype kFileSize = 64 * 1024 * 1024;
const QString kSealId = QStringLiteral("bench");

struct Fixture {
  QByteArray key = crypto::randomBytes(32);
  QByteArray nonce = crypto::randomBytes(Seal::kNonceSize);
  QByteArray plain = crypto::randomBytes(kFileSize);
  QByteArray rawSealed;
  QByteArray fileSealed;

  Fixture() {
    Seal::keys().set(kSealId, key);
    rawSealed = crypto::aesGcmSeal(key, nonce, plain);
    fileSealed = QCoro::waitFor(Seal::closeFileAsync(kSealId, plain));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawSeal(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::aesGcmSeal(f.key, f.nonce, f.plain));
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FileSeal(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(QCoro::waitFor(Seal::closeFileAsync(kSealId, f.plain)));
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_RawOpen(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto opened = crypto::aesGcmOpen(f.key, f.nonce, f.rawSealed);
    if (!opened) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FileOpen(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const QByteArray opened = QCoro::waitFor(Seal::openFileAsync(f.fileSealed));
    if (opened.size() != kFileSize) state.SkipWithError("file open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Warm: the same 64 KiB chunks and the one-shot call into a buffer already
// faulted in, to part the cipher's own cost from the fresh output's pages.
void BM_RawSealWarm(benchmark::State& state) {
  Fixture& f = fixture();
  crypto::AesGcm aes(f.key);
  QByteArray out(kFileSize + Seal::kTagSize, '\0');
  for (auto _ : state) {
    aes.seal(f.nonce, f.plain, {}, reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_ChunksWarm(benchmark::State& state) {
  Fixture& f = fixture();
  crypto::AesGcm aes(f.key);
  QByteArray out(kFileSize + kFileSize / Seal::kPieceSize * Seal::kTagSize, '\0');
  const char aad = 0;
  for (auto _ : state) {
    auto* at = reinterpret_cast<uint8_t*>(out.data());
    for (qsizetype start = 0; start < kFileSize; start += Seal::kPieceSize) {
      aes.seal(f.nonce, QByteArrayView(f.plain).sliced(start, Seal::kPieceSize), QByteArrayView(&aad, 1), at);
      at += Seal::kChunkSize;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_RawSealWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunksWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileSeal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, plus the throughput of each run kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> bytesPerSecond;  // per iteration run
  std::map<std::string, double> medians;                      // from the aggregates

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) bytesPerSecond[name].push_back(it->second);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> median(const std::string& name) const {
    if (const auto m = medians.find(name); m != medians.end()) return m->second;
    const auto it = bytesPerSecond.find(name);
    if (it == bytesPerSecond.end() || it->second.empty()) return std::nullopt;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

void summary(const Reporter& r, const char* what, const char* file, const char* raw) {
  const auto f = r.median(file);
  const auto w = r.median(raw);
  if (!f || !w) return;
  const double share = 100.0 * *f / *w;
  std::printf("%s: sealed file %.0f MB/s, raw AES-256-GCM %.0f MB/s, %.1f %% of raw\n", what, *f / 1e6,
              *w / 1e6, share);
  std::printf("AIM %s a 64 MiB file: %.0f %% of raw AES-256-GCM (aim >= 85 %%) %s\n", what, share,
              share >= 85 ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter, "seal", "BM_FileSeal", "BM_RawSeal");
  summary(reporter, "open", "BM_FileOpen", "BM_RawOpen");
  benchmark::Shutdown();
  return 0;
}
