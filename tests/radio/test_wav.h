#pragma once
// WAV files for the voice tests and benchmarks: a chunk writer and a PCM
// file of any rate, channel count and sample width.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace lk::test {

inline void le(QByteArray& out, quint64 v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.append(char((v >> (8 * i)) & 0xFF));
}

// One chunk with the size it claims (by default its own) and its pad byte.
inline QByteArray chunk(const char id[4], const QByteArray& data, qint64 claimed = -1, bool pad = true) {
  QByteArray out(id, 4);
  le(out, quint64(claimed < 0 ? data.size() : claimed), 4);
  out.append(data);
  if (pad && (data.size() & 1)) out.append('\0');
  return out;
}

inline QByteArray fmtChunk(quint32 channels, quint32 rate, quint32 bits) {
  QByteArray f;
  le(f, 1, 2);
  le(f, channels, 2);
  le(f, rate, 4);
  le(f, quint64(rate) * channels * bits / 8, 4);
  le(f, channels * bits / 8, 2);
  le(f, bits, 2);
  return chunk("fmt ", f);
}

inline QByteArray riff(const QByteArray& chunks) {
  QByteArray out("RIFF");
  le(out, quint64(4 + chunks.size()), 4);
  out.append("WAVE");
  out.append(chunks);
  return out;
}

// Interleaved 16-bit samples.
inline QByteArray pcm16(const std::vector<int16_t>& samples) {
  QByteArray out;
  out.reserve(qsizetype(samples.size()) * 2);
  for (const int16_t s : samples)
    le(out, quint16(s), 2);
  return out;
}

inline QByteArray wav(const std::vector<int16_t>& interleaved, quint32 channels, quint32 rate) {
  return riff(fmtChunk(channels, rate, 16) + chunk("data", pcm16(interleaved)));
}

}  // namespace lk::test
