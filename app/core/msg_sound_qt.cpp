// The short sounds' player of core/msg_sound.h on Qt Multimedia, built into liblk_media.so.

#include "core/msg_sound.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <stdexcept>

namespace lk {

namespace {

class QtSoundPlayer : public SoundPlayer {
 public:
  QtSoundPlayer(const QString& file, double volume) {
    _output.setVolume(float(volume));
    _player.setAudioOutput(&_output);
    _player.setSource(QUrl::fromLocalFile(file));
    if (_player.error() != QMediaPlayer::NoError)
      throw std::runtime_error(_player.errorString().toStdString());
  }
  void rewind() override { _player.setPosition(0); }
  void play() override { _player.play(); }

 private:
  QAudioOutput _output;
  QMediaPlayer _player;
};

}  // namespace

}  // namespace lk

// The export App resolves (core/msg_sound.cpp): a player of the file, made on
// the calling thread; throws when it cannot be loaded.
extern "C" __attribute__((visibility("default"))) void lk_media_make_sound_player(
    const QString* file, double volume, std::unique_ptr<lk::SoundPlayer>* out) {
  *out = std::make_unique<lk::QtSoundPlayer>(*file, volume);
}
