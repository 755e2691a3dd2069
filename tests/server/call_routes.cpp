// One-to-one call signalling on the test server.

#include "server/call_routes.h"

#include "base/clock.h"
#include "server/contact_routes.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

// A call is live from the moment it rings, so a user counts as busy before anyone has answered.
bool busy(const CallData& data, int user) {
  for (const auto& [id, c] : data.live)
    if (c.caller == user || c.callee == user) return true;
  return false;
}

// Ends a live call and tells the users given.
void finish(TestServer& server, CallData& data, int id, const QString& reason, const QList<int>& tell) {
  // An id that is no longer live is ignored, so a call ends once and is recorded once.
  const auto it = data.live.find(id);
  if (it == data.live.end()) return;
  // The copy has to be made before the erase, which destroys the entry that it points to.
  CallData::Call call = it->second;
  data.live.erase(it);
  call.endedAt = clock::now();
  call.reason = reason;
  data.finished.append(call);
  // An empty reason is left out of the event altogether, while the finished record keeps it as an
  // empty string.
  QJsonObject payload{{"call_id", id}};
  if (!reason.isEmpty()) payload.insert("reason", reason);
  for (int user : tell)
    server.pushEvent(QStringLiteral("call.ended"), payload, std::nullopt, user);
}

}  // namespace

// A call moves from live to finished through finish alone, either from the end route or from the
// ring time-out. The handlers share the CallData with the caller, so a test can change ice, relay
// or the time-out between requests.
std::shared_ptr<CallData> installCallRoutes(TestServer& server, std::shared_ptr<ContactData> contacts) {
  auto data = std::make_shared<CallData>();

  server.routeAuthed("GET", "/api/v1/calls", [&server, data, contacts](const Request&, User& me) {
    QJsonArray out;
    // Calls are appended as they end, so walking backwards lists the one that ended last first.
    for (auto it = data->finished.crbegin(); it != data->finished.crend(); ++it) {
      if (it->caller != me.id && it->callee != me.id) continue;
      // The record shows the other party, whichever side the asking user was on. If that user no
      // longer exists, an empty object takes the place.
      const User* other = server.store().user(it->caller == me.id ? it->callee : it->caller);
      out.append(callRecord(it->caller, other ? other->toJson() : QJsonObject(), it->startedAt,
                            it->answeredAt, it->endedAt, it->video, it->reason));
    }
    if (contacts)
      for (const QJsonValue& v : contacts->calls.toArray())
        out.append(v);
    return Response::json(out);
  });

  server.routeAuthed("GET", "/api/v1/calls/config", [data](const Request&, User&) {
    return Response::json(QJsonObject{{"ice_servers", data->ice}});
  });

  server.routeAuthed("POST", "/api/v1/calls", [&server, data](const Request& r, User& me) {
    const QJsonObject body = r.object();
    if (!body.value("user_id").isDouble() || !body.value("video").isBool())
      return Response::error(400, QStringLiteral("user_id and video are required"));
    const int callee = body.value("user_id").toInt();
    // Calling oneself is answered like calling an unknown user.
    if (callee == me.id || !server.store().user(callee))
      return Response::error(404, QStringLiteral("not found"));
    // Both sides are checked, so a user takes part in at most one live call at a time.
    if (busy(*data, callee) || busy(*data, me.id))
      return Response::error(409, QStringLiteral("user is busy"));
    CallData::Call call;
    // Incremented before use, so the first call gets id 1, and the ids of ended calls are not
    // given out again.
    call.id = ++data->nextId;
    call.caller = me.id;
    call.callee = callee;
    call.video = body.value("video").toBool();
    call.startedAt = clock::now();
    data->live[call.id] = call;
    const QJsonObject about{
        {"id", call.id}, {"video", call.video}, {"caller_id", me.id}, {"callee_id", callee}};
    server.pushEvent(QStringLiteral("call.incoming"),
                     QJsonObject{{"call", about}, {"caller", me.toJson()}, {"ice_servers", data->ice}},
                     std::nullopt, callee);
    // The time-out is read when the call starts; changing it later affects only later calls.
    if (data->ringTimeoutMs) {
      // The timer keeps the id and looks the call up again when it fires, because the entry may
      // have been erased by then.
      const int id = call.id;
      Timer::singleShot(std::chrono::milliseconds(*data->ringTimeoutMs), &server, [&server, data, id] {
        const auto it = data->live.find(id);
        // answeredAt stays 0 until the callee accepts, so any other value means the call was
        // answered and the timer leaves it alone.
        if (it == data->live.end() || it->second.answeredAt) return;
        // Nobody's request ended this call, so both sides are told. Their ids are copied into the
        // list before finish erases the entry.
        finish(server, *data, id, QStringLiteral("missed"), {it->second.caller, it->second.callee});
      });
    }
    QJsonObject answer{{"call", QJsonObject{{"id", call.id}, {"video", call.video}, {"status", "ringing"}}}};
    if (!data->omitIce) answer.insert("ice_servers", data->ice);
    return Response::json(answer);
  });

  server.routeAuthed("POST", "/api/v1/calls/{id}/accept", [&server, data](const Request& r, User& me) {
    const auto it = data->live.find(r.intParam("id"));
    // Only the callee can accept; the caller gets the same 404 as a stranger.
    if (it == data->live.end() || it->second.callee != me.id)
      return Response::error(404, QStringLiteral("not found"));
    // This is what a second device of the callee gets when it accepts too late.
    if (it->second.answeredAt) return Response::error(409, QStringLiteral("already answered"));
    // Setting this also stops the ring time-out from ending the call and keeps a later hang-up by
    // the callee from counting as "declined".
    it->second.answeredAt = clock::now();
    const QJsonObject payload{{"call_id", it->first}};
    server.pushEvent(QStringLiteral("call.accepted"), payload, std::nullopt, it->second.caller);
    // The callee's other devices stop ringing.
    server.pushEvent(QStringLiteral("call.handled"), payload, std::nullopt, me.id);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/calls/{id}/signal", [&server, data](const Request& r, User& me) {
    const auto it = data->live.find(r.intParam("id"));
    if (it == data->live.end() || (it->second.caller != me.id && it->second.callee != me.id))
      return Response::error(404, QStringLiteral("not found"));
    const QJsonValue signal = r.object().value("data");
    if (!signal.isObject()) return Response::error(400, QStringLiteral("data is required"));
    const int other = it->second.caller == me.id ? it->second.callee : it->second.caller;
    // relay gets the sender's id, so a test can alter one direction only; without it the data
    // passes through unchanged.
    const QJsonObject relayed = data->relay ? data->relay(me.id, signal.toObject()) : signal.toObject();
    server.pushEvent(QStringLiteral("call.signal"), QJsonObject{{"call_id", it->first}, {"data", relayed}},
                     std::nullopt, other);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/calls/{id}/end", [&server, data](const Request& r, User& me) {
    const int id = r.intParam("id");
    const auto it = data->live.find(id);
    if (it == data->live.end() || (it->second.caller != me.id && it->second.callee != me.id))
      return Response::error(404, QStringLiteral("not found"));
    // A reason sent by the client is kept as it is. A caller who hangs up without one leaves it
    // empty.
    QString reason = r.object().value("reason").toString();
    // A callee who never answered declined it.
    if (reason.isEmpty() && it->second.callee == me.id && !it->second.answeredAt)
      reason = QStringLiteral("declined");
    const int other = it->second.caller == me.id ? it->second.callee : it->second.caller;
    // Only the other side gets the event, since the user who ended the call learns it from this
    // response.
    finish(server, *data, id, reason, {other});
    return Response::json(QJsonObject{{"ok", true}});
  });
  return data;
}

}  // namespace lk::test
