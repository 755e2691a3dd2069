/*
 * Plays the radio end of a Bluetooth link for tests. A write to kRx reaches _command, which logs
 * it, takes the next scripted step for its first byte or asks _own for an answer, and passes that
 * answer to _say on a later turn of the event loop or the app clock. Channel datagrams go straight
 * from the sender's _own to the other radios of the air, whose hear keeps them in waiting until
 * command 10 takes them out one by one. The air has to outlive its radios, which enter and leave
 * its list themselves.
 */
#include "radio/sim_meshcore.h"

#include <QTimer>

#include "base/clock.h"

namespace lk::test {

namespace {

QByteArray bytes(std::initializer_list<char> list) {
  return QByteArray(list.begin(), qsizetype(list.size()));
}

QByteArray le32(quint32 v) {
  QByteArray out;
  for (int i = 0; i < 4; ++i)
    out.append(char((v >> (8 * i)) & 0xFF));
  return out;
}

// Past the end it reads 0, so an empty command counts as code 0 and, unless scripted, gets the
// error answer 1, 1.
quint8 byteAt(const QByteArray& bytes, qsizetype i) {
  return i < bytes.size() ? quint8(bytes[i]) : 0;
}

// The length field is one byte, so data must not exceed 255 bytes. Type 0xFFA7 goes out as A7 FF.
QByteArray datagramAnswer(quint8 slot, quint16 type, const QByteArray& data) {
  // 27, snr, two reserved bytes, slot, path length, type (LE), length, data
  QByteArray out = bytes({char(27), char(0x10), char(0), char(0), char(slot), char(0xFF), char(type & 0xFF),
                          char(type >> 8), char(data.size())});
  out.append(data);
  return out;
}

}  // namespace

SimMeshCore::SimMeshCore(FakeBle& ble, QString deviceId, quint32 nodeNumber, QByteArray nodeName,
                         SimMeshCoreAir* air)
    : peripheral([&] {
        // peripheral is the first member, so this runs before deviceId and nodeName are moved from
        // below; it must copy them.
        FakePeripheral p;
        p.id = deviceId;
        p.name = QStringLiteral("MeshCore-") + QString::fromUtf8(nodeName);
        p.services = {kService};
        return std::ref(ble.add(std::move(p)));
      }()),
      id(std::move(deviceId)),
      node(nodeNumber),
      name(std::move(nodeName)),
      _ble(ble),
      _air(air) {
  channels = {Slot{QStringLiteral("Public"), QByteArray::fromHex("8b3387e9c5cdea6ac9e5edbaa115cd72")}, Slot{},
              Slot{}, Slot{}};
  peripheral.onWrite = [this](const QString& uuid, const QByteArray& value, bool) {
    if (uuid == kRx) _command(value);
  };
  if (_air) _air->radios.append(this);
}

SimMeshCore::~SimMeshCore() {
  // The handler holds this, and the peripheral belongs to the fake central, so a later write would
  // otherwise reach a destroyed radio.
  peripheral.onWrite = nullptr;
  if (_air) _air->radios.removeAll(this);
}

QList<QByteArray> SimMeshCore::writes() const {
  QList<QByteArray> out;
  for (const Entry& e : log)
    if (e.write) out.append(e.bytes);
  return out;
}

QList<QByteArray> SimMeshCore::writesOf(quint8 code) const {
  QList<QByteArray> out;
  for (const Entry& e : log)
    if (e.write && byteAt(e.bytes, 0) == code) out.append(e.bytes);
  return out;
}

void SimMeshCore::hear(quint8 slot, const QByteArray& data, quint16 type, bool announce) {
  // Queued before the push, so an app that asks as soon as it is told finds the datagram.
  waiting.append(datagramAnswer(slot, type, data));
  if (announce) push(QByteArray(1, char(0x83)));
}

void SimMeshCore::push(const QByteArray& bytes) {
  QTimer::singleShot(0, this, [this, bytes] {
    log.append({false, bytes});
    _ble.notify(id, kTx, bytes);
  });
}

void SimMeshCore::drop() {
  _ble.drop(id);
}

void SimMeshCore::_command(const QByteArray& command) {
  log.append({true, command});
  if (_coming > 0) ++overlaps;
  Step step;
  const quint8 code = byteAt(command, 0);
  auto it = _scripts.find(code);
  if (it != _scripts.end() && !it->isEmpty()) step = it->takeFirst();
  // A silent or replaced answer stands for a command the radio did not act on.
  if (step.silent) return;
  // _own runs now, not when the answer is due: a delayed step has already changed a channel or
  // taken a message.
  const QByteArray answer = step.answer.isEmpty() ? _own(command) : step.answer;
  ++_coming;
  if (step.delayMs > 0) {
    clock::current().schedule(step.delayMs, this, [this, answer] {
      // Lowered before the answer goes out, so a command written in reaction to it is no overlap.
      --_coming;
      _say(answer);
    });
  } else {
    QTimer::singleShot(0, this, [this, answer] {
      --_coming;
      _say(answer);
    });
  }
}

QByteArray SimMeshCore::_own(const QByteArray& c) {
  const quint8 code = byteAt(c, 0);
  switch (code) {
    case 22: {  // device query: 13, firmware version, two bytes, slot count, more details
      QByteArray out = bytes({char(13), char(8), char(0), char(channels.size())});
      // 4 bytes and 76 of filler make 80, with the slot count at offset 3.
      out.append(QByteArray(76, '\x01'));
      return out;
    }
    case 1: {  // app start: 5, type, tx power, max power, node, then position and settings, name at 58
      QByteArray out = bytes({char(5), char(1), char(22), char(22)});
      out.append(le32(node));
      out.append(QByteArray(58 - out.size(), '\x02'));
      out.append(name);
      return out;
    }
    case 6:
      return QByteArray(1, char(0));
    case 31: {  // get channel
      const int slot = byteAt(c, 1);
      if (c.size() != 2 || slot >= channels.size()) return bytes({char(1), char(2)});
      // The name is cut to 32 bytes of UTF-8 and padded with zeros; 2 + 32 + 16 gives the 50 bytes
      // that command 32 also has.
      QByteArray field = channels[slot].name.toUtf8().left(32);
      field.append(32 - field.size(), '\0');
      QByteArray out = bytes({char(18), char(slot)});
      out.append(field);
      out.append(channels[slot].secret.leftJustified(16, '\0', true));
      return out;
    }
    case 32: {  // set channel
      const int slot = byteAt(c, 1);
      if (c.size() != 50 || slot >= channels.size()) return bytes({char(1), char(2)});
      const QByteArray field = c.mid(2, 32);
      const qsizetype zero = field.indexOf('\0');
      channels[slot] = Slot{QString::fromUtf8(zero < 0 ? field : field.left(zero)), c.mid(34, 16)};
      return QByteArray(1, char(0));
    }
    case 62: {  // channel datagram: slot, path length, type (LE), data
      if (oldFirmware) return bytes({char(1), char(1)});
      const int slot = byteAt(c, 1);
      // Code, slot, path length and two type bytes are the least; empty data passes, and the path
      // length is not read.
      if (c.size() < 5 || slot >= channels.size()) return bytes({char(1), char(2)});
      const quint16 type = quint16(byteAt(c, 3) | byteAt(c, 4) << 8);
      const QByteArray data = c.mid(5);
      const Slot on = channels[slot];
      if (_air) {
        ++_air->aired;
        for (SimMeshCore* other : std::as_const(_air->radios)) {
          if (other == this) continue;
          for (int s = 0; s < other->channels.size(); ++s) {
            // Slots are matched by content, not number: a datagram sent on slot 1 may be heard on
            // slot 3. The break lets each radio hear it once.
            if (other->channels[s].name == on.name && other->channels[s].secret == on.secret) {
              other->hear(quint8(s), data, type);
              break;
            }
          }
        }
      }
      return QByteArray(1, char(6));
    }
    case 10:  // next message
      if (waiting.isEmpty()) return QByteArray(1, char(10));
      return waiting.takeFirst();
    default:
      return bytes({char(1), char(1)});
  }
}

void SimMeshCore::_say(const QByteArray& answer) {
  log.append({false, answer});
  _ble.notify(id, kTx, answer);
}

}  // namespace lk::test
