#include "base/pin_io.h"

#include "base/clock.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSslConfiguration>
#include <QWebSocket>

#include <algorithm>

namespace lk {

namespace {

constexpr int kHttpsPort = 443;
constexpr char kAbortProperty[] = "lk_abort_reason";
// Set on replies that carry their own certificate check.
constexpr char kGuardedProperty[] = "lk_guarded";

// Clients made by apiClient, which retire gently.
QSet<const HttpClient*>& apiClients() {
  static QSet<const HttpClient*> set;
  return set;
}

}  // namespace

HttpClient::HttpClient(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _pinGeneration(Pins::generation()) {
  if (_options.idleTimeout.count() > 0) {
    _idle = new Timer(this);
    _idle->setSingleShot(true);
    connect(_idle, &Timer::timeout, this, &HttpClient::onIdle);
  }
}

HttpClient::~HttpClient() {
  _closed = true;
  apiClients().remove(this);
  // Whoever waits on a reply hears that it ended before the managers go.
  const auto replies = _replies;
  for (const auto& reply : replies) {
    if (reply && reply->isRunning()) pin_io::abortWith(reply, AbortReason::Closed);
  }
}

QNetworkAccessManager* HttpClient::current() {
  if (_managers.empty()) _managers.push_back({pin_io::networkManager(this), 0});
  if (_options.followsPins && _pinGeneration != Pins::generation()) {
    // A reused connection skips the certificate check: start on fresh connections.
    _pinGeneration = Pins::generation();
    auto& last = _managers.back();
    if (last.live == 0) {
      last.manager->clearConnectionCache();
    } else {
      // Clearing would stall requests in flight; those drain on the old manager.
      _managers.push_back({pin_io::networkManager(this), 0});
    }
  }
  return _managers.back().manager;
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, const QByteArray& verb,
                                const QByteArray& body) {
  if (_closed) return nullptr;
  auto* manager = current();
  QNetworkReply* reply = body.isEmpty()
                             ? manager->sendCustomRequest(request, verb, static_cast<QIODevice*>(nullptr))
                             : manager->sendCustomRequest(request, verb, body);
  return track(reply, manager);
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, QHttpMultiPart* multipart) {
  if (_closed) {
    delete multipart;
    return nullptr;
  }
  auto* manager = current();
  QNetworkReply* reply = manager->post(request, multipart);
  multipart->setParent(reply);
  return track(reply, manager);
}

QNetworkReply* HttpClient::track(QNetworkReply* reply, QNetworkAccessManager* manager) {
  ++_live;
  for (auto& m : _managers) {
    if (m.manager == manager) ++m.live;
  }
  _replies.removeAll(nullptr);
  _replies.append(reply);
  if (_idle) _idle->stop();

  pin_io::guard(reply, _options.check);
  if (_options.connectTimeout.count() > 0) {
    // Stops once the request is out; an upload is connected when its first bytes leave.
    auto* limit = new Timer(reply);
    limit->setSingleShot(true);
    connect(limit, &Timer::timeout, reply,
            [reply] { pin_io::abortWith(reply, AbortReason::ConnectTimeout); });
    connect(reply, &QNetworkReply::requestSent, limit, &Timer::stop);
    connect(reply, &QNetworkReply::metaDataChanged, limit, &Timer::stop);
    connect(reply, &QNetworkReply::finished, limit, &Timer::stop);
    connect(reply, &QNetworkReply::uploadProgress, limit, [limit](qint64 sent, qint64) {
      if (sent > 0) limit->stop();
    });
    limit->start(_options.connectTimeout);
  }
  connect(reply, &QObject::destroyed, this, [this, manager] { released(manager); });
  return reply;
}

void HttpClient::released(QNetworkAccessManager* manager) {
  --_live;
  const auto it = std::find_if(_managers.begin(), _managers.end(),
                               [manager](const Manager& m) { return m.manager == manager; });
  if (it != _managers.end()) {
    --it->live;
    // A drained manager that no longer takes requests goes.
    if (it->live == 0 && std::next(it) != _managers.end()) {
      it->manager->deleteLater();
      _managers.erase(it);
    }
  }
  if (_live > 0) return;
  if (_closed) {
    deleteLater();
  } else if (_idle) {
    _idle->start(_options.idleTimeout);
  }
}

void HttpClient::onIdle() {
  if (_live == 0 && !_managers.empty()) _managers.back().manager->clearConnectionCache();
}

void HttpClient::close() {
  if (_closed) return;
  _closed = true;
  if (_idle) _idle->stop();
  if (_live == 0) deleteLater();
}

void HttpClient::closeNow() {
  _closed = true;
  if (_idle) _idle->stop();
  const auto replies = _replies;
  for (const auto& reply : replies) {
    if (reply && reply->isRunning()) pin_io::abortWith(reply, AbortReason::Closed);
  }
  deleteLater();
}

namespace pin_io {

HttpClient* apiClient() {
  auto* client = new HttpClient({.connectTimeout = kApiConnectTimeout,
                                 .idleTimeout = kApiIdleTimeout,
                                 .check = PinningOverrides::createHttpClient(),
                                 .followsPins = true});
  apiClients().insert(client);
  return client;
}

void retireClient(HttpClient* client) {
  if (!client) return;
  if (apiClients().contains(client)) {
    client->close();
  } else {
    client->closeNow();
  }
}

HttpClient* pinnedClient(const QString& fingerprint, QObject* parent) {
  auto check = [fingerprint](const QSslCertificate& certificate, const QString&, int) {
    return !certificate.isNull() && Pins::fingerprintOf(certificate) == fingerprint;
  };
  return new HttpClient({.connectTimeout = kPinnedConnectTimeout, .check = check}, parent);
}

QNetworkAccessManager* networkManager(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  if (auto check = PinningOverrides::createHttpClient()) {
    // Replies from an HttpClient carry their own check; the manager checks the others.
    QObject::connect(
        manager, &QNetworkAccessManager::sslErrors, manager,
        [check](QNetworkReply* reply, const QList<QSslError>& errors) {
          if (reply->property(kGuardedProperty).toBool()) return;
          const QUrl url = reply->url();
          if (check(reply->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
            reply->ignoreSslErrors(errors);
          }
        });
  }
  return manager;
}

QWebSocket* webSocket(QObject* parent) {
  return webSocket(parent, PinningOverrides::createHttpClient());
}

QWebSocket* webSocket(QObject* parent, CertificateCheck check) {
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent);
  if (check) {
    QObject::connect(socket, &QWebSocket::sslErrors, socket, [socket, check](const QList<QSslError>& errors) {
      const QUrl url = socket->requestUrl();
      if (check(socket->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
        socket->ignoreSslErrors(errors);
      }
    });
  }
  return socket;
}

void guard(QNetworkReply* reply, const CertificateCheck& check) {
  reply->setProperty(kGuardedProperty, true);
  if (!check) return;
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, check](const QList<QSslError>& errors) {
    const QUrl url = reply->url();
    if (check(reply->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
      reply->ignoreSslErrors(errors);
    }
  });
}

void abortWith(QNetworkReply* reply, AbortReason reason) {
  reply->setProperty(kAbortProperty, int(reason));
  reply->abort();
}

AbortReason abortReason(const QNetworkReply* reply) {
  return AbortReason(reply->property(kAbortProperty).toInt());
}

}  // namespace pin_io

}  // namespace lk
