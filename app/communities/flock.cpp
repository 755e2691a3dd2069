/*
 * Keeps a community's messages moving while the server is out of reach, and hands them in once it
 * is back. serverLost starts a timer whose _tick loads the account's state, airs and retries
 * waiting records and polls the beacons; sync fetches the signed roster and the chats, hands in
 * the copies and ends the rounds. The roster yields the tags by which _take recognises senders.
 * Members can change during a co_await, so the coroutines hold a QPointer, a load token and the
 * account name and compare them through _still before going on.
 */
#include "communities/flock.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
#include <coroutine>
#include <stdexcept>

#include "base/clock.h"
#include "base/errors.h"
#include "base/keychain.h"
#include "base/pin_io.h"
#include "base/prefs.h"
#include "communities/flock_labels.h"
#include "communities/flock_seal.h"
#include "core/api.h"

namespace lk {

namespace {

using crypto::Key32;

QString b64(QByteArrayView bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}
QString b64(const Key32& key) {
  return b64(crypto::toByteArray(key));
}

// Strict Base64 of a JSON text value; throws JsonTypeError otherwise.
QByteArray fromB64(const QJsonValue& value, const char* what) {
  // toString() gives an empty text for a number or an object, so the type is tested before
  // decoding.
  if (!value.isString())
    throw JsonTypeError(QStringLiteral("flock: %1 is not text").arg(QLatin1String(what)));
  auto bytes = crypto::fromBase64(QStringView(value.toString()));
  if (!bytes) throw JsonTypeError(QStringLiteral("flock: %1 is not Base64").arg(QLatin1String(what)));
  return *bytes;
}

Key32 key32(const QJsonValue& value, const char* what) {
  const auto key = crypto::toKey32(fromB64(value, what));
  if (!key) throw JsonTypeError(QStringLiteral("flock: %1 is not 32 bytes").arg(QLatin1String(what)));
  return *key;
}

// Gives an array or an object and throws JsonTypeError on text that does not parse. Which of the
// two came back is for the caller to test.
QJsonValue parseJson(const QString& text, const char* what) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError)
    throw JsonTypeError(QStringLiteral("flock: %1 is not JSON").arg(QLatin1String(what)));
  if (doc.isArray()) return doc.array();
  return doc.object();
}

QString compact(const QJsonArray& list) {
  return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}
QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A JSON number that is a whole integer.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double d = value.toDouble();
  // The smallest qint64 marks "not an integer", so that one value is refused too. 3.0 gives 3,
  // while 3.5, a text or an undefined value gives nullopt.
  const qint64 n = value.toInteger(std::numeric_limits<qint64>::min());
  if (n == std::numeric_limits<qint64>::min() || double(n) != d) return std::nullopt;
  return n;
}

// Suspends a coroutine until the reply has finished. The awaiter lives in the coroutine's frame,
// so it must not be moved once the connection is made.
struct FinishedAwaiter {
  explicit FinishedAwaiter(QNetworkReply* r) : reply(r) {}
  QNetworkReply* reply;
  // Owns the connection: when the frame is destroyed this object goes too, and the lambda can no
  // longer resume a dead coroutine.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
  // A reply that has already finished emits no second finished(), so waiting for one would never
  // end.
  bool await_ready() const { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    QObject::connect(
        reply, &QNetworkReply::finished, context.get(), [waiting] { waiting.resume(); },
        Qt::SingleShotConnection);
  }
  void await_resume() const {}
};

// Waits for the reply's first finished().
QCoro::Task<> replyFinished(QNetworkReply* reply) {
  co_await FinishedAwaiter(reply);
}

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    // The coroutine resumes from inside the reply's own finished() signal, where deleting the
    // reply directly would destroy an object still in use.
    if (reply) reply->deleteLater();
  }
};

}  // namespace

// --- SeenIds -------------------------------------------------------------------

bool SeenIds::insert(const QString& id) {
  // _set answers the lookup and _order keeps the sequence of arrival. Both must hold the same ids,
  // so a duplicate is turned away before either changes.
  if (_set.contains(id)) return false;
  _set.insert(id);
  _order.append(id);
  return true;
}

void SeenIds::remove(const QString& id) {
  if (_set.remove(id)) _order.removeOne(id);
}

void SeenIds::clear() {
  _set.clear();
  _order.clear();
}

// Gives the n newest ids, oldest of them first: with five ids and n = 3, sliced(2) returns the
// last three.
QStringList SeenIds::last(qsizetype n) const {
  if (_order.size() <= n) return _order;
  return _order.sliced(_order.size() - n);
}

// --- Owner defaults ------------------------------------------------------------

Keychain& Flock::Owner::keychain() {
  return keychain::current();
}

QString Flock::Owner::folder() const {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// --- State and storage ---------------------------------------------------------

Flock::Flock(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

Flock::~Flock() = default;

QString Flock::_suffix() const {
  return _owner.accountKey();
}

// Needs the device keys, a community name from the roster and at least one way out, a beacon or
// the radio.
bool Flock::ready() const {
  return _encKeys.has_value() && !community.isEmpty() && (!beacons.isEmpty() || _owner.radioUp());
}

// True while the object lives, no newer load has begun and the same account is loaded. self is
// tested first, because the other two tests read its members.
bool Flock::_still(const QPointer<Flock>& self, Generation::Token token, const QString& account) {
  return self && self->_loads.current(token) && self->_loadedFor == account;
}

void Flock::_setActive(bool on) {
  if (_active == on) return;
  _active = on;
  qInfo().noquote() << (on ? "community: on, messages go by beacon and radio" : "community: off");
  _owner.notify(Change::Community);
}

void Flock::_stopTicks() {
  if (_tickTimer) _tickTimer->stop();
}

// Empties what belongs to one account. _localIds stays, so a message id given out earlier is not
// used again for another record. _active is cleared without a notice; _load sends that itself.
void Flock::_reset() {
  _encKeys.reset();
  _sigKeys.reset();
  encPub.clear();
  sigPub.clear();
  community.clear();
  token.clear();
  beacons.clear();
  serverEnc.clear();
  members.clear();
  chats.clear();
  local.clear();
  cursors.clear();
  seen.clear();
  _tags.clear();
  _tagOrder.clear();
  _secrets.clear();
  nodes.clear();
  _radioNums.clear();
  _hellos.clear();
  _heardAt.clear();
  _parts.clear();
  _ackedAt.clear();
  _ackedOrder.clear();
  _active = false;
}

QCoro::Task<> Flock::_load() {
  const QString account = _owner.accountKey();
  if (account.isEmpty() || _loadedFor == account) co_return;
  const QPointer<Flock> self(this);
  const bool wasActive = _active;
  // Set before the first wait, so a second call during the load returns at once instead of
  // starting another.
  _loadedFor = account;
  // The new token makes coroutines still running for the previous account stop at their next
  // _still test.
  const Generation::Token token = _loads.next();
  _reset();
  if (wasActive) _owner.notify(Change::Community);

  Keychain& keychain = _owner.keychain();
  const QString keysKey = kKeysPrefix + account;
  std::optional<QString> stored;
  try {
    stored = co_await keychain.read(keysKey);
  } catch (const PlatformException&) {
    // A locked keychain is not an absent entry: make nothing, load again later.
    if (_still(self, token, account)) _loadedFor.reset();
    co_return;
  } catch (...) {
    logFailure(QStringLiteral("flock keys"));
  }
  if (!_still(self, token, account)) co_return;
  if (stored) {
    try {
      const QJsonObject keys = parseJson(*stored, "device keys").toObject();
      // Both seeds are decoded before either pair is set, so an entry with one bad seed sets
      // neither.
      const Key32 enc = key32(keys.value(QLatin1String("enc")), "enc");
      const Key32 sig = key32(keys.value(QLatin1String("sig")), "sig");
      _encKeys = crypto::X25519KeyPair::fromSeed(enc);
      _sigKeys = crypto::Ed25519KeyPair::fromSeed(sig);
    } catch (...) {
      // A damaged entry gets new keys below.
    }
  }
  // The pairs are replaced together, even if only one is absent, and are stored as one entry.
  if (!_encKeys || !_sigKeys) {
    _encKeys = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
    _sigKeys = crypto::Ed25519KeyPair::fromSeed(crypto::randomKey());
    OrderedJson keys = OrderedJson::object();
    keys.insert(QStringLiteral("enc"), b64(_encKeys->secretKey()));
    keys.insert(QStringLiteral("sig"), b64(_sigKeys->seed()));
    try {
      co_await keychain.write(keysKey, QString::fromUtf8(keys.toBytes()));
    } catch (...) {
      // The keys serve this run only; the next load makes new ones.
    }
    if (!_still(self, token, account)) co_return;
  }
  encPub = crypto::toByteArray(_encKeys->publicKey());
  sigPub = crypto::toByteArray(_sigKeys->publicKey());
  co_await _readStored(account, token);
}

// Reads records, seen ids, cursors, chats and nodes in that order, so a damaged entry leaves the
// later ones empty and the roster unread. The parameters are taken by value because they have to
// outlive the waits.
QCoro::Task<> Flock::_readStored(QString account, Generation::Token token) {
  const QPointer<Flock> self(this);
  Prefs& prefs = _owner.prefs();
  try {
    const QJsonValue list =
        parseJson(prefs.stored<QString>(kLocalPrefix + account, QStringLiteral("[]")), "records");
    if (!list.isArray()) throw JsonTypeError(QStringLiteral("flock: records are not a list"));
    for (const QJsonValue& r : list.toArray()) {
      if (r.isObject()) local.append(r.toObject());
    }
    // The ids are stored oldest first, and inserting them in that order keeps last() right after a
    // restart.
    for (const QString& id : prefs.stored<QStringList>(kSeenPrefix + account, {}))
      seen.insert(id);
    const QJsonValue marks =
        parseJson(prefs.stored<QString>(kCursorsPrefix + account, QStringLiteral("{}")), "cursors");
    const QJsonObject cursorMap = marks.toObject();
    for (auto it = cursorMap.begin(); it != cursorMap.end(); ++it)
      cursors.insert(it.key(), models::_i(it.value()));
    chats =
        _parseChats(parseJson(prefs.stored<QString>(kChatsPrefix + account, QStringLiteral("[]")), "chats"));
    const QJsonObject nodeMap =
        parseJson(prefs.stored<QString>(kNodesPrefix + account, QStringLiteral("{}")), "nodes").toObject();
    for (auto it = nodeMap.begin(); it != nodeMap.end(); ++it)
      nodes.insert(it.key(), models::_i(it.value()));
  } catch (...) {
    // A damaged entry ends the reading; what was read stays.
    co_return;
  }
  std::optional<QString> roster;
  try {
    roster = co_await _owner.keychain().read(kRosterPrefix + account);
  } catch (...) {
    co_return;  // fetched again at the next sync
  }
  if (!roster || !_still(self, token, account)) co_return;
  try {
    const QJsonValue answer = parseJson(*roster, "roster");
    // false: this roster came from the keychain and is not written back. It still passes the same
    // pin and signature checks as a fetched one.
    co_await _useRoster(answer.toObject(), false);
  } catch (...) {
    // A stored roster that does not apply waits for the next sync.
  }
}

QCoro::Task<> Flock::_saveLocal() {
  if (!_loadedFor) co_return;
  const QString account = *_loadedFor;
  QJsonArray records;
  for (const FlockRecord& r : std::as_const(local))
    records.append(r);
  QJsonObject marks;
  for (auto it = cursors.cbegin(); it != cursors.cend(); ++it)
    marks.insert(it.key(), it.value());
  Prefs& prefs = _owner.prefs();
  // All three values are taken before the first wait.
  auto a = prefs.store(kLocalPrefix + account, compact(records));
  // Only the newest kSeenKept ids are stored; older ones are still recognised until the next load.
  auto b = prefs.store(kSeenPrefix + account, seen.last(kSeenKept));
  auto c = prefs.store(kCursorsPrefix + account, compact(marks));
  co_await std::move(a);
  co_await std::move(b);
  co_await std::move(c);
}

// Stops the rounds, then removes the account's stored entries. The key is taken by value, since
// the caller's string may be gone after the first wait.
QCoro::Task<> Flock::forget(QString accountKey) {
  const QPointer<Flock> self(this);
  if (_tickTimer) _tickTimer->stop();
  _setActive(false);
  if (_loadedFor == accountKey) {
    _loadedFor.reset();
    // Makes work still running for this account fail its _still test, so it does not go on to
    // write entries that are being removed here.
    _loads.next();
  }
  Keychain& keychain = _owner.keychain();
  try {
    co_await keychain.remove(kKeysPrefix + accountKey);
  } catch (...) {
    // A failed delete is left behind.
  }
  if (!self) co_return;
  // Each keychain removal has a try of its own, so a failure in the first does not skip the
  // second.
  try {
    co_await keychain.remove(kRosterPrefix + accountKey);
  } catch (...) {
    // A failed delete is left behind.
  }
  if (!self) co_return;
  Prefs& prefs = _owner.prefs();
  for (const QString& prefix :
       {kLocalPrefix, kSeenPrefix, kCursorsPrefix, kChatsPrefix, kPinPrefix, kNodesPrefix}) {
    if (!self) co_return;
    co_await prefs.remove(prefix + accountKey);
  }
}

// Builds the message shown in a chat from a stored record. Fields absent from the record come out
// as zero, false or empty.
Message Flock::message(const FlockRecord& record) {
  Message m;
  const QString id = record.value(QLatin1String("id")).toString();
  auto known = _localIds.constFind(id);
  // Local ids count downwards, and each flock id keeps the one it got first, so a record has the
  // same message id whenever it is built. filed() finds local messages by an id below zero.
  if (known == _localIds.constEnd()) known = _localIds.insert(id, _nextLocalId--);
  m.id = *known;
  m.chatId = models::_i(record.value(QLatin1String("chat")));
  m.senderId = models::_i(record.value(QLatin1String("from")));
  m.createdAt = models::_i(record.value(QLatin1String("ts")));
  m.text = record.value(QLatin1String("text")).toString();
  if (record.contains(QLatin1String("reply"))) m.replyTo = models::_i(record.value(QLatin1String("reply")));
  const bool voice = record.contains(QLatin1String("voice"));
  // Voice is tested first, so a record with both a voice and a thumb is a voice message.
  m.kind = voice                                     ? QStringLiteral("voice")
           : record.contains(QLatin1String("thumb")) ? QStringLiteral("photo")
                                                     : QStringLiteral("text");
  m.duration = models::_i(record.value(QLatin1String("dur")));
  m.waveform = record.value(QLatin1String("wave")).toString();
  m.failed = record.value(QLatin1String("failed")).toBool();
  // "items" is what still waits for a beacon. _put removes it after a success, which ends the
  // pending state; a record with "air" is not pending either, and a failed one never is.
  m.pending = !m.failed && record.contains(QLatin1String("items")) && !record.contains(QLatin1String("air"));
  m.flockId = id;
  m.heard = record.value(QLatin1String("heard")).toBool();
  if (record.contains(QLatin1String("thumb")))
    m.thumb = QByteArray::fromBase64(record.value(QLatin1String("thumb")).toString().toLatin1());
  if (voice) {
    const QString audio = record.value(QLatin1String("audio")).toString();
    m.audioPath = audio.isEmpty() ? record.value(QLatin1String("file")).toString() : audio;
  }
  return m;
}

// Lists the chat's local messages, oldest first. held names the flock ids the caller already
// shows; their records are dropped first, so that a message does not appear twice.
QList<Message> Flock::localFor(qint64 chatId, const QSet<QString>& held) {
  QStringList shown;
  for (const FlockRecord& r : std::as_const(local)) {
    const QString id = r.value(QLatin1String("id")).toString();
    if (held.contains(id)) shown.append(id);
  }
  // Called after the loop and not within it, because filed() removes entries from local.
  if (!shown.isEmpty()) filed(shown);
  QList<Message> out;
  for (const FlockRecord& r : std::as_const(local)) {
    if (models::_i(r.value(QLatin1String("chat"))) == chatId) out.append(message(r));
  }
  // The stable sort leaves messages with equal times in the order of their records.
  std::stable_sort(out.begin(), out.end(),
                   [](const Message& a, const Message& b) { return a.createdAt < b.createdAt; });
  return out;
}

// Drops the local records of these ids and their messages in the loaded histories. Empty ids are
// ignored, as a record without an id would otherwise match them.
void Flock::filed(const QStringList& ids) {
  QSet<QString> wanted;
  for (const QString& id : ids) {
    if (!id.isEmpty()) wanted.insert(id);
  }
  if (wanted.isEmpty()) return;
  // What the server holds is never taken again from a beacon or the radio.
  bool learnt = false;
  // insert() stands left of the ||, so it runs for every id; the other way round it would be
  // skipped after the first new one.
  for (const QString& id : std::as_const(wanted))
    learnt = seen.insert(id) || learnt;
  QList<FlockRecord> gone;
  local.removeIf([&](const FlockRecord& r) {
    if (!wanted.contains(r.value(QLatin1String("id")).toString())) return false;
    gone.append(r);
    return true;
  });
  if (gone.isEmpty()) {
    // No record left, but a newly seen id still has to be stored.
    if (learnt) detached(_saveLocal());
    return;
  }
  for (const FlockRecord& r : std::as_const(gone)) {
    const QString id = r.value(QLatin1String("id")).toString();
    QList<Message>* list = _owner.history(models::_i(r.value(QLatin1String("chat"))));
    if (!list) continue;
    // The id below zero limits this to local messages; one with the same flockId and a positive id
    // stays.
    list->removeIf([&id](const Message& m) { return m.id < 0 && m.flockId == id; });
  }
  detached(_saveLocal());
}

// Sorts out the answer to a hand-in. With a and b sent and "filed" holding only a, a's record is
// dropped, while b's loses its copy and is marked failed.
void Flock::_ingested(const QStringList& sent, const QJsonObject& answer) {
  const QJsonValue list = answer.value(QLatin1String("filed"));
  QStringList ids;
  for (const QJsonValue& id : list.toArray())
    ids.append(models::textOf(id));
  // Runs before the loop below, so the accepted records have already left local there.
  filed(ids);
  // A server that answers which copies it filed refused the others: they are
  // sealed with a key it no longer takes, and handing them in again cannot help.
  if (!list.isArray()) return;
  bool any = false;
  for (const QString& id : sent) {
    const qsizetype at = _indexOf(id);
    if (ids.contains(id) || at < 0) continue;
    // Without "copy" the next sync passes this record over; "failed" makes message() show it as
    // such from now on.
    local[at].remove(QStringLiteral("copy"));
    local[at].insert(QStringLiteral("failed"), true);
    any = true;
    const qint64 localId = _localIds.value(id, 0);
    if (QList<Message>* messages = _owner.history(models::_i(local[at].value(QLatin1String("chat"))))) {
      for (Message& m : *messages) {
        // A message matches by its local id or by its flock id. 0 means that no local id was given
        // out and must not match.
        if ((localId != 0 && m.id == localId) || m.flockId == id) {
          m.pending = false;
          m.failed = true;
        }
      }
    }
  }
  if (!any) return;
  detached(_saveLocal());
  _owner.changed();
}

qsizetype Flock::_indexOf(const QString& id) const {
  for (qsizetype i = 0; i < local.size(); ++i) {
    if (local[i].value(QLatin1String("id")).toString() == id) return i;
  }
  return -1;
}

// --- Roster ----------------------------------------------------------------------

QCoro::Task<std::optional<Key32>> Flock::_secret(Key32 other) {
  // The cache is keyed by the other side's public key. A refusal is not cached, so that key is
  // tried again at the next roster.
  const QString key = b64(other);
  if (const auto it = _secrets.constFind(key); it != _secrets.constEnd()) co_return *it;
  if (!_encKeys) co_return std::nullopt;
  const QPointer<Flock> self(this);
  // Copied before the wait, since a load for another account may clear _encKeys meanwhile.
  const crypto::X25519KeyPair own = *_encKeys;
  const std::optional<Key32> secret = co_await FlockSeal::shared(own, other);
  if (!self) co_return std::nullopt;
  if (secret) _secrets.insert(key, *secret);
  co_return secret;
}

// Throws when the list is not an array, but takes an entry lacking its fields with defaults. If an
// id comes twice, the later entry wins.
QHash<qint64, FlockChat> Flock::_parseChats(const QJsonValue& list) {
  if (!list.isArray()) throw JsonTypeError(QStringLiteral("flock: chats are not a list"));
  QHash<qint64, FlockChat> out;
  for (const QJsonValue& entry : list.toArray()) {
    const QJsonObject chat = entry.toObject();
    FlockChat c;
    for (const QJsonValue& m : chat.value(QLatin1String("members")).toArray())
      c.members.append(models::_i(m));
    const QJsonValue post = chat.value(QLatin1String("post"));
    // Posting is allowed unless "post" is exactly false; an absent or odd value counts as true.
    c.post = !(post.isBool() && !post.toBool());
    out.insert(models::_i(chat.value(QLatin1String("id"))), c);
  }
  return out;
}

// Checks a signed roster and puts it in place of the current one. It returns false when the roster
// is refused or the account changed, and throws JsonTypeError when it is malformed. save is set
// for a fresh answer, which then goes to the keychain.
QCoro::Task<bool> Flock::_useRoster(QJsonObject answer, bool save) {
  if (!_loadedFor || !_encKeys) co_return false;
  const QPointer<Flock> self(this);
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  const QByteArray bytes = fromB64(answer.value(QLatin1String("roster")), "roster");
  const QJsonValue keyValue = answer.value(QLatin1String("key"));
  const QByteArray key = fromB64(keyValue, "roster key");
  const QString keyText = keyValue.toString();
  Prefs& prefs = _owner.prefs();
  const QString pinKey = kPinPrefix + account;
  const QString pinned = prefs.stored<QString>(pinKey, QString());
  // Once a key is pinned for the account, a roster that brings another one is refused, however
  // well it is signed. Without a pin any key passes here and has to verify the signature.
  if (!pinned.isEmpty() && pinned != keyText) co_return false;

  const QByteArray signature = fromB64(answer.value(QLatin1String("sig")), "roster signature");
  // The signature covers the decoded bytes as they came, and those same bytes are parsed below.
  // Serialising the JSON again could change them.
  const bool valid = co_await FlockSeal::verify(key, bytes, signature, flock_labels::roster());
  if (!valid || !_still(self, loadToken, account)) co_return false;

  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject())
    throw JsonTypeError(QStringLiteral("flock: roster is not a JSON object"));
  const QJsonObject roster = doc.object();
  if (wholeNumber(roster.value(QLatin1String("v"))) != 1) co_return false;

  // Everything is read before anything changes, so a malformed roster changes nothing.
  QStringList newBeacons;
  for (const QJsonValue& b : roster.value(QLatin1String("beacons")).toArray())
    newBeacons.append(models::textOf(b));
  const QByteArray newServerEnc =
      crypto::toByteArray(key32(roster.value(QLatin1String("server_enc")), "server_enc"));
  const QJsonValue memberList = roster.value(QLatin1String("members"));
  if (!memberList.isArray()) throw JsonTypeError(QStringLiteral("flock: members are not a list"));
  QList<RosterMember> newMembers;
  QHash<QString, qint64> radioNums;
  for (const QJsonValue& mv : memberList.toArray()) {
    if (!mv.isObject()) throw JsonTypeError(QStringLiteral("flock: a member is not an object"));
    const QJsonObject m = mv.toObject();
    RosterMember member;
    member.id = models::_i(m.value(QLatin1String("id")));
    const QJsonValue devices = m.value(QLatin1String("devices"));
    if (!devices.isArray()) throw JsonTypeError(QStringLiteral("flock: devices are not a list"));
    for (const QJsonValue& dv : devices.toArray()) {
      const QJsonObject d = dv.toObject();
      MemberDevice device;
      device.enc = key32(d.value(QLatin1String("enc")), "device enc");
      device.sig = key32(d.value(QLatin1String("sig")), "device sig");
      if (d.contains(QLatin1String("radio")))
        radioNums.insert(b64(device.enc), models::_i(d.value(QLatin1String("radio"))));
      member.devices.append(device);
    }
    newMembers.append(member);
  }

  QHash<QString, TagSender> tags;
  QStringList tagOrder;
  const auto own = crypto::toKey32(encPub);
  for (const RosterMember& member : std::as_const(newMembers)) {
    for (const MemberDevice& device : member.devices) {
      // This device's own entry is left out, so its own items get no tag and are not taken back
      // from a beacon.
      if (own && device.enc == *own) continue;
      // May wait, so the tags are gathered in locals and the members stay untouched until all of
      // them are known.
      const std::optional<Key32> secret = co_await _secret(device.enc);
      if (!_still(self, loadToken, account)) co_return false;
      if (!secret || !own) continue;  // a key the wrapper refuses gets no tag
      const QString tag = FlockSeal::tag(*secret, *own);
      // tagOrder lists a tag once. If two devices yield the same tag, the later one replaces the
      // sender.
      if (!tags.contains(tag)) tagOrder.append(tag);
      tags.insert(tag, TagSender{device.sig, member.id});
    }
  }

  // From here to _tagOrder there is no wait, so other coroutines see either the old roster or the
  // new one, not a mixture.
  community = models::textOf(roster.value(QLatin1String("community")));
  token = models::textOf(roster.value(QLatin1String("token")));
  beacons = newBeacons;
  serverEnc = newServerEnc;
  members = newMembers;
  _radioNums = radioNums;
  _hellos.clear();
  const qint64 ownNode = _owner.radioNode();
  for (auto it = radioNums.cbegin(); it != radioNums.cend(); ++it) {
    // Adds to the nodes already known or updates them, leaving out 0 and this device's own node.
    if (it.value() != 0 && it.value() != ownNode) nodes.insert(it.key(), it.value());
  }
  _tags = tags;
  _tagOrder = tagOrder;

  if (save) {
    try {
      co_await _owner.keychain().write(kRosterPrefix + account, compact(answer));
    } catch (...) {
      // Fetched and saved again at the next sync.
    }
    // The pin is set by the first roster accepted with save on, and only after its signature held.
    // A later one leaves it as it is.
    if (pinned.isEmpty() && _still(self, loadToken, account)) detached(prefs.store(pinKey, keyText));
  }
  co_return true;
}

// --- Beacons ---------------------------------------------------------------------

HttpClient* Flock::_clientFor(const QString& fingerprint) {
  if (fingerprint.isEmpty()) {
    if (!_client) {
      _client = pin_io::apiClient();
      _client->setParent(this);
    }
    return _client;
  }
  // A reference into the hash: a new fingerprint gets a null entry, which the next line fills in
  // place, so each fingerprint has one client.
  HttpClient*& pinned = _pinned[fingerprint];
  if (!pinned) pinned = pin_io::pinnedClient(fingerprint, this);
  return pinned;
}

// Posts one request to a beacon and returns its JSON. Anything but a 200 with a JSON body in time
// ends in an exception, which _put and _poll catch to go on to the next beacon.
QCoro::Task<QJsonValue> Flock::_beacon(QString entry, QString operation, OrderedJson request) {
  // An entry is a base address with an optional certificate fingerprint after '#': "base/#AB12"
  // gives "base" and "ab12". Without '#' the fingerprint is empty and the common client is used.
  const qsizetype hash = entry.indexOf(QLatin1Char('#'));
  QString base = hash < 0 ? entry : entry.left(hash);
  const QString fingerprint = hash < 0 ? QString() : entry.mid(hash + 1).toLower();
  while (base.endsWith(QLatin1Char('/')))
    base.chop(1);
  const QUrl url(base + QLatin1String("/beacon/v1/") + community + QLatin1Char('/') + operation);
  QNetworkRequest http(url);
  http.setRawHeader("Content-Type", "application/json");
  http.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  const QPointer<Flock> self(this);
  HttpClient* client = _clientFor(fingerprint);
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply(client->send(http, "POST", request.toBytes()));
  if (!reply) throw std::runtime_error("beacon: the client is closed");
  QNetworkReply* raw = reply.get();
  // A child of the reply, so the timer goes with it and cannot fire on a deleted one.
  auto* limit = new Timer(raw);
  limit->setSingleShot(true);
  // Aborting makes the reply finish, which ends the wait below; the reason noted here then tells a
  // timeout from another failure. The limit covers the whole answer, as the wait lasts until
  // finished().
  QObject::connect(limit, &Timer::timeout, raw, [raw] { pin_io::abortWith(raw, AbortReason::HeadTimeout); });
  limit->start(kBeaconTimeoutMs);
  co_await replyFinished(raw);
  if (!self) {
    // The reply goes with the community's clients.
    static_cast<void>(reply.release());
    throw std::runtime_error("beacon: the community is gone");
  }
  limit->stop();
  if (pin_io::abortReason(raw) == AbortReason::HeadTimeout)
    throw std::runtime_error("beacon: no answer in time");
  // Without an HTTP answer the attribute is not set and toInt() gives 0, so the network error is
  // reported in its place.
  const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 0) throw std::runtime_error("beacon: " + raw->errorString().toStdString());
  if (status != 200) throw std::runtime_error("beacon " + std::to_string(status));
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(raw->readAll(), &error);
  if (error.error != QJsonParseError::NoError) throw std::runtime_error("beacon: the answer is not JSON");
  if (doc.isArray()) co_return QJsonValue(doc.array());
  co_return QJsonValue(doc.object());
}

// Offers a record's items to every beacon in turn and returns true if at least one took them. The
// record is a copy, since local may change during the waits.
QCoro::Task<bool> Flock::_put(FlockRecord record) {
  const QString id = record.value(QLatin1String("id")).toString();
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("items"), record.value(QLatin1String("items")).toArray());
  // A roster arriving meanwhile may replace beacons, so the loop runs over a copy.
  const QStringList entries = beacons;
  const QPointer<Flock> self(this);
  const Generation::Token loadToken = _loads.value();
  const QString account = _loadedFor.value_or(QString());
  bool took = false;
  for (const QString& entry : entries) {
    if (!self) co_return took;
    try {
      co_await _beacon(entry, QStringLiteral("put"), body);
      took = true;
    } catch (...) {
      // A failing beacon is passed over.
    }
  }
  if (!took || !_still(self, loadToken, account)) co_return took;
  // Looked up only now, because an index taken before the waits could point to another record. -1
  // means the record has been filed since.
  const qsizetype at = _indexOf(id);
  if (at >= 0) local[at].remove(QLatin1String("items"));
  co_return took;
}

QCoro::Task<> Flock::_retry() {
  if (beacons.isEmpty()) co_return;
  const QPointer<Flock> self(this);
  const Generation::Token loadToken = _loads.value();
  const QString account = _loadedFor.value_or(QString());
  // Copies of the records, because _put waits and local can change under a running loop.
  QList<FlockRecord> waiting;
  for (const FlockRecord& r : std::as_const(local)) {
    if (r.contains(QLatin1String("items"))) waiting.append(r);
  }
  bool any = false;
  for (const FlockRecord& r : std::as_const(waiting)) {
    const bool took = co_await _put(r);
    if (!_still(self, loadToken, account)) co_return;
    if (!took) continue;
    any = true;
    const QString id = r.value(QLatin1String("id")).toString();
    const qint64 localId = _localIds.value(id, 0);
    if (QList<Message>* list = _owner.history(models::_i(r.value(QLatin1String("chat"))))) {
      for (Message& m : *list) {
        // Brings the messages already in the loaded history in line with the record, whose items
        // _put has just removed.
        if ((localId != 0 && m.id == localId) || m.flockId == id) {
          m.pending = false;
          m.failed = false;
        }
      }
    }
  }
  if (!any) co_return;
  co_await _saveLocal();
  if (!self) co_return;
  _owner.changed();
}

// Opens one item from a beacon and takes it in as a message. It returns false for whatever it does
// not accept: an unknown tag, a bad seal or signature, a malformed body, a wrong sender or an id
// already seen.
QCoro::Task<bool> Flock::_take(QJsonObject item) {
  const QString tag = item.value(QLatin1String("tag")).toString();
  // The lookup comes first, as it is cheap and leaves items from unknown senders undecrypted.
  const auto sender = _tags.constFind(tag);
  if (sender == _tags.constEnd() || !_encKeys || !_loadedFor) co_return false;
  const QPointer<Flock> self(this);
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  // Copied, because a new roster may replace _tags during the waits and leave the iterator
  // dangling.
  const TagSender from = *sender;
  const QJsonValue dataValue = item.value(QLatin1String("data"));
  if (!dataValue.isString()) co_return false;
  const auto envelope = crypto::fromBase64(QStringView(dataValue.toString()));
  if (!envelope) co_return false;
  const crypto::X25519KeyPair own = *_encKeys;
  const Key32 ownPublic = own.publicKey();
  const std::optional<FlockOpened> opened = co_await FlockSeal::open(*envelope, own, ownPublic);
  if (!opened || !_still(self, loadToken, account)) co_return false;
  const QByteArray signer = crypto::toByteArray(from.sig);
  // Checked against the signing key of the device the tag belongs to, not against a key named in
  // the item.
  const bool signedByIt = co_await FlockSeal::verify(signer, opened->body, opened->signature);
  if (!signedByIt || !_still(self, loadToken, account)) co_return false;

  // Stateless makes a sequence cut off at the end count as an error instead of being held back for
  // more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(opened->body);
  if (utf8.hasError()) co_return false;
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace())
    --end;
  text.truncate(end);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) co_return false;
  const QJsonObject m = doc.object();

  const QJsonValue idValue = m.value(QLatin1String("id"));
  const QJsonValue chatValue = m.value(QLatin1String("chat"));
  const QJsonValue textValue = m.value(QLatin1String("text"));
  const QJsonValue tsValue = m.value(QLatin1String("ts"));
  const QJsonValue replyValue = m.value(QLatin1String("reply_to"));
  // The id is required. The other fields tested here may be absent, but one that is present with
  // the wrong type refuses the whole item.
  if (!idValue.isString() || idValue.toString().isEmpty()) co_return false;
  if (!chatValue.isUndefined() && !wholeNumber(chatValue)) co_return false;
  if (!textValue.isUndefined() && !textValue.isString()) co_return false;
  if (!tsValue.isUndefined() && !wholeNumber(tsValue)) co_return false;
  if (!replyValue.isUndefined() && !wholeNumber(replyValue)) co_return false;
  const QString id = idValue.toString();
  // An absent chat becomes 0, which passes below only if chats has an entry for 0.
  const qint64 chatId = wholeNumber(chatValue).value_or(0);
  if (wholeNumber(m.value(QLatin1String("v"))) != 1) co_return false;
  if (m.value(QLatin1String("kind")) != QJsonValue(QStringLiteral("text"))) co_return false;
  // The signed body has to name the member whose tag it came under, so one member's device cannot
  // write as another.
  if (wholeNumber(m.value(QLatin1String("from"))) != from.user) co_return false;
  const auto chat = chats.constFind(chatId);
  if (chat == chats.constEnd() || !chat->members.contains(from.user)) co_return false;
  // Comes after the other checks, so a refused item does not block its id. No wait follows before
  // the record is appended, so the same message from two beacons is taken once.
  if (!seen.insert(id)) co_return false;

  // A message without "ts" gets the current time. There is no "copy" or "items" in the record, so
  // neither sync nor _retry sends it on.
  FlockRecord record{{QStringLiteral("id"), id},
                     {QStringLiteral("chat"), chatId},
                     {QStringLiteral("from"), from.user},
                     {QStringLiteral("text"), textValue.toString()},
                     {QStringLiteral("ts"), wholeNumber(tsValue).value_or(clock::now())}};
  if (!replyValue.isUndefined()) record.insert(QStringLiteral("reply"), *wholeNumber(replyValue));
  local.append(record);
  _owner.arrived(message(record));
  co_return true;
}

// Asks each beacon in turn for items under the known tags and gives them to _take. A beacon that
// fails keeps its cursor and does not hold up the others.
QCoro::Task<> Flock::_poll() {
  if (beacons.isEmpty() || _tags.isEmpty()) co_return;
  const QPointer<Flock> self(this);
  const Generation::Token loadToken = _loads.value();
  const QString account = _loadedFor.value_or(QString());
  const QStringList entries = beacons;
  bool took = false;
  for (const QString& entry : entries) {
    if (!_still(self, loadToken, account)) co_return;
    // Built anew for each beacon, since a roster may have changed the tags during the last wait.
    QJsonArray tags;
    for (const QString& t : std::as_const(_tagOrder))
      tags.append(t);
    // Each beacon counts its items by itself, so the cursor is kept per entry; 0 asks from the
    // start.
    const qint64 since = cursors.value(entry, 0);
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("tags"), tags);
    body.insert(QStringLiteral("since"), since);
    QJsonValue answer;
    try {
      answer = co_await _beacon(entry, QStringLiteral("get"), body);
    } catch (...) {
      continue;  // asked again at the next tick
    }
    if (!_still(self, loadToken, account)) co_return;
    const QJsonValue items = answer.toObject().value(QLatin1String("items"));
    if (!items.isArray()) continue;
    for (const QJsonValue& item : items.toArray()) {
      if (!item.isObject()) continue;
      const bool taken = co_await _take(item.toObject());
      if (!_still(self, loadToken, account)) co_return;
      took = took || taken;
    }
    const qint64 next = wholeNumber(answer.toObject().value(QLatin1String("next"))).value_or(0);
    // Moves forward only, and after the items are dealt with: from 40, a "next" of 55 gives 55,
    // while 30 or an absent one leaves 40.
    if (next > cursors.value(entry, 0)) cursors.insert(entry, next);
  }
  if (took && _still(self, loadToken, account)) co_await _saveLocal();
}

// --- Rounds ----------------------------------------------------------------------

void Flock::serverLost() {
  // May be called repeatedly: the timer is made once, and a call while it runs changes nothing.
  // The first round comes after one period, not at once.
  if (_owner.accountKey().isEmpty()) return;
  if (!_tickTimer) {
    _tickTimer = new Timer(this);
    _tickTimer->setSingleShot(false);
    connect(_tickTimer, &Timer::timeout, this, [this] { detached(_tick()); });
  }
  if (!_tickTimer->isActive()) _tickTimer->start(kTickMs);
}

// One round without the server. It stops the timer itself once the owner is online again or no
// account is left.
QCoro::Task<> Flock::_tick() {
  if (_owner.accountKey().isEmpty() || _owner.online()) {
    _stopTicks();
    co_return;
  }
  const QPointer<Flock> self(this);
  // Returns at once when the account is loaded. During a load still under way it does so too, and
  // ready() then turns the round away until the keys are there.
  co_await _load();
  if (!self || !ready()) co_return;
  _setActive(true);
  // A round can outlast the timer's period, and a second one alongside it would send the same
  // records twice.
  if (_busy) co_return;
  _busy = true;
  try {
    co_await _airAgain();
    if (self && !beacons.isEmpty()) {
      co_await _retry();
      if (self) co_await _poll();
    }
  } catch (...) {
    // The next tick starts afresh.
  }
  // Stands after the try, so a failed round clears the flag as well; left set, it would block
  // every later round.
  if (self) _busy = false;
}

// Runs with the server in reach: sends the public keys, then fetches the roster and the chats,
// then hands in copies and photos. A failing call skips those after it, while the steps already
// done keep their effect.
QCoro::Task<> Flock::sync() {
  const std::shared_ptr<Api> api = _owner.api();
  if (_owner.accountKey().isEmpty() || !api || !_owner.onHome()) co_return;
  const QPointer<Flock> self(this);
  co_await _load();
  // The load may have given up on a locked keychain, or the account may have changed during it;
  // either way there are no keys to send.
  if (!self || !_encKeys || !_loadedFor || *_loadedFor != _owner.accountKey()) co_return;
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  try {
    OrderedJson keys = OrderedJson::object();
    keys.insert(QStringLiteral("enc"), b64(encPub));
    keys.insert(QStringLiteral("sig"), b64(sigPub));
    co_await api->post(QStringLiteral("/flock/keys"), keys);
    if (!_still(self, loadToken, account)) co_return;
    co_await _tellRadio(true);
    if (!_still(self, loadToken, account)) co_return;
    const QJsonValue roster = co_await api->get(QStringLiteral("/flock/roster"));
    if (!_still(self, loadToken, account) || _owner.accountKey() != account) co_return;
    co_await _useRoster(roster.toObject(), true);
    if (!_still(self, loadToken, account)) co_return;
    _owner.notify(Change::Community);
    const QJsonValue list = co_await api->get(QStringLiteral("/flock/chats"));
    if (!_still(self, loadToken, account)) co_return;
    // _parseChats throws before the assignment, so a malformed list leaves the old chats in place.
    chats = _parseChats(list);
    detached(_owner.prefs().store(kChatsPrefix + account, compact(list.toArray())));
    QJsonArray copies;
    // Runs parallel to copies, so that _ingested can tell which of the records handed in the
    // server left out.
    QStringList sent;
    for (const FlockRecord& r : std::as_const(local)) {
      if (!r.contains(QLatin1String("copy"))) continue;
      copies.append(r.value(QLatin1String("copy")));
      sent.append(r.value(QLatin1String("id")).toString());
    }
    if (!copies.isEmpty()) {
      OrderedJson ingest = OrderedJson::object();
      ingest.insert(QStringLiteral("items"), copies);
      const QJsonValue answer = co_await api->post(QStringLiteral("/flock/ingest"), ingest);
      if (!_still(self, loadToken, account)) co_return;
      _ingested(sent, answer.toObject());
    }
    co_await _handInPhotos();
  } catch (...) {
    // Stops at the first failing call; the next sync tries again.
  }
  if (!_still(self, loadToken, account)) co_return;
  // Reached after a failed call too, so the rounds end here in either case; the next serverLost
  // starts them again.
  _setActive(false);
  _stopTicks();
}

}  // namespace lk
