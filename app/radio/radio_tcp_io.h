#pragma once
// Meshtastic radios over the network: the stream framing (0x94 0xC3, a 16-bit
// big-endian length, the payload) and the MeshLink over a TCP connection.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include "radio/radio.h"
#include "radio/radio_wait.h"

class QTcpSocket;

namespace lk {

// Cuts a byte stream into frames and frames outgoing payloads.
class StreamFraming {
 public:
  static constexpr quint8 kStart1 = 0x94;
  static constexpr quint8 kStart2 = 0xC3;
  static constexpr qsizetype kHeader = 4;
  static constexpr qsizetype kMaxPayload = 512;

  // The whole payloads these bytes complete, in order.
  QList<QByteArray> take(QByteArrayView bytes);
  // 0x94, 0xC3, the length (high, low), the payload; throws for more than 65535 bytes.
  static QByteArray wrap(QByteArrayView payload);
  // What waits for the rest of a frame.
  const QByteArray& buffered() const { return _buffer; }

 private:
  QByteArray _buffer;
};

// A MeshLink over a connected TCP socket.
class TcpLink : public QObject, public MeshLink {
  Q_OBJECT
 public:
  explicit TcpLink(QTcpSocket* socket, QObject* parent = nullptr);
  ~TcpLink() override;

  QCoro::AsyncGenerator<QByteArray> incoming() override { return _incoming.stream(); }
  // Writes the framed payload and waits until the socket has flushed it.
  QCoro::Task<> send(QByteArray frame) override;
  QCoro::Task<> close() override;

 private:
  void _read();
  void _end();
  void _wakeWriters(bool failed);

  QPointer<QTcpSocket> _socket;
  FrameStream _incoming;
  StreamFraming _framing;
  QList<Completion> _writers;
  bool _ended = false;
};

namespace radio_tcp_io {
inline constexpr qint64 kConnectMs = 10'000;
}

// Connects within 10 s with Nagle's algorithm off; throws when it cannot.
QCoro::Task<std::unique_ptr<MeshLink>> openTcp(QString host, int port);

}  // namespace lk
