/*
 * Runs the user's side of a group call: it joins and leaves through the server API, keeps one link
 * per other member, and holds the ring and the lost-call note. join() opens the engine, posts to
 * the server, then offers a link to each member already there; those who come later send offers
 * that arrive through onSignal(). Pings report the microphone and camera, and their answers go to
 * onState(), which updates the member list and closes the links of those who left. Coroutines here
 * can outlive a call or the controller, so after a suspension they check a QPointer and a
 * generation token before touching members. _drop() advances the generation, which makes work
 * begun for the old call stop at its next check.
 */
#include "calls/group_calls.h"

#include <QDebug>
#include <QJsonArray>
#include <QPointer>

#include "base/awake.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "calls/calls.h"
#include "calls/group_webrtc.h"
#include "core/api.h"

namespace lk {

namespace {

// A required JSON number, truncated.
qint64 required(const QJsonObject& json, const char* key) {
  // A missing key reads as undefined and so throws as well. 7.9 gives 7; whole numbers are exact
  // up to 2^53, since the value passes through a double.
  const QJsonValue v = json.value(QLatin1String(key));
  if (!v.isDouble()) throw std::runtime_error(std::string("\"") + key + "\" is not a number");
  return qint64(v.toDouble());
}

// Lenient counterpart of required(): missing, null, array and object values become an empty string
// instead of an error.
QString textOf(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return {};
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble());
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  return {};
}

// For an API failure this takes the error() text rather than what(); ping() searches it to
// recognise that the server no longer counts us as a member.
QString whatOf(const std::exception& e) {
  if (const auto* api = dynamic_cast<const ApiException*>(&e)) return api->error();
  return QString::fromUtf8(e.what());
}

// Closes a link whose failures nobody wants to hear.
QCoro::Task<> closeQuietly(std::shared_ptr<GroupLink> link) {
  // Callers pass the result of a map lookup or take() unchecked, so null is an ordinary input. The
  // by-value pointer keeps the link alive until its close has finished.
  if (!link) co_return;
  try {
    QCoro::Task<> closing = link->close();
    co_await std::move(closing);
  } catch (...) {
  }
}

QCoro::Task<> closeQuietly(std::shared_ptr<WebRtcGroupEngine> engine) {
  // _drop() may run when no engine was ever made, and then passes null.
  if (!engine) co_return;
  try {
    QCoro::Task<> closing = engine->close();
    co_await std::move(closing);
  } catch (...) {
  }
}

}  // namespace

GroupPerson GroupPerson::fromJson(const QJsonObject& json) {
  GroupPerson p;
  // The one field a person must have; without it the whole call is rejected, as the exception
  // passes through GroupCallInfo::fromJson().
  p.userId = required(json, "user_id");
  p.name = textOf(json.value(QLatin1String("name")));
  const QJsonValue avatar = json.value(QLatin1String("avatar_file"));
  if (avatar.isDouble()) p.avatarFile = qint64(avatar.toDouble());
  // Compared with JSON true itself, so a missing field, 1 or "true" all read as off.
  p.mic = json.value(QLatin1String("mic")) == QJsonValue(true);
  p.cam = json.value(QLatin1String("cam")) == QJsonValue(true);
  return p;
}

GroupCallInfo GroupCallInfo::fromJson(const QJsonObject& json) {
  GroupCallInfo c;
  c.id = required(json, "id");
  c.chatId = required(json, "chat_id");
  const QJsonValue by = json.value(QLatin1String("started_by"));
  c.startedBy = by.isDouble() ? qint64(by.toDouble()) : 0;
  c.video = json.value(QLatin1String("video")) == QJsonValue(true);
  const QJsonValue people = json.value(QLatin1String("participants"));
  // A missing or null list means nobody is in the call, which onState() takes as its end. Any
  // other type that is not an array is an error, so a malformed answer cannot pass for an ended
  // call.
  if (!people.isUndefined() && !people.isNull()) {
    if (!people.isArray()) throw std::runtime_error("\"participants\" is not a list");
    for (const QJsonValue& v : people.toArray()) {
      if (!v.isObject()) throw std::runtime_error("a participant is not an object");
      c.people.append(GroupPerson::fromJson(v.toObject()));
    }
  }
  return c;
}

bool GroupCallInfo::has(qint64 userId) const {
  return std::any_of(people.begin(), people.end(), [&](const GroupPerson& p) { return p.userId == userId; });
}

void GroupCallController::Owner::keepAwake(bool on) {
  awake::keepAwake(GroupCallController::kAwakeHolder, on);
}

GroupCallController::GroupCallController(Owner& owner, QObject* parent)
    : QObject(parent),
      _owner(owner),
      _pingTimer(new Timer(this)),
      _speakingTimer(new Timer(this)),
      _ringTimer(new Timer(this)),
      _lostTimer(new Timer(this)),
      _ring(new CallRing(owner.ringHooks(), this)) {
  // These two repeat for as long as the call lasts and are stopped in _drop(). The ring and lost
  // timers are stopped by the functions they fire.
  _pingTimer->setSingleShot(false);
  _speakingTimer->setSingleShot(false);
  connect(_pingTimer, &Timer::timeout, this, [this] { detached(ping()); });
  connect(_speakingTimer, &Timer::timeout, this, [this] { detached(_listen()); });
  connect(_ringTimer, &Timer::timeout, this, &GroupCallController::stopRinging);
  connect(_lostTimer, &Timer::timeout, this, &GroupCallController::clearLost);
}

// Nothing can be awaited here, so the closings run detached, each owning its pointer. Coroutines
// still suspended find their QPointer null when they resume.
GroupCallController::~GroupCallController() {
  for (const LinkPtr& link : std::as_const(_links))
    detached(closeQuietly(link));
  _links.clear();
  if (_engine) detached(closeQuietly(std::move(_engine)));
}

// Empty while a join is still waiting for the server if this chat's call was not known before:
// _chatId is set at once, but the entry in _calls may come only with the answer.
std::optional<GroupCallInfo> GroupCallController::current() const {
  if (!_chatId) return std::nullopt;
  const auto it = _calls.constFind(*_chatId);
  if (it == _calls.constEnd()) return std::nullopt;
  return *it;
}

// 0 stands for no user.
qint64 GroupCallController::_me() const {
  const std::optional<User> me = _owner.me();
  return me ? me->id : 0;
}

// A ring covers the screens even if _minimized is set; a call or a pending join covers them only
// until it is minimized.
bool GroupCallController::covering() const {
  if (_ringing) return true;
  return (_callId || _joining) && !_minimized;
}

// Concerns the call whose phase the owner reports, not the group call. An ended call no longer
// blocks a join or a ring, even before its phase returns to idle.
bool GroupCallController::_busy() const {
  const CallPhase phase = _owner.callPhase();
  return phase != CallPhase::idle && phase != CallPhase::ended;
}

// More than a signal: it also updates _othersCame and the wake lock, so a change to the members or
// cameras must end here to take effect.
void GroupCallController::notifyListeners() {
  bool cams = _camera;
  const qint64 me = _me();
  if (const std::optional<GroupCallInfo> call = current())
    for (const GroupPerson& p : call->people) {
      cams = cams || p.cam;
      // Noted here, where every change passes, so a member who came and went is not missed.
      if (_callId && p.userId != me) _othersCame = true;
    }
  // The screen stays awake only once joined and while at least one camera is on, our own or
  // another member's. During a join _callId is empty, so the lock is off.
  _owner.keepAwake(_callId.has_value() && cams);
  Q_EMIT changed();
}

// --- Joining and leaving -------------------------------------------------

QCoro::Task<> GroupCallController::join(qint64 chatId, bool video) {
  // A second tap during a join is ignored without an error.
  if (_joining) co_return;
  // Already in this chat's call, so joining again only brings its screen back.
  if (_chatId == chatId && _callId) {
    _minimized = false;
    notifyListeners();
    co_return;
  }
  // Checked before leave(), so a refused join does not cost the user the group call they are in.
  if (_busy()) throw GroupCallError("busy");
  const QPointer<GroupCallController> self(this);
  QCoro::Task<> leaving = leave();
  co_await std::move(leaving);
  // Another join may have started while leave() was suspended; that one goes on and this one gives
  // way.
  if (!self || _joining) co_return;
  stopRinging();
  // The token of this attempt. A later leave() or join() advances the generation, and the checks
  // below then end this coroutine without touching the newer state.
  const Generation::Token g = _generation.next();
  _lost.clear();
  _lostTimer->stop();
  _joining = true;
  _minimized = false;
  _mic = true;
  _chatId = chatId;
  // Shows the call screen in its joining state before the slow steps of opening devices and asking
  // the server.
  notifyListeners();
  _owner.pauseVoice();
  // The local pointer keeps the engine usable across the awaits even after _drop() has moved
  // _engine away.
  const std::shared_ptr<WebRtcGroupEngine> engine = _owner.makeEngine();
  _engine = engine;
  // C++ forbids co_await inside a catch handler, so the failure is stored and cleaned up after the
  // try block.
  std::exception_ptr failure;
  try {
    QCoro::Task<bool> opening = engine->open(video);
    const bool camera = co_await std::move(opening);
    if (!self) co_return;
    // _drop() may have closed the engine while open() was still running, so it is closed again now
    // that opening has finished.
    if (!_generation.current(g)) {
      QCoro::Task<> closing = closeQuietly(engine);
      co_await std::move(closing);
      co_return;
    }
    _camera = camera;
    const std::shared_ptr<Api> api = _owner.api();
    if (!api) throw ApiException(0, QStringLiteral("no connection"));
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("video"), video);
    const QString path = QStringLiteral("/chats/%1/group-call").arg(chatId);
    QCoro::Task<QJsonValue> posting = api->post(path, std::move(body));
    const QJsonValue answer = co_await std::move(posting);
    if (!self) co_return;
    const QJsonObject reply = answer.toObject();
    const QJsonValue callValue = reply.value(QLatin1String("call"));
    if (!callValue.isObject()) throw std::runtime_error("the answer has no call");
    // Parsed before the generation check because the stale branch needs the id: _callId was never
    // set, so leave() could not tell the server.
    const GroupCallInfo call = GroupCallInfo::fromJson(callValue.toObject());
    if (!_generation.current(g)) {
      // Left, or another join began, while the server let us in.
      try {
        const QString leavePath = QStringLiteral("/group-calls/%1/leave").arg(call.id);
        QCoro::Task<QJsonValue> out = api->post(leavePath, OrderedJson::object());
        co_await std::move(out);
      } catch (...) {
      }
      co_return;
    }
    // Members already in the call. The joining side makes the offers and they answer; with others
    // = [4, 9] two links are offered, first to 4, then to 9.
    QList<qint64> others;
    for (const QJsonValue& v : reply.value(QLatin1String("others")).toArray()) {
      if (!v.isDouble()) throw std::runtime_error("\"others\" holds a non-number");
      others.append(qint64(v.toDouble()));
    }
    _iceServers.clear();
    for (const QJsonValue& v : reply.value(QLatin1String("ice_servers")).toArray())
      if (v.isObject()) _iceServers.append(v.toObject().toVariantMap());
    _calls.insert(call.chatId, call);
    // Must be set before any offer: _send() returns silently without a call id, and _pump()
    // discards signals that do not match it.
    _callId = call.id;
    _joinedAt = clock::now();
    _joining = false;
    _speaker = true;
    QCoro::Task<> hook = engine->joined();
    co_await std::move(hook);
    if (!self || !_generation.current(g)) co_return;
    notifyListeners();
    _pingTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kPingPeriod));
    _speakingTimer->start(kSpeakingPeriod);
    for (const qint64 peer : others) {
      // Checked on each round, since the call may be left between two offers.
      if (!_generation.current(g)) co_return;
      QCoro::Task<> offering = _offer(peer);
      co_await std::move(offering);
      if (!self) co_return;
    }
    if (!_generation.current(g)) co_return;
    // Divided by links, not members: in a call of four with all offers made, the count is 3.
    QCoro::Task<> shared = engine->shareBandwidth(int(_links.size()));
    co_await std::move(shared);
    if (!self || !_generation.current(g)) co_return;
    // Reports the microphone and camera now instead of after the first timer period, and the
    // answer brings the member list up to date.
    QCoro::Task<> pinged = ping();
    co_await std::move(pinged);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Only the attempt that still owns the state may tear it down; otherwise _drop() would end a
  // newer call. The error reaches the caller in either case.
  if (self && _generation.current(g)) {
    QCoro::Task<> dropping = _drop();
    co_await std::move(dropping);
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> GroupCallController::leave() {
  // Copied first, because _drop() clears both ids and they are needed afterwards for the request
  // and the lookup.
  const std::optional<qint64> chat = _chatId;
  const std::optional<qint64> call = _callId;
  if (!call && !_joining) co_return;
  const QPointer<GroupCallController> self(this);
  const std::shared_ptr<Api> api = _owner.api();
  const qint64 me = _me();
  // Dropping comes before the request, so the user is out of the call at once, however slow the
  // server is.
  QCoro::Task<> dropping = _drop();
  co_await std::move(dropping);
  if (!self) co_return;
  // A join that was still pending has no call id and nothing to post here; join() itself leaves if
  // the server lets it in later.
  if (call && api) {
    try {
      const QString path = QStringLiteral("/group-calls/%1/leave").arg(*call);
      QCoro::Task<QJsonValue> out = api->post(path, OrderedJson::object());
      co_await std::move(out);
    } catch (...) {
      // The server forgets a silent member by itself.
    }
    if (!self) co_return;
    const auto it = chat ? _calls.find(*chat) : _calls.end();
    // Forgets the call if nobody but us was in it. With people {me} it is erased, with {me, 5} it
    // stays and can be joined again; an empty list also counts as nobody.
    if (it != _calls.end() && std::all_of(it->people.begin(), it->people.end(),
                                          [&](const GroupPerson& p) { return p.userId == me; }))
      _calls.erase(it);
  }
  notifyListeners();
}

QCoro::Task<> GroupCallController::_drop() {
  // Comes first, so that coroutines suspended on the old call are stale before its state is
  // cleared.
  _generation.next();
  _pingTimer->stop();
  _speakingTimer->stop();
  // Taken out before the map is cleared, so that closing can wait until the state is already
  // empty.
  const QList<LinkPtr> links = _links.values();
  _links.clear();
  _queued.clear();
  _opened_.clear();
  _offered.clear();
  _retries.clear();
  _chatId.reset();
  _callId.reset();
  _joinedAt.reset();
  _othersCame = false;
  _joining = false;
  _speaking.clear();
  _minimized = false;
  const std::shared_ptr<WebRtcGroupEngine> engine = std::move(_engine);
  _engine = nullptr;
  // Listeners see the finished reset before the first suspension. From here on only locals are
  // used, so the controller may be destroyed while the closings run.
  notifyListeners();
  for (const LinkPtr& link : links) {
    QCoro::Task<> closing = closeQuietly(link);
    co_await std::move(closing);
  }
  QCoro::Task<> closing = closeQuietly(engine);
  co_await std::move(closing);
}

QCoro::Task<> GroupCallController::reset() {
  stopRinging();
  clearLost();
  const QPointer<GroupCallController> self(this);
  QCoro::Task<> leaving = leave();
  co_await std::move(leaving);
  if (!self) co_return;
  _calls.clear();
  // Needed although leave() notifies: it returns early when there was no call, and the known calls
  // are cleared only after it.
  notifyListeners();
}

void GroupCallController::minimize(bool on) {
  _minimized = on;
  notifyListeners();
}

// --- The server's word ---------------------------------------------------

QCoro::Task<> GroupCallController::load() {
  const std::shared_ptr<Api> api = _owner.api();
  if (!api) co_return;
  const QPointer<GroupCallController> self(this);
  try {
    const QString path = QStringLiteral("/group-calls");
    QCoro::Task<QJsonValue> getting = api->get(path);
    const QJsonValue list = co_await std::move(getting);
    if (!self) co_return;
    // Thrown before _calls is touched and caught below, so an answer of the wrong shape keeps the
    // old calls.
    if (!list.isArray()) throw std::runtime_error("the answer is not a list");
    _calls.clear();
    bool readable = true;
    for (const QJsonValue& v : list.toArray()) {
      try {
        const GroupCallInfo call = GroupCallInfo::fromJson(v.toObject());
        _calls.insert(call.chatId, call);
      } catch (...) {
        logFailure(QStringLiteral("group calls"));
        _calls.clear();
        readable = false;
        break;
      }
    }
    if (readable) notifyListeners();
  } catch (...) {
    // A refresh that failed leaves the calls as they were.
  }
  // Runs even if the list could not be fetched: the ping asks about our own call separately and
  // finds out whether we are still in it.
  if (!self || !_callId) co_return;
  QCoro::Task<> pinged = ping();
  co_await std::move(pinged);
}

QCoro::Task<> GroupCallController::ping() {
  if (!_callId) co_return;
  // Remembered so that an answer or refusal arriving after this call was left is not applied to
  // the next one.
  const qint64 k = *_callId;
  const std::shared_ptr<Api> api = _owner.api();
  if (!api) co_return;
  const QPointer<GroupCallController> self(this);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("mic"), _mic);
  body.insert(QStringLiteral("cam"), _camera);
  // Carries the verdict out of the handler, where _drop() could not be awaited.
  bool out = false;
  try {
    const QString path = QStringLiteral("/group-calls/%1/ping").arg(k);
    QCoro::Task<QJsonValue> posting = api->post(path, std::move(body));
    const QJsonValue answer = co_await std::move(posting);
    if (!self) co_return;
    if (_callId == k) onState(answer.toObject());
  } catch (const std::exception& e) {
    if (!self) co_return;
    // Only this refusal ends the call. Other failures, such as a dropped connection, are passed
    // over and the next ping tries again.
    out = _callId == k && whatOf(e).contains(QLatin1String("not in this call"));
  }
  if (!out) co_return;
  // Set before _drop(), whose notification then shows the note together with the end of the call.
  _lost = kLost;
  QCoro::Task<> dropping = _drop();
  co_await std::move(dropping);
  if (!self) co_return;
  _lostTimer->stop();
  _lostTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kLostFor));
}

// Takes the full state of one call, not a difference: whoever is not listed is treated as gone.
void GroupCallController::onState(const QJsonObject& payload) {
  GroupCallInfo call;
  try {
    call = GroupCallInfo::fromJson(payload);
  } catch (...) {
    logFailure(QStringLiteral("group call"));
    return;
  }
  if (!call.people.isEmpty()) {
    _calls.insert(call.chatId, call);
  } else {
    const auto it = _calls.find(call.chatId);
    // The id must match, so a late end of call 7 does not remove call 8, started since in the same
    // chat.
    if (it != _calls.end() && it->id == call.id) _calls.erase(it);
  }
  // The ring ends when the call is empty or when we are in it already, for example by answering on
  // another device.
  if (_ringing && _ringing->chatId == call.chatId && (call.people.isEmpty() || call.has(_me())))
    stopRinging();
  if (_callId == call.id) {
    // keys() returns a copy, so links can be removed inside the loop.
    for (const qint64 peer : _links.keys()) {
      if (call.has(peer)) continue;
      // Taken out before _forget(), which would remove the last reference held here and leave
      // nothing to close.
      const LinkPtr link = _links.take(peer);
      _forget(peer);
      detached(closeQuietly(link));
    }
    // Fewer links leave more for each: when one of four members' links goes, the count passed
    // falls from 4 to 3.
    if (_engine) detached(_engine->shareBandwidth(int(_links.size())));
  }
  notifyListeners();
}

// Clears the retry count too, so a member who comes back gets the full number of new offers.
void GroupCallController::_forget(qint64 peer) {
  _links.remove(peer);
  _queued.remove(peer);
  _opened_.remove(peer);
  _offered.remove(peer);
  _retries.remove(peer);
}

void GroupCallController::onRing(const QJsonObject& payload) {
  // A ring never interrupts a call, group or other, nor a join under way.
  if (_callId || _joining || _busy()) return;
  GroupCallInfo call;
  try {
    const QJsonValue value = payload.value(QLatin1String("call"));
    if (!value.isObject()) throw std::runtime_error("the ring has no call");
    call = GroupCallInfo::fromJson(value.toObject());
  } catch (...) {
    logFailure(QStringLiteral("group ring"));
    return;
  }
  // Stays known after the ring stops, so a missed ring does not hide a call that is still running.
  _calls.insert(call.chatId, call);
  _ringing = call;
  _ringTitle = textOf(payload.value(QLatin1String("title")));
  _owner.pauseVoice();
  const Prefs& prefs = _owner.prefs();
  // The setting silences only the sound and vibration; _ringing is set regardless, so the panel
  // still shows.
  if (prefs.pref(prefs::notifyCalls))
    detached(_ring->incoming(prefs.pref(prefs::notifySound), prefs.pref(prefs::notifyVibrate)));
  // A second ring replaces the first and gets the full ringing time.
  _ringTimer->stop();
  _ringTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kRingFor));
  notifyListeners();
}

void GroupCallController::stopRinging() {
  // Makes the call harmless when nothing rings; join() and reset() rely on this and do not check.
  if (!_ringing) return;
  _ringing.reset();
  _ringTimer->stop();
  detached(_ring->stop());
  notifyListeners();
}

void GroupCallController::clearLost() {
  _lostTimer->stop();
  if (_lost.isEmpty()) return;
  _lost.clear();
  notifyListeners();
}

// --- Signals ---------------------------------------------------------------

void GroupCallController::onSignal(const QJsonObject& payload) {
  _signals.append({_generation.value(), payload});
  if (!_pumping) detached(_pump());
}

QCoro::Task<> GroupCallController::_pump() {
  // Set before the first suspension, so onSignal() never starts a second pump beside this one.
  _pumping = true;
  const QPointer<GroupCallController> self(this);
  while (!_signals.isEmpty()) {
    const Pending step = _signals.takeFirst();
    if (!_generation.current(step.generation)) continue;
    const QJsonValue call = step.payload.value(QLatin1String("call_id"));
    if (!call.isDouble() || !_callId || qint64(call.toDouble()) != *_callId) continue;
    const QJsonValue from = step.payload.value(QLatin1String("from"));
    if (!from.isDouble()) {
      qWarning().noquote() << "group signal: no sender";
      continue;
    }
    // A signal that fails is logged and the queue goes on; an escaping exception would leave
    // _pumping set and block all later signals.
    try {
      QCoro::Task<> handling =
          _signal(qint64(from.toDouble()), step.payload.value(QLatin1String("data")).toObject());
      co_await std::move(handling);
    } catch (...) {
      logFailure(QStringLiteral("group signal"));
    }
    // The loop condition and _pumping are members, so they may be read only if the controller
    // still exists.
    if (!self) co_return;
  }
  _pumping = false;
}

QCoro::Task<> GroupCallController::_signal(qint64 from, QJsonObject data) {
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  // Asked after each suspension: true once the controller is gone or the call has changed.
  const auto stale = [&] { return !self || !_generation.current(g); };
  const QString type = data.value(QLatin1String("type")).toString();
  const QString sdp = textOf(data.value(QLatin1String("sdp")));
  if (type == QLatin1String("offer")) {
    const auto listed = [&] {
      const std::optional<GroupCallInfo> call = current();
      return from != _me() && call && call->has(from);
    };
    // A newcomer's offer can arrive before the member list that names them. The ping fetches the
    // list through onState(), and only then is an unknown sender refused.
    if (!listed()) {
      QCoro::Task<> pinged = ping();
      co_await std::move(pinged);
      if (stale()) co_return;
      if (!listed())
        throw std::runtime_error(
            QStringLiteral("an offer from %1, who is not in the call").arg(from).toStdString());
    }
    // A new offer replaces the link we had. The peer leaves _offered, since from now on they are
    // the offering side and repeat it on failure. _queued is kept, as candidates for this offer
    // may already be waiting there.
    const LinkPtr old = _links.take(from);
    _opened_.remove(from);
    _offered.remove(from);
    QCoro::Task<> closing = closeQuietly(old);
    co_await std::move(closing);
    if (stale()) co_return;
    QCoro::Task<LinkPtr> making = _newLink(from);
    const LinkPtr link = co_await std::move(making);
    // Null means the engine is gone or the call changed while the link was being made.
    if (!link || stale()) co_return;
    QString answer;
    std::exception_ptr refused;
    try {
      QCoro::Task<QString> answering = link->answer(sdp);
      answer = co_await std::move(answering);
    } catch (...) {
      refused = std::current_exception();
    }
    if (stale()) co_return;
    // Handled outside the catch because it awaits. _linkFailed() cleans up, then the error goes on
    // to _pump() to be logged.
    if (refused) {
      QCoro::Task<> failing = _linkFailed(from, link);
      co_await std::move(failing);
      std::rethrow_exception(refused);
    }
    OrderedJson reply = OrderedJson::object();
    reply.insert(QStringLiteral("type"), QStringLiteral("answer"));
    reply.insert(QStringLiteral("sdp"), answer);
    QCoro::Task<> sending = _send(from, std::move(reply));
    co_await std::move(sending);
    if (stale()) co_return;
    // Only now has the link taken the remote description, so the held candidates can be added.
    QCoro::Task<> opening = _opened(from);
    co_await std::move(opening);
    if (stale()) co_return;
    if (const std::shared_ptr<WebRtcGroupEngine> engine = _engine) {
      QCoro::Task<> shared = engine->shareBandwidth(int(_links.size()));
      co_await std::move(shared);
      if (stale()) co_return;
    }
  } else if (type == QLatin1String("answer")) {
    const LinkPtr link = _links.value(from);
    // An answer with no link belongs to an offer already given up.
    if (!link) co_return;
    std::exception_ptr refused;
    try {
      QCoro::Task<> accepting = link->accept(sdp);
      co_await std::move(accepting);
    } catch (...) {
      refused = std::current_exception();
    }
    if (stale()) co_return;
    if (refused) {
      QCoro::Task<> failing = _linkFailed(from, link);
      co_await std::move(failing);
      std::rethrow_exception(refused);
    }
    QCoro::Task<> opening = _opened(from);
    co_await std::move(opening);
    if (stale()) co_return;
  } else if (type == QLatin1String("candidate")) {
    const LinkPtr link = _links.value(from);
    // A candidate is added only once the descriptions are exchanged; an earlier one waits in
    // _queued for _opened().
    if (link && _opened_.contains(from)) {
      QCoro::Task<> adding = link->candidate(data);
      co_await std::move(adding);
      if (stale()) co_return;
    } else {
      _queued[from].append(data);
    }
  }
  notifyListeners();
}

QCoro::Task<> GroupCallController::_offer(qint64 peer) {
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  const LinkPtr old = _links.take(peer);
  // Candidates for the new link are thereby held back again until its answer comes. The retry
  // count is left alone, or the limit on repeated offers would never be reached.
  _opened_.remove(peer);
  QCoro::Task<> closing = closeQuietly(old);
  co_await std::move(closing);
  if (!self || !_generation.current(g)) co_return;
  QCoro::Task<LinkPtr> making = _newLink(peer);
  const LinkPtr link = co_await std::move(making);
  if (!link || !self || !_generation.current(g)) co_return;
  // Marked before offer() runs, so that a failure reported meanwhile already counts as one of ours
  // to repeat.
  _offered.insert(peer);
  QCoro::Task<QString> offering = link->offer();
  const QString sdp = co_await std::move(offering);
  if (!self || !_generation.current(g)) co_return;
  OrderedJson data = OrderedJson::object();
  data.insert(QStringLiteral("type"), QStringLiteral("offer"));
  data.insert(QStringLiteral("sdp"), sdp);
  QCoro::Task<> sending = _send(peer, std::move(data));
  co_await std::move(sending);
}

QCoro::Task<GroupCallController::LinkPtr> GroupCallController::_newLink(qint64 peer) {
  const std::shared_ptr<WebRtcGroupEngine> engine = _engine;
  if (!engine) co_return LinkPtr();
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  // The engine may call these back long after the call. They capture a QPointer rather than this,
  // and this one and onFailed also check the token, so nothing from an old call is sent into a new
  // one.
  WebRtcGroupEngine::CandidateFn onCandidate = [self, g, peer](QJsonObject c) {
    if (!self || !self->_generation.current(g)) return;
    OrderedJson data = OrderedJson::object();
    data.insert(QStringLiteral("type"), QStringLiteral("candidate"));
    data.insert(QStringLiteral("candidate"), c.value(QLatin1String("candidate")));
    data.insert(QStringLiteral("sdpMid"), c.value(QLatin1String("sdpMid")));
    data.insert(QStringLiteral("sdpMLineIndex"), c.value(QLatin1String("sdpMLineIndex")));
    detached(self->_send(peer, std::move(data)));
  };
  WebRtcGroupEngine::Fn onFailed = [self, g, peer] {
    // Only the side that offered tries again. If both did, their offers would cross and each would
    // replace the other's link.
    if (!self || !self->_generation.current(g) || !self->_links.contains(peer) ||
        !self->_offered.contains(peer))
      return;
    // Counted per peer. If kReoffers were 2, the first and second failure would each bring a new
    // offer and the third none.
    const int n = ++self->_retries[peer];
    if (n <= kReoffers) detached(bestEffort(QStringLiteral("group offer"), self->_offer(peer)));
  };
  WebRtcGroupEngine::Fn onChange = [self] {
    if (self) self->notifyListeners();
  };
  QCoro::Task<GroupLinkPtr> making = engine->link(peer, _iceServers, onCandidate, onFailed, onChange);
  const LinkPtr link = co_await std::move(making);
  // The link was made for a call already left and is in no map, so _drop() could not have closed
  // it.
  if (!self || !_generation.current(g)) {
    QCoro::Task<> closing = closeQuietly(link);
    co_await std::move(closing);
    co_return LinkPtr();
  }
  _links.insert(peer, link);
  co_return link;
}

QCoro::Task<> GroupCallController::_opened(qint64 peer) {
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  // Marked open before the held candidates are taken, so that later ones go straight to the link.
  _opened_.insert(peer);
  const QList<QJsonObject> held = _queued.take(peer);
  for (const QJsonObject& c : held) {
    // Looked up anew each round, as onState() may remove the link while a candidate is being
    // added.
    const LinkPtr link = _links.value(peer);
    if (!link) break;
    // One bad candidate does not cost the others.
    try {
      QCoro::Task<> adding = link->candidate(c);
      co_await std::move(adding);
    } catch (...) {
      logFailure(QStringLiteral("group signal"));
    }
    if (!self || !_generation.current(g)) co_return;
  }
}

QCoro::Task<> GroupCallController::_linkFailed(qint64 peer, LinkPtr link) {
  // The failure may concern a link already replaced; the newer one must not be torn down for it.
  if (!link || _links.value(peer) != link) co_return;
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  // An own offer is made again, as for a failed connection.
  if (_offered.contains(peer) && ++_retries[peer] <= kReoffers) {
    QCoro::Task<> offering = _offer(peer);
    co_await std::move(offering);
    co_return;
  }
  // Reached for a link the peer offered, or when our own offers are used up. The retry count
  // stays, so the limit still holds if the peer fails again in this call.
  _links.remove(peer);
  _queued.remove(peer);
  _opened_.remove(peer);
  _offered.remove(peer);
  QCoro::Task<> closing = closeQuietly(link);
  co_await std::move(closing);
  if (!self || !_generation.current(g)) co_return;
  if (const std::shared_ptr<WebRtcGroupEngine> engine = _engine) {
    QCoro::Task<> shared = engine->shareBandwidth(int(_links.size()));
    co_await std::move(shared);
    if (!self) co_return;
  }
  notifyListeners();
}

// Failures are logged and not thrown, so one undelivered signal does not break off join() or the
// handling of an offer.
QCoro::Task<> GroupCallController::_send(qint64 peer, OrderedJson data) {
  if (!_callId) co_return;
  const std::shared_ptr<Api> api = _owner.api();
  if (!api) co_return;
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("to"), peer);
  body.insert(QStringLiteral("data"), std::move(data));
  try {
    const QString path = QStringLiteral("/group-calls/%1/signal").arg(*_callId);
    QCoro::Task<QJsonValue> posting = api->post(path, std::move(body));
    co_await std::move(posting);
  } catch (...) {
    logFailure(QStringLiteral("group send"));
  }
}

QCoro::Task<> GroupCallController::_listen() {
  const std::shared_ptr<WebRtcGroupEngine> engine = _engine;
  // The timer may tick again while the engine is still answering; the flag keeps a single question
  // open at a time, and each way out below clears it while the controller exists.
  if (!engine || _listening) co_return;
  _listening = true;
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  QSet<qint64> heard;
  try {
    QCoro::Task<QSet<qint64>> asking = engine->speaking();
    heard = co_await std::move(asking);
  } catch (...) {
    if (self) _listening = false;
    co_return;
  }
  if (!self) co_return;
  _listening = false;
  // Listeners are told only of a change, not on every tick; an answer from an earlier call is
  // dropped.
  if (!_generation.current(g) || heard == _speaking) co_return;
  _speaking = heard;
  notifyListeners();
}

// --- Own keys --------------------------------------------------------------

QCoro::Task<> GroupCallController::toggleMic() {
  // The choice is switched and shown first, then passed to the engine and the server. During a
  // join the engine may already take it, while ping() does nothing until there is a call id.
  _mic = !_mic;
  notifyListeners();
  const QPointer<GroupCallController> self(this);
  if (const std::shared_ptr<WebRtcGroupEngine> engine = _engine) {
    QCoro::Task<> setting = engine->setMic(_mic);
    co_await std::move(setting);
    if (!self) co_return;
  }
  QCoro::Task<> pinged = ping();
  co_await std::move(pinged);
}

QCoro::Task<> GroupCallController::toggleCamera() {
  const std::shared_ptr<WebRtcGroupEngine> engine = _engine;
  if (!engine) co_return;
  const Generation::Token g = _generation.value();
  const QPointer<GroupCallController> self(this);
  QCoro::Task<bool> setting = engine->setCamera(!_camera);
  // Unlike the microphone, the camera state is taken from the engine's answer, so the key and the
  // ping show what the engine reports rather than what was asked.
  const bool on = co_await std::move(setting);
  if (!self || !_generation.current(g)) co_return;
  _camera = on;
  notifyListeners();
  QCoro::Task<> pinged = ping();
  co_await std::move(pinged);
}

QCoro::Task<> GroupCallController::toggleSpeaker() {
  // Concerns this device alone, so no ping follows.
  _speaker = !_speaker;
  notifyListeners();
  if (const std::shared_ptr<WebRtcGroupEngine> engine = _engine) {
    QCoro::Task<> hook = engine->speaker(_speaker);
    co_await std::move(hook);
  }
}

// Changes no state kept here, so there is nothing to announce; without an engine it does nothing.
QCoro::Task<> GroupCallController::switchCamera() {
  if (const std::shared_ptr<WebRtcGroupEngine> engine = _engine) {
    QCoro::Task<> hook = engine->flipCamera();
    co_await std::move(hook);
  }
}

}  // namespace lk
