// Call history and invitations on the test server.

#include "server/contact_routes.h"

#include <QUrl>

#include "base/clock.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

// Installs handlers that read and change one shared ContactData, so whatever a test puts there
// after installation shows in the next answer. The handlers hold the data by shared pointer, which
// keeps it alive as long as either they or the caller need it. Making an invitation changes the
// stored list first and then calls onMade; deleting rebuilds the list without the code. Seeding
// replaces both stored answers with records timed relative to the current clock.
constexpr qint64 kWeekMs = 7LL * 24 * 3600 * 1000;
constexpr qint64 kMinuteMs = 60'000;
const QString kInvitesPrefix = QStringLiteral("/api/v1/invites/");

}  // namespace

QJsonObject callRecord(int caller, const QJsonObject& peer, qint64 startedAt, qint64 answeredAt,
                       qint64 endedAt, bool video, const QString& endReason) {
  QJsonObject o{{"caller", caller},
                {"started_at", startedAt},
                {"answered_at", answeredAt},
                {"ended_at", endedAt},
                {"video", video}};
  // An empty reason or peer leaves its key out, while an unanswered call still carries
  // "answered_at" as 0.
  if (!endReason.isEmpty()) o.insert("end_reason", endReason);
  if (!peer.isEmpty()) o.insert("peer", peer);
  return o;
}

QJsonObject inviteRecord(const QString& code, qint64 expiresAt, bool used, const QString& joined) {
  QJsonObject o{{"code", code}, {"expires_at", expiresAt}, {"used", used}};
  if (!joined.isEmpty()) o.insert("joined", joined);
  return o;
}

std::shared_ptr<ContactData> installContactRoutes(TestServer& server) {
  auto data = std::make_shared<ContactData>();

  server.routeAuthed("GET", "/api/v1/calls",
                     [data](const Request&, User&) { return Response::json(data->calls); });

  server.routeAuthed("POST", "/api/v1/calls", [&server, data](const Request& r, User& me) {
    const QJsonObject body = r.object();
    const int callee = body.value("user_id").toInt();
    // The types are checked on the raw values because toInt() turns a missing or non-numeric id
    // into 0.
    if (!body.value("user_id").isDouble() || !body.value("video").isBool())
      return Response::error(400, QStringLiteral("user_id and video are required"));
    if (callee == me.id || !server.store().user(callee))
      return Response::error(404, QStringLiteral("not found"));
    if (data->busy.contains(callee)) return Response::error(409, QStringLiteral("user is busy"));
    // Counted only after the checks pass, so refused calls use up no number; the count doubles as
    // the call id, 1 for the first.
    ++data->callsStarted;
    return Response::json(
        QJsonObject{{"call", QJsonObject{{"id", data->callsStarted}, {"status", "ringing"}}},
                    {"ice_servers", QJsonArray()}});
  });

  server.routeAuthed("GET", "/api/v1/invites",
                     [data](const Request&, User&) { return Response::json(data->invites); });

  server.routeAuthed("POST", "/api/v1/invites", [data](const Request&, User& me) {
    // Codes set through nextCode count too: after one such invitation, the next default code is
    // INV2. nextCode serves a single request.
    ++data->made;
    const QString code = data->nextCode.isEmpty() ? QStringLiteral("INV%1").arg(data->made) : data->nextCode;
    data->nextCode.clear();
    const QJsonObject record = inviteRecord(code, clock::now() + kWeekMs);
    // A seeded answer that is not a list stays as it is; the caller still gets the new record.
    if (data->invites.isArray()) {
      QJsonArray list = data->invites.toArray();
      list.prepend(record);
      data->invites = list;
    }
    if (data->onMade) data->onMade(code, me);
    return Response::json(record);
  });

  // The decoded path splits a code holding "/" into several segments: take
  // the code from the raw path instead.
  const auto remove = [data](const Request& r, User&) {
    if (!r.rawPath.startsWith(kInvitesPrefix)) return Response::error(404, QStringLiteral("not found"));
    // A raw path ending in "A%2FB" gives the code "A/B".
    const QString code = QUrl::fromPercentEncoding(r.rawPath.mid(kInvitesPrefix.size()).toUtf8());
    QJsonArray kept;
    bool found = false;
    for (const QJsonValue& v : data->invites.toArray()) {
      if (v.toObject().value("code").toString() == code) {
        found = true;
      } else {
        kept.append(v);
      }
    }
    // An unknown code changes neither the list nor deleted. An answer that is not a list reads as
    // empty here, so it ends here too.
    if (!found) return Response::error(404, QStringLiteral("not found"));
    data->deleted.append(code);
    data->invites = kept;
    return Response::json(QJsonObject{{"ok", true}});
  };
  for (const char* pattern :
       {"/api/v1/invites/{a}", "/api/v1/invites/{a}/{b}", "/api/v1/invites/{a}/{b}/{c}"})
    server.routeAuthed("DELETE", QLatin1String(pattern), remove);
  return data;
}

void seedContacts(TestServer& server, ContactData& data) {
  Store& store = server.store();
  if (store.users.size() < 3) return;
  auto it = store.users.begin();
  const User& me = it->second;
  const User& second = (++it)->second;
  const User& third = (++it)->second;
  const qint64 now = clock::now();
  // Newest first, with peer as seen by the first user. The first call was answered after 4 s and
  // ended at 69 s, so it lasted 65 s; the other three were not answered.
  data.calls = QJsonArray{
      callRecord(me.id, second.toJson(), now - 20 * kMinuteMs, now - 20 * kMinuteMs + 4000,
                 now - 20 * kMinuteMs + 69'000),
      callRecord(third.id, third.toJson(), now - 3 * 60 * kMinuteMs, 0, now - 3 * 60 * kMinuteMs + 30'000,
                 true),
      callRecord(second.id, second.toJson(), now - 26 * 60 * kMinuteMs, 0, now - 26 * 60 * kMinuteMs + 5000,
                 false, QStringLiteral("declined")),
      callRecord(me.id, third.toJson(), now - 4 * 24 * 60 * kMinuteMs, 0,
                 now - 4 * 24 * 60 * kMinuteMs + 20'000),
  };
  // The first has a minute less than a full week left, the second ran out an hour ago, and the
  // third is used though its time is not over.
  data.invites = QJsonArray{
      inviteRecord(QStringLiteral("FRIENDS7"), now + kWeekMs - kMinuteMs),
      inviteRecord(QStringLiteral("OLDCODE1"), now - 60 * kMinuteMs),
      inviteRecord(QStringLiteral("JOINED42"), now + 2 * 24 * 60 * kMinuteMs, true, third.name),
  };
}

}  // namespace lk::test
