/*
 * Holds the installed Codec 2 conversions that radioVoice and radioVoiceWav call; without them the
 * first answers nothing and the second throws.
 */
#include "radio/voice_codec_io.h"

#include <stdexcept>

namespace lk {

namespace {

voice_codec_io::Conversions& installed() {
  static voice_codec_io::Conversions conversions;
  return conversions;
}

}  // namespace

void voice_codec_io::install(Conversions conversions) {
  installed() = std::move(conversions);
}

std::optional<QByteArray> radioVoice(const QByteArray& wav) {
  const auto& encode = installed().encode;
  if (!encode) return std::nullopt;
  return encode(wav);
}

qint64 radioVoiceMs(const QByteArray& codec2) {
  // Integer division drops an unfinished frame: 13 bytes count as 2 frames, so 80 ms.
  return (codec2.size() / voice_codec_io::kFrameBytes) * voice_codec_io::kFrameMs;
}

RadioVoiceClip radioVoiceWav(const QByteArray& codec2) {
  const auto& decode = installed().decode;
  if (!decode) throw std::runtime_error("voice: no Codec 2 decoder");
  return decode(codec2);
}

}  // namespace lk
