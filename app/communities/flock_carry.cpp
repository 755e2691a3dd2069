// The community's side of sending: texts sealed for every device and the
// server, pictures and voice clips by radio, and handing copies in.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include "base/clock.h"
#include "base/platform.h"
#include "base/thumb.h"
#include "communities/flock.h"
#include "communities/flock_seal.h"
#include "communities/radio_seal.h"
#include "communities/voice_codec_io.h"
#include "core/api.h"

namespace lk {

namespace {

// Turns outgoing messages into records in the shared list local and moves them by radio, by server
// or both. A text is sealed once per recipient device and once for the server. A picture or voice
// clip airs in a reduced form, while its full bytes wait on disk until a hand-in round uploads
// them. The text, picture and hand-in paths note the account and load token, then check them with
// _still after suspending, because another account may have been loaded meanwhile. A record enters
// local before it airs, since _air writes its progress into that entry.
QString b64(QByteArrayView bytes) {
  return QString::fromLatin1(crypto::toBase64(bytes));
}

// Twelve random bytes are 96 bits, so the text is 16 characters without padding. _frames decodes
// it with the same alphabet, and the URL alphabet has no slash, which lets the id serve as a file
// name in flock-out.
QString newId() {
  return QString::fromLatin1(
      crypto::toBase64(crypto::randomBytes(12), crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
}

// ".<2 to 5 letters or digits>" of the name, else ".jpg".
QString extensionOf(const QString& name) {
  // "trip.JPEG" gives ".JPEG" and "a.tar.gz" gives ".gz", while "scan.c" has too short a tail and
  // gets ".jpg".
  static const QRegularExpression tail(QStringLiteral("\\.[A-Za-z0-9]{2,5}$"));
  const QRegularExpressionMatch match = tail.match(name);
  return match.hasMatch() ? match.captured(0) : QStringLiteral(".jpg");
}

// Writes the bytes, flushed; false on any failure.
bool writeFlushed(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool ok = file.write(bytes) == bytes.size() && file.flush();
  file.close();
  // A short write or failed flush must not leave a partial file behind under the final name.
  if (!ok) QFile::remove(path);
  return ok;
}

}  // namespace

bool Flock::canCarry(qint64 chatId) const {
  if (!ready()) return false;
  const auto chat = chats.constFind(chatId);
  if (chat == chats.constEnd() || !chat->post) return false;
  // A chat the owner does not know passes here; only one it knows to be secret is refused.
  const Chat* known = _owner.chat(chatId);
  return !(known && known->secret);
}

QCoro::Task<> Flock::_handIn(FlockRecord record) {
  const std::shared_ptr<Api> api = _owner.api();
  if (!api || !record.contains(QLatin1String("copy")) || !_loadedFor) co_return;
  const QPointer<Flock> self(this);
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  try {
    OrderedJson body = OrderedJson::object();
    // The copy is the one sealed for the server, sent as a list of one item. The items sealed for
    // devices stay out of this request.
    body.insert(QStringLiteral("items"), QJsonArray{record.value(QLatin1String("copy"))});
    const QJsonValue answer = co_await api->post(QStringLiteral("/flock/ingest"), body);
    if (!_still(self, loadToken, account)) co_return;
    _ingested({record.value(QLatin1String("id")).toString()}, answer.toObject());
  } catch (...) {
    // The next sync hands the copy in again.
  }
}

// Sends one text. An empty Carried means it was refused or the account changed on the way. With
// radioOnly the message counts as sent only if it aired; otherwise radio or server is enough, and
// the record stays in local even when both fail, so that _airAgain can pick it up.
QCoro::Task<Flock::Carried> Flock::carry(Message copy, bool radioOnly) {
  const QPointer<Flock> self(this);
  co_await _load();
  if (!self || !_loadedFor) co_return Carried{};
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  const std::optional<User> me = _owner.me();
  if (!ready() || !me || !chats.contains(copy.chatId) || !_sigKeys) co_return Carried{};
  const auto serverKey = crypto::toKey32(serverEnc);
  if (!serverKey) co_return Carried{};
  const QString id = newId();
  const qint64 reply = copy.replyTo.value_or(0);
  const QByteArray body = FlockSeal::body(
      FlockSeal::object(id, me->id, copy.chatId, copy.text, copy.createdAt, reply > 0 ? reply : 0));
  // The limit applies to the encoded body, not the typed text, and is checked before any device is
  // sealed for.
  if (body.size() > FlockSeal::kMaxBody) co_return Carried{};

  const QList<qint64> chatMembers = chats.value(copy.chatId).members;
  // The loop suspends for every device, so it walks copies: a roster change in between would
  // otherwise invalidate the iteration.
  const QList<RosterMember> roster = members;
  const crypto::Ed25519KeyPair signer = *_sigKeys;
  const QByteArray own = encPub;
  QJsonArray items;
  for (const RosterMember& member : roster) {
    if (!chatMembers.contains(member.id)) continue;
    for (const MemberDevice& device : member.devices) {
      if (crypto::toByteArray(device.enc) == own) continue;
      const std::optional<crypto::Key32> secret = co_await _secret(device.enc);
      if (!_still(self, loadToken, account)) co_return Carried{};
      // A device without a shared secret is left out and the others still get theirs. The server's
      // secret below is different: without it there is no copy to hand in, so the whole send
      // stops.
      if (!secret) continue;
      const QByteArray sealed = co_await FlockSeal::seal(device.enc, signer, body);
      if (!_still(self, loadToken, account)) co_return Carried{};
      items.append(QJsonObject{{QStringLiteral("tag"), FlockSeal::tag(*secret, device.enc)},
                               {QStringLiteral("data"), b64(sealed)}});
    }
  }
  const std::optional<crypto::Key32> serverSecret = co_await _secret(*serverKey);
  if (!serverSecret || !_still(self, loadToken, account)) co_return Carried{};
  const QByteArray serverCopy = co_await FlockSeal::seal(*serverKey, signer, body);
  if (!_still(self, loadToken, account)) co_return Carried{};
  const QString copyText = b64(serverCopy);
  items.append(QJsonObject{{QStringLiteral("tag"), FlockSeal::tag(*serverSecret, *serverKey)},
                           {QStringLiteral("data"), copyText}});
  if (!_loadedFor || !chats.contains(copy.chatId)) co_return Carried{};

  FlockRecord record{{QStringLiteral("id"), id},
                     {QStringLiteral("chat"), copy.chatId},
                     {QStringLiteral("from"), me->id},
                     {QStringLiteral("text"), copy.text},
                     {QStringLiteral("ts"), copy.createdAt}};
  if (reply > 0) record.insert(QStringLiteral("reply"), reply);
  record.insert(QStringLiteral("copy"), copyText);
  record.insert(QStringLiteral("items"), items);
  local.append(record);
  // Marking the own id as seen makes radioFrame skip this message if it comes back by radio. The
  // _localIds entry lets _delivered find the bubble shown under the local id.
  seen.insert(id);
  _localIds.insert(id, copy.id);

  if (radioOnly) {
    // Both the argument and the stored record lose their items, as local holds its own copy. The
    // server copy stays: _handIn needs it, and _airAgain recognises own texts by it.
    record.remove(QStringLiteral("items"));
    if (const qsizetype at = _indexOf(id); at >= 0) local[at].remove(QStringLiteral("items"));
    const bool aired = co_await _air(record);
    if (!_still(self, loadToken, account)) co_return Carried{};
    if (aired) {
      detached(_handIn(record));
    } else {
      local.removeIf([&id](const FlockRecord& r) { return r.value(QLatin1String("id")).toString() == id; });
    }
    co_await _saveLocal();
    co_return Carried{aired, aired ? id : QString(), std::nullopt, std::nullopt};
  }
  // A QCoro task starts running when it is called, so both ways are under way before the first
  // wait. Awaiting each call directly would hold the server back until the radio had finished.
  auto airing = _air(record);
  auto putting = _put(record);
  const bool aired = co_await std::move(airing);
  const bool put = co_await std::move(putting);
  // The account has changed, so local is no longer this message's list and must not be saved from
  // here; the result of the sending still holds.
  if (!_still(self, loadToken, account)) co_return Carried{aired || put, id, std::nullopt, std::nullopt};
  co_await _saveLocal();
  co_return Carried{aired || put, id, std::nullopt, std::nullopt};
}

bool Flock::canCarryPhoto(qint64 chatId) const {
  const std::optional<User> me = _owner.me();
  const auto chat = chats.constFind(chatId);
  if (!_owner.radioUp() || chat == chats.constEnd() || !me || !canCarry(chatId)) return false;
  // One device of another member with a known node is enough. This mirrors _frames, which leaves
  // devices without a node out of pictures and voice; with none of them, nothing would air.
  for (const RosterMember& member : members) {
    if (member.id == me->id || !chat->members.contains(member.id)) continue;
    for (const MemberDevice& device : member.devices) {
      if (nodes.contains(b64(crypto::toByteArray(device.enc)))) return true;
    }
  }
  return false;
}

QCoro::Task<Flock::Carried> Flock::carryPhoto(Message copy, QByteArray bytes, QString name) {
  const QPointer<Flock> self(this);
  co_await _load();
  if (!self || !_loadedFor) co_return Carried{};
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  const std::optional<User> me = _owner.me();
  if (!me || !canCarryPhoto(copy.chatId)) co_return Carried{};
  // The caption shares the radio body with the picture, so a longer caption leaves fewer bytes for
  // the thumbnail.
  const qsizetype room = RadioSeal::photoRoom(copy.text);
  if (room <= 3) co_return Carried{};
  const std::optional<QByteArray> thumb = co_await thumb::radioThumb(bytes, room);
  if (!thumb || thumb->isEmpty() || !_still(self, loadToken, account)) co_return Carried{};
  const QString id = newId();
  const QDir folder(_owner.folder());
  if (!folder.mkpath(QStringLiteral("flock-out"))) co_return Carried{};
  const QString path = folder.filePath(QStringLiteral("flock-out/") + id + extensionOf(name));
  if (!writeFlushed(path, bytes)) co_return Carried{};

  FlockRecord record{{QStringLiteral("id"), id},
                     {QStringLiteral("chat"), copy.chatId},
                     {QStringLiteral("from"), me->id},
                     {QStringLiteral("text"), copy.text},
                     {QStringLiteral("ts"), copy.createdAt}};
  if (copy.replyTo.value_or(0) > 0) record.insert(QStringLiteral("reply"), *copy.replyTo);
  record.insert(QStringLiteral("thumb"), b64(*thumb));
  // The file key marks the record for _handInRound, which uploads the full picture from this path.
  // Only the thumb goes into the radio frames.
  record.insert(QStringLiteral("file"), path);
  if (!co_await _airFile(record, path, copy.id)) co_return Carried{};
  co_return Carried{true, id, *thumb, std::nullopt};
}

QCoro::Task<Flock::Carried> Flock::carryVoice(Message copy, QByteArray bytes, qint64 duration,
                                              QString waveform) {
  const QPointer<Flock> self(this);
  co_await _load();
  if (!self) co_return Carried{};
  const std::optional<User> me = _owner.me();
  if (!me || !canCarryPhoto(copy.chatId)) co_return Carried{};
  std::optional<QByteArray> codec2;
  try {
    // The conversion may throw on a clip it cannot read; that is treated like an empty result and
    // the clip is refused before anything is written.
    codec2 = radioVoice(bytes);
  } catch (...) {
    codec2.reset();
  }
  if (!codec2 || codec2->isEmpty()) co_return Carried{};
  const QString id = newId();
  const QDir folder(_owner.folder());
  if (!folder.mkpath(QStringLiteral("flock-out"))) co_return Carried{};
  const QString path = folder.filePath(QStringLiteral("flock-out/") + id + QStringLiteral(".wav"));
  if (!writeFlushed(path, bytes)) co_return Carried{};

  FlockRecord record{{QStringLiteral("id"), id},
                     {QStringLiteral("chat"), copy.chatId},
                     {QStringLiteral("from"), me->id},
                     {QStringLiteral("text"), QString()},
                     {QStringLiteral("ts"), copy.createdAt}};
  if (copy.replyTo.value_or(0) > 0) record.insert(QStringLiteral("reply"), *copy.replyTo);
  record.insert(QStringLiteral("voice"), b64(*codec2));
  record.insert(QStringLiteral("file"), path);
  // Duration and waveform do not go into the radio body. They are kept for _handInRound, which
  // passes them on with the uploaded clip.
  record.insert(QStringLiteral("dur"), duration);
  record.insert(QStringLiteral("wave"), waveform);
  if (!co_await _airFile(record, path, copy.id)) co_return Carried{};
  co_return Carried{true, id, std::nullopt, path};
}

// Shared tail of carryPhoto and carryVoice. The record is added first so that _air can find it; if
// airing fails, both the record and its file are taken back, so no later hand-in uploads a message
// the caller was told had failed.
QCoro::Task<bool> Flock::_airFile(FlockRecord record, QString path, qint64 localId) {
  const QString id = record.value(QLatin1String("id")).toString();
  const QPointer<Flock> self(this);
  local.append(record);
  seen.insert(id);
  _localIds.insert(id, localId);
  const bool aired = co_await _air(record);
  if (!self) co_return aired;
  if (!aired) {
    local.removeIf([&id](const FlockRecord& r) { return r.value(QLatin1String("id")).toString() == id; });
    QFile::remove(path);
  }
  co_await _saveLocal();
  co_return aired;
}

QCoro::Task<> Flock::_handInPhotos() {
  // A hand-in asked for while one runs joins it: the running one goes round once more.
  if (_handingIn) {
    _handInAgain = true;
    co_return;
  }
  const QPointer<Flock> self(this);
  _handingIn = true;
  try {
    do {
      // Cleared before the round, not after it, so that a request arriving during the round is
      // still seen. Three requests during one round lead to a single further round.
      _handInAgain = false;
      co_await _handInRound();
    } while (self && _handInAgain);
  } catch (...) {
    logFailure(QStringLiteral("flock hand-in"));
  }
  if (self) _handingIn = false;
}

QCoro::Task<> Flock::_handInRound() {
  const std::shared_ptr<Api> api = _owner.api();
  if (!api || !_loadedFor) co_return;
  const QPointer<Flock> self(this);
  const QString account = *_loadedFor;
  const Generation::Token loadToken = _loads.value();
  QList<FlockRecord> kept;
  // Uploads suspend, and filed or other code may change local meanwhile, so the round works on a
  // copied list. Received voice clips keep their path under audio and are not picked up here.
  for (const FlockRecord& r : std::as_const(local)) {
    if (r.contains(QLatin1String("file"))) kept.append(r);
  }
  for (const FlockRecord& r : std::as_const(kept)) {
    const QString id = r.value(QLatin1String("id")).toString();
    const QString path = r.value(QLatin1String("file")).toString();
    // Without its file the record can no longer be uploaded, so it is dropped instead of being
    // tried in every round.
    if (!QFile::exists(path)) {
      local.removeIf([&id](const FlockRecord& x) { return x.value(QLatin1String("id")).toString() == id; });
      continue;
    }
    try {
      const FileRef file = co_await api->upload(path);
      if (!_still(self, loadToken, account)) co_return;
      const bool voice = r.contains(QLatin1String("voice"));
      SendOptions options;
      options.text = r.value(QLatin1String("text")).toString();
      const qint64 reply = models::_i(r.value(QLatin1String("reply")));
      if (reply > 0) options.replyTo = reply;
      options.fileId = file.id;
      options.kind = voice ? QStringLiteral("voice") : QStringLiteral("photo");
      options.duration = voice ? models::_i(r.value(QLatin1String("dur"))) : 0;
      options.waveform = voice ? r.value(QLatin1String("wave")).toString() : QString();
      options.flockId = id;
      const qint64 chatId = models::_i(r.value(QLatin1String("chat")));
      co_await api->send(chatId, options);
      if (!_still(self, loadToken, account)) co_return;
      // The file goes only after the send has succeeded. A failure in upload or send jumps to the
      // handler with record and file intact.
      filed({id});
      QFile::remove(path);
    } catch (...) {
      // Kept for the next hand-in.
    }
    // Also reached after a caught failure, so the next file is not uploaded once another account
    // has been loaded.
    if (!_still(self, loadToken, account)) co_return;
  }
  co_await _saveLocal();
}

}  // namespace lk
