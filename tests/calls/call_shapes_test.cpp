// Calls between the app (alice, a real AppState) and a peer on another WebRTC
// stack, played by bob: his own GStreamer engine and connection, driven over
// the server's call routes, sending his descriptions and candidates in the
// shapes such stacks send.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QWebSocket>

#include "base/json_writer.h"
#include "calls/call_support.h"
#include "calls/rtc_gst.h"
#include "core/state_support.h"
#include "server/call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// Two engines run in one process, so each makes its own test media and plays nothing aloud; the
// pattern tells their pictures apart.
rtc::GstOptions sources(const char* pattern) {
  rtc::GstOptions o;
  o.testSources = true;
  o.videoPattern = QLatin1String(pattern);
  o.playAudio = false;
  return o;
}

// Gives -1 without a connection or while no inbound audio report carries a level, so a wait for ">
// 0.25" just keeps waiting instead of failing.
double remoteLevel(const rtc::PeerPtr& pc) {
  if (!pc) return -1;
  for (const auto& r : run(pc->stats()))
    if (r.type == "inbound-rtp" && r.values.value("kind") == "audio" && r.values.contains("audioLevel"))
      return r.values.value("audioLevel").toDouble();
  return -1;
}

// The text of each m-line section of an SDP, the session part first.
QStringList sections(const QString& sdp) {
  // The list starts with one empty piece for the session lines, so index 1 is the first m-line and
  // index 2 the second. Each line gets its CRLF back, which lets a plain join rebuild the SDP.
  QStringList out{QString()};
  for (const QString& line : sdp.split("\r\n", Qt::SkipEmptyParts)) {
    if (line.startsWith("m=")) out.append(QString());
    out.last() += line + "\r\n";
  }
  return out;
}

// Every m-line after the first gets ICE credentials of its own.
QString ownCredentials(const QString& sdp) {
  QStringList parts = sections(sdp);
  // Counting starts at 2 to pass over the session part and the first m-line, whose credentials
  // stay real. The second m-line gets "other2" and "anotherpasswordforline2", which no transport
  // of the sender uses.
  for (int m = 2; m < parts.size(); ++m) {
    parts[m].replace(QRegularExpression("a=ice-ufrag:[^\r]*"), QString("a=ice-ufrag:other%1").arg(m));
    parts[m].replace(QRegularExpression("a=ice-pwd:[^\r]*"),
                     QString("a=ice-pwd:anotherpasswordforline%1").arg(m));
  }
  return parts.join(QString());
}

// And candidates of that other transport in the text.
QString ownCredentialsAndCandidates(const QString& sdp) {
  QStringList parts = sections(ownCredentials(sdp));
  // For the second m-line this adds a host candidate on port 40002 and a reflexive one on 41002
  // that points back to 40002.
  for (int m = 2; m < parts.size(); ++m)
    parts[m] += QString(
                    "a=candidate:7 1 UDP 2122260223 127.0.0.1 %1 typ host\r\n"
                    "a=candidate:8 1 UDP 1686052607 127.0.0.1 %2 typ srflx raddr 127.0.0.1 rport %1\r\n"
                    "a=end-of-candidates\r\n")
                    .arg(40000 + m)
                    .arg(41000 + m);
  return parts.join(QString());
}

// The group lists only the first m-line; the others stand alone.
QString partialBundle(const QString& sdp) {
  QString out = sdp;
  // Keeps just the first name of the group: "a=group:BUNDLE 0 1" becomes "a=group:BUNDLE 0".
  out.replace(QRegularExpression("a=group:BUNDLE ([^ \r]+)[^\r]*"), "a=group:BUNDLE \\1");
  return out;
}

// PCMU and PCMA offered beside Opus.
QString withG711(const QString& sdp) {
  QString out = sdp;
  const QRegularExpression audio("m=audio (\\d+) ([^ ]+) ([^\r]*)");
  const QRegularExpressionMatch m = audio.match(out);
  // Without an audio m-line the SDP goes back unchanged.
  if (!m.hasMatch()) return out;
  // Payload types 0 and 8 go to the end of the list, so Opus keeps its preference: "m=audio 9
  // UDP/TLS/RTP/SAVPF 111" ends in "111 0 8".
  out.replace(m.capturedStart(), m.capturedLength(),
              QString("m=audio %1 %2 %3 0 8").arg(m.captured(1), m.captured(2), m.captured(3)));
  // The start of the match is still valid after the replacement, since only text behind it grew.
  // The new rtpmap lines go right after the first one of the audio section; the 2 steps over its
  // CRLF.
  const qsizetype at = out.indexOf("\r\n", out.indexOf("a=rtpmap:", m.capturedStart())) + 2;
  out.insert(at, "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n");
  return out;
}

QString withoutOpusFmtp(const QString& sdp) {
  // The payload number of Opus is dynamic, so it is read from the rtpmap line first and then used
  // to find the matching fmtp line. The name is matched in any case.
  const QRegularExpressionMatch pt = QRegularExpression("a=rtpmap:(\\d+) OPUS/48000",
                                                        QRegularExpression::CaseInsensitiveOption)
                                         .match(sdp);
  QString out = sdp;
  if (pt.hasMatch()) out.remove(QRegularExpression("a=fmtp:" + pt.captured(1) + " [^\r]*\r\n"));
  return out;
}

// The shape in which the foreign peer sends what it makes.
struct Shape {
  // Both functions default to passing things on unchanged, so a case needs to name only the part
  // it distorts.
  std::function<QString(QString)> description = [](QString s) { return s; };
  // Each local candidate becomes these signals.
  std::function<QList<rtc::IceCandidate>(rtc::IceCandidate)> candidate = [](rtc::IceCandidate c) {
    return QList<rtc::IceCandidate>{c};
  };
};

// The trickled candidates also come for the second m-line's own transport.
QList<rtc::IceCandidate> alsoForTheSecondLine(rtc::IceCandidate c) {
  rtc::IceCandidate other = c;
  // The copy differs in port, and with sdpMid cleared only line index 1 says where it belongs.
  // Port 42999 is not one the peer gathered.
  other.candidate.replace(QRegularExpression(" (\\d+) typ "), " 42999 typ ");
  other.sdpMLineIndex = 1;
  other.sdpMid = std::nullopt;
  return {c, other};
}

class ForeignPeer : public QObject {
 public:
  ForeignPeer(TestServer& server, const test::User& user, Shape shape)
      : api(std::make_shared<Api>(server.url(), user.token)),
        engine(rtc::makeGstEngine(sources("blue"))),
        _shape(std::move(shape)) {
    ws = api->connectSocket(this);
    connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
      const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = event.value("type").toString();
      const QJsonObject payload = event.value("payload").toObject();
      if (type == "call.incoming") callId = payload.value("call").toObject().value("id").toInteger();
      if (type == "call.accepted") go(offer());
      if (type == "call.signal") go(signal(payload.value("data").toObject()));
      // A missing reason is stored as "hangup", so an ended call leaves a non-empty text to wait
      // for.
      if (type == "call.ended") ended = payload.value("reason").toString("hangup");
    });
  }
  ~ForeignPeer() override {
    if (pc) pc->close();
    if (local) local->dispose();
  }
  bool open() const { return ws->state() == QAbstractSocket::ConnectedState; }

  // Rings the user; the offer follows the acceptance.
  void call(qint64 userId, bool video, bool receiveVideo) {
    _video = video;
    _receiveVideo = receiveVideo;
    callId = run(api->startCall(userId, video)).value("call").toObject().value("id").toInteger();
    // The connection has to exist before the call is accepted, because offer() uses it as soon as
    // call.accepted comes in.
    prepare();
  }
  // Answers the ringing call; the offer comes as a signal.
  void answer(bool video) {
    _video = video;
    // Prepared before accepting, since the caller's offer can follow the acceptance at once and
    // signal() needs the connection.
    prepare();
    run(api->acceptCall(callId));
  }

  std::shared_ptr<Api> api;
  std::unique_ptr<rtc::Engine> engine;
  QWebSocket* ws = nullptr;
  rtc::StreamPtr local;
  rtc::PeerPtr pc;
  qint64 callId = 0;
  QString ended;
  QStringList errors;

 private:
  void prepare() {
    QVariantMap ask{{"audio", true}, {"video", false}};
    if (_video) ask["video"] = QVariantMap{{"width", 640}, {"height", 360}, {"frameRate", 24}};
    local = run(engine->getUserMedia(ask));
    pc = run(engine->createPeerConnection({{"iceServers", QVariantList{}}}));
    // Connected before any description is set, so no gathered candidate is missed. With no ICE
    // servers configured, the connection relies on local addresses.
    QObject::connect(pc.get(), &rtc::PeerConnection::iceCandidate, this, [this](const rtc::IceCandidate& c) {
      for (const rtc::IceCandidate& sent : _shape.candidate(c)) {
        OrderedJson data = OrderedJson::object();
        data.insert("type", QStringLiteral("candidate"));
        data.insert("candidate", sent.candidate);
        data.insert("sdpMid", sent.sdpMid);
        data.insert("sdpMLineIndex", sent.sdpMLineIndex);
        send(std::move(data));
      }
    });
    for (const rtc::TrackPtr& t : local->tracks())
      run(pc->addTrack(t, local));
  }
  void send(OrderedJson data) {
    // Everything the coroutine needs comes in as a parameter and lives in its frame. Captures
    // would die with the temporary lambda while the request is still under way.
    go([](std::shared_ptr<Api> a, qint64 id, OrderedJson d) -> QCoro::Task<> {
      co_await a->signalCall(id, std::move(d));
    }(api, callId, std::move(data)));
  }
  void go(QCoro::Task<> task) {
    // The guarded pointer turns null when the peer is deleted, so a late failure is dropped
    // instead of written to a dead object.
    detached([](QCoro::Task<> t, QPointer<ForeignPeer> self) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (const std::exception& e) {
        if (self) self->errors.append(QString::fromUtf8(e.what()));
      }
    }(std::move(task), QPointer<ForeignPeer>(this)));
  }
  QCoro::Task<> offer() {
    // Audio is always wanted; _receiveVideo asks for a video m-line even when there is no camera
    // track.
    const rtc::OfferOptions options{true, _receiveVideo};
    const rtc::SessionDescription made = co_await pc->createOffer(options);
    co_await pc->setLocalDescription(made);
    OrderedJson data = OrderedJson::object();
    data.insert("type", QStringLiteral("offer"));
    // The peer's own engine keeps the description it made; only the copy sent to the app takes the
    // foreign shape.
    data.insert("sdp", _shape.description(made.sdp));
    send(std::move(data));
  }
  QCoro::Task<> signal(QJsonObject data) {
    const QString type = data.value("type").toString();
    if (type == "candidate") {
      rtc::IceCandidate c{data.value("candidate").toString(), std::nullopt, std::nullopt};
      if (data.value("sdpMid").isString()) c.sdpMid = data.value("sdpMid").toString();
      if (data.value("sdpMLineIndex").isDouble()) c.sdpMLineIndex = data.value("sdpMLineIndex").toInt();
      // A candidate can't be added before the remote description, so early ones wait in the order
      // they came.
      if (!_remoteSet) {
        _queued.append(c);
        co_return;
      }
      co_await pc->addCandidate(c);
      co_return;
    }
    if (type != "offer" && type != "answer") co_return;
    const rtc::SessionDescription remote{type, data.value("sdp").toString()};
    co_await pc->setRemoteDescription(remote);
    // Set before the queue is drained, so a candidate that arrives during the awaits goes straight
    // in and isn't left behind.
    _remoteSet = true;
    while (!_queued.isEmpty()) {
      const rtc::IceCandidate c = _queued.takeFirst();
      co_await pc->addCandidate(c);
    }
    if (type == "answer") co_return;
    const rtc::SessionDescription made = co_await pc->createAnswer({});
    co_await pc->setLocalDescription(made);
    OrderedJson reply = OrderedJson::object();
    reply.insert("type", QStringLiteral("answer"));
    reply.insert("sdp", _shape.description(made.sdp));
    send(std::move(reply));
  }

  Shape _shape;
  bool _video = false;
  bool _receiveVideo = true;
  bool _remoteSet = false;
  QList<rtc::IceCandidate> _queued;
};

class CallShapesTest : public StateFixture {
 protected:
  // The call routes and the app's engine are installed before make() builds the state that is to
  // use them.
  void SetUp() override {
    StateFixture::SetUp();
    installCallRoutes(server);
    call_engine::install(rtc::makeGstEngine(sources("red")));
    storeAccounts({accountOf(*alice)}, std::nullopt);
    loadAndConnect(make());
  }
  void TearDown() override {
    foreign.reset();
    StateFixture::TearDown();
    call_engine::install(nullptr);
  }
  ForeignPeer& meet(Shape shape) {
    foreign = std::make_unique<ForeignPeer>(server, *bob, std::move(shape));
    // Events sent before the socket is registered would be lost. A count of exactly 1 also means
    // that the socket of the case before is gone.
    EXPECT_TRUE(waitUntil([&] { return foreign->open() && server.socketCount(bob->id) == 1; }));
    return *foreign;
  }

  std::unique_ptr<ForeignPeer> foreign;
};

TEST_F(CallShapesTest, OffersAndAnswersInTheShapesOfOtherStacksConnectWithAudioBothWays) {
  struct Case {
    const char* name;
    Shape shape;
    bool foreignCalls;  // else the app calls
    bool video;
    bool receiveVideo;  // the foreign offer's video m-line without a camera
  };
  const QList<Case> cases = {
      {"bundled m-lines with their own credentials, video call", {ownCredentials}, true, true, true},
      {"bundled m-lines with their own credentials, audio call", {ownCredentials}, true, false, true},
      {"the same with candidates in the text and trickled for each m-line",
       {ownCredentialsAndCandidates, alsoForTheSecondLine},
       true,
       true,
       true},
      {"a bundle group listing only some m-lines", {partialBundle}, true, true, true},
      {"audio only with PCMU and PCMA beside Opus", {withG711}, true, false, false},
      {"an answer without the Opus format line", {withoutOpusFmtp}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignPeer& peer = meet(c.shape);
    CallController& mine = state->calls();
    if (c.foreignCalls) {
      peer.call(alice->id, c.video, c.receiveVideo);
      ASSERT_TRUE(waitUntil([&] { return mine.phase() == CallPhase::incoming; }));
      run(mine.accept());
    } else {
      run(mine.start(appUser(*bob), c.video));
      // The peer learns the id from call.incoming, and answer() needs it, so wait until both sides
      // hold the same one.
      ASSERT_TRUE(waitUntil([&] { return peer.callId == mine.callId(); }));
      peer.answer(c.video);
    }
    ASSERT_TRUE(waitUntil([&] { return mine.phase() == CallPhase::active; }))
        << int(mine.phase()) << " " << peer.errors.join("; ").toStdString();
    // An active phase alone doesn't prove that media flows; a level above 0.25 on each side shows
    // audio arriving both ways.
    EXPECT_TRUE(waitUntil([&] { return remoteLevel(mine.peerConnection()) > 0.25; }));
    EXPECT_TRUE(waitUntil([&] { return remoteLevel(peer.pc) > 0.25; }));
    EXPECT_TRUE(peer.errors.isEmpty()) << peer.errors.join("; ").toStdString();
    run(mine.hangUp());
    ASSERT_TRUE(waitUntil([&] { return !peer.ended.isEmpty(); }));
    // Passes the time the ended call stays on screen, so the next case starts from an idle
    // controller.
    clock.advance(CallController::kEndedHold);
    foreign.reset();
  }
}

}  // namespace
