/*
 * Builds the media side of a group call as a mesh: one microphone stream and one optional camera
 * track, shared by a separate peer connection to each other participant. The engine captures the
 * local media and creates the links, and each link does its own offer/answer exchange, takes
 * remote tracks into its video surface and caps what it sends. The share count held by the engine
 * sets those caps, so they follow the size of the call. Nearly all of it is coroutines, so engine
 * and links can go away at an await; hence the guards, copied lists and local copies of shared
 * pointers.
 */
#include "calls/group_webrtc.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>

#include "base/clock.h"
#include "base/prefs.h"
#include "calls/call_tune.h"
#include "calls/rtc_gst.h"
#include "calls/video_view.h"
#include "core/api.h"

namespace lk {

// Sending limits for one link when n links share the upload. The video budget is split evenly,
// then held between 150000 and 600000 bits per second, so a very large n can exceed the budget in
// total. The scale divides the picture's sides: for the 640x360 the camera is asked for, n = 2
// keeps it, n = 3 gives about 427x240, and n = 4 or more gives 320x180. Zero or a negative n
// counts as 1, which also keeps the division valid.
GroupLimit groupLimit(int n) {
  n = std::max(1, n);
  GroupLimit out;
  out.video = std::clamp(kGroupVideoBudget / n, 150000, 600000);
  out.scale = n < 3 ? 1.0 : n == 3 ? 1.5 : 2.0;
  return out;
}

namespace group_media {

namespace {
// The factory lives in a function-local static, so it is constructed on first use whatever the
// order of static initialization. The reference lets install() assign to it.
std::function<std::shared_ptr<rtc::Engine>()>& maker() {
  static std::function<std::shared_ptr<rtc::Engine>()> fn;
  return fn;
}
}  // namespace

// An installed factory wins outright, and the environment variable is then not read. Otherwise a
// GStreamer engine is made, and the value "test" swaps the devices for test sources and turns
// playback off.
std::shared_ptr<rtc::Engine> make() {
  if (maker()) return maker()();
  rtc::GstOptions options;
  if (qEnvironmentVariable("LK_DEV_MEDIA") == QLatin1String("test")) {
    options.testSources = true;
    options.playAudio = false;
  }
  return std::shared_ptr<rtc::Engine>(rtc::makeGstEngine(options));
}

// Affects engines made from now on. An empty function brings back the GStreamer default, since
// make() tests the stored one before calling it.
void install(std::function<std::shared_ptr<rtc::Engine>()> fn) {
  maker() = std::move(fn);
}

}  // namespace group_media

// --- One link --------------------------------------------------------------

class WebRtcGroupEngine::PeerLink : public GroupLink, public std::enable_shared_from_this<PeerLink> {
 public:
  // The surface is created without a parent, so the link owns it and deletes it in its destructor.
  PeerLink(WebRtcGroupEngine& engine, qint64 peer, rtc::PeerPtr pc)
      : engine(&engine), rtc(engine._rtc), peer(peer), pc(std::move(pc)), surface(new rtc::VideoSurface) {}
  // Covers a link that was dropped without close(); after close() the connection must not be
  // closed a second time.
  ~PeerLink() override {
    if (!closed && pc) pc->close();
    delete surface;
  }

  // Makes the local offer and returns exactly the text that was set as local description, for
  // sending to the peer. Errors from the connection reach the caller.
  QCoro::Task<QString> offer() override {
    const rtc::PeerPtr p = pc;
    // Holds the link alive over the awaits below, as close() or a replacement may drop the
    // engine's reference meanwhile.
    const auto keep = shared_from_this();
    if (engine && engine->_micTrack) {
      const rtc::TrackPtr mic = engine->_micTrack;
      const rtc::StreamPtr stream = engine->_micStream;
      co_await p->addTrack(mic, stream);
    }
    // The video line is negotiated even while the camera is off. That gives a sender whose track
    // can be swapped later by sendVideo() without a new offer.
    const QString videoKind = QStringLiteral("video");
    const rtc::TransceiverPtr video = co_await p->addTransceiver(videoKind, rtc::Direction::sendrecv);
    videoSender = video->sender();
    if (engine && engine->_cameraTrack) {
      const rtc::TrackPtr cam = engine->_cameraTrack;
      co_await videoSender->replaceTrack(cam);
    }
    // Codec preferences shape the generated description, so they have to be set before
    // createOffer().
    QCoro::Task<> codecs = call_tune::preferVideoCodecs(*rtc, p);
    co_await std::move(codecs);
    const rtc::OfferOptions none;
    const rtc::SessionDescription made = co_await p->createOffer(none);
    const QString sdp = call_tune::tuneSdp(made.sdp);
    const rtc::SessionDescription local{QStringLiteral("offer"), sdp};
    co_await p->setLocalDescription(local);
    // Runs last, once the tracks are attached, because limit() skips senders that have no track.
    QCoro::Task<> limited = limit(shareCount());
    co_await std::move(limited);
    co_return sdp;
  }

  // Answers a remote offer. The remote description must be applied first: it creates the
  // transceivers that the loop then fills with the local tracks, so no transceivers are added
  // here.
  QCoro::Task<QString> answer(QString remoteSdp) override {
    const rtc::PeerPtr p = pc;
    const auto keep = shared_from_this();
    const rtc::SessionDescription remote{QStringLiteral("offer"), remoteSdp};
    co_await p->setRemoteDescription(remote);
    const QList<rtc::TransceiverPtr> all = p->transceivers();
    for (const rtc::TransceiverPtr& t : all) {
      const QString kind = t->kind();
      // Set to both ways even with no local track yet, so that a camera switched on later can be
      // sent over the same line.
      t->setDirection(rtc::Direction::sendrecv);
      if (kind == QLatin1String("audio")) {
        if (engine && engine->_micTrack) {
          const rtc::TrackPtr mic = engine->_micTrack;
          co_await t->sender()->replaceTrack(mic);
        }
      } else if (kind == QLatin1String("video")) {
        if (engine && engine->_cameraTrack) {
          const rtc::TrackPtr cam = engine->_cameraTrack;
          co_await t->sender()->replaceTrack(cam);
        }
        // Remembered with or without a camera, for sendVideo(). If the offer had no video line,
        // this stays null and sendVideo() does nothing.
        videoSender = t->sender();
      }
    }
    QCoro::Task<> codecs = call_tune::preferVideoCodecs(*rtc, p);
    co_await std::move(codecs);
    const rtc::OfferOptions none;
    const rtc::SessionDescription made = co_await p->createAnswer(none);
    const QString sdp = call_tune::tuneSdp(made.sdp);
    const rtc::SessionDescription local{QStringLiteral("answer"), sdp};
    co_await p->setLocalDescription(local);
    QCoro::Task<> limited = limit(shareCount());
    co_await std::move(limited);
    co_return sdp;
  }

  // Completes an exchange begun by offer(). A refused description throws to the caller, and the
  // caps are then not applied again.
  QCoro::Task<> accept(QString remoteSdp) override {
    const rtc::PeerPtr p = pc;
    const auto keep = shared_from_this();
    const rtc::SessionDescription remote{QStringLiteral("answer"), remoteSdp};
    co_await p->setRemoteDescription(remote);
    QCoro::Task<> limited = limit(shareCount());
    co_await std::move(limited);
  }

  // The mid and line index are taken only when they have the right JSON type. A null, which link()
  // writes for an unset value, therefore becomes unset again instead of turning into an empty mid
  // or index 0.
  QCoro::Task<> candidate(QJsonObject c) override {
    const rtc::PeerPtr p = pc;
    rtc::IceCandidate ice{c.value(QLatin1String("candidate")).toVariant().toString(), std::nullopt,
                          std::nullopt};
    const QJsonValue mid = c.value(QLatin1String("sdpMid"));
    if (mid.isString()) ice.sdpMid = mid.toString();
    const QJsonValue index = c.value(QLatin1String("sdpMLineIndex"));
    if (index.isDouble()) ice.sdpMLineIndex = int(index.toDouble());
    co_await p->addCandidate(ice);
  }

  // Applies the caps for n links to the senders of this connection. It can be repeated at any
  // time, as it reads the current parameters and overwrites only the bitrate and, for video, the
  // scale.
  QCoro::Task<> limit(int n) override {
    const rtc::PeerPtr p = pc;
    const auto keep = shared_from_this();
    const GroupLimit caps = groupLimit(n);
    try {
      const QList<rtc::SenderPtr> senders = p->senders();
      for (const rtc::SenderPtr& s : senders) {
        const rtc::TrackPtr track = s->track();
        // A video sender without a camera is passed over here; sendVideo() calls limit() again
        // once it has a track.
        if (!track) continue;
        const QString kind = track->kind();
        if (kind.isEmpty()) continue;
        rtc::RtpParameters params = co_await s->parameters();
        if (params.encodings.isEmpty()) continue;
        for (rtc::RtpEncoding& e : params.encodings) {
          if (kind == QLatin1String("video")) {
            e.maxBitrate = caps.video;
            e.scaleResolutionDownBy = caps.scale;
          } else {
            e.maxBitrate = kGroupAudioBitrate;
          }
        }
        co_await s->setParameters(std::move(params));
      }
    } catch (...) {
      // A sender that cannot take its caps ends this pass.
    }
  }

  // Swaps the outgoing video track; null stops sending and needs no new caps. Standard exceptions
  // are logged and not passed on, so one failing link does not keep setCamera() from reaching the
  // others.
  QCoro::Task<> sendVideo(rtc::TrackPtr track) override {
    const auto keep = shared_from_this();
    try {
      if (!videoSender) co_return;
      const rtc::SenderPtr sender = videoSender;
      co_await sender->replaceTrack(track);
      if (track) {
        QCoro::Task<> limited = limit(shareCount());
        co_await std::move(limited);
      }
    } catch (const std::exception& e) {
      qWarning().noquote() << "group video: " + QString::fromUtf8(e.what());
    }
  }

  // Can be called repeatedly; only the first call acts, since the flag is set before anything
  // else. There is no await inside, so the whole teardown happens in one go.
  QCoro::Task<> close() override {
    if (closed) co_return;
    closed = true;
    // Erasing the entry below may drop the last other reference, and the rest of this method still
    // uses the members.
    const auto keep = shared_from_this();
    if (engine) {
      auto& links = engine->_links;
      for (auto it = links.begin(); it != links.end(); ++it) {
        // Comparing the pointer as well as the peer matters when a newer link has taken this one's
        // place: closing the old one must not remove the new entry.
        if (it->first == peer && it->second.get() == this) {
          links.erase(it);
          break;
        }
      }
    }
    // A closed link calls nobody back.
    for (const QMetaObject::Connection& c : std::as_const(wires))
      QObject::disconnect(c);
    pc->close();
    surface->setSource(nullptr);
    surface->dispose();
    if (remoteStream) remoteStream->dispose();
    co_return;
  }

  // Without an engine the link counts as the only one, which gives the widest caps.
  int shareCount() const { return engine ? engine->_share : 1; }

  // Null once the engine is gone, so it is tested before each use, again after every await.
  QPointer<WebRtcGroupEngine> engine;
  std::shared_ptr<rtc::Engine> rtc;
  qint64 peer;
  rtc::PeerPtr pc;
  rtc::VideoSurface* surface;
  // Set when a remote video track arrives; read by hasPicture().
  bool hasVideo = false;
  bool reached = false;  // the connection was connected once
  rtc::StreamPtr remoteStream;
  bool closed = false;
  rtc::SenderPtr videoSender;
  // Signal connections made in link(), undone by close() before the peer connection closes, so
  // closing does not trigger the callbacks.
  QList<QMetaObject::Connection> wires;
};

// --- The engine ------------------------------------------------------------

WebRtcGroupEngine::WebRtcGroupEngine(Owner& owner, QObject* parent)
    : QObject(parent), _owner(owner), _rtc(owner.rtcEngine()), _localSurface(new rtc::VideoSurface(this)) {}

// Links may outlive the engine through references held elsewhere. Their QPointer would clear
// itself only in the QObject destructor, after the engine's members are destroyed, so it is
// cleared by hand first.
WebRtcGroupEngine::~WebRtcGroupEngine() {
  for (const auto& [peer, link] : _links)
    link->engine = nullptr;
  if (_micStream) _micStream->dispose();
  if (_cameraStream) _cameraStream->dispose();
}

// Opens the microphone and, if asked, the camera. The result tells whether the camera is on, not
// whether opening worked: a microphone failure throws, while a camera failure is logged in
// setCamera() and gives false, leaving an audio call.
QCoro::Task<bool> WebRtcGroupEngine::open(bool video) {
  const QPointer<WebRtcGroupEngine> self(this);
  co_await _localSurface->initialize();
  if (!self) co_return false;
  _localReady = true;
  const QString mic = _owner.prefs().pref<QString>(QStringLiteral("call.mic"), QString());
  QVariantMap audio{{QStringLiteral("echoCancellation"), true},
                    {QStringLiteral("noiseSuppression"), true},
                    {QStringLiteral("autoGainControl"), true}};
  if (!mic.isEmpty()) audio.insert(QStringLiteral("deviceId"), mic);
  QVariantMap ask;
  ask.insert(QStringLiteral("audio"), audio);
  ask.insert(QStringLiteral("video"), false);
  const std::shared_ptr<rtc::Engine> engine = _rtc;
  const rtc::StreamPtr stream = co_await engine->getUserMedia(ask);
  // With the engine gone nobody else owns the fresh stream, so it is released here.
  if (!self) {
    stream->dispose();
    co_return false;
  }
  _micStream = stream;
  const QList<rtc::TrackPtr> audioTracks = stream->audioTracks();
  _micTrack = audioTracks.isEmpty() ? nullptr : audioTracks.first();
  if (!video) co_return false;
  QCoro::Task<bool> camera = setCamera(true);
  const bool on = co_await std::move(camera);
  co_return on;
}

QVariantMap WebRtcGroupEngine::_cameraAsk() const {
  QVariantMap ask{{QStringLiteral("facingMode"), QStringLiteral("user")},
                  {QStringLiteral("width"), 640},
                  {QStringLiteral("height"), 360},
                  {QStringLiteral("frameRate"), 24}};
  const QString cam = _owner.prefs().pref<QString>(QStringLiteral("call.cam"), QString());
  if (!cam.isEmpty()) ask.insert(QStringLiteral("deviceId"), cam);
  return ask;
}

// Switches the camera and hands the resulting track, or null, to each link. Returns whether the
// camera is on at the end. Asking for the state it already has captures nothing new but still
// passes the current track to the links.
QCoro::Task<bool> WebRtcGroupEngine::setCamera(bool on) {
  const QPointer<WebRtcGroupEngine> self(this);
  if (on && !_cameraTrack) {
    try {
      QVariantMap ask;
      ask.insert(QStringLiteral("audio"), false);
      ask.insert(QStringLiteral("video"), _cameraAsk());
      const std::shared_ptr<rtc::Engine> engine = _rtc;
      const rtc::StreamPtr stream = co_await engine->getUserMedia(ask);
      if (!self) {
        stream->dispose();
        co_return false;
      }
      const QList<rtc::TrackPtr> tracks = stream->videoTracks();
      if (tracks.isEmpty()) {
        stream->dispose();
        throw std::runtime_error("the camera gave no video track");
      }
      _cameraStream = stream;
      _cameraTrack = tracks.first();
      if (_localReady) _localSurface->setSource(stream);
    } catch (const std::exception& e) {
      qWarning().noquote() << "group camera: " + QString::fromUtf8(e.what());
      co_return false;
    }
  } else if (!on && _cameraTrack) {
    const rtc::TrackPtr track = std::move(_cameraTrack);
    _cameraTrack = nullptr;
    _localSurface->setSource(nullptr);
    track->stop();
    if (_cameraStream) _cameraStream->dispose();
    _cameraStream = nullptr;
  }
  const rtc::TrackPtr track = _cameraTrack;
  // Iterates over a copy, because links can be added or closed while a send is awaited.
  QList<std::shared_ptr<PeerLink>> links;
  for (const auto& [peer, link] : _links)
    links.append(link);
  for (const std::shared_ptr<PeerLink>& link : links) {
    QCoro::Task<> sent = link->sendVideo(track);
    co_await std::move(sent);
    if (!self) co_return false;
  }
  co_return _cameraTrack != nullptr;
}

// Mutes by disabling the shared track, so all links are affected at once and nothing is
// renegotiated. Without an open microphone it does nothing.
QCoro::Task<> WebRtcGroupEngine::setMic(bool on) {
  if (_micTrack) _micTrack->setEnabled(on);
  co_return;
}

// Creates and registers the link to a peer, without starting an exchange; the caller goes on with
// offer() or answer(). An empty server list is filled from the API, which needs an account. Throws
// if the engine disappears while the servers or the connection are awaited.
QCoro::Task<GroupLinkPtr> WebRtcGroupEngine::link(qint64 peer, QList<QVariantMap> iceServers,
                                                  CandidateFn onCandidate, Fn onFailed, Fn onChange) {
  const QPointer<WebRtcGroupEngine> self(this);
  if (iceServers.isEmpty()) {
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    const QList<QJsonObject> servers = co_await api->iceServers();
    for (const QJsonObject& s : servers)
      iceServers.append(s.toVariantMap());
    if (!self) throw std::runtime_error("the call has ended");
  }
  QVariantList ice;
  for (const QVariantMap& s : iceServers)
    ice.append(s);
  QVariantMap config;
  config.insert(QStringLiteral("iceServers"), ice);
  config.insert(QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan"));
  const std::shared_ptr<rtc::Engine> engine = _rtc;
  const rtc::PeerPtr pc = co_await engine->createPeerConnection(config);
  if (!self) {
    pc->close();
    throw std::runtime_error("the call has ended");
  }
  auto made = std::make_shared<PeerLink>(*this, peer, pc);
  co_await made->surface->initialize();
  // The handlers are stored on the connection that the link owns. A strong pointer in them would
  // form a cycle and the link would never be freed.
  const std::weak_ptr<PeerLink> weak = made;
  rtc::PeerConnection* raw = pc.get();
  made->wires << QObject::connect(
      raw, &rtc::PeerConnection::iceCandidate, raw, [onCandidate](const rtc::IceCandidate& c) {
        // Only a null candidate string is dropped; an empty but non-null one is passed on.
        if (c.candidate.isNull() || !onCandidate) return;
        QJsonObject out{{QStringLiteral("candidate"), c.candidate}};
        out.insert(QStringLiteral("sdpMid"), c.sdpMid ? QJsonValue(*c.sdpMid) : QJsonValue(QJsonValue::Null));
        out.insert(QStringLiteral("sdpMLineIndex"),
                   c.sdpMLineIndex ? QJsonValue(*c.sdpMLineIndex) : QJsonValue(QJsonValue::Null));
        onCandidate(out);
      });
  made->wires << QObject::connect(
      raw, &rtc::PeerConnection::track, raw, [weak, peer, onChange](const rtc::TrackEvent& e) {
        const std::shared_ptr<PeerLink> l = weak.lock();
        if (!l || l->closed || !e.track) return;
        // Audio and video of a peer are gathered in one stream, made on the first track, for
        // example "remote42" for peer 42.
        if (!l->remoteStream)
          l->remoteStream = std::make_shared<rtc::MediaStream>(QStringLiteral("remote%1").arg(peer));
        l->remoteStream->addTrack(e.track);
        l->surface->setSource(l->remoteStream);
        if (e.track->kind() == QLatin1String("video")) l->hasVideo = true;
        if (onChange) onChange();
      });
  made->wires << QObject::connect(raw, &rtc::PeerConnection::connectionStateChanged, raw,
                                  [weak, onFailed, onChange](rtc::ConnectionState s) {
                                    if (s == rtc::ConnectionState::connected)
                                      if (const std::shared_ptr<PeerLink> l = weak.lock()) l->reached = true;
                                    // On a failure onFailed runs before onChange.
                                    if (s == rtc::ConnectionState::failed && onFailed) onFailed();
                                    if (onChange) onChange();
                                  });
  // A link that never connects fails as a failed connection does.
  Timer::singleShot(kGroupConnectLimit, raw, [weak, onFailed] {
    const std::shared_ptr<PeerLink> l = weak.lock();
    // A link that was connected once is left alone here, even if it is down at this moment; its
    // later failures are reported by the state handler. The timer only reports: closing the link
    // is left to onFailed.
    if (!l || l->closed || l->reached) return;
    qWarning().noquote() << "group link: not connected in time";
    if (onFailed) onFailed();
  });
  // Keeps one entry per peer: a second link to the same peer takes over the old slot, so lookups
  // find the newest one.
  bool replaced = false;
  for (auto& entry : _links) {
    if (entry.first == peer) {
      entry.second = made;
      replaced = true;
      break;
    }
  }
  if (!replaced) _links.append({peer, made});
  co_return made;
}

// Stores the count first, so links that finish their exchange later use it too, then updates the
// existing links. Zero or less counts as 1.
QCoro::Task<> WebRtcGroupEngine::shareBandwidth(int n) {
  _share = n > 0 ? n : 1;
  const QPointer<WebRtcGroupEngine> self(this);
  QList<std::shared_ptr<PeerLink>> links;
  for (const auto& [peer, link] : _links)
    links.append(link);
  for (const std::shared_ptr<PeerLink>& link : links) {
    QCoro::Task<> limited = link->limit(self ? _share : 1);
    co_await std::move(limited);
    if (!self) co_return;
  }
}

// Collects who is heard right now, with 0 standing for this user. Levels come from the statistics
// of the peer connections, so this user can appear only while there is at least one link.
QCoro::Task<QSet<qint64>> WebRtcGroupEngine::speaking() {
  const QPointer<WebRtcGroupEngine> self(this);
  const QList<std::pair<qint64, std::shared_ptr<PeerLink>>> pairs = _links;
  QSet<qint64> out;
  bool me = false;
  for (const auto& [peer, link] : pairs) {
    QList<rtc::StatsReport> reports;
    try {
      const rtc::PeerPtr pc = link->pc;
      reports = co_await pc->stats();
    } catch (...) {
      // One connection without statistics does not spoil the result for the others.
      continue;
    }
    for (const rtc::StatsReport& r : reports) {
      const QVariant level = r.values.value(QStringLiteral("audioLevel"));
      if (!level.isValid() || !level.canConvert<double>()) continue;
      // Convertible is not enough: a string such as "0.5" would convert too, and only real numbers
      // are accepted.
      const int type = level.typeId();
      if (type != QMetaType::Double && type != QMetaType::Float && type != QMetaType::Int &&
          type != QMetaType::LongLong)
        continue;
      QString kind = r.values.value(QStringLiteral("kind")).toString();
      if (kind.isEmpty()) kind = r.values.value(QStringLiteral("mediaType")).toString();
      if (kind != QLatin1String("audio") || level.toDouble() <= kSpeakingLevel) continue;
      // Received audio belongs to the peer of this link, while a media source is the local
      // microphone, which may show up in the reports of several links.
      if (r.type == QLatin1String("inbound-rtp")) out.insert(peer);
      if (r.type == QLatin1String("media-source")) me = true;
    }
  }
  // A muted microphone is not counted, whatever level was reported.
  if (self && me && _micTrack && _micTrack->enabled()) out.insert(0);
  co_return out;
}

// Builds a new view on each call, for this user with id 0 or for a peer. Returns null while the
// camera is off or no remote track has come. An audio track alone is enough for a peer's view;
// hasPicture() tells whether video arrived.
VideoView* WebRtcGroupEngine::view(qint64 id, QWidget* parent) const {
  if (id == 0) {
    if (!_localReady || !_cameraTrack) return nullptr;
    return new VideoView(_localSurface, VideoFit::cover, true, parent);
  }
  for (const auto& [peer, link] : _links)
    if (peer == id && link->remoteStream) return new VideoView(link->surface, VideoFit::cover, false, parent);
  return nullptr;
}

bool WebRtcGroupEngine::hasPicture(qint64 id) const {
  if (id == 0) return _cameraTrack != nullptr;
  for (const auto& [peer, link] : _links)
    if (peer == id) return link->hasVideo;
  return false;
}

// Order matters: links close first, so that switching the camera off finds none left to update,
// then the microphone and local surface are released.
QCoro::Task<> WebRtcGroupEngine::close() {
  const QPointer<WebRtcGroupEngine> self(this);
  QList<std::shared_ptr<PeerLink>> links;
  for (const auto& [peer, link] : _links)
    links.append(link);
  // Works on a copy, as each link removes itself from the list on closing. The loop goes on even
  // if the engine vanishes, since the copy keeps the links alive.
  for (const std::shared_ptr<PeerLink>& link : links) {
    QCoro::Task<> closing = link->close();
    co_await std::move(closing);
  }
  if (!self) co_return;
  _links.clear();
  QCoro::Task<bool> camera = setCamera(false);
  co_await std::move(camera);
  if (!self) co_return;
  if (_micStream) {
    for (const rtc::TrackPtr& t : _micStream->tracks())
      t->stop();
    _micStream->dispose();
  }
  _micStream = nullptr;
  _micTrack = nullptr;
  if (_localReady) {
    _localSurface->setSource(nullptr);
    _localSurface->dispose();
    _localReady = false;
  }
}

QList<qint64> WebRtcGroupEngine::peers() const {
  QList<qint64> out;
  for (const auto& [peer, link] : _links)
    out.append(peer);
  return out;
}

GroupLinkPtr WebRtcGroupEngine::linkOf(qint64 peer) const {
  for (const auto& [p, link] : _links)
    if (p == peer) return link;
  return nullptr;
}

rtc::PeerPtr WebRtcGroupEngine::peerOf(qint64 peer) const {
  for (const auto& [p, link] : _links)
    if (p == peer) return link->pc;
  return nullptr;
}

// The surface belongs to the link and is deleted with it, so the pointer must not be kept beyond
// the link's life. Null for an unknown peer.
rtc::VideoSurface* WebRtcGroupEngine::surfaceOf(qint64 peer) const {
  for (const auto& [p, link] : _links)
    if (p == peer) return link->surface;
  return nullptr;
}

}  // namespace lk
