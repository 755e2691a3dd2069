/*
 * Carries payloads over a TCP socket by cutting the received bytes at a start marker and a length,
 * and by putting the same header before outgoing payloads. openTcp connects a socket and gives it
 * to a TcpLink. From there received bytes go through StreamFraming::take into the incoming stream,
 * while send waits in a list of writers until the socket has nothing left to write. Errors,
 * disconnection, close and destruction meet in _end, which takes effect once, fails the waiting
 * writers and ends the stream.
 */
#include "radio/radio_tcp_io.h"

#include <QTcpSocket>

#include <stdexcept>

namespace lk {

namespace {

// How long close waits for the socket to finish before it aborts it.
constexpr qint64 kCloseMs = 3'000;

class TcpError : public std::runtime_error {
 public:
  explicit TcpError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

}  // namespace

// --- StreamFraming -------------------------------------------------------------------

QList<QByteArray> StreamFraming::take(QByteArrayView bytes) {
  // Leftover bytes stay in _buffer between calls, so a frame may arrive in pieces and one call may
  // return several.
  _buffer.append(bytes.data(), bytes.size());
  QList<QByteArray> out;
  for (;;) {
    qsizetype at = -1;
    for (qsizetype i = 0; i + 1 < _buffer.size(); ++i) {
      if (quint8(_buffer[i]) == kStart1 && quint8(_buffer[i + 1]) == kStart2) {
        at = i;
        break;
      }
    }
    if (at < 0) {
      // Its last byte may start a marker.
      if (_buffer.size() >= 2) _buffer = _buffer.right(1);
      return out;
    }
    if (at > 0) _buffer.remove(0, at);
    if (_buffer.size() < kHeader) return out;
    const qsizetype length = (qsizetype(quint8(_buffer[2])) << 8) | quint8(_buffer[3]);
    // Length bytes 0x01 0x2C give 300 and pass; 0x02 0x01 give 513, over the limit of 512. Then
    // just the marker goes, because a real frame may begin in the bytes behind it.
    if (length > kMaxPayload) {
      _buffer.remove(0, 2);
      continue;
    }
    if (_buffer.size() < length + kHeader) return out;
    out.append(_buffer.mid(kHeader, length));
    _buffer.remove(0, length + kHeader);
  }
}

QByteArray StreamFraming::wrap(QByteArrayView payload) {
  if (payload.size() > 0xFFFF) throw std::length_error("frame too long");
  QByteArray out;
  out.reserve(payload.size() + kHeader);
  out.append(char(kStart1));
  out.append(char(kStart2));
  out.append(char((payload.size() >> 8) & 0xFF));
  out.append(char(payload.size() & 0xFF));
  out.append(payload.data(), payload.size());
  return out;
}

// --- TcpLink -------------------------------------------------------------------------

TcpLink::TcpLink(QTcpSocket* socket, QObject* parent) : QObject(parent), _socket(socket) {
  socket->setParent(this);
  connect(socket, &QTcpSocket::readyRead, this, &TcpLink::_read);
  connect(socket, &QTcpSocket::bytesWritten, this, [this] {
    // The socket reports written bytes in portions, so writers wake only at an empty buffer; sends
    // that overlap may therefore finish together.
    if (_socket && _socket->bytesToWrite() == 0) _wakeWriters(false);
  });
  connect(socket, &QTcpSocket::disconnected, this, &TcpLink::_end);
  connect(socket, &QTcpSocket::errorOccurred, this, &TcpLink::_end);
  // Bytes that came before readyRead was connected may give no further signal, so they are read
  // here.
  if (socket->bytesAvailable() > 0) _read();
}

TcpLink::~TcpLink() {
  _end();
}

void TcpLink::_read() {
  if (_ended || !_socket) return;
  const QList<QByteArray> frames = _framing.take(_socket->readAll());
  // push resumes a waiting reader at once, and that code may destroy or close this link, hence the
  // check after each frame.
  const QPointer<TcpLink> self(this);
  for (const QByteArray& frame : frames) {
    _incoming.push(frame);
    if (!self || _ended) return;
  }
}

void TcpLink::_end() {
  if (_ended) return;
  _ended = true;
  if (_socket) _socket->disconnect(this);
  _wakeWriters(true);
  _incoming.end();
}

void TcpLink::_wakeWriters(bool failed) {
  // The list is emptied before anyone resumes, so a resumed sender cannot disturb this loop.
  const QList<Completion> writers = std::exchange(_writers, {});
  for (const Completion& w : writers) {
    if (failed)
      w.fail(std::make_exception_ptr(TcpError(QStringLiteral("connection ended"))));
    else
      w.complete();
  }
}

QCoro::Task<> TcpLink::send(QByteArray frame) {
  if (_ended || !_socket || _socket->state() != QAbstractSocket::ConnectedState)
    throw TcpError(QStringLiteral("not connected"));
  if (frame.size() > StreamFraming::kMaxPayload) throw TcpError(QStringLiteral("frame too long"));
  const QByteArray bytes = StreamFraming::wrap(frame);
  if (_socket->write(bytes) != bytes.size()) throw TcpError(_socket->errorString());
  const Completion flushed;
  _writers.append(flushed);
  co_await flushed.wait();
}

QCoro::Task<> TcpLink::close() {
  // _end resumes waiting coroutines, which may delete the link, so everything after it works with
  // the local guarded pointer.
  const QPointer<QTcpSocket> socket = _socket;
  _end();
  if (!socket) co_return;
  if (socket->state() != QAbstractSocket::UnconnectedState) {
    const Completion closed;
    connect(socket, &QTcpSocket::disconnected, socket, [closed] { closed.complete(); });
    connect(socket, &QTcpSocket::errorOccurred, socket, [closed] { closed.complete(); });
    socket->disconnectFromHost();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
      const std::optional<qint64> done = co_await closed.wait(kCloseMs);
      if (!done && socket) socket->abort();
    }
  }
  if (socket) socket->deleteLater();
}

QCoro::Task<std::unique_ptr<MeshLink>> openTcp(QString host, int port) {
  auto socket = std::make_unique<QTcpSocket>();
  const Completion connected;
  QTcpSocket* s = socket.get();
  QObject::connect(s, &QTcpSocket::connected, s, [connected] { connected.complete(); });
  QObject::connect(s, &QTcpSocket::errorOccurred, s,
                   [connected, s] { connected.fail(std::make_exception_ptr(TcpError(s->errorString()))); });
  s->connectToHost(host, quint16(port));
  const std::optional<qint64> done = co_await connected.wait(radio_tcp_io::kConnectMs);
  if (!done) {
    s->abort();
    throw TcpError(QStringLiteral("connection timed out"));
  }
  // Drops the handlers above, which serve the connection attempt alone, before TcpLink connects
  // its own.
  s->disconnect();
  s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  co_return std::make_unique<TcpLink>(socket.release());
}

}  // namespace lk
