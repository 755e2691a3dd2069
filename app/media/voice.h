#pragma once
// Voice messages: the one player of voice messages, audio files and music
// tracks, and the waveform code. Playback and recording come with the media work.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/changes.h"
#include "core/models.h"

class QUrl;

namespace lk {

class Api;

class VoicePlayback : public QObject {
  Q_OBJECT
 public:
  // What the player uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // A file to play: its cached copy, or an opened copy of a sealed chat's file.
    virtual QCoro::Task<QUrl> playable(FileRef file, std::optional<qint64> chatId) = 0;
    virtual void notify(Changes what) = 0;
  };

  explicit VoicePlayback(Owner& owner, QObject* parent = nullptr);

  // Stops whatever plays and clears the queue.
  QCoro::Task<> stop();
  bool playing() const { return _playing; }
  bool loading() const { return _loading; }

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] Owner& _owner;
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
