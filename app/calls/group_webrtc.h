#pragma once
// The media engine of one joined group call: a mesh of peer connections, one
// per other member, fed from one microphone and one camera.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

#include "calls/rtc.h"

class QWidget;

namespace lk {

class Api;
class Prefs;
class VideoView;

// The upload caps of one link while the video is shared among n links.
struct GroupLimit {
  int video = 0;       // bit/s
  double scale = 1.0;  // resolution scale-down factor
};
GroupLimit groupLimit(int n);
inline constexpr int kGroupAudioBitrate = 28000;
inline constexpr int kGroupVideoBudget = 900000;
inline constexpr double kSpeakingLevel = 0.015;
// A link not connected this long after it was made counts as failed.
inline constexpr auto kGroupConnectLimit = std::chrono::seconds(30);

// One peer link of a group call.
class GroupLink {
 public:
  virtual ~GroupLink() = default;
  // The tuned SDP offer to send.
  virtual QCoro::Task<QString> offer() = 0;
  // The tuned SDP answer to the remote offer.
  virtual QCoro::Task<QString> answer(QString sdp) = 0;
  virtual QCoro::Task<> accept(QString sdp) = 0;
  // {"candidate", "sdpMid", "sdpMLineIndex"}; the remote description must be set.
  virtual QCoro::Task<> candidate(QJsonObject candidate) = 0;
  virtual QCoro::Task<> limit(int n) = 0;
  virtual QCoro::Task<> sendVideo(rtc::TrackPtr track) = 0;
  // Only the first call acts.
  virtual QCoro::Task<> close() = 0;
};
using GroupLinkPtr = std::shared_ptr<GroupLink>;

class WebRtcGroupEngine : public QObject {
  Q_OBJECT
 public:
  // What an engine uses of the application state.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server (for the ICE servers), or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // The devices: "call.mic" and "call.cam".
    virtual Prefs& prefs() = 0;
    // A WebRTC engine for this join alone (one pipeline per join).
    virtual std::shared_ptr<rtc::Engine> rtcEngine() = 0;
  };

  using CandidateFn = std::function<void(QJsonObject)>;
  using Fn = std::function<void()>;

  explicit WebRtcGroupEngine(Owner& owner, QObject* parent = nullptr);
  ~WebRtcGroupEngine() override;

  // Starts the microphone, and the camera when asked; answers whether the camera is on.
  QCoro::Task<bool> open(bool video);
  QCoro::Task<GroupLinkPtr> link(qint64 peer, QList<QVariantMap> iceServers, CandidateFn onCandidate,
                                 Fn onFailed, Fn onChange);
  QCoro::Task<> setMic(bool on);
  QCoro::Task<bool> setCamera(bool on);
  QCoro::Task<> shareBandwidth(int n);
  // The ids heard speaking now; 0 is this device.
  QCoro::Task<QSet<qint64>> speaking();
  // A new view of the member (0: the own preview), or null.
  VideoView* view(qint64 id, QWidget* parent = nullptr) const;
  bool hasPicture(qint64 id) const;
  QCoro::Task<> close();

  // Hooks without effect on the media: after a join, on the speaker key, on the flip key.
  QCoro::Task<> joined() { co_return; }
  QCoro::Task<> speaker(bool) { co_return; }
  QCoro::Task<> flipCamera() { co_return; }

  // For tests and views.
  QList<qint64> peers() const;
  GroupLinkPtr linkOf(qint64 peer) const;
  rtc::PeerPtr peerOf(qint64 peer) const;
  rtc::VideoSurface* surfaceOf(qint64 peer) const;
  rtc::VideoSurface& localSurface() const { return *_localSurface; }
  int shareCount() const { return _share; }
  const rtc::TrackPtr& micTrack() const { return _micTrack; }
  const rtc::TrackPtr& cameraTrack() const { return _cameraTrack; }
  rtc::Engine& rtc() const { return *_rtc; }

  class PeerLink;

 private:
  friend class PeerLink;
  QVariantMap _cameraAsk() const;

  Owner& _owner;
  std::shared_ptr<rtc::Engine> _rtc;
  rtc::StreamPtr _micStream;
  rtc::TrackPtr _micTrack;
  rtc::TrackPtr _cameraTrack;
  rtc::StreamPtr _cameraStream;
  rtc::VideoSurface* _localSurface;
  bool _localReady = false;
  QList<std::pair<qint64, std::shared_ptr<PeerLink>>> _links;
  int _share = 1;
};

namespace group_media {
// The WebRTC engine of each join: the devices, or the test sources under the
// developer switch LK_DEV_MEDIA=test.
std::shared_ptr<rtc::Engine> make();
// Replaces the maker (tests); null restores the default.
void install(std::function<std::shared_ptr<rtc::Engine>()> maker);
}  // namespace group_media

}  // namespace lk
