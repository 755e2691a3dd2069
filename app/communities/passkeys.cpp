/*
 * Creates, keeps and uses passkeys, which are Ed25519 key pairs whose seeds sit together as one
 * JSON list in the secret store. create and forget change that list by reading it, filtering it
 * and writing it back, and hold a Turn across those steps so that neither loses the other's
 * change. signIn works from the passkey it is given: it signs a server challenge and trades the
 * signature for a session. Both create and signIn wait for the device owner's consent before
 * handling key material. Failures travel as exceptions, except in all, which logs them and returns
 * an empty list.
 */
#include "communities/passkeys.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtDebug>

#include <coroutine>
#include <deque>

#include "base/crypto.h"
#include "base/i18n.h"
#include "core/device_owner.h"
#include "core/state.h"

namespace lk {

namespace {

constexpr char kNoLock[] = "set a screen lock on this device first";
constexpr char kNotUnlocked[] = "the device was not unlocked";

// Changes of the stored list run one at a time: each holds the turn from its
// read to its write.
class Turn {
 public:
  // Owning one of these means having the turn, and its destructor passes the turn on, also when an
  // exception unwinds the holder. Copying is disabled because a copy would release the turn twice.
  struct Held {
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Turn::release(); }
  };

  // A free turn is taken at once, without suspending. The test and the set are not atomic, so the
  // callers must share one thread.
  bool await_ready() const noexcept {
    if (busy) return false;
    busy = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) { waiting.push_back(h); }
  Held await_resume() const noexcept { return {}; }

 private:
  // When someone waits, busy stays true during the handover. Say A releases while B waits: B is
  // queued on the event loop, and a C arriving before B resumes lines up behind it instead of
  // slipping in.
  static void release() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    const std::coroutine_handle<> next = waiting.front();
    waiting.pop_front();
    // The next change goes on from the loop, not inside this one's unwinding.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
  }

  // Static, so separate Turn objects in separate coroutines share one queue, served in order of
  // arrival.
  static inline bool busy = false;
  static inline std::deque<std::coroutine_handle<>> waiting;
};

// The stored entries as they are, readable or not; empty when the value is no JSON list.
QCoro::Task<QJsonArray> readRaw(AppState& app) {
  const std::optional<QString> text = co_await app.secretRead(Passkeys::kSecretKey);
  if (!text) co_return QJsonArray();
  const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
  // Broken JSON parses to a null document, which is no array either, so both cases end here.
  if (!doc.isArray()) {
    qWarning().noquote() << "passkeys: the stored list does not read";
    co_return QJsonArray();
  }
  co_return doc.array();
}

// QJsonObject sorts its keys by name, which would give id, login, seed, server; OrderedJson keeps
// the order of insertion.
OrderedJson ordered(const LocalPasskey& p) {
  OrderedJson o = OrderedJson::object();
  o.insert(QStringLiteral("server"), p.server);
  o.insert(QStringLiteral("login"), p.login);
  o.insert(QStringLiteral("id"), p.id);
  o.insert(QStringLiteral("seed"), p.seed);
  return o;
}

// Readable entries in their fixed key order, unreadable ones as they were.
QCoro::Task<> writeRaw(AppState& app, QJsonArray entries) {
  OrderedJson list = OrderedJson::array();
  for (const QJsonValue& v : entries) {
    // A value that is no object turns into an empty one here, fails to parse and is written back
    // untouched.
    const std::optional<LocalPasskey> p = LocalPasskey::fromJson(v.toObject());
    list.append(p ? ordered(*p) : OrderedJson(v));
  }
  const QString text = QString::fromUtf8(list.toBytes());
  // Awaiting the write keeps a caller's turn held until the store has finished.
  co_await app.secretWriteSure(Passkeys::kSecretKey, text);
}

std::optional<LocalPasskey> entryOf(const QJsonValue& v) {
  return v.isObject() ? LocalPasskey::fromJson(v.toObject()) : std::nullopt;
}

}  // namespace

QJsonObject LocalPasskey::toJson() const {
  return QJsonObject{{"server", server}, {"login", login}, {"id", id}, {"seed", seed}};
}

std::optional<LocalPasskey> LocalPasskey::fromJson(const QJsonObject& json) {
  const QJsonValue server = json.value(QLatin1String("server"));
  const QJsonValue login = json.value(QLatin1String("login"));
  const QJsonValue id = json.value(QLatin1String("id"));
  const QJsonValue seed = json.value(QLatin1String("seed"));
  if (!server.isString() || !login.isString() || !id.isDouble() || !seed.isString()) return std::nullopt;
  const std::optional<QByteArray> bytes = crypto::fromBase64(seed.toString());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  // The id passes through a double, which holds whole numbers exactly up to 2^53. The seed stays
  // in its Base64 text; the decoded bytes served just for the length check.
  return LocalPasskey{server.toString(), login.toString(), qint64(id.toDouble()), seed.toString()};
}

// For the challenge "abc" and the login "Ann" the bytes are "larkspur-passkey-v1:abc:ann". The
// server must build the same bytes, so a change here breaks sign-in with existing passkeys.
QByteArray Passkeys::proof(const QString& challenge, const QString& login) {
  return QByteArray(kPasskeyLabel) + challenge.toUtf8() + ':' + login.toLower().toUtf8();
}

// Returning normally is the sole sign of success, so callers simply await it and go on. A missing
// screen lock can show up in supported() or in the check itself, and both give the same message.
QCoro::Task<> Passkeys::_unlock(QString reason) {
  DeviceOwner& owner = device_owner::current();
  const bool supported = co_await owner.supported();
  if (!supported) throw ApiException(0, QString::fromLatin1(kNoLock));
  const OwnerCheck result = co_await owner.check(reason);
  if (result == OwnerCheck::unsupported) throw ApiException(0, QString::fromLatin1(kNoLock));
  if (result != OwnerCheck::passed) throw ApiException(0, QString::fromLatin1(kNotUnlocked));
}

QCoro::Task<> Passkeys::create(AppState& app) {
  if (!app.account || !app.api) co_return;
  // The account and its Api are copied before the first wait, so the passkey belongs to the
  // account that asked for it even if the current one changes meanwhile.
  const Account account = *app.account;
  const std::shared_ptr<Api> api = app.api;
  const QString reason = i18n::tr(QStringLiteral("Create a passkey for Larkspur"));
  co_await _unlock(reason);

  const crypto::Key32 seed = crypto::randomKey();
  const crypto::Ed25519KeyPair pair = crypto::Ed25519KeyPair::fromSeed(seed);
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("name"), AppState::deviceName());
  // The public half is what goes to the server; the seed goes into the local entry below.
  body.insert(QStringLiteral("pub"),
              QString::fromLatin1(crypto::toBase64(crypto::toByteArray(pair.publicKey()))));
  const QString path = QStringLiteral("/me/passkeys");
  const QJsonValue answer = co_await api->post(path, std::move(body));
  const QJsonValue id = answer.toObject().value(QLatin1String("id"));
  // Sign-in has to name the key by this id, so without a numeric one nothing is stored.
  if (!id.isDouble()) throw JsonTypeError(QStringLiteral("\"id\" is not a number"));
  const LocalPasskey made{account.server, account.user.login, qint64(id.toDouble()),
                          QString::fromLatin1(crypto::toBase64(crypto::toByteArray(seed)))};

  Turn turn;
  // The turn is taken after the network request, so a slow server does not hold up other changes,
  // and before the read, so the list is current. The result needs a name: a temporary would give
  // the turn back at the end of this statement.
  const Turn::Held held = co_await turn;
  QJsonArray entries = co_await readRaw(app);
  QJsonArray kept;
  for (const QJsonValue& v : entries) {
    const std::optional<LocalPasskey> p = entryOf(v);
    // The new passkey replaces earlier ones for the same server and login. Entries that do not
    // parse are kept.
    if (p && p->server == made.server && p->login == made.login) continue;
    kept.append(v);
  }
  kept.append(made.toJson());
  co_await writeRaw(app, kept);
}

QCoro::Task<LoginResult> Passkeys::signIn(LocalPasskey passkey) {
  const QString reason =
      i18n::tr(QStringLiteral("Sign in to Larkspur as")) + QStringLiteral(" @") + passkey.login;
  co_await _unlock(reason);
  // The struct may not have come through fromJson, so the seed is checked again; a bad one stops
  // the sign-in before the server is contacted.
  const std::optional<QByteArray> seedBytes = crypto::fromBase64(passkey.seed);
  const std::optional<crypto::Key32> seed = seedBytes ? crypto::toKey32(*seedBytes) : std::nullopt;
  if (!seed) throw ApiException(0, QStringLiteral("this passkey cannot be read"));

  // A separate Api for the passkey's own server, so signing in needs no current account and leaves
  // its connection alone.
  const auto api = std::make_shared<Api>(passkey.server);
  OrderedJson ask = OrderedJson::object();
  ask.insert(QStringLiteral("login"), passkey.login);
  const QString challengePath = QStringLiteral("/auth/passkey/challenge");
  const QJsonValue asked = co_await api->post(challengePath, std::move(ask));
  const QJsonValue challenge = asked.toObject().value(QLatin1String("challenge"));
  if (!challenge.isString()) throw JsonTypeError(QStringLiteral("\"challenge\" is not a text"));

  const crypto::Ed25519KeyPair pair = crypto::Ed25519KeyPair::fromSeed(*seed);
  // proof lowers the login for signing, while the request carries it as stored.
  const QByteArray signature = pair.sign(proof(challenge.toString(), passkey.login));
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("login"), passkey.login);
  body.insert(QStringLiteral("key_id"), passkey.id);
  body.insert(QStringLiteral("challenge"), challenge.toString());
  body.insert(QStringLiteral("signature"), QString::fromLatin1(crypto::toBase64(signature)));
  body.insert(QStringLiteral("device"), AppState::deviceName());
  const QString loginPath = QStringLiteral("/auth/passkey/login");
  const QJsonValue answered = co_await api->post(loginPath, std::move(body));
  const QJsonObject answer = answered.toObject();
  const QJsonValue token = answer.value(QLatin1String("token"));
  const QJsonValue user = answer.value(QLatin1String("user"));
  if (!token.isString()) throw JsonTypeError(QStringLiteral("\"token\" is not a text"));
  if (!user.isObject()) throw JsonTypeError(QStringLiteral("expected an object"));
  co_return LoginResult{token.toString(), User::fromJson(user.toObject())};
}

QCoro::Task<QList<LocalPasskey>> Passkeys::all(AppState& app) {
  QList<LocalPasskey> out;
  try {
    const QJsonArray entries = co_await readRaw(app);
    for (const QJsonValue& v : entries) {
      if (const std::optional<LocalPasskey> p = entryOf(v)) {
        out.append(*p);
      } else {
        qWarning().noquote() << "passkeys: an entry does not read; skipped";
      }
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << "passkeys: cannot be read:" << e.what();
    // An error part way through must not leave a partial list that looks complete.
    out.clear();
  }
  co_return out;
}

// Changes the local list and sends nothing to the server. The server text must match exactly, and
// entries that do not parse are kept.
QCoro::Task<> Passkeys::forget(AppState& app, QString server, qint64 id) {
  Turn turn;
  const Turn::Held held = co_await turn;
  const QJsonArray entries = co_await readRaw(app);
  QJsonArray kept;
  for (const QJsonValue& v : entries) {
    const std::optional<LocalPasskey> p = entryOf(v);
    if (p && p->server == server && p->id == id) continue;
    kept.append(v);
  }
  co_await writeRaw(app, kept);
}

// Replaces the whole stored list, so entries missing from the argument are gone afterwards,
// unreadable ones included.
QCoro::Task<> Passkeys::_save(AppState& app, QList<LocalPasskey> list) {
  QJsonArray entries;
  for (const LocalPasskey& p : list)
    entries.append(p.toJson());
  co_await writeRaw(app, entries);
}

}  // namespace lk
