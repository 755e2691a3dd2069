#pragma once
// The video player seam: a player that opens a file, an address or a stream,
// shows its first frame once open and hands out the latest frame for our own
// widgets to paint. The real one is QMediaPlayer with a QAudioOutput and a
// QVideoSink, in liblk_media.so (video_player_qt.cpp); tests install a fake
// through setMaker.

#include <QImage>
#include <QObject>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class QIODevice;
class QNetworkReply;

namespace lk {

class Api;

namespace video_frame {
class DiscMask;
}

class VideoPlayer : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Opens a local file (or an address the player reaches without headers)
  // and settles on its first frame, paused. Throws ApiException (code 0) when
  // it cannot be played or is not open within the limit (app clock).
  virtual QCoro::Task<> open(QUrl url, std::chrono::milliseconds limit) = 0;
  // The same over a sequential device (not owned) with a "x.<ext>" hint.
  virtual QCoro::Task<> openDevice(QIODevice* device, QString ext, std::chrono::milliseconds limit) = 0;

  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void seek(qint64 ms) = 0;
  virtual void setVolume(double volume) = 0;
  virtual void setLooping(bool looping) = 0;

  virtual bool initialised() const = 0;
  virtual bool isPlaying() const = 0;
  virtual bool looping() const = 0;
  virtual double volume() const = 0;
  virtual qint64 position() const = 0;  // ms
  virtual qint64 duration() const = 0;  // ms, 0 while unknown
  // 0..1 of the source held ahead of the position.
  virtual double buffered() const = 0;
  // Width / height of the picture; 0 while unknown.
  virtual double aspectRatio() const = 0;
  // The size of the latest frame (empty before the first).
  virtual QSize frameSize() const = 0;
  // video_frame::sample of the latest frame: false, out untouched, before the
  // first or when the frame is not one it converts.
  virtual bool sampleFrame(const QRectF& source, QSize size, QImage& out,
                           const video_frame::DiscMask* mask = nullptr) const = 0;
  // The latest frame as an image, converted once per frame.
  virtual QImage image() const = 0;

 Q_SIGNALS:
  // Position, length, playing flag, volume or looping moved.
  void changed();
  // A new frame arrived.
  void frameChanged();
};

namespace video_player {

using Maker = std::function<std::unique_ptr<VideoPlayer>()>;
// A new player: the maker's when one is set, else the real one.
std::unique_ptr<VideoPlayer> make();
// Sets (or with {} clears) the maker of every player; for tests.
void setMaker(Maker maker);

}  // namespace video_player

// A stored file streamed to a player: a GET of Api::fileUrl through the
// account's own client (its pins, Api::authHeaders, redirects kept to the same
// origin), given to the player as a sequential source. It plays to the end
// but cannot seek. The token travels in a header, never in an address.
class MediaStream : public QObject {
  Q_OBJECT
 public:
  MediaStream(const Api& api, qint64 fileId, QObject* parent = nullptr);
  ~MediaStream() override;
  // The reply, or nullptr when the client is closed.
  QNetworkReply* reply() const { return _reply; }
  // Opens the player on the stream; "x.<ext>" names its container.
  QCoro::Task<> openIn(VideoPlayer& player, QString ext, std::chrono::milliseconds limit);

 private:
  QNetworkReply* _reply = nullptr;
};

}  // namespace lk
