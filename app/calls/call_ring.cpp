#include "calls/call_ring.h"

#include <QAudioOutput>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QSaveFile>
#include <QUrl>

#include <stdexcept>

#include "base/clock.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "core/msg_sound.h"

namespace lk {

namespace {

constexpr float kVolume = 1.0f;

// The cache's copy of ":/assets/sounds/x.wav", made when missing.
QString cachedCopy(const QString& asset) {
  const QString name = QFileInfo(asset).completeBaseName();
  QFile source(QStringLiteral(":/") + asset);
  if (!source.exists()) throw std::runtime_error(("no sound asset " + asset).toStdString());
  const QString dir = msg_sound::cacheDir();
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot make the sound cache folder");
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".wav");
  if (QFileInfo::exists(path)) return path;
  if (!source.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + asset).toStdString());
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the sound cache");
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  out.write(source.readAll());
  if (!out.commit()) throw std::runtime_error("cannot write the sound cache");
  return path;
}

class QtRingPlayer : public RingPlayer {
 public:
  QtRingPlayer() {
    _output.setVolume(kVolume);
    _player.setAudioOutput(&_output);
  }
  QCoro::Task<> load(QString asset) override {
    _player.setSource(QUrl::fromLocalFile(cachedCopy(asset)));
    if (_player.error() != QMediaPlayer::NoError)
      throw std::runtime_error(_player.errorString().toStdString());
    co_return;
  }
  void setLoop(bool loop) override { _player.setLoops(loop ? QMediaPlayer::Infinite : QMediaPlayer::Once); }
  void play() override { _player.play(); }
  void stop() override { _player.stop(); }
  void dispose() override { _player.setSource({}); }

 private:
  QAudioOutput _output;
  QMediaPlayer _player;
};

}  // namespace

std::unique_ptr<RingPlayer> makeQtRingPlayer() {
  // The FFmpeg backend crashes on play here; GStreamer plays to nothing without a device.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  return std::make_unique<QtRingPlayer>();
}

CallRing::CallRing(QObject* parent) : CallRing(Hooks{}, parent) {}

CallRing::CallRing(Hooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {
  if (!_hooks.player) _hooks.player = makeQtRingPlayer;
  if (!_hooks.freshSounds) _hooks.freshSounds = [] { return msg_sound::freshSounds(); };
  if (!_hooks.ringFeel) _hooks.ringFeel = [] { detached(Haptics::play(Feel::ring)); };
  if (!_hooks.ambient) _hooks.ambient = [] {};
}

CallRing::~CallRing() {
  if (_player) {
    _player->stop();
    _player->dispose();
  }
}

bool CallRing::pulsing() const {
  return _vibration && _vibration->isActive();
}

QCoro::Task<> CallRing::stop() {
  ++_generation;
  if (_vibration) {
    _vibration->stop();
    _vibration->deleteLater();
    _vibration = nullptr;
  }
  auto player = std::move(_player);
  if (player) {
    try {
      player->stop();
      player->dispose();
    } catch (...) {
    }
  }
  co_return;
}

QCoro::Task<int> CallRing::_begin() {
  co_await stop();
  co_return ++_generation;
}

QCoro::Task<> CallRing::_loop(QString asset, int generation) {
  std::unique_ptr<RingPlayer> player = _hooks.player();
  co_await _hooks.freshSounds();
  co_await player->load(asset);
  player->setLoop(true);
  if (generation == _generation) {
    _player = std::move(player);
    _player->play();
  } else {
    player->dispose();
  }
}

QCoro::Task<> CallRing::incoming(bool sound, bool vibrate) {
  const int g = co_await _begin();
  if (vibrate && g == _generation) {
    _hooks.ringFeel();
    _vibration = new Timer(this);
    _vibration->setSingleShot(false);
    connect(_vibration, &Timer::timeout, this, [this] { _hooks.ringFeel(); });
    _vibration->start(kPulse);
  }
  if (!sound) co_return;
  try {
    _hooks.ambient();
    co_await _loop(kRing, g);
  } catch (...) {
    logFailure(QStringLiteral("ring"));
  }
}

QCoro::Task<> CallRing::outgoing() {
  const int g = co_await _begin();
  try {
    co_await _loop(kRingback, g);
  } catch (...) {
    logFailure(QStringLiteral("ringback"));
  }
}

QCoro::Task<> CallRing::busy() {
  const int g = co_await _begin();
  try {
    std::unique_ptr<RingPlayer> player = _hooks.player();
    co_await _hooks.freshSounds();
    co_await player->load(kBusy);
    if (g == _generation) {
      _player = std::move(player);
      _player->setLoop(false);
      _player->play();
    } else {
      player->dispose();
    }
  } catch (...) {
    logFailure(QStringLiteral("busy tone"));
  }
}

}  // namespace lk
