#pragma once
// The community envelope: a body signed by the sending device and sealed for
// one recipient's X25519 key with a fresh ephemeral key.
//
//   "LKF1" | ephemeral public key (32) | nonce (12) | AES-256-GCM(signature (64) | body) | tag (16)
//
// The first 36 bytes are the additional data. Bodies are the compact JSON of
// the message object padded with spaces to the next multiple of 256 bytes.

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "communities/flock_labels.h"

namespace lk {

// What an envelope held.
struct FlockOpened {
  QByteArray body;
  QByteArray signature;  // 64 bytes
};

class FlockSeal {
 public:
  static constexpr qsizetype kOverhead = 128;  // magic, key, nonce, signature, tag
  static constexpr qsizetype kMinEnvelope = 128;
  static constexpr qsizetype kMaxEnvelope = 32768;
  static constexpr qsizetype kMaxBody = 126 * 256;
  static constexpr qsizetype kPadBlock = 256;
  static inline const QByteArray kMagic = QByteArrayLiteral("LKF1");
  static inline const QByteArray kKeySalt = QByteArrayLiteral("vorel-tanwick-r01");
  static inline const QByteArray kTagLabel = QByteArrayLiteral("quimby-ardent-mesh-z4");

  // Seals body for the recipient key, signed by the sender. Throws only on a
  // low-order recipient key (std::invalid_argument).
  static QCoro::Task<QByteArray> seal(crypto::Key32 recipient, crypto::Ed25519KeyPair sender,
                                      QByteArray body);
  // The body and signature, or none for anything that is not an envelope
  // sealed for this key. Never throws.
  static QCoro::Task<std::optional<FlockOpened>> open(QByteArray envelope, crypto::X25519KeyPair own,
                                                      crypto::Key32 ownPublic);
  // Ed25519 over domain | message; false for any error.
  static QCoro::Task<bool> verify(QByteArray signerPublic, QByteArray message, QByteArray signature,
                                  QByteArray domain = flock_labels::message());
  // The routing tag: 32 lower-case hex digits.
  static QString tag(const crypto::Key32& secret, const crypto::Key32& recipientPublic);
  // The padded body of a message object.
  static QByteArray body(const OrderedJson& message);
  // Pads compact JSON text with 1 to 256 spaces up to a multiple of 256.
  static QByteArray pad(QByteArray json);
  // The message object, keys in their fixed order; "reply_to" only above zero.
  static OrderedJson object(const QString& id, qint64 from, qint64 chat, const QString& text, qint64 ts,
                            qint64 replyTo = 0);
  // The X25519 pair secret, or none when the other key is of low order.
  static QCoro::Task<std::optional<crypto::Key32>> shared(crypto::X25519KeyPair own, crypto::Key32 other);
  // The envelope key.
  static QCoro::Task<QByteArray> _key(crypto::Key32 secret, crypto::Key32 ephemeral, crypto::Key32 recipient);

  // The synchronous forms the tasks above wrap.
  static QByteArray sealNow(const crypto::Key32& recipient, const crypto::Ed25519KeyPair& sender,
                            const QByteArray& body);
  static std::optional<FlockOpened> openNow(const QByteArray& envelope, const crypto::X25519KeyPair& own,
                                            const crypto::Key32& ownPublic);
  static QByteArray keyNow(const crypto::Key32& secret, const crypto::Key32& ephemeral,
                           const crypto::Key32& recipient);
};

}  // namespace lk
