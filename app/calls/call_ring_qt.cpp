// The ring tones' player of calls/call_ring.h on Qt Multimedia, built into liblk_media.so.

#include "base/gst_support.h"
#include "calls/call_ring.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSoundEffect>
#include <QUrl>

#include <stdexcept>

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

// A sound effect, as the message sounds are: no decoding pipeline to link
// from a streaming thread while the UI thread sets the source.
class QtRingPlayer : public RingPlayer {
 public:
  QtRingPlayer() { _effect.setVolume(kVolume); }
  QCoro::Task<> load(QString asset) override {
    _effect.setSource(QUrl::fromLocalFile(cachedCopy(asset)));
    if (_effect.status() == QSoundEffect::Error)
      throw std::runtime_error(("cannot load " + asset).toStdString());
    co_return;
  }
  void setLoop(bool loop) override { _effect.setLoopCount(loop ? QSoundEffect::Infinite : 1); }
  void play() override { _effect.play(); }
  void stop() override { _effect.stop(); }
  void dispose() override { _effect.setSource({}); }

 private:
  QSoundEffect _effect;
};

}  // namespace

}  // namespace lk

// The export App resolves (calls/call_ring.cpp): a player made on the calling thread.
extern "C" __attribute__((visibility("default"))) void lk_media_make_ring_player(
    std::unique_ptr<lk::RingPlayer>* out) {
  lk::gst_support::init();  // before Qt Multimedia starts its device monitor
  *out = std::make_unique<lk::QtRingPlayer>();
}
