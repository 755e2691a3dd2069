#pragma once
// Voice messages: the one player of voice messages, audio files and music
// tracks, with the track queue, shuffle, repeat and speed.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"
#include "core/track_info.h"

namespace lk {

// The sound engine under VoicePlayback; tests drive a fake one by hand.
class AudioPlayer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Opens a local file; throws when it cannot be played.
  virtual QCoro::Task<> open(QString path) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual void seek(qint64 ms) = 0;
  virtual void setSpeed(double speed) = 0;
  virtual bool isPlaying() const = 0;

 Q_SIGNALS:
  void positionChanged(qint64 ms);
  // ms, or below zero when the length is unknown.
  void lengthChanged(qint64 ms);
  // completed: playback reached the end of the item.
  void stateChanged(bool playing, bool completed);
};

// The GStreamer player, playing to the sound server's default output.
std::unique_ptr<AudioPlayer> makeMediaPlayer(QObject* parent = nullptr);

class VoicePlayback : public QObject {
  Q_OBJECT
 public:
  // What the player uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual QCoro::Task<QByteArray> fileBytes(FileRef file) = 0;
    // A whole downloaded file, with progress 0..1.
    virtual QCoro::Task<QString> videoFile(FileRef file, std::function<void(double)> progress) = 0;
    // "<host>-<port>" of the current server.
    virtual QString serverTag() const = 0;
    // The private cache folder voice copies go to.
    virtual QString cacheFolder() const = 0;
    virtual std::unique_ptr<AudioPlayer> makePlayer() { return makeMediaPlayer(); }
  };

  static constexpr qint64 kRewindAfterMs = 3000;
  static constexpr qint64 kTagLimit = 8 * 1024 * 1024;

  explicit VoicePlayback(Owner& owner, QObject* parent = nullptr);
  ~VoicePlayback() override;

  QCoro::Task<> toggle(Message message);
  QCoro::Task<> seek(Message message, double fraction);
  QCoro::Task<> playTrack(QList<Message> list, Message message, std::optional<bool> shuffled = std::nullopt);
  QCoro::Task<> next();
  QCoro::Task<> previous();
  bool hasNext();
  bool hasPrevious();
  const QList<int>& playOrder();
  bool onTrackEnd();
  void cycleSpeed();
  void cycleRepeat();
  void setShuffle(bool on);
  QCoro::Task<> pause();
  // Stops whatever plays and clears the queue.
  QCoro::Task<> stop();

  bool isMusic() const;
  bool holdsSound() const { return isMusic() && _playing; }
  static QString keyOf(const Message& message);
  bool isCurrent(const Message& message) const;
  TrackInfo infoOf(const Message& message) const;

  // The cache extension of a file name: "." and 1-5 letters or digits, else ".m4a".
  static QString cacheExtension(const QString& name);

  AudioPlayer* player() const { return _player.get(); }
  Generation::Token generation() const { return _generation.value(); }
  std::optional<QString> currentKey() const { return _currentKey; }
  qint64 position() const { return _position; }
  qint64 duration() const { return _duration; }
  bool playing() const { return _playing; }
  bool loading() const { return _loading; }
  double speed() const { return _speed; }
  const QList<Message>& queue() const { return _queue; }
  const std::optional<Message>& current() const { return _current; }
  double progress() const { return _progress; }
  bool shuffled() const { return _shuffled; }
  int repeat() const { return _repeat; }
  QHash<qint64, TrackInfo>& libraryTags() { return _libraryTags; }
  QHash<qint64, TrackInfo>& id3Tags() { return _id3Tags; }

 Q_SIGNALS:
  void changed();

 private:
  AudioPlayer& _ensure();
  QCoro::Task<> _open(Message message, Generation::Token load);
  QCoro::Task<QString> _cached(FileRef file);
  void _readTags(const FileRef& file, const QString& path);
  void _play();
  void _reorder();
  int _turn() const;
  void _onState(bool playing, bool completed);
  void _notify() { Q_EMIT changed(); }

  Owner& _owner;
  std::unique_ptr<AudioPlayer> _player;
  Generation _generation;
  std::optional<QString> _currentKey;
  qint64 _position = 0;
  qint64 _duration = 0;
  bool _playing = false;
  bool _loading = false;
  double _speed = 1;
  QList<Message> _queue;
  std::optional<Message> _current;
  double _progress = 0;
  QHash<qint64, TrackInfo> _id3Tags;
  QHash<qint64, TrackInfo> _libraryTags;
  bool _shuffled = false;
  int _repeat = 0;
  QList<int> _playOrder;
  std::mt19937 _random{std::random_device{}()};
};

}  // namespace lk
