// AppState: fields, loading, accounts and switching (the controllers: state_owners.cpp).

#include "core/state.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

#include <utility>

#include "base/clock.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/pins.h"
#include "core/api.h"
#include "core/notify.h"
#include "core/seal.h"

namespace lk {

namespace {

// Keeps the list of signed-in accounts, the current one and its REST client, and moves the
// application between accounts. load() reads preferences, then the stored accounts, and ends in
// switchTo(), which clears the old account's models before it starts the new bootstrap. Work that
// waits on a store or a server takes a guard or a switch turn first and checks it on resuming,
// because the object may be gone or another account current by then. Changes reach the listeners
// through notify(), which runs them synchronously, so fields are set before it is called.
const QString kAccountsKey = QStringLiteral("accounts");
const QString kActiveKey = QStringLiteral("active");
const QString kFedPrefix = QStringLiteral("fed:");
// In ms, compared with the time of each mark. As the sweep runs every 2000 ms, a mark leaves
// roughly 6 to 8 s after it was set.
constexpr qint64 kTypingKeepMs = 6000;

QString describe(const std::exception& e) {
  return QString::fromUtf8(e.what());
}

// The accounts of a stored "accounts" text. A text that is not a JSON list
// throws; an entry that does not read is logged and skipped, so one broken
// entry does not hide the others.
QList<Account> accountsOf(const QString& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray()) {
    throw JsonTypeError(QStringLiteral("stored accounts are not a JSON list"));
  }
  QList<Account> out;
  for (const QJsonValue& item : doc.array()) {
    try {
      if (!item.isObject()) throw JsonTypeError(QStringLiteral("stored account is not an object"));
      out.append(Account::fromJson(item.toObject()));
    } catch (const std::exception& e) {
      qWarning().noquote() << "load accounts: " << describe(e);
    }
  }
  return out;
}

}  // namespace

// --- Small operations ----------------------------------------------------

std::optional<User> AppState::me() const {
  if (guardianMe) return guardianMe;
  if (account) return account->user;
  return std::nullopt;
}

void AppState::lock() {
  locked = true;
  notify(Change::Lock);
}

void AppState::unlock() {
  // Listeners run on each notify(), so an unlock that changes nothing stays silent.
  if (!locked) return;
  locked = false;
  notify(Change::Lock);
}

void AppState::setSessionCount(int count) {
  if (sessionCount == count) return;
  sessionCount = count;
  notify(Change::Sessions);
}

void AppState::setFolderIndex(int index) {
  if (folderIndex == index) return;
  folderIndex = index;
  notify(Change::Folders);
}

void AppState::openChat(std::optional<qint64> chatId) {
  openChatId = chatId;
  notify(Change::Open);
  // Uses the parameter, not openChatId, which a listener of the notification above may already
  // have changed. The request runs on without being awaited.
  if (chatId) detached(markRead(*chatId));
}

// Differs as soon as the account or the client is replaced, so a move to another server under the
// same account also counts as a change. With neither set it is an empty key and a null pointer.
StaleGuard::Identity AppState::identity() const {
  return {account ? account->key() : QString(), api.get()};
}

// Keeps the order of the federation answer. Entries that are not objects are skipped, and a
// missing "guardians" reads as an empty array, so callers get an empty list instead of an error.
QList<QJsonObject> AppState::_guardians() const {
  QList<QJsonObject> out;
  if (!fedInfo) return out;
  // Behind an https home, a standby server in clear would undo its protection.
  const bool secure = account && QUrl(account->server).scheme().toLower() == QLatin1String("https");
  for (const QJsonValue& g : fedInfo->value(QLatin1String("guardians")).toArray()) {
    if (!g.isObject()) continue;
    const QJsonObject guardian = g.toObject();
    const QUrl address(guardian.value(QLatin1String("address")).toString());
    // Drops an address without a scheme too: behind an https home "host:1" does not pass, while
    // behind an http home each listed object is kept.
    if (secure && address.scheme().toLower() != QLatin1String("https")) continue;
    out.append(guardian);
  }
  return out;
}

std::shared_ptr<Api> AppState::_newApi(const QString& server, const std::optional<QString>& token) const {
  return std::make_shared<Api>(server, token);
}

// --- Preferences and secrets -------------------------------------------

// Each call keeps its store alive until it completes.

QCoro::Task<> AppState::setPref(QString key, QVariant value) {
  const auto store = _prefs;
  const auto still = guard();
  co_await store->setPref(std::move(key), std::move(value));
  // The coroutine can resume after this AppState was destroyed, so members may be touched only
  // once the guard says it is alive.
  if (still.alive()) notify(Change::Prefs);
}

QCoro::Task<> AppState::setPrefs(InterfaceChange change) {
  const auto store = _prefs;
  const auto still = guard();
  // The callback returns what i18n reports after loading, which need not be the code asked for. It
  // captures nothing on purpose: a lambda coroutine's captures live in the lambda object and could
  // be gone when it resumes, while the parameter is kept in the coroutine's frame.
  co_await store->setPrefs(std::move(change), [](QString code) -> QCoro::Task<QString> {
    co_await i18n::loadLanguage(code);
    co_return i18n::_lang();
  });
  if (still.alive()) notify(Change::Prefs);
}

QCoro::Task<std::optional<QString>> AppState::secretRead(QString key, bool strict) {
  const auto store = _secrets;
  co_return co_await store->secretRead(std::move(key), strict);
}

QCoro::Task<> AppState::secretWrite(QString key, std::optional<QString> value) {
  const auto store = _secrets;
  co_await store->secretWrite(std::move(key), std::move(value));
}

QCoro::Task<> AppState::secretWriteSure(QString key, QString value) {
  const auto store = _secrets;
  co_await store->secretWriteSure(std::move(key), std::move(value));
}

QCoro::Task<std::optional<QString>> AppState::radioSecret(QString item) {
  const auto store = _secrets;
  co_return co_await store->radioSecret(std::move(item));
}

QCoro::Task<> AppState::setRadioSecret(QString item, std::optional<QString> value) {
  const auto store = _secrets;
  co_await store->setRadioSecret(std::move(item), std::move(value));
}

// --- Loading -------------------------------------------------------------

QCoro::Task<> AppState::load() {
  const auto still = guard();
  // Has to come first: the drafts, the haptics and lang() below all read from the loaded
  // preferences.
  _prefs->load(i18n::deviceLanguage());
  drafts = _prefs->drafts();
  Haptics::follow(*_prefs);

  co_await i18n::loadLanguage(lang());
  if (!still.alive()) co_return;
  _prefs->ui().lang = i18n::_lang();

  try {
    std::optional<QString> stored;
    try {
      stored = co_await secretRead(kAccountsKey, true);
    } catch (...) {
      if (!still.alive()) co_return;
      // What is stored is unknown now: saving must not replace it with less.
      _accountsUnread = true;
      // Goes to the outer catch, which logs it; start-up then goes on without accounts and still
      // reaches loaded.
      throw;
    }
    if (!still.alive()) co_return;
    if (stored) accounts = accountsOf(*stored);
    const std::optional<QString> active = co_await secretRead(kActiveKey, true);
    if (!still.alive()) co_return;
    std::optional<Account> chosen;
    for (const Account& a : accounts) {
      if (active && a.key() == *active) {
        chosen = a;
        break;
      }
    }
    // An active key that is absent or matches no account falls back to the first one, so a list
    // with entries still ends in a current account.
    if (!chosen && !accounts.isEmpty()) chosen = accounts.first();
    // Not persisted, since the choice was just read from the store.
    if (chosen) co_await switchTo(*chosen, false);
  } catch (const std::exception& e) {
    if (!still.alive()) co_return;
    qWarning().noquote() << "load accounts: " << describe(e);
  }
  if (!still.alive()) co_return;

  co_await _devAutoLogin();
  if (!still.alive()) co_return;

  if (_held) {
    _notifierHeld = true;
  } else {
    detached(notifier().init());
  }

  // The check keeps a repeated load() from adding a second timer. The timer is a child of this
  // object, which deletes it.
  if (!_typingSweep) {
    _typingSweep = new Timer(this);
    _typingSweep->setSingleShot(false);
    connect(_typingSweep, &Timer::timeout, this, [this] { _sweepTyping(); });
    _typingSweep->start(kTypingSweep);
  }

  // Set last, so listeners that switchTo() notified above still saw loaded as false; the
  // notification below is the one that announces it.
  loaded = true;
  notify(Change::Loaded | Change::Accounts | Change::Prefs | Change::Drafts);
}

void AppState::_sweepTyping() {
  // With the clock at 10000 the cutoff is 4000: a mark set at 3999 goes, one at 4000 stays.
  const qint64 cutoff = clock::now() - kTypingKeepMs;
  bool removed = false;
  qint64 only = 0;  // the one chat that lost marks, 0 for several
  for (auto chat = typing.begin(); chat != typing.end(); ++chat) {
    if (chat->removeIf([cutoff](const TypingMarks::Mark& m) { return m.at < cutoff; }) == 0) continue;
    // If chats 7 and 9 lose marks, this holds 7 and then 0, and 0 tells listeners that several
    // chats are concerned. A chat left without marks keeps its empty entry.
    only = removed ? 0 : chat.key();
    removed = true;
  }
  if (removed) notify(Change::Typing, only);
}

// --- Accounts ------------------------------------------------------------

void AppState::_cancelKeepTimers() {
  // as_const keeps the loop from detaching the hash. deleteLater() lets a timer be dropped even
  // while its own timeout is being handled.
  for (Timer* t : std::as_const(keepTimers)) {
    if (t) t->deleteLater();
  }
  keepTimers.clear();
}

// Empties the per-account models but leaves accounts, account, api, pts and drafts alone.
// switchTo() calls it when api is already the new client, so the pending read marks must go
// through the client kept with them.
void AppState::_clearAccountData() {
  // What was read before the switch still reaches its server.
  _sendReadMarks();
  chats.clear();
  chatsLoaded = false;
  messages.clear();
  _flockIds.clear();
  replySources.clear();
  replyFetches.clear();
  historyDone.clear();
  _clearedThrough.clear();
  users.clear();
  typing.clear();
  openChatId.reset();
  folders.clear();
  folderIndex = -1;
  scheduled.clear();
  stories.clear();
  storiesLoaded = false;
  stickers.clear();
  stickerSets.clear();
  gifs.clear();
  directory.clear();
  sessionCount = 0;
  reloadWhenOnline.clear();
  fetchingUsers.clear();
  _cancelKeepTimers();
}

QCoro::Task<> AppState::switchTo(Account next, bool persist) {
  // Taken even when nothing is persisted, so that this switch also outdates an earlier one still
  // waiting for its store. If A is chosen and then B, A's store may finish late, but its turn is
  // no longer current and it stops.
  const Generation::Token turn = _switches.next();
  // The choice is stored first: a store that fails leaves everything as it was.
  if (persist) {
    const auto stored = guard();
    // Writes the list as it stands and only changes the active key; an account that is not in the
    // list yet is not added here.
    co_await _storeAccounts(accounts, next.key());
    // A switch asked for meanwhile is the one that counts.
    if (!stored.alive() || !_switches.current(turn)) co_return;
  }

  _disconnect();
  // The probe served the old account's outage. The pointer is cleared at once because the timer
  // itself is deleted later, from the event loop.
  if (homeProbe) {
    homeProbe->deleteLater();
    homeProbe = nullptr;
  }
  guardianName.reset();
  guardianMe.reset();
  outageSince.reset();

  account = next;
  _fedFetched = false;
  // Nothing may use the old account's client for the new account meanwhile.
  api.reset();
  // Taken after the account was set and the client dropped, so it stands for the new account
  // without a client. Taken earlier, it would see this switch itself as a change and stop it.
  const auto still = guard();
  co_await _restoreFedInfo(next);
  if (!still.sameAccount()) co_return;

  api = _newApi(next.server, next.token);
  _clearAccountData();
  // Must follow the clearing, which would wipe the entry again.
  users.insert(next.user.id, next.user);
  // The sequence number is kept per account, so catch-up resumes where this account left off; 0
  // when none was stored.
  pts = _prefs->stored<qint64>(prefs::ptsKey(next.key()), 0);

  // Sent before the bootstrap starts, so listeners first see the new account with its emptied
  // models.
  notify(kAllChanges);
  _startBootstrap();
}

void AppState::_startBootstrap() {
  if (_held) {
    // A flag and not a count: three switches while held still lead to one bootstrap, which serves
    // the account current at the release.
    _bootstrapHeld = true;
    return;
  }
  detached(_bootstrap());
}

void AppState::holdConnections() {
  _held = true;
}

void AppState::releaseConnections() {
  if (!_held) return;
  // Cleared before anything is started, so that a bootstrap or an afterRelease() call made from
  // here on runs instead of waiting again.
  _held = false;
  // The notifier listens for incoming messages before the socket can bring any.
  if (std::exchange(_notifierHeld, false)) detached(notifier().init());
  if (std::exchange(_bootstrapHeld, false)) detached(_bootstrap());
  Q_EMIT connectionsReleased();
}

void AppState::afterRelease(QObject* context, std::function<void()> step) {
  if (!_held) {
    step();
    return;
  }
  // Single shot, so a later hold and release does not run the step again; the connection ends with
  // context if that is destroyed first.
  connect(this, &AppState::connectionsReleased, context, std::move(step), Qt::SingleShotConnection);
}

QCoro::Task<> AppState::addAccount(QString server, QString token, User user, QString serverName) {
  Account added{std::move(server), std::move(token), std::move(user), std::move(serverName)};
  const QString key = added.key();
  const auto without = [&key](QList<Account>& list) {
    list.removeIf([&](const Account& a) { return a.key() == key; });
  };
  // Works on a copy, so a store that throws leaves the list in memory unchanged. Adding A again to
  // [A, B, C] stores [B, C, A].
  QList<Account> next = accounts;
  without(next);
  next.append(added);
  const Generation::Token turn = _switches.next();
  const auto still = guard();
  co_await _storeAccounts(std::move(next), key);
  if (!still.alive()) co_return;

  // Repeats the change on the live list instead of assigning the copy: accounts may have changed
  // during the store, for one because _storeAccounts() put recovered accounts in front.
  without(accounts);
  accounts.append(added);
  // Signed in again, so a later merge with the stored list must not treat the account as signed
  // out.
  _removedKeys.remove(key);
  detached(notifier().askPermission());
  if (!_switches.current(turn)) {
    // Another switch was asked for meanwhile: the account is added, that switch stands.
    notify(Change::Accounts);
    co_return;
  }
  // The active key was already stored together with the list above.
  co_await switchTo(std::move(added), false);
}

QCoro::Task<> AppState::_saveAccounts() {
  const std::optional<QString> active = account ? std::optional<QString>(account->key()) : std::nullopt;
  co_await _storeAccounts(accounts, active);
}

QCoro::Task<> AppState::_storeAccounts(QList<Account> list, std::optional<QString> active) {
  const auto still = guard();
  bool writeList = true;
  // Engaged only when the repeated read succeeded, even if it found nothing to keep; the end of
  // the method relies on this to tell a recovered store from an unread one.
  std::optional<QList<Account>> kept;
  if (_accountsUnread) {
    // The first read failed: learn what is stored before replacing it, and
    // keep every stored account that was not signed out in this run.
    try {
      const std::optional<QString> stored = co_await secretRead(kAccountsKey, true);
      if (!still.alive()) co_return;
      kept.emplace();
      if (stored) {
        for (const Account& a : accountsOf(*stored)) {
          const QString key = a.key();
          const bool known =
              std::any_of(list.cbegin(), list.cend(), [&](const Account& b) { return b.key() == key; });
          // With [A, B] stored and [B, C] to write, A is kept and [A, B, C] is written; had A been
          // signed out in this run, the result would be [B, C].
          if (!known && !_removedKeys.contains(key)) kept->append(a);
        }
      }
    } catch (const std::exception& e) {
      if (!still.alive()) co_return;
      qWarning().noquote() << "load accounts: " << describe(e);
      // The stored list stays untouched, while the active key below is still written.
      writeList = false;
    }
  }
  // The store is taken now: the writes run on even if this AppState goes.
  const auto store = _secrets;
  if (writeList) {
    OrderedJson out = OrderedJson::array();
    for (const Account& a : kept ? *kept + list : list)
      out.append(a.toJson());
    co_await store->secretWrite(kAccountsKey, QString::fromUtf8(out.toBytes()));
  }
  // Written after the list, so the key does not name an account before the list holds it. Should
  // this write fail, the old key remains, and load() copes with one that matches nothing.
  co_await store->secretWrite(kActiveKey, std::move(active));
  if (!still.alive() || !kept) co_return;
  // Stored: the accounts kept from before join the list.
  QList<Account> front;
  // Checked against the live list again, because accounts may have been added or signed out while
  // the writes ran.
  for (const Account& a : std::as_const(*kept)) {
    const QString key = a.key();
    const bool known =
        std::any_of(accounts.cbegin(), accounts.cend(), [&](const Account& b) { return b.key() == key; });
    if (!known && !_removedKeys.contains(key)) front.append(a);
  }
  accounts = front + accounts;
  // Reached only after both writes went through; until then each save repeats the read and the
  // merge.
  _accountsUnread = false;
}

void AppState::_replaceUser(const User& user) {
  // A user that is not the account's own is ignored. The current account is a separate copy of its
  // list entry, so both are updated before saving.
  if (!account || account->user.id != user.id) return;
  account->user = user;
  const QString key = account->key();
  for (Account& a : accounts) {
    if (a.key() == key) a = *account;
  }
  detached(_saveAccounts());
}

// --- Federation info -----------------------------------------------------

QCoro::Task<> AppState::_restoreFedInfo(Account of) {
  const auto still = guard();
  // Reset before the wait, so the previous account's federation info is not used for this one
  // meanwhile.
  fedInfo.reset();
  std::optional<QString> text;
  try {
    text = co_await secretRead(kFedPrefix + of.key());
  } catch (...) {
    logFailure(QStringLiteral("stored fed info"));
    text.reset();
  }
  if (!still.alive()) co_return;
  if (text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) fedInfo = doc.object();
  }
  // Called even when nothing was restored, since it also moves the pin scope to the current
  // account. It reads account, which switchTo() has already set.
  _registerSealKey();
}

QCoro::Task<> AppState::_loadFedInfo() {
  // Skipped on a standby server: the info is asked from the home server only.
  if (!account || guardianName || !api) co_return;
  // Remembered before the request, so the answer is stored under the account it was asked for even
  // if another becomes current during the write.
  const QString key = account->key();
  const auto home = api;
  const auto still = guard();
  try {
    const QJsonValue answer = co_await home->get(QStringLiteral("/fed"));
    if (!still.sameAccount() || !answer.isObject()) co_return;
    // Set before the write below: a store that fails does not make the next socket open ask again,
    // while an answer that is no object does.
    _fedFetched = true;
    fedInfo = answer.toObject();
    _registerSealKey();
    const QByteArray text = QJsonDocument(*fedInfo).toJson(QJsonDocument::Compact);
    co_await secretWrite(kFedPrefix + key, QString::fromUtf8(text));
  } catch (...) {
    // The stored copy stays in use.
  }
}

void AppState::_registerSealKey() {
  // The standby pins of this account apply to its connections only.
  const QString scope = account ? account->key() : QString();
  Pins::useScope(scope);
  // Without info the scope is still switched above, but pins registered for it earlier are left as
  // they are.
  if (!fedInfo) return;
  const QJsonValue id = fedInfo->value(QLatin1String("seal_id"));
  const QJsonValue key = fedInfo->value(QLatin1String("seal_key"));
  // A sealed text reads "lkenc1:<id>:…": an id with ":" in it could never open.
  if (id.isString() && key.isString() && !id.toString().contains(QLatin1Char(':'))) {
    // Without the abort flag, Qt skips invalid characters and would yield a different, shorter
    // key. Characters outside Latin-1 become "?", which is not Base64 either, so they are refused
    // as well.
    const auto decoded =
        QByteArray::fromBase64Encoding(key.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && !decoded.decoded.isEmpty()) Seal::keys().set(id.toString(), decoded.decoded);
  }
  if (scope.isEmpty()) return;
  QList<std::pair<QString, QString>> pins;
  // Goes through _guardians(), so behind an https home no pin is registered for a standby address
  // in clear.
  for (const QJsonObject& g : _guardians()) {
    pins.append(
        {g.value(QLatin1String("address")).toString(), g.value(QLatin1String("tls_sha256")).toString()});
  }
  Pins::setFor(scope, pins);
}

}  // namespace lk
