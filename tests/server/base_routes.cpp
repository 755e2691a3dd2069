// The routes every test server starts with: server info, sign-in and the own user.

#include "server/test_server.h"

namespace lk::test {

// Both passwords of a sign-in arrive in one request, so the server keeps no state between the two
// steps.
void TestServer::installBaseRoutes() {
  route("GET", "/api/v1/server", [this](const Request&) { return Response::json(_store.info.toJson()); });

  route("POST", "/api/v1/auth/login", [this](const Request& r) {
    const QJsonObject body = r.object();
    if (!body.value("login").isString() || !body.value("password").isString()) {
      return Response::error(400, QStringLiteral("login and password are required"));
    }
    User* user = _store.userByLogin(body.value("login").toString());
    // An unknown login and a wrong password share one answer.
    if (!user || user->password != body.value("password").toString()) {
      return Response::error(401, QStringLiteral("wrong login or password"));
    }
    // An empty secondPassword means two-step verification is off for this user.
    if (!user->secondPassword.isEmpty()) {
      const QJsonValue second = body.value("second_password");
      // Without a second password the answer is a 401 that carries two_step and the hint, so the
      // client can ask for it and send the whole request again. This comes after the first
      // password was checked, so the hint shows only to someone who knows that one.
      if (!second.isString()) {
        return Response::json(
            QJsonObject{{"error", "two-step verification is on"}, {"two_step", true}, {"hint", user->hint}},
            401);
      }
      if (second.toString() != user->secondPassword) {
        return Response::error(401, QStringLiteral("wrong second password"));
      }
    }
    const Session& session = _store.openSession(user->id, body.value("device").toString());
    return Response::json(QJsonObject{{"token", session.token}, {"user", user->toJson()}});
  });

  routeAuthed("GET", "/api/v1/me", [](const Request&, User& me) { return Response::json(me.toJson()); });

  installAccountRoutes();
}

}  // namespace lk::test
