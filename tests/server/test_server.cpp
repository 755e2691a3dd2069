/*
 * Runs the HTTP and WebSocket server that tests talk to. HttpCore turns each Qt request into a
 * Request and passes it to handle(), which finds the session, takes a matching fault or else a
 * route, logs the request and hands the response to deliver(). Upgrades go through the same
 * handle(), but acceptance ends in acceptSockets() and refusal in refuseUpgrade(). Accepted
 * sockets stay in _sockets, where send() finds them, until they disconnect. Stalled requests wait
 * in _stalled for releaseStalled() or goAway().
 */
#include "server/test_server.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <memory>
#include <stdexcept>

#include "base/clock.h"

namespace lk::test {

namespace {

const QString kSocketPath = QStringLiteral("/api/v1/ws");

QByteArray reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// With r.sent the body is cut short while an announced Content-Length still gives its full size: a
// body of 10 bytes with sent 4 announces 10, writes 4 and then disconnects, so the client sees a
// broken transfer. With hold the connection stays open after those bytes.
void writeResponse(QTcpSocket* socket, const Response& r, bool close) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
  if (!r.contentType.isEmpty()) out += "Content-Type: " + r.contentType + "\r\n";
  if (r.announceLength) out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
  for (const auto& [name, value] : r.headers)
    out += name + ": " + value + "\r\n";
  // Without a length only the end of the connection ends the body.
  if (!r.announceLength) close = true;
  if (close) out += "Connection: close\r\n";
  out += "\r\n" + (r.sent ? r.body.left(*r.sent) : r.body);
  socket->write(out);
  if (r.sent && r.hold && r.trickle.count() > 0 && *r.sent < r.body.size()) {
    // One byte at a time while the connection lasts.
    auto* tick = new QTimer(socket);
    // Shared with the timer's lambda, which outlives this call; the timer itself is deleted with
    // the socket.
    auto at = std::make_shared<qsizetype>(*r.sent);
    QObject::connect(tick, &QTimer::timeout, socket, [socket, tick, at, body = r.body] {
      if (*at >= body.size()) {
        tick->stop();
        return;
      }
      socket->write(body.mid((*at)++, 1));
    });
    tick->start(r.trickle);
    return;
  }
  if (r.sent && r.hold) return;
  if (close || r.sent) socket->disconnectFromHost();
}

QString bearer(const QByteArray& authorization) {
  static const QByteArray prefix = "Bearer ";
  if (!authorization.startsWith(prefix)) return {};
  return QString::fromUtf8(authorization.mid(prefix.size()).trimmed());
}

bool methodMatches(const QByteArray& wanted, const QByteArray& method) {
  return wanted == "*" || wanted == method;
}

}  // namespace

// Qt's HTTP server with our dispatch in place of its router.
class HttpCore : public QAbstractHttpServer {
 public:
  explicit HttpCore(TestServer& owner) : _owner(owner) {}

 protected:
  bool handleRequest(const QHttpServerRequest& r, QTcpSocket* socket) override {
    Request request;
    request.method =
        QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(int(r.method()))).toUpper();
    request.path = r.url().path();
    request.rawPath = r.url().path(QUrl::FullyEncoded);
    request.query = r.query();
    request.headers = r.headers();
    request.body = r.body();
    const bool upgrade = request.header("upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    return _owner.handle(std::move(request), socket, upgrade);
  }

  // Qt calls this after handleRequest() returned false, which handle() does only for an upgrade it
  // refuses.
  void missingHandler(const QHttpServerRequest&, QTcpSocket* socket) override {
    _owner.refuseUpgrade(socket);
  }

 private:
  TestServer& _owner;
};

QJsonObject Frame::object() const {
  return QJsonDocument::fromJson(text.toUtf8()).object();
}

TestServer::TestServer(ServerOptions options, QObject* parent)
    : QObject(parent), _core(std::make_unique<HttpCore>(*this)) {
  if (options.tls) {
    _cert = options.cert ? *options.cert : TlsCert::selfSigned();
    // TLS has to be set up before listen(), or the port would serve plain HTTP.
    _core->sslSetup(_cert->certificate, _cert->key);
  }
  _port = _core->listen(QHostAddress::LocalHost, options.port);
  if (_port == 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  connect(_core.get(), &QAbstractHttpServer::newWebSocketConnection, this, &TestServer::acceptSockets);
  // Base routes go in first, so routes a test adds later win in match().
  if (options.baseRoutes) installBaseRoutes();
}

// The disconnected handlers are detached before abort(), since they would remove entries from
// _sockets during this loop. _core is declared first and would be destroyed last, so it is reset
// while the store and routes still exist.
TestServer::~TestServer() {
  for (const Socket& s : std::as_const(_sockets)) {
    if (!s.ws) continue;
    s.ws->disconnect(this);
    s.ws->abort();
    delete s.ws;
  }
  _core.reset();
}

QString TestServer::url() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(tls() ? "https" : "http").arg(_port);
}

QString TestServer::wsUrl() const {
  return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls() ? "wss" : "ws").arg(_port).arg(kSocketPath);
}

QUrl TestServer::api(const QString& path) const {
  return QUrl(url() + QLatin1String(kApiRoot) + path);
}

QByteArray TestServer::certificateDer() const {
  return _cert ? _cert->der() : QByteArray();
}

QByteArray TestServer::certificateSha256() const {
  return _cert ? _cert->sha256() : QByteArray();
}

QSslConfiguration TestServer::trustingConfiguration() const {
  return _cert ? _cert->trustingConfiguration() : QSslConfiguration::defaultConfiguration();
}

void TestServer::route(const QByteArray& method, const QString& pattern, Handler handler) {
  _routes.append(Route{method.toUpper(), PathPattern(pattern), std::move(handler)});
}

void TestServer::routeAuthed(const QByteArray& method, const QString& pattern,
                             std::function<Response(const Request&, User& me)> handler) {
  // The user is looked up on each request, not when the route is added. No session and a user gone
  // from the store both give 401, so handlers can rely on me existing.
  route(method, pattern, [this, handler = std::move(handler)](const Request& r) {
    User* me = _store.user(r.userId);
    if (!me) return Response::error(401, QStringLiteral("unauthorized"));
    return handler(r, *me);
  });
}

void TestServer::fault(const QString& pattern, Response r, int times, const QByteArray& method) {
  // A stored count of 0 would never run out, because takeFault() counts down only positive values;
  // kAlways uses that with -1.
  if (times == 0) return;
  _faults.append(Fault{method.toUpper(), PathPattern(pattern), std::move(r), times});
}

void TestServer::clearFaults() {
  _faults.clear();
}

// The newest matching fault is used first. With times 2, the first match leaves 1 and the second
// removes the fault, after which an older fault or the route answers. The response is copied
// before removeAt(), as f refers into the list.
std::optional<Response> TestServer::takeFault(const Request& request) {
  for (qsizetype i = _faults.size() - 1; i >= 0; --i) {
    Fault& f = _faults[i];
    if (!methodMatches(f.method, request.method) || !f.pattern.match(request.path)) continue;
    Response r = f.response;
    if (f.remaining > 0 && --f.remaining == 0) _faults.removeAt(i);
    return r;
  }
  return std::nullopt;
}

// Captures are written to the request only once a route has matched both method and path, so
// failed tries leave no trace. The result points into _routes and is valid only until that list
// changes.
const TestServer::Route* TestServer::match(Request& request) const {
  for (qsizetype i = _routes.size() - 1; i >= 0; --i) {
    const Route& route = _routes[i];
    if (!methodMatches(route.method, request.method)) continue;
    const auto captures = route.pattern.match(request.path);
    if (!captures) continue;
    for (const auto& [name, value] : *captures) {
      request.captures.append(value);
      request.params.insert(name, value);
    }
    return &route;
  }
  return nullptr;
}

bool TestServer::handle(Request request, QTcpSocket* socket, bool upgrade) {
  // A body that is not JSON is no error here: request.json just keeps its default and the handler
  // decides. An array body is kept as an array.
  if (!request.body.isEmpty()) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error == QJsonParseError::NoError) {
      request.json = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
  }
  request.token = bearer(request.header("authorization"));
  if (Session* s = _store.session(request.token)) {
    request.userId = s->userId;
    s->lastUsed = clock::now();
  }

  // A fault is used up before routing, and a faulted request gets no route, so no handler changes
  // the store. Logging follows match() so that the entry includes the captures, and precedes the
  // handler, so requests that stall or throw are logged too.
  std::optional<Response> fault = takeFault(request);
  const Route* route = fault || upgrade ? nullptr : match(request);
  _log.append(request);
  Q_EMIT requestReceived(request.method, request.path);

  if (upgrade) {
    // Returning true lets Qt finish the handshake; acceptSockets() checks the token again.
    if (fault) {
      // Qt asks for the refusal in a separate call, so the answer waits in _refusal until
      // refuseUpgrade() takes and clears it.
      _refusal = *fault;
    } else if (request.path != kSocketPath) {
      _refusal = Response::error(404, QStringLiteral("not found"));
    } else if (request.userId == 0) {
      _refusal = Response::error(401, QStringLiteral("unauthorized"));
    } else {
      return true;
    }
    return false;
  }

  Response r;
  if (fault) {
    r = *fault;
  } else if (!route) {
    r = Response::error(404, QStringLiteral("not found"));
  } else {
    try {
      r = route->handler(request);
    } catch (const std::exception& e) {
      r = Response::error(500, QString::fromUtf8(e.what()));
    }
  }
  deliver(r, socket, request.header("connection").compare("close", Qt::CaseInsensitive) == 0);
  return true;
}

void TestServer::refuseUpgrade(QTcpSocket* socket) {
  // Qt closes the connection after this; stall and drop both end it unanswered.
  const Response r = _refusal.value_or(Response::error(404, QStringLiteral("not found")));
  _refusal.reset();
  if (r.kind == Response::Kind::Answer) writeResponse(socket, r, true);
}

// The socket is the context of both timers, so a delayed answer or drop is cancelled if the socket
// is destroyed first.
void TestServer::deliver(const Response& r, QTcpSocket* socket, bool close) {
  switch (r.kind) {
    case Response::Kind::Stall:
      _stalled.append(Stalled{socket, close});
      return;
    case Response::Kind::Drop:
      // Not inside Qt's read handler: it still uses the socket after we return.
      QTimer::singleShot(r.delay, socket, [socket] { socket->abort(); });
      return;
    case Response::Kind::Answer:
      if (r.delay.count() > 0) {
        QTimer::singleShot(r.delay, socket, [socket, r, close] { writeResponse(socket, r, close); });
      } else {
        writeResponse(socket, r, close);
      }
      return;
  }
}

int TestServer::releaseStalled(const Response& r) {
  int answered = 0;
  // The list is emptied first because deliver() adds to _stalled again when r is itself a stall.
  // Connections closed meanwhile are dropped and not counted.
  const QList<Stalled> stalled = std::exchange(_stalled, {});
  for (const Stalled& s : stalled) {
    if (!s.socket || s.socket->state() != QAbstractSocket::ConnectedState) continue;
    deliver(r, s.socket, s.close);
    ++answered;
  }
  return answered;
}

int TestServer::stalledCount() const {
  int n = 0;
  for (const Stalled& s : _stalled) {
    if (s.socket && s.socket->state() == QAbstractSocket::ConnectedState) ++n;
  }
  return n;
}

// Listening stops first so that clients cannot reconnect while their connections are cut. Event
// sockets are not looked for among the server's children but cut through _sockets.
void TestServer::goAway() {
  _away = true;
  for (QTcpServer* server : _core->servers()) {
    server->close();
    for (QTcpSocket* connection : server->findChildren<QTcpSocket*>())
      connection->abort();
  }
  for (const Stalled& s : std::exchange(_stalled, {})) {
    if (s.socket) s.socket->abort();
  }
  dropSockets();
}

void TestServer::comeBack() {
  for (QTcpServer* server : _core->servers()) {
    if (!server->isListening() && !server->listen(QHostAddress::LocalHost, _port)) {
      throw std::runtime_error("test server: cannot listen again on port " + std::to_string(_port));
    }
  }
  _away = false;
}

std::unique_ptr<TestServer> TestServer::standby(const QString& name, ServerOptions options) {
  auto other = std::make_unique<TestServer>(std::move(options));
  other->_store = _store;
  // Set after the copy, which would overwrite it.
  other->_store.info.name = name;
  return other;
}

QList<Request> TestServer::requests(const QByteArray& method, const QString& pattern) const {
  const PathPattern p(pattern);
  QList<Request> out;
  for (const Request& r : _log) {
    if (methodMatches(method.toUpper(), r.method) && p.match(r.path)) out.append(r);
  }
  return out;
}

void TestServer::acceptSockets() {
  while (_core->hasPendingWebSocketConnections()) {
    QWebSocket* ws = _core->nextPendingWebSocketConnection().release();
    ws->setParent(this);
    const User* user = _store.userByToken(bearer(ws->request().rawHeader("Authorization")));
    if (!user) {
      // A refused socket never enters _sockets, so it has to delete itself once closed.
      connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
      ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
      continue;
    }
    // Connected here, inside the signal, or the client's first frames are lost.
    const int userId = user->id;
    connect(ws, &QWebSocket::textMessageReceived, this, [this, userId](const QString& text) {
      _frames.append(Frame{userId, text, {}, false});
      Q_EMIT frameReceived(_frames.last());
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, userId](const QByteArray& data) {
      _frames.append(Frame{userId, {}, data, true});
      Q_EMIT frameReceived(_frames.last());
    });
    // This removal is why the loops that send, abort or close walk a copy of _sockets.
    connect(ws, &QWebSocket::disconnected, this, [this, ws, userId] {
      _sockets.removeIf([ws](const Socket& s) { return s.ws == ws; });
      ws->deleteLater();
      Q_EMIT socketClosed(userId);
    });
    _sockets.append(Socket{ws, userId, bearer(ws->request().rawHeader("Authorization"))});
    Q_EMIT socketConnected(userId);
  }
}

// A userId of 0 means every user. For user 7 with sockets of sessions a and b, exceptToken a sends
// to b alone and returns 1. The count tells how many sockets were written to, not that clients
// received the frame.
int TestServer::send(int userId, const QString& text, const QString& exceptToken) {
  int sent = 0;
  for (const Socket& s : QList<Socket>(_sockets)) {
    if (!s.ws || (userId != 0 && s.userId != userId)) continue;
    if (!exceptToken.isEmpty() && s.token == exceptToken) continue;
    s.ws->sendTextMessage(text);
    ++sent;
  }
  return sent;
}

int TestServer::push(const QJsonObject& event) {
  return send(0, QString::fromUtf8(jsonText(event)));
}

int TestServer::push(int userId, const QJsonObject& event) {
  return send(userId, QString::fromUtf8(jsonText(event)));
}

// The event is sent but not added to store().events, unlike in publish(), so a user without an
// open socket misses it.
int TestServer::pushEvent(const QString& type, const QJsonValue& payload, std::optional<qint64> pts,
                          int userId) {
  QJsonObject event{{"type", type}, {"payload", payload}};
  if (pts) event.insert("pts", *pts);
  return send(userId, QString::fromUtf8(jsonText(event)));
}

// The event is stored before it is sent, so it is kept even when no socket is open. With
// latestPts() at 41 it gets 42. The origin affects sending alone: the stored event does not record
// it.
qint64 TestServer::publish(const QString& type, const QJsonValue& payload, int userId,
                           const QString& origin) {
  const qint64 pts = _store.latestPts() + 1;
  const QJsonObject event{{"type", type}, {"payload", payload}, {"pts", pts}};
  _store.events.append(Event{pts, userId, event});
  send(userId, QString::fromUtf8(jsonText(event)), origin);
  return pts;
}

// Each user gets a separate event with its own pts, stored under that user's id.
void TestServer::publishTo(const QList<int>& users, const QString& type,
                           const std::function<QJsonValue(int userId)>& payload, const QString& origin) {
  for (int user : users)
    publish(type, payload(user), user, origin);
}

void TestServer::publishTo(const QList<int>& users, const QString& type, const QJsonValue& payload,
                           const QString& origin) {
  publishTo(
      users, type, [&payload](int) { return payload; }, origin);
}

int TestServer::pushText(const QString& text, int userId) {
  return send(userId, text);
}

int TestServer::pushBinary(const QByteArray& data, int userId) {
  int sent = 0;
  for (const Socket& s : QList<Socket>(_sockets)) {
    if (!s.ws || (userId != 0 && s.userId != userId)) continue;
    s.ws->sendBinaryMessage(data);
    ++sent;
  }
  return sent;
}

int TestServer::socketCount(int userId) const {
  int n = 0;
  for (const Socket& s : _sockets) {
    if (s.ws && (userId == 0 || s.userId == userId)) ++n;
  }
  return n;
}

// abort() can run the disconnected handler at once, which removes the entry from _sockets while
// the loop goes on over its copy.
void TestServer::dropSockets() {
  for (const Socket& s : QList<Socket>(_sockets)) {
    if (s.ws) s.ws->abort();
  }
}

// close() starts the closing handshake, so socketCount() may still count a socket until it
// disconnects.
void TestServer::closeSockets(QWebSocketProtocol::CloseCode code) {
  for (const Socket& s : QList<Socket>(_sockets)) {
    if (s.ws) s.ws->close(code);
  }
}

}  // namespace lk::test
