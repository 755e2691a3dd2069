/*
 * Serves a user's privacy settings and the deletion of their account from one shared PrivacyData,
 * which the caller gets back and can hand to other parts such as presence. Reads and changes
 * answer through the same helper, so both have one shape. The number of blocks is not stored here
 * but counted from the moderation data on each request.
 */
#include "server/privacy_routes.h"

#include <QJsonArray>

#include "server/search_routes.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

QJsonObject answer(const PrivacySettings& p, int blocked) {
  QJsonObject out{{"rules", p.rules}, {"away_ttl_days", p.awayTtlDays}, {"blocked", blocked}};
  if (p.autoDelete) out.insert("auto_delete", p.autoDelete);
  return out;
}

// A value that is no string becomes an empty one and is refused with the unknown words.
bool knownValue(const QJsonValue& v) {
  const QString s = v.toString();
  return s == QLatin1String("everyone") || s == QLatin1String("chats") || s == QLatin1String("nobody");
}

}  // namespace

std::shared_ptr<PrivacyData> installPrivacyRoutes(TestServer& server,
                                                  std::shared_ptr<SearchData> moderation) {
  auto data = std::make_shared<PrivacyData>();
  Store& store = server.store();
  // Without moderation data the count is 0. Entries are (blocker, blocked), so just those the user
  // made are counted.
  auto blockedBy = [moderation](int userId) {
    int n = 0;
    if (moderation)
      for (const auto& [by, blocked] : std::as_const(moderation->blocks))
        n += by == userId ? 1 : 0;
    return n;
  };

  server.routeAuthed("GET", "/api/v1/me/privacy", [data, blockedBy](const Request&, User& me) {
    // Indexing creates an entry with the default settings for a user who has none yet.
    return Response::json(answer(data->byUser[me.id], blockedBy(me.id)));
  });

  server.routeAuthed("PATCH", "/api/v1/me/privacy", [data, blockedBy](const Request& r, User& me) {
    const QJsonObject body = r.object();
    // Changes go to a copy that is stored after every check has passed. A body with valid rules
    // but an "away_ttl_days" of 31 is answered 400 and leaves the rules as they were.
    PrivacySettings next = data->byUser[me.id];
    if (body.contains("rules")) {
      if (!body.value("rules").isObject()) return Response::error(400, QStringLiteral("rules must be a map"));
      const QJsonObject rules = body.value("rules").toObject();
      for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!knownValue(it.value())) return Response::error(400, QStringLiteral("unknown rule value"));
        next.rules.insert(it.key(), it.value());
      }
    }
    if (body.contains("away_ttl_days")) {
      const QJsonValue v = body.value("away_ttl_days");
      static const QList<qint64> allowed{0, 30, 90, 180, 365};
      if (!v.isDouble() || !allowed.contains(qint64(v.toDouble())))
        return Response::error(400, QStringLiteral("unknown away time-out"));
      next.awayTtlDays = qint64(v.toDouble());
    }
    if (body.contains("auto_delete")) {
      const QJsonValue v = body.value("auto_delete");
      if (!v.isDouble() || v.toDouble() < 0) return Response::error(400, QStringLiteral("bad auto_delete"));
      next.autoDelete = qint64(v.toDouble());
    }
    data->byUser[me.id] = next;
    return Response::json(answer(next, blockedBy(me.id)));
  });

  server.routeAuthed("POST", "/api/v1/me/delete", [data, &store](const Request& r, User& me) {
    if (r.object().value("password").toString() != me.password)
      return Response::error(403, QStringLiteral("wrong password"));
    data->deleted.append(me.id);
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns and
    // steps forward itself just when the session is kept.
    for (auto it = store.sessions.begin(); it != store.sessions.end();)
      it = it->second.userId == me.id ? store.sessions.erase(it) : std::next(it);
    return Response::json(QJsonObject{{"ok", true}});
  });
  return data;
}

}  // namespace lk::test
