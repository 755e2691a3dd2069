/*
 * Runs a one-to-one call from ringing to its end and draws its screen. CallController moves
 * through outgoing or incoming, connecting, active and ended back to idle; the caller sends its
 * offer once the callee has accepted, and the callee answers it. Coroutines take a generation
 * token and compare it after their awaits, because _finish() advances the generation and tears the
 * call down under them. State changes reach CallOverlay through the changed signal, and it
 * rebuilds its widgets when something they show differs. KeyboardAwayWhile stands apart and takes
 * focus from its child while a test holds.
 */
#include "calls/calls.h"

#include <QApplication>
#include <QDebug>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QJsonArray>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "base/awake.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "calls/call_tune.h"
#include "calls/rtc_gst.h"
#include "calls/video_view.h"
#include "core/api.h"
#include "core/app_media.h"
#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/motion.h"
#include "kit/motion_views.h"

namespace lk {

namespace {

// _finish() compares with this text: an outgoing call that ends for another reason gets the busy
// tone.
const QString kHangup = QStringLiteral("hangup");
const QString kFailed = QStringLiteral("failed");
const rtc::OfferOptions kReceiveAll{true, true};

// The untranslated text of an error: a server refusal's own words.
QString rawText(const std::exception& e) {
  // start() looks for "busy" in this text, so it must not be a translated one.
  if (const auto* api = dynamic_cast<const ApiException*>(&e)) return api->error();
  return QString::fromUtf8(e.what());
}

QList<QVariantMap> mapsOf(const QJsonValue& value) {
  QList<QVariantMap> out;
  // Entries that are not objects are skipped, and a value that is not an array gives an empty
  // list.
  for (const QJsonValue& v : value.toArray())
    if (v.isObject()) out.append(v.toObject().toVariantMap());
  return out;
}

// Whether an answer takes no video: each of its video sections is inactive or
// rejected (port 0). A callee without a camera still receives, so it answers
// "recvonly".
bool refusesVideo(const QString& sdp) {
  int videos = 0;
  bool inVideo = false;
  bool refused = false;  // the current video section's
  for (const QStringView line : QStringView(sdp).split(QLatin1Char('\n'))) {
    const QStringView l = line.trimmed();
    if (l.startsWith(QLatin1String("m="))) {
      // A section is judged when the next "m=" line begins, since its "a=inactive" may come
      // anywhere inside it. One video section still in use settles the answer.
      if (inVideo && !refused) return false;
      inVideo = l.startsWith(QLatin1String("m=video "));
      // The second field is the port: "m=video 0 ..." is rejected, "m=video 9 ..." is not.
      refused = inVideo && l.split(QLatin1Char(' ')).value(1) == QLatin1String("0");
      if (inVideo) ++videos;
    } else if (inVideo && l == QLatin1String("a=inactive")) {
      refused = true;
    }
  }
  // Judges the last section, which no further "m=" line closes. "m=video 9 ..." followed by
  // "a=inactive" gives true; a text with no video section gives false.
  return videos > 0 && (!inVideo || refused);
}

// The call id of an event, when it is a number.
std::optional<qint64> callIdOf(const QJsonObject& payload) {
  const QJsonValue v = payload.value(QLatin1String("call_id"));
  if (!v.isDouble()) return std::nullopt;
  // JSON numbers are held as doubles here, so ids are exact up to 2^53.
  return qint64(v.toDouble());
}

}  // namespace

namespace call_engine {

namespace {
// The one engine that shared() and install() work on, constructed empty on first use.
std::unique_ptr<rtc::Engine>& slot() {
  static std::unique_ptr<rtc::Engine> engine;
  return engine;
}
}  // namespace

rtc::Engine& shared() {
  std::unique_ptr<rtc::Engine>& engine = slot();
  // Built on the first request, so an engine put in by install() before that is used instead and
  // the default one is never made.
  if (!engine) {
    rtc::GstOptions options;
    // The developer switch for machines without a microphone or camera.
    if (qEnvironmentVariable("LK_DEV_MEDIA") == QLatin1String("test")) {
      options.testSources = true;
      options.playAudio = false;
    }
    engine = rtc::makeGstEngine(options);
  }
  return *engine;
}

void install(std::unique_ptr<rtc::Engine> engine) {
  // Destroys the engine held before, and references from shared() end with it. Installing null
  // makes the next shared() build the default engine.
  slot() = std::move(engine);
}

}  // namespace call_engine

void CallController::Owner::keepAwake(bool on) {
  awake::keepAwake(QStringLiteral("call"), on);
}

// Keeps a reference to the owner, which must outlive the controller. The surfaces, the timer and
// the ring are children of the controller and go with it.
CallController::CallController(Owner& owner, QObject* parent)
    : QObject(parent),
      _owner(owner),
      _localSurface(new rtc::VideoSurface(this)),
      _remoteSurface(new rtc::VideoSurface(this)),
      _stall(new Timer(this)),
      _ring(new CallRing(owner.ringHooks(), this)) {
  _stall->setSingleShot(true);
  connect(_stall, &Timer::timeout, this, [this] {
    // The limit has passed without a new frame. The flag makes the screen cover the picture's
    // place with the avatar again; without a source there is no picture to miss.
    if (!_remoteSurface->source() || _remoteStalled) return;
    _remoteStalled = true;
    notifyListeners();
  });
  connect(_remoteSurface, &rtc::VideoSurface::frameChanged, this, &CallController::_remoteFrame);
}

// Runs on each frameChanged of the remote surface. A source with a video track clears the stalled
// flag and starts the limit anew; one without stops the timer, so a sound-only stream is not
// reported as stalled. Listeners hear of it only when the flag flips, not for every frame.
void CallController::_remoteFrame() {
  const bool was = _remoteStalled;
  const rtc::StreamPtr& source = _remoteSurface->source();
  if (source && !source->videoTracks().isEmpty()) {
    // A new source or a new frame: frames are expected again within the limit.
    _remoteStalled = false;
    _stall->start(std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteStall));
  } else {
    _remoteStalled = false;
    _stall->stop();
  }
  if (was != _remoteStalled) notifyListeners();
}

CallController::~CallController() {
  // The connection closes before the tracks stop, the same order as in _finish().
  if (_pc) _pc->close();
  _drop(_localStream);
}

// --- Placing, taking and answering -------------------------------------

QCoro::Task<> CallController::start(User user, bool video) {
  // Checked before any state changes, so a refused start leaves the current call as it is.
  if (!quiet() || _owner.inGroupCall()) co_return;
  // Advancing makes tokens of earlier calls outdated; g then stands for this call through all
  // awaits below.
  const Generation::Token g = _generation.next();
  _peer = user;
  _video = video;
  _cameraOn = video;
  _micOn = true;
  _endReason.clear();
  _owner.pauseVoice();
  _phase = CallPhase::outgoing;
  // Sent before the first await, so the screen shows the call while devices open.
  notifyListeners();
  // The controller may be gone (app closed) when an await resumes.
  const QPointer<CallController> self(this);
  try {
    co_await _initRenderers();
    // self comes first in such checks: _current() reads a member and may not run on a destroyed
    // controller.
    if (!self || !_current(g)) co_return;
    // The devices open before the server is asked, so a missing microphone ends the attempt
    // without ringing the other side.
    co_await _openMedia(g);
    if (!self || !_current(g)) co_return;
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    const QJsonObject answer = co_await api->startCall(user.id, video);
    const QJsonValue id = answer.value(QLatin1String("call")).toObject().value(QLatin1String("id"));
    const QJsonValue ice = answer.value(QLatin1String("ice_servers"));
    if (!id.isDouble()) throw std::runtime_error("the answer has no call id");
    if (!self) co_return;
    if (!_current(g)) {
      // Hung up while the server placed it: end the call it made.
      detached(bestEffort(QStringLiteral("call end"), [](std::shared_ptr<Api> a, qint64 n) -> QCoro::Task<> {
        // The lambda captures nothing and takes its values as parameters. Parameters live in the
        // coroutine's frame, while captures would die with the temporary lambda at the first
        // suspension.
        co_await a->endCall(n, QString());
      }(api, qint64(id.toDouble()))));
      co_return;
    }
    if (!ice.isArray()) throw std::runtime_error("the answer has no ice_servers");
    // Only from here do events match this call, as the handlers compare their call_id with
    // _callId.
    _callId = qint64(id.toDouble());
    _iceServers = mapsOf(ice);
    if (_phase == CallPhase::outgoing) detached(_ring->outgoing());
  } catch (const std::exception& e) {
    qWarning().noquote() << "call start failed: " + rawText(e);
    if (!self || !_current(g)) co_return;
    // Turns the error into a reason that endText() knows. The phase is still outgoing, so
    // _finish() plays the busy tone for either.
    _finish(rawText(e).contains(QLatin1String("busy")) ? QStringLiteral("busy") : kFailed);
  }
}

// Takes an offered call: it checks the payload, refuses when another call is on, and only then
// overwrites the state. A payload without a numeric id or a valid caller is dropped with nothing
// changed.
void CallController::onIncoming(const QJsonObject& payload) {
  const QJsonObject call = payload.value(QLatin1String("call")).toObject();
  const QJsonValue idValue = call.value(QLatin1String("id"));
  if (!idValue.isDouble()) return;
  const qint64 id = qint64(idValue.toDouble());
  if (!quiet() || _owner.inGroupCall()) {
    // One call at a time: refuse the new one, leave the current one alone.
    if (const std::shared_ptr<Api> api = _owner.api())
      detached(
          bestEffort(QStringLiteral("call refusal"), [](std::shared_ptr<Api> a, qint64 n) -> QCoro::Task<> {
            co_await a->endCall(n, QString());
          }(api, id)));
    return;
  }
  const QJsonValue callerValue = payload.value(QLatin1String("caller"));
  if (!callerValue.isObject()) return;
  User caller;
  try {
    caller = User::fromJson(callerValue.toObject());
    if (caller.id <= 0) throw std::runtime_error("the caller has no id");
  } catch (const std::exception& e) {
    qWarning().noquote() << "incoming call dropped: " + QString::fromUtf8(e.what());
    return;
  }
  _generation.next();
  _callId = id;
  _peer = caller;
  // Only a JSON true counts; a missing value or a number means an audio call.
  _video = call.value(QLatin1String("video")) == QJsonValue(true);
  _cameraOn = _video;
  _micOn = true;
  _endReason.clear();
  // May come out empty; _createPeer() then asks the server for the list.
  _iceServers = mapsOf(payload.value(QLatin1String("ice_servers")));
  _owner.pauseVoice();
  _phase = CallPhase::incoming;
  notifyListeners();
  const Prefs& prefs = _owner.prefs();
  // The call is on screen already; this preference silences both the ring and the pulse, the other
  // two choose between them.
  if (prefs.pref(prefs::notifyCalls))
    detached(_ring->incoming(prefs.pref(prefs::notifySound), prefs.pref(prefs::notifyVibrate)));
}

// Takes the ringing call. The generation is read, not advanced, since this is still the call that
// onIncoming() began.
QCoro::Task<> CallController::accept(bool withVideo) {
  if (_phase != CallPhase::incoming || !_callId) co_return;
  const Generation::Token g = _generation.value();
  const QPointer<CallController> self(this);
  co_await _ring->stop();
  // Asked again after the await, because the call may have ended or been handled on another
  // device.
  if (!self || !_current(g) || _phase != CallPhase::incoming) co_return;
  _phase = CallPhase::connecting;
  // Video needs both sides: a video call taken with false becomes audio, and an audio call taken
  // with true stays audio.
  _video = _video && withVideo;
  _cameraOn = _video;
  // Started before the devices open, so the time they take counts towards the limit.
  _watchConnecting();
  notifyListeners();
  // C++ allows no co_await inside a catch handler, so the flag carries the failure past it to the
  // cleanup.
  bool failed = false;
  try {
    co_await _initRenderers();
    if (!self || !_current(g)) co_return;
    co_await _openMedia(g);
    if (!self || !_current(g)) co_return;
    // The connection must exist before the server hears of the acceptance: that prompts the
    // caller's offer, and signal() drops whatever arrives while _pc is null.
    co_await _createPeer(g);
    if (!self || !_current(g)) co_return;
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    co_await api->acceptCall(*_callId);
  } catch (const std::exception& e) {
    qWarning().noquote() << "call accept failed: " + rawText(e);
    failed = true;
  }
  if (!failed || !self || !_current(g)) co_return;
  // Copied first, because _finish() resets _callId.
  const std::optional<qint64> id = _callId;
  _finish(kFailed);
  const std::shared_ptr<Api> api = _owner.api();
  if (!id || !api) co_return;
  try {
    co_await api->endCall(*id, kFailed);
  } catch (...) {
    // The server ends it on its own.
  }
}

void CallController::onAccepted(const QJsonObject& payload) {
  // The coroutine takes the payload by value; the reference may be gone when it resumes.
  detached(accepted(payload));
}

QCoro::Task<> CallController::accepted(QJsonObject payload) {
  const std::optional<qint64> id = callIdOf(payload);
  // The test for an empty id is needed: two empty optionals compare equal, so without it a payload
  // lacking an id would match when there is no call.
  if (!id || id != _callId || _phase != CallPhase::outgoing) co_return;
  const Generation::Token g = _generation.value();
  const QPointer<CallController> self(this);
  detached(_ring->stop());
  _phase = CallPhase::connecting;
  _watchConnecting();
  notifyListeners();
  bool failed = false;
  try {
    co_await _createPeer(g);
    if (!self || !_current(g)) co_return;
    const rtc::PeerPtr pc = _pc;
    // The local copy keeps the connection alive through the awaits even after _finish() has
    // emptied _pc.
    const rtc::SessionDescription offer = co_await pc->createOffer(kReceiveAll);
    if (!self || !_current(g)) co_return;
    // The tuned text is both set locally and sent, so the two sides work from the same
    // description.
    const QString sdp = call_tune::tuneSdp(offer.sdp);
    const rtc::SessionDescription local{QStringLiteral("offer"), sdp};
    co_await pc->setLocalDescription(local);
    if (!self || !_current(g)) co_return;
    co_await call_tune::limitSenders(pc);
    if (!self || !_current(g)) co_return;
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    OrderedJson data = OrderedJson::object();
    data.insert(QStringLiteral("type"), QStringLiteral("offer"));
    data.insert(QStringLiteral("sdp"), sdp);
    co_await api->signalCall(*id, std::move(data));
  } catch (const std::exception& e) {
    qWarning().noquote() << "call offer failed: " + rawText(e);
    failed = true;
  }
  // A step that failed because its call ended leaves the ending as it is.
  if (failed && self && _current(g)) co_await hangUp(kFailed);
}

// --- Signals ------------------------------------------------------------

void CallController::onSignal(const QJsonObject& payload) {
  detached(signal(payload));
}

// Handles one message from the other side. An offer is applied and answered, an answer is applied,
// and a candidate is added or queued. After its awaits it returns without effect if the call has
// ended.
QCoro::Task<> CallController::signal(QJsonObject payload) {
  const std::optional<qint64> id = callIdOf(payload);
  // Messages count only for the current call and once _createPeer() has stored the connection.
  if (!id || id != _callId || !_pc) co_return;
  const QJsonValue dataValue = payload.value(QLatin1String("data"));
  if (!dataValue.isObject()) co_return;
  const QJsonObject data = dataValue.toObject();
  const QString type = data.value(QLatin1String("type")).toString();
  const Generation::Token g = _generation.value();
  const rtc::PeerPtr pc = _pc;
  const QPointer<CallController> self(this);
  const auto stale = [&] { return !self || !_current(g); };
  bool failed = false;
  try {
    if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
      const QJsonValue sdp = data.value(QLatin1String("sdp"));
      if (!sdp.isString()) co_return;
      const rtc::SessionDescription remote{type, sdp.toString()};
      // While this runs _remoteSet is still false, so candidates arriving meanwhile go to _queued.
      // A candidate needs the remote description first; the flush below hands them on.
      co_await pc->setRemoteDescription(remote);
      if (stale()) co_return;
      co_await _flushCandidates();
      if (stale()) co_return;
      if (type == QLatin1String("answer")) {
        // The other side took a video call as audio, so the caller stops sending its camera too.
        if (_video && refusesVideo(remote.sdp)) co_await _dropVideo(g);
        co_return;
      }
      // Answered as audio: the video the offer brings is neither taken nor sent.
      if (!_video) {
        // Set before the answer is created, so that the answer carries "a=inactive" for video;
        // refusesVideo() on the caller's side looks for exactly that.
        for (const rtc::TransceiverPtr& t : pc->transceivers())
          if (t->kind() == QLatin1String("video")) t->setDirection(rtc::Direction::inactive);
      }
      const rtc::SessionDescription answer = co_await pc->createAnswer(kReceiveAll);
      if (stale()) co_return;
      const QString tuned = call_tune::tuneSdp(answer.sdp);
      const rtc::SessionDescription local{QStringLiteral("answer"), tuned};
      co_await pc->setLocalDescription(local);
      if (stale()) co_return;
      co_await call_tune::limitSenders(pc);
      if (stale()) co_return;
      const std::shared_ptr<Api> api = _owner.api();
      if (!api) throw ApiException(0, QStringLiteral("no connection"));
      OrderedJson reply = OrderedJson::object();
      reply.insert(QStringLiteral("type"), QStringLiteral("answer"));
      reply.insert(QStringLiteral("sdp"), tuned);
      co_await api->signalCall(*id, std::move(reply));
    } else if (type == QLatin1String("candidate")) {
      const QJsonValue text = data.value(QLatin1String("candidate"));
      if (!text.isString()) co_return;
      // Only the text is required. Whichever of the two positions is missing stays empty.
      rtc::IceCandidate c{text.toString(), std::nullopt, std::nullopt};
      const QJsonValue mid = data.value(QLatin1String("sdpMid"));
      if (mid.isString()) c.sdpMid = mid.toString();
      const QJsonValue index = data.value(QLatin1String("sdpMLineIndex"));
      if (index.isDouble()) c.sdpMLineIndex = int(index.toDouble());
      // Before the remote description is set, candidates wait for _flushCandidates().
      if (_remoteSet) {
        co_await _addCandidate(pc, c);
      } else {
        _queued.append(c);
      }
    } else if (type == QLatin1String("video")) {
      notifyListeners();
    }
  } catch (...) {
    // The failure of a call that has ended since is nobody's business.
    if (stale()) co_return;
    logFailure(QStringLiteral("call signal failed"));
    failed = true;
  }
  // After a description the engine refuses nothing is left to wait for.
  if (failed && !stale()) co_await hangUp(kFailed);
}

// Turns a video call into an audio call while it connects. The senders let go of the track first,
// then it is stopped and taken out of the local stream. With _video false, toggleCamera() does
// nothing from here on.
QCoro::Task<> CallController::_dropVideo(Generation::Token generation) {
  _video = false;
  _cameraOn = false;
  const rtc::PeerPtr pc = _pc;
  const QPointer<CallController> self(this);
  if (pc) {
    for (const rtc::SenderPtr& sender : pc->senders()) {
      const rtc::TrackPtr track = sender->track();
      if (!track || track->kind() != QLatin1String("video")) continue;
      co_await sender->replaceTrack(nullptr);
      // _finish() has cleaned up the stream already if the call ended during the await.
      if (!self || !_current(generation)) co_return;
    }
  }
  if (_localStream) {
    for (const rtc::TrackPtr& t : _localStream->videoTracks()) {
      t->stop();
      _localStream->removeTrack(t);
    }
    if (_surfacesReady) _localSurface->setSource(_localStream);
  }
  notifyListeners();
}

QCoro::Task<> CallController::_flushCandidates() {
  // Set before the loop: candidates that arrive during its awaits go straight to the engine
  // instead of joining a list that nobody would flush again.
  _remoteSet = true;
  const Generation::Token g = _generation.value();
  const rtc::PeerPtr pc = _pc;
  const QPointer<CallController> self(this);
  while (!_queued.isEmpty()) {
    // Taken out before the await, since _finish() may clear the list while this is suspended.
    const rtc::IceCandidate c = _queued.takeFirst();
    co_await _addCandidate(pc, c);
    if (!self || !_current(g)) co_return;
  }
}

QCoro::Task<> CallController::_addCandidate(rtc::PeerPtr pc, rtc::IceCandidate candidate) {
  // One candidate the engine cannot use leaves the others; the connecting limit bounds the wait.
  try {
    co_await pc->addCandidate(std::move(candidate));
  } catch (const std::exception& e) {
    qWarning().noquote() << "call candidate refused: " + rawText(e);
  }
}

// --- Endings ------------------------------------------------------------

void CallController::onEnded(const QJsonObject& payload) {
  const std::optional<qint64> id = callIdOf(payload);
  if (!id || id != _callId) return;
  const QString reason = payload.value(QLatin1String("reason")).toString();
  // The server already knows of this ending, so nothing is sent back, unlike in hangUp(). An empty
  // reason counts as a plain hang-up.
  _finish(reason.isEmpty() ? kHangup : reason);
}

void CallController::onHandled(const QJsonObject& payload) {
  const std::optional<qint64> id = callIdOf(payload);
  if (!id || id != _callId || _phase != CallPhase::incoming) return;
  // Quiet: the ringing stops and the phase goes straight to idle, with no ended screen.
  _finish(QStringLiteral("answered elsewhere"), true);
}

QCoro::Task<> CallController::decline() {
  return hangUp();
}

// Ends the call here first and tells the server afterwards, so the screen never waits for the
// network. The server gets the reason as given, even when empty, while the screen gets "hangup" in
// its place.
QCoro::Task<> CallController::hangUp(QString reason) {
  const std::optional<qint64> id = _callId;
  _finish(reason.isEmpty() ? kHangup : reason);
  // An outgoing call has no id until the server answers. start() then finds its token outdated and
  // ends the placed call itself.
  if (!id) co_return;
  const std::shared_ptr<Api> api = _owner.api();
  if (!api) co_return;
  try {
    co_await api->endCall(*id, reason);
  } catch (...) {
    // The server ends it on its own.
  }
}

// The one way out of a call, used by local and remote endings and by failures. It releases the
// media and the connection and resets the call's state, but keeps _peer and _video, so the ended
// screen can still show whose call it was.
void CallController::_finish(const QString& reason, bool quiet) {
  // The busy tone tells a caller that the call did not come about; hanging up oneself is silent.
  if (_phase == CallPhase::outgoing && reason != kHangup && !quiet) {
    detached(_ring->busy());
  } else {
    detached(_ring->stop());
  }
  // Advanced before the teardown, so coroutines resumed from here on see that their call is over
  // and leave the state alone.
  _generation.next();
  if (_tick) {
    _tick->deleteLater();
    _tick->stop();
    _tick = nullptr;
  }
  _endReason = reason;
  // The connection goes first: before its negotiation ends its senders block
  // the capture threads, and stopping a capture then waits for ever.
  if (_pc) {
    // Moved out first: _pc is empty while close() runs, so the handlers that compare it with their
    // own connection ignore signals caused by closing.
    const rtc::PeerPtr pc = std::move(_pc);
    pc->close();
  }
  _drop(_localStream);
  _localStream.reset();
  _queued.clear();
  _remoteSet = false;
  if (_surfacesReady) {
    _localSurface->setSource(nullptr);
    _remoteSurface->setSource(nullptr);
  }
  _stall->stop();
  _remoteStalled = false;
  _callId.reset();
  _started.reset();
  _frontCamera = true;
  _phase = quiet ? CallPhase::idle : CallPhase::ended;
  notifyListeners();
  if (quiet) return;
  // Read after next() above, so the token belongs to this ended screen.
  const Generation::Token g = _generation.value();
  Timer::singleShot(kEndedHold, this, [this, g] {
    // If another call began and ended within the hold, the phase is ended again but the token
    // differs, and that call's screen keeps its full time.
    if (_phase != CallPhase::ended || !_current(g)) return;
    _phase = CallPhase::idle;
    notifyListeners();
  });
}

// Bounds the wait for a connection. The timer is not cancelled on success or on an ending; the
// phase or the token then makes it do nothing.
void CallController::_watchConnecting() {
  const Generation::Token g = _generation.value();
  Timer::singleShot(kConnectLimit, this, [this, g] {
    if (!_current(g) || _phase != CallPhase::connecting) return;
    qWarning().noquote() << "call connect timed out";
    detached(hangUp(kFailed));
  });
}

// Stops the tracks before disposing of their stream. A null stream is accepted, as for a call that
// ends before its devices opened.
void CallController::_drop(const rtc::StreamPtr& stream) {
  if (!stream) return;
  for (const rtc::TrackPtr& t : stream->tracks())
    t->stop();
  stream->dispose();
}

// --- Media --------------------------------------------------------------

QCoro::Task<> CallController::_initRenderers() {
  if (_surfacesReady) co_return;
  const QPointer<CallController> self(this);
  co_await _localSurface->initialize();
  if (!self) co_return;
  co_await _remoteSurface->initialize();
  if (!self) co_return;
  // Set only after both surfaces are up. Later calls skip the work, and _finish() leaves surfaces
  // alone that were not initialized.
  _surfacesReady = true;
}

// Opens microphone and camera as the local stream. If the request with video fails, it asks again
// for sound only; if that fails too, the exception ends the call in start() or accept().
QCoro::Task<> CallController::_openMedia(Generation::Token generation) {
  const Prefs& prefs = _owner.prefs();
  const QString mic = prefs.pref<QString>(QStringLiteral("call.mic"), QString());
  const QString cam = prefs.pref<QString>(QStringLiteral("call.cam"), QString());
  QVariantMap audio{{QStringLiteral("echoCancellation"), true},
                    {QStringLiteral("noiseSuppression"), true},
                    {QStringLiteral("autoGainControl"), true}};
  // No stored choice means no deviceId, which leaves the device to the engine.
  if (!mic.isEmpty()) audio.insert(QStringLiteral("deviceId"), mic);
  rtc::Engine& engine = _owner.engine();
  const QPointer<CallController> self(this);
  // A stream that comes for a call that ended meanwhile is closed at once.
  const auto take = [&](const rtc::StreamPtr& stream) {
    if (!self || !_current(generation)) {
      _drop(stream);
      return;
    }
    _localStream = stream;
    _localSurface->setSource(stream);
    // The screen shows the preview as soon as it has a source.
    notifyListeners();
  };
  if (_video) {
    QVariantMap video{{QStringLiteral("facingMode"), QStringLiteral("user")},
                      {QStringLiteral("width"), 640},
                      {QStringLiteral("height"), 360},
                      {QStringLiteral("frameRate"), 24}};
    if (!cam.isEmpty()) video.insert(QStringLiteral("deviceId"), cam);
    try {
      QVariantMap ask;
      ask.insert(QStringLiteral("audio"), audio);
      ask.insert(QStringLiteral("video"), video);
      const rtc::StreamPtr stream = co_await engine.getUserMedia(ask);
      take(stream);
      co_return;
    } catch (const std::exception& e) {
      // A failure that arrives after the call ended must not switch off the camera of the next
      // one.
      if (!self || !_current(generation)) co_return;
      qWarning().noquote() << "camera unavailable, audio only: " + QString::fromUtf8(e.what());
      // The call goes on with sound only; no video is sent.
      _cameraOn = false;
      // _video stays true, so the other side's picture can still come in and be shown.
      notifyListeners();
    }
  }
  QVariantMap ask;
  ask.insert(QStringLiteral("audio"), audio);
  ask.insert(QStringLiteral("video"), false);
  const rtc::StreamPtr stream = co_await engine.getUserMedia(ask);
  take(stream);
}

// Makes the connection and brings it to where an offer or answer can be created: servers,
// handlers, local tracks, then codec order. It may return early when the call has ended, so
// callers check their token again.
QCoro::Task<> CallController::_createPeer(Generation::Token generation) {
  const QPointer<CallController> self(this);
  // Empty when the event brought no servers; the fetched list is stored in its place.
  if (_iceServers.isEmpty()) {
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    const QList<QJsonObject> servers = co_await api->iceServers();
    if (!self || !_current(generation)) co_return;
    _iceServers.clear();
    for (const QJsonObject& s : servers)
      _iceServers.append(s.toVariantMap());
  }
  QVariantList ice;
  for (const QVariantMap& s : _iceServers)
    ice.append(s);
  rtc::Engine& engine = _owner.engine();
  QVariantMap config;
  config.insert(QStringLiteral("iceServers"), ice);
  config.insert(QStringLiteral("sdpSemantics"), QStringLiteral("unified-plan"));
  const rtc::PeerPtr pc = co_await engine.createPeerConnection(config);
  if (!self || !_current(generation)) {
    // _finish() could not close this connection, because it was not in _pc yet.
    pc->close();
    co_return;
  }
  _pc = pc;
  // The handlers hold the bare pointer: a shared one stored in the connection's own handler would
  // keep it alive for ever. Comparing it with _pc also filters out signals of an earlier
  // connection.
  rtc::PeerConnection* raw = pc.get();
  connect(raw, &rtc::PeerConnection::iceCandidate, this, [this, raw](const rtc::IceCandidate& c) {
    if (_pc.get() != raw || !_callId || c.candidate.isNull()) return;
    OrderedJson data = OrderedJson::object();
    data.insert(QStringLiteral("type"), QStringLiteral("candidate"));
    data.insert(QStringLiteral("candidate"), c.candidate);
    data.insert(QStringLiteral("sdpMid"), c.sdpMid);
    data.insert(QStringLiteral("sdpMLineIndex"), c.sdpMLineIndex);
    _sendSignal(std::move(data));
  });
  connect(raw, &rtc::PeerConnection::track, this, [this, raw](const rtc::TrackEvent& e) {
    if (_pc.get() != raw || e.streams.isEmpty()) return;
    _remoteSurface->setSource(e.streams.first());
    notifyListeners();
  });
  connect(raw, &rtc::PeerConnection::connectionStateChanged, this, [this, raw](rtc::ConnectionState s) {
    if (_pc.get() != raw) return;
    // The state may return to connected after an interruption. The phase check keeps the start
    // time and the single tick timer from being made twice.
    if (s == rtc::ConnectionState::connected && _phase != CallPhase::active) {
      _phase = CallPhase::active;
      _started = clock::now();
      // A second pass: senders that had no encodings when the description was set may have them
      // now.
      detached(call_tune::limitSenders(_pc));
      _tick = new Timer(this);
      _tick->setSingleShot(false);
      connect(_tick, &Timer::timeout, this, &CallController::notifyListeners);
      // Each tick emits changed, which lets the screen show the new elapsed time.
      _tick->start(std::chrono::duration_cast<std::chrono::milliseconds>(kTick));
      notifyListeners();
    } else if (s == rtc::ConnectionState::failed) {
      detached(hangUp(kFailed));
    }
  });
  const rtc::StreamPtr local = _localStream;
  if (local) {
    for (const rtc::TrackPtr& t : local->tracks()) {
      // Tracks go in before the offer or answer is created, so that it covers them.
      co_await pc->addTrack(t, local);
      if (!self || !_current(generation)) co_return;
    }
  }
  // Comes last because it looks for transceivers that already carry a video track.
  co_await call_tune::preferVideoCodecs(engine, pc);
}

void CallController::_sendSignal(OrderedJson data) {
  const std::shared_ptr<Api> api = _owner.api();
  if (!api || !_callId) return;
  detached(bestEffort(QStringLiteral("call signal"),
                      [](std::shared_ptr<Api> a, qint64 id, OrderedJson d) -> QCoro::Task<> {
                        // The task owns its copies of the api, the id and the data, so it can
                        // finish after the call is over.
                        co_await a->signalCall(id, std::move(d));
                      }(api, *_callId, std::move(data))));
}

// --- Controls -----------------------------------------------------------

void CallController::toggleMic() {
  _micOn = !_micOn;
  if (_localStream)
    for (const rtc::TrackPtr& t : _localStream->audioTracks())
      t->setEnabled(_micOn);
  notifyListeners();
}

void CallController::toggleCamera() {
  if (!_video) return;
  _cameraOn = !_cameraOn;
  if (_localStream)
    for (const rtc::TrackPtr& t : _localStream->videoTracks())
      t->setEnabled(_cameraOn);
  notifyListeners();
}

QCoro::Task<> CallController::switchCamera() {
  if (!_localStream || _localStream->videoTracks().isEmpty()) co_return;
  const QPointer<CallController> self(this);
  const bool front = co_await _owner.engine().switchCamera(_localStream->videoTracks().first());
  if (!self) co_return;
  // The engine reports which camera it ended on; _rebuild() passes that to the preview.
  _frontCamera = front;
  notifyListeners();
}

// Gives "mm:ss", with the hours in front from one hour on: 65,000 ms give "01:05" and 3,725,000 ms
// give "1:02:05". It is empty before the call has connected.
QString CallController::elapsed() const {
  if (!_started) return {};
  // A clock set back during the call would give a negative time; it shows as 00:00.
  const qint64 us = std::max<qint64>(0, clock::now() - *_started) * 1000;
  const qint64 h = us / 3'600'000'000LL;
  const qint64 m = us / 60'000'000LL - 60 * h;
  const qint64 s = us / 1'000'000LL - 60 * (us / 60'000'000LL);
  const QString mm = QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0'));
  const QString ss = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
  if (h == 0) return mm + QLatin1Char(':') + ss;
  return QString::number(h) + QLatin1Char(':') + mm + QLatin1Char(':') + ss;
}

// State changes of the call come through here, so the wake state is worked out anew each time: on
// during a video call, off for audio and once the call is quiet.
void CallController::notifyListeners() {
  _owner.keepAwake(_video && !quiet());
  Q_EMIT changed();
}

// Puts the controller into a state directly, without devices, server or a new generation.
void CallController::_set(CallPhase phase, bool video, std::optional<User> peer) {
  _phase = phase;
  _video = video;
  _peer = std::move(peer);
  notifyListeners();
}

// --- Call screen --------------------------------------------------------

std::array<PulseRing, 2> pulseRings(double value) {
  std::array<PulseRing, 2> out;
  for (int k = 0; k < 2; ++k) {
    // The second ring runs half a period ahead: 0.25 gives t = 0.25 and 0.75, with opacities of
    // about 0.26 and 0.09. A ring has faded to nothing when t wraps to 0, so its jump back to the
    // small size is not seen.
    const double t = std::fmod(value + 0.5 * k, 1.0);
    out[size_t(k)] = {CallPulse::kGrowth * t, 0.35 * (1 - t)};
  }
  return out;
}

namespace {

// The coloured circle of a round button; a release over it is a tap.
class CallCircle : public QWidget {
 public:
  CallCircle(QString icon, QColor background, QColor iconColor, std::function<void()> action, QWidget* parent)
      : QWidget(parent),
        _icon(std::move(icon)),
        _background(std::move(background)),
        _iconColor(std::move(iconColor)),
        _action(std::move(action)) {
    setFixedSize(CallRoundButton::kDiameter, CallRoundButton::kDiameter);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_background);
    p.drawEllipse(rect());
    icons::paint(p, rect(), _icon, CallRoundButton::kIcon, _iconColor);
  }
  // Accepting the press makes this widget receive the release; an ignored press would pass on to
  // the parent.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Releasing outside the circle's square cancels the tap.
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    if (_action) _action();
  }

 private:
  QString _icon;
  QColor _background;
  QColor _iconColor;
  std::function<void()> _action;
};

// Lays its buttons out in centred rows, as many to a row as fit.
class CallWrap : public QWidget {
 public:
  static constexpr int kGap = 20;
  explicit CallWrap(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void add(QWidget* item) {
    item->setParent(this);
    _items.append(item);
    updateGeometry();
  }
  bool hasHeightForWidth() const override { return true; }
  // Measuring and placing share _arrange(), so the height asked for matches the rows that are laid
  // out.
  int heightForWidth(int width) const override { return _arrange(width, false); }
  QSize sizeHint() const override {
    int w = 0, h = 0;
    for (QWidget* item : _items) {
      w += item->sizeHint().width() + kGap;
      h = std::max(h, item->sizeHint().height());
    }
    // The width of a single row; the loop counts one gap too many, and max() covers the empty
    // case.
    return {std::max(0, w - kGap), h};
  }
  QSize minimumSizeHint() const override {
    int w = 0;
    // The widest button alone, so the widget may shrink to one button per row.
    for (QWidget* item : _items)
      w = std::max(w, item->sizeHint().width());
    return {w, sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { _arrange(width(), true); }

 private:
  // Fills rows greedily, then centres each and returns the total height; widgets move only when
  // place is true. Four buttons of 80 in a width of 300 use 80, 180, 280, and the fourth would
  // need 380, so it starts a second row. The rows begin at x = 10 and x = 110.
  int _arrange(int width, bool place) const {
    QList<QList<QWidget*>> rows;
    int used = 0;
    for (QWidget* item : _items) {
      const int w = item->sizeHint().width();
      if (!rows.isEmpty() && used + kGap + w <= width) {
        rows.last().append(item);
        used += kGap + w;
      } else {
        rows.append({item});
        used = w;
      }
    }
    int y = 0;
    for (const QList<QWidget*>& row : rows) {
      // Starts one gap below zero, because each button adds a gap and a row has one fewer gaps
      // than buttons.
      int rowWidth = -kGap, rowHeight = 0;
      for (QWidget* item : row) {
        rowWidth += item->sizeHint().width() + kGap;
        rowHeight = std::max(rowHeight, item->sizeHint().height());
      }
      int x = (width - rowWidth) / 2;
      for (QWidget* item : row) {
        if (place) item->setGeometry(x, y, item->sizeHint().width(), rowHeight);
        x += item->sizeHint().width() + kGap;
      }
      y += rowHeight + kGap;
    }
    return std::max(0, y - kGap);
  }
  QList<QWidget*> _items;
};

QLabel* whiteLabel(const QString& text, int size, int weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Shows a display name as typed, even if it contains markup.
  l->setTextFormat(Qt::PlainText);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  l->setPalette(pal);
  l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  return l;
}

}  // namespace

CallRoundButton::CallRoundButton(QString icon, QString label, QColor background, QColor iconColor,
                                 std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      _icon(std::move(icon)),
      _label(std::move(label)),
      _background(std::move(background)),
      _iconColor(std::move(iconColor)) {
  setObjectName(QStringLiteral("callButton"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  _circle = new CallCircle(_icon, _background, _iconColor, std::move(action), nullptr);
  auto* press = new Pressable(_circle, 0.92, this);
  press->setFixedSize(kDiameter, kDiameter);
  column->addWidget(press, 0, Qt::AlignHCenter);
  column->addWidget(whiteLabel(_label, 13, 500, this), 0, Qt::AlignHCenter);
}

// Takes over the avatar, which may be null, and draws rings behind it while the call rings.
CallPulse::CallPulse(QWidget* avatar, bool ringing, QWidget* parent)
    : QWidget(parent), _avatar(avatar), _ringing(ringing), _animation(new Animation(kPeriod, this)) {
  setObjectName(QStringLiteral("callPulse"));
  if (_avatar) _avatar->setParent(this);
  connect(_animation, &Animation::ticked, this, qOverload<>(&QWidget::update));
  _animation->repeat();
}

QSize CallPulse::sizeHint() const {
  // Ring growth counts towards the diameter and stays below kGrowth, so this side holds the
  // largest ring.
  const int side = CallOverlay::kAvatar + int(kGrowth);
  return {side, side};
}

void CallPulse::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (_avatar)
    _avatar->setGeometry(
        QRect(QPoint(0, 0), QSize(CallOverlay::kAvatar, CallOverlay::kAvatar))
            .translated(rect().center() - QPoint(CallOverlay::kAvatar / 2, CallOverlay::kAvatar / 2)));
}

void CallPulse::paintEvent(QPaintEvent*) {
  if (!_ringing) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF centre = QRectF(rect()).center();
  for (const PulseRing& ring : pulseRings(_animation->value())) {
    const double r = (CallOverlay::kAvatar + ring.grow) / 2;
    p.setOpacity(ring.opacity);
    p.setBrush(Qt::white);
    p.drawEllipse(centre, r, r);
  }
}

CallOverlay::CallOverlay(CallController& calls, AppState& app, QWidget* parent)
    : QWidget(parent), _calls(calls), _app(app), _fade(new Animation(kFade, this)) {
  setObjectName(QStringLiteral("callOverlay"));
  _fade->setValue(1);
  connect(_fade, &Animation::ticked, this, [this](double v) {
    // Looks the effect up on each tick, because _rebuild() replaces the avatar area and its effect
    // while a fade may be running.
    if (!_avatarArea) return;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_avatarArea->graphicsEffect()))
      effect->setOpacity(v);
  });
  connect(&_calls, &CallController::changed, this, [this] { _refresh(); });
  _refresh();
}

QString CallOverlay::endText(const QString& reason) {
  if (reason == QLatin1String("busy")) return i18n::tr(QStringLiteral("Busy"));
  if (reason == QLatin1String("declined")) return i18n::tr(QStringLiteral("Call declined"));
  if (reason == QLatin1String("missed")) return i18n::tr(QStringLiteral("No answer"));
  if (reason == QLatin1String("failed")) return i18n::tr(QStringLiteral("Call failed"));
  // Also covers "hangup" and reasons not known here.
  return i18n::tr(QStringLiteral("Call ended"));
}

QString CallOverlay::statusText() const {
  switch (_calls.phase()) {
    case CallPhase::idle:
      return {};
    case CallPhase::outgoing:
      return i18n::tr(QStringLiteral("Calling…"));
    case CallPhase::incoming:
      return _calls.video() ? i18n::tr(QStringLiteral("Incoming video call"))
                            : i18n::tr(QStringLiteral("Incoming call"));
    case CallPhase::connecting:
      return i18n::tr(QStringLiteral("Connecting…"));
    case CallPhase::active:
      return _calls.elapsed();
    case CallPhase::ended:
      return endText(_calls.endReason());
  }
  return {};
}

QList<CallRoundButton*> CallOverlay::buttons() const {
  if (!_content) return {};
  return _content->findChildren<CallRoundButton*>();
}

double CallOverlay::avatarOpacity() const {
  return _fade->value();
}

// Whether the other side's picture takes the whole screen. While this is false, _place() shrinks
// the view to one pixel and the avatar shows instead, for example when frames have stalled.
bool CallOverlay::_remoteFills() const {
  return _calls.video() && _calls.phase() == CallPhase::active && _calls.remoteSurface().source() &&
         !_calls.remoteStalled();
}

// Brings the screen in line with the controller on every changed signal. It rebuilds only when the
// shape text differs, and otherwise updates the status line and the fade.
void CallOverlay::_refresh() {
  if (_calls.phase() == CallPhase::idle) {
    if (_content) {
      _content->hide();
      _content->deleteLater();
      _content = nullptr;
      _status = nullptr;
      _pulse = nullptr;
      _remote = _local = nullptr;
      _avatarArea = nullptr;
    }
    // Cleared so that the next call builds its widgets even if its state reads the same.
    _shape.clear();
    hide();
    setGeometry(QRect());
    return;
  }
  if (parentWidget()) setGeometry(parentWidget()->rect());
  const CallPhase phase = _calls.phase();
  const bool remote = bool(_calls.remoteSurface().source());
  const bool local = bool(_calls.localSurface().source());
  // Lists the state that _rebuild() draws from. The elapsed time is left out on purpose: the tick
  // then changes just the label and does not replace a button under the pointer. New state that
  // the widgets show must be added here.
  const QString shape = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
                            .arg(int(phase))
                            .arg(_calls.video())
                            .arg(_calls.micOn())
                            .arg(_calls.cameraOn())
                            .arg(_calls.frontCamera())
                            .arg(remote)
                            .arg(local)
                            .arg(_calls.peer() ? _calls.peer()->id : -1)
                            .arg(_calls.peer() ? _calls.peer()->displayName : QString())
                            .arg(_calls.remoteStalled());
  if (shape != _shape) {
    _shape = shape;
    _rebuild();
  }
  if (_status) _status->setText(statusText());
  const bool fills = _remoteFills();
  // Starts a fade only when it is not already running in that direction; otherwise each changed
  // signal during the fade would start it again.
  if (fills && _fade->value() > 0 && !(_fade->isAnimating() && _fade->isReversing())) {
    _fade->setDuration(motionTime(this, int(kFade.count())));
    _fade->reverse();
  } else if (!fills && _fade->value() < 1 && !(_fade->isAnimating() && !_fade->isReversing())) {
    _fade->setDuration(motionTime(this, int(kFade.count())));
    _fade->forward();
  }
  show();
  raise();
}

// Builds the whole content anew for the current state. Pointers to parts of the old content are
// set again here, since those parts go with it.
void CallOverlay::_rebuild() {
  if (_content) {
    // A button's own tap may be what rebuilds: it goes after its event.
    _content->hide();
    _content->deleteLater();
  }
  _content = new QWidget(this);
  _content->setObjectName(QStringLiteral("callContent"));
  _content->setGeometry(rect());
  const CallPhase phase = _calls.phase();
  const bool video = _calls.video();

  _remote = nullptr;
  // Created before the column, so it lies beneath the name and the buttons.
  if (_calls.remoteSurface().source())
    _remote = new VideoView(&_calls.remoteSurface(), _remoteFills() ? VideoFit::cover : VideoFit::contain,
                            false, _content);

  _column = new QWidget(_content);
  auto* column = new QVBoxLayout(_column);
  column->setContentsMargins(24, 56, 24, 40);
  column->setSpacing(8);
  // Together with the stretch of 3 below, this splits spare height 2 to 3, which puts the avatar
  // and name above the middle.
  column->addStretch(2);
  _avatarArea = new QWidget(_column);
  auto* area = new QVBoxLayout(_avatarArea);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(6);
  _pulse = nullptr;
  if (const std::optional<User>& peer = _calls.peer()) {
    auto* avatar = new Avatar(app_media::of(_app), peer->displayName, peer->id, peer->avatarFile, kAvatar);
    _pulse = new CallPulse(avatar, phase == CallPhase::outgoing || phase == CallPhase::incoming, _avatarArea);
    _pulse->setFixedSize(_pulse->sizeHint());
    area->addWidget(_pulse, 0, Qt::AlignHCenter);
  }
  auto* effect = new QGraphicsOpacityEffect(_avatarArea);
  // Takes over the current fade value, so a rebuild in the middle of a fade does not make the
  // avatar jump.
  effect->setOpacity(_fade->value());
  _avatarArea->setGraphicsEffect(effect);
  column->addWidget(_avatarArea, 0, Qt::AlignHCenter);
  column->addWidget(whiteLabel(_calls.peer() ? _calls.peer()->displayName : QString(), 26, 700, _column));
  _status = whiteLabel(statusText(), 16, 400, _column);
  _status->setObjectName(QStringLiteral("callStatus"));
  column->addWidget(_status);
  column->addStretch(3);

  const QColor white = Qt::white;
  const QColor black = Qt::black;
  const QColor glass(255, 255, 255, 56);
  // The buttons may outlive the controller, so their actions check this pointer before calling it.
  QPointer<CallController> calls(&_calls);
  // The controls keep their height in every phase, so nothing above them moves.
  auto* controls = new QWidget(_column);
  controls->setMinimumHeight(CallRoundButton::kDiameter + 32);
  auto* row = new QHBoxLayout(controls);
  row->setContentsMargins(0, 0, 0, 0);
  if (phase == CallPhase::incoming) {
    const auto add = [&](const QString& icon, const QString& label, QRgb bg, std::function<void()> act) {
      // A stretch before each button and one after the last space them evenly: three buttons get
      // four equal gaps.
      row->addStretch(1);
      row->addWidget(new CallRoundButton(icon, label, QColor::fromRgba(bg), white, std::move(act), controls));
    };
    add(QStringLiteral("end_call"), i18n::tr(QStringLiteral("Decline")), kRed, [calls] {
      if (calls) detached(calls->decline());
    });
    // A video call can also be taken without video; an audio call needs just the one accept
    // button.
    if (video)
      add(QStringLiteral("calls"), i18n::tr(QStringLiteral("Audio")), kGreen, [calls] {
        if (calls) detached(calls->accept(false));
      });
    add(video ? QStringLiteral("video") : QStringLiteral("calls"), i18n::tr(QStringLiteral("Accept")), kGreen,
        [calls] {
          if (calls) detached(calls->accept());
        });
    row->addStretch(1);
  } else if (phase != CallPhase::ended) {
    auto* wrap = new CallWrap(controls);
    row->addWidget(wrap, 1);
    if (video) {
      const bool on = _calls.cameraOn();
      // Colours swap when the camera is off: a white circle with a black icon instead of glass
      // with a white one.
      wrap->add(new CallRoundButton(
          QStringLiteral("video"), i18n::tr(QStringLiteral("Camera")), on ? glass : white, on ? white : black,
          [calls] {
            if (calls) calls->toggleCamera();
          },
          wrap));
    }
    const bool mic = _calls.micOn();
    wrap->add(new CallRoundButton(
        QStringLiteral("mic"), mic ? i18n::tr(QStringLiteral("Mute")) : i18n::tr(QStringLiteral("Unmute")),
        mic ? glass : white, mic ? white : black,
        [calls] {
          if (calls) calls->toggleMic();
        },
        wrap));
    if (video)
      wrap->add(new CallRoundButton(
          QStringLiteral("devices"), i18n::tr(QStringLiteral("Flip")), glass, white,
          [calls] {
            if (calls) detached(calls->switchCamera());
          },
          wrap));
    wrap->add(new CallRoundButton(
        QStringLiteral("end_call"), i18n::tr(QStringLiteral("End")), QColor::fromRgba(kRed), white,
        [calls] {
          if (calls) detached(calls->hangUp());
        },
        wrap));
  }
  column->addWidget(controls);

  _local = nullptr;
  // The preview needs a running camera and a source, so it is absent for audio calls and after the
  // camera fails to open.
  if (video && _calls.cameraOn() && phase != CallPhase::ended && _calls.localSurface().source())
    _local = new VideoView(&_calls.localSurface(), VideoFit::cover, _calls.frontCamera(), _content);
  // Placed before being shown, so the new parts do not appear at their default positions first.
  _place();
  _content->show();
}

void CallOverlay::_place() {
  if (!_content) return;
  _content->setGeometry(rect());
  if (_remote) _remote->setGeometry(_remoteFills() ? rect() : QRect(0, 0, 1, 1));
  if (_column) _column->setGeometry(rect());
  if (_local) {
    // The preview sits in the upper right corner, 16 from the edge and 48 from the top, above
    // everything else.
    _local->setGeometry(QRect(QPoint(width() - kPreview.width() - 16, 48), kPreview));
    _local->raise();
  }
}

void CallOverlay::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _place();
}

void CallOverlay::paintEvent(QPaintEvent*) {
  if (_calls.phase() == CallPhase::idle) return;
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kBackground));
}

// --- Keyboard away ------------------------------------------------------

KeyboardAwayWhile::KeyboardAwayWhile(const QList<QObject*>& sources, Test test, QWidget* parent)
    : QWidget(parent), _test(std::move(test)) {
  setSources(sources);
  // Only records the starting state; focus is taken away later, when check() sees the test turn
  // true.
  _away = _test && _test();
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { _focusMoved(now); });
}

void KeyboardAwayWhile::setSources(const QList<QObject*>& sources) {
  // The old links go first, so a source named in both lists does not call check() twice.
  for (const QMetaObject::Connection& c : std::as_const(_links))
    disconnect(c);
  _links.clear();
  for (QObject* source : sources)
    _links.append(connect(source, SIGNAL(changed()), this, SLOT(check())));
}

void KeyboardAwayWhile::setChild(QWidget* child) {
  _child = child;
  if (child) {
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
  }
}

// Acts only when the test turns from false to true. Repeated signals while it holds do nothing,
// and when it turns false the focus is not given back.
void KeyboardAwayWhile::check() {
  const bool covered = _test && _test();
  if (covered == _away) return;
  _away = covered;
  if (!covered) return;
  QWidget* focus = QApplication::focusWidget();
  // Focus in another window is left alone.
  if (focus && focus->window() == window()) focus->clearFocus();
  if (QInputMethod* input = QGuiApplication::inputMethod()) input->hide();
}

// Takes focus away again when it enters the child while the test holds. clearFocus() itself
// reports a change to null, which returns at the first line, so this does not go round in circles.
void KeyboardAwayWhile::_focusMoved(QWidget* now) {
  if (!_away || !now || !_child) return;
  if (now == _child || _child->isAncestorOf(now)) now->clearFocus();
}

void KeyboardAwayWhile::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (_child) _child->setGeometry(rect());
}

}  // namespace lk
