#pragma once
// The voice recorder bar: it records a voice message (or a 16 kHz radio clip),
// shows the level as it goes, offers a preview and hands the recording over.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"

namespace lk {

class AudioPlayer;

struct VoiceRecording {
  QString path;
  qint64 durationMs = 0;
  QString waveform;
};

enum class RecordMode { normal, radio };

// The microphone under the bar; tests feed it by hand.
class VoiceRecorder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Whether the microphone may be used.
  virtual QCoro::Task<bool> permission() = 0;
  // Starts recording into path; throws when it cannot.
  virtual QCoro::Task<> start(QString path, RecordMode mode) = 0;
  // Stops and gives the recorded file, or none.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
  // Paused by an audio interruption or a change of the audio route: nothing more is
  // recorded until the recording stops (the file keeps what came before).
  virtual bool paused() const { return false; }

  // The loudness 0..1 of a level report in dBFS: −60 and below is 0, 0 and above is 1.
  static double levelOf(double dbfs);

 Q_SIGNALS:
  // The input level in dBFS, every 80 ms while recording.
  void level(double dbfs);
  // The recording paused (see paused()).
  void pausedChanged(bool paused);
};

// One GStreamer pipeline from the default microphone (the sound server's default
// input, else the first input that is no monitor of an output): normal, 48 kHz mono
// through webrtcdsp (gain control and noise suppression on, echo cancelling off),
// 44.1 kHz, level, AAC-LC 48 kbit/s in MP4; radio, 16 kHz mono 16 bit, level, WAV.
// kNoMicrophone without an input.
std::shared_ptr<VoiceRecorder> makeMicRecorder();
// A recorder's failure when the machine has no input.
inline constexpr char kNoMicrophone[] = "there is no microphone";
// The same pipeline from another source, a gst-launch description such as
// "audiotestsrc is-live=true" or "pulsesrc device=x".
std::shared_ptr<VoiceRecorder> makeGstRecorder(QString source);

// A double that tells when it changes.
class LevelNotifier : public QObject {
  Q_OBJECT
 public:
  double value() const { return _value; }
  void set(double v) {
    if (v == _value) return;
    _value = v;
    Q_EMIT changed(v);
  }
 Q_SIGNALS:
  void changed(double value);

 private:
  double _value = 0;
};

// Made by the composer once per conversation and handed to each bar.
class VoiceRecController {
 public:
  std::function<void(bool send)> finish;
  LevelNotifier level;
  // The engines the bars use, and the folder recordings go to.
  std::function<std::shared_ptr<VoiceRecorder>()> makeRecorder = makeMicRecorder;
  std::function<std::unique_ptr<AudioPlayer>()> makePlayer;
  std::function<QString()> folder;
};

class VoiceRecorderBar : public QWidget {
  Q_OBJECT
 public:
  static inline int openBars = 0;
  static constexpr qint64 kSlowPermissionMs = 700;
  static constexpr qint64 kStartLimitMs = 6000;
  static constexpr qint64 kShortestMs = 600;
  static constexpr qint64 kRadioLimitMs = 20'000;

  enum class Phase { error, starting, recording, preview };

  VoiceRecorderBar(std::function<void(VoiceRecording)> onDone, std::function<void()> onCancel,
                   VoiceRecController& controller, bool radio, QWidget* parent = nullptr);
  ~VoiceRecorderBar() override;

  Phase phase() const;
  std::optional<QString> error() const { return _error; }
  const QList<double>& levels() const { return _levels; }
  const std::optional<VoiceRecording>& result() const { return _result; }
  bool recording() const { return _recording; }
  // The time the field shows.
  QString timeText() const;

  // The last floor(W / 5) levels as 3-wide bars every 5 units.
  static void paintLiveWave(QPainter& p, QSizeF size, const QList<double>& levels, const QColor& accent);

 private:
  QCoro::Task<> _start();
  QCoro::Task<std::optional<VoiceRecording>> _stopRecorder();
  QCoro::Task<> _stopToListen();
  QCoro::Task<> _finish(bool send);
  QCoro::Task<> _togglePlay();
  void _rebuild();

  std::function<void(VoiceRecording)> _onDone;
  std::function<void()> _onCancel;
  VoiceRecController& _controller;
  bool _radio;
  std::shared_ptr<VoiceRecorder> _recorder;
  QList<double> _levels;
  QMetaObject::Connection _amplitude;
  qint64 _startedAt = 0;
  std::optional<qint64> _stoppedAt;
  Timer _tick;
  std::optional<QString> _error;
  bool _recording = false;
  bool _finished = false;
  std::optional<VoiceRecording> _result;
  std::unique_ptr<AudioPlayer> _preview;
  qint64 _previewPosition = 0;
  bool _previewPlaying = false;

  class Field;
  Field* _field = nullptr;
  QWidget* _delete = nullptr;
  QWidget* _stop = nullptr;
  QWidget* _send = nullptr;
  QWidget* _cancel = nullptr;
  QWidget* _play = nullptr;
};

}  // namespace lk
