// lk_c2_encode through the run-time binding against libcodec2 called directly,
// on the same 60 s of synthetic speech at 8 kHz.

#include "communities/codec2_binding.h"
#include "radio/synthetic_speech.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <codec2/codec2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kSeconds = 60;
constexpr int kRate = 8000;
constexpr int kSamples = kSeconds * kRate;
constexpr int kFrameSamples = lk::Codec2::kFrameSamples;
constexpr int kFrameBytes = lk::Codec2::kFrameBytes;
// Rounds up to whole frames, so a part-filled last frame still has room. At 320 samples and 6
// bytes a frame, 480,000 samples make 1,500 frames and 9,000 bytes.
constexpr int kBytes = (kSamples + kFrameSamples - 1) / kFrameSamples * kFrameBytes;

// Built on the first call and kept. sameOutput() makes that call from main, so no benchmark pays
// for the synthesis.
const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> pcm = lk::test::syntheticSpeech(kSamples);
  return pcm;
}

// The wrapper's work, done by hand: one instance, zero-padded frames, destroyed after.
int encodeDirect(const int16_t* pcm, int n, uint8_t* out, int capBytes) {
  CODEC2* c2 = codec2_create(CODEC2_MODE_1200);
  if (!c2) return -1;
  const int spf = codec2_samples_per_frame(c2);
  // Bits are rounded up to whole bytes: 48 bits give (48 + 7) / 8 = 6.
  const int bpf = (codec2_bits_per_frame(c2) + 7) / 8;
  std::vector<short> frame(spf);
  int written = 0;
  // Ends with the input, or earlier when the room left is less than one frame, so the codec never
  // writes past capBytes.
  for (int start = 0; start < n && capBytes - written >= bpf; start += spf) {
    // Cleared for each frame, or a short last one would keep samples of the frame before. With 100
    // samples left of a 320-sample frame, 100 are copied and 220 stay zero.
    std::fill(frame.begin(), frame.end(), 0);
    std::memcpy(frame.data(), pcm + start, size_t(std::min(spf, n - start)) * sizeof(short));
    codec2_encode(c2, out + written, frame.data());
    written += bpf;
  }
  codec2_destroy(c2);
  return written;
}

void setSpeechCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * int64_t(kSamples));
  // kIsRate divides by the measured time: if a pass takes 0.1 s, this shows 60 / 0.1 = 600.
  state.counters["x_realtime"] =
      benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Encode60sBinding(benchmark::State& state) {
  lk::Codec2& codec = lk::Codec2::shared();
  const std::vector<int16_t>& pcm = speech();
  for (auto _ : state) {
    QByteArray bits = codec.encode(pcm.data(), kSamples);
    benchmark::DoNotOptimize(bits.data());
    benchmark::ClobberMemory();
  }
  setSpeechCounters(state);
}

void BM_Encode60sDirect(benchmark::State& state) {
  const std::vector<int16_t>& pcm = speech();
  // Allocated once outside the loop, so a timed pass covers the codec instance and its frame
  // buffer but not this output.
  std::vector<uint8_t> bits(kBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeDirect(pcm.data(), kSamples, bits.data(), kBytes));
    benchmark::ClobberMemory();
  }
  setSpeechCounters(state);
}

BENCHMARK(BM_Encode60sBinding)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode60sDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides must produce the same stream, or the comparison means nothing.
bool sameOutput() {
  const std::vector<int16_t>& pcm = speech();
  const QByteArray viaBinding = lk::Codec2::shared().encode(pcm.data(), kSamples);
  std::vector<uint8_t> direct(kBytes);
  const int n = encodeDirect(pcm.data(), kSamples, direct.data(), kBytes);
  // The sizes are compared first, so the -1 of a failed create ends here and never becomes a
  // length for memcmp.
  return n == viaBinding.size() && std::memcmp(direct.data(), viaBinding.data(), size_t(n)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!sameOutput()) {
    std::fprintf(stderr, "binding and direct encode differ\n");
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
