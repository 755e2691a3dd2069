#pragma once
// Voice clips over the radio: WAV to Codec 2 at 1200 bit/s and back. The
// codec work installs the real conversions; until then clips neither leave
// nor arrive.

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>

namespace lk {

// A received clip as a WAV with 48 level bars of 0 to 255.
struct RadioVoiceClip {
  QList<int> bars;
  QByteArray wav;
};

namespace voice_codec_io {

inline constexpr qsizetype kFrameBytes = 6;
inline constexpr qint64 kFrameMs = 40;
inline constexpr qsizetype kMaxFrames = 509;

struct Conversions {
  // Codec 2 bytes of a WAV, or none when it cannot be read or holds no samples.
  std::function<std::optional<QByteArray>(const QByteArray& wav)> encode;
  // Throws when the bytes do not decode.
  std::function<RadioVoiceClip(const QByteArray& codec2)> decode;
};

// Replaces the conversions; empty functions restore the ones that refuse.
void install(Conversions conversions);

}  // namespace voice_codec_io

std::optional<QByteArray> radioVoice(const QByteArray& wav);
// The whole 6-byte frames times 40 ms.
qint64 radioVoiceMs(const QByteArray& codec2);
// Throws when the bytes do not decode.
RadioVoiceClip radioVoiceWav(const QByteArray& codec2);

}  // namespace lk
