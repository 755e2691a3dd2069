#pragma once
// Small shared helpers of the media views: lengths on screen and the waveform
// code of voice messages with its painter.

#include <QColor>
#include <QImage>
#include <QLineF>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QtGlobal>

class QPainter;

namespace lk::media {

// A length in milliseconds as "m:ss": whole seconds to the nearest one
// (halves up), minutes unpadded and never wrapped into hours. A negative
// length is "0:00".
QString clock(qint64 ms);

inline constexpr int kWaveformBuckets = 64;
inline constexpr int kWaveformTop = 31;

// The waveform code: 64 levels of 0 to 31 as Base64; "" for no levels.
QString encodeWaveform(const QList<double>& levels);
// Levels 0..1 back from a code, one per byte (bytes above 31 are 1); empty
// for "" or anything that is not strict padded Base64.
QList<double> decodeWaveform(const QString& code);

// Draws levels as round-ended bars; bars up to the progress take the played colour.
class Wave {
 public:
  struct Bar {
    QLineF line;
    bool played = false;
  };

  Wave(QList<double> levels, double progress, QColor played, QColor unplayed);

  // Pitch W / n and line width max(0.55 × pitch, 2).
  static double pitch(double width, qsizetype count);
  static double lineWidth(double width, qsizetype count);

  QList<Bar> bars(QSizeF size) const;
  void paint(QPainter& painter, QSizeF size) const;
  // Another progress, or another list of levels.
  bool needsRepaint(const Wave& old) const;

  const QList<double>& levels() const { return _levels; }
  double progress() const { return _progress; }
  QColor playedColor() const { return _played; }
  QColor unplayedColor() const { return _unplayed; }
  // How many bars from the start take the played colour.
  qsizetype playedBars() const;

 private:
  QList<double> _levels;
  double _progress = 0;
  QColor _played;
  QColor _unplayed;
};

// A wave drawn from two kept pictures of its bars, one in each colour, cut
// between the last played bar and the next: a new progress repaints without
// stroking a bar. Bars too close to cut between, or a painter that is not at
// whole device pixels, are painted as the wave paints itself.
class WaveCache {
 public:
  void paint(QPainter& painter, QSizeF size, const Wave& wave);
  // How many times the pictures were made (for tests).
  int made() const { return _made; }

 private:
  QImage _played;
  QImage _unplayed;
  QList<double> _levels;  // held, so a new list never takes the old one's place unseen
  QSizeF _size;
  double _dpr = 0;
  QRgb _playedColor = 0;
  QRgb _unplayedColor = 0;
  int _made = 0;
};

}  // namespace lk::media
