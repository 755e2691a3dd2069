#pragma once
// A video player driven by hand: opening settles when the test says so (or at
// once), and play, pause, seek, volume and looping are recorded.

#include <QList>
#include <QPointer>
#include <QVideoFrame>

#include <memory>
#include <optional>

#include "base/engines.h"
#include "base/errors.h"
#include "kit/completer.h"
#include "media/video_frame.h"
#include "media/video_player.h"

namespace lk::test {

class FakeVideoPlayer : public VideoPlayer {
 public:
  // Settles every open at once with this (empty: success) when set.
  std::optional<QString> answer = QString();
  double aspect = 16.0 / 9.0;
  qint64 length = 4000;
  QImage picture;
  // The frame handed out once open; none unless a test sets one.
  QVideoFrame frame;

  QUrl url;
  QString ext;
  bool onDevice = false;
  QList<qint64> seeks;
  int plays = 0;
  int pauses = 0;

  FakeVideoPlayer() {
    picture = QImage(160, 90, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
  }
  ~FakeVideoPlayer() override { _result.complete(QStringLiteral("closed")); }

  QCoro::Task<> open(QUrl u, std::chrono::milliseconds) override {
    url = u;
    return _wait();
  }
  QCoro::Task<> openDevice(QIODevice*, QString e, std::chrono::milliseconds) override {
    onDevice = true;
    ext = e;
    return _wait();
  }
  // Settles a pending open.
  void settle(const QString& error = {}) {
    if (error.isEmpty()) _ready = true;
    _result.complete(error);
  }

  void play() override {
    ++plays;
    _playing = true;
    Q_EMIT changed();
  }
  void pause() override {
    ++pauses;
    _playing = false;
    Q_EMIT changed();
  }
  void seek(qint64 ms) override {
    seeks.append(ms);
    _position = ms;
    Q_EMIT changed();
  }
  void setVolume(double v) override {
    _volume = v;
    Q_EMIT changed();
  }
  void setLooping(bool l) override {
    _looping = l;
    Q_EMIT changed();
  }
  void setPosition(qint64 ms) {
    _position = ms;
    Q_EMIT changed();
  }

  bool initialised() const override { return _ready; }
  bool isPlaying() const override { return _playing; }
  bool looping() const override { return _looping; }
  double volume() const override { return _volume; }
  qint64 position() const override { return _position; }
  qint64 duration() const override { return _ready ? length : 0; }
  double buffered() const override { return 1; }
  double aspectRatio() const override { return _ready ? aspect : 0; }
  QSize frameSize() const override { return _ready && frame.isValid() ? frame.size() : QSize(); }
  // Sampled as the real player does (media/video_frame_sample.cpp, linked into the tests).
  bool sampleFrame(const QRectF& source, QSize size, QImage& out,
                   const video_frame::DiscMask* mask) const override {
    return video_frame::sample(_ready ? frame : QVideoFrame(), source, size, out, mask);
  }
  QImage image() const override { return _ready ? picture : QImage(); }

 private:
  QCoro::Task<> _wait() {
    if (answer) settle(*answer);
    const Completer<QString> result = _result;
    const QString error = co_await result;
    if (!error.isEmpty()) throw ApiException(0, error);
  }

  Completer<QString> _result;
  bool _ready = false;
  bool _playing = false;
  bool _looping = false;
  double _volume = 1;
  qint64 _position = 0;
};

// The latest frame of a real player (video_player::make without a maker),
// read from liblk_media.so; invalid for any other player.
inline QVideoFrame realFrame(const VideoPlayer& player) {
  static auto* latest = engines::function<void(const VideoPlayer*, QVideoFrame*)>("lk_media_latest_frame",
                                                                                  engines::Module::media);
  QVideoFrame frame;
  if (latest) latest(&player, &frame);
  return frame;
}

// Installs a maker of fake players for its lifetime and keeps the players it made.
class FakeVideoPlayers {
 public:
  FakeVideoPlayers() {
    video_player::setMaker([this] {
      auto p = std::make_unique<FakeVideoPlayer>();
      if (configure) configure(*p);
      made.append(p.get());
      return std::unique_ptr<VideoPlayer>(std::move(p));
    });
  }
  ~FakeVideoPlayers() { video_player::setMaker({}); }
  FakeVideoPlayer* last() const { return made.isEmpty() ? nullptr : made.last().data(); }

  std::function<void(FakeVideoPlayer&)> configure;
  QList<QPointer<FakeVideoPlayer>> made;
};

}  // namespace lk::test
