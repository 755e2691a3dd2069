// AppState: the event socket as far as the account bootstrap needs it:
// opening and closing it, the link state, moving between servers, the
// sequence number, the active flag and waking up. Reconnecting with back-off,
// failover and the event dispatch build on these.

#include <QAbstractSocket>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QWebSocket>

#include "calls/calls.h"
#include "core/api.h"
#include "core/clock.h"
#include "core/state.h"

namespace lk {

namespace {

constexpr qint64 kWakeRenewSeconds = 7;  // more than this away renews the link

}  // namespace

void AppState::_connect(bool quiet) {
  if (!api) return;
  if (!(quiet && link == Link::online)) {
    link = Link::connecting;
    notify();
  }
  const QString key = account ? account->key() : QString();
  QWebSocket* ws = api->connectSocket(this);
  socket = ws;
  socketSubscription.append(connect(ws, &QWebSocket::connected, this, [this, key] { _onSocketOpen(key); }));
  socketSubscription.append(connect(ws, &QWebSocket::textMessageReceived, this,
                                    [this, key](const QString& text) { _onSocketFrame(key, text); }));
  socketSubscription.append(connect(ws, &QWebSocket::binaryMessageReceived, this, [](const QByteArray&) {
    qWarning().noquote() << "event: not a text frame";
  }));
  socketSubscription.append(connect(ws, &QWebSocket::disconnected, this, [this, ws] {
    if (socket == ws) _scheduleReconnect();
  }));
  socketSubscription.append(connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                                    [this, ws](QAbstractSocket::SocketError) {
                                      if (socket == ws) _scheduleReconnect();
                                    }));
}

void AppState::_closeSocket() {
  if (reconnectTimer) reconnectTimer->stop();
  for (const auto& c : std::as_const(socketSubscription))
    disconnect(c);
  socketSubscription.clear();
  if (QWebSocket* ws = socket.data()) {
    // A socket still in its handshake has nobody to say goodbye to.
    if (ws->state() == QAbstractSocket::ConnectedState) {
      ws->close();
    } else {
      ws->abort();
    }
    ws->deleteLater();
  }
  socket = nullptr;
}

void AppState::_disconnect() {
  _closeSocket();
  link = Link::offline;
}

void AppState::_scheduleReconnect() {
  for (const auto& c : std::as_const(socketSubscription))
    disconnect(c);
  socketSubscription.clear();
  if (QWebSocket* ws = socket.data()) ws->deleteLater();
  socket = nullptr;
  if (!account) return;
  link = Link::offline;
  notify();
  // The timed retry and the failover to standby servers hook in here.
}

void AppState::_onSocketOpen(const QString& accountKey) {
  if (!account || account->key() != accountKey) return;
  link = Link::online;
  backoff = 1;
  if (!guardianName) outageSince.reset();
  notify();
  _tellActive();
}

void AppState::_onSocketFrame(const QString& accountKey, const QString& text) {
  if (!account || account->key() != accountKey) return;
  if (link != Link::online) {
    link = Link::online;
    backoff = 1;
    notify();
  }
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    qWarning().noquote() << "event: not a JSON object";
    return;
  }
  try {
    _handleEvent(doc.object());
  } catch (const std::exception& e) {
    qWarning().noquote() << "event: " << QString::fromUtf8(e.what());
  }
}

void AppState::_handleEvent(const QJsonObject& event) {
  // The dispatch of server events builds on this entry.
  Q_UNUSED(event);
}

void AppState::_setPts(qint64 n) {
  if (n <= pts) return;
  pts = n;
  // A standby server numbers its own events: keep its number in memory only.
  if (account && !guardianName) detached(_prefs->store(prefs::ptsKey(account->key()), QVariant(n)));
}

void AppState::_useServer(std::shared_ptr<Api> next, std::optional<User> user, std::optional<QString> name) {
  _disconnect();
  api = std::move(next);
  guardianMe = std::move(user);
  guardianName = std::move(name);
  _clearAccountData();
  pts = 0;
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
  notify();
  detached(_bootstrap());
}

QCoro::Task<> AppState::_probeHome() {
  if (!account || !guardianName) co_return;
  const QString key = account->key();
  const auto home = _newApi(account->server, account->token);
  const auto still = alive();
  try {
    co_await home->me();
    if (!still || !account || account->key() != key || !guardianName) co_return;
    outageSince.reset();
    _useServer(_newApi(account->server, account->token), std::nullopt, std::nullopt);
  } catch (...) {
    // The next probe tries again.
  }
}

void AppState::setAppActive(bool on) {
  if (on == _appActive) return;
  _appActive = on;
  _tellActive();
}

void AppState::_tellActive() {
  QWebSocket* ws = socket.data();
  if (!ws || ws->state() != QAbstractSocket::ConnectedState) return;
  OrderedJson frame = OrderedJson::object();
  frame.insert(QStringLiteral("type"), QStringLiteral("active"));
  frame.insert(QStringLiteral("on"), _appActive);
  ws->sendTextMessage(QString::fromUtf8(frame.toBytes()));
}

void AppState::wake(std::chrono::milliseconds away) {
  if (!account) return;
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
  if (seconds > kWakeRenewSeconds && calls().quiet()) {
    if (api) api->renew();
    _closeSocket();
    backoff = 1;
    // The link keeps showing online while the socket reopens quietly.
    _connect(true);
    return;
  }
  if (link == Link::offline) {
    if (reconnectTimer) reconnectTimer->stop();
    _connect();
  }
}

}  // namespace lk
