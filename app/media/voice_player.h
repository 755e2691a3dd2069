#pragma once
// The content of a voice message: play button, waveform with seek, the time
// and the speed chip. It paints what VoicePlayback holds for its message; the
// chat view repaints only the rows whose message is or was current, and other
// hosts call followPlayback().

#include <QList>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "core/models.h"
#include "kit/media.h"

namespace lk {

class AppState;
class Spinner;
class VoicePlayback;

namespace voice_player {

inline constexpr int kButton = 44;
inline constexpr int kGap = 10;
inline constexpr int kWaveWidth = 180;
inline constexpr int kWaveHeight = 26;
inline constexpr int kWaveTop = 2;
inline constexpr int kLineTop = 32;
inline constexpr int kLineHeight = 18;
inline constexpr int kBars = 40;
inline constexpr double kFlatLevel = 0.3;
inline constexpr double kUnplayedAlpha = 0.35;

// "1×" at speed 1, else the speed with one decimal and "×".
QString speedText(double speed);

}  // namespace voice_player

class VoicePlayer : public QWidget {
  Q_OBJECT
 public:
  // trailing: the time row at the player's end, or none.
  VoicePlayer(AppState& app, Message message, bool mine, QWidget* trailing, QWidget* parent = nullptr);

  // Repaints on every notification of VoicePlayback (hosts other than the chat view).
  void followPlayback();

  const Message& message() const { return _message; }
  const QList<double>& levels() const { return _levels; }
  bool current() const;
  qint64 lengthMs() const;
  qint64 positionMs() const;
  bool playing() const;
  bool loading() const;
  double progress() const;
  QString timeText() const;
  QString speedText() const;

  QRectF buttonBox() const;
  QRectF waveBox() const;
  QRectF chipBox() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _seekAt(double x);
  void _place();

  AppState& _app;
  VoicePlayback& _voice;
  Message _message;
  bool _mine;
  QPointer<QWidget> _trailing;
  QList<double> _levels;
  media::WaveCache _wave;
  Spinner* _spinner = nullptr;
  bool _dragging = false;
  bool _pressTaken = false;  // the left press landed on a key or the wave
};

}  // namespace lk
