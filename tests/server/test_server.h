#pragma once
// The test messaging server: a real HTTP/1.1 + WebSocket server on
// 127.0.0.1 that answers the REST API from an in-memory store. Tests seed
// the store, add or override routes, inject faults and push socket events.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebSocketProtocol>

#include <memory>
#include <optional>

#include "server/http_types.h"
#include "server/store.h"
#include "server/tls_cert.h"

class QTcpSocket;
class QWebSocket;

namespace lk::test {

class HttpCore;

struct ServerOptions {
  bool tls = false;
  std::optional<TlsCert> cert;  // with tls; a fresh self-signed one when absent
  quint16 port = 0;             // 0: any free port
  bool baseRoutes = true;       // "/server", "/auth/login", "/me" and the account-start routes
};

// A text or binary frame a client sent on the event socket.
struct Frame {
  int userId = 0;
  QString text;
  QByteArray binary;
  bool isBinary = false;

  QJsonObject object() const;  // the text as a JSON object; empty when it is not one
};

class TestServer : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAlways = -1;

  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit TestServer(ServerOptions options = {}, QObject* parent = nullptr);
  ~TestServer() override;

  quint16 port() const { return _port; }
  bool tls() const { return _cert.has_value(); }
  QString url() const;    // "http://127.0.0.1:PORT" ("https" with TLS)
  QString wsUrl() const;  // "ws://127.0.0.1:PORT/api/v1/ws" ("wss" with TLS)
  // url() + "/api/v1" + path (path may carry a query).
  QUrl api(const QString& path) const;

  // TLS: the certificate and what clients need to trust or pin it.
  const std::optional<TlsCert>& cert() const { return _cert; }
  QByteArray certificateDer() const;
  QByteArray certificateSha256() const;
  QSslConfiguration trustingConfiguration() const;

  Store& store() { return _store; }

  // Routes. method is "GET", "POST", … or "*" for any; patterns hold
  // literal segments and {name} captures. The last matching route wins, so
  // a later route overrides an earlier one. Unknown: 404 {"error": "not found"}.
  // A handler that throws answers 500 {"error": what()}.
  void route(const QByteArray& method, const QString& pattern, Handler handler);
  // The same, answering 401 {"error": "unauthorized"} without a valid session.
  void routeAuthed(const QByteArray& method, const QString& pattern,
                   std::function<Response(const Request&, User& me)> handler);
  // Downloads of store().files from "/files/{id}".
  void installFileRoutes();

  // Faults come before routes: matching requests get r (an error status,
  // stall(), drop() or a delayed answer; delays are real time), `times`
  // times or until cleared. On "/api/v1/ws" an answer refuses the handshake
  // with it; stall() and drop() end the handshake unanswered.
  void fault(const QString& pattern, Response r, int times = kAlways, const QByteArray& method = "*");
  void clearFaults();
  // Answers every stalled request whose connection is still open.
  int releaseStalled(const Response& r);
  int stalledCount() const;

  // Connection refusal: goAway() stops listening and cuts every open HTTP
  // and socket connection; comeBack() listens again on the same port.
  void goAway();
  void comeBack();
  bool isAway() const { return _away; }

  // A second server on another port (a standby), with a copy of this
  // store: the same users, sessions and tokens. Its name is `name`. Routes
  // added to this server are not copied: the standby has the base routes.
  std::unique_ptr<TestServer> standby(const QString& name = QStringLiteral("Standby"),
                                      ServerOptions options = {});

  // Every request in arrival order, unknown ones and socket handshakes included.
  const QList<Request>& log() const { return _log; }
  QList<Request> requests(const QByteArray& method, const QString& pattern) const;
  void clearLog() { _log.clear(); }

  // Event socket. push() sends a text frame to every socket (or one user's)
  // and returns how many sockets got it.
  int push(const QJsonObject& event);
  int push(int userId, const QJsonObject& event);
  // {"type", "payload"[, "pts"]}.
  int pushEvent(const QString& type, const QJsonValue& payload, std::optional<qint64> pts = std::nullopt,
                int userId = 0);
  // Numbers the event with the next sequence number, keeps it in
  // store().events and pushes it; returns its "pts".
  // With `origin` (a session token), that session's sockets are skipped.
  qint64 publish(const QString& type, const QJsonValue& payload, int userId = 0, const QString& origin = {});
  // publish() to each of the users in turn (every socket of each: all their
  // devices), the payload made for each one. With `origin` (a session token),
  // that session's own sockets are skipped: the device that made the change
  // has the answer already. Catch-up still lists it.
  void publishTo(const QList<int>& users, const QString& type,
                 const std::function<QJsonValue(int userId)>& payload, const QString& origin = {});
  void publishTo(const QList<int>& users, const QString& type, const QJsonValue& payload,
                 const QString& origin = {});
  // A raw text frame (0: every user), for malformed events.
  int pushText(const QString& text, int userId = 0);
  // A binary frame (0: every user).
  int pushBinary(const QByteArray& data, int userId = 0);
  int socketCount(int userId = 0) const;
  void dropSockets();  // cut the connections without a close frame
  void closeSockets(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);
  const QList<Frame>& frames() const { return _frames; }
  void clearFrames() { _frames.clear(); }

 Q_SIGNALS:
  void requestReceived(const QByteArray& method, const QString& path);
  void socketConnected(int userId);
  void socketClosed(int userId);
  void frameReceived(const lk::test::Frame& frame);

 private:
  friend class HttpCore;

  struct Route {
    QByteArray method;
    PathPattern pattern;
    Handler handler;
  };
  struct Fault {
    QByteArray method;
    PathPattern pattern;
    Response response;
    int remaining;
  };
  struct Socket {
    QPointer<QWebSocket> ws;
    int userId = 0;
    QString token;  // of the session that opened it
  };
  struct Stalled {
    QPointer<QTcpSocket> socket;
    bool close = false;
  };

  // Called by the HTTP core for each parsed request; false refuses a
  // socket upgrade (the core then calls refuseUpgrade).
  bool handle(Request request, QTcpSocket* socket, bool upgrade);
  void refuseUpgrade(QTcpSocket* socket);
  void acceptSockets();
  std::optional<Response> takeFault(const Request& request);
  const Route* match(Request& request) const;
  void deliver(const Response& r, QTcpSocket* socket, bool close);
  void installBaseRoutes();
  void installAccountRoutes();
  int send(int userId, const QString& text, const QString& exceptToken = {});

  std::unique_ptr<HttpCore> _core;
  Store _store;
  std::optional<TlsCert> _cert;
  quint16 _port = 0;
  bool _away = false;
  QList<Route> _routes;
  QList<Fault> _faults;
  QList<Request> _log;
  QList<Stalled> _stalled;
  QList<Socket> _sockets;
  QList<Frame> _frames;
  std::optional<Response> _refusal;  // the answer to an upgrade being refused
};

}  // namespace lk::test

Q_DECLARE_METATYPE(lk::test::Frame)
