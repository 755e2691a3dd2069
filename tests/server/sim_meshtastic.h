#pragma once
// A simulated Meshtastic node for tests and the dev server: it answers the
// client API (configuration dump, queue status, set_channel), airs private
// application packets to the other nodes of its air that hold a channel of
// the same name and key, answers with a routing packet when a neighbour
// passes an own packet on, and reboots or drops on demand. Its messages are
// built and read here, independently of the app's code.
//
// Faces: a TCP server on 127.0.0.1 with the 0x94 0xC3 stream framing, and
// fromRadio()/toRadio() for a Bluetooth face.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace lk::test {

class SimMeshAir;

class SimMeshNode : public QObject {
  Q_OBJECT
 public:
  struct Channel {
    int index = 0;
    QString name;
    QByteArray psk;
    int role = 0;  // 0 disabled, 1 primary, 2 secondary
    bool hasPsk = true;
  };
  // One MeshPacket the client handed the node.
  struct Packet {
    quint32 to = 0;
    quint32 id = 0;
    int channel = 0;
    bool hasChannel = false;
    int portnum = 0;
    QByteArray payload;
    int hopLimit = 0;
    bool wantAck = false;
    QByteArray raw;  // the whole ToRadio message
  };
  enum class Queue { taken, silent };

  SimMeshNode(SimMeshAir& air, quint32 num, QString longName = {});
  ~SimMeshNode() override;

  // The TCP face; gives the port.
  quint16 listen();
  QString address() const;

  // One ToRadio message from the client.
  void toRadio(const QByteArray& message);
  // Tells the client that the node restarted.
  void reboot();
  // Drops every client connection.
  void drop();
  // Hands the client one FromRadio message as it stands.
  void say(const QByteArray& message) { _emit(message); }
  // Hands the client raw bytes on the TCP face, framed or not.
  void sayRaw(const QByteArray& bytes);

  quint32 num;
  QString longName;
  QList<Channel> channels;
  bool myInfo = true;
  bool nodeInfo = true;
  bool endDump = true;
  Queue queue = Queue::taken;
  int refuseNext = 0;        // the next packets answered with a non-zero queue status
  bool answerRelays = true;  // a routing answer when a neighbour passes an own packet on

  QList<QByteArray> messages;  // every ToRadio message, in order
  QList<Packet> packets;       // every MeshPacket among them
  QList<Channel> setChannels;  // set_channel requests applied
  QList<Packet> texts;         // text packets addressed to this node from the air
  int wantConfigs = 0;
  int heartbeats = 0;
  int clients() const;

 Q_SIGNALS:
  void fromRadio(const QByteArray& message);
  void dropped();

 private:
  friend class SimMeshAir;
  void _emit(const QByteArray& message);
  void _dump(quint64 id);
  void _packet(const Packet& p);
  void _heard(const SimMeshNode& from, const Channel& on, const Packet& p);
  const Channel* _channel(int index) const;

  SimMeshAir& _air;
  QTcpServer* _server = nullptr;
  QList<QPointer<QTcpSocket>> _sockets;
};

// The nodes that hear each other.
class SimMeshAir : public QObject {
  Q_OBJECT
 public:
  QList<SimMeshNode*> nodes;
  int aired = 0;
};

// The node's own protocol-buffer and framing helpers.
namespace sim_pb {
void varint(QByteArray& out, quint64 field, quint64 value);
void bytes(QByteArray& out, quint64 field, const QByteArray& value);
void fixed32(QByteArray& out, quint64 field, quint32 value);
QByteArray frame(const QByteArray& payload);
}  // namespace sim_pb

}  // namespace lk::test
