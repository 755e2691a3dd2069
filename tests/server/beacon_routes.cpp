/*
 * Serves a community's beacon list from a BeaconsData that the test holds as well and can preset
 * or inspect. The stored entries are shared by all users, so both routes pass them through seen,
 * which works out "mine" and "can_remove" for whoever asks. One POST route handles adding and
 * removing, told apart by the "remove" flag.
 */
#include "server/beacon_routes.h"

#include "server/test_server.h"

namespace lk::test {

QJsonObject BeaconsData::entry(const QString& url, bool ok, bool builtin, bool mine, bool canRemove) {
  return QJsonObject{
      {"url", url}, {"ok", ok}, {"builtin", builtin}, {"mine", mine}, {"can_remove", canRemove}};
}

std::shared_ptr<BeaconsData> installBeaconRoutes(TestServer& server) {
  auto data = std::make_shared<BeaconsData>();

  // The entry as the user sees it.
  auto seen = [data](QJsonObject b, const User& user) {
    // An entry placed in the list directly has no adder and keeps the flags it was given.
    const auto adder = data->addedBy.constFind(b.value("url").toString());
    if (adder == data->addedBy.cend()) return b;
    // b is a copy, so the stored entry keeps its own flags. For a beacon added by user 3, user 4
    // gets both flags false, while an administrator gets "mine" false and "can_remove" true.
    b.insert("mine", *adder == user.id);
    b.insert("can_remove", *adder == user.id || user.admin);
    return b;
  };

  server.routeAuthed("GET", "/api/v1/flock/beacons", [data, seen](const Request&, User& user) {
    // A preset answer replaces the whole response, "can_add" and "max" included.
    if (data->answer) return Response::json(*data->answer);
    QJsonArray list;
    for (const QJsonValue& b : data->beacons)
      list.append(seen(b.toObject(), user));
    QJsonObject out{{"beacons", list}, {"can_add", data->canAdd}};
    if (!data->max.isUndefined()) out.insert("max", data->max);
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/flock/beacons", [data, seen](const Request& r, User& user) {
    const QJsonObject body = r.object();
    // Recorded before any check, so refused requests appear in posts too.
    data->posts << body;
    const QString url = body.value("url").toString();
    if (url.isEmpty()) return Response::error(400, QStringLiteral("url is required"));
    if (body.value("remove").toBool()) {
      for (qsizetype i = 0; i < data->beacons.size(); ++i) {
        // The right to remove is judged on the entry as this user sees it, not on the stored
        // flags.
        const QJsonObject b = seen(data->beacons[i].toObject(), user);
        if (b.value("url").toString() != url) continue;
        if (!b.value("can_remove").toBool())
          return Response::error(403, QStringLiteral("only administrators remove this beacon"));
        data->beacons.removeAt(i);
        // Forgetting the adder along with the entry keeps an old owner from applying to a later
        // entry with the same url.
        data->addedBy.remove(url);
        return Response::json(QJsonObject{{"ok", true}});
      }
      return Response::error(404, QStringLiteral("no such beacon"));
    }
    // The preset refusal wins over canAdd, and canAdd over max. Removals have already returned
    // above and are not affected by any of the three.
    if (!data->refusal.isEmpty()) return Response::error(data->refusalStatus, data->refusal);
    if (!data->canAdd) return Response::error(403, QStringLiteral("only administrators add beacons"));
    // With max 3 the third beacon is accepted and the fourth refused. A max that is not a number
    // sets no limit.
    if (data->max.isDouble() && double(data->beacons.size()) >= data->max.toDouble())
      return Response::error(409, QStringLiteral("too many beacons"));
    data->beacons.append(BeaconsData::entry(url, true, false, true, true));
    data->addedBy.insert(url, user.id);
    return Response::json(QJsonObject{{"ok", true}});
  });

  return data;
}

}  // namespace lk::test
