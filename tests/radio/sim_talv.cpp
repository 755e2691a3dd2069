/*
 * Plays the radio end of a sealed Bluetooth link for tests. Writes to kCommand enter _write: in an
 * open session, values starting with 0x10 are opened and go to _command, while others go to
 * _plain, which pairs (1), starts a session (3) and checks the phone's proof (5). Step 3 sets the
 * key and nonces that step 5 needs, so their order is fixed. Content of commands 35 and 36 reaches
 * _air, which seals it into packets for the radios sharing the secret; their hear passes these on
 * to their own phones in pieces.
 */
#include "radio/sim_talv.h"

#include "radio/talv_labels.h"

namespace lk::test {

namespace {

QByteArray le32(quint32 v) {
  QByteArray out;
  for (int i = 0; i < 4; ++i)
    out.append(char((v >> (8 * i)) & 0xFF));
  return out;
}

quint32 at32(const QByteArray& b, qsizetype i) {
  quint32 v = 0;
  for (int k = 0; k < 4; ++k)
    v |= quint32(quint8(b[i + k])) << (8 * k);
  return v;
}

int at16(const QByteArray& b, qsizetype i) {
  return quint8(b[i]) | quint8(b[i + 1]) << 8;
}

QByteArray raw(const crypto::Key32& k) {
  return crypto::toByteArray(k);
}

crypto::Key32 k32(const QByteArray& b) {
  // Dereferenced unchecked, so b must be 32 bytes: the MACs passed here are made that long, and a
  // paired phone's key is cut from a 33-byte write.
  return *crypto::toKey32(b);
}

QByteArray mac32(QByteArrayView key, QByteArrayView label) {
  return crypto::blake2bMac(key, label, 32);
}

struct Keys {
  crypto::Key32 content, outer, mac;
};

// The outer and MAC keys come from the relay value alone, so a holder of just that value can read
// headers and check packets but not open the content.
Keys keysOf(const QByteArray& secret) {
  const QByteArray relay = mac32(secret, "TALV v1 relay");
  return {k32(mac32(secret, "TALV v1 content")), k32(mac32(relay, "TALV v1 outer")),
          k32(mac32(relay, talv_labels::kMac))};
}

// Twelve bytes: direction, seven zeros, counter. Radio and phone count separately under one
// session key, and the direction byte (0x44 or 0x50) keeps equal counters from giving equal
// nonces.
QByteArray nonceOf(char direction, quint32 counter) {
  return QByteArray(1, direction) + QByteArray(7, '\0') + le32(counter);
}

}  // namespace

SimTalvRadio::SimTalvRadio(FakeBle& ble, SimTalvAir& air, QString id, quint32 node, QByteArray secret)
    : node(node), packSecret(std::move(secret)), _ble(ble), _sky(air), _id(std::move(id)) {
  _seed = crypto::randomKey();
  _public = crypto::X25519KeyPair::fromSeed(_seed).publicKey();
  if (!packSecret.isEmpty()) packSlots.append({0, packIdOf(packSecret)});
  FakePeripheral p;
  p.id = _id;
  p.name = QStringLiteral("TALV-") + QString::number(node, 16).toUpper().rightJustified(8, u'0');
  p.services = {kService};
  p.onWrite = [this](const QString& uuid, const QByteArray& value, bool) {
    if (uuid == kCommand) _write(value);
  };
  ble.add(std::move(p));
  air.radios.append(this);
}

SimTalvRadio::~SimTalvRadio() {
  _sky.radios.removeAll(this);
  if (FakePeripheral* p = _ble.find(_id)) p->onWrite = nullptr;
}

FakePeripheral& SimTalvRadio::peripheral() const {
  return *_ble.find(_id);
}

quint32 SimTalvRadio::packIdOf(const QByteArray& secret) {
  const QByteArray id = crypto::blake2b(mac32(secret, "TALV v1 relay"), 32);
  // The first hash byte is the highest here, unlike in le32: 01 02 03 04 gives 0x01020304.
  return quint32(quint8(id[0])) << 24 | quint32(quint8(id[1])) << 16 | quint32(quint8(id[2])) << 8 |
         quint32(quint8(id[3]));
}

QList<QByteArray> SimTalvRadio::packets(const QByteArray& plaintext, quint32 number, quint32 sender) const {
  const Keys keys = keysOf(packSecret);
  const QByteArray contentNonce = crypto::randomBytes(12);
  // Rounds up the 12-byte nonce, the text and the 16-byte tag to parts of 218. 190 bytes of text
  // make 218 and one packet; 191 make 219 and two.
  const int count = int(std::max<qsizetype>(1, (12 + plaintext.size() + 16 + 217) / 218));
  QByteArray header = le32(number) + le32(sender ? sender : node) + le32(0x5EED5EED);
  header.append('\x01');
  header.append('\0');
  header.append('\0');
  header.append(char(count));
  header.append(le32(0xA11A11A1));
  // The content is sealed once over the header with bytes 13 and 14 still zero, so both can differ
  // in each packet without breaking the seal.
  const QByteArray content = contentNonce + crypto::chachaPolySeal(keys.content, contentNonce, plaintext,
                                                                   header);  // bytes 13, 14 zero
  QList<QByteArray> out;
  for (int i = 0; i < count; ++i) {
    QByteArray h = header;
    h[13] = char(0x7F);  // not read
    h[14] = char(i);
    const QByteArray packetNonce = crypto::randomBytes(8);
    QByteArray packet(1, '\x10');
    packet.append(packetNonce);
    packet.append(
        crypto::chacha20(keys.outer, QByteArray(4, '\0') + packetNonce, h + content.mid(i * 218, 218)));
    // Covers the type byte, nonce and encrypted part. A full packet is 1 + 8 + 20 + 218 + 8 = 255
    // bytes, which just fits the one-byte total and offset of a piece.
    packet.append(crypto::blake2bMac(raw(keys.mac), packet, 8));
    out.append(packet);
  }
  return out;
}

void SimTalvRadio::_notify(const QByteArray& value) {
  // The answer arrives from the event loop, as a radio's notification would.
  QMetaObject::invokeMethod(
      this, [this, value] { _ble.notify(_id, kAnswer, value); }, Qt::QueuedConnection);
}

void SimTalvRadio::tellAt(quint32 counter, const QByteArray& msg) {
  // Keeps the next counter above any used one: after tellAt(7) tell uses 8, and a later tellAt(3)
  // does not bring it back.
  _out = std::max(_out, counter + 1);
  const QByteArray head = QByteArray(1, '\x10') + le32(counter);
  _notify(head + crypto::chachaPolySeal(_sessionKey, nonceOf('\x44', counter), msg, head));
}

void SimTalvRadio::tell(const QByteArray& msg) {
  tellAt(_out++, msg);
}

void SimTalvRadio::sayPlain(const QByteArray& bytes) {
  _notify(bytes);
}

void SimTalvRadio::piece(quint32 key, int total, int offset, const QByteArray& bytes) {
  QByteArray msg(1, '\x42');
  msg.append(le32(key));
  msg.append(char(total));
  msg.append(char(offset));
  msg.append(bytes);
  tell(msg);
}

void SimTalvRadio::hear(const QByteArray& packet) {
  if (!sessionOpen) return;
  const quint32 key = ++_pieceKey;
  // A packet of 255 bytes at pieceSize 100 goes out at offsets 0, 100 and 200. pieceSize must be
  // above 0 for the loop to end.
  for (qsizetype at = 0; at < packet.size(); at += pieceSize)
    piece(key, int(packet.size()), int(at), packet.mid(at, pieceSize));
}

void SimTalvRadio::_write(const QByteArray& value) {
  if (sessionOpen && !value.isEmpty() && value[0] == '\x10') {
    // The least is 1 type byte, 4 counter bytes and a 16-byte tag.
    if (value.size() < 21) return;
    const quint32 counter = at32(value, 1);
    const auto msg =
        crypto::chachaPolyOpen(_sessionKey, nonceOf('\x50', counter), value.mid(5), value.left(5));
    // Counters may skip but not repeat or fall back. The signed 64-bit comparison lets the first
    // counter be 0 against a _lastIn of -1.
    if (!msg || qint64(counter) <= _lastIn || msg->isEmpty()) return;
    _lastIn = counter;
    commands.append({counter, *msg});
    _command(*msg);
    return;
  }
  plainWrites.append(value);
  _plain(value);
}

void SimTalvRadio::_plain(const QByteArray& value) {
  if (value.isEmpty()) return;
  switch (value[0]) {
    case 1: {
      if (pairAnswer) return sayPlain(*pairAnswer);
      if (value.size() != 33) return;
      const QByteArray phone = value.mid(1);
      // A known phone needs neither the button nor a place. For a new one the full list is
      // reported before the button is looked at.
      if (!phones.contains(phone)) {
        if (phones.size() >= kPlaces) return sayPlain(QByteArray("\x06\x04", 2));
        if (!buttonHeld) return sayPlain(QByteArray("\x06\x01", 2));
        phones.append(phone);
      }
      return sayPlain(QByteArray(1, '\x02') + raw(_public) + le32(node));
    }
    case 3: {
      if (sessionAnswer) return sayPlain(*sessionAnswer);
      if (value.size() != 25) return;
      const QByteArray id = value.mid(1, 8);
      QByteArray phone;
      for (const QByteArray& p : std::as_const(phones))
        if (crypto::blake2b(p, 32).left(8) == id) phone = p;
      if (phone.isEmpty()) return sayPlain(QByteArray(1, '\x06'));
      const auto shared = crypto::x25519(crypto::X25519KeyPair::fromSeed(_seed).secretKey(), k32(phone));
      if (!shared) return sayPlain(QByteArray(1, '\x06'));
      _pairKey = k32(crypto::blake2bMac(raw(*shared), QByteArray("TALV v1 pair") + phone + raw(_public), 32));
      _phoneNonce = value.mid(9, 16);
      _radioNonce = crypto::randomBytes(16);
      QByteArray proof = crypto::blake2bMac(
          raw(_pairKey), talv_labels::kDevice.toByteArray() + _phoneNonce + _radioNonce, 16);
      if (wrongProof) proof[0] = char(proof[0] ^ 1);
      return sayPlain(QByteArray(1, '\x04') + _radioNonce + proof);
    }
    case 5: {
      const QByteArray expected = crypto::blake2bMac(
          raw(_pairKey), talv_labels::kPhone.toByteArray() + _phoneNonce + _radioNonce, 16);
      if (value.mid(1) != expected) return;
      _sessionKey = k32(
          crypto::blake2bMac(raw(_pairKey), QByteArray("TALV v1 session") + _phoneNonce + _radioNonce, 32));
      sessionOpen = true;
      ++sessions;
      // Both counters may restart because the new key is made from this session's nonces.
      _lastIn = -1;
      _out = 0;
      return;
    }
    default:
      return;
  }
}

void SimTalvRadio::_command(const QByteArray& msg) {
  switch (quint8(msg[0])) {
    case 32: {
      if (!answerStatus) return;
      if (statusAnswer) return tell(*statusAnswer);
      QByteArray s(1, '\x40');
      s.append(le32(node));
      s.append(QByteArray(2, '\x7E'));
      s.append(le32(statusValue));
      s.append(char(packSlots.size()));
      for (const auto& [slot, id] : std::as_const(packSlots)) {
        s.append(char(slot));
        s.append(le32(id));
        s.append('\0');
      }
      return tell(s);
    }
    case 35:
      _air(msg.mid(1));
      if (answerAcks) tell(QByteArray("\x41\x23", 2) + char(ackResult));
      return;
    case 36: {
      if (msg.size() < 5) return;
      const int length = at16(msg, 1);
      // Offset 0 starts a new message; later pieces are joined in order of arrival until the
      // announced length is reached.
      if (at16(msg, 3) == 0) _pieces.clear();
      _piecesLength = length;
      _pieces.append(msg.mid(5));
      if (_pieces.size() < _piecesLength) return;
      _air(_pieces);
      _pieces.clear();
      if (answerAcks) tell(QByteArray("\x41\x24", 2) + char(ackResult));
      return;
    }
    default:
      return;
  }
}

void SimTalvRadio::_air(const QByteArray& content) {
  aired.append(content);
  // The content is recorded even when it is not sent, but a refused message uses up no number.
  if (packSecret.isEmpty() || ackResult != 0) return;
  const quint32 number = ++_number;
  const QList<QByteArray> out = packets(content, number);
  bool passed = false;
  for (SimTalvRadio* other : std::as_const(_sky.radios)) {
    if (other == this || other->packSecret != packSecret) continue;
    for (const QByteArray& packet : out)
      other->hear(packet);
    // passOn alone decides this, even if the neighbour has no session and so tells its phone
    // nothing.
    passed = passed || other->passOn;
  }
  if (passed) tell(QByteArray(1, '\x44') + le32(number) + '\x01');
}

}  // namespace lk::test
