// The short sounds' player of core/msg_sound.h on Qt Multimedia, built into liblk_media.so.

#include "base/gst_support.h"
#include "core/msg_sound.h"

#include <QSoundEffect>
#include <QUrl>

#include <stdexcept>

namespace lk {

namespace {

// A sound effect rather than a media player: it reads the WAV itself and
// plays it through an audio sink, with no decoding pipeline whose pads are
// linked from a streaming thread while the UI thread sets the source.
class QtSoundPlayer : public SoundPlayer {
 public:
  QtSoundPlayer(const QString& file, double volume) {
    _effect.setVolume(float(volume));
    _effect.setSource(QUrl::fromLocalFile(file));
    if (_effect.status() == QSoundEffect::Error)
      throw std::runtime_error(("cannot load " + file).toStdString());
  }
  void rewind() override { _effect.stop(); }
  void play() override { _effect.play(); }

 private:
  QSoundEffect _effect;
};

}  // namespace

}  // namespace lk

// The export App resolves (core/msg_sound.cpp): a player of the file, made on
// the calling thread; throws when it cannot be loaded.
extern "C" __attribute__((visibility("default"))) void lk_media_make_sound_player(
    const QString* file, double volume, std::unique_ptr<lk::SoundPlayer>* out) {
  lk::gst_support::init();  // before Qt Multimedia starts its device monitor
  *out = std::make_unique<lk::QtSoundPlayer>(*file, volume);
}
