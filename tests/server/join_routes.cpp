// Invitations and joining on the test server.

#include "server/join_routes.h"

#include <QRegularExpression>

namespace lk::test {

// Both handlers keep a reference to `join`, so it must live as long as they can be called.
void installJoinRoutes(TestServer& server, JoinServer& join) {
  server.route("GET", "/api/v1/invite/{code}", [&server, &join](const Request& r) {
    const auto it = join.invites.constFind(r.param("code"));
    if (it == join.invites.constEnd() || it->used) return Response::error(404, QStringLiteral("not found"));
    return Response::json(QJsonObject{{"server", server.store().info.name}, {"inviter", it->inviter}});
  });

  server.route("POST", "/api/v1/auth/join", [&server, &join](const Request& r) {
    // Recorded before any check, so refused requests are in the list too.
    join.joins.append(r.body);
    const QJsonObject body = r.object();
    for (const char* key : {"invite", "nick", "birthday", "device_id", "device"}) {
      if (!body.value(QLatin1String(key)).isString()) {
        return Response::error(400, QStringLiteral("%1 is required").arg(QLatin1String(key)));
      }
    }
    static const QRegularExpression date(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!date.match(body.value("birthday").toString()).hasMatch()) {
      return Response::error(400, QStringLiteral("bad birthday"));
    }
    const QString deviceId = body.value("device_id").toString();
    // Comes before the invitation is looked up: a known device gets its login even with a used or
    // unknown code, and a fresh code is not spent on it.
    if (const auto known = join.devices.constFind(deviceId); known != join.devices.constEnd()) {
      return Response::json(QJsonObject{{"error", "taken"}, {"login", *known}}, 409);
    }
    const auto invite = join.invites.find(body.value("invite").toString());
    if (invite == join.invites.end() || invite->used)
      return Response::error(404, QStringLiteral("not found"));
    // Marked only after the last check, so a refused request leaves the invitation open.
    invite->used = true;
    Store& store = server.store();
    // Numbered by the accounts present: with two users in the store the next login is "user3".
    const QString login = QStringLiteral("user%1").arg(store.users.size() + 1);
    User& user = store.addUser(login, QString(), body.value("nick").toString());
    join.devices.insert(deviceId, login);
    // Runs when the account exists and the device is bound to it, but before its session is
    // opened.
    if (join.onJoined) join.onJoined(invite.key(), user);
    const Session& session = store.openSession(user.id, body.value("device").toString());
    return Response::json(QJsonObject{{"token", session.token}, {"user", user.toJson()}});
  });
}

}  // namespace lk::test
