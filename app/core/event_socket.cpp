#include "core/event_socket.h"

#include <QAbstractSocket>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaObject>
#include <QMutex>
#include <QWebSocket>

#include "base/net_thread.h"
#include "base/pin_io.h"

namespace lk {

// What the network thread reported and the UI thread has not taken yet.
struct EventSocket::Inbox {
  QMutex lock;
  QList<Report> reports;
  EventSocket* handle = nullptr;  // cleared as the handle goes
};

// The network thread's side: the QWebSocket's signals become reports.
class EventSocket::Worker : public QObject {
 public:
  Worker(std::shared_ptr<Inbox> inbox, QWebSocket* ws) : _inbox(std::move(inbox)), _ws(ws) {
    ws->setParent(this);
    connect(ws, &QWebSocket::connected, this, [this] { _put({.kind = Report::Opened}); });
    connect(ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) { _put(decode(text)); });
    connect(ws, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray&) { _put({.kind = Report::Binary}); });
    connect(ws, &QWebSocket::disconnected, this, [this] { _ended(); });
    connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { _ended(); });
  }

  ~Worker() override {
    _ws->disconnect(this);
    _ws->abort();
  }

  void open(const QNetworkRequest& request) {
    _ws->open(request);
    // An open that failed at once (a bad address) may have said so before or not at all.
    if (_ws->state() == QAbstractSocket::UnconnectedState) _ended();
  }

  void send(const QString& text) {
    if (_ws->state() == QAbstractSocket::ConnectedState) _ws->sendTextMessage(text);
  }

  void close() {
    _closing = true;
    if (_ws->state() == QAbstractSocket::ConnectedState) {
      _ws->close();  // over once the peer completes it
      return;
    }
    // A socket still in its handshake has nobody to say goodbye to.
    _ws->abort();
    _ended();
  }

 private:
  void _ended() {
    if (_closing) {
      if (!std::exchange(_closedSent, true)) _put({.kind = Report::Closed});
    } else if (!std::exchange(_lostSent, true)) {
      _put({.kind = Report::Lost});
    }
  }

  void _put(Report report) {
    QMutexLocker locker(&_inbox->lock);
    const bool first = _inbox->reports.isEmpty();
    _inbox->reports.append(std::move(report));
    // One call takes every report put before it runs.
    if (first && _inbox->handle) {
      QMetaObject::invokeMethod(
          _inbox->handle, [handle = _inbox->handle] { handle->_take(); }, Qt::QueuedConnection);
    }
  }

  std::shared_ptr<Inbox> _inbox;
  QWebSocket* _ws;
  bool _closing = false;
  bool _lostSent = false;
  bool _closedSent = false;
};

EventSocket::EventSocket(const QNetworkRequest& request, CertificateCheck check, QObject* parent)
    : QObject(parent), _inbox(std::make_shared<Inbox>()) {
  _inbox->handle = this;
  _webSocket = pin_io::webSocket(nullptr, std::move(check));
  _worker = new Worker(_inbox, _webSocket);
  _worker->moveToThread(netThread());
  QMetaObject::invokeMethod(
      _worker, [worker = _worker, request] { worker->open(request); }, Qt::QueuedConnection);
}

EventSocket::~EventSocket() {
  {
    // Nothing is posted here any more; what was posted goes with this object.
    QMutexLocker locker(&_inbox->lock);
    _inbox->handle = nullptr;
  }
  _worker->deleteLater();
}

void EventSocket::send(const QString& text) {
  if (_closing) return;
  QMetaObject::invokeMethod(
      _worker, [worker = _worker, text] { worker->send(text); }, Qt::QueuedConnection);
}

void EventSocket::close() {
  if (std::exchange(_closing, true)) return;
  _open = false;
  QMetaObject::invokeMethod(
      _worker, [worker = _worker] { worker->close(); }, Qt::QueuedConnection);
}

EventSocket::Report EventSocket::decode(const QString& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError)
    return {.kind = Report::Bad, .error = QStringLiteral("not JSON: ") + error.errorString()};
  if (!doc.isObject()) return {.kind = Report::Bad, .error = QStringLiteral("not a JSON object")};
  return {.kind = Report::Event, .event = doc.object()};
}

void EventSocket::_take() {
  QList<Report> batch;
  {
    QMutexLocker locker(&_inbox->lock);
    batch.swap(_inbox->reports);
  }
  for (const Report& report : std::as_const(batch)) {
    if (_closing) {
      // Once closed, what the socket still says is nobody's business.
      if (report.kind == Report::Closed && !std::exchange(_closed, true)) Q_EMIT closed();
      continue;
    }
    if (report.kind == Report::Opened) _open = true;
    if (report.kind == Report::Lost) _open = false;
    Q_EMIT reported(report);
  }
}

}  // namespace lk
