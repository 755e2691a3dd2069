/*
 * Drives a Meshtastic radio over a Bluetooth or TCP link. BleLink turns notifications into reads
 * and pushes the frames it gets into its incoming stream; Pb encodes and decodes the protobuf
 * messages; MeshRadio::_listen hands each incoming frame to _from, which updates the state,
 * completes waiting coroutines and calls the callbacks. start() must succeed before send() or
 * ring() do anything, because only it sets _channel. Objects can be destroyed while a coroutine is
 * suspended, so several coroutines check a QPointer or the shared _alive flag after a wait.
 */
#include "radio/mesh_link.h"

#include <QRandomGenerator>

#include <utility>

#include "base/clock.h"
#include "base/platform.h"
#include "radio/radio_tcp_io.h"

namespace lk {

using namespace std::chrono_literals;

// --- BleLink -------------------------------------------------------------------------

BleLink::BleLink(BleCentral& central, QString id) : _central(&central), _id(std::move(id)) {}

// Ending the stream first tells a reader that no more frames will come.
BleLink::~BleLink() {
  _end();
  // A link dropped without close still lets the device go.
  if (!_closing && _central) detached(_central->disconnect(_id));
}

QCoro::Task<std::unique_ptr<BleLink>> BleLink::open(QString id) {
  return open(std::move(id), BleCentral::current());
}

QCoro::Task<std::unique_ptr<BleLink>> BleLink::open(QString id, BleCentral& central) {
  std::unique_ptr<BleLink> link(new BleLink(central, id));
  // Outside the try on purpose: when the connection itself fails there is no session to close, and
  // the error goes straight to the caller.
  co_await central.connectTo(id, std::chrono::milliseconds(kConnectMs));
  // The failure is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and close() has to be awaited.
  std::exception_ptr failure;
  try {
    co_await central.discover(id);
    BleLink* l = link.get();
    // Both signals are hooked up before subscribing, so neither a loss nor a first notification
    // during the subscribe is missed. A loss in that time shows as _ended, which is tested right
    // after it.
    l->_state = QObject::connect(&central, &BleCentral::connectionChanged, l,
                                 [l](const QString& device, bool connected) {
                                   if (device == l->_id && !connected) l->_end();
                                 });
    l->_fromNum = QObject::connect(&central, &BleCentral::notified, l,
                                   [l](const QString& device, const QString& uuid, const QByteArray&) {
                                     if (device == l->_id && uuid == meshtastic::kFromNum) l->_drain();
                                   });
    co_await central.subscribe(id, {meshtastic::kService, meshtastic::kFromNum});
    if (link->_ended) throw BleError(QStringLiteral("disconnected"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await link->close();
    std::rethrow_exception(failure);
  }
  co_return link;
}

QCoro::Task<> BleLink::send(QByteArray frame) {
  // The link may be destroyed while the write is under way, so it is reached through `self`
  // afterwards.
  const QPointer<BleLink> self(this);
  const QPointer<BleCentral> central = _central;
  if (!central) throw BleError(QStringLiteral("bluetooth unavailable"));
  co_await central->write(_id, {meshtastic::kService, meshtastic::kToRadio}, std::move(frame), true);
  // The radio's answer may already be waiting, so it is fetched without relying on a notification.
  if (self) self->_drain();
}

QCoro::Task<> BleLink::close() {
  // Set before anything else so that the destructor does not ask for a second disconnect.
  _closing = true;
  _end();
  const QPointer<BleCentral> central = _central;
  if (!central) co_return;
  try {
    co_await central->disconnect(_id);
  } catch (...) {
    // Disconnect errors do not matter once the link is over.
  }
}

void BleLink::_drain() {
  // One loop reads at a time. A request that comes while it runs only sets _again. Suppose a
  // notification arrives while a read that will return empty is still pending: without the flag
  // its frame would stay in the radio until the next notification.
  if (_draining) {
    _again = true;
    return;
  }
  detached(_drainLoop(QPointer<BleLink>(this)));
}

QCoro::Task<> BleLink::_drainLoop(QPointer<BleLink> self) {
  self->_draining = true;
  // Copied so that the reads do not depend on the link's own member while suspended.
  const QString id = self->_id;
  do {
    self->_again = false;
    while (!self->_ended) {
      const QPointer<BleCentral> central = self->_central;
      if (!central) {
        self->_end();
        break;
      }
      QByteArray value;
      bool failed = false;
      try {
        value = co_await central->read(id, {meshtastic::kService, meshtastic::kFromRadio});
      } catch (...) {
        failed = true;
      }
      if (!self) co_return;
      if (failed) {
        self->_end();
        break;
      }
      // An empty value means the radio has nothing more queued.
      if (value.isEmpty()) break;
      self->_incoming.push(std::move(value));
      // Checked again because the link may have been destroyed while the push ran.
      if (!self) co_return;
    }
  } while (self->_again && !self->_ended);
  self->_draining = false;
}

void BleLink::_end() {
  // Reached from a loss, a failed read, close() and the destructor, so a repeat must do nothing.
  if (_ended) return;
  _ended = true;
  QObject::disconnect(_fromNum);
  QObject::disconnect(_state);
  _incoming.end();
}

// --- RadioFirmware -------------------------------------------------------------------

QString RadioFirmware::of(const BleDevice& device) {
  QStringList services;
  for (const QString& s : device.services)
    services.append(s.toLower());
  const QString& name = device.name;
  // The order matters: a specific service or name decides before the Nordic UART service, which
  // many unrelated devices offer as well. Whatever matches nothing counts as Meshtastic.
  if (services.contains(radio_services::kTalv)) return kTalv;
  if (name.startsWith(QLatin1String("TALV-"))) return kTalv;
  if (services.contains(meshtastic::kService)) return kMeshtastic;
  if (services.contains(radio_services::kNordicUart)) return kMeshCore;
  if (name.startsWith(QLatin1String("MeshCore"))) return kMeshCore;
  return kMeshtastic;
}

bool RadioFirmware::isRadio(const BleDevice& device) {
  // The UART service alone proves little. A device named "Sensor" that offers it is classed as
  // MeshCore by of() but is rejected here, because its name does not start with "MeshCore".
  return !(of(device) == kMeshCore && !device.name.startsWith(QLatin1String("MeshCore")));
}

// --- Pb ------------------------------------------------------------------------------

void Pb::_v(quint64 value) {
  // Seven bits at a time, lowest first, with the top bit meaning "more follows". For 300 the loop
  // writes 0xAC and leaves 2, so the bytes are AC 02.
  while (value > 127) {
    _out.append(char((value & 0x7F) | 0x80));
    value >>= 7;
  }
  _out.append(char(value));
}

Pb& Pb::varint(quint64 field, quint64 value) {
  // A key is the field number times 8 plus the wire type: 0 for a varint, 2 for length-prefixed
  // bytes, 5 for four fixed bytes. Field 3 as a varint gives 24, or 0x18.
  _v(field * 8 + 0);
  _v(value);
  return *this;
}

Pb& Pb::bytes(quint64 field, QByteArrayView value) {
  _v(field * 8 + 2);
  _v(quint64(value.size()));
  _out.append(value.data(), value.size());
  return *this;
}

Pb& Pb::fixed32(quint64 field, quint32 value) {
  _v(field * 8 + 5);
  // Lowest byte first, whatever the byte order of the host.
  for (int i = 0; i < 4; ++i)
    _out.append(char((value >> (8 * i)) & 0xFF));
  return *this;
}

namespace {

// One varint at pos; at most 10 bytes and 64 bits.
quint64 readVarint(QByteArrayView bytes, qsizetype& pos) {
  // Reverses Pb::_v: AC 02 gives 44 from the first byte plus 2 << 7 = 256 from the second, so 300.
  // The tenth byte is shifted by 63 and has room for a single bit.
  quint64 value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) throw PbError();
    const auto b = quint8(bytes[pos++]);
    if (i == 9 && b > 1) throw PbError();  // past 64 bits, or an 11th byte
    value |= quint64(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  throw PbError();
}

}  // namespace

Pb::Fields Pb::read(QByteArrayView bytes) {
  // A repeated field keeps its values in the order they arrived; num() and sub() then use the last
  // one.
  Fields out;
  qsizetype pos = 0;
  while (pos < bytes.size()) {
    const quint64 key = readVarint(bytes, pos);
    const quint64 field = key >> 3;
    switch (key & 7) {
      case 0:
        out[field].append(readVarint(bytes, pos));
        break;
      case 1:
        if (bytes.size() - pos < 8) return out;
        // Eight-byte values are stepped over and not stored, as nothing here uses them.
        pos += 8;
        break;
      case 2: {
        const quint64 length = readVarint(bytes, pos);
        // Compared with the bytes that remain, not by adding to pos, so a huge length cannot
        // overflow the sum.
        if (length > quint64(bytes.size() - pos)) throw PbError();
        // Stored as its own copy, so the fields stay valid after the frame's buffer is gone.
        out[field].append(bytes.sliced(pos, qsizetype(length)).toByteArray());
        pos += qsizetype(length);
        break;
      }
      case 5: {
        if (bytes.size() - pos < 4) throw PbError();
        quint32 v = 0;
        for (int i = 0; i < 4; ++i)
          v |= quint32(quint8(bytes[pos + i])) << (8 * i);
        pos += 4;
        out[field].append(quint64(v));
        break;
      }
      default:
        throw PbError();
    }
  }
  return out;
}

quint64 Pb::num(const Fields& fields, quint64 field) {
  // A missing field and one of another wire type both read as 0, the protobuf default. Callers
  // that must tell absent from 0 ask fields.contains() themselves.
  const auto it = fields.constFind(field);
  if (it == fields.constEnd() || it->isEmpty()) return 0;
  if (const auto* v = std::get_if<quint64>(&it->last())) return *v;
  return 0;
}

std::optional<QByteArray> Pb::sub(const Fields& fields, quint64 field) {
  // Nothing for a missing field, but an empty array for one that is present and empty; _from
  // depends on that difference to see which message a frame carries.
  const auto it = fields.constFind(field);
  if (it == fields.constEnd() || it->isEmpty()) return std::nullopt;
  if (const auto* v = std::get_if<QByteArray>(&it->last())) return *v;
  return std::nullopt;
}

// --- MeshRadio -----------------------------------------------------------------------

namespace {

// FromRadio fields.
constexpr quint64 kFromPacket = 2;
constexpr quint64 kFromMyInfo = 3;
constexpr quint64 kFromNodeInfo = 4;
constexpr quint64 kFromConfigComplete = 7;
constexpr quint64 kFromRebooted = 8;
constexpr quint64 kFromChannel = 10;
constexpr quint64 kFromQueueStatus = 11;
// A completion value that means the driver closed or lost the link.
constexpr qint64 kWoken = -1;

}  // namespace

MeshRadio::MeshRadio(std::unique_ptr<MeshLink> link, QObject* parent)
    : QObject(parent), _link(std::move(link)) {}

// _alive is cleared before any waiter is completed, so a coroutine that wakes from this sees that
// the radio is gone before it touches a member.
MeshRadio::~MeshRadio() {
  *_alive = false;
  _closed = true;
  if (_subscribed) *_subscribed = false;
  if (_started) _started->fail(std::make_exception_ptr(RadioError(RadioError::kGone)));
  _wakeAll();
}

QByteArray MeshRadio::wantConfig() {
  // The radio repeats this id when its configuration is complete, and _from accepts only that id
  // as the end of start-up.
  return Pb().varint(3, kWantConfigId).done();
}

QByteArray MeshRadio::heartbeat() {
  // An empty message in field 7, so the whole frame is the two bytes 3A 00.
  return Pb().bytes(7, {}).done();
}

QByteArray MeshRadio::packet(int channel, QByteArrayView payload, int portnum, quint32 to, quint32 id) {
  // Three layers: the payload with its port, the mesh packet around it, and the outer frame. Field
  // 10 asks for an acknowledgement, which comes back as the routing packet that _from matches
  // against _mine. Channel 0 is left out, since a missing number reads as 0.
  const QByteArray data = Pb().varint(1, quint64(portnum)).bytes(2, payload).done();
  Pb mesh;
  mesh.fixed32(2, to).bytes(4, data).fixed32(6, id).varint(9, kHopLimit).varint(10, 1);
  if (channel > 0) mesh.varint(3, quint64(channel));
  return Pb().bytes(1, mesh.done()).done();
}

QCoro::Task<> MeshRadio::start(QString channelName, QByteArray psk) {
  const auto alive = _alive;
  _started = Completion();
  const Completion started = *_started;
  _subscribed = std::make_shared<bool>(true);
  // Listening starts before the request goes out, so the first frames of the answer have a
  // receiver.
  detached(_listen(QPointer<MeshRadio>(this), _subscribed));
  co_await _link->send(wantConfig());
  if (!*alive) throw RadioError(RadioError::kGone);
  const std::optional<qint64> done = co_await started.wait(kStartMs);
  if (!*alive || _closed) throw RadioError(RadioError::kGone);
  // Silence until the limit and a configuration without a node number both count as no answer.
  if (!done || _node == 0) throw RadioError(RadioError::kNoAnswer);
  if (_name.isEmpty())
    _name = QStringLiteral("!") + QString::number(quint32(_node), 16).rightJustified(8, u'0');

  // The channel is chosen in three steps: one that matches name and key is used as it is; failing
  // that, a secondary channel with the same name is given the new key; failing that, the first
  // free index from 1 to 7 is set up. With only index 1 taken by another channel, the result is 2.
  int index = -1;
  bool setUp = true;
  // A matching primary channel is of no use: frames travel on an index above 0.
  for (const ChannelRecord& c : std::as_const(_channels)) {
    if (c.role != kRoleDisabled && c.index >= 1 && c.index <= 7 && c.name == channelName && c.psk == psk) {
      index = c.index;
      setUp = false;
      break;
    }
  }
  if (index < 0) {
    for (const ChannelRecord& c : std::as_const(_channels)) {
      if (c.role == kRoleSecondary && c.name == channelName) {
        index = c.index;
        break;
      }
    }
  }
  if (index < 0) {
    for (int i = 1; i <= 7 && index < 0; ++i) {
      bool used = false;
      for (const ChannelRecord& c : std::as_const(_channels))
        used = used || (c.index == i && c.role != kRoleDisabled);
      if (!used) index = i;
    }
  }
  if (index < 0) throw RadioError(RadioError::kNoFreeChannel);
  if (setUp) {
    const QByteArray settings = Pb().bytes(2, psk).bytes(3, channelName.toUtf8()).done();
    const QByteArray channelMsg =
        Pb().varint(1, quint64(index)).bytes(2, settings).varint(3, kRoleSecondary).done();
    // The change goes as an admin message on channel 0 to the radio's own node, so it is not sent
    // to another radio.
    const QByteArray admin = Pb().bytes(33, channelMsg).done();
    const bool taken = co_await _packet(0, admin, kPortAdmin, quint32(_node));
    if (!*alive || _closed) throw RadioError(RadioError::kGone);
    if (!taken) throw RadioError(RadioError::kChannelRefused);
    // The pause ends early when the radio closes or is lost, hence the renewed check after it.
    co_await _pause(kChannelSettleMs);
    if (!*alive || _closed) throw RadioError(RadioError::kGone);
  }
  // Set only once the radio holds the channel. Until then send() and ring() refuse, and _from
  // drops application packets.
  _channel = index;
  _heartbeat = new Timer(this);
  _heartbeat->setSingleShot(false);
  QObject::connect(_heartbeat, &Timer::timeout, this, [this] {
    // The pointer is a parameter, not a capture: a coroutine keeps its parameters in its frame,
    // while the captures would go with the temporary lambda at its first suspension.
    detached([](QPointer<MeshRadio> self) -> QCoro::Task<> {
      if (!self || self->_closed) co_return;
      try {
        co_await self->_link->send(heartbeat());
      } catch (...) {
        // A missed heartbeat is made up by the next one.
      }
    }(QPointer<MeshRadio>(this)));
  });
  _heartbeat->start(kHeartbeatMs);
}

QCoro::Task<> MeshRadio::_listen(QPointer<MeshRadio> self, std::shared_ptr<bool> subscribed) {
  QCoro::AsyncGenerator<QByteArray> frames = self->_link->incoming();
  try {
    auto it = co_await frames.begin();
    while (it != frames.end()) {
      // Tested both after the wait and after _from, since a callback run there may close or
      // destroy the radio.
      if (!self || !*subscribed || self->_closed) co_return;
      const QByteArray frame = *it;
      self->_from(frame);
      // Nothing more is heard once the radio is gone or closed.
      if (!self || !*subscribed || self->_closed) co_return;
      co_await ++it;
    }
  } catch (...) {
    // An error on the stream ends it like its end.
  }
  // Getting here while still subscribed means the link ended by itself. close() clears the flag
  // first, so a deliberate close is not reported as a loss.
  if (self && *subscribed) self->_gone();
}

void MeshRadio::_from(const QByteArray& frame) {
  try {
    const Pb::Fields f = Pb::read(frame);
    // A reboot ends the session only after start-up has completed; an earlier one is left to
    // start() and its time limit.
    if (Pb::num(f, kFromRebooted) != 0 && _started && _started->done()) {
      _gone();
      return;
    }
    if (const auto info = Pb::sub(f, kFromMyInfo)) _node = qint64(quint32(Pb::num(Pb::read(*info), 1)));
    if (const auto info = Pb::sub(f, kFromNodeInfo)) {
      const Pb::Fields n = Pb::read(*info);
      const auto user = Pb::sub(n, 2);
      // The node number must already be known from my-info for this to match, so the name is taken
      // only from the radio's own entry and not from its neighbours'.
      if (qint64(Pb::num(n, 1)) == _node && user)
        _name = QString::fromUtf8(Pb::sub(Pb::read(*user), 2).value_or(QByteArray()));
    }
    if (const auto channel = Pb::sub(f, kFromChannel)) {
      const Pb::Fields c = Pb::read(*channel);
      ChannelRecord record;
      // Bounded before the cast, so a huge number cannot turn into a negative or small index.
      record.index = int(qBound<quint64>(0, Pb::num(c, 1), 0xFFFF));
      record.role = int(qBound<quint64>(0, Pb::num(c, 3), 0xFFFF));
      if (const auto settings = Pb::sub(c, 2)) {
        const Pb::Fields s = Pb::read(*settings);
        record.psk = Pb::sub(s, 2).value_or(QByteArray());
        record.name = QString::fromUtf8(Pb::sub(s, 3).value_or(QByteArray()));
      }
      _channels.append(record);
    }
    if (const auto status = Pb::sub(f, kFromQueueStatus)) {
      const Pb::Fields q = Pb::read(*status);
      const quint64 id = Pb::num(q, 4);
      // Ids above 32 bits are refused instead of cut, as the cut value could equal the id of
      // another waiting packet.
      const auto it = id <= 0xFFFFFFFF ? _pending.constFind(quint32(id)) : _pending.constEnd();
      if (it != _pending.constEnd()) {
        const Completion wait = *it;
        // The result is held within 0 to 0x7FFFFFFF, so no answer from the radio can look like
        // kWoken, which is -1.
        wait.complete(qint64(qMin<quint64>(Pb::num(q, 1), 0x7FFFFFFF)));
      }
    }
    if (f.contains(kFromConfigComplete) && Pb::num(f, kFromConfigComplete) == kWantConfigId && _started &&
        !_started->done()) {
      const Completion started = *_started;
      started.complete();
    }
    if (const auto packetBytes = Pb::sub(f, kFromPacket)) {
      const Pb::Fields p = Pb::read(*packetBytes);
      const auto decoded = Pb::sub(p, 4);
      if (!decoded) return;
      const Pb::Fields d = Pb::read(*decoded);
      const quint64 port = Pb::num(d, 1);
      if (port == quint64(kPortApp)) {
        // Packets on the radio's other channels belong to other uses and are ignored.
        if (_channel > 0 && Pb::num(p, 3) == quint64(_channel)) {
          ++_received;
          if (_onChanged) _onChanged();
          if (_onData) _onData(Pb::sub(d, 2).value_or(QByteArray()), qint64(quint32(Pb::num(p, 1))));
        }
      } else if (port == quint64(kPortRouting)) {
        const auto request = quint32(Pb::num(d, 6));
        // remove() succeeds once per id, so a packet with several routing answers is counted as
        // relayed at most once, and answers to packets not listed in _mine are skipped.
        if (Pb::num(d, 6) <= 0xFFFFFFFF && _mine.remove(request)) {
          const Pb::Fields routing = Pb::read(Pb::sub(d, 2).value_or(QByteArray()));
          // Field 3 is the error reason; 0 or absent means the packet got through.
          if (Pb::num(routing, 3) == 0) {
            ++_relayed;
            if (_onChanged) _onChanged();
            if (_onRelayed) _onRelayed();
          }
        }
      }
    }
  } catch (const PbError&) {
    // A frame that cannot be read is dropped.
  }
}

quint32 MeshRadio::_newId() {
  quint32 id = 0;
  do {
    // The upper bound is exclusive, so the + 1 lets kMaxPacketId itself occur, while 0 never does.
    id = QRandomGenerator::system()->bounded(1u, kMaxPacketId + 1);
  } while (_pending.contains(id));
  return id;
}

QCoro::Task<bool> MeshRadio::_packet(int channel, QByteArray payload, int portnum, quint32 to, bool mine) {
  const auto alive = _alive;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (_closed) co_return false;
    const quint32 id = _newId();
    const Completion wait;
    // Registered before the write, because the queue status can arrive before the send has
    // returned.
    _pending.insert(id, wait);
    if (mine) _mine.insert(id);
    bool wrote = true;
    try {
      co_await _link->send(packet(channel, payload, portnum, to, id));
    } catch (...) {
      wrote = false;
    }
    if (!*alive) co_return false;
    if (!wrote || _closed) {
      _pending.remove(id);
      _mine.remove(id);
      co_return false;
    }
    const std::optional<qint64> result = co_await wait.wait(kQueueWaitMs);
    if (!*alive) co_return false;
    _pending.remove(id);
    // Silence is taken; an answer after a loss or close is not.
    if (result == kWoken) co_return false;
    // Three outcomes: no answer in time and a result of 0 both count as accepted; anything else,
    // such as 5, is a refusal and leads to a pause and another attempt under a new id. An accepted
    // id stays in _mine to await its routing answer, a refused one is dropped.
    if (result.value_or(0) == 0) co_return true;
    _mine.remove(id);
    co_await _pause(kRetryGapMs);
    if (!*alive) co_return false;
  }
  co_return false;
}

QCoro::Task<> MeshRadio::_pause(qint64 ms) {
  const auto alive = _alive;
  const Completion pause;
  // Listed so that _wakeAll can cut the pause short; callers therefore test _closed or _alive
  // afterwards.
  _pauses.append(pause);
  co_await pause.wait(ms);
  if (*alive) _pauses.removeOne(pause);
}

QCoro::Task<bool> MeshRadio::send(QByteArray frame) {
  const auto alive = _alive;
  if (_channel <= 0 || _closed || frame.size() > kMaxFrame) co_return false;
  // Frames that begin with 0xB5 are transmitted like the others but left out of the _sent count.
  const bool hello = !frame.isEmpty() && quint8(frame[0]) == 0xB5;
  const bool ok = co_await _packet(_channel, frame, kPortApp, kBroadcast, true);
  if (!ok || !*alive) co_return false;
  if (!hello) {
    ++_sent;
    if (_onChanged) _onChanged();
  }
  co_return true;
}

QCoro::Task<bool> MeshRadio::ring(qint64 node) {
  // The node must fit into 32 bits, as packet() writes it in four bytes, and a radio does not ring
  // itself.
  if (_channel <= 0 || _closed || node <= 0 || node > qint64(0xFFFFFFFF) || node == _node) co_return false;
  co_return co_await _packet(_channel, kRingText.toUtf8(), kPortText, quint32(node));
}

void MeshRadio::_wakeAll() {
  // The containers are emptied before anything is completed, so a waiter that removes its own
  // entry does not disturb the loop.
  const QHash<quint32, Completion> pending = std::exchange(_pending, {});
  for (const Completion& c : pending)
    c.complete(kWoken);
  const QList<Completion> pauses = std::exchange(_pauses, {});
  for (const Completion& c : pauses)
    c.complete(kWoken);
}

void MeshRadio::_stopHeartbeat() {
  if (_heartbeat) _heartbeat->stop();
}

void MeshRadio::_gone() {
  // A reboot report and the end of the stream can both lead here, but the loss is announced once.
  if (_goneOnce) return;
  _goneOnce = true;
  _closed = true;
  _stopHeartbeat();
  if (_started) _started->fail(std::make_exception_ptr(RadioError(RadioError::kGone)));
  _wakeAll();
  if (_onLost) {
    // Called through a copy and as the last step, so the handler may replace _onLost or destroy
    // the radio.
    const Fn lost = _onLost;
    lost();
  }
}

QCoro::Task<> MeshRadio::close() {
  // The flags are set and the waiters woken before the link is awaited, so pending calls end
  // without waiting for the link to close. Unlike _gone, this does not call _onLost.
  _closed = true;
  _stopHeartbeat();
  if (_subscribed) *_subscribed = false;
  if (_started) _started->fail(std::make_exception_ptr(RadioError(RadioError::kGone)));
  _wakeAll();
  try {
    co_await _link->close();
  } catch (...) {
    // Closing is best effort.
  }
}

// --- The drivers of Meshtastic radios in the manager's table -------------------------

namespace {

// The variable exists only so that its initialiser runs at load time and enters both drivers in
// the table. The factories return a driver with an open link that has not been started; start() is
// left to whoever asked for it.
[[maybe_unused]] const bool kRegistered = [] {
  auto& table = FlockRadio::defaultFactories();
  table.insert(QStringLiteral("ble"), [](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
    std::unique_ptr<MeshLink> link = co_await BleLink::open(target.id);
    co_return std::make_unique<MeshRadio>(std::move(link));
  });
  table.insert(QStringLiteral("tcp"), [](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
    std::unique_ptr<MeshLink> link = co_await openTcp(target.host, target.port);
    co_return std::make_unique<MeshRadio>(std::move(link));
  });
  return true;
}();

}  // namespace

}  // namespace lk
