/*
 * Adds account creation and passkey sign-in to a test server and keeps their state in one
 * AuthData, which the route handlers and the caller share through a shared_ptr. Registration
 * either opens a session at once or, in approval mode, parks the account in pending until approve
 * moves it into the Store. Passkey sign-in takes two requests: the first stores a random challenge
 * for the login, the second uses it up and checks a signature over it against a stored public key.
 * The handlers hold the Store by reference, so it must outlive them.
 */
#include "server/auth_routes.h"

#include <QJsonArray>

#include "base/clock.h"
#include "base/crypto.h"
#include "communities/passkeys.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

Response sessionFor(Store& store, User& user, const QString& device) {
  const Session& session = store.openSession(user.id, device);
  return Response::json(QJsonObject{{"token", session.token}, {"user", user.toJson()}});
}

// What the client must have signed, built here on its own.
QByteArray signed_(const QString& challenge, const QString& login) {
  // For the challenge "abc" and the login "Ann" the signed bytes are the label followed by
  // "abc:ann".
  return QByteArray(kPasskeyLabel) + challenge.toUtf8() + ':' + login.toLower().toUtf8();
}

QString text(const QJsonObject& body, const char* key) {
  return body.value(QLatin1String(key)).toString();
}

}  // namespace

// Takes the first pending entry whose login matches exactly, case included. The device id is
// recorded only here, because registration in approval mode leaves it in the pending entry.
bool AuthData::approve(Store& store, const QString& login) {
  for (qsizetype i = 0; i < pending.size(); ++i) {
    if (pending[i].login != login) continue;
    // takeAt shifts the later entries down, which does no harm because the loop returns in this
    // same pass.
    const PendingAccount a = pending.takeAt(i);
    User& u = store.addUser(a.login, a.password, a.name);
    devices.insert(a.deviceId, u.login);
    return true;
  }
  return false;
}

std::shared_ptr<AuthData> installAuthRoutes(TestServer& server) {
  auto data = std::make_shared<AuthData>();
  Store& store = server.store();

  server.route("POST", "/api/v1/auth/register", [data, &store](const Request& r) {
    const QJsonObject body = r.object();
    // All six keys must be present as strings in every mode, so an open registration still has to
    // send "invite", even if empty.
    for (const char* key : {"login", "password", "display_name", "invite", "device", "device_id"}) {
      if (!body.value(QLatin1String(key)).isString())
        return Response::error(400, QStringLiteral("%1 is required").arg(QLatin1String(key)));
    }
    const QString login = text(body, "login");
    if (login.isEmpty() || text(body, "password").isEmpty())
      return Response::error(400, QStringLiteral("login and password are required"));
    const QString mode = store.info.registrationMode;
    if (mode != "open" && mode != "invite" && mode != "approval")
      return Response::error(403, QStringLiteral("registration is closed"));
    // A login waiting for approval counts as taken too, otherwise two pending accounts could claim
    // the same one.
    bool taken = store.userByLogin(login) != nullptr;
    for (const PendingAccount& p : data->pending)
      taken = taken || p.login == login;
    if (taken) return Response::error(409, QStringLiteral("this login is taken"));
    // The code is used up only after the login proved free, so a 409 does not cost the user an
    // invite. remove returns false for an unknown code, which makes it the check and the use in
    // one step.
    if (mode == "invite") {
      if (!data->invites.remove(text(body, "invite")))
        return Response::error(403, QStringLiteral("this invite code is not valid"));
    }
    const QString name = text(body, "display_name");
    // No user, session or device entry exists yet at this point, so the answer carries no token.
    if (mode == "approval") {
      data->pending.append({login, text(body, "password"), name, text(body, "device_id")});
      return Response::json(QJsonObject{{"pending", true}});
    }
    User& user = store.addUser(login, text(body, "password"), name);
    data->devices.insert(text(body, "device_id"), login);
    return sessionFor(store, user, text(body, "device"));
  });

  server.routeAuthed("GET", "/api/v1/me/passkeys", [data](const Request&, User& me) {
    QJsonArray out;
    for (const auto& [id, k] : data->passkeys) {
      if (k.userId == me.id)
        out.append(QJsonObject{{"id", id}, {"name", k.name}, {"created_at", k.createdAt}});
    }
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/me/passkeys", [data](const Request& r, User& me) {
    const QJsonObject body = r.object();
    const std::optional<QByteArray> pub = crypto::fromBase64(text(body, "pub"));
    // 32 bytes is the size of an Ed25519 public key; checking it here means the login route never
    // meets a stored key of another length.
    if (!body.value("name").isString() || !pub || pub->size() != 32)
      return Response::error(400, QStringLiteral("name and a 32-byte pub are required"));
    // The new id is one above the highest in use: with 1 and 3 stored the next is 4. Deleting the
    // highest passkey frees its id for the next one.
    const int id = data->passkeys.empty() ? 1 : data->passkeys.rbegin()->first + 1;
    data->passkeys[id] = ServerPasskey{id, me.id, text(body, "name"), *pub, clock::now()};
    return Response::json(QJsonObject{{"id", id}});
  });

  server.routeAuthed("DELETE", "/api/v1/me/passkeys/{id}", [data](const Request& r, User& me) {
    const auto it = data->passkeys.find(r.intParam("id"));
    // A passkey of another user gets the same answer as one that does not exist.
    if (it == data->passkeys.end() || it->second.userId != me.id)
      return Response::error(404, QStringLiteral("not found"));
    data->passkeys.erase(it);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.route("POST", "/api/v1/auth/passkey/challenge", [data](const Request& r) {
    // The login route lower-cases its key as well, so "Ann" and "ann" share one challenge.
    const QString login = text(r.object(), "login").toLower();
    if (login.isEmpty()) return Response::error(400, QStringLiteral("login is required"));
    // 24 bytes divide evenly into groups of three and give 32 base64 characters.
    const QString challenge = QString::fromLatin1(
        crypto::toBase64(crypto::randomBytes(24), crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
    // insert replaces an earlier challenge for this login, so only the latest one can be used.
    data->challenges.insert(login, challenge);
    return Response::json(QJsonObject{{"challenge", challenge}});
  });

  server.route("POST", "/api/v1/auth/passkey/login", [data, &store](const Request& r) {
    const QJsonObject body = r.object();
    const QString login = text(body, "login");
    const QString challenge = text(body, "challenge");
    // One answer for every failure, so the client cannot tell which check refused it.
    const auto refused = [] { return Response::error(401, QStringLiteral("passkey not accepted")); };
    // A challenge serves one attempt, good or bad.
    if (challenge.isEmpty() || data->challenges.take(login.toLower()) != challenge) return refused();
    User* user = store.userByLogin(login);
    // A missing key_id reads as 0 and finds nothing, because the ids given out start at 1.
    const auto key = data->passkeys.find(body.value("key_id").toInt());
    if (!user || key == data->passkeys.end() || key->second.userId != user->id) return refused();
    const std::optional<QByteArray> signature = crypto::fromBase64(text(body, "signature"));
    if (!signature || !crypto::ed25519Verify(key->second.pub, signed_(challenge, login), *signature))
      return refused();
    return sessionFor(store, *user, text(body, "device"));
  });

  return data;
}

}  // namespace lk::test
