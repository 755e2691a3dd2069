#include "media/voice.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/audio_session.h"
#include "base/clock.h"
#include "base/platform.h"
#include "kit/completer.h"

namespace lk {

namespace {

// QMediaPlayer with a QAudioOutput, with what Qt 6.4's GStreamer player needs:
// - it drops a speed set before its stream runs, and keeps the last speed for the
//   next source, where it applies it unreliably: every item opens at speed 1, and
//   the chosen speed is handed over at the first position the running stream reports;
// - after an error it fails the next sources with late errors of the broken one,
//   so the player is made anew then;
// - a flushing seek (a seek, a speed) now and then leaves the audio sink stalled for
//   good (its clock is slaved to the system clock): a stream that plays without
//   moving for kStallMs is opened anew where it stood, at most kRecoveries times per item;
// - it hangs when the device of a paused player changes: the output is no device in
//   particular, the sound server's default, which the stream follows by itself.
class MediaPlayer : public AudioPlayer {
 public:
  static constexpr qint64 kStallMs = 1200;
  static constexpr qint64 kWatchMs = 300;
  static constexpr int kRecoveries = 3;

  explicit MediaPlayer(QObject* parent) : AudioPlayer(parent), _output(this), _watch(this) {
    audio_session::watchRoutes();
    _output.setDevice(QAudioDevice());
    _watch.setSingleShot(false);
    connect(&_watch, &Timer::timeout, this, [this] { _check(); });
    _make();
  }
  ~MediaPlayer() override { _drop(); }

  QCoro::Task<> open(QString path) override {
    _watch.stop();
    _path = path;
    _recoveries = 0;
    _recovering = false;
    if (_failed) _make();
    co_await _load(_player);
  }
  void play() override {
    _wantPlay = true;
    if (_recovering) return;
    _player->play();
    _moved = clock::now();
    _watch.start(kWatchMs);
    _applySpeed();
  }
  void pause() override {
    _wantPlay = false;
    _watch.stop();
    if (!_recovering) _player->pause();
  }
  QCoro::Task<> stop() override {
    _wantPlay = false;
    _recovering = false;
    _watch.stop();
    _player->stop();
    co_return;
  }
  void seek(qint64 ms) override {
    _moved = clock::now();
    _player->setPosition(ms);
  }
  void setSpeed(double speed) override {
    _speed = speed;
    _applySpeed();
  }
  bool isPlaying() const override {
    return _recovering ? _wantPlay : _player->playbackState() == QMediaPlayer::PlayingState;
  }

 private:
  // True at the player's next status change, false after the limit or when it
  // goes. The connections live on a context of this wait alone: an emission
  // queued from the media thread after the wait ended finds nothing to call.
  static QCoro::Task<bool> _nextStatus(QMediaPlayer* player, std::chrono::milliseconds limit) {
    auto context = std::make_unique<QObject>();
    const Completer<bool> done;
    QObject::connect(player, &QMediaPlayer::mediaStatusChanged, context.get(),
                     [done] { done.complete(true); });
    QObject::connect(player, &QObject::destroyed, context.get(), [done] { done.complete(false); });
    QTimer::singleShot(limit, context.get(), [done] { done.complete(false); });
    const bool changed = co_await done.wait();
    co_return changed;
  }

  // Sets the source and waits until it is loaded; throws when it cannot be played.
  QCoro::Task<> _load(QPointer<QMediaPlayer> player) {
    _running = false;
    if (player->playbackRate() != 1.0) player->setPlaybackRate(1.0);
    const QUrl source = QUrl::fromLocalFile(_path);
    if (player->source() == source) player->setSource(QUrl());  // the same source again is no load
    player->setSource(source);
    while (true) {
      if (!player) throw std::runtime_error("the player went away");
      const auto status = player->mediaStatus();
      if (player->error() != QMediaPlayer::NoError) {
        _failed = true;
        throw std::runtime_error(player->errorString().toStdString());
      }
      if (status == QMediaPlayer::InvalidMedia) {
        _failed = true;
        throw std::runtime_error("no audio in the file");
      }
      if (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) co_return;
      QCoro::Task<bool> waiting = _nextStatus(player.data(), std::chrono::seconds(8));
      const bool next = co_await std::move(waiting);
      if (!next) {
        _failed = true;
        throw std::runtime_error("the file did not open in time");
      }
    }
  }

  void _make() {
    _drop();
    _failed = false;
    _player = new QMediaPlayer(this);
    _player->setAudioOutput(&_output);
    connect(_player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
      if (_hideBelow) {
        if (ms < *_hideBelow) return;  // the new player finding its place
        _hideBelow.reset();
      }
      if (ms != _position) _moved = clock::now();
      _position = ms;
      _streamRuns();
      Q_EMIT positionChanged(ms);
    });
    connect(_player, &QMediaPlayer::durationChanged, this,
            [this](qint64 ms) { Q_EMIT lengthChanged(ms > 0 ? ms : -1); });
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this] { _report(); });
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this] { _report(); });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this] { _failed = true; });
  }

  void _drop() {
    if (!_player) return;
    disconnect(_player, nullptr, this, nullptr);
    _player->stop();
    _player->setAudioOutput(nullptr);
    _player->deleteLater();
    _player = nullptr;
  }

  void _report() {
    if (_recovering) return;
    const bool completed = _player->mediaStatus() == QMediaPlayer::EndOfMedia;
    if (completed || !isPlaying()) _watch.stop();
    Q_EMIT stateChanged(isPlaying(), completed);
  }

  void _check() {
    if (_recovering || !isPlaying() || _recoveries >= kRecoveries) return;
    const auto status = _player->mediaStatus();
    if (status != QMediaPlayer::BufferedMedia && status != QMediaPlayer::BufferingMedia) return;
    // Asked of the pipeline itself: reports held up in a busy event loop are no stall.
    const qint64 at = _player->position();
    if (at != _position) {
      _position = at;
      _moved = clock::now();
      return;
    }
    if (clock::now() - _moved < kStallMs) return;
    ++_recoveries;
    detached(_recover());
  }

  // Opens the item anew where it stood and plays on.
  QCoro::Task<> _recover() {
    QPointer<MediaPlayer> self(this);
    const qint64 at = _position;
    qDebug().noquote()
        << QStringLiteral("voice: the sound stalled at %1 ms; the player starts anew there").arg(at);
    _recovering = true;
    _watch.stop();
    _make();
    try {
      co_await _load(_player);
    } catch (const std::exception& e) {
      if (!self) co_return;
      qDebug().noquote() << "voice: " + QString::fromUtf8(e.what());
      _recovering = false;
      _wantPlay = false;
      Q_EMIT stateChanged(false, false);
      co_return;
    }
    if (!self || !_recovering) co_return;
    _recovering = false;
    if (at > 0) {
      _hideBelow = std::max<qint64>(0, at - 250);
      _player->setPosition(at);
    }
    if (_wantPlay) play();
  }

  void _streamRuns() {
    if (_running || !isPlaying()) return;
    _running = true;
    _applySpeed();
  }

  void _applySpeed() {
    if (_recovering || !_running || !isPlaying() || _player->playbackRate() == _speed) return;
    _player->setPlaybackRate(_speed);
  }

  QAudioOutput _output;
  QMediaPlayer* _player = nullptr;
  Timer _watch;
  QString _path;
  double _speed = 1;
  qint64 _position = 0;
  qint64 _moved = 0;  // app time of the last position change, play or seek
  std::optional<qint64> _hideBelow;
  int _recoveries = 0;
  bool _running = false;     // the stream of this item has reported a position while playing
  bool _failed = false;      // the player met an error: the next open makes a new one
  bool _recovering = false;  // a stalled stream is being opened anew
  bool _wantPlay = false;
};

bool isTrack(const Message& message) {
  return track_info::isAudioTrack(message);
}

}  // namespace

std::unique_ptr<AudioPlayer> makeMediaPlayer(QObject* parent) {
  return std::make_unique<MediaPlayer>(parent);
}

VoicePlayback::VoicePlayback(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

VoicePlayback::~VoicePlayback() = default;

QString VoicePlayback::keyOf(const Message& message) {
  if (message.audioPath) return *message.audioPath;
  return QStringLiteral("f") + QString::number(message.file ? message.file->id : 0);
}

bool VoicePlayback::isCurrent(const Message& message) const {
  return _currentKey && *_currentKey == keyOf(message);
}

bool VoicePlayback::isMusic() const {
  return _current && isTrack(*_current);
}

AudioPlayer& VoicePlayback::_ensure() {
  if (_player) return *_player;
  _player = _owner.makePlayer();
  connect(_player.get(), &AudioPlayer::positionChanged, this, [this](qint64 ms) {
    if (ms == _position) return;
    _position = ms;
    _notify();
  });
  connect(_player.get(), &AudioPlayer::lengthChanged, this, [this](qint64 ms) {
    if (ms >= 0) _duration = ms;
  });
  connect(_player.get(), &AudioPlayer::stateChanged, this, &VoicePlayback::_onState);
  // Another sound taking over, or the output changing (headphones out), pauses what plays.
  auto& session = audio_session::events();
  connect(&session, &audio_session::Events::interrupted, this, [this] {
    if (_playing && _player) _player->pause();
  });
  connect(&session, &audio_session::Events::routeChanged, this, [this](audio_session::Route route) {
    if (route == audio_session::Route::output && _playing && _player) _player->pause();
  });
  return *_player;
}

void VoicePlayback::_onState(bool playing, bool completed) {
  const bool now = playing && !completed;
  if (completed) {
    if (onTrackEnd()) return;
    _player->pause();
    _player->seek(0);
    _position = 0;
  }
  if (now != _playing || completed) {
    _playing = now;
    _notify();
  }
}

QCoro::Task<> VoicePlayback::toggle(Message message) {
  if (!message.file && !message.audioPath) co_return;
  if (isCurrent(message) && !_loading) {
    if (_playing)
      _player->pause();
    else
      _play();
    co_return;
  }
  const int load = ++_generation;
  AudioPlayer& player = _ensure();
  co_await player.stop();
  if (load != _generation) co_return;
  _currentKey = keyOf(message);
  _current = message;
  const bool queued =
      std::any_of(_queue.begin(), _queue.end(), [&](const Message& m) { return m.id == message.id; });
  if (!isTrack(message) || !queued) {
    _queue = isTrack(message) ? QList<Message>{message} : QList<Message>{};
    _playOrder.clear();
  }
  _progress = 0;
  _position = 0;
  _duration = std::max<qint64>(0, message.duration);
  _playing = false;
  _loading = true;
  _notify();
  try {
    co_await _open(message, load);
    if (load != _generation) co_return;
    _player->setSpeed(_speed);
    _loading = false;
    _notify();
    _play();
  } catch (const std::exception& e) {
    if (load != _generation) co_return;
    qDebug().noquote() << "voice: " + QString::fromUtf8(e.what());
    _loading = false;
    _currentKey.reset();
    _notify();
  }
}

QCoro::Task<> VoicePlayback::_open(Message message, int load) {
  if (isTrack(message) && message.file) {
    double last = 0;
    const QString path = co_await _owner.videoFile(*message.file, [this, load, last](double p) mutable {
      if (load != _generation) return;
      _progress = p;
      if (p - last >= 0.03 || p >= 1) {
        last = p;
        _notify();
      }
    });
    if (load != _generation) co_return;
    _readTags(*message.file, path);
    co_await _player->open(path);
    co_return;
  }
  if (message.audioPath && (!message.file || QFileInfo::exists(*message.audioPath))) {
    co_await _player->open(*message.audioPath);
    co_return;
  }
  if (!message.file) throw std::runtime_error("the local audio file is gone");
  const QString path = co_await _cached(*message.file);
  if (load != _generation) co_return;
  co_await _player->open(path);
}

QString VoicePlayback::cacheExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString fallback = QStringLiteral(".m4a");
  if (dot <= 0) return fallback;
  const QString ext = name.mid(dot);
  if (ext.size() < 2 || ext.size() > 6) return fallback;
  for (qsizetype i = 1; i < ext.size(); ++i) {
    const QChar c = ext[i];
    if (c.unicode() > 127 || !c.isLetterOrNumber()) return fallback;
  }
  return ext;
}

QCoro::Task<QString> VoicePlayback::_cached(FileRef file) {
  const QString folder = _owner.cacheFolder();
  QDir().mkpath(folder);
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QString tag = _owner.serverTag();
  tag.replace(QLatin1Char('/'), QLatin1Char('_'));
  const QString path = folder + QStringLiteral("/lk-voice-") + tag + QLatin1Char('-') +
                       QString::number(file.id) + cacheExtension(file.name);
  const QFileInfo info(path);
  if (info.exists() && info.size() > 0) co_return path;
  const QByteArray bytes = co_await _owner.fileBytes(file);
  if (bytes.isEmpty()) throw std::runtime_error("the voice message is empty");
  const QString part = path + QLatin1Char('.') + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
  QFile out(part);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    throw std::runtime_error("cannot write the voice copy");
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const bool written = out.write(bytes) == bytes.size() && out.flush();
  out.close();
  if (!written) {
    QFile::remove(part);
    throw std::runtime_error("cannot write the voice copy");
  }
  QFile::remove(path);
  if (!QFile::rename(part, path)) {
    QFile::remove(part);
    throw std::runtime_error("cannot keep the voice copy");
  }
  co_return path;
}

void VoicePlayback::_readTags(const FileRef& file, const QString& path) {
  if (_id3Tags.contains(file.id)) return;
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return;
  const qint64 length = track_info::id3Length(in.read(10));
  if (length <= 0 || length > kTagLimit) return;
  in.seek(0);
  const std::optional<TrackInfo> tags = track_info::readId3(in.read(length));
  if (tags) _id3Tags.insert(file.id, *tags);
}

void VoicePlayback::_play() {
  audio_session::set(audio_session::kPlayback);
  if (_player) _player->play();
}

TrackInfo VoicePlayback::infoOf(const Message& message) const {
  const QString name = message.file ? message.file->name : message.fileName;
  TrackInfo info = TrackInfo::fromName(name);
  if (message.file) {
    if (const auto it = _id3Tags.constFind(message.file->id); it != _id3Tags.constEnd())
      info = info.withTags(*it);
    if (const auto it = _libraryTags.constFind(message.file->id); it != _libraryTags.constEnd())
      info = info.withTags(*it);
  }
  return info;
}

void VoicePlayback::_reorder() {
  _playOrder.clear();
  for (int i = 0; i < _queue.size(); ++i)
    _playOrder << i;
  if (!_shuffled) return;
  std::shuffle(_playOrder.begin(), _playOrder.end(), _random);
  if (!_current) return;
  for (int i = 0; i < _queue.size(); ++i) {
    if (_queue[i].id != _current->id) continue;
    _playOrder.removeOne(i);
    _playOrder.prepend(i);
    break;
  }
}

const QList<int>& VoicePlayback::playOrder() {
  if (_playOrder.size() != _queue.size()) _reorder();
  return _playOrder;
}

int VoicePlayback::_turn() const {
  if (!_current) return -1;
  for (int i = 0; i < _queue.size(); ++i)
    if (_queue[i].id == _current->id) return int(const_cast<VoicePlayback*>(this)->playOrder().indexOf(i));
  return -1;
}

bool VoicePlayback::hasNext() {
  const int turn = _turn();
  const auto n = _queue.size();
  return turn >= 0 && (turn < n - 1 || (_repeat == 1 && n >= 2));
}

bool VoicePlayback::hasPrevious() {
  return _turn() > 0;
}

QCoro::Task<> VoicePlayback::next() {
  if (!hasNext()) co_return;
  const int turn = _turn();
  const Message message = _queue[playOrder()[(turn + 1) % _queue.size()]];
  co_await toggle(message);
}

QCoro::Task<> VoicePlayback::previous() {
  if (!_current) co_return;
  if (_position > kRewindAfterMs || !hasPrevious()) {
    _position = 0;
    _notify();
    if (_player) _player->seek(0);
    co_return;
  }
  const Message message = _queue[playOrder()[_turn() - 1]];
  co_await toggle(message);
}

QCoro::Task<> VoicePlayback::playTrack(QList<Message> list, Message message, std::optional<bool> shuffled) {
  if (shuffled) _shuffled = *shuffled;
  _queue = std::move(list);
  _current = message;
  _reorder();
  _currentKey.reset();
  co_await toggle(std::move(message));
}

bool VoicePlayback::onTrackEnd() {
  if (_current && isTrack(*_current) && _repeat == 2) {
    _player->seek(0);
    _player->play();
    return true;
  }
  if (!_current || !isTrack(*_current)) return false;
  if (hasNext()) {
    [](VoicePlayback* self) -> QCoro::Task<> { co_await self->next(); }(this);
    return true;
  }
  return false;
}

void VoicePlayback::cycleSpeed() {
  _speed = _speed == 1 ? 1.5 : _speed == 1.5 ? 2 : 1;
  if (_player) _player->setSpeed(_speed);
  _notify();
}

void VoicePlayback::cycleRepeat() {
  _repeat = (_repeat + 1) % 3;
  _notify();
}

void VoicePlayback::setShuffle(bool on) {
  _shuffled = on;
  _reorder();
  _notify();
}

QCoro::Task<> VoicePlayback::pause() {
  if (_playing && _player) _player->pause();
  co_return;
}

QCoro::Task<> VoicePlayback::seek(Message message, double fraction) {
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  if (!isCurrent(message)) co_await toggle(message);
  if (!isCurrent(message) || !_player) co_return;
  const double length = _duration >= 1 ? double(_duration) : double(message.duration);
  _player->seek(qint64(std::round(length * fraction)));
}

QCoro::Task<> VoicePlayback::stop() {
  ++_generation;
  if (!_currentKey && !_playing) co_return;
  _currentKey.reset();
  _current.reset();
  _queue.clear();
  _playOrder.clear();
  _loading = false;
  _playing = false;
  _position = 0;
  _notify();
  if (_player) {
    try {
      co_await _player->stop();
    } catch (...) {
    }
  }
}

}  // namespace lk
