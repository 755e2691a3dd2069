/*
 * Formats media lengths, converts waveform levels to and from a short text code, and draws levels
 * as bars. Wave computes the bars' geometry from its levels and strokes them directly. WaveCache
 * uses Wave to draw two pictures, one in each colour, and on later paints copies a clipped part of
 * each. Both rely on the same pitch, line width and progress test, so these must stay in step for
 * the cached and direct drawings to match.
 */
#include "kit/media.h"

#include <QByteArray>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "base/crypto.h"

namespace lk::media {

QString clock(qint64 ms) {
  // Rounds on the remainder rather than adding 500 first, so even the largest length cannot
  // overflow. 59500 ms becomes 60 s and shows as "1:00".
  const qint64 s = ms <= 0 ? 0 : ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
  return QString::number(s / 60) + QLatin1Char(':') +
         QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString encodeWaveform(const QList<double>& levels) {
  const qsizetype n = levels.size();
  if (n == 0) return QString();
  QByteArray bytes(kWaveformBuckets, '\0');
  for (int i = 0; i < kWaveformBuckets; ++i) {
    // Each bucket takes the loudest level of its share of the list. With 100 levels, bucket 1 runs
    // from floor(1.56) = 1 up to floor(3.12) = 3, so it covers levels 1 and 2. With fewer than 64
    // levels a share can be empty; start + 1 then gives it one level, and neighbouring buckets
    // repeat it.
    const auto start = qsizetype(std::floor(double(i) * double(n) / kWaveformBuckets));
    const auto upper = qsizetype(std::floor(double(i + 1) * double(n) / kWaveformBuckets));
    const qsizetype end = std::min(n, std::max(start + 1, upper));
    double top = levels[start];
    for (qsizetype k = start + 1; k < end; ++k)
      top = std::max(top, levels[k]);
    const double scaled = std::round(top * kWaveformTop);  // halves away from zero
    // NaN is turned into 0 before the clamp, since converting it to char would be undefined. A
    // level of 0.5 scales to 15.5 and is stored as 16.
    bytes[i] = char(std::clamp(std::isnan(scaled) ? 0.0 : scaled, 0.0, double(kWaveformTop)));
  }
  return QString::fromLatin1(bytes.toBase64());
}

QList<double> decodeWaveform(const QString& code) {
  if (code.isEmpty()) return {};
  const std::optional<QByteArray> bytes = crypto::fromBase64(QStringView(code));
  if (!bytes) return {};
  QList<double> levels;
  levels.reserve(bytes->size());
  // The cast to quint8 keeps bytes from 128 up from turning negative where char is signed. A
  // stored 16 comes back as 16 / 31, about 0.52.
  for (const char b : *bytes)
    levels << double(std::min<int>(quint8(b), kWaveformTop)) / kWaveformTop;
  return levels;
}

Wave::Wave(QList<double> levels, double progress, QColor played, QColor unplayed)
    : _levels(std::move(levels)), _progress(progress), _played(played), _unplayed(unplayed) {}

double Wave::pitch(double width, qsizetype count) {
  return count > 0 ? width / double(count) : 0.0;
}

double Wave::lineWidth(double width, qsizetype count) {
  return std::max(0.55 * pitch(width, count), 2.0);
}

QList<Wave::Bar> Wave::bars(QSizeF size) const {
  QList<Bar> out;
  const qsizetype n = _levels.size();
  if (n == 0) return out;
  const double step = pitch(size.width(), n);
  const double h = size.height();
  out.reserve(n);
  for (qsizetype i = 0; i < n; ++i) {
    const double level = std::isnan(_levels[i]) ? 0.0 : _levels[i];
    // Silent or NaN levels still show as a bar 3 high, centred on the middle of the height.
    const double tall = std::max(level * h, 3.0);
    const double x = double(i) * step + step / 2;
    out << Bar{QLineF(x, h / 2 - tall / 2, x, h / 2 + tall / 2), double(i) / double(n) <= _progress};
  }
  return out;
}

void Wave::paint(QPainter& painter, QSizeF size) const {
  const QList<Bar> all = bars(size);
  if (all.isEmpty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen;
  pen.setWidthF(lineWidth(size.width(), _levels.size()));
  pen.setCapStyle(Qt::RoundCap);
  for (const Bar& bar : all) {
    pen.setColor(bar.played ? _played : _unplayed);
    painter.setPen(pen);
    painter.drawLine(bar.line);
  }
  painter.restore();
}

// Counts with the same comparison as bars() instead of a formula, so rounding cannot make the two
// disagree. With 4 bars and progress 0.5, bars 0, 1 and 2 pass and the result is 3; progress 0
// gives 1.
qsizetype Wave::playedBars() const {
  const qsizetype n = _levels.size();
  qsizetype k = 0;
  while (k < n && double(k) / double(n) <= _progress)
    ++k;
  return k;
}

// The pictures are used only where a bar's slot exceeds its line width by 2 or more. At 64 bars,
// width 320 has slots of 5 against 4.75 and is cached; width 200 has 3.125 against 4 and is
// painted directly.
void WaveCache::paint(QPainter& painter, QSizeF size, const Wave& wave) {
  const qsizetype n = wave.levels().size();
  const QTransform& t = painter.deviceTransform();
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  const double step = Wave::pitch(size.width(), n);
  // The device transform is the pixel ratio's scale and a move by whole pixels.
  const bool whole = t.type() <= QTransform::TxScale && t.m11() == dpr && t.m22() == dpr &&
                     t.dx() == std::round(t.dx()) && t.dy() == std::round(t.dy()) && dpr == std::round(dpr);
  // Round caps reach past the box by half a bar's width, and their soft edge a pixel more.
  const int margin = int(std::ceil(Wave::lineWidth(size.width(), n) / 2)) + 1;
  // Round caps and their soft edge must stay within each bar's own slot.
  if (n == 0 || !whole || step < Wave::lineWidth(size.width(), n) + 2) {
    wave.paint(painter, size);
    return;
  }
  // Levels are compared by shared storage, not by value, so the check is cheap and an equal list
  // held separately makes new pictures. Progress is left out because it only moves the cut.
  if (_played.isNull() || !_levels.isSharedWith(wave.levels()) || _size != size || _dpr != dpr ||
      _playedColor != wave.playedColor().rgba() || _unplayedColor != wave.unplayedColor().rgba()) {
    const QSize pixels(qMax(1, int(std::ceil((size.width() + 2 * margin) * dpr))),
                       qMax(1, int(std::ceil((size.height() + 2 * margin) * dpr))));
    const auto draw = [&](QColor color) {
      QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(dpr);
      image.fill(Qt::transparent);
      QPainter q(&image);
      q.translate(margin, margin);
      // Progress 1.0 passes for all bars, so the picture holds the full wave in one colour.
      Wave(wave.levels(), 1.0, color, color).paint(q, size);
      return image;
    };
    _played = draw(wave.playedColor());
    _unplayed = draw(wave.unplayedColor());
    _levels = wave.levels();
    _size = size;
    _dpr = dpr;
    _playedColor = wave.playedColor().rgba();
    _unplayedColor = wave.unplayedColor().rgba();
    ++_made;
  }
  // The cut falls on the border between two slots, where the spacing check above leaves no ink: 3
  // played bars at pitch 5 cut at 15.
  const double cut = double(wave.playedBars()) * step;
  const double top = -margin;
  const double tall = size.height() + 2 * margin;
  painter.save();
  // Both pictures are drawn at the same place and only the clip differs. Intersecting keeps any
  // clip the caller has set.
  painter.setClipRect(QRectF(-margin, top, cut + margin, tall), Qt::IntersectClip);
  painter.drawImage(QPointF(-margin, -margin), _played);
  painter.restore();
  painter.save();
  painter.setClipRect(QRectF(cut, top, size.width() - cut + margin, tall), Qt::IntersectClip);
  painter.drawImage(QPointF(-margin, -margin), _unplayed);
  painter.restore();
}

bool Wave::needsRepaint(const Wave& old) const {
  return old._progress != _progress || !old._levels.isSharedWith(_levels);
}

}  // namespace lk::media
