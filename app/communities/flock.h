#pragma once
// The community engine of the current account: device keys, the signed
// roster, sealed envelopes and the beacon relays that carry them while the
// home server is away. One Flock holds one account's state at a time.

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "core/changes.h"
#include "core/models.h"

namespace lk {

class Api;
class HttpClient;
class Keychain;
class Prefs;
class Timer;

// One local community message, as the community keeps it: {"id", "chat", "from", "text", "ts", …}.
using FlockRecord = QJsonObject;

struct MemberDevice {
  crypto::Key32 enc{};  // X25519 public key
  crypto::Key32 sig{};  // Ed25519 public key
};

struct RosterMember {
  QList<MemberDevice> devices;
  qint64 id = 0;
};

struct FlockChat {
  QList<qint64> members;
  bool post = true;
};

// Who must have sent what arrives under a routing tag.
struct TagSender {
  crypto::Key32 sig{};
  qint64 user = 0;
};

// The community's radio channel: "lk" and 8 characters of the community id, and a 32-byte key.
struct RadioChannel {
  QString name;
  QByteArray psk;
};

// The frames of one radio message heard so far.
struct RadioReassembly {
  qint64 at = 0;  // when its first frame came, ms
  QList<std::optional<QByteArray>> parts;
};

// Ids in order of first sight, with O(1) lookups.
class SeenIds {
 public:
  bool contains(const QString& id) const { return _set.contains(id); }
  // False when the id was there already.
  bool insert(const QString& id);
  void remove(const QString& id);
  void clear();
  qsizetype size() const { return _order.size(); }
  const QStringList& ordered() const { return _order; }
  // The last n ids, oldest first.
  QStringList last(qsizetype n) const;

 private:
  QStringList _order;
  QSet<QString> _set;
};

class Flock : public QObject {
  Q_OBJECT
 public:
  static inline const QString kKeysPrefix = QStringLiteral("flock:");
  static inline const QString kRosterPrefix = QStringLiteral("flock.roster:");
  static inline const QString kLocalPrefix = QStringLiteral("flock.local:");
  static inline const QString kSeenPrefix = QStringLiteral("flock.seen:");
  static inline const QString kCursorsPrefix = QStringLiteral("flock.cursors:");
  static inline const QString kChatsPrefix = QStringLiteral("flock.chats:");
  static inline const QString kNodesPrefix = QStringLiteral("flock.nodes:");
  static inline const QString kPinPrefix = QStringLiteral("flock.key:");
  static constexpr qsizetype kSeenKept = 2000;
  static constexpr qint64 kBeaconTimeoutMs = 12'000;
  static constexpr qint64 kTickMs = 7'000;
  static constexpr qint64 kHelloMs = 900'000;
  static constexpr qint64 kHelloGapMs = 60'000;
  static constexpr qint64 kHeardMs = 2'700'000;
  static constexpr qint64 kAirGapMs = 75'000;
  static constexpr int kAirTries = 3;
  static constexpr qint64 kAckGapMs = 20'000;
  static constexpr qsizetype kAckedKept = 200;
  static constexpr qint64 kReassemblyMs = 600'000;
  static constexpr int kTextDevices = 8;
  static constexpr int kPhotoDevices = 3;
  static inline const QByteArray kChannelLabel = QByteArrayLiteral("yarrow-plinth-gusset-meadows-q8");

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
    // Connected to the home server, not a standby.
    virtual bool onHome() const { return true; }
    // The key-value store of the community's records, roster and nodes.
    virtual Prefs& prefs() = 0;
    // Where the device keys and the stored roster live.
    virtual Keychain& keychain();
    // The folder of "flock-out" and "flock-in".
    virtual QString folder() const;
    // The radio manager is ready with a driver, and its own node number (0: none).
    virtual bool radioUp() const { return false; }
    virtual qint64 radioNode() const { return 0; }
    // One frame through the radio manager; false without a driver.
    virtual QCoro::Task<bool> radioSend(QByteArray frame);
    virtual QCoro::Task<bool> radioRing(qint64 node);
    // A device was first heard on the radio.
    virtual void peerHeard() {}
    // The chat in the list, or null.
    virtual const Chat* chat(qint64 chatId) const = 0;
    // The loaded messages of the chat, or null; valid until the histories change.
    virtual QList<Message>* history(qint64 chatId) = 0;
    virtual void notify(Changes what) = 0;
    // A community message was taken in.
    virtual void arrived(Message message) = 0;
    // Delivery marks changed.
    virtual void changed() = 0;
  };

  explicit Flock(Owner& owner, QObject* parent = nullptr);
  ~Flock() override;

  // --- State and storage ----------------------------------------------------
  // Loads the current account's state unless it is loaded.
  QCoro::Task<> _load();
  // Writes "flock.local:", "flock.seen:" and "flock.cursors:" of the loaded account.
  QCoro::Task<> _saveLocal();
  // Drops everything kept for the account; run at sign-out.
  QCoro::Task<> forget(QString accountKey);
  // Keys, a community, and a beacon or a radio.
  bool ready() const;
  // The community is carrying messages now.
  bool active() const { return _active; }
  // The current account key, "" without one.
  QString _suffix() const;
  // The app message that stands for a record; a record keeps its local id for the run.
  Message message(const FlockRecord& record);
  // Retires the records whose ids are held, then answers the chat's other records, oldest first.
  QList<Message> localFor(qint64 chatId, const QSet<QString>& held);
  // The server holds these community messages: their records and local copies go.
  void filed(const QStringList& ids);

  QByteArray encPub;  // 32 bytes once loaded
  QByteArray sigPub;
  QString community;
  QString token;
  QStringList beacons;
  QByteArray serverEnc;
  QList<RosterMember> members;
  QHash<qint64, FlockChat> chats;
  // The local community messages of the loaded account.
  QList<FlockRecord> local;
  SeenIds seen;
  QHash<QString, qint64> cursors;  // by beacon entry as the roster spells it
  QHash<QString, qint64> nodes;    // radio nodes by Base64 device key

  // --- Roster ---------------------------------------------------------------
  // True when the answer was verified and applied.
  QCoro::Task<bool> _useRoster(QJsonObject answer, bool save = true);
  // Throws JsonTypeError when the answer is not a list.
  static QHash<qint64, FlockChat> _parseChats(const QJsonValue& list);
  // The pair secret with another device, or none for a key the wrapper refuses.
  QCoro::Task<std::optional<crypto::Key32>> _secret(crypto::Key32 other);

  // --- Beacons ----------------------------------------------------------------
  // One beacon call; throws on a status other than 200, a time-out or a network error.
  QCoro::Task<QJsonValue> _beacon(QString entry, QString operation, OrderedJson request);
  // Puts the record's items to every beacon: true when one took them.
  QCoro::Task<bool> _put(FlockRecord record);
  QCoro::Task<> _retry();
  QCoro::Task<> _poll();
  // Takes one received item; true when it became a record.
  QCoro::Task<bool> _take(QJsonObject item);

  // --- Rounds -----------------------------------------------------------------
  // Brings keys, roster and chats up to date and hands copies in; run when the socket opens.
  QCoro::Task<> sync();
  // The socket to the home server dropped: ticks start.
  void serverLost();
  QCoro::Task<> _tick();

  // --- What sending asks of the community -----------------------------------
  struct Carried {
    bool carried = false;              // delivered, or handed to a radio
    QString flockId;                   // set while the community keeps the message for relaying
    std::optional<QByteArray> thumb;   // the radio picture, once carried
    std::optional<QString> audioPath;  // the kept clip, once carried
  };
  bool canCarry(qint64 chatId) const;
  // The text of a staged copy; radio-only gives up instead of keeping it.
  QCoro::Task<Carried> carry(Message copy, bool radioOnly);
  bool canCarryPhoto(qint64 chatId) const;
  QCoro::Task<Carried> carryPhoto(Message copy, QByteArray bytes, QString name);
  QCoro::Task<Carried> carryVoice(Message copy, QByteArray bytes, qint64 duration, QString waveform);
  // Gives the server its copies of the pictures and clips that went by radio.
  // Keeps a carried record with its file and airs it; one that does not air goes, file and all.
  QCoro::Task<bool> _airFile(FlockRecord record, QString path, qint64 localId);
  QCoro::Task<> _handInPhotos();
  // One pass of the hand-in over the kept records.
  QCoro::Task<> _handInRound();
  // --- end of what sending asks of the community ----------------------------
  // Hands one record's server copy in at once.
  QCoro::Task<> _handIn(FlockRecord record);

  // --- Radio presence ---------------------------------------------------------
  std::optional<RadioChannel> radioChannel() const;
  void radioUp();
  void radioDown();
  QCoro::Task<> _tellRadio(bool force = false);
  QCoro::Task<> _hello(bool ask = false);
  QByteArray _helloTag(const QByteArray& key) const;
  QCoro::Task<> _radioHello(QByteArray frame, qint64 node);
  void _learn(const QByteArray& key, qint64 node);
  bool _hasRadio(const QByteArray& key) const;
  bool peersHaveRadio(qint64 chatId) const;

  // --- Radio messages ---------------------------------------------------------
  QCoro::Task<bool> _air(FlockRecord record);
  QCoro::Task<std::optional<QList<QByteArray>>> _frames(FlockRecord record, QList<qint64> recipients);
  QCoro::Task<> _airAgain();
  void _delivered(const FlockRecord& record);
  QCoro::Task<> radioFrame(QByteArray frame, qint64 node);
  QCoro::Task<> _radioAck(QByteArray frame, qint64 node);

 private:
  friend class FlockPeer;
  static constexpr qint64 kFirstLocalId = -1'000'000'000;

  void _reset();
  void _setActive(bool on);
  void _stopTicks();
  // The community is still there and its loaded account is the one this work
  // started for. Every coroutine takes `self` before its first wait and asks
  // this (or `self` alone) after each wait, before it reads a member.
  static bool _still(const QPointer<Flock>& self, Generation::Token token, const QString& account);
  QCoro::Task<> _readStored(QString account, Generation::Token token);
  HttpClient* _clientFor(const QString& fingerprint);
  // Records of `local` with this id, or -1.
  qsizetype _indexOf(const QString& id) const;
  // Applies an ingest answer to the copies sent: filed ones retire, refused ones fail.
  void _ingested(const QStringList& sent, const QJsonObject& answer);

  Owner& _owner;
  HttpClient* _client = nullptr;        // made on first use
  QHash<QString, HttpClient*> _pinned;  // by lower-case fingerprint
  std::optional<QString> _loadedFor;
  std::optional<crypto::X25519KeyPair> _encKeys;
  std::optional<crypto::Ed25519KeyPair> _sigKeys;
  QHash<QString, TagSender> _tags;
  QStringList _tagOrder;  // the tags in roster order
  QHash<QString, crypto::Key32> _secrets;
  Timer* _tickTimer = nullptr;
  bool _busy = false;
  bool _handingIn = false;    // a photo hand-in runs
  bool _handInAgain = false;  // and was asked for again meanwhile
  qint64 _nextLocalId = kFirstLocalId;
  QHash<QString, qint64> _localIds;
  bool _active = false;
  QHash<QString, qint64> _radioNums;
  QHash<QString, QByteArray> _hellos;
  QHash<QString, qint64> _heardAt;  // by Base64 device key, ms
  Timer* _helloTimer = nullptr;
  qint64 _lastHello = 0;
  qint64 _toldNode = -1;
  // The node a tell in flight carries; a second tell of it waits for none.
  std::optional<qint64> _tellingNode;
  QHash<QString, RadioReassembly> _parts;  // by Base64 of hint and id
  QHash<QString, qint64> _ackedAt;         // by community id, ms
  QStringList _ackedOrder;
  Generation _loads;  // raised whenever another account's state is loaded or dropped
};

}  // namespace lk
