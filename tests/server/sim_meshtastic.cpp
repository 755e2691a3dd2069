/*
 * Simulates mesh radio nodes in memory, so a client can be tested without hardware. Client
 * messages come in through toRadio(), called directly or fed from a local TCP socket, and are
 * decoded by a small protobuf reader. A node answers with a configuration dump or a queue status,
 * and hands other packets to the nodes on the same SimMeshAir that hold a channel with the same
 * name and key. Answers leave through _emit(), as a signal and framed on each open socket. Nodes
 * enter the air's list on construction and leave it on destruction, so the air must outlive them.
 */
#include "server/sim_meshtastic.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

namespace lk::test {

namespace sim_pb {

namespace {
// Writes a base-128 varint, lowest seven bits first, with the high bit set while more bytes
// follow: 300 becomes AC 02. The do-while makes 0 come out as one zero byte instead of nothing.
void raw(QByteArray& out, quint64 v) {
  do {
    quint8 b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.append(char(b));
  } while (v);
}
}  // namespace

void varint(QByteArray& out, quint64 field, quint64 value) {
  raw(out, field << 3);
  raw(out, value);
}

// The key's low three bits hold the wire type, here 2: a length and then that many bytes. Nested
// messages are written this way too, so they have to be complete before they are added.
void bytes(QByteArray& out, quint64 field, const QByteArray& value) {
  raw(out, (field << 3) | 2);
  raw(out, quint64(value.size()));
  out += value;
}

// Written low byte first by shifting, so the result does not depend on the host's byte order.
void fixed32(QByteArray& out, quint64 field, quint32 value) {
  raw(out, (field << 3) | 5);
  out.append(char(value));
  out.append(char(value >> 8));
  out.append(char(value >> 16));
  out.append(char(value >> 24));
}

// Puts the two marker bytes and a 16-bit length, high byte first, before the payload: 300 bytes
// give the length 01 2C. The payload must not exceed 65535 bytes.
QByteArray frame(const QByteArray& payload) {
  QByteArray out("\x94\xC3", 2);
  out.append(char(payload.size() >> 8));
  out.append(char(payload.size()));
  return out + payload;
}

}  // namespace sim_pb

namespace {

// A decoded field: an integer for wire types 0 and 5, bytes for 2.
struct Field {
  quint64 number = 0;
  quint64 value = 0;
  QByteArray data;
  bool isBytes = false;
};

// Splits a message into its fields, in order and with repeats kept. One truncated field or
// unsupported wire type rejects the whole message, while empty input is valid and gives an empty
// list.
std::optional<QList<Field>> decode(const QByteArray& in) {
  QList<Field> out;
  int pos = 0;
  auto next = [&](quint64& v) {
    v = 0;
    // Reads at most ten bytes (shifts 0 to 63); a longer number fails, as does one cut off by the
    // end of the input.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return false;
      const auto b = quint8(in[pos++]);
      v |= quint64(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < in.size()) {
    quint64 key = 0;
    if (!next(key)) return std::nullopt;
    Field f;
    f.number = key >> 3;
    switch (key & 7) {
      case 0:
        if (!next(f.value)) return std::nullopt;
        break;
      case 2: {
        quint64 n = 0;
        // The length is compared unsigned with what is left before it is narrowed, so a huge value
        // cannot turn into a negative int.
        if (!next(n) || n > quint64(in.size() - pos)) return std::nullopt;
        f.data = in.mid(pos, int(n));
        f.isBytes = true;
        pos += int(n);
        break;
      }
      case 5:
        if (in.size() - pos < 4) return std::nullopt;
        f.value = quint32(quint8(in[pos])) | quint32(quint8(in[pos + 1])) << 8 |
                  quint32(quint8(in[pos + 2])) << 16 | quint32(quint8(in[pos + 3])) << 24;
        pos += 4;
        break;
      default:
        return std::nullopt;
    }
    out.append(f);
  }
  return out;
}

// The last occurrence wins, as protobuf has it for a repeated single field. The pointer goes into
// the given list and is valid as long as that list is.
const Field* field(const QList<Field>& fields, quint64 number) {
  const Field* last = nullptr;
  for (const Field& f : fields) {
    if (f.number == number) last = &f;
  }
  return last;
}

// Builds from the inside out: data, then packet, then message. Channel 0 is left out, being the
// default a reader assumes. The request id, when given, names the packet that this one answers.
QByteArray fromPacket(quint32 from, quint32 to, int channel, quint32 id, int portnum,
                      const QByteArray& payload, std::optional<quint32> requestId = std::nullopt) {
  QByteArray data;
  sim_pb::varint(data, 1, quint64(portnum));
  sim_pb::bytes(data, 2, payload);
  if (requestId) sim_pb::fixed32(data, 6, *requestId);
  QByteArray packet;
  sim_pb::fixed32(packet, 1, from);
  sim_pb::fixed32(packet, 2, to);
  if (channel > 0) sim_pb::varint(packet, 3, quint64(channel));
  sim_pb::bytes(packet, 4, data);
  sim_pb::fixed32(packet, 6, id);
  QByteArray message;
  sim_pb::bytes(message, 2, packet);
  return message;
}

constexpr quint64 kRefused = 33;  // any non-zero queue status

}  // namespace

SimMeshNode::SimMeshNode(SimMeshAir& air, quint32 number, QString name)
    : num(number), longName(std::move(name)), _air(air) {
  // Each new node starts with the same unnamed channel and key, so two nodes hear each other
  // without any setup.
  channels.append({0, QString(), QByteArray(1, '\x01'), 1, true});
  _air.nodes.append(this);
}

SimMeshNode::~SimMeshNode() {
  _air.nodes.removeAll(this);
}

// Port 0 lets the system choose a free one, and later calls return the same port. Returns 0 if
// listening fails.
quint16 SimMeshNode::listen() {
  if (!_server) {
    _server = new QTcpServer(this);
    if (!_server->listen(QHostAddress::LocalHost, 0)) return 0;
    connect(_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = _server->nextPendingConnection()) {
        _sockets.append(s);
        // One buffer per connection, kept alive by the handler: TCP may split a frame over several
        // reads or deliver several at once.
        auto buffer = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::readyRead, this, [this, s, buffer] {
          buffer->append(s->readAll());
          for (;;) {
            const int at = buffer->indexOf(QByteArray("\x94\xC3", 2));
            if (at < 0 || buffer->size() - at < 4) return;
            const int length = (quint8((*buffer)[at + 2]) << 8) | quint8((*buffer)[at + 3]);
            if (buffer->size() - at - 4 < length) return;
            const QByteArray message = buffer->mid(at + 4, length);
            // Taken out before it is handled, along with any bytes ahead of the marker, so the
            // next round starts right behind this frame.
            buffer->remove(0, at + 4 + length);
            toRadio(message);
          }
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  return _server->serverPort();
}

QString SimMeshNode::address() const {
  return _server ? QStringLiteral("127.0.0.1:%1").arg(_server->serverPort()) : QString();
}

int SimMeshNode::clients() const {
  int n = 0;
  for (const auto& s : _sockets)
    n += s && s->state() == QAbstractSocket::ConnectedState;
  return n;
}

// Listeners of the signal get the bare message, sockets get it framed.
void SimMeshNode::_emit(const QByteArray& message) {
  Q_EMIT fromRadio(message);
  for (const auto& s : std::as_const(_sockets)) {
    if (s && s->state() == QAbstractSocket::ConnectedState) s->write(sim_pb::frame(message));
  }
}

// Skips both the framing and the signal, so a test can put broken or partial frames on the wire.
void SimMeshNode::sayRaw(const QByteArray& bytes) {
  for (const auto& s : std::as_const(_sockets)) {
    if (s && s->state() == QAbstractSocket::ConnectedState) s->write(bytes);
  }
}

void SimMeshNode::reboot() {
  QByteArray m;
  sim_pb::varint(m, 8, 1);
  _emit(m);
}

// Aborting closes the sockets at once and discards unsent data. The signal tells the same to
// clients that are attached without a socket.
void SimMeshNode::drop() {
  for (const auto& s : std::as_const(_sockets)) {
    if (s) s->abort();
  }
  _sockets.clear();
  Q_EMIT dropped();
}

// Role 0 means the slot is switched off, so it is treated as absent.
const SimMeshNode::Channel* SimMeshNode::_channel(int index) const {
  for (const Channel& c : channels) {
    if (c.index == index && c.role != 0) return &c;
  }
  return nullptr;
}

// Keeps each message, even one that does not decode, and then looks at three fields independently:
// 3 asks for the configuration, 7 is a heartbeat and 1 carries a packet.
void SimMeshNode::toRadio(const QByteArray& message) {
  messages.append(message);
  const auto fields = decode(message);
  if (!fields) return;
  if (const Field* want = field(*fields, 3)) {
    ++wantConfigs;
    _dump(want->value);
  }
  if (const Field* beat = field(*fields, 7); beat && beat->isBytes) ++heartbeats;
  const Field* packetField = field(*fields, 1);
  if (!packetField || !packetField->isBytes) return;
  const auto packet = decode(packetField->data);
  if (!packet) return;
  Packet p;
  p.raw = message;
  if (const Field* f = field(*packet, 2)) p.to = quint32(f->value);
  if (const Field* f = field(*packet, 6)) p.id = quint32(f->value);
  if (const Field* f = field(*packet, 3)) {
    p.channel = int(f->value);
    // Tells a packet that names channel 0 from one that names none, as both leave the same number.
    p.hasChannel = true;
  }
  if (const Field* f = field(*packet, 9)) p.hopLimit = int(f->value);
  if (const Field* f = field(*packet, 10)) p.wantAck = f->value != 0;
  if (const Field* f = field(*packet, 4); f && f->isBytes) {
    if (const auto data = decode(f->data)) {
      if (const Field* port = field(*data, 1)) p.portnum = int(port->value);
      if (const Field* payload = field(*data, 2)) p.payload = payload->data;
    }
  }
  // Recorded before it is handled, so refused packets are in the list as well.
  packets.append(p);
  _packet(p);
}

// Sends own number, node info and channels, then the end mark, which repeats the id of the request
// so the client knows which dump is complete. The flags let a test leave parts out.
void SimMeshNode::_dump(quint64 id) {
  if (myInfo) {
    QByteArray info;
    sim_pb::varint(info, 1, num);
    QByteArray m;
    sim_pb::bytes(m, 3, info);
    _emit(m);
  }
  if (nodeInfo) {
    QByteArray user;
    // The number as eight hex digits with leading zeros: 0x1234 gives !00001234.
    sim_pb::bytes(user, 1, QStringLiteral("!%1").arg(num, 8, 16, QLatin1Char('0')).toUtf8());
    sim_pb::bytes(user, 2, longName.toUtf8());
    QByteArray info;
    sim_pb::varint(info, 1, num);
    sim_pb::bytes(info, 2, user);
    QByteArray m;
    sim_pb::bytes(m, 4, info);
    _emit(m);
  }
  for (const Channel& c : std::as_const(channels)) {
    QByteArray settings;
    if (c.hasPsk) sim_pb::bytes(settings, 2, c.psk);
    sim_pb::bytes(settings, 3, c.name.toUtf8());
    QByteArray channel;
    sim_pb::varint(channel, 1, quint64(c.index));
    sim_pb::bytes(channel, 2, settings);
    sim_pb::varint(channel, 3, quint64(c.role));
    QByteArray m;
    sim_pb::bytes(m, 10, channel);
    _emit(m);
  }
  if (endDump) {
    QByteArray m;
    sim_pb::varint(m, 7, id);
    _emit(m);
  }
}

// A refusal is reported whatever the queue setting is, and ends the handling. An accepted packet
// either changes this node's own channels or goes on the air.
void SimMeshNode::_packet(const Packet& p) {
  const bool refused = refuseNext > 0;
  if (refused) --refuseNext;
  if (refused || queue == Queue::taken) {
    QByteArray status;
    sim_pb::varint(status, 1, refused ? kRefused : 0);
    sim_pb::varint(status, 4, p.id);
    QByteArray m;
    sim_pb::bytes(m, 11, status);
    _emit(m);
  }
  if (refused) return;
  if (p.portnum == 6 && p.to == num) {
    // AdminMessage.set_channel
    const auto admin = decode(p.payload);
    const Field* set = admin ? field(*admin, 33) : nullptr;
    if (!set || !set->isBytes) return;
    const auto c = decode(set->data);
    if (!c) return;
    Channel ch;
    if (const Field* f = field(*c, 1)) ch.index = int(f->value);
    if (const Field* f = field(*c, 3)) ch.role = int(f->value);
    if (const Field* f = field(*c, 2); f && f->isBytes) {
      if (const auto s = decode(f->data)) {
        if (const Field* psk = field(*s, 2)) ch.psk = psk->data;
        if (const Field* name = field(*s, 3)) ch.name = QString::fromUtf8(name->data);
      }
    }
    setChannels.append(ch);
    // Removing the old entry first keeps one channel per index.
    channels.removeIf([&](const Channel& old) { return old.index == ch.index; });
    channels.append(ch);
    return;
  }
  const Channel* on = _channel(p.channel);
  if (!on) return;
  ++_air.aired;
  const Channel sent = *on;
  bool heard = false;
  for (SimMeshNode* other : std::as_const(_air.nodes)) {
    if (other == this) continue;
    // Channels match by name and key, not by index, since two nodes may keep the same one in
    // different slots. The receiver's own entry is passed on, and the break delivers once per node
    // even if two slots match.
    for (const Channel& c : std::as_const(other->channels)) {
      if (c.role == 0 || c.name != sent.name || c.psk != sent.psk) continue;
      heard = true;
      const QPointer<SimMeshNode> to(other);
      const QPointer<SimMeshNode> from(this);
      const Channel at = c;
      // Queued, so a receiver reacts after the sender's call has returned. Either node may be gone
      // by then, hence the guarded pointers and the copies of channel and packet.
      QMetaObject::invokeMethod(
          other,
          [to, from, at, p] {
            if (to && from) to->_heard(*from, at, p);
          },
          Qt::QueuedConnection);
      break;
    }
  }
  if (heard && answerRelays && p.portnum == 256) {
    // A neighbour passed it on: the routing answer, reason 0.
    QByteArray routing;
    sim_pb::varint(routing, 3, 0);
    const quint32 relay = [&] {
      for (SimMeshNode* other : std::as_const(_air.nodes)) {
        if (other != this) return other->num;
      }
      return num;
    }();
    // The answer needs an id of its own, so the packet's id is XORed with a non-zero constant; the
    // original goes along as the request id.
    const QByteArray answer = fromPacket(relay, num, 0, p.id ^ 0x5A5A5A5A, 5, routing, p.id);
    const QPointer<SimMeshNode> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, answer] {
          if (self) self->_emit(answer);
        },
        Qt::QueuedConnection);
  }
}

// Port 1 is kept for the test to read, if addressed to this node, and is not passed to its
// clients. Other ports go to them when sent to everyone or to this node, under the receiver's
// channel index but with the sender's packet id.
void SimMeshNode::_heard(const SimMeshNode& from, const Channel& on, const Packet& p) {
  if (p.portnum == 1) {
    if (p.to == num) texts.append(p);
    return;
  }
  if (p.to != 0xFFFFFFFF && p.to != num) return;
  _emit(fromPacket(from.num, p.to, on.index, p.id, p.portnum, p.payload));
}

}  // namespace lk::test
