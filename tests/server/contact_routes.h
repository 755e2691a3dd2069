#pragma once
// Call history and own invitations on the test server: GET "/calls" answers
// the seeded records, POST "/calls" rings a known user; GET and POST "/invites" list and make the caller's
// invitations, DELETE "/invites/<code>" (the code percent-decoded, slashes
// included) removes one. The answers are kept as JSON values, so a test can
// seed any shape, a malformed one included.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

namespace lk::test {

class TestServer;
struct User;

struct ContactData {
  // The answer of GET "/calls", as it stands.
  QJsonValue calls = QJsonArray();
  // POST "/calls" to one of these users answers 409 {"error": "user is busy"}.
  QSet<int> busy;
  int callsStarted = 0;
  // The answer of GET "/invites", as it stands; POST adds to it while it is a list.
  QJsonValue invites = QJsonArray();
  // The codes asked to be deleted, decoded.
  QList<QString> deleted;
  // The code the next POST makes; "INV<n>" when empty.
  QString nextCode;
  int made = 0;
  // Told of each invitation POST made, with its maker.
  std::function<void(const QString& code, const User& inviter)> onMade;
};

// A call record as the server keeps it; peer is the other party's user JSON (empty: none).
QJsonObject callRecord(int caller, const QJsonObject& peer, qint64 startedAt, qint64 answeredAt,
                       qint64 endedAt, bool video = false, const QString& endReason = {});
// An invitation record: used ones carry "joined" when it is not empty.
QJsonObject inviteRecord(const QString& code, qint64 expiresAt, bool used = false,
                         const QString& joined = {});

// Installs the routes; they share the returned data.
std::shared_ptr<ContactData> installContactRoutes(TestServer& server);
// A few calls between the first users and three invitations (valid, expired, used).
void seedContacts(TestServer& server, ContactData& data);

}  // namespace lk::test
