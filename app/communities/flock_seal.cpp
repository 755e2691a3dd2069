/*
 * Seals a message body into a signed, encrypted envelope and opens it again. Sealing derives an
 * AES key from a fresh X25519 key pair and the recipient's key, then encrypts the signature and
 * the body together; opening derives the same key from the ephemeral public key in the envelope
 * and splits the two apart. The signature is handed back unchecked, so a receiver calls verify()
 * next with the signer's public key. No state is kept between calls.
 */
#include "communities/flock_seal.h"

#include <stdexcept>

namespace lk {

namespace {

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kNonceSize = 12;
constexpr qsizetype kHeadSize = 4 + kKeySize;  // the additional data
// 4 + 32 + 12 = 48: the ciphertext with its tag begins here.
constexpr qsizetype kBodyStart = kHeadSize + kNonceSize;

QByteArrayView viewOf(const crypto::Key32& key) {
  return QByteArrayView(reinterpret_cast<const char*>(key.data()), qsizetype(key.size()));
}

}  // namespace

QByteArray FlockSeal::keyNow(const crypto::Key32& secret, const crypto::Key32& ephemeral,
                             const crypto::Key32& recipient) {
  QByteArray info;
  info.reserve(2 * kKeySize);
  // The order, ephemeral before recipient, is part of the key. sealNow and openNow both come
  // through here, so the two sides agree on it.
  info.append(viewOf(ephemeral));
  info.append(viewOf(recipient));
  return crypto::hkdfSha256(viewOf(secret), kKeySalt, info, 32);
}

QByteArray FlockSeal::sealNow(const crypto::Key32& recipient, const crypto::Ed25519KeyPair& sender,
                              const QByteArray& body) {
  const auto ephemeral = crypto::X25519KeyPair::fromSeed(crypto::randomKey());
  const auto secret = crypto::x25519(ephemeral.secretKey(), recipient);
  if (!secret) throw std::invalid_argument("flock seal: recipient key of low order");
  const QByteArray key = keyNow(*secret, ephemeral.publicKey(), recipient);

  QByteArray signedBytes;
  signedBytes.reserve(sizeof(flock_labels::kMessage) + body.size());
  signedBytes.append(flock_labels::message());
  signedBytes.append(body);
  // The label is signed but not sent: the plaintext is signature | body, and verify() has to put
  // the same label in front again.
  QByteArray plain = sender.sign(signedBytes);
  plain.append(body);

  QByteArray out;
  out.reserve(body.size() + kOverhead);
  out.append(kMagic);
  out.append(viewOf(ephemeral.publicKey()));
  const QByteArray nonce = crypto::randomBytes(kNonceSize);
  // Taken before the nonce goes in, so it holds just the magic and the ephemeral key, the same
  // bytes openNow passes as additional data.
  const QByteArray head = out;
  out.append(nonce);
  out.append(crypto::aesGcmSeal(key, nonce, plain, head));
  return out;
}

std::optional<FlockOpened> FlockSeal::openNow(const QByteArray& envelope, const crypto::X25519KeyPair& own,
                                              const crypto::Key32& ownPublic) {
  try {
    // The lower bound keeps the slices below in range: 128 bytes leave 80 after offset 48, which
    // is a 64-byte signature, an empty body and a 16-byte tag.
    if (envelope.size() < kMinEnvelope || envelope.size() > kMaxEnvelope) return std::nullopt;
    if (!envelope.startsWith(kMagic)) return std::nullopt;
    const auto ephemeral = crypto::toKey32(QByteArrayView(envelope).sliced(4, kKeySize));
    if (!ephemeral) return std::nullopt;
    const auto secret = crypto::x25519(own.secretKey(), *ephemeral);
    if (!secret) return std::nullopt;
    const QByteArray key = keyNow(*secret, *ephemeral, ownPublic);
    const QByteArrayView all(envelope);
    auto plain = crypto::aesGcmOpen(key, all.sliced(kHeadSize, kNonceSize), all.sliced(kBodyStart),
                                    all.first(kHeadSize));
    if (!plain || plain->size() < crypto::kEd25519SignatureSize) return std::nullopt;
    FlockOpened opened;
    opened.signature = plain->first(crypto::kEd25519SignatureSize);
    opened.body = plain->sliced(crypto::kEd25519SignatureSize);
    return opened;
  } catch (...) {
    // Never throws: anything odd is not an envelope for us.
    return std::nullopt;
  }
}

// Arguments are taken by value so that they live in the coroutine frame. A throw from sealNow
// comes out where the task is awaited.
QCoro::Task<QByteArray> FlockSeal::seal(crypto::Key32 recipient, crypto::Ed25519KeyPair sender,
                                        QByteArray body) {
  co_return sealNow(recipient, sender, body);
}

QCoro::Task<std::optional<FlockOpened>> FlockSeal::open(QByteArray envelope, crypto::X25519KeyPair own,
                                                        crypto::Key32 ownPublic) {
  co_return openNow(envelope, own, ownPublic);
}

QCoro::Task<bool> FlockSeal::verify(QByteArray signerPublic, QByteArray message, QByteArray signature,
                                    QByteArray domain) {
  try {
    QByteArray signedBytes;
    signedBytes.reserve(domain.size() + message.size());
    signedBytes.append(domain);
    signedBytes.append(message);
    co_return crypto::ed25519Verify(signerPublic, signedBytes, signature);
  } catch (...) {
    co_return false;
  }
}

// The first 16 of the 32 hash bytes give the digits. The recipient key is hashed too, so two ends
// sharing one secret get a different tag for each direction.
QString FlockSeal::tag(const crypto::Key32& secret, const crypto::Key32& recipientPublic) {
  QByteArray input;
  input.reserve(kTagLabel.size() + 2 * kKeySize);
  input.append(kTagLabel);
  input.append(viewOf(secret));
  input.append(viewOf(recipientPublic));
  return QString::fromLatin1(crypto::toHex(crypto::sha256(input).first(16)));
}

QByteArray FlockSeal::pad(QByteArray json) {
  // A size that already fits gets a whole extra block: 300 bytes get 212 spaces and become 512,
  // and 256 bytes get 256 and also become 512. JSON allows trailing spaces, so no length is
  // stored.
  const qsizetype fill = kPadBlock - json.size() % kPadBlock;
  json.append(fill, ' ');
  return json;
}

QByteArray FlockSeal::body(const OrderedJson& message) {
  return pad(message.toBytes());
}

OrderedJson FlockSeal::object(const QString& id, qint64 from, qint64 chat, const QString& text, qint64 ts,
                              qint64 replyTo) {
  OrderedJson m = OrderedJson::object();
  m.insert(QStringLiteral("v"), 1);
  m.insert(QStringLiteral("id"), id);
  m.insert(QStringLiteral("from"), from);
  m.insert(QStringLiteral("chat"), chat);
  m.insert(QStringLiteral("kind"), QStringLiteral("text"));
  m.insert(QStringLiteral("text"), text);
  m.insert(QStringLiteral("ts"), ts);
  if (replyTo > 0) m.insert(QStringLiteral("reply_to"), replyTo);
  return m;
}

QCoro::Task<std::optional<crypto::Key32>> FlockSeal::shared(crypto::X25519KeyPair own, crypto::Key32 other) {
  co_return crypto::x25519(own.secretKey(), other);
}

QCoro::Task<QByteArray> FlockSeal::_key(crypto::Key32 secret, crypto::Key32 ephemeral,
                                        crypto::Key32 recipient) {
  co_return keyNow(secret, ephemeral, recipient);
}

}  // namespace lk
