/*
 * Turns a recorded WAV into Codec 2 bytes and received Codec 2 bytes back into a WAV with level
 * bars. Encoding walks the RIFF chunks, takes the first channel, averages it down to 8 kHz and
 * hands the samples to the shared codec. Decoding writes a header, appends the samples as
 * little-endian and derives the bars from those same samples. Both directions first look at one
 * process-wide pair of replaceable functions, so a replacement has to be installed before the
 * conversion it is meant for.
 */
#include "communities/voice_codec_io.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "communities/codec2_binding.h"

namespace lk {

namespace {

constexpr qsizetype kRiffWalkStart = 12;
constexpr qsizetype kChunkHeader = 8;
// Channel count at +2, rate at +4, bits per sample at +14 (2 bytes).
constexpr qsizetype kFmtFields = 16;
constexpr int kBits = 16;
constexpr double kFullScale = 32768.0;
constexpr int kTopBar = 255;

// A function-local static is built on first use, so callers do not depend on the order in which
// globals are initialised.
voice_codec_io::Conversions& installed() {
  static voice_codec_io::Conversions conversions;
  return conversions;
}

quint32 le16(const uchar* p) {
  return quint32(p[0]) | quint32(p[1]) << 8;
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter.
quint32 le32(const uchar* p) {
  return le16(p) | le16(p + 2) << 16;
}

void putLe16(char* p, quint32 v) {
  p[0] = char(v & 0xFF);
  p[1] = char((v >> 8) & 0xFF);
}

void putLe32(char* p, quint32 v) {
  putLe16(p, v & 0xFFFF);
  putLe16(p + 2, v >> 16);
}

}  // namespace

void voice_codec_io::install(Conversions conversions) {
  installed() = std::move(conversions);
}

std::optional<QVector<int16_t>> voice_codec_io::_pcm8k(const QByteArray& wav, qsizetype limit) {
  const qint64 size = wav.size();
  if (size < kWavHeader || !wav.startsWith("RIFF")) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uchar*>(wav.constData());
  quint32 channels = 1;
  quint32 rate = 0;
  quint32 bits = kBits;
  qint64 pos = kRiffWalkStart;
  while (pos + kChunkHeader <= size) {
    const uchar* head = bytes + pos;
    const qint64 chunk = le32(head + 4);
    const qint64 data = pos + kChunkHeader;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (data + kFmtFields > size) return std::nullopt;
      channels = le16(bytes + data + 2);
      rate = le32(bytes + data + 4);
      bits = le16(bytes + data + 14);
    } else if (std::memcmp(head, "data", 4) == 0) {
      // A data chunk that comes before the format chunk still sees rate 0 here and yields none.
      if (bits != kBits || rate < quint32(kRate) || channels == 0) return std::nullopt;
      // The declared length may exceed the bytes present; the samples that did arrive are still
      // used.
      const qint64 usable = std::min(chunk, size - data);
      const qint64 stride = 2 * qint64(channels);
      const qint64 frames = usable / stride;
      // floor(frames / (rate / 8000)), kept exact in integers.
      qint64 count = frames * kRate / rate;
      if (limit >= 0) count = std::min<qint64>(count, limit);
      QVector<int16_t> out(count);
      const uchar* first = bytes + data;
      for (qint64 i = 0; i < count; ++i) {
        // Each output sample averages the input frames it spans. At 44100 Hz sample 0 takes frames
        // 0 to 4 and sample 1 takes frames 5 to 10.
        const qint64 from = i * rate / kRate;
        qint64 to = (i + 1) * rate / kRate;
        to = std::min(std::max(to, from + 1), frames);
        qint64 sum = 0;
        for (qint64 f = from; f < to; ++f)
          sum += int16_t(le16(first + f * stride));
        out[i] = int16_t(sum / (to - from));
      }
      return out;
    }
    // Chunks are padded to an even length. The sum is 64-bit, so a huge declared length ends the
    // walk instead of wrapping round.
    pos = data + chunk + (chunk & 1);
  }
  return std::nullopt;
}

QByteArray voice_codec_io::wavHeader(qsizetype samples) {
  const quint32 dataBytes = quint32(2 * samples);
  QByteArray h(kWavHeader, '\0');
  char* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF length leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  putLe32(p + 4, 36 + dataBytes);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  putLe32(p + 16, 16);
  putLe16(p + 20, 1);
  putLe16(p + 22, 1);
  putLe32(p + 24, kRate);
  putLe32(p + 28, 2 * kRate);
  putLe16(p + 32, 2);
  putLe16(p + 34, kBits);
  std::memcpy(p + 36, "data", 4);
  putLe32(p + 40, dataBytes);
  return h;
}

QList<int> voice_codec_io::bars(const int16_t* pcm, qsizetype n) {
  QList<int> out;
  if (n <= 0) return out;
  // Rounding up keeps the count within 48: 100 samples give blocks of 3 and 34 bars, 30 samples
  // give 30 bars.
  const qsizetype block = std::max<qsizetype>(1, (n + kBars - 1) / kBars);
  for (qsizetype start = 0; start < n; start += block) {
    const qsizetype end = std::min(n, start + block);
    int peak = 0;
    for (qsizetype i = start; i < end; ++i)
      peak = std::max(peak, std::abs(int(pcm[i])));
    // The peak is widened to int before abs, so -32768 becomes 32768 and maps to 255; 16384 maps
    // to 128.
    const long level = std::lround(double(peak) / kFullScale * kTopBar);
    out.append(int(std::clamp<long>(level, 0, kTopBar)));
  }
  return out;
}

std::optional<QByteArray> radioVoice(const QByteArray& wav) {
  if (const auto& encode = installed().encode) return encode(wav);
  const std::optional<QVector<int16_t>> pcm = voice_codec_io::_pcm8k(wav, voice_codec_io::kMaxSamples);
  if (!pcm || pcm->isEmpty()) return std::nullopt;
  return Codec2::shared().encode(*pcm);
}

qint64 radioVoiceMs(const QByteArray& codec2) {
  // The division drops a partial frame: 20 bytes are 3 frames, 120 ms.
  return (codec2.size() / voice_codec_io::kFrameBytes) * voice_codec_io::kFrameMs;
}

RadioVoiceClip radioVoiceWav(const QByteArray& codec2) {
  if (const auto& decode = installed().decode) return decode(codec2);
  const QVector<int16_t> pcm = Codec2::shared().decode(codec2);
  RadioVoiceClip clip;
  clip.wav = voice_codec_io::wavHeader(pcm.size());
  const qsizetype header = clip.wav.size();
  clip.wav.resize(header + 2 * pcm.size());
  // A payload under one frame decodes to nothing, whose data may be null.
  if (!pcm.isEmpty()) qToLittleEndian<qint16>(pcm.constData(), pcm.size(), clip.wav.data() + header);
  clip.bars = voice_codec_io::bars(pcm.constData(), pcm.size());
  return clip;
}

}  // namespace lk
