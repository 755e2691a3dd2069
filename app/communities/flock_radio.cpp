// The community over the radio: channel, node, hellos, airing, re-airing,
// taking frames in and acknowledgements.

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "base/clock.h"
#include "base/prefs.h"
#include "communities/flock.h"
#include "communities/flock_labels.h"
#include "communities/radio_seal.h"
#include "communities/voice_codec_io.h"
#include "core/api.h"
#include "kit/media.h"

namespace lk {

namespace {

// Runs the community over the radio: greetings teach which node a device is behind, airing seals a
// record into frames for each recipient device, and incoming frames are matched to a roster
// device, joined, opened and stored. An aired record carries an air object holding the members yet
// to confirm, the number of tries and the time of the last one. _air writes it, _radioAck shortens
// its list, and _airAgain reads it to choose what goes out next. Entries of local are looked up
// again by id after a wait, because their positions may have moved.
QString b64(QByteArrayView bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}

// Must give the same text as newId in the sending code: ids taken from frames are compared with
// the ids in local and seen.
QString idText(QByteArrayView id) {
  return QString::fromLatin1(crypto::toBase64(id, crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
}

QString compactObject(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QList<qint64> idsOf(const QJsonValue& list) {
  QList<qint64> out;
  for (const QJsonValue& v : list.toArray())
    out.append(models::_i(v));
  return out;
}

QJsonArray listOf(const QList<qint64>& ids) {
  QJsonArray out;
  for (const qint64 id : ids)
    out.append(id);
  return out;
}

// A received frame that is not taken, and why; nothing of its content.
void dropped(const char* why, quint8 kind, qint64 node) {
  qWarning().noquote() << QStringLiteral("radio frame dropped: %1 (kind 0x%2 from node %3)")
                              .arg(QLatin1String(why), QString::number(kind, 16), QString::number(node));
}

}  // namespace

// Takes no frame. _air reads false as a refused frame and reports the airing as failed.
QCoro::Task<bool> Flock::Owner::radioSend(QByteArray frame) {
  Q_UNUSED(frame);
  co_return false;
}

QCoro::Task<bool> Flock::Owner::radioRing(qint64 node) {
  Q_UNUSED(node);
  co_return false;
}

// --- Presence ----------------------------------------------------------------------

std::optional<RadioChannel> Flock::radioChannel() const {
  // The name uses characters 1 to 8, so at least nine are needed: "Cabcdefgh" gives "lkabcdefgh".
  // The key hashes community and token together, so devices holding the same two values arrive at
  // the same channel, and a new token changes the key but not the name.
  if (community.size() < 9 || token.isEmpty()) return std::nullopt;
  RadioChannel channel;
  channel.name = QStringLiteral("lk") + community.mid(1, 8);
  channel.psk = crypto::sha256(kChannelLabel + community.toUtf8() + token.toUtf8());
  return channel;
}

void Flock::radioUp() {
  // With no server connection and no tick timer running, serverLost has to be called here; an
  // active timer means that need not be repeated.
  if (!_owner.online() && !(_tickTimer && _tickTimer->isActive())) serverLost();
  detached(_tellRadio());
  // This greeting asks for answers, so that devices in range make themselves known at once. The
  // repeating timer below keeps up the presence afterwards.
  detached(_hello(true));
  if (!_helloTimer) {
    _helloTimer = new Timer(this);
    _helloTimer->setSingleShot(false);
    connect(_helloTimer, &Timer::timeout, this, [this] { detached(_hello()); });
  }
  _helloTimer->start(kHelloMs);
}

void Flock::radioDown() {
  if (_helloTimer) _helloTimer->stop();
  detached(_tellRadio());
}

QCoro::Task<> Flock::_tellRadio(bool force) {
  // Node 0 tells the server that this device has no radio now.
  const qint64 node = _owner.radioUp() ? _owner.radioNode() : 0;
  const std::shared_ptr<Api> api = _owner.api();
  if (!api || !_owner.onHome() || !_owner.online()) co_return;
  // A node already told, or being told at this moment, is not posted again unless forced.
  if (!force && (node == _toldNode || _tellingNode == node)) co_return;
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("node"), node);
  const QPointer<Flock> self(this);
  _tellingNode = node;
  try {
    co_await api->post(QStringLiteral("/flock/radio"), body);
    if (self) _toldNode = node;
  } catch (...) {
    // Told again at the next call.
  }
  // Another call may have begun telling a different node during the wait. If 7 was being told and
  // the radio went down, _tellingNode is now 0 and must survive the end of the call for 7.
  if (self && _tellingNode == node) _tellingNode.reset();
}

QByteArray Flock::_helloTag(const QByteArray& key) const {
  // Eight bytes of a hash stand for the whole key in a greeting. The community is part of the
  // hash, so the same device has a different tag in another community.
  return crypto::sha256(QByteArray(flock_labels::kHello) + community.toUtf8() + key).first(8);
}

QCoro::Task<> Flock::_hello(bool ask) {
  if (!_owner.radioUp() || !_encKeys || community.isEmpty()) co_return;
  // Set before the send suspends, so a request arriving meanwhile already sees a recent greeting
  // and is not answered twice.
  _lastHello = clock::now();
  QByteArray frame;
  // Ten bytes: the kind, a byte whose lowest bit asks for an answer, and the eight-byte tag.
  frame.append(char(RadioSeal::kHello));
  frame.append(char(ask ? 1 : 0));
  frame.append(_helloTag(encPub));
  co_await _owner.radioSend(frame);
}

QCoro::Task<> Flock::_radioHello(QByteArray frame, qint64 node) {
  if (frame.size() != RadioSeal::kHelloSize) {
    dropped("a greeting of the wrong size", RadioSeal::kHello, node);
    co_return;
  }
  // A tag cannot be turned back into a key, so the tags of the other roster devices are worked out
  // once and kept. The map is filled here only when empty, so a changed roster is picked up here
  // only after it has been cleared.
  if (_hellos.isEmpty()) {
    for (const RosterMember& member : std::as_const(members)) {
      for (const MemberDevice& device : member.devices) {
        const QByteArray key = crypto::toByteArray(device.enc);
        if (key == encPub) continue;
        _hellos.insert(b64(_helloTag(key)), key);
      }
    }
  }
  const QByteArray tag = frame.sliced(2, 8);
  const auto found = _hellos.constFind(b64(tag));
  if (found == _hellos.constEnd()) {
    // The own greeting passed back by another radio is no news.
    if (tag != _helloTag(encPub)) dropped("a greeting from no roster device", RadioSeal::kHello, node);
    co_return;
  }
  // Copied out of the map, so the key stays valid whatever happens to _hellos during the calls
  // below.
  const QByteArray key = *found;
  _learn(key, node);
  // The answer does not ask in turn, otherwise two devices would keep greeting each other. The gap
  // also lets one greeting serve several requests that arrive close together.
  if ((quint8(frame[1]) & 1) && clock::now() - _lastHello > kHelloGapMs) co_await _hello(false);
}

void Flock::_learn(const QByteArray& key, qint64 node) {
  // Node 0 names no sender, and the own node would tie another device's key to this radio.
  if (node == 0 || node == _owner.radioNode()) return;
  const QString k = b64(key);
  // Read before the time is noted, as _hasRadio would be true afterwards and the owner would not
  // hear of a device that has just become reachable.
  const bool had = _hasRadio(key);
  _heardAt.insert(k, clock::now());
  if (!had) {
    _owner.notify(Change::Community);
    _owner.peerHeard();
  }
  const auto known = nodes.constFind(k);
  // The whole map is written at each change, so a known device on its usual node costs no store.
  if (known != nodes.constEnd() && *known == node) return;
  nodes.insert(k, node);
  if (!_loadedFor) return;
  QJsonObject map;
  for (auto it = nodes.cbegin(); it != nodes.cend(); ++it)
    map.insert(it.key(), it.value());
  detached(_owner.prefs().store(kNodesPrefix + *_loadedFor, compactObject(map)));
}

// The order of the tests matters. A nonzero number wins, then a recent hearing, and only then does
// a number of 0 count as no radio. With 0 on record, a device heard just now has a radio, but once
// kHeardMs has passed it has none, even if nodes still lists it. Without a number, nodes decides.
bool Flock::_hasRadio(const QByteArray& key) const {
  const QString k = b64(key);
  const auto num = _radioNums.constFind(k);
  if (num != _radioNums.constEnd() && *num != 0) return true;
  const auto heard = _heardAt.constFind(k);
  if (heard != _heardAt.constEnd() && clock::now() - *heard < kHeardMs) return true;
  if (num != _radioNums.constEnd()) return false;
  return nodes.contains(k);
}

// Asks _hasRadio about the other members' devices, whether or not the own radio is up.
// canCarryPhoto is a different question: it needs the own radio and a known node.
bool Flock::peersHaveRadio(qint64 chatId) const {
  const auto chat = chats.constFind(chatId);
  const std::optional<User> me = _owner.me();
  if (chat == chats.constEnd() || !me) return false;
  for (const RosterMember& member : members) {
    if (member.id == me->id || !chat->members.contains(member.id)) continue;
    for (const MemberDevice& device : member.devices) {
      if (_hasRadio(crypto::toByteArray(device.enc))) return true;
    }
  }
  return false;
}

// --- Airing ------------------------------------------------------------------------

QCoro::Task<std::optional<QList<QByteArray>>> Flock::_frames(FlockRecord record, QList<qint64> recipients) {
  const auto id = crypto::fromBase64(QStringView(record.value(QLatin1String("id")).toString()),
                                     crypto::Base64Alphabet::Url, crypto::Base64Fill::Without);
  if (!id || id->size() != RadioSeal::kIdSize) co_return std::nullopt;
  const qint64 reply = models::_i(record.value(QLatin1String("reply")));
  const qint64 chat = models::_i(record.value(QLatin1String("chat")));
  const qint64 ts = models::_i(record.value(QLatin1String("ts")));
  const QString text = record.value(QLatin1String("text")).toString();
  const bool voice = record.contains(QLatin1String("voice"));
  const bool photo = !voice && record.contains(QLatin1String("thumb"));
  QByteArray body;
  quint8 kind = RadioSeal::kText;
  if (voice) {
    body = RadioSeal::voiceBody(
        chat, reply, QByteArray::fromBase64(record.value(QLatin1String("voice")).toString().toLatin1()), ts);
    kind = RadioSeal::kVoice;
  } else if (photo) {
    body = RadioSeal::photoBody(
        text, chat, QByteArray::fromBase64(record.value(QLatin1String("thumb")).toString().toLatin1()), reply,
        ts);
    kind = RadioSeal::kPhoto;
  } else {
    body = RadioSeal::body(chat, reply, text, ts);
  }
  const int limit = kind == RadioSeal::kText ? kTextDevices : kPhotoDevices;
  const QPointer<Flock> self(this);
  const QList<RosterMember> roster = members;
  const QByteArray own = encPub;
  QList<QByteArray> out;
  int count = 0;
  for (const RosterMember& member : roster) {
    if (!recipients.contains(member.id)) continue;
    for (const MemberDevice& device : member.devices) {
      const QByteArray key = crypto::toByteArray(device.enc);
      if (key == own) continue;
      if (!self) co_return std::nullopt;
      // Text is sealed for recipient devices even without a known node; the larger pictures and
      // clips go only to devices with one.
      if (kind != RadioSeal::kText && !nodes.contains(b64(key))) continue;
      // Too many devices refuse the whole record instead of serving the first few. A device counts
      // even if its secret then turns out to be missing.
      if (++count > limit) co_return std::nullopt;
      const std::optional<crypto::Key32> secret = co_await _secret(device.enc);
      if (!self) co_return std::nullopt;
      if (!secret) continue;
      const auto frames = RadioSeal::framesNow(body, *id, crypto::toByteArray(*secret), key, own, kind);
      if (!frames) co_return std::nullopt;
      out.append(*frames);
    }
  }
  co_return out;
}

// Airs one record and notes the attempt. The first time it goes to every chat member but this
// user, later only to those in the left list. True means the radio took every frame, not that
// anyone received them.
QCoro::Task<bool> Flock::_air(FlockRecord record) {
  const std::optional<User> me = _owner.me();
  const qint64 chatId = models::_i(record.value(QLatin1String("chat")));
  const auto chat = chats.constFind(chatId);
  if (!_owner.radioUp() || !me || chat == chats.constEnd()) co_return false;
  QList<qint64> recipients;
  if (record.contains(QLatin1String("air"))) {
    recipients = idsOf(record.value(QLatin1String("air")).toObject().value(QLatin1String("left")));
  } else {
    for (const qint64 m : chat->members) {
      if (m != me->id) recipients.append(m);
    }
  }
  const QPointer<Flock> self(this);
  const std::optional<QList<QByteArray>> frames = co_await _frames(record, recipients);
  if (!self || !frames || frames->isEmpty()) co_return false;
  for (const QByteArray& frame : *frames) {
    const bool took = co_await _owner.radioSend(frame);
    // One refused frame ends the airing before the air object is touched, so this attempt does not
    // count as a try.
    if (!self || !took) co_return false;
  }
  if (_owner.prefs().pref<bool>(QStringLiteral("radio.ring"), true)) {
    QList<qint64> rings;
    for (const RosterMember& member : std::as_const(members)) {
      if (!recipients.contains(member.id)) continue;
      for (const MemberDevice& device : member.devices) {
        const auto node = nodes.constFind(b64(crypto::toByteArray(device.enc)));
        // A node is rung once, even if several recipient devices are known behind it.
        if (node != nodes.constEnd() && !rings.contains(*node)) rings.append(*node);
      }
    }
    for (const qint64 node : std::as_const(rings)) {
      co_await _owner.radioRing(node);
      if (!self) co_return true;
    }
  }
  const qsizetype at = _indexOf(record.value(QLatin1String("id")).toString());
  if (at >= 0) {
    // Read from local, not from the argument, which is a copy made before the waits. A first
    // airing finds no air object and ends with one try.
    const qint64 tries =
        models::_i(local[at].value(QLatin1String("air")).toObject().value(QLatin1String("tries")));
    local[at].insert(QStringLiteral("air"), QJsonObject{{QStringLiteral("left"), listOf(recipients)},
                                                        {QStringLiteral("tries"), tries + 1},
                                                        {QStringLiteral("at"), clock::now()}});
  }
  co_return true;
}

QCoro::Task<> Flock::_airAgain() {
  if (!_owner.radioUp()) co_return;
  const QPointer<Flock> self(this);
  QList<FlockRecord> own;
  for (const FlockRecord& r : std::as_const(local)) {
    // Own records carry a copy or a file; records taken from the radio have neither and are not
    // sent on.
    if (r.contains(QLatin1String("copy")) || r.contains(QLatin1String("file"))) own.append(r);
  }
  const qint64 now = clock::now();
  bool any = false;
  for (const FlockRecord& r : std::as_const(own)) {
    bool due = false;
    if (r.contains(QLatin1String("air"))) {
      const QJsonObject air = r.value(QLatin1String("air")).toObject();
      const qint64 tries = models::_i(air.value(QLatin1String("tries")));
      // The wait grows with the tries: one kAirGapMs after the first airing, two after the second,
      // until kAirTries is reached or no member is left to confirm.
      due = !air.value(QLatin1String("left")).toArray().isEmpty() && tries < kAirTries &&
            now - models::_i(air.value(QLatin1String("at"))) >= tries * kAirGapMs;
    } else {
      // A text that has not aired yet, for example because the radio was down when it was written,
      // still has its items and is due at once.
      due = r.contains(QLatin1String("items"));
    }
    if (!due) continue;
    const bool aired = co_await _air(r);
    if (!self) co_return;
    if (!aired) continue;
    any = true;
    const qsizetype at = _indexOf(r.value(QLatin1String("id")).toString());
    if (at >= 0) _delivered(local[at]);
  }
  if (!any) co_return;
  co_await _saveLocal();
  if (!self) co_return;
  _owner.notify(Change::Community | Change::History);
}

void Flock::_delivered(const FlockRecord& record) {
  const QString id = record.value(QLatin1String("id")).toString();
  const qint64 localId = _localIds.value(id, 0);
  const bool heard = record.value(QLatin1String("heard")).toBool();
  QList<Message>* list = _owner.history(models::_i(record.value(QLatin1String("chat"))));
  if (!list) return;
  for (Message& m : *list) {
    // A message may still stand under its local id or already carry the flock id, so either one
    // matches. Zero and the empty id mean unknown and must not match.
    if ((localId != 0 && m.id == localId) || (!id.isEmpty() && m.flockId == id)) {
      m.pending = false;
      m.failed = false;
      if (heard) m.heard = true;
    }
  }
}

// --- Taking frames in ----------------------------------------------------------------

QCoro::Task<> Flock::radioFrame(QByteArray frame, qint64 node) {
  // Takes one raw frame. Greetings and acknowledgements branch off; message frames go through
  // sender, parts, seal and chat membership before anything is stored, and a failed step drops the
  // frame.
  const QPointer<Flock> self(this);
  co_await _load();
  if (!self || !_encKeys || frame.isEmpty() || !_loadedFor) co_return;
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  const auto kind = quint8(frame[0]);
  if (kind == RadioSeal::kAck) {
    co_await _radioAck(frame, node);
    co_return;
  }
  if (kind == RadioSeal::kHello) {
    co_await _radioHello(frame, node);
    co_return;
  }
  if (kind != RadioSeal::kText && kind != RadioSeal::kPhoto && kind != RadioSeal::kVoice) {
    dropped("unknown kind", kind, node);
    co_return;
  }
  if (frame.size() < RadioSeal::kHead + 1) {
    dropped("too short", kind, node);
    co_return;
  }
  // The low four bits hold the number of parts and the high four the index from zero: 0x13 is the
  // second of three. An index at or past the count is refused, as it is used below to address the
  // slots.
  const int count = quint8(frame[1]) & 0x0F;
  const int index = quint8(frame[1]) >> 4;
  const int most = kind == RadioSeal::kText ? RadioSeal::kMaxTextFrames : RadioSeal::kMaxFrames;
  if (count < 1 || count > most || index >= count) {
    dropped("bad part count", kind, node);
    co_return;
  }
  const QByteArray id = frame.mid(6, RadioSeal::kIdSize);
  const QByteArray hint = frame.mid(2, 4);

  // The sender: the device whose hint for this id matches.
  const QList<RosterMember> roster = members;
  const QByteArray own = encPub;
  std::optional<QByteArray> senderKey;
  QByteArray secret;
  qint64 senderId = 0;
  for (const RosterMember& member : roster) {
    for (const MemberDevice& device : member.devices) {
      const QByteArray key = crypto::toByteArray(device.enc);
      if (key == own) continue;
      const std::optional<crypto::Key32> s = co_await _secret(device.enc);
      if (!_still(self, loadToken, account)) co_return;
      if (!s) continue;
      const QByteArray pair = crypto::toByteArray(*s);
      // The hint is only four bytes, used to find the sender without trying every secret on the
      // payload. Whether the frame really belongs to that device is settled when the seal is
      // opened.
      if (RadioSeal::hint(pair, own, id) != hint) continue;
      senderKey = key;
      secret = pair;
      senderId = member.id;
      break;
    }
    if (senderKey) break;
  }
  if (!senderKey) {
    dropped("no roster device sent it", kind, node);
    co_return;
  }

  QByteArray payload = frame.mid(RadioSeal::kHead);
  if (count > 1) {
    const qint64 now = clock::now();
    // Age counts from the first part and later parts do not extend it, so an incomplete message is
    // forgotten once kReassemblyMs has passed.
    _parts.removeIf([now](const auto& entry) { return now - entry.value().at > kReassemblyMs; });
    // Four bytes of hint and twelve of id keep parts of different messages apart.
    const QString key = b64(QByteArrayView(frame).sliced(2, 16));
    auto entry = _parts.find(key);
    if (entry == _parts.end()) {
      RadioReassembly made;
      made.at = now;
      made.parts.resize(count);
      entry = _parts.insert(key, made);
    }
    // The slots were sized by the first part. If that said two and this one says index 3 of 4,
    // writing it would run past the end.
    if (entry->parts.size() != count) {
      dropped("part count differs from the first part's", kind, node);
      co_return;
    }
    // Parts may arrive in any order, and a repeated one simply fills its own slot again.
    entry->parts[index] = payload;
    for (const auto& part : std::as_const(entry->parts)) {
      if (!part) co_return;
    }
    payload.clear();
    for (const auto& part : std::as_const(entry->parts))
      payload.append(*part);
    _parts.erase(entry);
  }

  const std::optional<QByteArray> body = co_await RadioSeal::open(id, secret, own, payload, *senderKey);
  if (!_still(self, loadToken, account)) co_return;
  if (!body) {
    dropped("the seal does not open", kind, node);
    co_return;
  }
  qint64 chatId = 0;
  qint64 reply = 0;
  qint64 ms = 0;
  QString text;
  std::optional<QByteArray> picture;
  std::optional<QByteArray> codec2;
  if (kind == RadioSeal::kText) {
    const auto read = RadioSeal::parse(*body);
    if (!read) {
      dropped("the body does not read", kind, node);
      co_return;
    }
    chatId = read->chat;
    reply = read->reply;
    text = read->text;
    ms = read->ms;
  } else if (kind == RadioSeal::kPhoto) {
    const auto read = RadioSeal::parsePhoto(*body);
    if (!read) {
      dropped("the body does not read", kind, node);
      co_return;
    }
    chatId = read->chat;
    reply = read->reply;
    text = read->caption;
    ms = read->ms;
    picture = read->image;
  } else {
    const auto read = RadioSeal::parseVoice(*body);
    if (!read) {
      dropped("the body does not read", kind, node);
      co_return;
    }
    chatId = read->chat;
    reply = read->reply;
    ms = read->ms;
    codec2 = read->codec2;
  }
  const auto chat = chats.constFind(chatId);
  // The chat id comes from inside the seal, so a roster device could name any chat. It counts only
  // if the sender belongs to that chat.
  if (chat == chats.constEnd() || !chat->members.contains(senderId)) {
    dropped("not a community chat of its sender", kind, node);
    co_return;
  }
  if (const std::optional<User> me = _owner.me(); me && !chat->members.contains(me->id)) {
    dropped("a chat without this user", kind, node);
    co_return;
  }

  // The node is learned only now, after the seal has opened, because the hint alone does not prove
  // which device sent the frame.
  _learn(*senderKey, node);
  const QString cid = idText(id);
  const qint64 now = clock::now();
  const auto acked = _ackedAt.constFind(cid);
  // The acknowledgement comes before the duplicate check on purpose: a sender that missed the
  // first one airs again and needs another. The gap limits this to one per id in kAckGapMs, and
  // ids beyond kAckedKept are forgotten, the earliest first.
  if (acked == _ackedAt.constEnd() || now - *acked > kAckGapMs) {
    if (acked == _ackedAt.constEnd()) _ackedOrder.append(cid);
    _ackedAt.insert(cid, now);
    while (_ackedOrder.size() > kAckedKept)
      _ackedAt.remove(_ackedOrder.takeFirst());
    // The values are passed as parameters because a coroutine keeps its parameters, while captures
    // would be gone with the temporary lambda after the first suspension.
    detached([](QPointer<Flock> self, QByteArray id, QByteArray secret, QByteArray own,
                QByteArray sender) -> QCoro::Task<> {
      const QByteArray ack = co_await RadioSeal::ackFrame(id, secret, own, sender);
      if (!self) co_return;
      co_await self->_owner.radioSend(ack);
    }(self, id, secret, own, *senderKey));
  }
  // False means the id is already known, from an earlier airing or as an own message, so it is not
  // shown twice.
  if (!seen.insert(cid)) co_return;

  FlockRecord record{{QStringLiteral("id"), cid},
                     {QStringLiteral("chat"), chatId},
                     {QStringLiteral("from"), senderId},
                     {QStringLiteral("text"), text},
                     {QStringLiteral("ts"), ms}};
  if (reply > 0) record.insert(QStringLiteral("reply"), reply);
  if (picture) record.insert(QStringLiteral("thumb"), b64(*picture));
  if (codec2) {
    try {
      const RadioVoiceClip clip = radioVoiceWav(*codec2);
      const QDir folder(_owner.folder());
      if (!folder.mkpath(QStringLiteral("flock-in"))) throw std::runtime_error("flock-in");
      const QString path = folder.filePath(QStringLiteral("flock-in/") + cid + QStringLiteral(".wav"));
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(clip.wav) != clip.wav.size() ||
          !file.flush())
        throw std::runtime_error("flock-in write");
      file.close();
      QList<double> levels;
      // Bars run up to 255 and become levels up to 1: 51 gives 0.2.
      for (const int bar : clip.bars)
        levels.append(double(bar) / 255.0);
      record.insert(QStringLiteral("voice"), b64(*codec2));
      record.insert(QStringLiteral("audio"), path);
      record.insert(QStringLiteral("dur"), radioVoiceMs(*codec2));
      record.insert(QStringLiteral("wave"), media::encodeWaveform(levels));
    } catch (...) {
      // Forgetting the id lets a later frame of this message be tried again instead of being
      // passed over as a duplicate.
      seen.remove(cid);
      co_return;
    }
  }
  local.append(record);
  _owner.arrived(message(record));
  co_await _saveLocal();
}

QCoro::Task<> Flock::_radioAck(QByteArray frame, qint64 node) {
  if (frame.size() != RadioSeal::kAckSize || !_loadedFor) co_return;
  const QPointer<Flock> self(this);
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  // The id follows the kind byte at 1 to 12 and the eight-byte code stands at 13 to 20. The frame
  // does not name its sender, so the code is tried against the devices of members still to
  // confirm.
  const QByteArray id = frame.mid(1, RadioSeal::kIdSize);
  const QByteArray code = frame.mid(13, 8);
  const QString cid = idText(id);
  qsizetype at = -1;
  for (qsizetype i = 0; i < local.size(); ++i) {
    if (local[i].value(QLatin1String("id")).toString() == cid && local[i].contains(QLatin1String("air"))) {
      at = i;
      break;
    }
  }
  if (at < 0) co_return;
  const QList<qint64> before =
      idsOf(local[at].value(QLatin1String("air")).toObject().value(QLatin1String("left")));
  QList<qint64> left = before;
  const QList<RosterMember> roster = members;
  const QByteArray own = encPub;
  for (const RosterMember& member : roster) {
    if (!left.contains(member.id)) continue;
    for (const MemberDevice& device : member.devices) {
      const QByteArray key = crypto::toByteArray(device.enc);
      if (key == own) continue;
      const std::optional<crypto::Key32> s = co_await _secret(device.enc);
      if (!_still(self, loadToken, account)) co_return;
      if (!s) continue;
      const bool ok = co_await RadioSeal::ackOk(id, code, crypto::toByteArray(*s), key, own);
      if (!_still(self, loadToken, account)) co_return;
      if (!ok) continue;
      // One device confirms for its whole member, whose other devices are then skipped. With 4 and
      // 9 left, a code from a device of 9 leaves 4, and the next airing goes to 4 alone.
      left.removeOne(member.id);
      _learn(key, node);
      break;
    }
  }
  if (left.size() == before.size()) co_return;
  // The index found earlier may be stale after the waits, and the record may have been removed.
  at = _indexOf(cid);
  if (at < 0) co_return;
  // Taken afresh from local so that tries and time stay as they are; only the list of members
  // changes.
  QJsonObject air = local[at].value(QLatin1String("air")).toObject();
  air.insert(QStringLiteral("left"), listOf(left));
  local[at].insert(QStringLiteral("air"), air);
  local[at].insert(QStringLiteral("heard"), true);
  _delivered(local[at]);
  co_await _saveLocal();
  if (!self) co_return;
  _owner.changed();
}

}  // namespace lk
