// AppState: the bootstrap of an account, the recent-chat prefetch, sign-in
// with a device ticket, the developer auto-login and sign-out.

#include <QDebug>
#include <QHostInfo>
#include <QSysInfo>

#include "base/clock.h"
#include "base/host.h"
#include "base/pins.h"
#include "calls/group_calls.h"
#include "communities/flock.h"
#include "core/api.h"
#include "core/media_cache.h"
#include "core/shelf.h"
#include "core/state.h"
#include "media/voice.h"
#include "music/music.h"
#include "radio/radio.h"

namespace lk {

namespace {

// Runs an account's life between sign-in and sign-out: it loads the account's data, opens the
// connection and clears everything away at the end. _bootstrap() loads the user, community data,
// chats and update number in that order, then connects and starts _keepRecent(). An account
// refused twice goes to logout(), which continues with another account if one is left. Both
// sign-in paths end in addAccount(). Since account and api can be replaced during any wait, the
// methods hold their own copies and ask a guard before touching shared state again.
const QString kDevServer = QStringLiteral("LK_DEV_SERVER");
const QString kDevLogin = QStringLiteral("LK_DEV_LOGIN");
const QString kDevPassword = QStringLiteral("LK_DEV_PASSWORD");
const QString kDevTheme = QStringLiteral("LK_DEV_THEME");

// How a failed bootstrap step ends.
enum class Failure { none, unauthorized, other };

}  // namespace

// Asks QHostInfo only when the system reports no machine name. Both sign-in paths send the result
// to the server as the device's name.
QString AppState::deviceName() {
  QString host = QSysInfo::machineHostName();
  if (host.isEmpty()) host = QHostInfo::localHostName();
  return QStringLiteral("Larkspur for macOS (") + host + QLatin1Char(')');
}

// --- Bootstrap -------------------------------------------------------------

QCoro::Task<> AppState::_bootstrap() {
  // A local pointer keeps this client alive through the waits, even if the member is replaced.
  const auto client = api;
  if (!account || !client) co_return;
  const auto g = guard();
  Failure failure = Failure::none;
  try {
    const User own = co_await client->me();
    if (g.stale()) co_return;
    // While guardianName is set, the user just fetched is also kept as guardianMe.
    if (guardianName) guardianMe = own;
    users.insert(own.id, own);
    _replaceUser(own);

    detached(_loadFedInfo());

    co_await flock()._load();
    if (g.stale()) co_return;
    detached(radio().restore());

    co_await refreshChats();
    if (g.stale()) co_return;
    detached(loadFolders());

    // The pointer, client and guard are passed as parameters and not captured. The lambda object
    // is gone after this statement, and its captures with it, while parameters are copied into the
    // coroutine and live as long as it runs.
    detached([](AppState* self, std::shared_ptr<Api> c, StaleGuard guard) -> QCoro::Task<> {
      try {
        const auto sessions = co_await c->sessions();
        if (guard.stale()) co_return;
        self->sessionCount = int(sessions.size());
        self->notify(Change::Sessions);
      } catch (...) {
        logFailure(QStringLiteral("sessions"));
      }
    }(this, client, g));

    // Asked after the chats are loaded. With 900 stored, a latest of 120 takes the first branch
    // below and 900 or 950 the second.
    const UpdatesPage page = co_await client->updates(kLatestOnly);
    if (g.stale()) co_return;
    // A latest below the stored number: the server's store was reset, and its numbers start over.
    if (page.latest < pts) {
      _storePts(page.latest);
    } else {
      _setPts(page.latest);
    }
  } catch (const ApiException& e) {
    // Only noted here, because C++ does not allow co_await inside a catch handler and the answer
    // to a 401 has to wait.
    failure = e.code() == 401 ? Failure::unauthorized : Failure::other;
  } catch (...) {
    failure = Failure::other;
  }
  if (g.stale()) co_return;

  if (failure == Failure::unauthorized) {
    if (guardianName) {
      // A refusal while guardianName is set does not sign the account out: it goes back to its own
      // server and token.
      _useServer(_newApi(account->server, account->token), std::nullopt, std::nullopt);
      co_return;
    }
    // One refusal is not enough to sign out. After a pause a different call is made, and only a
    // second 401 leads to logout(); any other outcome goes on to connect.
    co_await clock::sleep(kSecondAsk);
    if (g.stale()) co_return;
    bool again = false;
    try {
      co_await client->sessions();
    } catch (const ApiException& e) {
      again = e.code() == 401;
    } catch (...) {
      // Not a refusal: the account stays signed in.
    }
    if (g.stale()) co_return;
    if (again) {
      co_await logout();
      co_return;
    }
  }

  // Also reached after a failure other than a confirmed 401, so the connection is tried even when
  // loading did not finish.
  _connect();
  // The prefetch needs a connecting or open link, so it starts once the socket is on its way.
  if (failure == Failure::none) detached(_keepRecent());
}

QCoro::Task<> AppState::_keepRecent() {
  if (keptRecent) co_return;
  // Set before the first wait, so a second call made while this one is running returns at once.
  keptRecent = true;
  const auto client = api;
  if (!client) co_return;
  // Works on a copy because chats may be reordered or replaced during the waits. mid() simply
  // gives fewer when the list is shorter.
  const QList<Chat> first = chats.mid(0, kKeepRecentChats);
  const auto still = guard();
  try {
    // Starts as true so the first request goes out at once, and turns false only after a request.
    // Chats already held cost no pause: if A is held and B and C are not, B is fetched immediately
    // and C after one gap.
    bool waited = true;
    for (const Chat& chat : first) {
      if (!waited) {
        co_await clock::sleep(kKeepRecentGap);
        waited = true;
      }
      // Checked after the pause and before each request, so a changed client or a lost link stops
      // the prefetch.
      if (!still.alive() || api != client || (link != Link::online && link != Link::connecting)) break;
      if (messages.contains(chat.id)) continue;
      // The offline answer cache keeps the answer; nothing else needs it.
      co_await client->messages(chat.id, kKeepRecentMessages);
      waited = false;
    }
  } catch (...) {
    // A failure ends the prefetch.
  }
}

// --- Sign-out --------------------------------------------------------------

QCoro::Task<> AppState::logout() {
  if (!account) co_return;
  // Copied because the member may belong to another account by the time the waits below end.
  const Account leaving = *account;
  const auto client = api;
  const auto still = guard();

  co_await voice().stop();
  if (!still.alive()) co_return;
  co_await music().reset();
  if (!still.alive()) co_return;
  co_await groupCalls().reset();
  if (!still.alive()) co_return;

  try {
    if (client) co_await client->logout();
  } catch (...) {
    // The server's answer does not matter: local sign-out always completes.
  }
  if (!still.alive()) co_return;

  const QString key = leaving.key();
  // A switch made meanwhile stands: only the account signed out is let go.
  const auto current = [this, &key] { return account && account->key() == key; };
  if (current()) _disconnect();
  co_await flock().forget(key);
  if (!still.alive()) co_return;
  co_await Shelf::clear();
  if (!still.alive()) co_return;
  // Opened copies of sealed files must not outlive the session.
  media().dropOpened();

  // The key stays in _removedKeys after the account has left the list, and its pins are emptied.
  accounts.removeIf([&](const Account& a) { return a.key() == key; });
  _removedKeys.insert(key);
  Pins::setFor(key, {});
  // Another account took over during the waits, so its connection, client and data must stay; only
  // the shortened list is saved.
  if (!current()) {
    co_await _saveAccounts();
    if (still.alive()) notify(Change::Accounts);
    co_return;
  }
  _disconnect();
  account.reset();
  api.reset();
  fedInfo.reset();
  guardianName.reset();
  guardianMe.reset();
  // Follows the reset of the account and client, so switchTo() below starts without the old
  // account's data.
  _clearAccountData();

  if (!accounts.isEmpty()) {
    co_await switchTo(accounts.first());
  } else {
    co_await _saveAccounts();
    if (still.alive()) notify(kAllChanges);
  }
}

// Takes its texts by value because it is started detached and outlives the locals of
// signInWithTicket().
QCoro::Task<> AppState::_signOutQuietly(QString server, QString token) {
  try {
    const auto fresh = _newApi(server, token);
    co_await fresh->logout();
  } catch (...) {
    logFailure(QStringLiteral("quiet sign-out"));
  }
}

// --- Sign-in ---------------------------------------------------------------

QCoro::Task<> AppState::signInWithTicket(QString server, QString ticket, ConfirmSignIn confirm) {
  const QString address = api::normalizeServer(server);
  const auto anonymous = _newApi(address, std::nullopt);
  const auto still = guard();
  const ServerInfo info = co_await anonymous->serverInfo();

  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("ticket"), ticket);
  body.insert(QStringLiteral("device"), deviceName());
  const QJsonValue answer = co_await anonymous->post(QStringLiteral("/auth/sso"), std::move(body));
  // An answer that is not an object turns into an empty one here and is then refused by the check
  // for "user".
  const QJsonObject object = answer.toObject();
  if (!object.value(QLatin1String("user")).isObject()) throw JsonTypeError(QStringLiteral("expected a user"));
  if (!object.value(QLatin1String("token")).isString()) {
    throw JsonTypeError(QStringLiteral("\"token\" is not a text"));
  }
  const User user = User::fromJson(object.value(QLatin1String("user")).toObject());
  const QString token = object.value(QLatin1String("token")).toString();

  // Without a confirm callback this stays false, so nobody is signed in without having been asked.
  bool yes = false;
  if (confirm) {
    QCoro::Task<bool> asking = confirm(user, info.name);
    yes = co_await std::move(asking);
  }
  if (!still.alive()) co_return;
  if (yes) {
    co_await addAccount(address, token, user, info.name);
  } else {
    // The server issued the token before the question was put, so a "no" has to give it back or
    // the session would stay open there.
    detached(_signOutQuietly(address, token));
  }
}

QCoro::Task<> AppState::_devAutoLogin() {
  const auto still = guard();
  try {
    const QHash<QString, QString> env = co_await host::devEnvironment();
    if (!still.alive()) co_return;
    // The theme applies even when accounts exist, and a missing or unknown value leaves the stored
    // one. The login below runs only with no account and all three values present.
    const QString theme = env.value(kDevTheme);
    if (theme == QLatin1String("system")) _prefs->ui().theme = ThemeMode::system;
    if (theme == QLatin1String("light")) _prefs->ui().theme = ThemeMode::light;
    if (theme == QLatin1String("dark")) _prefs->ui().theme = ThemeMode::dark;

    if (!accounts.isEmpty()) co_return;
    const QString server = env.value(kDevServer);
    const QString login = env.value(kDevLogin);
    const QString password = env.value(kDevPassword);
    if (server.isEmpty() || login.isEmpty() || password.isEmpty()) co_return;

    const QString address = api::normalizeServer(server);
    const auto anonymous = _newApi(address, std::nullopt);
    const ServerInfo info = co_await anonymous->serverInfo();
    const LoginResult result = co_await anonymous->login(login, password, deviceName());
    if (!still.alive()) co_return;
    co_await addAccount(address, result.token, result.user, info.name);
  } catch (const std::exception& e) {
    qWarning().noquote() << "dev auto-login: " << QString::fromUtf8(e.what());
  }
}

}  // namespace lk
