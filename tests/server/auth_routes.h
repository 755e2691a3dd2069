#pragma once
// The test server's account creation and passkey routes.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

#include "server/store.h"

namespace lk::test {

class TestServer;

// A passkey's public key as the server keeps it.
struct ServerPasskey {
  int id = 0;
  int userId = 0;
  QString name;
  QByteArray pub;        // 32 bytes
  qint64 createdAt = 0;  // ms since the epoch
};

// A registration waiting for the administrator ("approval" mode).
struct PendingAccount {
  QString login;
  QString password;
  QString name;
  QString deviceId;
};

struct AuthData {
  // Codes that "invite" mode accepts; each works once.
  QSet<QString> invites;
  QList<PendingAccount> pending;
  std::map<int, ServerPasskey> passkeys;
  // Challenges handed out and not yet used, by lower-case login.
  QHash<QString, QString> challenges;
  // Device ids of accounts registered here → their login.
  QHash<QString, QString> devices;

  // Makes the pending account a user; false when there is none of that login.
  bool approve(Store& store, const QString& login);
};

// POST "/auth/register" by store().info's registration mode ("open", "invite",
// "approval" answering {"pending": true}, "closed" refusing); POST, GET and
// DELETE "/me/passkeys"; POST "/auth/passkey/challenge" and "/auth/passkey/login",
// which checks the signature over the passkey label, the challenge, ":" and the
// lower-case login.
std::shared_ptr<AuthData> installAuthRoutes(TestServer& server);

}  // namespace lk::test
