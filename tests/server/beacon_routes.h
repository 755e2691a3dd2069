#pragma once
// The test server's beacon list of the community: GET "/flock/beacons" and
// POST "/flock/beacons" to add ({"url"}) or remove ({"url", "remove": true}).
// A beacon added by POST is "mine" to the one who added it, and that one or an
// administrator may remove it.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace lk::test {

class TestServer;

struct BeaconsData {
  // The entries as listed.
  QJsonArray beacons;
  bool canAdd = true;
  // "max" of the answer; undefined leaves it out. Adding beyond it is refused with "too many beacons".
  QJsonValue max;
  // Answered by GET in place of the list, for answers of other shapes.
  std::optional<QJsonValue> answer;
  // A refusal of every add, with its status; empty: adds are taken.
  QString refusal;
  int refusalStatus = 400;
  // The bodies of every POST, in order.
  QList<QJsonObject> posts;
  // Who added each beacon taken by POST: its "mine" and "can_remove" are of whoever asks.
  QHash<QString, int> addedBy;

  static QJsonObject entry(const QString& url, bool ok = true, bool builtin = false, bool mine = false,
                           bool canRemove = false);
};

std::shared_ptr<BeaconsData> installBeaconRoutes(TestServer& server);

}  // namespace lk::test
