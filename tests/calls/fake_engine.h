/*
 * Stands in for the rtc interfaces so that a test can drive calls without a network or devices.
 * The engine creates one log and hands it to its peers, which pass it on to their transceivers and
 * senders, so lines from different objects sit in one list in call order. Code under test sees the
 * rtc base types, while the test reaches the same objects through the concrete pointers in the
 * public lists. The coroutines never await anything, and a throw inside one surfaces when the
 * caller awaits the task. Logged calls write their line before checking a failure switch, so a
 * failed call is still recorded.
 */
#pragma once
// A WebRTC engine for controller tests: it records every call as a line,
// answers scripted stats and fails where told.

#include <QStringList>

#include <stdexcept>

#include "calls/rtc.h"

namespace lk::test {

// Held by shared pointer, so the lines stay readable after the object that wrote them is gone.
struct FakeLog {
  QStringList calls;
};

// Keeps no log; a test checks a track through enabled() and ended(). Stopping is one-way and
// leaves the enabled flag as it was.
class FakeTrack : public rtc::MediaTrack {
 public:
  FakeTrack(QString kind, QString id) : _kind(std::move(kind)), _id(std::move(id)) {}
  QString kind() const override { return _kind; }
  QString id() const override { return _id; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override { _enabled = on; }
  void stop() override { _ended = true; }
  bool ended() const override { return _ended; }
  // Emits whatever the flags say, so a frame also goes out on a disabled or stopped track.
  void push(const QImage& image) { emit frame(image); }

 private:
  QString _kind, _id;
  bool _enabled = true;
  bool _ended = false;
};

class FakeSender : public rtc::RtpSender {
 public:
  FakeSender(std::shared_ptr<FakeLog> log, QString name, rtc::TrackPtr track)
      : log(std::move(log)), name(std::move(name)), _track(std::move(track)) {}
  rtc::TrackPtr track() const override { return _track; }
  QCoro::Task<> replaceTrack(rtc::TrackPtr track) override {
    log->calls.append(name + QStringLiteral(".replaceTrack"));
    _track = std::move(track);
    co_return;
  }
  QCoro::Task<rtc::RtpParameters> parameters() override {
    log->calls.append(name + QStringLiteral(".parameters"));
    if (failParameters) throw std::runtime_error("parameters failed");
    // The caller edits its own copy; params changes only when setParameters succeeds.
    rtc::RtpParameters copy = params;
    co_return copy;
  }
  QCoro::Task<> setParameters(rtc::RtpParameters p) override {
    log->calls.append(name + QStringLiteral(".setParameters"));
    // Thrown before the assignment, so a failed call leaves the earlier parameters in place.
    if (failSet) throw std::runtime_error("setParameters failed");
    params = std::move(p);
    co_return;
  }

  std::shared_ptr<FakeLog> log;
  QString name;
  // Starts with one default encoding, so code that adjusts the first entry has one to work on.
  rtc::RtpParameters params{{rtc::RtpEncoding{}}, {}};
  bool failParameters = false;
  bool failSet = false;

 private:
  rtc::TrackPtr _track;
};

class FakeTransceiver : public rtc::Transceiver {
 public:
  FakeTransceiver(std::shared_ptr<FakeLog> log, QString name, QString kind,
                  std::shared_ptr<FakeSender> sender)
      : log(std::move(log)), name(std::move(name)), fakeSender(std::move(sender)), _kind(std::move(kind)) {}
  QString kind() const override { return _kind; }
  std::optional<QString> mid() const override { return mid_; }
  rtc::SenderPtr sender() const override { return fakeSender; }
  rtc::Direction direction() const override { return _direction; }
  // Not logged; a test reads the result back through direction().
  void setDirection(rtc::Direction d) override { _direction = d; }
  void setCodecPreferences(const QList<rtc::RtpCodecCapability>& codecs) override {
    log->calls.append(name + QStringLiteral(".setCodecPreferences"));
    // This is a plain function, not a coroutine, so the exception reaches the caller at the call
    // itself. The earlier preferences stay.
    if (failPreferences) throw std::runtime_error("codec preferences failed");
    preferences = codecs;
  }

  std::shared_ptr<FakeLog> log;
  QString name;
  // Empty until a test assigns it; nothing in this class does.
  std::optional<QString> mid_;
  QList<rtc::RtpCodecCapability> preferences;
  bool failPreferences = false;
  // The same object that sender() returns, kept in its concrete type so a test can set its failure
  // switches.
  std::shared_ptr<FakeSender> fakeSender;

 private:
  QString _kind;
  rtc::Direction _direction = rtc::Direction::sendrecv;
};

class FakePeer : public rtc::PeerConnection {
 public:
  explicit FakePeer(std::shared_ptr<FakeLog> log, QVariantMap config = {})
      : log(std::move(log)), configuration(std::move(config)) {}

  // Adds a transceiver whose sender holds track (may be null) without logging.
  std::shared_ptr<FakeTransceiver> add(const QString& kind, rtc::TrackPtr track) {
    // The size is read before the append, so numbering starts at zero: the first transceiver is t0
    // and its sender logs lines such as "t0.sender.replaceTrack".
    const QString n = QStringLiteral("t%1").arg(fakeTransceivers.size());
    auto s = std::make_shared<FakeSender>(log, n + QStringLiteral(".sender"), std::move(track));
    auto t = std::make_shared<FakeTransceiver>(log, n, kind, s);
    fakeTransceivers.append(t);
    return t;
  }

  QCoro::Task<rtc::SenderPtr> addTrack(rtc::TrackPtr track, rtc::StreamPtr) override {
    log->calls.append(QStringLiteral("addTrack ") + track->kind());
    // Copied before the track is moved away in the next statement. The track must not be null
    // here, unlike in add().
    const QString kind = track->kind();
    rtc::SenderPtr s = add(kind, std::move(track))->fakeSender;
    co_return s;
  }
  QCoro::Task<rtc::TransceiverPtr> addTransceiver(QString kind, rtc::Direction direction) override {
    // Only the kind is in the line; the direction has to be checked on the transceiver.
    log->calls.append(QStringLiteral("addTransceiver ") + kind);
    auto t = add(kind, nullptr);
    t->setDirection(direction);
    rtc::TransceiverPtr out = t;
    co_return out;
  }
  QList<rtc::TransceiverPtr> transceivers() const override {
    // A list of derived pointers does not convert to a list of base pointers, so it is rebuilt, in
    // the order of adding.
    QList<rtc::TransceiverPtr> out;
    for (const auto& t : fakeTransceivers)
      out.append(t);
    return out;
  }
  QList<rtc::SenderPtr> senders() const override {
    QList<rtc::SenderPtr> out;
    for (const auto& t : fakeTransceivers)
      out.append(t->fakeSender);
    return out;
  }
  QCoro::Task<rtc::SessionDescription> createOffer(rtc::OfferOptions) override {
    log->calls.append(QStringLiteral("createOffer"));
    if (failNegotiation) throw std::runtime_error("offer failed");
    rtc::SessionDescription d{QStringLiteral("offer"), offerSdp};
    co_return d;
  }
  QCoro::Task<rtc::SessionDescription> createAnswer(rtc::OfferOptions) override {
    log->calls.append(QStringLiteral("createAnswer"));
    if (failNegotiation) throw std::runtime_error("answer failed");
    rtc::SessionDescription d{QStringLiteral("answer"), answerSdp};
    co_return d;
  }
  QCoro::Task<> setLocalDescription(rtc::SessionDescription d) override {
    log->calls.append(QStringLiteral("setLocalDescription ") + d.type);
    // Kept for the test to inspect; creating an offer or answer does not set it.
    local = d;
    co_return;
  }
  QCoro::Task<> setRemoteDescription(rtc::SessionDescription d) override {
    log->calls.append(QStringLiteral("setRemoteDescription ") + d.type);
    if (failNegotiation) throw std::runtime_error("remote description failed");
    remote = d;
    co_return;
  }
  QCoro::Task<> addCandidate(rtc::IceCandidate c) override {
    log->calls.append(QStringLiteral("addCandidate ") + c.candidate);
    // An empty refusedCandidate means none is refused. A refused candidate is logged but does not
    // join candidates.
    if (!refusedCandidate.isEmpty() && c.candidate == refusedCandidate)
      throw std::runtime_error("candidate refused");
    candidates.append(c);
    co_return;
  }
  QCoro::Task<QList<rtc::StatsReport>> stats() override {
    log->calls.append(QStringLiteral("stats"));
    if (failStats) throw std::runtime_error("stats failed");
    // Each poll answers with the list as it stands, so a test can change scriptedStats between
    // polls.
    QList<rtc::StatsReport> copy = scriptedStats;
    co_return copy;
  }
  rtc::ConnectionState connectionState() const override { return state; }
  void close() override {
    log->calls.append(QStringLiteral("close"));
    setState(rtc::ConnectionState::closed);
  }
  void setState(rtc::ConnectionState s) {
    // Stored before the signal, so a slot that calls connectionState() sees the new value. Setting
    // the same state again still emits.
    state = s;
    emit connectionStateChanged(s);
  }

  std::shared_ptr<FakeLog> log;
  QVariantMap configuration;
  QList<std::shared_ptr<FakeTransceiver>> fakeTransceivers;
  QString offerSdp = QStringLiteral("v=0\r\n");
  QString answerSdp = QStringLiteral("v=0\r\n");
  std::optional<rtc::SessionDescription> local, remote;
  QList<rtc::IceCandidate> candidates;
  QList<rtc::StatsReport> scriptedStats;
  // Read by createOffer, createAnswer and setRemoteDescription.
  bool failNegotiation = false;
  bool failStats = false;
  QString refusedCandidate;
  rtc::ConnectionState state = rtc::ConnectionState::fresh;
};

class FakeEngine : public rtc::Engine {
 public:
  QCoro::Task<rtc::StreamPtr> getUserMedia(QVariantMap constraints) override {
    log->calls.append(QStringLiteral("getUserMedia"));
    // Recorded before any failure, so refused requests count in the stream id too: if the first
    // request fails, the second yields "local2".
    asked.append(constraints);
    // A constraint may be a bool or a map of details. toBool() is false for a map, hence the type
    // check; a missing key counts as not wanted.
    const bool video = constraints.value(QStringLiteral("video")).toBool() ||
                       constraints.value(QStringLiteral("video")).typeId() == QMetaType::QVariantMap;
    // Applies only when video is asked for, so a retry with audio alone can succeed. It is tested
    // first, so it wins when failMedia is set as well.
    if (failCamera && video) throw std::runtime_error("no camera");
    if (failMedia) throw std::runtime_error("no microphone");
    auto stream = std::make_shared<rtc::MediaStream>(QStringLiteral("local%1").arg(asked.size()));
    const QVariant audio = constraints.value(QStringLiteral("audio"));
    if (audio.toBool() || audio.typeId() == QMetaType::QVariantMap)
      stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("audio"), QStringLiteral("mic")));
    if (video) stream->addTrack(std::make_shared<FakeTrack>(QStringLiteral("video"), QStringLiteral("cam")));
    co_return stream;
  }
  QCoro::Task<rtc::PeerPtr> createPeerConnection(QVariantMap configuration) override {
    log->calls.append(QStringLiteral("createPeerConnection"));
    auto pc = std::make_shared<FakePeer>(log, configuration);
    // Copied at creation: changing the engine's switch later affects only new peers, and an
    // existing one is changed through its own field.
    pc->failNegotiation = failNegotiation;
    peers.append(pc);
    rtc::PeerPtr out = pc;
    co_return out;
  }
  QCoro::Task<rtc::RtpCapabilities> senderCapabilities(QString kind) override {
    log->calls.append(QStringLiteral("senderCapabilities ") + kind);
    if (failCapabilities) throw std::runtime_error("capabilities failed");
    // Any kind other than video gets an empty codec list, not an error.
    rtc::RtpCapabilities caps{kind == QLatin1String("video") ? videoCodecs
                                                             : QList<rtc::RtpCodecCapability>{}};
    co_return caps;
  }
  QCoro::Task<QList<rtc::MediaDeviceInfo>> enumerateDevices() override {
    log->calls.append(QStringLiteral("enumerateDevices"));
    if (failDevices) throw std::runtime_error("no device list");
    // A copy: the list stays the test's.
    QList<rtc::MediaDeviceInfo> listed = devices;
    co_return listed;
  }
  QCoro::Task<bool> switchCamera(rtc::TrackPtr) override {
    log->calls.append(QStringLiteral("switchCamera"));
    // Starts true, so the first switch returns false and the second true.
    facingUser = !facingUser;
    co_return facingUser;
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  QList<QVariantMap> asked;
  QList<std::shared_ptr<FakePeer>> peers;
  QList<rtc::RtpCodecCapability> videoCodecs;
  // What enumerateDevices lists, or its failure.
  QList<rtc::MediaDeviceInfo> devices;
  bool failDevices = false;
  bool failMedia = false;
  bool failCamera = false;
  bool failCapabilities = false;
  // New connections fail every negotiation step.
  bool failNegotiation = false;
  bool facingUser = true;
};

}  // namespace lk::test
