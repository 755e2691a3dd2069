#include "media/voice.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

namespace lk {

VoicePlayback::VoicePlayback(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> VoicePlayback::stop() {
  const bool was = _playing || _loading;
  _playing = false;
  _loading = false;
  if (was) Q_EMIT changed();
  co_return;
}

QString encodeWaveform(const QList<double>& levels) {
  const qsizetype n = levels.size();
  if (n == 0) return QString();
  QByteArray bytes(voice::kWaveformBuckets, '\0');
  for (int i = 0; i < voice::kWaveformBuckets; ++i) {
    const auto start = qsizetype(std::floor(double(i) * double(n) / voice::kWaveformBuckets));
    const auto upper = qsizetype(std::floor(double(i + 1) * double(n) / voice::kWaveformBuckets));
    const qsizetype end = std::min(n, std::max(start + 1, upper));
    double top = levels[start];
    for (qsizetype k = start + 1; k < end; ++k)
      top = std::max(top, levels[k]);
    const double scaled = std::round(top * voice::kWaveformTop);  // halves away from zero
    bytes[i] = char(std::clamp(std::isnan(scaled) ? 0.0 : scaled, 0.0, double(voice::kWaveformTop)));
  }
  return QString::fromLatin1(bytes.toBase64());
}

}  // namespace lk
