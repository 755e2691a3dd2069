/*
 * Builds the wave in floating point first and then scales it by its own peak, so the loudest
 * sample of any audible result is 14000. The fixed noise seed makes equal lengths give equal
 * samples.
 */
#pragma once
// A deterministic speech-like 8 kHz signal: voiced harmonics on a moving pitch,
// shaped by two moving formants, in syllables with pauses, plus a little noise.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lk::test {

inline std::vector<int16_t> syntheticSpeech(int samples) {
  constexpr double kRate = 8000;
  constexpr double kTopHarmonic = 3800;
  constexpr double kPeak = 14000;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  std::vector<double> wave(std::max(samples, 0));
  double phase = 0;
  uint32_t noise = 0x1234567u;
  for (size_t i = 0; i < wave.size(); ++i) {
    const double t = double(i) / kRate;
    const double f0 = 120 + 35 * std::sin(kTwoPi * 0.6 * t) + 12 * std::sin(kTwoPi * 2.3 * t);
    // The phase is summed step by step, so a change of pitch bends the wave without a jump.
    phase = std::fmod(phase + kTwoPi * f0 / kRate, kTwoPi);
    const double f1 = 550 + 250 * std::sin(kTwoPi * 1.3 * t);
    const double f2 = 1600 + 500 * std::sin(kTwoPi * 0.9 * t + 1);
    double voiced = 0;
    // The pitch stays within 73 to 167 Hz, which gives 22 to 52 harmonics, all below half the
    // sample rate.
    for (int h = 1; h * f0 < kTopHarmonic; ++h) {
      const double fh = h * f0;
      const double d1 = (fh - f1) / 120;
      const double d2 = (fh - f2) / 200;
      voiced += (1 / (1 + d1 * d1) + 0.6 / (1 + d2 * d2) + 0.03) * std::sin(h * phase);
    }
    noise = noise * 1664525u + 1013904223u;
    const double hiss = double(noise >> 8) / double(1 << 24) - 0.5;
    const double syllable = std::sin(std::numbers::pi * std::fmod(t * 4.2, 1.0));
    // The last 0.4 s of every 2.5 s is a near-silent pause.
    const double envelope = std::fmod(t, 2.5) > 2.1 ? 0.01 : syllable * syllable;
    wave[i] = envelope * (voiced + 0.3 * hiss);
  }
  double peak = 0;
  for (double v : wave)
    peak = std::max(peak, std::abs(v));
  std::vector<int16_t> out(wave.size());
  // A single sample has a zero envelope, hence the guard against a zero peak.
  for (size_t i = 0; i < wave.size(); ++i)
    out[i] = int16_t(std::lround(peak > 0 ? wave[i] / peak * kPeak : 0));
  return out;
}

}  // namespace lk::test
