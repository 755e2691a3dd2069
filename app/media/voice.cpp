/*
 * Plays one voice message or audio track at a time and keeps the queue, shuffle order, speed and
 * repeat mode around it. toggle is the way in: it pauses or resumes the current message, or stops
 * the player, fetches the new one through _open and starts it; next, previous, playTrack and seek
 * go through it too. The player's signals come back through the connections made in _ensure and
 * update the shared position and playing state. A generation token taken at each load lets a later
 * load or stop() cancel one that is still waiting.
 */
#include "media/voice.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "base/audio_session.h"
#include "base/engines.h"

namespace lk {

namespace {

// Stands in when liblk_gst.so is missing: nothing opens.
class MissingPlayer : public AudioPlayer {
 public:
  using AudioPlayer::AudioPlayer;
  // A coroutine because of its co_return, so the failure arrives at co_await, inside the try block
  // of toggle.
  QCoro::Task<> open(QString) override {
    throw std::runtime_error("the GStreamer player (liblk_gst.so) is missing");
    co_return;
  }
  void play() override {}
  void pause() override {}
  QCoro::Task<> stop() override { co_return; }
  void seek(qint64) override {}
  void setSpeed(double) override {}
  bool isPlaying() const override { return false; }
};

bool isTrack(const Message& message) {
  return track_info::isAudioTrack(message);
}

}  // namespace

// The player lives in liblk_gst.so (media/voice_player_gst.cpp), loaded on the first sound.
std::unique_ptr<AudioPlayer> makeMediaPlayer(QObject* parent) {
  // What plays pauses when the output changes: the route watch runs from the first player on.
  audio_session::watchRoutes();
  static auto* make = engines::function<void(QObject*, std::unique_ptr<AudioPlayer>*)>("lk_gst_make_player",
                                                                                       engines::Module::gst);
  return engines::makeOr<AudioPlayer>(
      make, [parent] { return std::make_unique<MissingPlayer>(parent); }, parent);
}

VoicePlayback::VoicePlayback(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

VoicePlayback::~VoicePlayback() = default;

// A local path is the key when there is one, otherwise "f" and the file id, so file 42 gives
// "f42".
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

// Creates the player on first use and connects it once; later calls return the same one.
AudioPlayer& VoicePlayback::_ensure() {
  if (_player) return *_player;
  _player = _owner.makePlayer();
  connect(_player.get(), &AudioPlayer::positionChanged, this, [this](qint64 ms) {
    if (ms == _position) return;
    _position = ms;
    _notify();
  });
  connect(_player.get(), &AudioPlayer::lengthChanged, this, [this](qint64 ms) {
    // A negative length is ignored, which keeps the duration toggle took from the message.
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

// At the end of a sound onTrackEnd may carry on by itself, by repeating or moving on, and then
// nothing is reset here. Otherwise the player is rewound and left paused, so the next toggle plays
// from the start. The completed case notifies even if the playing flag did not change, because the
// position did.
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
  // A message that is still loading does not count as current here: toggling it again starts a new
  // load and makes the first one stale.
  if (isCurrent(message) && !_loading) {
    if (_playing)
      _player->pause();
    else
      _play();
    co_return;
  }
  // The owner may close while a load waits (a download outlives it): nothing
  // of this object is touched once it is gone.
  const QPointer<VoicePlayback> self(this);
  // Taken before the first wait, so whichever call came last wins. After each co_await the token
  // is compared again, and a stale load returns without touching the newer one's state.
  const Generation::Token load = _generation.next();
  AudioPlayer& player = _ensure();
  co_await player.stop();
  if (!self || !_generation.current(load)) co_return;
  _currentKey = keyOf(message);
  _current = message;
  // A track already in the queue keeps the queue and its order, which is what next and previous
  // rely on. A track from elsewhere becomes a queue of one, and a voice message empties it.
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
    if (!self || !_generation.current(load)) co_return;
    // The speed outlives a single sound, so it is applied again after every successful open.
    _player->setSpeed(_speed);
    _loading = false;
    _notify();
    _play();
  } catch (const std::exception& e) {
    if (!self || !_generation.current(load)) co_return;
    qDebug().noquote() << "voice: " + QString::fromUtf8(e.what());
    _loading = false;
    // Without a key the message is no longer current, so another toggle loads it again instead of
    // resuming a player that has nothing open.
    _currentKey.reset();
    _notify();
  }
}

QCoro::Task<> VoicePlayback::_open(Message message, Generation::Token load) {
  const QPointer<VoicePlayback> self(this);
  if (isTrack(message) && message.file) {
    double last = 0;
    // Started outside co_await: g++ 12 destroys a lambda temporary inside it twice.
    std::function<void(double)> progress = [self, load, last](double p) mutable {
      if (!self || !self->_generation.current(load)) return;
      self->_progress = p;
      // Progress is stored on every report but announced only after a step of 0.03 or at the end.
      // Reports of 0.02, 0.04, 0.05 and 0.08 notify at 0.04 and 0.08.
      if (p - last >= 0.03 || p >= 1) {
        last = p;
        self->_notify();
      }
    };
    QCoro::Task<QString> fetching = _owner.videoFile(*message.file, std::move(progress));
    const QString path = co_await std::move(fetching);
    if (!self || !_generation.current(load)) co_return;
    _readTags(*message.file, path);
    co_await _player->open(path);
    co_return;
  }
  // An unsent message has only its local path and is opened from it directly. One that also has a
  // server file falls through to the cached copy when the local file has gone.
  if (message.audioPath && (!message.file || QFileInfo::exists(*message.audioPath))) {
    co_await _player->open(*message.audioPath);
    co_return;
  }
  if (!message.file) throw std::runtime_error("the local audio file is gone");
  const QString path = co_await _cached(*message.file);
  if (!self || !_generation.current(load)) co_return;
  co_await _player->open(path);
}

// Returns the extension with its dot if it is one to five ASCII letters or digits, else ".m4a".
// "note.ogg" gives ".ogg", while ".ogg" (dot at 0), "note." and "note.a-b" give the fallback. The
// check also keeps separators from the sender's file name out of the cache path.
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
  // The tag separates equal file ids of different servers, and a slash in it would otherwise point
  // into a subfolder.
  tag.replace(QLatin1Char('/'), QLatin1Char('_'));
  const QString path = folder + QStringLiteral("/lk-voice-") + tag + QLatin1Char('-') +
                       QString::number(file.id) + cacheExtension(file.name);
  const QFileInfo info(path);
  // An empty file does not count as a copy and is fetched again.
  if (info.exists() && info.size() > 0) co_return path;
  const QByteArray bytes = co_await _owner.fileBytes(file);
  if (bytes.isEmpty()) throw std::runtime_error("the voice message is empty");
  // The bytes go to a separate name first, so an interrupted write cannot leave a partial file
  // that the check above would take for a complete copy.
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
  // QFile::rename refuses to overwrite, so an existing file has to go first.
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
  // The first ten bytes are the ID3v2 header, which gives the tag's length. Only that much is then
  // read from the start again, and nothing if it exceeds kTagLimit.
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

// Starts from the file name, then applies the file's own ID3 tags and last the library's, both
// looked up by file id.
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

// Fills _playOrder with queue indexes. When shuffled, the current track is moved to the front so
// that the rest still lie ahead of it: with index 3 playing, 2 0 3 1 becomes 3 2 0 1.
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
  // The order is rebuilt lazily: toggle clears it when it replaces the queue, and the differing
  // size is noticed here.
  if (_playOrder.size() != _queue.size()) _reorder();
  return _playOrder;
}

// The current track's place in the play order, not in the queue, or -1 if it is not queued. With
// order 3 2 0 1 and queue index 0 playing, the turn is 2.
int VoicePlayback::_turn() const {
  if (!_current) return -1;
  for (int i = 0; i < _queue.size(); ++i)
    if (_queue[i].id == _current->id) return int(const_cast<VoicePlayback*>(this)->playOrder().indexOf(i));
  return -1;
}

bool VoicePlayback::hasNext() {
  const int turn = _turn();
  const auto n = _queue.size();
  // The last turn has a next one only in repeat mode 1 and with two tracks or more; with a single
  // track, next() would toggle the one already playing.
  return turn >= 0 && (turn < n - 1 || (_repeat == 1 && n >= 2));
}

bool VoicePlayback::hasPrevious() {
  return _turn() > 0;
}

QCoro::Task<> VoicePlayback::next() {
  if (!hasNext()) co_return;
  const int turn = _turn();
  // The remainder wraps the last turn to the first: of three tracks, turn 2 goes to (2 + 1) % 3 =
  // 0.
  const Message message = _queue[playOrder()[(turn + 1) % _queue.size()]];
  co_await toggle(message);
}

QCoro::Task<> VoicePlayback::previous() {
  if (!_current) co_return;
  // Past kRewindAfterMs, or with nothing before it, the track restarts instead. Going back does
  // not wrap, even in repeat mode 1.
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
  // Set before _reorder so that a shuffled order begins with the chosen track.
  _current = message;
  _reorder();
  // Cleared so that toggle loads the track from the start, even if it is the one now playing.
  _currentKey.reset();
  co_await toggle(std::move(message));
}

// Returns true when playback carries on, which tells _onState to skip its rewind. Repeat mode 2
// replays the same track; voice messages always return false.
bool VoicePlayback::onTrackEnd() {
  if (_current && isTrack(*_current) && _repeat == 2) {
    _player->seek(0);
    _player->play();
    return true;
  }
  if (!_current || !isTrack(*_current)) return false;
  if (hasNext()) {
    // The lambda captures nothing and takes the object as a parameter, because parameters are
    // copied into the coroutine while captures would die with the temporary lambda.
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
  // Goes 0, 1, 2 and back to 0: no repeat, the whole queue, the current track.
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
  // NaN is handled apart, since std::clamp would pass it through.
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const QPointer<VoicePlayback> self(this);
  if (!isCurrent(message)) co_await toggle(message);
  // Checked again after the wait: a failed load clears the key, and another message may have taken
  // over meanwhile.
  if (!self || !isCurrent(message) || !_player) co_return;
  // The player's length is preferred, with the message's own as a fallback while it is unknown. A
  // fraction of 0.25 of 8000 ms seeks to 2000.
  const double length = _duration >= 1 ? double(_duration) : double(message.duration);
  _player->seek(qint64(std::round(length * fraction)));
}

QCoro::Task<> VoicePlayback::stop() {
  // Comes before the early return, so a load still waiting for the player to stop, with no key set
  // yet, is cancelled too.
  _generation.next();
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
      // The state is already cleared and announced by now, so an error from the player changes
      // nothing and is dropped.
      co_await _player->stop();
    } catch (...) {
    }
  }
}

}  // namespace lk
