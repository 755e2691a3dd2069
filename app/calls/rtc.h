#pragma once
// The WebRTC engine as the call controllers see it: user media, peer
// connections with their transceivers and senders, and the video surfaces
// that show a stream. rtc_gst.cpp holds the GStreamer engine; tests use a fake.

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk::rtc {

// One local or remote audio or video track. Video tracks hand out frames
// with frame(), always on the UI thread.
class MediaTrack : public QObject {
  Q_OBJECT
 public:
  ~MediaTrack() override = default;
  virtual QString kind() const = 0;  // "audio" or "video"
  virtual QString id() const = 0;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool on) = 0;
  // Ends the track for good; its capture is released.
  virtual void stop() = 0;
  virtual bool ended() const = 0;

 Q_SIGNALS:
  void frame(const QImage& image);
};
using TrackPtr = std::shared_ptr<MediaTrack>;

class MediaStream {
 public:
  explicit MediaStream(QString id) : _id(std::move(id)) {}
  const QString& id() const { return _id; }
  const QList<TrackPtr>& tracks() const { return _tracks; }
  QList<TrackPtr> audioTracks() const { return ofKind(QStringLiteral("audio")); }
  QList<TrackPtr> videoTracks() const { return ofKind(QStringLiteral("video")); }
  void addTrack(const TrackPtr& track);
  void removeTrack(const TrackPtr& track) { _tracks.removeAll(track); }
  // Stops every track and forgets them.
  void dispose();

 private:
  QList<TrackPtr> ofKind(const QString& kind) const;
  QString _id;
  QList<TrackPtr> _tracks;
};
using StreamPtr = std::shared_ptr<MediaStream>;

struct RtpEncoding {
  std::optional<int> maxBitrate;  // bit/s
  std::optional<double> maxFramerate;
  std::optional<double> scaleResolutionDownBy;
  QString priority;  // "very-low", "low", "medium", "high"; empty for the default
  QString networkPriority;
  bool operator==(const RtpEncoding&) const = default;
};

struct RtpParameters {
  QList<RtpEncoding> encodings;
  QString degradationPreference;  // e.g. "MAINTAIN_FRAMERATE"
  bool operator==(const RtpParameters&) const = default;
};

struct RtpCodecCapability {
  QString mimeType;  // "video/H264"
  int clockRate = 0;
  int channels = 0;
  QString sdpFmtpLine;  // may be empty
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCapabilities {
  QList<RtpCodecCapability> codecs;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual TrackPtr track() const = 0;
  virtual QCoro::Task<> replaceTrack(TrackPtr track) = 0;
  virtual QCoro::Task<RtpParameters> parameters() = 0;
  virtual QCoro::Task<> setParameters(RtpParameters parameters) = 0;
};
using SenderPtr = std::shared_ptr<RtpSender>;

enum class Direction { sendrecv, sendonly, recvonly, inactive };

class Transceiver {
 public:
  virtual ~Transceiver() = default;
  // The media kind, "audio" or "video" (that of the receiver's track).
  virtual QString kind() const = 0;
  virtual std::optional<QString> mid() const = 0;
  virtual SenderPtr sender() const = 0;
  virtual Direction direction() const = 0;
  virtual void setDirection(Direction direction) = 0;
  // Throws when the list holds no codec of the transceiver's kind.
  virtual void setCodecPreferences(const QList<RtpCodecCapability>& codecs) = 0;
};
using TransceiverPtr = std::shared_ptr<Transceiver>;

struct SessionDescription {
  QString type;  // "offer" or "answer"
  QString sdp;
};

struct IceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};

struct OfferOptions {
  bool offerToReceiveAudio = false;
  bool offerToReceiveVideo = false;
};

struct StatsReport {
  QString id;
  QString type;  // "inbound-rtp", "media-source", …
  QVariantMap values;
};

enum class ConnectionState { fresh, connecting, connected, disconnected, failed, closed };
QString toString(ConnectionState state);

struct TrackEvent {
  TrackPtr track;
  QList<StreamPtr> streams;
};

class PeerConnection : public QObject {
  Q_OBJECT
 public:
  ~PeerConnection() override = default;
  virtual QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) = 0;
  virtual QCoro::Task<TransceiverPtr> addTransceiver(QString kind, Direction direction) = 0;
  virtual QList<TransceiverPtr> transceivers() const = 0;
  virtual QList<SenderPtr> senders() const = 0;
  virtual QCoro::Task<SessionDescription> createOffer(OfferOptions options) = 0;
  virtual QCoro::Task<SessionDescription> createAnswer(OfferOptions options) = 0;
  virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
  // Refuses text that does not parse, has no m-line or only unknown codecs.
  virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
  // Refuses garbage text, a bad index or an unknown mid.
  virtual QCoro::Task<> addCandidate(IceCandidate candidate) = 0;
  virtual QCoro::Task<QList<StatsReport>> stats() = 0;
  virtual ConnectionState connectionState() const = 0;
  virtual void close() = 0;

 Q_SIGNALS:
  void iceCandidate(const lk::rtc::IceCandidate& candidate);
  void track(const lk::rtc::TrackEvent& event);
  void connectionStateChanged(lk::rtc::ConnectionState state);
};
using PeerPtr = std::shared_ptr<PeerConnection>;

// One capture or playback device. deviceId is what getUserMedia takes as
// "deviceId" (the pulse source name, the v4l2 path); label may be empty.
struct MediaDeviceInfo {
  QString deviceId;
  QString kind;  // "audioinput", "videoinput" or "audiooutput"
  QString label;
  bool operator==(const MediaDeviceInfo&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The devices present now, in the system's order; an engine without a
  // device list answers none.
  virtual QCoro::Task<QList<MediaDeviceInfo>> enumerateDevices();
  // Constraints as {"audio": bool or map, "video": bool or map}; throws when
  // a device asked for cannot be opened.
  virtual QCoro::Task<StreamPtr> getUserMedia(QVariantMap constraints) = 0;
  // Configuration as {"iceServers": [{"urls", "username", "credential"}], "sdpSemantics"}.
  virtual QCoro::Task<PeerPtr> createPeerConnection(QVariantMap configuration) = 0;
  virtual QCoro::Task<RtpCapabilities> senderCapabilities(QString kind) = 0;
  // Moves a camera track to the next camera; answers whether it faces the user.
  virtual QCoro::Task<bool> switchCamera(TrackPtr track) = 0;
};

// Shows the frames of the first video track of its source stream.
class VideoSurface : public QObject {
  Q_OBJECT
 public:
  explicit VideoSurface(QObject* parent = nullptr) : QObject(parent) {}
  QCoro::Task<> initialize();
  bool initialized() const { return _initialized; }
  void setSource(StreamPtr stream);
  const StreamPtr& source() const { return _source; }
  // The newest frame; null without one.
  const QImage& frame() const { return _frame; }
  // Hands a frame over (the track's frame() lands here).
  void present(const QImage& image);
  // Drops the source and the frame; the surface shows nothing afterwards.
  void dispose();
  bool disposed() const { return _disposed; }

 Q_SIGNALS:
  void frameChanged();

 private:
  bool _initialized = false;
  bool _disposed = false;
  StreamPtr _source;
  TrackPtr _track;
  QMetaObject::Connection _link;
  QImage _frame;
};

// An ICE server entry checked for shape: "urls" a string or a list of
// strings, "username" and "credential" strings when present.
struct IceServer {
  QStringList urls;
  QString username;
  QString credential;
};
// The well-formed entries of a configuration's "iceServers"; others are skipped.
QList<IceServer> iceServers(const QVariantMap& configuration);

}  // namespace lk::rtc

Q_DECLARE_METATYPE(lk::rtc::IceCandidate)
Q_DECLARE_METATYPE(lk::rtc::TrackEvent)
Q_DECLARE_METATYPE(lk::rtc::ConnectionState)
