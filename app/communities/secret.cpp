/*
 * Agrees on a key for each secret chat with X25519 and HKDF, and keeps seeds and keys as one JSON
 * object in a per-account slot of the secret store. load() reads the slot and registers finished
 * keys with Seal; start() opens a chat from a new seed, and sync() has _step() carry each
 * agreement further. An initiator's entry goes from a seed under its public key, to a seed under
 * the chat id, to a key. A seed is saved before its public key is sent, and entries are used only
 * while their slot is the loaded one.
 */
#include "communities/secret.h"

#include "base/json_writer.h"
#include "base/secrets.h"
#include "core/api.h"
#include "core/seal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorosignal.h>

#include <stdexcept>
#include <utility>

namespace lk {

namespace {

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kSealIdDigits = 15;
constexpr qsizetype kFingerprintDigits = 32;
constexpr qsizetype kFingerprintGroup = 4;
// An entry is named by this prefix and a public key while its chat id is unknown, and by the plain
// chat id after that. Its value starts with one of the two prefixes below: a seed while the
// agreement is open, a key once it is done.
const QString kPubPrefix = QStringLiteral("pub:");
const QString kSeedPrefix = QStringLiteral("seed:");
const QString kKeyPrefix = QStringLiteral("key:");

QString base64(QByteArrayView bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}
QString base64(const crypto::Key32& key) {
  return base64(crypto::toByteArray(key));
}

// A 32-byte value in standard Base64; throws on anything else.
crypto::Key32 key32(QStringView text, const char* what) {
  const std::optional<QByteArray> bytes = crypto::fromBase64(text);
  const std::optional<crypto::Key32> key = bytes ? crypto::toKey32(*bytes) : std::nullopt;
  if (!key) throw std::runtime_error(std::string("secret chat: bad ") + what);
  return *key;
}

// A missing entry reads as an empty string and throws here too; sync() catches that and goes on to
// the next chat.
crypto::Key32 seedOf(const QString& entry) {
  if (!entry.startsWith(kSeedPrefix)) throw std::runtime_error("secret chat: the entry holds no seed");
  return key32(QStringView(entry).mid(kSeedPrefix.size()), "seed");
}

// The public key is computed from the seed whenever it is needed, so only the seed is stored.
QString publicOf(const crypto::Key32& seed) {
  return base64(crypto::X25519KeyPair::fromSeed(seed).publicKey());
}

// A chat id as the slot writes it: a decimal integer.
std::optional<qint64> chatIdOf(const QString& key) {
  const QStringView digits = key.startsWith(QLatin1Char('-')) ? QStringView(key).mid(1) : QStringView(key);
  if (digits.isEmpty()) return std::nullopt;
  // toLongLong() alone would also take a plus sign or surrounding spaces. Names such as "pub:…"
  // end here, and a number too large for 64 bits fails below.
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qint64 id = key.toLongLong(&ok);
  return ok ? std::optional<qint64>(id) : std::nullopt;
}

QString chatPath(qint64 chatId) {
  return QStringLiteral("/chats/") + QString::number(chatId) + QStringLiteral("/secret/accept");
}

}  // namespace

SecretChats::SecretChats(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QString SecretChats::slot() const {
  const Account* account = _owner.currentAccount();
  return account ? kSlotPrefix + account->key() : kSlotPrefix;
}

bool SecretChats::ready() const {
  // The slot name is worked out afresh on each call, so a switch of account makes this false at
  // once, before anything is reloaded.
  return _loadedSlot && *_loadedSlot == slot();
}

// The keys answer only for the account whose slot is loaded.
bool SecretChats::has(qint64 chatId) const {
  return ready() && _chatSealIds.contains(chatId);
}

std::optional<QString> SecretChats::idOf(qint64 chatId) const {
  if (!ready()) return std::nullopt;
  const auto it = _chatSealIds.constFind(chatId);
  if (it == _chatSealIds.constEnd()) return std::nullopt;
  return *it;
}

// Returns the seal id under which Seal holds the key, not the key itself, and throws when this
// device has none for the chat.
QString SecretChats::requireKey(qint64 chatId) const {
  const std::optional<QString> id = idOf(chatId);
  if (!id) throw ApiException(0, kOpenElsewhere);
  return *id;
}

QString SecretChats::fingerprint(qint64 chatId) const {
  const std::optional<QString> id = idOf(chatId);
  const std::optional<QByteArray> key = id ? Seal::keys().value(*id) : std::nullopt;
  if (!key) return {};
  const QString hex = QString::fromLatin1(crypto::toHex(crypto::sha256(*key))).toUpper();
  QStringList groups;
  // Shows the first 32 hex digits, half of the SHA-256, as 8 groups of 4.
  for (qsizetype at = 0; at < kFingerprintDigits; at += kFingerprintGroup)
    groups.append(hex.mid(at, kFingerprintGroup));
  return groups.join(QLatin1Char(' '));
}

// ---- the slot

// Each coroutine checks `self` after its awaits: the owner may have gone with it.

QCoro::Task<> SecretChats::load() {
  if (ready()) co_return;
  const QPointer<SecretChats> self(this);
  // A second caller waits for the read under way instead of starting another. It is not told
  // whether that read worked, so start() tests ready() afterwards.
  if (_loading) {
    co_await qCoro(this, &SecretChats::readEnded);
    co_return;
  }
  _loading = true;
  try {
    co_await _read(slot());
  } catch (...) {
    // `ready` stays false; the next load tries again.
  }
  if (!self) co_return;
  // No other account's keys stay behind a slot that could not be read.
  if (!ready()) _forget();
  // Cleared before the signal, so that a waiter calling load() again starts a new read instead of
  // waiting for one that has ended.
  _loading = false;
  Q_EMIT readEnded();
}

QCoro::Task<> SecretChats::_read(QString slot) {
  const QPointer<SecretChats> self(this);
  // The local pointer keeps the store alive through the await.
  const std::shared_ptr<SecretStore> store = _owner.secretStore();
  const std::optional<QString> stored = co_await store->secretRead(slot, true);
  if (!self) co_return;
  QMap<QString, QString> entries;
  if (stored) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &error);
    // Throws before any member has changed. load() then leaves ready() false, which stops sync()
    // and start() from writing over a slot that could not be understood.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
      throw std::runtime_error("secret chat: the slot is not a JSON object");
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
      entries.insert(it.key(), models::textOf(it.value()));
  }

  bool merged = false;
  try {
    // The copy left behind fills gaps, and a finished key in it replaces a seed, never the
    // reverse: if the slot has a seed for chat 42 and the copy has its key, the key wins.
    if (const std::optional<QString> left = store->secretLeftBehind()) {
      const QJsonObject object = QJsonDocument::fromJson(left->toUtf8()).object();
      for (auto it = object.begin(); it != object.end(); ++it) {
        const QString value = models::textOf(it.value());
        const auto present = entries.constFind(it.key());
        if (present == entries.constEnd() ||
            (value.startsWith(kKeyPrefix) && !present->startsWith(kKeyPrefix))) {
          entries.insert(it.key(), value);
          merged = true;
        }
      }
    }
  } catch (...) {
    // a copy left behind is a bonus
  }

  // There is no await from here on, so entries, seal ids and slot name change together and other
  // code never sees a mix of two accounts.
  _entries = std::move(entries);
  // Merged entries are not written here; the flag makes the next sync() save them.
  _savePending = merged;
  _chatSealIds.clear();
  _loadedSlot = slot;
  for (auto it = _entries.constBegin(); it != _entries.constEnd(); ++it) {
    const std::optional<qint64> chatId = chatIdOf(it.key());
    if (!chatId || !it.value().startsWith(kKeyPrefix)) continue;
    const std::optional<QByteArray> key = crypto::fromBase64(QStringView(it.value()).mid(kKeyPrefix.size()));
    if (key) _register(*chatId, *key);
  }
}

// The keys stay in the Seal registry, which has no removal; only the link from chat to seal id
// goes, so has() and idOf() find nothing.
void SecretChats::_forget() {
  _entries.clear();
  _chatSealIds.clear();
  _loadedSlot.reset();
  _savePending = false;
}

QCoro::Task<> SecretChats::_save() {
  // Set before the write and cleared only after it succeeds, so a failed save is tried again by
  // sync().
  _savePending = true;
  QJsonObject object;
  for (auto it = _entries.constBegin(); it != _entries.constEnd(); ++it)
    object.insert(it.key(), it.value());
  const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
  const QPointer<SecretChats> self(this);
  const std::shared_ptr<SecretStore> store = _owner.secretStore();
  // Writes to the slot the entries came from, not to that of the current account, which may have
  // changed since they were loaded.
  co_await store->secretWriteSure(_loadedSlot.value_or(slot()), text);
  if (self) _savePending = false;
}

void SecretChats::_register(qint64 chatId, const QByteArray& key) {
  // The id comes from the key alone, so the same key gets the same id after a restart or on
  // another device.
  const QString sealId =
      QLatin1Char('s') + QString::fromLatin1(crypto::toHex(crypto::sha256(key)).left(kSealIdDigits));
  Seal::keys().set(sealId, key);
  _chatSealIds.insert(chatId, sealId);
}

// Moves a seed from its public key to its chat id. If the chat already has an entry, that one
// stays and the waiting seed is dropped.
bool SecretChats::_claim(qint64 chatId, const QString& pub) {
  const auto it = _entries.constFind(kPubPrefix + pub);
  if (it == _entries.constEnd()) return false;
  const QString value = *it;
  _entries.erase(it);
  const QString id = QString::number(chatId);
  if (!_entries.contains(id)) _entries.insert(id, value);
  return true;
}

// ---- agreement

QByteArray SecretChats::_derive(const crypto::Key32& seed, const QString& otherPub, const QString& secA,
                                const QString& secB) {
  // Each side passes its own seed and the other's public key, and X25519 gives both the same
  // secret. The two public keys go in as a then b on both sides; another order would give another
  // key.
  const crypto::Key32 other = key32(otherPub, "public key");
  const crypto::Key32 a = key32(secA, "sec_a");
  const crypto::Key32 b = key32(secB, "sec_b");
  const std::optional<crypto::Key32> shared =
      crypto::x25519(crypto::X25519KeyPair::fromSeed(seed).secretKey(), other);
  if (!shared) throw std::runtime_error("secret chat: the peer key gives no shared secret");
  return crypto::hkdfSha256(crypto::toByteArray(*shared), kLabel,
                            crypto::toByteArray(a) + crypto::toByteArray(b), kKeySize);
}

QCoro::Task<bool> SecretChats::sync(QList<Chat> chats) {
  // Only one pass runs at a time; a call during a pass does nothing and returns false. True means
  // that at least one chat got its key in this pass.
  if (_busy || !ready()) co_return false;
  _busy = true;
  const QPointer<SecretChats> self(this);
  const QString slot = *_loadedSlot;
  bool any = false;
  if (_savePending) {
    try {
      co_await _save();
    } catch (...) {
      // saved again by a later pass
    }
    if (!self) co_return false;
  }
  for (const Chat& chat : std::as_const(chats)) {
    // The entries of another account came in meanwhile: this pass is over.
    if (_loadedSlot != slot) break;
    if (!chat.secret) continue;
    try {
      const bool keyed = co_await _step(chat, slot);
      any = any || keyed;
    } catch (...) {
      // this chat waits for the next pass
    }
    if (!self) co_return false;
  }
  _busy = false;
  co_return any;
}

QCoro::Task<bool> SecretChats::_step(Chat chat, QString slot) {
  const QString id = QString::number(chat.id);
  // Nothing to do when the key is already there or the initiator's public key is not known yet.
  if (_entries.value(id).startsWith(kKeyPrefix) || chat.secA.isEmpty()) co_return false;
  const QPointer<SecretChats> self(this);
  const Account* account = _owner.currentAccount();
  const bool initiator = account && chat.secInit == account->user.id;

  crypto::Key32 seed{};
  QString otherPub;
  QString secB = chat.secB;
  if (initiator) {
    // Picks up a seed whose chat id start() did not get to record, for example when the request's
    // answer was lost. The flag has it saved later even if the other side has not accepted yet.
    if (_claim(chat.id, chat.secA)) _savePending = true;
    // No entry: the chat was started on another device of this account.
    if (!_entries.contains(id) || chat.secB.isEmpty()) co_return false;
    seed = seedOf(_entries.value(id));
    otherPub = chat.secB;
  } else {
    const std::shared_ptr<Api> api = _owner.currentApi();
    if (!_entries.contains(id)) {
      // Already accepted by another device of this account.
      if (!chat.secB.isEmpty()) co_return false;
      // The seed must be stored before its public key goes out. If the server had the accept and
      // the seed were lost, this device could not derive the key.
      _entries.insert(id, kSeedPrefix + base64(crypto::randomKey()));
      try {
        co_await _save();
      } catch (...) {
        // No accept goes out for a seed that was not kept.
        if (self && _loadedSlot == slot) _entries.remove(id);
        throw;
      }
      if (!self || _loadedSlot != slot) co_return false;
    }
    seed = seedOf(_entries.value(id));
    const QString own = publicOf(seed);
    // Another public key on the server means that another device accepted. If it is our own, an
    // earlier accept arrived, and the request below is skipped.
    if (!chat.secB.isEmpty() && chat.secB != own) co_return false;
    if (chat.secB.isEmpty()) {
      OrderedJson body = OrderedJson::object();
      body.insert(QStringLiteral("pub"), own);
      bool accepted = true;
      try {
        co_await api->post(chatPath(chat.id), std::move(body));
      } catch (const ApiException&) {
        accepted = false;  // the seed stays for the next pass
      }
      if (!accepted || !self || _loadedSlot != slot) co_return false;
    }
    otherPub = chat.secA;
    // This copy of the chat may still have an empty secB from before the accept, so our own public
    // key is used in its place.
    secB = own;
  }

  const QByteArray key = _derive(seed, otherPub, chat.secA, secB);
  // Takes the place of the seed, which is no longer needed.
  _entries.insert(id, kKeyPrefix + base64(key));
  _register(chat.id, key);
  try {
    co_await _save();
  } catch (...) {
    // `savePending` stays set: the next pass saves again
  }
  // True even if the save failed, since the key is registered and can be used in this run.
  co_return true;
}

QCoro::Task<Chat> SecretChats::start(qint64 userId) {
  const QPointer<SecretChats> self(this);
  co_await load();
  // load() does not report a failed read, so it is tested here.
  if (!self || !ready()) throw ApiException(0, kCannotRead);
  const QString slot = *_loadedSlot;
  const std::shared_ptr<Api> api = _owner.currentApi();

  const crypto::Key32 seed = crypto::randomKey();
  const QString pub = publicOf(seed);
  // The chat has no id until the server answers, so the seed is filed under its public key. If the
  // answer never arrives, _step() can still match it by the chat's secA.
  _entries.insert(kPubPrefix + pub, kSeedPrefix + base64(seed));
  // A failed save throws out of start() before the server hears of the chat.
  co_await _save();
  if (!self) throw ApiException(0, kCannotRead);

  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("user_id"), userId);
  body.insert(QStringLiteral("pub"), pub);
  const QJsonValue answer = co_await api->post(QStringLiteral("/chats/secret"), std::move(body));
  if (!answer.isObject()) throw JsonTypeError(QStringLiteral("expected an object"));
  const Chat chat = Chat::fromJson(answer.toObject());
  if (!self) co_return chat;

  // After a switch of account the entry waits in its own slot for a later pass.
  if (_loadedSlot == slot) {
    // A sync() running during the request may already have claimed the seed; the call then changes
    // nothing.
    _claim(chat.id, pub);
    co_await _save();
    if (!self) co_return chat;
  }
  co_await _owner.refreshChats();
  if (!self) co_return chat;
  // Prefers the refreshed copy of the chat and falls back to the server's answer when the list
  // does not have it.
  for (const Chat& c : _owner.currentChats()) {
    if (c.id == chat.id) co_return c;
  }
  co_return chat;
}

}  // namespace lk
