/*
 * Drives a MeshCore radio over Bluetooth: it claims a channel slot for the community and carries
 * app frames as datagrams on it. `start` connects, subscribes, finds or writes the slot and probes
 * it; until that sets `_channel`, `send` refuses and received datagrams are dropped. Commands
 * queue in `_ask`, one request at a time, and notifications come in through `_frame`, which
 * completes the waiting request or drains stored messages. Drained datagrams are joined by
 * MeshCorePieces and handed to the data callback. Coroutines can outlive the driver, so they hold
 * a copy of `_alive` to check after an await.
 */
#include "radio/radio_meshcore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <utility>

#include "base/clock.h"
#include "base/platform.h"

namespace lk {

using Wire = MeshCoreWire;

namespace {

QByteArray bytes(std::initializer_list<char> list) {
  return QByteArray(list.begin(), qsizetype(list.size()));
}

constexpr qint64 kMinuteMs = 60'000;
constexpr int kChannelSecretAt = 34;

// Reads the byte as unsigned: as a signed char, 0x83 would be -125 and pass for an answer code
// below 0x80. The index is not checked, so callers test the size first.
quint8 at(QByteArrayView bytes, qsizetype i) {
  return quint8(bytes[i]);
}

void putLe16(QByteArray& out, quint16 v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}

void putLe32(QByteArray& out, quint32 v) {
  for (int i = 0; i < 4; ++i)
    out.append(char((v >> (8 * i)) & 0xFF));
}

quint32 le32(QByteArrayView bytes, qsizetype i) {
  return quint32(at(bytes, i)) | quint32(at(bytes, i + 1)) << 8 | quint32(at(bytes, i + 2)) << 16 |
         quint32(at(bytes, i + 3)) << 24;
}

bool isHello(const QByteArray& frame) {
  return frame.size() == 1 && quint8(frame[0]) == MeshCoreRadio::kHello;
}

// Which answers a command can take: its own codes or an error; the answer of a
// timed-out request then never answers the next one.
std::function<bool(const QByteArray&)> takesFor(const QByteArray& command) {
  // An empty command falls to the default below, which takes any answer; so does the set-time
  // command, which has no case of its own.
  const quint8 code = command.isEmpty() ? 0 : at(command, 0);
  switch (code) {
    case Wire::kDeviceQuery:
      return [](const QByteArray& a) { return at(a, 0) == Wire::kDeviceInfo || at(a, 0) == Wire::kError; };
    case Wire::kAppStart:
      return [](const QByteArray& a) { return at(a, 0) == Wire::kStarted || at(a, 0) == Wire::kError; };
    case Wire::kGetChannel: {
      // The slot is part of the match, so a late answer about slot 2 cannot pass for the one about
      // slot 3.
      const int slot = command.size() > 1 ? at(command, 1) : -1;
      return [slot](const QByteArray& a) {
        return at(a, 0) == Wire::kError ||
               (at(a, 0) == Wire::kChannelInfo && a.size() > 1 && at(a, 1) == slot);
      };
    }
    case Wire::kSetChannel:
      return [](const QByteArray& a) { return at(a, 0) == Wire::kOk || at(a, 0) == Wire::kError; };
    case Wire::kDatagram:
      // Any code that is not another command's answer: refusals other than 1 count as not taken.
      return [](const QByteArray& a) {
        switch (at(a, 0)) {
          case Wire::kStarted:
          case Wire::kNothingLeft:
          case Wire::kDeviceInfo:
          case Wire::kChannelInfo:
          case Wire::kChannelData:
            return false;
          default:
            return true;
        }
      };
    case Wire::kNextMessage:
      return [](const QByteArray& a) {
        return at(a, 0) == Wire::kNothingLeft || at(a, 0) == Wire::kError || at(a, 0) == Wire::kChannelData;
      };
    default:
      return [](const QByteArray&) { return true; };
  }
}

}  // namespace

// --- MeshCoreWire --------------------------------------------------------------------

QByteArray MeshCoreWire::query() {
  return bytes({char(kDeviceQuery), char(3)});
}

QByteArray MeshCoreWire::start() {
  QByteArray out = bytes({char(kAppStart), char(1)});
  out.append(6, '\0');
  out.append(kAppName);
  return out;
}

QByteArray MeshCoreWire::time(qint64 unixSeconds) {
  QByteArray out(1, char(kSetTime));
  putLe32(out, quint32(unixSeconds));
  return out;
}

QByteArray MeshCoreWire::getChannel(int slot) {
  return bytes({char(kGetChannel), char(slot)});
}

QByteArray MeshCoreWire::putChannel(int slot, const QString& name, const QByteArray& secret) {
  QByteArray out = bytes({char(kSetChannel), char(slot)});
  // One byte of the 32 is kept back: a longer name is cut to 31 bytes, so the field still ends in
  // a zero.
  QByteArray field = name.toUtf8().left(kNameBytes - 1);
  field.append(kNameBytes - field.size(), '\0');
  out.append(field);
  QByteArray key = secret.left(kSecretBytes);
  key.append(kSecretBytes - key.size(), '\0');
  out.append(key);
  return out;
}

QByteArray MeshCoreWire::datagram(int slot, QByteArrayView data) {
  // The last two bytes are kAppType, 0xFFA7, low byte first; `heard` puts the type together in the
  // same order.
  QByteArray out = bytes({char(kDatagram), char(slot), char(0xFF), char(0xA7), char(0xFF)});
  out.append(data);
  return out;
}

QByteArray MeshCoreWire::next() {
  return QByteArray(1, char(kNextMessage));
}

std::optional<MeshCoreWire::Channel> MeshCoreWire::channel(QByteArrayView answer) {
  // The 50 bytes are code, slot, 32 of name and 16 of secret, so the secret begins at 2 + 32 = 34.
  if (answer.size() < kChannelAnswer || at(answer, 0) != kChannelInfo) return std::nullopt;
  Channel c;
  c.slot = at(answer, 1);
  const QByteArrayView field = answer.sliced(2, kNameBytes);
  // A name that fills the field has no zero; then the whole field is the name.
  const qsizetype zero = field.indexOf('\0');
  c.name = QString::fromUtf8(zero < 0 ? field : field.first(zero));
  c.secret = answer.sliced(kChannelSecretAt, kSecretBytes).toByteArray();
  return c;
}

std::optional<MeshCoreWire::Heard> MeshCoreWire::heard(QByteArrayView answer) {
  if (answer.size() < kHeardHeader || at(answer, 0) != kChannelData) return std::nullopt;
  // Byte 8 holds the length of the data. A message shorter than 9 + n is refused, and bytes beyond
  // that are left out.
  const qsizetype n = at(answer, 8);
  if (answer.size() < kHeardHeader + n) return std::nullopt;
  Heard h;
  h.slot = at(answer, 4);
  h.type = quint16(at(answer, 6) | at(answer, 7) << 8);
  h.data = answer.sliced(kHeardHeader, n).toByteArray();
  return h;
}

QByteArray MeshCoreWire::secret(QByteArrayView key) {
  // The hash has 32 bytes, of which the first 16 become the secret. `start` recognises its slot by
  // them, so another label or order would make it miss the slots already written.
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(kSecretLabel);
  hash.addData(key);
  return hash.result().left(kSecretBytes);
}

QList<QByteArray> MeshCoreWire::pieces(QByteArrayView frame, quint16 id) {
  // Rounds up: 161 bytes make one piece, 224 make (224 + 160) / 161 = 2, of 161 and 63 bytes. The
  // minimum of 1 gives an empty frame one piece with a header and no data.
  const qsizetype count = std::max<qsizetype>(1, (frame.size() + kSlice - 1) / kSlice);
  QList<QByteArray> out;
  for (qsizetype i = 0; i < count; ++i) {
    QByteArray piece;
    putLe16(piece, id);
    piece.append(char(i));
    piece.append(char(count));
    piece.append(frame.sliced(i * kSlice, std::min(kSlice, frame.size() - i * kSlice)));
    out.append(piece);
  }
  return out;
}

// --- MeshCorePieces ------------------------------------------------------------------

std::optional<QByteArray> MeshCorePieces::add(QByteArrayView piece) {
  // At least one byte must follow the 4-byte header, so the single piece of an empty frame is
  // dropped here.
  if (piece.size() < Wire::kPieceHeader + 1) return std::nullopt;
  const quint32 id = at(piece, 0) | at(piece, 1) << 8;
  const int index = at(piece, 2);
  const int count = at(piece, 3);
  if (count == 0 || count > kMaxPieces || index >= count) return std::nullopt;
  const QByteArray slice = piece.sliced(Wire::kPieceHeader).toByteArray();
  // A frame in one piece needs no entry, so it returns before the clean-up.
  if (count == 1) return slice;

  const qint64 now = clock::now();
  for (auto it = _entries.begin(); it != _entries.end();) {
    // Whole minutes are compared: an entry 239,999 ms old counts as 3 and stays, one of 240,000 ms
    // counts as 4 and goes.
    if ((now - it->first) / kMinuteMs > kKeepMinutes) {
      it = _entries.erase(it);
    } else {
      ++it;
    }
  }
  // The count is at most 4 and fits below 8, so id and count share the key without clashes: id 5
  // in 2 pieces gives 42. The same id with another count is a different frame.
  const quint32 key = id * 8 + quint32(count);
  auto it = _entries.find(key);
  if (it == _entries.end()) it = _entries.insert(key, Entry{now, count, {}});
  // A piece that comes twice replaces its own slice and is not counted again. The map is ordered
  // by index, so the pieces may arrive in any order.
  it->slices.insert(index, slice);
  if (it->slices.size() < it->count) return std::nullopt;
  QByteArray frame;
  for (const QByteArray& s : std::as_const(it->slices))
    frame.append(s);
  _entries.erase(it);
  return frame;
}

// --- MeshCoreRadio -------------------------------------------------------------------

MeshCoreRadio::MeshCoreRadio(QString id, QObject* parent)
    : MeshCoreRadio(std::move(id), BleCentral::current(), parent) {}

MeshCoreRadio::MeshCoreRadio(QString id, BleCentral& central, QObject* parent)
    : QObject(parent), _central(&central), _id(std::move(id)) {
  // The first request waits for the chain too; without this it would wait without end.
  _chain.complete();
}

MeshCoreRadio::~MeshCoreRadio() {
  *_alive = false;
  // By now `_alive` is false, so a coroutine woken below sees that the driver is gone and leaves
  // its members alone.
  _closed = true;
  _unsubscribe();
  _wakeAll();
}

QCoro::Task<> MeshCoreRadio::start(QString channelName, QByteArray psk) {
  const auto alive = _alive;
  const QPointer<BleCentral> central = _central;
  if (!central) throw BleError(QStringLiteral("bluetooth unavailable"));
  co_await central->connectTo(_id, std::chrono::milliseconds(kConnectMs));
  if (!*alive || !central) throw RadioError(RadioError::kNoAnswer);
  // Watched from here on, so a link lost during the rest of `start` closes the driver and fails
  // the request in flight at once.
  _state = QObject::connect(central.data(), &BleCentral::connectionChanged, this,
                            [this](const QString& device, bool connected) {
                              if (device == _id && !connected) _gone();
                            });
  co_await central->discover(_id);
  if (!*alive || !central) throw RadioError(RadioError::kNoAnswer);
  // Connected before the subscription, so a notification that follows it directly is not missed.
  _notified = QObject::connect(central.data(), &BleCentral::notified, this,
                               [this](const QString& device, const QString& uuid, const QByteArray& value) {
                                 if (device == _id && uuid == meshcore::kTx) _frame(value);
                               });
  const BleChar tx{meshcore::kService, meshcore::kTx};
  co_await central->subscribe(_id, tx);
  if (!*alive) throw RadioError(RadioError::kNoAnswer);

  const QByteArray info = co_await _ask(Wire::query());
  if (info.size() < 4 || at(info, 0) != Wire::kDeviceInfo) throw RadioError(RadioError::kNoAnswer);
  const int slotCount = at(info, 3);

  const QByteArray started = co_await _ask(Wire::start());
  if (started.size() < Wire::kStartAnswer || at(started, 0) != Wire::kStarted)
    throw RadioError(RadioError::kNoAnswer);
  _node = qint64(le32(started, 4));
  _name = QString::fromUtf8(QByteArrayView(started).sliced(Wire::kStartAnswer));
  if (_name.isEmpty()) _name = kDefaultName;

  const QByteArray timeCommand = Wire::time(clock::now() / 1000);
  // The answer is not looked at, so a radio that refuses the time goes on; one that stays silent
  // makes `_ask` throw, which ends `start`.
  co_await _ask(timeCommand);

  const QByteArray secret = Wire::secret(psk);
  const QByteArray zeros(Wire::kSecretBytes, '\0');
  int chosen = -1;
  int candidate = -1;
  // Slot 0 is left alone, so a radio with one slot ends in kOneChannel. A match of name and secret
  // is the slot of an earlier start and needs no write. Otherwise the first slot that is empty, or
  // bears the name with another secret, becomes the candidate.
  for (int slot = 1; slot < slotCount; ++slot) {
    const QByteArray answer = co_await _ask(Wire::getChannel(slot));
    const std::optional<Wire::Channel> c = Wire::channel(answer);
    if (!c || c->slot != slot) continue;
    if (c->name == channelName && c->secret == secret) {
      chosen = slot;
      break;
    }
    const bool free = c->name.isEmpty() && c->secret == zeros;
    if (candidate < 0 && (c->name == channelName || free)) candidate = slot;
  }
  if (chosen < 0) {
    if (candidate < 0)
      throw RadioError(slotCount >= 2 ? RadioError::kNoFreeChannel : RadioError::kOneChannel);
    const QByteArray put = Wire::putChannel(candidate, channelName, secret);
    const QByteArray answer = co_await _ask(put, kSetChannelMs);
    if (answer.isEmpty() || at(answer, 0) != Wire::kOk) throw RadioError(RadioError::kChannelRefused);
    chosen = candidate;
  }

  // A hello shows whether the radio knows the datagram command: error 1 means it does not, while
  // other answers let the start go on.
  const QByteArray probe =
      Wire::datagram(chosen, Wire::pieces(QByteArray(1, char(kHello)), _newId()).first());
  const QByteArray probed = co_await _ask(probe);
  if (probed.size() >= 2 && at(probed, 0) == Wire::kError && at(probed, 1) == 1)
    throw RadioError(RadioError::kOldMeshCore);
  // Set last, as `_heard`, `_drain` and `send` do nothing before. The drain then fetches what the
  // radio announced while such pushes were still ignored.
  _channel = chosen;
  _drain();
}

QCoro::Task<QByteArray> MeshCoreRadio::_ask(QByteArray command, qint64 wait) {
  const auto alive = _alive;
  // A request waits for the completion it finds in the chain and leaves its own there, so requests
  // run in the order they were asked. No await may come between the two steps, or two requests
  // would wait for the same predecessor.
  const Completion previous = _chain;
  const Completion mine;
  _chain = mine;
  const std::optional<qint64> turn = co_await previous.wait();
  Q_UNUSED(turn);

  bool failed = true;
  QByteArray answer;
  if (*alive && !_closed) {
    const auto asking = std::make_shared<Asking>();
    asking->takes = takesFor(command);
    // Set before the write, as the answer can arrive while the write is still awaited.
    _asking = asking;
    // Time spent in the queue does not count, but the write does: of 6,000 ms, a write of 2,000
    // leaves 4,000 for the answer.
    const qint64 deadline = clock::now() + wait;
    const QPointer<BleCentral> central = _central;
    bool wrote = false;
    try {
      if (central) {
        const BleChar rx{meshcore::kService, meshcore::kRx};
        co_await central->write(_id, rx, command, true);
        wrote = true;
      }
    } catch (...) {
      wrote = false;
    }
    if (*alive && wrote) {
      const qint64 left = deadline - clock::now();
      std::optional<qint64> got;
      // An answer that came during a slow write is still taken when the time is up.
      if (left > 0 || asking->done.done()) {
        try {
          got = co_await asking->done.wait(std::max<qint64>(left, 1));
        } catch (...) {
          got.reset();
        }
      }
      if (got && *alive) {
        answer = asking->answer;
        failed = false;
      }
    }
    if (*alive && _asking == asking) _asking.reset();
  }
  // Runs after a failure too; otherwise the requests behind this one would wait for good.
  mine.complete();
  if (failed) throw RadioError(RadioError::kNoAnswer);
  co_return answer;
}

void MeshCoreRadio::_frame(const QByteArray& message) {
  if (message.isEmpty()) return;
  const quint8 code = at(message, 0);
  // Codes from 0x80 up are pushes, of which this one alone is acted on; lower codes are answers.
  if (code == Wire::kMessagesWaiting) {
    _drain();
  } else if (code < Wire::kFirstPush) {
    _answer(message);
  }
}

void MeshCoreRadio::_answer(const QByteArray& message) {
  const std::shared_ptr<Asking> asking = _asking;
  if (asking && !asking->done.done() && asking->takes(message)) {
    asking->answer = message;
    _asking.reset();
    asking->done.complete();
    return;
  }
  // A datagram the radio handed out late still counts.
  if (at(message, 0) == Wire::kChannelData) _heard(message);
}

void MeshCoreRadio::_heard(const QByteArray& answer) {
  const std::optional<Wire::Heard> h = Wire::heard(answer);
  if (!h || _channel <= 0 || h->slot != _channel || h->type != Wire::kAppType) return;
  const std::optional<QByteArray> frame = _pieces.add(h->data);
  if (!frame || isHello(*frame)) return;
  // A callback may destroy the driver, so the flag is checked between the two calls. The function
  // is copied first, as the member that holds it could be replaced or destroyed while it runs.
  const auto alive = _alive;
  ++_received;
  if (_onChanged) {
    const Fn changed = _onChanged;
    changed();
  }
  if (!*alive || !_onData) return;
  const DataFn data = _onData;
  data(*frame, 0);
}

void MeshCoreRadio::_drain() {
  // Before a slot is chosen nothing can be taken; start fetches once it has one.
  if (_closed || _channel <= 0) return;
  if (_draining) {
    // The running loop makes another round, in case the message came in just after the radio had
    // said that nothing was left.
    _again = true;
    return;
  }
  detached(_drainLoop(QPointer<MeshCoreRadio>(this)));
}

QCoro::Task<> MeshCoreRadio::_drainLoop(QPointer<MeshCoreRadio> self) {
  const auto alive = self->_alive;
  self->_draining = true;
  bool failed = false;
  do {
    self->_again = false;
    while (!self->_closed) {
      QByteArray answer;
      try {
        answer = co_await self->_ask(Wire::next());
      } catch (...) {
        failed = true;
      }
      if (!*alive) co_return;
      // A failed request ends the drain; the next push about waiting messages starts a new one.
      if (failed) break;
      if (answer.isEmpty() || at(answer, 0) == Wire::kNothingLeft || at(answer, 0) == Wire::kError) break;
      self->_heard(answer);
      if (!*alive) co_return;
    }
  } while (!failed && self->_again && !self->_closed);
  self->_draining = false;
  self->_again = false;
}

QCoro::Task<bool> MeshCoreRadio::send(QByteArray frame) {
  const auto alive = _alive;
  if (_channel <= 0 || _closed || frame.size() > kMaxFrame) co_return false;
  const QList<QByteArray> pieces = Wire::pieces(frame, _newId());
  for (const QByteArray& piece : pieces) {
    bool taken = false;
    // A refused piece is tried 5 times with 3 s between, so at most four pauses or 12 s; a request
    // without an answer ends the send at once. The id stays the same, so a piece heard twice falls
    // on its own slice.
    for (int attempt = 0; attempt < kTries && !_closed; ++attempt) {
      QByteArray answer;
      bool failed = false;
      try {
        answer = co_await _ask(Wire::datagram(_channel, piece));
      } catch (...) {
        failed = true;
      }
      if (!*alive || failed) co_return false;
      if (!answer.isEmpty() && (at(answer, 0) == Wire::kOk || at(answer, 0) == Wire::kSent)) {
        taken = true;
        break;
      }
      if (attempt + 1 < kTries) {
        co_await _pause(kRetryGapMs);
        if (!*alive) co_return false;
      }
    }
    if (!taken) co_return false;
  }
  if (frame.isEmpty() || quint8(frame[0]) != kHello) {
    ++_sent;
    if (_onChanged) {
      const Fn changed = _onChanged;
      changed();
    }
  }
  co_return true;
}

QCoro::Task<> MeshCoreRadio::_pause(qint64 ms) {
  const auto alive = _alive;
  const Completion pause;
  // Listed so that `_wakeAll` can cut the pause short when the driver closes.
  _pauses.append(pause);
  const std::optional<qint64> over = co_await pause.wait(ms);
  Q_UNUSED(over);
  if (*alive) _pauses.removeOne(pause);
}

quint16 MeshCoreRadio::_newId() {
  return quint16(QRandomGenerator::system()->bounded(0x10000u));
}

void MeshCoreRadio::_unsubscribe() {
  QObject::disconnect(_notified);
  QObject::disconnect(_state);
}

void MeshCoreRadio::_wakeAll() {
  // Taken out of the members before the waking, so code that resumes here finds nothing to wake a
  // second time.
  if (const std::shared_ptr<Asking> asking = std::exchange(_asking, {}))
    asking->done.fail(std::make_exception_ptr(RadioError(RadioError::kNoAnswer)));
  const QList<Completion> pauses = std::exchange(_pauses, {});
  for (const Completion& c : pauses)
    c.complete();
}

void MeshCoreRadio::_gone() {
  if (_goneOnce) return;
  _goneOnce = true;
  const auto alive = _alive;
  _closed = true;
  _unsubscribe();
  _wakeAll();
  if (*alive && _onLost) {
    const Fn lost = _onLost;
    lost();
  }
}

QCoro::Task<> MeshCoreRadio::close() {
  _closed = true;
  // Makes `_gone` return at once, so a link that is closed on purpose is not reported as lost.
  _goneOnce = true;
  _unsubscribe();
  _wakeAll();
  const QPointer<BleCentral> central = _central;
  if (!central) co_return;
  try {
    co_await central->disconnect(_id);
  } catch (...) {
    // Disconnect errors do not matter once the driver is closed.
  }
}

// --- The driver of MeshCore radios in the manager's table ----------------------------

namespace {

// Runs as a static initialiser, since the entry must be in the table before a manager copies it.
// The factory just makes the driver; nothing is connected until `start`.
[[maybe_unused]] const bool kRegistered = [] {
  FlockRadio::defaultFactories().insert(QStringLiteral("meshcore"),
                                        [](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
                                          co_return std::make_unique<MeshCoreRadio>(target.id);
                                        });
  return true;
}();

}  // namespace

}  // namespace lk
