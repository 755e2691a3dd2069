// AppState: the event socket, its link state, reconnecting with a growing
// delay, failing over to the standby servers of the federation info,
// returning home, the active flag and waking up. The socket itself reads and
// decodes on the network thread (core/event_socket.h); all of the link's
// state and its timers stay here on the UI thread, on the app's clock.

#include <QDebug>

#include <algorithm>

#include "base/clock.h"
#include "base/pin_io.h"
#include "base/pins.h"
#include "calls/calls.h"
#include "calls/group_calls.h"
#include "communities/flock.h"
#include "core/api.h"
#include "core/event_socket.h"
#include "core/state.h"
#include "music/music.h"

namespace lk {

namespace {

constexpr int kBackoffMax = 30;              // s
constexpr int kBackoffMaxWithStandby = 4;    // s, at home while standby servers are listed
constexpr qint64 kFailoverAfterMs = 15'000;  // an outage longer than this fails over
constexpr qint64 kWakeRenewSeconds = 7;      // more than this away renews the link
// A closed socket whose peer never completes the close is cut after this.
constexpr std::chrono::milliseconds kCloseGrace{5000};

// Closes a socket nobody listens to any more and lets it go; one still in
// its handshake goes at once, having nobody to say goodbye to.
void release(EventSocket* ws) {
  if (!ws) return;
  QObject::connect(ws, &EventSocket::closed, ws, &QObject::deleteLater);
  // Deleting the handle aborts the socket.
  Timer::singleShot(kCloseGrace, ws, [ws] { ws->deleteLater(); });
  ws->close();
}

}  // namespace

void AppState::_cancelSubscription() {
  for (const auto& c : std::as_const(socketSubscription))
    disconnect(c);
  socketSubscription.clear();
  // Whatever the old socket still reports is dropped.
  ++_socketGeneration;
}

void AppState::_closeSocket() {
  _stopReconnect();
  _cancelSubscription();
  release(socket.data());
  socket = nullptr;
}

void AppState::_armReconnect(int seconds) {
  if (!reconnectTimer) {
    reconnectTimer = new Timer(this);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &Timer::timeout, this, [this] { _connect(); });
  }
  reconnectTimer->start(std::chrono::seconds(seconds));
}

void AppState::_stopReconnect() {
  if (reconnectTimer) reconnectTimer->stop();
}

void AppState::_connect(bool quiet) {
  if (!api) return;
  if (!(quiet && link == Link::online)) {
    link = Link::connecting;
    notify(Change::Link);
  }
  // A socket still held here would never be heard from again.
  _cancelSubscription();
  release(socket.data());
  socket = nullptr;

  const QString key = account ? account->key() : QString();
  const quint64 generation = _socketGeneration;
  try {
    auto* ws = new EventSocket(api->socketRequest(), PinningOverrides::createHttpClient(), this);
    socket = ws;
    socketSubscription = {
        connect(ws, &EventSocket::reported, this,
                [this, key, generation](const EventSocket::Report& report) {
                  if (generation == _socketGeneration) _onSocketReport(key, report);
                }),
    };
  } catch (const std::exception& e) {
    qWarning().noquote() << "event: " << e.what();
    _scheduleReconnect();
  }
}

void AppState::_onSocketOpen(const QString& accountKey) {
  if (!account || account->key() != accountKey) return;
  link = Link::online;
  backoff = 1;
  Changes what = Change::Link;
  if (!guardianName && outageSince) {
    outageSince.reset();
    what |= Change::Server;
  }
  notify(what);

  detached(_catchUp());
  // A GET "/fed" that failed at sign-in is asked again, so sealed chats get their key.
  if (!_fedFetched && !guardianName) detached(_loadFedInfo());
  detached(flock().sync());
  detached(music().load());
  detached(groupCalls().load());
  detached([](AppState* self, StaleGuard still) -> QCoro::Task<> {
    try {
      co_await self->refreshChats();
      if (still.alive()) co_await self->ensureSaved();
    } catch (...) {
      logFailure(QStringLiteral("chats on open"));
    }
  }(this, guard()));

  _tellActive();

  const QSet<qint64> reload = reloadWhenOnline;
  for (const qint64 chatId : reload) {
    reloadWhenOnline.remove(chatId);
    detached(bestEffort(QStringLiteral("history reload"), loadHistory(chatId)));
  }
}

void AppState::_onSocketReport(const QString& accountKey, const EventSocket::Report& report) {
  switch (report.kind) {
    case EventSocket::Report::Opened:
      _onSocketOpen(accountKey);
      return;
    case EventSocket::Report::Event:
    case EventSocket::Report::Bad:
      _onSocketFrame(accountKey, report);
      return;
    case EventSocket::Report::Binary:
      _onSocketBinary(accountKey);
      return;
    case EventSocket::Report::Lost:
    case EventSocket::Report::Closed:
      // The first report of a failure cancels the subscription, so one failure reconnects once.
      _scheduleReconnect();
      return;
  }
}

void AppState::_onSocketFrame(const QString& accountKey, const EventSocket::Report& frame) {
  if (!account || account->key() != accountKey) return;
  if (link != Link::online) {
    link = Link::online;
    backoff = 1;
    notify(Change::Link);
  }
  if (frame.kind == EventSocket::Report::Bad) {
    qWarning().noquote() << "event: " << frame.error;
    return;
  }
  try {
    _handleEvent(frame.event);
  } catch (const std::exception& e) {
    qWarning().noquote() << "event: " << QString::fromUtf8(e.what());
  }
}

void AppState::_onSocketBinary(const QString& accountKey) {
  if (!account || account->key() != accountKey) return;
  qWarning().noquote() << "event: not a text frame";
}

void AppState::_scheduleReconnect() {
  _cancelSubscription();
  release(socket.data());
  socket = nullptr;
  if (!account) return;
  link = Link::offline;
  notify(Change::Link);
  if (!guardianName) flock().serverLost();
  _stopReconnect();

  const bool standby = !guardianName && !_guardians().isEmpty();
  if (standby) {
    const qint64 now = clock::now();
    if (!outageSince) outageSince = now;
    if (now - *outageSince > kFailoverAfterMs) {
      detached(_failover());
      return;
    }
  }
  _armReconnect(backoff);
  backoff = std::min(backoff * 2, standby ? kBackoffMaxWithStandby : kBackoffMax);
}

QCoro::Task<> AppState::_failover() {
  if (!account) co_return;
  const QString key = account->key();
  // One failover per account; one still running for an earlier account does not count.
  if (failingOver == key) co_return;
  failingOver = key;
  const QString token = account->token;
  const QList<QJsonObject> guardians = _guardians();
  const auto still = guard();
  // Ends this account's failover unless a later one has taken its place.
  const auto done = [this, &still, &key] {
    if (still.alive() && failingOver == key) failingOver.reset();
  };
  try {
    for (const QJsonObject& guardian : guardians) {
      const QJsonValue address = guardian.value(QLatin1String("address"));
      if (!address.isString()) throw JsonTypeError(QStringLiteral("a standby server without an address"));
      const QJsonValue named = guardian.value(QLatin1String("name"));
      const QString name = named.isString() ? named.toString() : address.toString();
      auto candidate = std::make_shared<Api>(address.toString(), token, pin_io::apiClient());
      std::optional<User> user;
      try {
        user = co_await candidate->me();
      } catch (const std::exception&) {
        if (!still.sameAccount()) break;
        continue;
      }
      if (!still.alive()) co_return;
      done();
      if (still.sameAccount()) _useServer(candidate, user, name);
      co_return;
    }
  } catch (...) {
    done();
    throw;
  }
  done();
  if (still.sameAccount()) {
    // Home again after the usual delay; the delay does not grow here.
    _stopReconnect();
    _armReconnect(backoff);
  }
}

void AppState::_useServer(std::shared_ptr<Api> next, std::optional<User> user, std::optional<QString> name) {
  _disconnect();
  api = std::move(next);
  guardianMe = std::move(user);
  guardianName = std::move(name);
  _clearAccountData();
  pts = 0;  // the bootstrap learns the new server's latest number
  if (const auto own = me()) users.insert(own->id, *own);
  if (homeProbe) {
    homeProbe->deleteLater();
    homeProbe = nullptr;
  }
  if (guardianName) {
    homeProbe = new Timer(this);
    homeProbe->setSingleShot(false);
    connect(homeProbe, &Timer::timeout, this, [this] { detached(_probeHome()); });
    homeProbe->start(kHomeProbe);
  }
  notify(kAllChanges);
  _startBootstrap();
}

QCoro::Task<> AppState::_probeHome() {
  if (!account || !guardianName) co_return;
  const auto home = _newApi(account->server, account->token);
  const auto still = guard();
  try {
    co_await home->me();
  } catch (...) {
    co_return;  // the next probe tries again
  }
  if (!still.sameAccount() || !guardianName) co_return;
  outageSince.reset();
  _useServer(_newApi(account->server, account->token), std::nullopt, std::nullopt);
}

void AppState::_disconnect() {
  _closeSocket();
  link = Link::offline;
}

void AppState::setAppActive(bool on) {
  if (on == _appActive) return;
  _appActive = on;
  if (!on) {
    _prefs->writeSoonNow();
    _sendReadMarks();
  }
  _tellActive();
}

void AppState::_tellActive() {
  EventSocket* ws = socket.data();
  if (!ws || !ws->isOpen()) return;
  OrderedJson frame = OrderedJson::object();
  frame.insert(QStringLiteral("type"), QStringLiteral("active"));
  frame.insert(QStringLiteral("on"), _appActive);
  ws->send(QString::fromUtf8(frame.toBytes()));
}

void AppState::wake(std::chrono::milliseconds away) {
  if (!account) return;
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
  if (seconds > kWakeRenewSeconds && calls().quiet()) {
    if (api) api->renew();
    _closeSocket();
    backoff = 1;
    // The link keeps showing online while the socket reopens.
    _connect(true);
    return;
  }
  if (link == Link::offline) {
    _stopReconnect();
    _connect();
  }
}

}  // namespace lk
