/*
 * Plays the tones of a call, one at a time. A tone starts with _begin(), which stops the one
 * before and takes a generation token, then loads a player of its own across several awaits. The
 * token is compared again after loading: if stop() or another tone came meanwhile, the fresh
 * player is disposed instead of played. Failures to load are logged and go no further.
 */
#include "calls/call_ring.h"

#include <stdexcept>

#include "base/clock.h"
#include "base/engines.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "core/msg_sound.h"

namespace lk {

namespace {

// Stands in when liblk_media.so is missing: nothing loads.
class MissingRingPlayer final : public RingPlayer {
 public:
  QCoro::Task<> load(QString) override {
    throw std::runtime_error("the sound player (liblk_media.so) is missing");
    // Makes the function a coroutine, so the exception reaches the caller where it awaits the
    // task.
    co_return;
  }
  void setLoop(bool) override {}
  void play() override {}
  void stop() override {}
  void dispose() override {}
};

}  // namespace

std::unique_ptr<RingPlayer> makeQtRingPlayer() {
  // The FFmpeg backend crashes on play here; GStreamer plays to nothing without a device.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  // The player lives in liblk_media.so (calls/call_ring_qt.cpp), loaded on the first ring.
  static auto* make = engines::function<void(std::unique_ptr<RingPlayer>*)>("lk_media_make_ring_player",
                                                                            engines::Module::media);
  return engines::makeOr<RingPlayer>(make, [] { return std::make_unique<MissingRingPlayer>(); });
}

CallRing::CallRing(QObject* parent) : CallRing(Hooks{}, parent) {}

CallRing::CallRing(Hooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {
  // Empty hooks are filled here, so the tones call them without a check.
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
  // Advanced before anything is torn down: a player still loading is not in _player yet, and only
  // its outdated token tells it not to play.
  _generation.next();
  if (_vibration) {
    _vibration->stop();
    _vibration->deleteLater();
    _vibration = nullptr;
  }
  // Moved out first, so _player is already null if stop() or dispose() throws.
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

QCoro::Task<Generation::Token> CallRing::_begin() {
  co_await stop();
  // stop() has advanced the generation once; this second step gives the new tone a token of its
  // own.
  co_return _generation.next();
}

QCoro::Task<> CallRing::_loop(QString asset, Generation::Token generation) {
  std::unique_ptr<RingPlayer> player = _hooks.player();
  co_await _hooks.freshSounds();
  co_await player->load(asset);
  player->setLoop(true);
  if (_generation.current(generation)) {
    _player = std::move(player);
    _player->play();
  } else {
    player->dispose();
  }
}

QCoro::Task<> CallRing::incoming(bool sound, bool vibrate) {
  const Generation::Token g = co_await _begin();
  if (vibrate && _generation.current(g)) {
    // The first pulse comes at once, the timer's follow at 2 s, 4 s and so on until stop().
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
    // The pulse started above goes on when the sound fails.
    logFailure(QStringLiteral("ring"));
  }
}

QCoro::Task<> CallRing::outgoing() {
  const Generation::Token g = co_await _begin();
  try {
    co_await _loop(kRingback, g);
  } catch (...) {
    logFailure(QStringLiteral("ringback"));
  }
}

QCoro::Task<> CallRing::busy() {
  const Generation::Token g = co_await _begin();
  try {
    std::unique_ptr<RingPlayer> player = _hooks.player();
    co_await _hooks.freshSounds();
    co_await player->load(kBusy);
    // The same check as in _loop(), but the tone plays once.
    if (_generation.current(g)) {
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
