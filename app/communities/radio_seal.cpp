/*
 * Turns a message into sealed radio frames for one recipient device and back, and makes and checks
 * acknowledgements. The body functions write chat, seconds and reply as LEB128 numbers ahead of
 * the content; framesNow() seals that with AES-GCM under a key derived for the sender and
 * recipient, then cuts the result into slices behind an 18-byte head. On the way in, openNow()
 * takes the joined slices without their heads, and its output goes to the parse function for the
 * kind. Derivation and cipher contexts are kept per thread and reused between calls.
 */
#include "communities/radio_seal.h"

#include <QStringDecoder>

#include <cstring>

#include "base/crypto.h"
#include "communities/flock_labels.h"

namespace lk {

namespace {

constexpr int kMaxNumberBytes = 7;

// Writes seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC
// 02. Reader stops after 7 bytes, so only values below 2^49 can be read back.
void putNumber(QByteArray& out, quint64 value) {
  while (value > 127) {
    out.append(char((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.append(char(value));
}

quint64 replyOf(qint64 reply) {
  return reply < 1 ? 0 : quint64(reply);
}
// Drops the milliseconds: 1999 is sent as 1 and parsed back as 1000.
quint64 secondsOf(qint64 ms) {
  return ms < 0 ? 0 : quint64(ms / 1000);
}
quint64 chatOf(qint64 chat) {
  return chat < 0 ? 0 : quint64(chat);
}

// Reads LEB128 numbers of at most 7 bytes from a view; fails past the end.
class Reader {
 public:
  explicit Reader(QByteArrayView bytes) : _bytes(bytes) {}
  std::optional<qint64> number() {
    quint64 value = 0;
    for (int i = 0; i < kMaxNumberBytes; ++i) {
      if (_at >= _bytes.size()) return std::nullopt;
      const auto byte = quint8(_bytes[_at++]);
      value |= quint64(byte & 0x7F) << (7 * i);
      // Seven bytes carry at most 49 bits, so the result is never negative.
      if (!(byte & 0x80)) return qint64(value);
    }
    return std::nullopt;
  }
  qsizetype left() const { return _bytes.size() - _at; }
  // The caller must have checked n against left(); the view still points into the body being
  // parsed.
  QByteArrayView take(qsizetype n) {
    const QByteArrayView out = _bytes.sliced(_at, n);
    _at += n;
    return out;
  }
  QByteArrayView rest() { return take(left()); }

 private:
  QByteArrayView _bytes;
  qsizetype _at = 0;
};

std::optional<QString> strictUtf8(QByteArrayView bytes) {
  // Stateless makes a sequence cut off at the end count as an error instead of waiting for more
  // input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) return std::nullopt;
  return text;
}

// The order on the wire is chat, seconds, reply, which differs from the parameter order of the
// body functions. The parse functions read in this same order.
QByteArray head(qint64 chat, qint64 ms, qint64 reply) {
  QByteArray out;
  putNumber(out, chatOf(chat));
  putNumber(out, secondsOf(ms));
  putNumber(out, replyOf(reply));
  return out;
}

}  // namespace

QByteArray RadioSeal::body(qint64 chat, qint64 reply, const QString& text, qint64 ms) {
  return head(chat, ms, reply) + text.toUtf8();
}

QByteArray RadioSeal::photoBody(const QString& caption, qint64 chat, const QByteArray& image, qint64 reply,
                                qint64 ms) {
  const QByteArray words = caption.toUtf8();
  QByteArray out = head(chat, ms, reply);
  // The caption's length in UTF-8 bytes, not characters, tells parsePhoto() where the image
  // starts.
  putNumber(out, quint64(words.size()));
  out.append(words);
  out.append(image);
  return out;
}

QByteArray RadioSeal::voiceBody(qint64 chat, qint64 reply, const QByteArray& codec2, qint64 ms) {
  return head(chat, ms, reply) + codec2;
}

qsizetype RadioSeal::photoRoom(const QString& caption) {
  // The largest sealed photo is 15 × 206 = 3090 bytes, or 3074 without the tag, so 3054 leaves 20
  // bytes for the four numbers. A long caption makes the result negative.
  return kPhotoRoom - caption.toUtf8().size();
}

namespace {

constexpr qsizetype kKeySize = 32;

// Per-thread contexts, set up once and reused by every call.
struct Contexts {
  crypto::HkdfSha256 frameKdf{RadioSeal::kFrameSalt};
  crypto::HkdfSha256 ackKdf{QByteArrayView(flock_labels::kAck, sizeof(flock_labels::kAck) - 1)};
  crypto::Sha256 sha;
  std::optional<crypto::AesGcm> gcm;

  // The cipher under key, its contexts reused.
  crypto::AesGcm& cipher(QByteArrayView key) {
    if (gcm) {
      gcm->setKey(key);
    } else {
      gcm.emplace(key);
    }
    return *gcm;
  }
};

Contexts& contexts() {
  // One set for each thread, so calls need no lock. A call to cipher() changes the key of the one
  // shared cipher, so its reference must be used before the next call.
  thread_local Contexts c;
  return c;
}

// The frame key at out (kKeySize bytes).
void deriveFrameKey(Contexts& c, QByteArrayView secret, QByteArrayView sender, QByteArrayView recipient,
                    uint8_t* out) {
  c.frameKdf.derive(secret, sender, recipient, out, kKeySize);
}

// The hint is the first 4 bytes of a SHA-256 over prefix, secret, recipient and id. A device that
// holds the secret can compute it again without opening the payload.
void hintInto(Contexts& c, QByteArrayView secret, QByteArrayView recipient, QByteArrayView id, char* out) {
  uint8_t digest[crypto::kSha256Size];
  c.sha.reset();
  c.sha.update(RadioSeal::kHintPrefix);
  c.sha.update(secret);
  c.sha.update(recipient);
  c.sha.update(id);
  c.sha.finish(digest);
  std::memcpy(out, digest, 4);
}

// Wipes a key on the stack when it goes out of scope.
struct KeyBuffer {
  uint8_t bytes[kKeySize];
  // Runs on early returns and on exceptions too, so the key does not stay on the stack when
  // sealing fails.
  ~KeyBuffer() { crypto::wipe(bytes, sizeof(bytes)); }
};

}  // namespace

QByteArray RadioSeal::frameKey(const QByteArray& secret, const QByteArray& sender,
                               const QByteArray& recipient) {
  QByteArray out(kKeySize, Qt::Uninitialized);
  deriveFrameKey(contexts(), secret, sender, recipient, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

QByteArray RadioSeal::hint(QByteArrayView secret, QByteArrayView recipient, QByteArrayView id) {
  QByteArray out(4, Qt::Uninitialized);
  hintInto(contexts(), secret, recipient, id, out.data());
  return out;
}

std::optional<QList<QByteArray>> RadioSeal::framesNow(const QByteArray& body, const QByteArray& id,
                                                      const QByteArray& secret, const QByteArray& recipient,
                                                      const QByteArray& own, quint8 kind) {
  // The id is the GCM nonce and fills a fixed field of the head. The same id must not seal two
  // different bodies for the same secret, sender and recipient.
  if (id.size() != kIdSize) return std::nullopt;
  const qsizetype limit = (kind == kText ? kMaxTextFrames : kMaxFrames) * kSlice;
  // Text may take 4 × 206 = 824 bytes with its tag, so a body of 808; other kinds may take a body
  // of 3074. This check also keeps the sealed bytes inside the payload array.
  if (body.size() + kTagSize > limit) return std::nullopt;
  Contexts& c = contexts();
  const qsizetype size = body.size() + kTagSize;
  uint8_t payload[kMaxFrames * kSlice];
  char h[4];
  try {
    KeyBuffer key;
    deriveFrameKey(c, secret, own, recipient, key.bytes);
    c.cipher(QByteArrayView(key.bytes, kKeySize)).seal(id, body, {}, payload);
    hintInto(c, secret, recipient, id, h);
  } catch (...) {
    return std::nullopt;
  }
  // Rounds up. A body of 300 bytes is 316 with the tag, giving 2 frames with slices of 206 and 110
  // bytes. Even an empty body gives one frame, because of the tag.
  const qsizetype count = (size + kSlice - 1) / kSlice;
  QList<QByteArray> out;
  out.reserve(count);
  for (qsizetype i = 0; i < count; ++i) {
    const qsizetype sliceSize = qMin(kSlice, size - i * kSlice);
    QByteArray frame(kHead + sliceSize, Qt::Uninitialized);
    char* at = frame.data();
    at[0] = char(kind);
    // The low four bits hold the count and the high four the index: with two frames the bytes are
    // 2 and 18. This is why there can be no more than 15 frames.
    at[1] = char(count + 16 * i);
    std::memcpy(at + 2, h, 4);
    std::memcpy(at + 6, id.constData(), kIdSize);
    std::memcpy(at + kHead, payload + i * kSlice, size_t(sliceSize));
    out.append(std::move(frame));
  }
  return out;
}

QCoro::Task<std::optional<QList<QByteArray>>> RadioSeal::frames(QByteArray body, QByteArray id,
                                                                QByteArray secret, QByteArray recipient,
                                                                QByteArray own, quint8 kind) {
  // Nothing is awaited here, so the work stays on one thread and its contexts are not shared
  // halfway through.
  co_return framesNow(body, id, secret, recipient, own, kind);
}

std::optional<QByteArray> RadioSeal::openNow(const QByteArray& id, const QByteArray& secret,
                                             const QByteArray& own, const QByteArray& payload,
                                             const QByteArray& sender) {
  if (payload.size() < kTagSize || id.isEmpty()) return std::nullopt;
  Contexts& c = contexts();
  try {
    KeyBuffer key;
    // The sender comes first here as in framesNow(), where it is `own`. Swapping the two would
    // give a different key, and opening would fail.
    deriveFrameKey(c, secret, sender, own, key.bytes);
    // A payload of exactly the tag size is allowed and opens to an empty body.
    QByteArray out(payload.size() - kTagSize, Qt::Uninitialized);
    if (!c.cipher(QByteArrayView(key.bytes, kKeySize))
             .open(id, payload, {}, reinterpret_cast<uint8_t*>(out.data()))) {
      return std::nullopt;
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<QByteArray>> RadioSeal::open(QByteArray id, QByteArray secret, QByteArray own,
                                                       QByteArray payload, QByteArray sender) {
  co_return openNow(id, secret, own, payload, sender);
}

std::optional<RadioText> RadioSeal::parse(QByteArrayView body) {
  Reader r(body);
  const auto chat = r.number();
  const auto seconds = r.number();
  const auto reply = r.number();
  // A number that failed does not stop the later reads, so all three are tested together before
  // use. An empty text is accepted.
  if (!chat || !seconds || !reply) return std::nullopt;
  auto text = strictUtf8(r.rest());
  if (!text) return std::nullopt;
  return RadioText{*chat, *reply, std::move(*text), *seconds * 1000};
}

std::optional<RadioPhoto> RadioSeal::parsePhoto(QByteArrayView body) {
  Reader r(body);
  const auto chat = r.number();
  const auto seconds = r.number();
  const auto reply = r.number();
  const auto length = r.number();
  if (!chat || !seconds || !reply || !length) return std::nullopt;
  // The length is checked against what is left before take() uses it, and the image must have at
  // least 4 bytes. With 10 bytes left, a caption length of 6 passes and 7 fails.
  if (*length > r.left() || r.left() - *length <= 3) return std::nullopt;
  auto caption = strictUtf8(r.take(*length));
  if (!caption) return std::nullopt;
  return RadioPhoto{*chat, r.rest().toByteArray(), *reply, std::move(*caption), *seconds * 1000};
}

std::optional<RadioVoice> RadioSeal::parseVoice(QByteArrayView body) {
  Reader r(body);
  const auto chat = r.number();
  const auto seconds = r.number();
  const auto reply = r.number();
  // At least 6 bytes of audio must follow the numbers.
  if (!chat || !seconds || !reply || r.left() <= 5) return std::nullopt;
  return RadioVoice{*chat, *reply, r.rest().toByteArray(), *seconds * 1000};
}

QByteArray RadioSeal::ackCode(const QByteArray& id, const QByteArray& secret, const QByteArray& sender,
                              const QByteArray& acker) {
  KeyBuffer key;
  // The order is message sender, then acknowledging device. ackFrame() passes its `own` second and
  // ackOk() passes it first, so both ends derive the same key.
  contexts().ackKdf.derive(secret, sender, acker, key.bytes, kKeySize);
  return crypto::hmacSha256(QByteArrayView(key.bytes, kKeySize), id).first(8);
}

QCoro::Task<QByteArray> RadioSeal::ackFrame(QByteArray id, QByteArray secret, QByteArray own,
                                            QByteArray sender) {
  QByteArray out;
  out.reserve(kAckSize);
  out.append(char(kAck));
  out.append(id);
  out.append(ackCode(id, secret, sender, own));
  co_return out;
}

QCoro::Task<bool> RadioSeal::ackOk(QByteArray id, QByteArray code, QByteArray secret, QByteArray acker,
                                   QByteArray own) {
  // The loop below reads 8 bytes from the code, so another length must be refused first.
  if (code.size() != 8) co_return false;
  const QByteArray want = ackCode(id, secret, own, acker);
  // Differences are gathered over all 8 bytes with no early exit, so the time taken does not show
  // where a wrong code first differs.
  quint8 diff = 0;
  for (int i = 0; i < 8; ++i)
    diff |= quint8(want[i] ^ code[i]);
  co_return diff == 0;
}

}  // namespace lk
