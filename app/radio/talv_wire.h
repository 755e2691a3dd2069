#pragma once
// The TALV radio protocol: the sealed session between the app and its radio,
// the pack keys, over-air packets that the radio passes on, the joining of
// messages in several parts, and pack invitations ("talv:1:").

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QMap>
#include <QString>

#include <optional>

#include "base/crypto.h"

namespace lk {

// The keys of one pack, derived from its 32-byte secret.
struct TalvPack {
  crypto::Key32 contentKey{};
  crypto::Key32 outerKey{};
  crypto::Key32 macKey{};
  quint32 id = 0;
};

// A pack invitation: its name and the pack secret (32 bytes).
struct TalvInvite {
  QString name;
  QByteArray secret;
};

// A session frame from the radio, opened.
struct TalvFrame {
  quint32 counter = 0;
  QByteArray msg;
};

// An over-air packet, opened: the 20-byte header and this packet's part of the message.
struct TalvPacket {
  QByteArray header;
  QByteArray payload;
};

// A whole message: its joined content and the header of the part that came first.
struct TalvMessage {
  QByteArray content;
  QByteArray header;
};

class TalvWire {
 public:
  static constexpr qsizetype kHeader = 20;
  static constexpr qsizetype kMinPacket = 37;
  static constexpr qsizetype kMaxPacket = 255;
  static constexpr qsizetype kMac = 8;
  static constexpr qsizetype kProof = 16;
  static constexpr qsizetype kNonce = 16;
  static constexpr qsizetype kPhoneId = 8;
  static constexpr qsizetype kMinFrame = 21;
  static constexpr qsizetype kMinContent = 29;
  static constexpr char kFrame = 0x10;
  static constexpr char kToRadio = 0x50;
  static constexpr char kToPhone = 0x44;
  static inline const QString kInvitePrefix = QStringLiteral("talv:1:");

  // Throws std::invalid_argument unless the secret has 32 bytes.
  static TalvPack pack(QByteArrayView secret);
  // Unkeyed BLAKE2b-256.
  static QByteArray hash(QByteArrayView data);
  // Keyed BLAKE2b with an n-byte output.
  static QByteArray blake(QByteArrayView key, QByteArrayView data, qsizetype n);
  static crypto::Key32 publicKey(const crypto::Key32& seed);
  static QByteArray phoneId(const crypto::Key32& phonePublic);
  // None for a radio key that is not 32 bytes or gives an all-zero shared secret.
  static std::optional<crypto::Key32> pairKey(const crypto::Key32& phoneSecret, QByteArrayView radioPublic);
  static QByteArray proof(const crypto::Key32& pairKey, QByteArrayView label, QByteArrayView phoneNonce,
                          QByteArrayView radioNonce);
  static crypto::Key32 sessionKey(const crypto::Key32& pairKey, QByteArrayView phoneNonce,
                                  QByteArrayView radioNonce);

  // A session frame from the app to the radio.
  static QByteArray seal(const crypto::Key32& sessionKey, quint32 counter, QByteArrayView msg);
  // A session frame from the radio, or none.
  static std::optional<TalvFrame> unseal(const crypto::Key32& sessionKey, QByteArrayView frame);

  // An over-air packet, or none.
  static std::optional<TalvPacket> open(const TalvPack& pack, QByteArrayView packet);
  // The plaintext of a whole message, or none.
  static std::optional<QByteArray> text(const TalvPack& pack, QByteArrayView header, QByteArrayView content);

  // Same length and bytes, compared without an early exit.
  static bool same(QByteArrayView a, QByteArrayView b);
  // The little-endian number at offset; 0 when the four bytes are not all there.
  static quint32 u32(QByteArrayView bytes, qsizetype offset);
  static QByteArray le32(quint64 value);

  // A pack invitation, or none.
  static std::optional<TalvInvite> invite(const QString& text);
};

// Joins the parts of messages heard over the air. One per driver.
class TalvAssembler {
 public:
  static constexpr qsizetype kPart = 218;
  static constexpr qsizetype kMaxMessage = 1528;
  static constexpr int kMaxParts = 8;
  static constexpr qint64 kMaxAgeMinutes = 5;

  struct Entry {
    qint64 at = 0;  // app clock, ms
    int count = 0;
    QByteArray header;
    QMap<int, QByteArray> parts;
  };

  // The whole message once its last part is in; none while parts are missing or for a refused part.
  std::optional<TalvMessage> add(const QByteArray& header, const QByteArray& part);
  const QHash<QString, Entry>& entries() const { return _table; }

 private:
  QHash<QString, Entry> _table;
};

}  // namespace lk
