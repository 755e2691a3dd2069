/*
 * Answers a signed-in user's requests for a device ticket, the cloud password and the account
 * password. The password routes work on the User record alone, while the ticket route writes to
 * both the store and the shared SecurityData. That data is captured by shared pointer and read at
 * each request, so changing it after installation alters the next ticket answer.
 */
#include "server/security_routes.h"

#include <QJsonObject>

#include "base/crypto.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

QJsonObject twoStep(const User& me) {
  return QJsonObject{{"enabled", !me.secondPassword.isEmpty()},
                     {"hint", me.secondPassword.isEmpty() ? QString() : me.hint},
                     {"password_set", !me.password.isEmpty()}};
}

QString text(const QJsonObject& body, const char* key) {
  return body.value(QLatin1String(key)).toString();
}

}  // namespace

std::shared_ptr<SecurityData> installSecurityRoutes(TestServer& server) {
  auto data = std::make_shared<SecurityData>();
  Store& store = server.store();

  server.routeAuthed("POST", "/api/v1/me/device-ticket", [data, &store](const Request&, User& me) {
    // 18 bytes divide evenly by 3, so they make exactly 24 characters; the URL alphabet lets the
    // ticket stand in a link without escaping.
    const QString ticket = QString::fromLatin1(
        crypto::toBase64(crypto::randomBytes(18), crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
    store.tickets.insert(ticket, me.id);
    data->tickets << ticket;
    QJsonObject answer{{"ticket", ticket}};
    if (!data->expiresIn.isUndefined()) answer.insert("expires_in", data->expiresIn);
    if (data->ticketServer) answer.insert("server", *data->ticketServer);
    return Response::json(answer);
  });

  server.routeAuthed("GET", "/api/v1/me/two-step",
                     [](const Request&, User& me) { return Response::json(twoStep(me)); });

  server.routeAuthed("POST", "/api/v1/me/two-step", [](const Request& r, User& me) {
    const QJsonObject body = r.object();
    if (!me.secondPassword.isEmpty() && text(body, "current") != me.secondPassword)
      return Response::error(403, QStringLiteral("wrong cloud password"));
    // An empty or missing password switches two-step off, and the hint goes with it.
    me.secondPassword = text(body, "password");
    me.hint = me.secondPassword.isEmpty() ? QString() : text(body, "hint");
    return Response::json(twoStep(me));
  });

  server.routeAuthed("POST", "/api/v1/me/password", [](const Request& r, User& me) {
    const QJsonObject body = r.object();
    if (!me.password.isEmpty() && text(body, "old") != me.password)
      return Response::error(403, QStringLiteral("wrong password"));
    // Checked after the old password, so a wrong old one answers 403 whatever the new one's
    // length.
    if (text(body, "new").size() < 8)
      return Response::error(400, QStringLiteral("the password is too short"));
    me.password = text(body, "new");
    return Response::json(QJsonObject{{"ok", true}});
  });
  return data;
}

}  // namespace lk::test
