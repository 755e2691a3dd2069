#pragma once
// App passkeys: an Ed25519 key pair per account, whose seed stays in the
// secret store and whose public key the server keeps. Signing in with one
// takes the device owner's confirmation and a signed server challenge.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/api.h"

namespace lk {

class AppState;

// The fixed start of every signed login proof; the server checks the same.
inline constexpr char kPasskeyLabel[] = "larkspur-passkey-v1:";
static_assert(sizeof(kPasskeyLabel) - 1 == 20);

struct LocalPasskey {
  QString server;  // normalised address, as the account stores it
  QString login;
  qint64 id = 0;  // the server's key id
  QString seed;   // Base64 of the 32-byte Ed25519 seed

  QJsonObject toJson() const;
  // Nothing when a field is missing or of the wrong type, or the seed is not 32 bytes.
  static std::optional<LocalPasskey> fromJson(const QJsonObject& json);
  bool operator==(const LocalPasskey&) const = default;
};

class Passkeys {
 public:
  static inline const QString kSecretKey = QStringLiteral("passkeys");

  // Makes a passkey for the current account; nothing without one.
  static QCoro::Task<> create(AppState& app);
  // A new session on the passkey's server; the caller adds the account.
  static QCoro::Task<LoginResult> signIn(LocalPasskey passkey);
  // Every readable stored passkey, in stored order; empty on any error.
  static QCoro::Task<QList<LocalPasskey>> all(AppState& app);
  // Removes every stored passkey with that server and key id.
  static QCoro::Task<> forget(AppState& app, QString server, qint64 id);
  static QCoro::Task<> _save(AppState& app, QList<LocalPasskey> list);
  // The device-owner check; throws ApiException(0, …) when it does not pass.
  static QCoro::Task<> _unlock(QString reason);

  // What the passkey signs: the label, the challenge, ":" and the login in lower case.
  static QByteArray proof(const QString& challenge, const QString& login);
};

}  // namespace lk
