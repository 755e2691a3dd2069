/*
 * Drives one radio over Bluetooth: it pairs, proves a shared key on both sides, and then exchanges
 * sealed frames. start() must run to its end first, since it sets the session key and the pack
 * that sending and reading depend on. Notifications enter through _frame(), which wakes a waiting
 * request or acknowledgement or passes a heard piece to _heard() for joining and decryption.
 * send() queues its callers and _put() does the writing. The driver can be destroyed during a wait
 * or a callback, so the coroutines keep their own copy of _alive and test it before touching
 * members again.
 */
#include "radio/radio_talv.h"

#include <QDateTime>

#include <utility>

#include "base/clock.h"
#include "base/platform.h"
#include "core/state.h"
#include "radio/talv_labels.h"

namespace lk {

using namespace std::chrono_literals;

namespace {

// A wait that ended because the driver closed or lost the link.
constexpr qint64 kWoken = -1;
// The twelve bytes are the type, the node at 1 to 4, two bytes not read here, a value at 7 to 10
// and the slot count at 11. Slots follow from byte 12: a number, a four-byte pack id and one byte
// not read here.
constexpr qsizetype kStatusMin = 12;
constexpr qsizetype kSlotsAt = 12;
constexpr qsizetype kSlotSize = 6;
constexpr qsizetype kPairAnswerMin = 37;
// One type byte, the radio's nonce from byte 1 and its proof from byte 17.
constexpr qsizetype kSessionAnswer = 33;
constexpr char kPaired = 2;
constexpr char kSessionOpen = 4;
constexpr char kRefused = 6;
constexpr char kNoRoomReason = 4;
constexpr char kHeaderKindContent = 1;
constexpr quint8 kAppMark0 = 0x00;
constexpr quint8 kAppMark1 = 0xA7;
constexpr quint8 kHello = 0xB5;

QByteArray keyBytes(const crypto::Key32& key) {
  return crypto::toByteArray(key);
}

// Low byte first. Negative values go out as two's complement, so an offset of -60 minutes becomes
// C4 FF.
QByteArray le16(int value) {
  QByteArray out(2, Qt::Uninitialized);
  out[0] = char(value & 0xFF);
  out[1] = char((value >> 8) & 0xFF);
  return out;
}

}  // namespace

TalvRadio::TalvRadio(QString id, AppState& app, QObject* parent)
    : TalvRadio(std::move(id), app, BleCentral::current(), parent) {}

TalvRadio::TalvRadio(QString id, AppState& app, BleCentral& central, QObject* parent)
    : QObject(parent), _id(std::move(id)), _app(app), _central(&central) {}

// _alive turns false before any waiter is woken, so a coroutine that resumes leaves without using
// this object. The lists are moved out first because a woken coroutine may change them during the
// loop.
TalvRadio::~TalvRadio() {
  *_alive = false;
  _closed = true;
  _unsubscribe();
  _sessionKey.reset();
  const QHash<int, Completion> acks = std::exchange(_acks, {});
  for (const Completion& c : acks)
    c.complete(kWoken);
  const QList<Completion> turns = std::exchange(_turns, {});
  for (const Completion& c : turns)
    c.complete(kWoken);
  if (_plainWait) _plainWait->complete(kWoken);
  if (_statusWait) _statusWait->complete(kWoken);
}

// The factory keeps a plain pointer to app, so app must outlive the entry in radio.factories.
void TalvRadio::install(FlockRadio& radio, AppState& app) {
  AppState* state = &app;
  radio.factories.insert(QStringLiteral("talv"),
                         [state](RadioTarget target) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
                           co_return std::make_unique<TalvRadio>(target.id, *state);
                         });
}

// The order of the test matters: when *alive is false the object is gone and _closed must not be
// read. Callers pass a copy held in their own coroutine, not the member.
void TalvRadio::_check(const std::shared_ptr<bool>& alive) const {
  if (!*alive || _closed) throw RadioError(RadioError::kGone);
}

// A stored key counts only as exactly 64 hex digits giving 32 bytes; anything else reads as
// absent, and start() then makes a new one. After the wait only static helpers run, so no _alive
// test is needed.
QCoro::Task<std::optional<QByteArray>> TalvRadio::_stored(QString item) {
  const std::optional<QString> text = co_await _app.radioSecret(item);
  if (!text || text->size() != 64) co_return std::nullopt;
  std::optional<QByteArray> bytes = _unhex(*text);
  if (!bytes || bytes->size() != 32) co_return std::nullopt;
  co_return bytes;
}

// Both arguments are ignored. A failing step throws and undoes nothing here; close() is what drops
// the link.
QCoro::Task<> TalvRadio::start(QString, QByteArray) {
  const auto alive = _alive;
  const QPointer<BleCentral> central = _central;
  if (!central) throw BleError(QStringLiteral("bluetooth unavailable"));
  const QString id = _id;

  // 1-3: connect, watch the link, find the service, size the MTU, listen.
  co_await central->connectTo(id, std::chrono::milliseconds(kConnectMs));
  _check(alive);
  // Watched from here on, so a link lost in a later step sets _closed through _gone() and the next
  // _check() throws.
  _state = QObject::connect(central, &BleCentral::connectionChanged, this,
                            [this](const QString& device, bool connected) {
                              if (device == _id && !connected) _gone();
                            });
  co_await central->discover(id);
  _check(alive);
  std::optional<int> mtu;
  try {
    mtu = co_await central->requestMtu(id, kWantMtu);
  } catch (...) {
    // A failed MTU request leaves the default; the radio copes.
  }
  _check(alive);
  // A missing or non-positive size counts as unknown and passes; just a reported size below the
  // minimum ends the start.
  if (mtu && *mtu > 0 && *mtu < kMinMtu) throw RadioError(RadioError::kNoAnswer);
  // Connected before subscribing, so that a notification arriving during the subscription is not
  // lost.
  _notified = QObject::connect(central, &BleCentral::notified, this,
                               [this](const QString& device, const QString& uuid, const QByteArray& value) {
                                 if (device == _id && uuid == kAnswer) _frame(value);
                               });
  const BleChar answer{kService, kAnswer};
  co_await central->subscribe(id, answer);
  _check(alive);

  // 4: the phone secret of this installation.
  std::optional<QByteArray> phone = co_await _stored(kPhoneItem);
  _check(alive);
  if (!phone) {
    phone = _random(32);
    const QString hex = _hex(*phone);
    co_await _app.setRadioSecret(kPhoneItem, hex);
    _check(alive);
  }
  // Both ways of getting here leave 32 bytes in phone, which the unchecked dereference relies on.
  const crypto::Key32 phoneSecret = *crypto::toKey32(*phone);
  crypto::wipe(phone->data(), size_t(phone->size()));
  const crypto::Key32 phonePublic = TalvWire::publicKey(phoneSecret);

  // 5: the pair key with this radio, pairing when there is none.
  const QString pairItem = kPairItem + id;
  std::optional<QByteArray> stored = co_await _stored(pairItem);
  _check(alive);
  crypto::Key32 pairKey{};
  if (stored) {
    pairKey = *crypto::toKey32(*stored);
  } else {
    QByteArray request(1, kPair);
    request.append(keyBytes(phonePublic));
    const QByteArray reply = co_await _ask(request);
    _check(alive);
    // The narrower case must come first: 06 04 means no room, while 06 alone or with another
    // reason falls through to the hold-button error below.
    if (reply.size() >= 2 && reply[0] == kRefused && reply[1] == kNoRoomReason) throw RadioError(kNoRoom);
    if (!reply.isEmpty() && reply[0] == kRefused) throw RadioError(kHoldButton);
    if (reply.size() < kPairAnswerMin || reply[0] != kPaired) throw RadioError(RadioError::kNoAnswer);
    const std::optional<crypto::Key32> made = TalvWire::pairKey(phoneSecret, reply.sliced(1, 32));
    if (!made) throw RadioError(RadioError::kNoAnswer);
    pairKey = *made;
    const QString hex = _hex(keyBytes(pairKey));
    co_await _app.setRadioSecret(pairItem, hex);
    _check(alive);
  }

  // 6: the session.
  const QByteArray phoneNonce = _random(TalvWire::kNonce);
  QByteArray hello(1, kSession);
  hello.append(TalvWire::phoneId(phonePublic));
  hello.append(phoneNonce);
  const QByteArray reply = co_await _ask(hello);
  _check(alive);
  if (!reply.isEmpty() && reply[0] == kRefused) {
    // The stored pair key is forgotten, so the next start() pairs afresh instead of being refused
    // with the same key again.
    co_await _app.setRadioSecret(pairItem, std::nullopt);
    throw RadioError(kHoldButton);
  }
  if (reply.size() != kSessionAnswer || reply[0] != kSessionOpen) throw RadioError(RadioError::kNoAnswer);
  const QByteArray radioNonce = reply.sliced(1, TalvWire::kNonce);
  // The radio shows that it holds the pair key by covering both fresh nonces, so an answer
  // recorded from an earlier session does not match. The two sides use different labels, which
  // keeps one side's proof from serving as the other's.
  const QByteArray expected = TalvWire::proof(pairKey, talv_labels::kDevice, phoneNonce, radioNonce);
  if (!TalvWire::same(expected, reply.sliced(17, TalvWire::kProof))) throw RadioError(RadioError::kNoAnswer);
  QByteArray prove(1, kProve);
  prove.append(TalvWire::proof(pairKey, talv_labels::kPhone, phoneNonce, radioNonce));
  co_await _write(prove);
  _check(alive);
  // From this point _frame() treats values of the sealed kind as session frames. Until then every
  // notification counts as a plain answer, so the key must not be set before the handshake is
  // over.
  _sessionKey = TalvWire::sessionKey(pairKey, phoneNonce, radioNonce);

  // 7: the radio's clock.
  const qint64 nowMs = clock::now();
  // The local offset in minutes, daylight saving included: UTC+5:30 gives 19800 / 60 = 330.
  const int offsetMinutes = QDateTime::fromMSecsSinceEpoch(nowMs).offsetFromUtc() / 60;
  QByteArray time(1, kTime);
  time.append(TalvWire::le32(quint64(nowMs / 1000)));
  time.append(le16(offsetMinutes));
  co_await _send(time);
  _check(alive);

  // 8-9: the status.
  _statusWait = Completion();
  // Created before the request is sent, because the status may arrive while the write is still
  // running. The local copy shares the same completion, so the wait does not go through the
  // member.
  const Completion statusWait = *_statusWait;
  const QByteArray ask(1, kStatus);
  co_await _send(ask);
  _check(alive);
  const std::optional<qint64> answered = co_await statusWait.wait(kAnswerMs);
  _check(alive);
  if (!answered || *answered == kWoken) throw RadioError(RadioError::kNoAnswer);
  const QByteArray status = _status;
  // _frame() stores a status only from kStatusMin bytes up, so the fixed fields are in range. A
  // node of 0x1A2B gives the name TALV-00001A2B.
  _node = qint64(TalvWire::u32(status, 1));
  _name = QStringLiteral("TALV-") + QString::number(quint32(_node), 16).toUpper().rightJustified(8, u'0');
  const quint32 value = TalvWire::u32(status, 7);
  // As many slots as byte 11 counts, while whole ones remain.
  QMap<int, quint32> packSlots;
  const int slotCount = quint8(status[kSlotsAt - 1]);
  qsizetype at = kSlotsAt;
  // With a count of 3 and a 25-byte status, slots at 12 and 18 are read; the third would need
  // bytes 24 to 29 and is left out. A slot number that repeats keeps its last id.
  for (int i = 0; i < slotCount && at + kSlotSize <= status.size(); ++i, at += kSlotSize)
    packSlots.insert(quint8(status[at]), TalvWire::u32(status, at + 1));

  // 10-11: the pack of the invitation, in slot 0.
  const std::optional<QString> invitation = co_await _app.radioSecret(kPackItem);
  _check(alive);
  const std::optional<TalvInvite> invite = TalvWire::invite(invitation.value_or(QString()));
  if (!invite) throw RadioError(kNoInvite);
  const TalvPack pack = TalvWire::pack(invite->secret);
  // Tested apart from the id, since value(0) would give 0 for a missing slot and report another
  // pack instead of none.
  if (!packSlots.contains(0)) throw RadioError(kNoPack);
  if (packSlots.value(0) != pack.id) throw RadioError(kOtherPack);
  // Set only once the radio's slot matches the invitation. While _pack is empty, _put() refuses
  // frames and _heard() drops packets.
  _pack = pack;
  QByteArray join(1, kJoin);
  join.append(TalvWire::le32(value));
  co_await _send(join);
  _check(alive);
}

QCoro::Task<> TalvRadio::_write(QByteArray bytes) {
  const QPointer<BleCentral> central = _central;
  if (!central) throw BleError(QStringLiteral("bluetooth unavailable"));
  const BleChar command{kService, kCommand};
  co_await central->write(_id, command, std::move(bytes), false);
}

// One question at a time: _plainWait and _plain hold a single answer, and a second call would
// replace the first one's wait. The reply may be empty or short, so callers check its size before
// reading it.
QCoro::Task<QByteArray> TalvRadio::_ask(QByteArray request) {
  const auto alive = _alive;
  // Listening before the write: the answer may come while it is written.
  _plainWait = Completion();
  _plain.clear();
  const Completion wait = *_plainWait;
  co_await _write(std::move(request));
  _check(alive);
  const std::optional<qint64> answered = co_await wait.wait(kAnswerMs);
  _check(alive);
  if (!answered || *answered == kWoken) throw RadioError(RadioError::kNoAnswer);
  co_return std::exchange(_plain, {});
}

QCoro::Task<> TalvRadio::_send(QByteArray msg) {
  if (!_sessionKey || _closed) throw RadioError(RadioError::kNoAnswer);
  QByteArray frame = TalvWire::seal(*_sessionKey, _sendCounter, msg);
  // Counted before the write suspends, so overlapping sends never seal with the same counter. A
  // failed write uses up its number too.
  ++_sendCounter;
  co_await _write(std::move(frame));
}

void TalvRadio::_frame(const QByteArray& value) {
  if (!_sessionKey || value.isEmpty() || value[0] != TalvWire::kFrame) {
    // The first value after a question is the answer; later ones are dropped until _ask() waits
    // again.
    if (_plainWait && !_plainWait->done()) {
      _plain = value;
      const Completion wait = *_plainWait;
      wait.complete();
    }
    return;
  }
  const std::optional<TalvFrame> frame = TalvWire::unseal(*_sessionKey, value);
  // Counters must rise: after 5, another 5 or a 4 is dropped, while 9 is accepted, so gaps from
  // lost frames do no harm.
  if (!frame || qint64(frame->counter) <= _lastReceived || frame->msg.isEmpty()) return;
  _lastReceived = qint64(frame->counter);
  const QByteArray& msg = frame->msg;
  switch (msg[0]) {
    case kStatusAnswer:
      if (msg.size() >= kStatusMin && _statusWait && !_statusWait->done()) {
        _status = msg;
        const Completion wait = *_statusWait;
        wait.complete();
      }
      break;
    case kAck:
      // Type, code and result. The code finds the waiting _put(), and the entry is removed before
      // its waiter is woken.
      if (msg.size() == 3) {
        const auto it = _acks.constFind(quint8(msg[1]));
        if (it != _acks.constEnd()) {
          const Completion wait = *it;
          _acks.erase(it);
          wait.complete(quint8(msg[2]));
        }
      }
      break;
    case kHeard:
      if (msg.size() >= 8) _heard(TalvWire::u32(msg, 1), quint8(msg[5]), quint8(msg[6]), msg.sliced(7));
      break;
    case kPassedOn:
      if (msg.size() >= 6 && msg[5] != 0) {
        const quint32 id = TalvWire::u32(msg, 1);
        // Each packet id counts once, however often the radio reports it.
        if (_passedOn.contains(id)) break;
        _passedOn.insert(id);
        ++_relayed;
        const auto alive = _alive;
        if (_onChanged) _onChanged();
        // _onChanged may have destroyed the driver, so the local flag is read before the next
        // member.
        if (*alive && _onRelayed) _onRelayed();
      }
      break;
    default:
      break;
  }
}

// A packet of 200 bytes may come as 120 bytes at offset 0 and 80 at offset 120: the first call
// stores its part and returns, the second reaches 200 and joins them. A piece at offset 0 that
// already holds the total skips the store.
void TalvRadio::_heard(quint32 key, int total, int offset, QByteArray bytes) {
  QByteArray packet;
  if (offset == 0 && bytes.size() >= total) {
    packet = std::move(bytes);
  } else {
    auto it = _pieces.find(key);
    if (it == _pieces.end()) it = _pieces.insert(key, Pieces{{}, total, ++_piecesMade});
    it->parts.insert(offset, std::move(bytes));
    qsizetype have = 0;
    for (const QByteArray& part : std::as_const(it->parts))
      have += part.size();
    if (have < total) {
      // The limit can be passed only just after a new key was added, and that entry has the
      // highest made number, so an older unfinished packet gives way.
      if (_pieces.size() > kMaxWaitingPackets) {
        auto oldest = _pieces.begin();
        for (auto p = _pieces.begin(); p != _pieces.end(); ++p)
          if (p->made < oldest->made) oldest = p;
        _pieces.erase(oldest);
      }
      return;
    }
    for (const QByteArray& part : std::as_const(it->parts))
      packet.append(part);
    _pieces.erase(it);
  }
  if (!_pack) return;
  const std::optional<TalvPacket> opened = TalvWire::open(*_pack, packet);
  if (!opened || opened->header[12] != kHeaderKindContent) return;
  const quint32 sender = TalvWire::u32(opened->header, 4);
  // The radio's own packets, heard back through others, are not delivered as incoming.
  if (qint64(sender) == _node) return;
  const std::optional<TalvMessage> whole = _assembler.add(opened->header, opened->payload);
  if (!whole) return;
  const std::optional<QByteArray> plain = TalvWire::text(*_pack, whole->header, whole->content);
  // Needs the two mark bytes that _put() places in front and at least one byte after them; the
  // marks are cut off before delivery.
  if (!plain || plain->size() < 3 || quint8((*plain)[0]) != kAppMark0 || quint8((*plain)[1]) != kAppMark1)
    return;
  ++_received;
  const auto alive = _alive;
  if (_onChanged) _onChanged();
  if (*alive && _onData) _onData(plain->sliced(2), qint64(sender));
}

// Frames go out one at a time, because _acks holds one waiter per code. If A is sending while B
// and C call, both queue; A wakes B, and B wakes C.
QCoro::Task<bool> TalvRadio::send(QByteArray frame) {
  const auto alive = _alive;
  if (_sending) {
    const Completion turn;
    _turns.append(turn);
    co_await turn.wait();
    if (!*alive) co_return false;
  }
  _sending = true;
  const bool ok = co_await _put(std::move(frame));
  if (!*alive) co_return ok;
  if (_turns.isEmpty()) {
    _sending = false;
  } else {
    // The next caller takes over the chain.
    const Completion next = _turns.takeFirst();
    // _sending stays true during the handover, so a call arriving before the woken one resumes
    // queues up instead of overtaking it.
    next.complete();
  }
  co_return ok;
}

QCoro::Task<bool> TalvRadio::_put(QByteArray frame) {
  const auto alive = _alive;
  if (!_sessionKey || !_pack || _closed || frame.size() > kMaxFrame) co_return false;
  QByteArray content;
  content.reserve(frame.size() + 2);
  content.append(char(kAppMark0));
  content.append(char(kAppMark1));
  content.append(frame);
  // The limit applies with the two mark bytes included, so the longest frame sent in one message
  // has kMaxOneShot - 2 bytes.
  const int code = content.size() <= kMaxOneShot ? kContent : kContentPiece;
  const Completion ack;
  // Registered before writing, since the acknowledgement may arrive before the write returns.
  _acks.insert(code, ack);
  bool wrote = true;
  try {
    if (code == kContent) {
      QByteArray msg(1, kContent);
      msg.append(content);
      co_await _send(msg);
    } else {
      for (qsizetype at = 0; at < content.size(); at += kPiece) {
        QByteArray msg(1, kContentPiece);
        // Each piece carries the full length and its own offset. Content of 2 * kPiece + 1 bytes
        // goes out at 0, kPiece and 2 * kPiece, the last with a single byte.
        msg.append(le16(int(content.size())));
        msg.append(le16(int(at)));
        msg.append(content.sliced(at, qMin(kPiece, content.size() - at)));
        co_await _send(msg);
        if (!*alive || _closed) break;
        co_await clock::sleep(std::chrono::milliseconds(kPieceGapMs));
        if (!*alive || _closed) break;
      }
    }
  } catch (...) {
    // An error becomes a false result. If it left this method, send() would skip its handover and
    // the queued callers would wait on.
    wrote = false;
  }
  if (!*alive) co_return false;
  if (!wrote || _closed) {
    if (_acks.value(code) == ack) _acks.remove(code);
    co_return false;
  }
  const std::optional<qint64> result = co_await ack.wait(kAckMs);
  if (!*alive) co_return false;
  if (_acks.value(code) == ack) _acks.remove(code);
  // A timeout, a lost link and a non-zero result from the radio all count as failure.
  if (result.value_or(kWoken) != 0) co_return false;
  // Frames starting with the hello byte are delivered like others but left out of the sent
  // counter.
  if (!frame.isEmpty() && quint8(frame[0]) != kHello) {
    ++_sent;
    if (_onChanged) _onChanged();
  }
  co_return true;
}

// Reports failure at once; nothing is sent to the radio.
QCoro::Task<bool> TalvRadio::ring(qint64) {
  co_return false;
}

void TalvRadio::_unsubscribe() {
  QObject::disconnect(_notified);
  QObject::disconnect(_state);
}

// Runs once, and not after close(). Queued turns need no waking here: the running _put() ends with
// false, send() wakes the next caller, and that one stops at _closed in turn.
void TalvRadio::_gone() {
  if (_goneOnce || _closed) return;
  _goneOnce = true;
  _closed = true;
  _unsubscribe();
  const QHash<int, Completion> acks = std::exchange(_acks, {});
  for (const Completion& c : acks)
    c.complete(kWoken);
  // A start that waits for an answer ends too.
  if (_plainWait) _plainWait->complete(kWoken);
  if (_statusWait) _statusWait->complete(kWoken);
  if (_onLost) {
    // Called through a copy, because the callback may replace _onLost or destroy the driver while
    // it runs.
    const Fn lost = _onLost;
    lost();
  }
}

QCoro::Task<> TalvRadio::close() {
  // Set before disconnecting, so the drop asked for here is not reported through _onLost. After
  // the final wait no member is used, so the driver may be destroyed meanwhile.
  _closed = true;
  _unsubscribe();
  _sessionKey.reset();
  const QHash<int, Completion> acks = std::exchange(_acks, {});
  for (const Completion& c : acks)
    c.complete(kWoken);
  if (_plainWait) _plainWait->complete(kWoken);
  if (_statusWait) _statusWait->complete(kWoken);
  const QPointer<BleCentral> central = _central;
  if (!central) co_return;
  try {
    co_await central->disconnect(_id);
  } catch (...) {
    // Closing is quiet.
  }
}

QString TalvRadio::_hex(QByteArrayView bytes) {
  return QString::fromLatin1(crypto::toHex(bytes));
}

std::optional<QByteArray> TalvRadio::_unhex(const QString& text) {
  // An odd last digit is dropped: "abc" is read as "ab". _stored() has already required 64
  // characters, so its keys are not shortened.
  const qsizetype even = text.size() - text.size() % 2;
  return crypto::fromHex(QStringView(text).first(even));
}

QByteArray TalvRadio::_random(qsizetype size) {
  return crypto::randomBytes(size);
}

}  // namespace lk
