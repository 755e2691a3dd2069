// The real video player of media/video_player.h: QMediaPlayer with a
// QAudioOutput and a QVideoSink, built into liblk_media.so.

#include "media/video_player.h"

#include "base/clock.h"
#include "base/errors.h"
#include "base/gst_support.h"
#include "kit/completer.h"
#include "media/video_frame.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QMediaTimeRange>
#include <QTimer>

#include <utility>
#include <QVideoFrame>
#include <QVideoSink>

namespace lk {

namespace {

constexpr char kNotPlayable[] = "the video could not be opened";
constexpr char kTimedOut[] = "the video did not open in time";
constexpr char kClosed[] = "the player was closed";

// QMediaPlayer painted through a QVideoSink. This Qt gives no frame before
// play(), so opening plays muted and pauses on the first frame.
class MediaVideoPlayer final : public VideoPlayer {
 public:
  MediaVideoPlayer() {
    // Without an output device the audio branch stops the whole pipeline, so
    // such a machine plays the picture alone.
    _sound = !QMediaDevices::defaultAudioOutput().isNull();
    if (_sound) _player.setAudioOutput(&_audio);
    _player.setVideoSink(&_sink);
    connect(&_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& f) { _onFrame(f); });
    connect(&_player, &QMediaPlayer::positionChanged, this, &VideoPlayer::changed);
    connect(&_player, &QMediaPlayer::durationChanged, this, &VideoPlayer::changed);
    connect(&_player, &QMediaPlayer::playbackStateChanged, this, &VideoPlayer::changed);
    connect(&_player, &QMediaPlayer::bufferProgressChanged, this, &VideoPlayer::changed);
    connect(&_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
      _onStatus(s);
      Q_EMIT changed();
    });
    connect(&_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
      _settle(text.isEmpty() ? kNotPlayable : text);
    });
  }

  ~MediaVideoPlayer() override {
    _result.complete(QString::fromLatin1(kClosed));
    _player.stop();
  }

  QCoro::Task<> open(QUrl url, std::chrono::milliseconds limit) override {
    _player.setSource(url);
    return _wait(limit);
  }

  QCoro::Task<> openDevice(QIODevice* device, QString ext, std::chrono::milliseconds limit) override {
    _player.setSourceDevice(device, QUrl(QStringLiteral("x.") + ext));
    return _wait(limit);
  }

  void play() override {
    _played = true;
    // After the end the clip starts over.
    if (std::exchange(_ended, false)) _player.setPosition(0);
    _player.play();
  }
  void pause() override {
    _played = false;
    _player.pause();
  }
  void seek(qint64 ms) override {
    _ended = false;
    _player.setPosition(std::max<qint64>(0, ms));
  }
  void setVolume(double volume) override {
    _volume = std::clamp(volume, 0.0, 1.0);
    _audio.setVolume(float(_volume));
    Q_EMIT changed();
  }
  void setLooping(bool looping) override {
    _looping = looping;
    _player.setLoops(looping ? QMediaPlayer::Infinite : QMediaPlayer::Once);
    Q_EMIT changed();
  }

  bool initialised() const override { return _ready; }
  bool isPlaying() const override { return _player.playbackState() == QMediaPlayer::PlayingState; }
  bool looping() const override { return _looping; }
  double volume() const override { return _volume; }
  // An ended clip stands at its end, whatever position the pipeline reports after it.
  qint64 position() const override { return _ended ? duration() : _player.position(); }
  qint64 duration() const override { return std::max<qint64>(0, _player.duration()); }
  double buffered() const override {
    const qint64 length = duration();
    if (length <= 0) return 0;
    if (_player.source().isLocalFile()) return 1;
    return std::clamp(double(_player.bufferedTimeRange().latestTime()) / length, 0.0, 1.0);
  }
  double aspectRatio() const override {
    QSize size = _frame.isValid() ? _frame.size() : QSize();
    if (size.isEmpty()) size = _player.metaData().value(QMediaMetaData::Resolution).toSize();
    return size.isEmpty() ? 0 : double(size.width()) / size.height();
  }
  QSize frameSize() const override { return _frame.isValid() ? _frame.size() : QSize(); }
  bool sampleFrame(const QRectF& source, QSize size, QImage& out,
                   const video_frame::DiscMask* mask) const override {
    return video_frame::sample(_frame, source, size, out, mask);
  }
  const QVideoFrame& frame() const { return _frame; }
  QImage image() const override {
    if (_stale) {
      _image = _frame.toImage();
      _stale = false;
    }
    return _image;
  }

 private:
  QCoro::Task<> _wait(std::chrono::milliseconds limit) {
    const Completer<QString> result = _result;
    Timer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &Timer::timeout, [result] { result.complete(QString::fromLatin1(kTimedOut)); });
    timer.start(limit);
    const QString error = co_await result;
    if (!error.isEmpty()) throw ApiException(0, error);
  }

  void _settle(const QString& error) {
    if (_result.isCompleted()) return;
    if (error.isEmpty()) {
      _ready = true;
    } else {
      _player.stop();
    }
    _audio.setMuted(false);
    _result.complete(error);
  }

  void _onStatus(QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::EndOfMedia && _ready) _ended = true;
    if (_result.isCompleted()) return;
    switch (status) {
      case QMediaPlayer::LoadedMedia:
        if (_started) break;
        _started = true;
        if (!_sound) _player.setActiveAudioTrack(-1);
        if (!_player.hasVideo()) {
          _settle({});
          break;
        }
        _audio.setMuted(true);
        _player.play();
        break;
      case QMediaPlayer::InvalidMedia:
        _settle(QString::fromLatin1(kNotPlayable));
        break;
      case QMediaPlayer::EndOfMedia:
        _settle(_frame.isValid() ? QString() : QString::fromLatin1(kNotPlayable));
        break;
      default:
        break;
    }
  }

  void _onFrame(const QVideoFrame& frame) {
    if (!frame.isValid()) return;
    _frame = frame;
    _stale = true;
    if (!_result.isCompleted()) {
      // The sink hands frames over while its streaming thread waits for us;
      // a pause from inside that handover leaves the pipeline stalled on the
      // next play(), so it waits for the handover to end.
      QTimer::singleShot(0, this, [this] {
        if (!_played) _player.pause();
      });
      _settle({});
    }
    Q_EMIT frameChanged();
  }

  QMediaPlayer _player;
  QAudioOutput _audio;
  QVideoSink _sink;
  Completer<QString> _result;
  QVideoFrame _frame;
  mutable QImage _image;
  mutable bool _stale = false;
  double _volume = 1;
  bool _looping = false;
  bool _started = false;
  bool _sound = false;
  bool _ready = false;
  bool _played = false;  // play() was asked since the first frame
  // Played to the end and not moved since.
  bool _ended = false;
};

}  // namespace

}  // namespace lk

// The exports App resolves (media/video_player.cpp): a player made on the calling thread.
extern "C" __attribute__((visibility("default"))) void lk_media_make_video_player(
    std::unique_ptr<lk::VideoPlayer>* out) {
  lk::gst_support::init();  // before Qt Multimedia starts its device monitor
  *out = std::make_unique<lk::MediaVideoPlayer>();
}

// The latest frame of a player made above, into out (left alone for any other player); for tests.
extern "C" __attribute__((visibility("default"))) void lk_media_latest_frame(const lk::VideoPlayer* player,
                                                                             QVideoFrame* out) {
  if (const auto* real = dynamic_cast<const lk::MediaVideoPlayer*>(player)) *out = real->frame();
}
