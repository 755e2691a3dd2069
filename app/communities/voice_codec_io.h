#pragma once
// Voice clips over the radio: a recorded WAV to Codec 2 at 1200 bit/s (8 kHz
// mono, at most 20.36 s) and received Codec 2 back to a WAV with level bars.
// Both run in one call on the calling thread.

#include <QByteArray>
#include <QList>
#include <QVector>

#include <cstdint>
#include <functional>
#include <optional>

namespace lk {

// A received clip as a WAV with at most 48 level bars of 0 to 255.
struct RadioVoiceClip {
  QList<int> bars;
  QByteArray wav;
};

namespace voice_codec_io {

inline constexpr qsizetype kFrameBytes = 6;
inline constexpr qint64 kFrameMs = 40;
inline constexpr qsizetype kMaxFrames = 509;
inline constexpr int kRate = 8000;
// 509 frames of 320 samples: 20.36 s.
inline constexpr qsizetype kMaxSamples = 162'880;
inline constexpr int kBars = 48;
inline constexpr qsizetype kWavHeader = 44;

struct Conversions {
  // Codec 2 bytes of a WAV, or none when it cannot be read or holds no samples.
  std::function<std::optional<QByteArray>(const QByteArray& wav)> encode;
  // Throws when the bytes do not decode.
  std::function<RadioVoiceClip(const QByteArray& codec2)> decode;
};

// Replaces the conversions for tests; empty functions restore the Codec 2 ones.
void install(Conversions conversions);

// The first channel of a 16-bit PCM WAV at 8 kHz, averaged down from a higher
// rate; none when the WAV cannot be used. At most `limit` samples are made.
std::optional<QVector<int16_t>> _pcm8k(const QByteArray& wav, qsizetype limit = -1);

// The 44-byte header of an 8 kHz mono 16-bit WAV holding `samples` samples.
QByteArray wavHeader(qsizetype samples);

// Peak levels of 0 to 255, one per block of ceil(n / 48) samples.
QList<int> bars(const int16_t* pcm, qsizetype n);

}  // namespace voice_codec_io

std::optional<QByteArray> radioVoice(const QByteArray& wav);
// The whole 6-byte frames times 40 ms.
qint64 radioVoiceMs(const QByteArray& codec2);
// Throws when the bytes do not decode.
RadioVoiceClip radioVoiceWav(const QByteArray& codec2);

}  // namespace lk
