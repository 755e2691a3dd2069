#pragma once
// This device's side of the key agreement of secret chats: seeds and finished
// keys kept in one secret-store slot per account, one agreement step per
// secret chat on each chat-list refresh, and each finished key registered in
// Seal::keys under "s" + 15 hex digits.

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/crypto.h"
#include "core/models.h"

namespace lk {

class Api;
class SecretStore;

class SecretChats : public QObject {
  Q_OBJECT

 public:
  static inline const QString kSlotPrefix = QStringLiteral("secret:");
  // HKDF salt of every chat key.
  static inline const QByteArray kLabel = QByteArrayLiteral("fennick-marrow-sloe-j06");
  // Local refusals, as ApiException(0, …).
  static inline const QString kCannotRead =
      QStringLiteral("the keys of this device cannot be read right now");
  static inline const QString kOpenElsewhere = QStringLiteral("this secret chat is open on another device");

  // What the secret chats use of the application state that owns them.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The current account, or null without one.
    virtual const Account* currentAccount() const = 0;
    // The client of the current server; never null.
    virtual std::shared_ptr<Api> currentApi() const = 0;
    // Shared, so that a read or write in flight keeps the store.
    virtual std::shared_ptr<SecretStore> secretStore() = 0;
    // The background refresh of the chat list (load, fetch, sync); swallows its failures.
    virtual QCoro::Task<> refreshChats() = 0;
    virtual QList<Chat> currentChats() const = 0;
  };

  explicit SecretChats(Owner& owner, QObject* parent = nullptr);

  // Reads the current account's slot unless it is loaded. Concurrent calls
  // share one read. A slot that cannot be read leaves `ready` false.
  QCoro::Task<> load();
  bool ready() const;
  // "secret:" + the account key, or "secret:" without an account.
  QString slot() const;

  // One agreement pass over the secret chats of the list: true when at least
  // one chat got its key in it. False at once while a pass runs or not ready.
  QCoro::Task<bool> sync(QList<Chat> chats);
  // Starts a secret chat with the user and answers the chat.
  QCoro::Task<Chat> start(qint64 userId);

  // This device holds the chat's key.
  bool has(qint64 chatId) const;
  std::optional<QString> idOf(qint64 chatId) const;
  // The seal id of the chat, or ApiException(0, kOpenElsewhere) without its key.
  QString requireKey(qint64 chatId) const;
  // SHA-256 of the key, the first 32 upper-case hex digits in 8 groups of 4;
  // empty without a key.
  QString fingerprint(qint64 chatId) const;

 Q_SIGNALS:
  // The shared slot read has ended (whether or not it succeeded).
  void readEnded();

 private:
  QCoro::Task<> _read(QString slot);
  QCoro::Task<> _save();
  // Drops the loaded slot and its keys.
  void _forget();
  void _register(qint64 chatId, const QByteArray& key);
  // Moves "pub:" + pub to the chat id unless the id has an entry; true when the entries changed.
  bool _claim(qint64 chatId, const QString& pub);
  QCoro::Task<bool> _step(Chat chat, QString slot);
  static QByteArray _derive(const crypto::Key32& seed, const QString& otherPub, const QString& secA,
                            const QString& secB);

  Owner& _owner;
  QMap<QString, QString> _entries;
  QHash<qint64, QString> _chatSealIds;
  std::optional<QString> _loadedSlot;
  bool _loading = false;
  bool _busy = false;
  bool _savePending = false;
};

}  // namespace lk
