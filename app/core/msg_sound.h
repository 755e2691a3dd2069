#pragma once
// The short sounds of messaging and of the off-grid radio, kept silent
// whenever a sound would disturb, and the once-per-run check of the cached
// copies of the sound files.

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class Prefs;

// What the message sounds read of the app state.
class SoundHost {
 public:
  virtual ~SoundHost() = default;
  virtual const Prefs& prefs() const = 0;
  virtual bool appActive() const = 0;
  // The one-to-one call's phase is idle or ended.
  virtual bool callIdle() const = 0;
  // The voice player is playing or loading.
  virtual bool voiceBusy() const = 0;
  virtual bool recorderOpen() const = 0;
  // The current user, if any.
  virtual std::optional<User> me() const = 0;
  // A message among the loaded messages of its chat.
  virtual std::optional<Message> loadedMessage(qint64 chatId, qint64 messageId) const = 0;
};

// One loaded sound, played from the start again on every use.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual void rewind() = 0;
  virtual void play() = 0;
};

// Makes players for sound names; throws when a sound cannot be loaded.
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  virtual std::unique_ptr<SoundPlayer> load(const QString& name, double volume) = 0;
};

// Qt Multimedia playback from copies of the assets in the sound cache folder.
// With no audio device it plays to nothing, silently.
class QtSoundOutput : public SoundOutput {
 public:
  QtSoundOutput();
  std::unique_ptr<SoundPlayer> load(const QString& name, double volume) override;
};

class MsgSound : public QObject {
  Q_OBJECT
 public:
  static constexpr auto kGap = std::chrono::milliseconds(350);
  static constexpr int kRadioGapSeconds = 4;
  static constexpr int kPeerGapSeconds = 10;
  static constexpr auto kPreviewPause = std::chrono::milliseconds(750);
  static constexpr double kVolume = 0.7;

  // Without an output the Qt one is used. Starts the cache check.
  explicit MsgSound(SoundHost& host, SoundOutput* output = nullptr, QObject* parent = nullptr);
  ~MsgSound() override;

  // "soft", "classic", "crystal" or "minimal"; any other preference counts as "soft".
  QString style() const;

  void received(bool group, bool mention);
  // The message is not mine and names my login after "@" (up to a character
  // that cannot be part of a login) or replies to a message of mine.
  bool mentions(const Message& message) const;
  void sent();
  void failed();
  void radioOn();
  void radioOff();
  void relayed();
  void peer();
  QCoro::Task<> preview(QString style);

 private:
  QCoro::Task<> _play(QString name, bool force = false);
  void _radio(const QString& name, int gapSeconds = kRadioGapSeconds);
  bool _silent() const;

  SoundHost& _host;
  std::unique_ptr<SoundOutput> _ownOutput;
  SoundOutput* _output;
  std::map<QString, std::unique_ptr<SoundPlayer>> _players;
  qint64 _lastSound = 0;
  QHash<QString, qint64> _radioTimes;
};

namespace msg_sound {

// The 16 sound names the assets hold.
const QStringList& names();
// ":/assets/sounds/<name>.wav"
QString assetPath(const QString& name);
// The player's private folder of asset copies, under the app's cache folder.
QString cacheDir();
// Deletes every plain file in dir that is not a byte-exact copy of the asset of its name.
void dropStaleCopies(const QString& dir);
// Once per run: the first call checks the cache folder; every later call
// waits for that same check.
QCoro::Task<> freshSounds();

}  // namespace msg_sound

}  // namespace lk
