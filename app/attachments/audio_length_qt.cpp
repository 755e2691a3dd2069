// The length probe of attachments/attach_panel.h on Qt Multimedia, built into liblk_media.so.

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <algorithm>
#include <memory>

#include "attachments/attach_panel.h"
#include "base/clock.h"
#include "kit/completer.h"

namespace lk::attach {

namespace {

QCoro::Task<qint64> probe(QString path) {
  // Without an output the GStreamer pipeline fails before it reports a length.
  auto output = std::make_unique<QAudioOutput>();
  output->setMuted(true);
  auto player = std::make_unique<QMediaPlayer>();
  player->setAudioOutput(output.get());
  QMediaPlayer* raw = player.get();
  Completer<qint64> done;
  QObject::connect(raw, &QMediaPlayer::mediaStatusChanged, raw, [raw, done](QMediaPlayer::MediaStatus s) {
    // The length may come after the media has loaded (WAV over GStreamer).
    if ((s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia) && raw->duration() > 0)
      done.complete(raw->duration());
    if (s == QMediaPlayer::InvalidMedia) done.complete(0);
  });
  QObject::connect(raw, &QMediaPlayer::durationChanged, raw, [done](qint64 d) {
    if (d > 0) done.complete(d);
  });
  QObject::connect(raw, &QMediaPlayer::errorOccurred, raw, [done] { done.complete(0); });
  Timer::singleShot(std::chrono::milliseconds(kAudioLengthLimitMs), raw, [done] { done.complete(0); });
  raw->setSource(QUrl::fromLocalFile(path));
  const qint64 ms = co_await done.wait();
  QObject::disconnect(raw, nullptr, nullptr, nullptr);
  raw->stop();
  co_return std::max<qint64>(0, ms);
}

}  // namespace

}  // namespace lk::attach

// The export App resolves (attach::audioLength): the length in ms of an audio
// file that exists, 0 when it cannot be read in time.
extern "C" __attribute__((visibility("default"))) QCoro::Task<qint64> lk_media_audio_length(QString path) {
  return lk::attach::probe(std::move(path));
}
