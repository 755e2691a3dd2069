#pragma once
// The event socket. Its QWebSocket lives on the network thread, which opens
// it, reads its frames and decodes their JSON; the UI thread gets what the
// socket reports, in order, in one queued call per burst. The handle here
// lives on the UI thread, and it alone decides when the socket goes.

#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

#include <memory>

#include "base/pins.h"

class QWebSocket;

namespace lk {

class EventSocket : public QObject {
  Q_OBJECT
 public:
  // What the socket reports, in the order it happened.
  struct Report {
    enum Kind {
      Opened,  // the handshake completed
      Event,   // a text frame holding a JSON object
      Bad,     // a text frame that is not one; error says why
      Binary,  // a binary frame
      Lost,    // the socket failed or the peer closed it (reported once)
      Closed,  // the close asked for by close() is over
    };
    Kind kind = Lost;
    QJsonObject event;
    QString error;
  };

  // Starts opening with request on the network thread, where check is asked
  // for certificates that ordinary verification refused.
  EventSocket(const QNetworkRequest& request, CertificateCheck check, QObject* parent = nullptr);
  // Aborts the socket if it is still there; it is deleted on the network thread.
  ~EventSocket() override;

  // Queued to the socket; dropped there unless the socket is open.
  void send(const QString& text);
  // Starts the close handshake, or aborts a socket not open. Nothing more is
  // reported but closed(), once the close is over.
  void close();
  // Open as far as the reports taken so far tell.
  bool isOpen() const { return _open; }
  // The socket itself, for tests to tell sockets apart; it is the network
  // thread's, never to be used here.
  QWebSocket* webSocket() const { return _webSocket; }

  // A frame's text decoded as an event: Event, or Bad with the reason.
  static Report decode(const QString& text);

 Q_SIGNALS:
  // One report as the UI thread takes it; a receiver may call close() meanwhile.
  void reported(const lk::EventSocket::Report& report);
  void closed();

 private:
  struct Inbox;
  class Worker;

  void _take();

  std::shared_ptr<Inbox> _inbox;
  Worker* _worker = nullptr;
  QWebSocket* _webSocket = nullptr;
  bool _open = false;
  bool _closing = false;
  bool _closed = false;
};

}  // namespace lk
