#pragma once
// The server side of the community: device keys per session, the roster
// signed with the server's Ed25519 key, the community chats, radio nodes, and
// the ingest of sealed server copies. And the beacon relay, a machine of its
// own that a test starts on its own loopback port.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "server/test_server.h"

namespace lk::test {

// One signed-in device's community keys.
struct FlockDevice {
  int userId = 0;
  QString enc;  // Base64 of the X25519 public key
  QString sig;  // Base64 of the Ed25519 public key
  std::optional<qint64> radio;
};

class FlockServer {
 public:
  FlockServer();

  QString community = QStringLiteral("cmty-test-0001");
  QString token = QStringLiteral("beacon-token-1");
  QJsonArray beacons;  // entries as the roster lists them
  int version = 1;
  crypto::X25519KeyPair enc;
  crypto::Ed25519KeyPair signing;
  crypto::Ed25519KeyPair second;
  bool signWithSecond = false;
  // Devices by session id, in order of their first keys.
  QList<int> order;
  QHash<int, FlockDevice> devices;
  // The answer of GET "/flock/chats".
  QJsonArray chats;
  // Changes the roster object before it is signed.
  std::function<void(QJsonObject&)> edit;
  // Ids the ingest filed, in order.
  QStringList filed;

  QByteArray encPublic() const { return crypto::toByteArray(enc.publicKey()); }
  // The signed answer of GET "/flock/roster".
  QJsonObject rosterAnswer() const;
  // A chat of the community with its members; post false forbids posting.
  void addChat(qint64 chatId, const QList<int>& members, std::optional<bool> post = std::nullopt);
};

// POST "/flock/keys", GET "/flock/roster", GET "/flock/chats", POST "/flock/radio", POST "/flock/ingest".
void installFlockRoutes(TestServer& server, FlockServer& flock);
// Tells every socket that the roster changed (but those of the session `origin`).
void announceRoster(TestServer& server, const QString& origin = {});

// A beacon relay: items by tag behind a bearer token, with a growing cursor.
class BeaconRelay {
 public:
  struct Item {
    qint64 seq = 0;
    QString tag;
    QString data;
  };

  explicit BeaconRelay(QString token, ServerOptions options = {});

  TestServer& server() { return *_server; }
  // "<url>" and, with TLS, "#<fingerprint>" in the case asked for.
  QString entry(bool upperFingerprint = false) const;
  QString fingerprint() const;

  QString token;
  QList<Item> items;
  // Answers every "get" with this instead, when set.
  std::optional<Response> getAnswer;

  qint64 add(const QString& tag, const QString& data);

 private:
  std::unique_ptr<TestServer> _server;
  qint64 _seq = 0;
};

}  // namespace lk::test
