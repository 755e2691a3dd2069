#pragma once
// The sounds of a call: the looped ring with its haptic pulse, the looped
// ringback and the one-shot busy tone. Each tone gets a player of its own.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "base/platform.h"

namespace lk {

class Timer;

// One tone's player.
class RingPlayer {
 public:
  virtual ~RingPlayer() = default;
  // Throws when the asset cannot be loaded.
  virtual QCoro::Task<> load(QString asset) = 0;
  virtual void setLoop(bool loop) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
  virtual void dispose() = 0;
};

// Qt Multimedia on the sound cache's copy of an asset ("assets/sounds/x.wav").
std::unique_ptr<RingPlayer> makeQtRingPlayer();

class CallRing : public QObject {
  Q_OBJECT
 public:
  static constexpr auto kPulse = std::chrono::milliseconds(2000);
  static inline const QString kRing = QStringLiteral("assets/sounds/lk_ring.wav");
  static inline const QString kRingback = QStringLiteral("assets/sounds/lk_ringback_desktop.wav");
  static inline const QString kBusy = QStringLiteral("assets/sounds/lk_busy.wav");

  struct Hooks {
    std::function<std::unique_ptr<RingPlayer>()> player = makeQtRingPlayer;
    std::function<QCoro::Task<>()> freshSounds;  // default: msg_sound::freshSounds
    std::function<void()> ringFeel;              // default: Haptics::play(Feel::ring)
    std::function<void()> ambient;               // the audio session for ring tones
  };

  explicit CallRing(QObject* parent = nullptr);
  CallRing(Hooks hooks, QObject* parent);
  ~CallRing() override;

  QCoro::Task<> incoming(bool sound, bool vibrate);
  QCoro::Task<> outgoing();
  QCoro::Task<> busy();
  QCoro::Task<> stop();

  Generation::Token generation() const { return _generation.value(); }
  bool pulsing() const;
  RingPlayer* player() const { return _player.get(); }

 private:
  QCoro::Task<Generation::Token> _begin();
  QCoro::Task<> _loop(QString asset, Generation::Token generation);
  Hooks _hooks;
  std::unique_ptr<RingPlayer> _player;
  Timer* _vibration = nullptr;
  Generation _generation;
};

}  // namespace lk
