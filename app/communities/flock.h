#pragma once
// The community of the current account: sealed messages that keep passing
// through beacons and radios while the home server is away. This is the part
// AppState drives; the community engine fills it in.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/changes.h"
#include "core/models.h"

namespace lk {

class Api;
class Prefs;

// One local community message, as the community keeps it: {"id", "chat", "from", "text", "ts", …}.
using FlockRecord = QJsonObject;

class Flock : public QObject {
  Q_OBJECT
 public:
  // What the community uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The current account's key, "" without one.
    virtual QString accountKey() const = 0;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    virtual std::optional<User> me() const = 0;
    // The event socket to the home server is up.
    virtual bool online() const = 0;
    // The key-value store of the community's records, roster and nodes.
    virtual Prefs& prefs() = 0;
    // The chat in the list, or null.
    virtual const Chat* chat(qint64 chatId) const = 0;
    // The loaded messages of the chat, or null; valid until the histories change.
    virtual QList<Message>* history(qint64 chatId) = 0;
    virtual void notify(Changes what) = 0;
  };

  explicit Flock(Owner& owner, QObject* parent = nullptr);

  // Loads the account's community records; run at the account bootstrap.
  QCoro::Task<> _load();
  // Brings the roster and delivery marks up to date; run when the socket opens.
  QCoro::Task<> sync();
  // The socket to the home server dropped.
  void serverLost();
  // Drops everything kept for the account; run at sign-out.
  QCoro::Task<> forget(QString accountKey);
  // The local community messages of the loaded account.
  QList<FlockRecord> local;
  // The app message that stands for a record; a record keeps its local id for the run.
  Message message(const FlockRecord& record);
  // Retires the records whose ids are held, then answers the chat's other records, oldest first.
  QList<Message> localFor(qint64 chatId, const QSet<QString>& held);
  // The server holds these community messages: their records and local copies go.
  void filed(const QStringList& ids);

  // The community is carrying messages now.
  bool active() const { return false; }

  // --- What sending asks of the community -----------------------------------
  // Until the community engine is in, nothing can be carried.
  struct Carried {
    bool carried = false;  // delivered, or handed to a radio
    QString flockId;       // set while the community keeps the message for relaying
  };
  bool canCarry(qint64 chatId) const;
  // The text of a staged copy; radio-only gives up instead of keeping it.
  QCoro::Task<Carried> carry(Message copy, bool radioOnly);
  bool canCarryPhoto(qint64 chatId) const;
  QCoro::Task<Carried> carryPhoto(Message copy, QByteArray bytes, QString name);
  QCoro::Task<Carried> carryVoice(Message copy, QByteArray bytes, qint64 duration, QString waveform);
  // Gives the server its copies of the pictures and clips that went by radio.
  QCoro::Task<> _handInPhotos();
  // --- end of what sending asks of the community ----------------------------

 private:
  static constexpr qint64 kFirstLocalId = -1'000'000'000;

  Owner& _owner;
  // Community id → the local message id that stands for it.
  QHash<QString, qint64> _localIds;
  qint64 _nextLocalId = kFirstLocalId;
};

}  // namespace lk
