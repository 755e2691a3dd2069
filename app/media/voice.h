#pragma once
// Voice messages: the one player of voice messages, audio files and music
// tracks, and the waveform code. Playback and recording come with the media work.

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

class VoicePlayback : public QObject {
  Q_OBJECT
 public:
  explicit VoicePlayback(AppState& app, QObject* parent = nullptr);

  // Stops whatever plays and clears the queue.
  QCoro::Task<> stop();
  bool playing() const { return _playing; }
  bool loading() const { return _loading; }

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] AppState& _app;
  bool _playing = false;
  bool _loading = false;
};

// The voice recorder bars on screen: message sounds stay silent while one is open.
class VoiceRecorderBar {
 public:
  static inline int openBars = 0;
};

namespace voice {

inline constexpr int kWaveformBuckets = 64;
inline constexpr int kWaveformTop = 31;

}  // namespace voice

// The waveform code: 64 levels of 0 to 31 as Base64; "" for no levels.
QString encodeWaveform(const QList<double>& levels);

}  // namespace lk
