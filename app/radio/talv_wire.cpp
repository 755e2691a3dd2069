/*
 * Derives TALV keys and turns raw bytes into checked values. A pack secret becomes a TalvPack;
 * open uses its MAC and outer keys to split a packet into header and payload, TalvAssembler::add
 * joins payloads, and text decrypts the joined content with the content key. On the session side,
 * pairKey yields the key that proof and sessionKey work from, and the session key then serves seal
 * and unseal. The wire functions keep no state, while the assembler holds a table of unfinished
 * messages, so the parts of one message must reach the same assembler.
 */
#include "radio/talv_wire.h"

#include <QStringDecoder>

#include <stdexcept>

#include "base/clock.h"
#include "radio/talv_labels.h"

namespace lk {

namespace {

constexpr QByteArrayView kContentLabel("TALV v1 content");
constexpr QByteArrayView kRelayLabel("TALV v1 relay");
constexpr QByteArrayView kOuterLabel("TALV v1 outer");
constexpr QByteArrayView kPairLabel("TALV v1 pair");
constexpr QByteArrayView kSessionLabel("TALV v1 session");
constexpr qsizetype kContentNonce = 12;
constexpr qsizetype kMinInvite = 32;
// 32 secret bytes plus at most 32 bytes of UTF-8 name. The text limit below works out as (64 + 2)
// / 3 * 4 = 88 characters.
constexpr qsizetype kMaxInvite = 64;
// Longer Base64 text always decodes to more than kMaxInvite bytes.
constexpr qsizetype kMaxInviteText = (kMaxInvite + 2) / 3 * 4;
constexpr qsizetype kIndexAt = 14;
constexpr qsizetype kCountAt = 15;

// Reads k.size() bytes, so the array must hold at least that many; the callers here pass 32-byte
// BLAKE2b outputs.
crypto::Key32 key32(const QByteArray& bytes) {
  crypto::Key32 k{};
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.constData()), k.size(), k.begin());
  return k;
}

// Borrows the key's storage: the key must outlive the view, and a temporary key lasts only to the
// end of its full expression.
QByteArrayView view(const crypto::Key32& key) {
  return QByteArrayView(reinterpret_cast<const char*>(key.data()), qsizetype(key.size()));
}

// 0x50 or 0x44, seven zero bytes and the four counter bytes.
QByteArray sessionNonce(char direction, QByteArrayView counter) {
  QByteArray nonce(8, '\0');
  // Keeps the nonces of the two directions apart under one session key, even when their counters
  // are equal.
  nonce[0] = direction;
  nonce.append(counter.data(), counter.size());
  return nonce;
}

}  // namespace

TalvPack TalvWire::pack(QByteArrayView secret) {
  if (secret.size() != 32) throw std::invalid_argument("a TALV pack secret has 32 bytes");
  TalvPack p;
  p.contentKey = key32(blake(secret, kContentLabel, 32));
  // The outer key, the MAC key and the id come from this relay key alone, so it is enough to open
  // packets but does not lead to the content key.
  const QByteArray relay = blake(secret, kRelayLabel, 32);
  p.outerKey = key32(blake(relay, kOuterLabel, 32));
  p.macKey = key32(blake(relay, talv_labels::kMac, 32));
  const QByteArray id = hash(relay);
  // Big-endian, unlike u32: hash bytes 01 02 03 04 give 0x01020304.
  p.id = quint32(quint8(id[0])) << 24 | quint32(quint8(id[1])) << 16 | quint32(quint8(id[2])) << 8 |
         quint32(quint8(id[3]));
  return p;
}

QByteArray TalvWire::hash(QByteArrayView data) {
  return crypto::blake2b(data, 32);
}

QByteArray TalvWire::blake(QByteArrayView key, QByteArrayView data, qsizetype n) {
  return crypto::blake2bMac(key, data, n);
}

crypto::Key32 TalvWire::publicKey(const crypto::Key32& seed) {
  return crypto::X25519KeyPair::fromSeed(seed).publicKey();
}

QByteArray TalvWire::phoneId(const crypto::Key32& phonePublic) {
  return hash(view(phonePublic)).left(kPhoneId);
}

std::optional<crypto::Key32> TalvWire::pairKey(const crypto::Key32& phoneSecret, QByteArrayView radioPublic) {
  const std::optional<crypto::Key32> radio = crypto::toKey32(radioPublic);
  if (!radio) return std::nullopt;
  const crypto::X25519KeyPair pair = crypto::X25519KeyPair::fromSeed(phoneSecret);
  std::optional<crypto::Key32> shared = crypto::x25519(pair.secretKey(), *radio);
  if (!shared) return std::nullopt;
  // An all-zero result would not depend on the phone's secret, so it is refused as a key.
  quint8 any = 0;
  for (const uint8_t b : *shared)
    any |= b;
  if (any == 0) return std::nullopt;
  // Both public keys are bound into the result, phone first and radio second; the radio must hash
  // them in this order to reach the same key.
  QByteArray data = kPairLabel.toByteArray();
  data.append(view(pair.publicKey()));
  data.append(view(*radio));
  const crypto::Key32 key = key32(blake(view(*shared), data, 32));
  crypto::wipe(shared->data(), shared->size());
  return key;
}

QByteArray TalvWire::proof(const crypto::Key32& pairKey, QByteArrayView label, QByteArrayView phoneNonce,
                           QByteArrayView radioNonce) {
  QByteArray data = label.toByteArray();
  data.append(phoneNonce);
  data.append(radioNonce);
  return blake(view(pairKey), data, kProof);
}

crypto::Key32 TalvWire::sessionKey(const crypto::Key32& pairKey, QByteArrayView phoneNonce,
                                   QByteArrayView radioNonce) {
  QByteArray data = kSessionLabel.toByteArray();
  data.append(phoneNonce);
  data.append(radioNonce);
  return key32(blake(view(pairKey), data, 32));
}

QByteArray TalvWire::seal(const crypto::Key32& sessionKey, quint32 counter, QByteArrayView msg) {
  const QByteArray count = le32(counter);
  // Frame layout: the kFrame byte, four little-endian counter bytes, then the sealed message.
  // Counter 1 starts the frame with 10 01 00 00 00. These five bytes are also the associated data,
  // and the nonce varies only with the counter, so a counter must not repeat under one session
  // key.
  QByteArray out(1, kFrame);
  out.append(count);
  out.append(crypto::chachaPolySeal(sessionKey, sessionNonce(kToRadio, count), msg, out));
  return out;
}

std::optional<TalvFrame> TalvWire::unseal(const crypto::Key32& sessionKey, QByteArrayView frame) {
  // 21 bytes are the 5-byte head and a 16-byte tag, so an empty message still passes.
  if (frame.size() < kMinFrame || frame[0] != kFrame) return std::nullopt;
  const QByteArrayView head = frame.first(5);
  std::optional<QByteArray> msg =
      crypto::chachaPolyOpen(sessionKey, sessionNonce(kToPhone, frame.sliced(1, 4)), frame.sliced(5), head);
  if (!msg) return std::nullopt;
  return TalvFrame{u32(frame, 1), std::move(*msg)};
}

std::optional<TalvPacket> TalvWire::open(const TalvPack& pack, QByteArrayView packet) {
  const qsizetype n = packet.size();
  if (n < kMinPacket || n > kMaxPacket || packet[0] != kFrame) return std::nullopt;
  // Layout: the kFrame byte, 8 nonce bytes, the encrypted header and payload, 8 MAC bytes. The MAC
  // covers what stands before it and is checked before decrypting.
  const QByteArray mac = blake(view(pack.macKey), packet.first(n - kMac), kMac);
  if (!same(mac, packet.last(kMac))) return std::nullopt;
  QByteArray nonce(4, '\0');
  nonce.append(packet.sliced(1, 8));
  // 17 is 1 + 8 + 8, the bytes that are not encrypted. A 37-byte packet leaves just the 20-byte
  // header; a 255-byte one leaves 238, so 218 of payload, which is TalvAssembler::kPart.
  QByteArray plain = crypto::chacha20(pack.outerKey, nonce, packet.sliced(9, n - 17));
  return TalvPacket{plain.first(kHeader), plain.sliced(kHeader)};
}

std::optional<QByteArray> TalvWire::text(const TalvPack& pack, QByteArrayView header,
                                         QByteArrayView content) {
  if (content.size() < kMinContent || header.size() != kHeader) return std::nullopt;
  // Byte 14 is the part index. With it cleared, it no longer matters which part's header the
  // assembler kept.
  QByteArray aad = header.toByteArray();
  aad[13] = 0;
  aad[14] = 0;
  return crypto::chachaPolyOpen(pack.contentKey, content.first(kContentNonce), content.sliced(kContentNonce),
                                aad);
}

bool TalvWire::same(QByteArrayView a, QByteArrayView b) {
  if (a.size() != b.size()) return false;
  quint8 diff = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    diff |= quint8(a[i]) ^ quint8(b[i]);
  return diff == 0;
}

quint32 TalvWire::u32(QByteArrayView bytes, qsizetype offset) {
  if (offset < 0 || offset + 4 > bytes.size()) return 0;
  quint32 v = 0;
  for (int i = 0; i < 4; ++i)
    v |= quint32(quint8(bytes[offset + i])) << (8 * i);
  return v;
}

QByteArray TalvWire::le32(quint64 value) {
  QByteArray out(4, Qt::Uninitialized);
  for (int i = 0; i < 4; ++i)
    out[i] = char((value >> (8 * i)) & 0xFF);
  return out;
}

std::optional<TalvInvite> TalvWire::invite(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!trimmed.startsWith(kInvitePrefix)) return std::nullopt;
  QString rest = trimmed.mid(kInvitePrefix.size());
  if (rest.size() > kMaxInviteText) return std::nullopt;
  // Puts back padding that was left off: 32 bytes make 43 characters, which get one '='.
  while (rest.size() % 4 != 0)
    rest.append(QLatin1Char('='));
  const std::optional<QByteArray> bytes =
      crypto::fromBase64(QStringView(rest), crypto::Base64Alphabet::Url, crypto::Base64Fill::With);
  if (!bytes || bytes->size() < kMinInvite || bytes->size() > kMaxInvite) return std::nullopt;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion runs as the result becomes a QString, so hasError means something only after
  // this line. Stateless makes a sequence cut off at the end an error too.
  const QString name = utf8.decode(bytes->sliced(kMinInvite));
  if (utf8.hasError()) return std::nullopt;
  return TalvInvite{name, bytes->first(kMinInvite)};
}

// --- TalvAssembler -------------------------------------------------------------------

std::optional<TalvMessage> TalvAssembler::add(const QByteArray& header, const QByteArray& part) {
  if (header.size() != TalvWire::kHeader) return std::nullopt;
  const int count = quint8(header[kCountAt]);
  const int index = quint8(header[kIndexAt]);
  if (count < 1 || count > kMaxParts || index >= count) return std::nullopt;
  // Parts before the last must be full, since the size check below takes index * kPart as the
  // part's offset.
  if (index != count - 1 && part.size() != kPart) return std::nullopt;
  // Seven full parts make 1526 bytes, so an eighth may hold at most 2.
  if (index * kPart + part.size() > kMaxMessage || part.isEmpty()) return std::nullopt;
  if (count == 1) return TalvMessage{part, header};

  const QString key = QString::number(TalvWire::u32(header, 4)) + QLatin1Char('/') +
                      QString::number(TalvWire::u32(header, 0));
  const qint64 now = clock::now();
  for (auto it = _table.begin(); it != _table.end();) {
    // Whole minutes are compared, so an entry goes at 6 minutes, not 5. Its age counts from the
    // first part and later parts do not renew it.
    if ((now - it->at) / 60'000 > kMaxAgeMinutes)
      it = _table.erase(it);
    else
      ++it;
  }
  auto it = _table.find(key);
  if (it == _table.end()) it = _table.insert(key, Entry{now, count, header, {}});
  if (it->count != count) return std::nullopt;
  // A repeated index replaces the earlier part and leaves the size unchanged, so duplicates cannot
  // complete a message.
  it->parts.insert(index, part);
  if (it->parts.size() < it->count) return std::nullopt;
  TalvMessage whole;
  whole.header = it->header;
  // Joined by index, whatever order the parts arrived in.
  for (int i = 0; i < it->count; ++i)
    whole.content.append(it->parts.value(i));
  _table.erase(it);
  return whole;
}

}  // namespace lk
