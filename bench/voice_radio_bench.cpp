// Voice clips over radio against the codec alone: radioVoice of a 25 s
// 44.1 kHz stereo recording next to Codec2::encode of the 20.36 s it keeps,
// already at 8 kHz; radioVoiceWav of the longest clip next to Codec2::decode.

#include "communities/codec2_binding.h"
#include "communities/voice_codec_io.h"
#include "radio/synthetic_speech.h"
#include "radio/test_wav.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Longer than the 20.36 s that are kept, so radioVoice also has to cut the recording.
constexpr int kRecordedSeconds = 25;
constexpr int kRecordedRate = 44100;

// Built once: 25 × 44100 = 1,102,500 samples a channel, interleaved left then right, 2,205,000 in
// all.
const QByteArray& recording() {
  static const QByteArray wav = [] {
    const std::vector<int16_t> left = lk::test::syntheticSpeech(kRecordedSeconds * kRecordedRate);
    std::vector<int16_t> stereo;
    stereo.reserve(left.size() * 2);
    for (const int16_t s : left) {
      stereo.push_back(s);
      // The right channel is the left at half level, so the two differ and mixing them is not a
      // trivial case; halving cannot overflow 16 bits.
      stereo.push_back(int16_t(s / 2));
    }
    return lk::test::wav(stereo, 2, kRecordedRate);
  }();
  return wav;
}

// The input of the codec alone: the recording already brought to 8 kHz and capped at kMaxSamples,
// so that BM_Codec2Encode2036s times no WAV reading or resampling.
const QVector<int16_t>& kept() {
  static const QVector<int16_t> pcm =
      *lk::voice_codec_io::_pcm8k(recording(), lk::voice_codec_io::kMaxSamples);
  return pcm;
}

// Encodes kept(), which in turn builds recording(). Its 3054 bytes for 20.36 s are 24,432 bits, or
// 1200 bits a second. Both decoding benchmarks start from these bytes.
const QByteArray& longestClip() {
  static const QByteArray bits = lk::Codec2::shared().encode(kept());
  return bits;
}

void BM_RadioVoice25sStereo44k(benchmark::State& state) {
  const QByteArray& wav = recording();
  for (auto _ : state) {
    std::optional<QByteArray> bits = lk::radioVoice(wav);
    benchmark::DoNotOptimize(bits);
  }
}

void BM_Codec2Encode2036s(benchmark::State& state) {
  const QVector<int16_t>& pcm = kept();
  for (auto _ : state) {
    QByteArray bits = lk::Codec2::shared().encode(pcm);
    benchmark::DoNotOptimize(bits.data());
  }
}

// Set against BM_Codec2Decode3054 on the same bits, the difference is what radioVoiceWav adds
// around the decoding.
void BM_RadioVoiceWav3054(benchmark::State& state) {
  const QByteArray& bits = longestClip();
  for (auto _ : state) {
    lk::RadioVoiceClip clip = lk::radioVoiceWav(bits);
    benchmark::DoNotOptimize(clip.wav.data());
  }
}

void BM_Codec2Decode3054(benchmark::State& state) {
  const QByteArray& bits = longestClip();
  for (auto _ : state) {
    QVector<int16_t> pcm = lk::Codec2::shared().decode(bits);
    benchmark::DoNotOptimize(pcm.data());
  }
}

BENCHMARK(BM_RadioVoice25sStereo44k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Codec2Encode2036s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RadioVoiceWav3054)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Codec2Decode3054)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so whatever is left is a mistyped one and ends
  // the run before the costly setup below.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both sides must work on the same clip, or the comparison means nothing.
  if (longestClip().size() != 3054 || lk::radioVoice(recording()) != longestClip()) {
    // Also reached when radioVoice gives nothing, since an empty optional equals no clip. The
    // check has the side effect of filling all three statics, so no benchmark pays for building
    // them.
    std::fprintf(stderr, "radioVoice does not give the 3054-byte clip it should\n");
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
