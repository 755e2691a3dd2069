#include "media/video_player.h"

#include "base/engines.h"
#include "base/errors.h"
#include "base/pin_io.h"
#include "core/api.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace lk {

namespace {

constexpr char kNotPlayable[] = "the video could not be opened";

// A function-local static is built on first use, so setMaker works however early it is called
// during start-up.
video_player::Maker& maker() {
  static video_player::Maker m;
  return m;
}

// Stands in when liblk_media.so is missing: nothing opens.
class MissingVideoPlayer final : public VideoPlayer {
 public:
  QCoro::Task<> open(QUrl, std::chrono::milliseconds) override { return fail(); }
  QCoro::Task<> openDevice(QIODevice*, QString, std::chrono::milliseconds) override { return fail(); }
  void play() override {}
  void pause() override {}
  void seek(qint64) override {}
  void setVolume(double) override {}
  void setLooping(bool) override {}
  bool initialised() const override { return false; }
  bool isPlaying() const override { return false; }
  bool looping() const override { return false; }
  double volume() const override { return 1; }
  qint64 position() const override { return 0; }
  qint64 duration() const override { return 0; }
  double buffered() const override { return 0; }
  double aspectRatio() const override { return 0; }
  QSize frameSize() const override { return {}; }
  bool sampleFrame(const QRectF&, QSize, QImage&, const video_frame::DiscMask*) const override {
    return false;
  }
  QImage image() const override { return {}; }

 private:
  static QCoro::Task<> fail() {
    throw ApiException(0, QStringLiteral("the video player (liblk_media.so) is missing"));
    // The unreachable co_return makes this a coroutine, so the exception is kept in the task and
    // thrown at co_await rather than out of the call to open.
    co_return;
  }
};

}  // namespace

namespace video_player {

// The real player lives in liblk_media.so (media/video_player_qt.cpp), loaded on the first one.
std::unique_ptr<VideoPlayer> make() {
  // Checked on each call, before the library is looked up, so a maker can be set or cleared
  // between two players.
  if (maker()) return maker()();
  static auto* makeReal = engines::function<void(std::unique_ptr<VideoPlayer>*)>("lk_media_make_video_player",
                                                                                 engines::Module::media);
  return engines::makeOr<VideoPlayer>(makeReal, [] { return std::make_unique<MissingVideoPlayer>(); });
}

void setMaker(Maker m) {
  maker() = std::move(m);
}

}  // namespace video_player

MediaStream::MediaStream(const Api& api, qint64 fileId, QObject* parent) : QObject(parent) {
  QNetworkRequest request{QUrl(api.fileUrl(fileId))};
  const auto headers = api.authHeaders();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request.setRawHeader(it.key(), it.value());
  // The authorisation headers are part of the request, so a redirect to another origin is refused
  // instead of followed with them.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  // With no client the reply stays null, and openIn reports that as a video that cannot be opened.
  if (api.client()) _reply = api.client()->send(request, "GET");
}

MediaStream::~MediaStream() {
  if (!_reply) return;
  // Disconnected first because abort() emits the reply's signals at once, into an object already
  // being destroyed.
  _reply->disconnect(this);
  _reply->abort();
  _reply->deleteLater();
}

QCoro::Task<> MediaStream::openIn(VideoPlayer& player, QString ext, std::chrono::milliseconds limit) {
  if (!_reply) throw ApiException(0, QString::fromLatin1(kNotPlayable));
  co_await player.openDevice(_reply, ext, limit);
}

}  // namespace lk
