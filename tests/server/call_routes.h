#pragma once
// One-to-one call signalling on the test server: POST "/calls" rings the
// callee ("call.incoming"), "/accept", "/signal" and "/end" relay to the other
// side ("call.accepted", "call.signal", "call.ended"), a ring time-out on the
// process clock ends an unanswered call as "missed", GET "/calls/config"
// answers the ICE servers, and finished calls show in GET "/calls".

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <functional>

#include <map>
#include <memory>
#include <optional>

namespace lk::test {

class TestServer;
struct ContactData;

struct CallData {
  struct Call {
    int id = 0;
    int caller = 0;
    int callee = 0;
    bool video = false;
    qint64 startedAt = 0;
    qint64 answeredAt = 0;
    qint64 endedAt = 0;
    QString reason;
  };
  std::map<int, Call> live;
  QList<Call> finished;
  int nextId = 0;
  // The "ice_servers" of POST "/calls", "call.incoming" and GET "/calls/config".
  QJsonArray ice;
  // POST "/calls" answers without "ice_servers".
  bool omitIce = false;
  // Unanswered calls end as "missed" after this long; none: they ring on.
  std::optional<qint64> ringTimeoutMs;
  // Rewrites the "data" of a signal from a user on its way to the other side.
  std::function<QJsonObject(int from, QJsonObject data)> relay;
};

// Installs the routes (over the contact routes' POST and GET "/calls"); with
// contacts, GET "/calls" lists the finished calls before its seeded records.
std::shared_ptr<CallData> installCallRoutes(TestServer& server,
                                            std::shared_ptr<ContactData> contacts = nullptr);

}  // namespace lk::test
