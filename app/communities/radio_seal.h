#pragma once
// The app's own radio frames: message bodies, per-device sealing, slicing
// into frames of at most 224 bytes, acknowledgements. Stateless.
//
//   data  kind (B1 text, B3 photo, B4 voice) | index·16 + count | hint (4) | id (12) | slice (≤ 206)
//   ack   B2 | id (12) | code (8)
//   hello B5 | flags | device tag (8)

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

struct RadioText {
  qint64 chat = 0;
  qint64 reply = 0;
  QString text;
  qint64 ms = 0;
};

struct RadioPhoto {
  qint64 chat = 0;
  QByteArray image;
  qint64 reply = 0;
  QString caption;
  qint64 ms = 0;
};

struct RadioVoice {
  qint64 chat = 0;
  qint64 reply = 0;
  QByteArray codec2;
  qint64 ms = 0;
};

class RadioSeal {
 public:
  static constexpr quint8 kText = 0xB1;
  static constexpr quint8 kAck = 0xB2;
  static constexpr quint8 kPhoto = 0xB3;
  static constexpr quint8 kVoice = 0xB4;
  static constexpr quint8 kHello = 0xB5;
  static constexpr qsizetype kHead = 18;
  static constexpr qsizetype kSlice = 206;
  static constexpr qsizetype kMaxFrame = kHead + kSlice;  // 224
  static constexpr qsizetype kIdSize = 12;
  static constexpr qsizetype kTagSize = 16;
  static constexpr qsizetype kAckSize = 21;
  static constexpr qsizetype kHelloSize = 10;
  static constexpr int kMaxTextFrames = 4;
  static constexpr int kMaxFrames = 15;
  static constexpr qsizetype kPhotoRoom = 3054;
  static inline const QByteArray kFrameSalt = QByteArrayLiteral("pellow-harbinth-cord-w2");
  static inline const QByteArray kHintPrefix = QByteArrayLiteral("sorrel-quinta-dawmer-pike-x9");

  static QByteArray body(qint64 chat, qint64 reply, const QString& text, qint64 ms);
  static QByteArray photoBody(const QString& caption, qint64 chat, const QByteArray& image, qint64 reply,
                              qint64 ms);
  static QByteArray voiceBody(qint64 chat, qint64 reply, const QByteArray& codec2, qint64 ms);

  // The frames for one recipient device, or none for a wrong id or a body too large for the kind.
  static QCoro::Task<std::optional<QList<QByteArray>>> frames(QByteArray body, QByteArray id,
                                                              QByteArray secret, QByteArray recipient,
                                                              QByteArray own, quint8 kind);
  // The body, or none.
  static QCoro::Task<std::optional<QByteArray>> open(QByteArray id, QByteArray secret, QByteArray own,
                                                     QByteArray payload, QByteArray sender);

  static std::optional<RadioText> parse(QByteArrayView body);
  static std::optional<RadioPhoto> parsePhoto(QByteArrayView body);
  static std::optional<RadioVoice> parseVoice(QByteArrayView body);

  static QByteArray hint(QByteArrayView secret, QByteArrayView recipient, QByteArrayView id);
  // B2 | id | code; own is the acknowledging device.
  static QCoro::Task<QByteArray> ackFrame(QByteArray id, QByteArray secret, QByteArray own,
                                          QByteArray sender);
  // own is the message's sender.
  static QCoro::Task<bool> ackOk(QByteArray id, QByteArray code, QByteArray secret, QByteArray acker,
                                 QByteArray own);
  static qsizetype photoRoom(const QString& caption);

  // The synchronous forms the tasks above wrap.
  static std::optional<QList<QByteArray>> framesNow(const QByteArray& body, const QByteArray& id,
                                                    const QByteArray& secret, const QByteArray& recipient,
                                                    const QByteArray& own, quint8 kind);
  static std::optional<QByteArray> openNow(const QByteArray& id, const QByteArray& secret,
                                           const QByteArray& own, const QByteArray& payload,
                                           const QByteArray& sender);
  static QByteArray ackCode(const QByteArray& id, const QByteArray& secret, const QByteArray& sender,
                            const QByteArray& acker);
  static QByteArray frameKey(const QByteArray& secret, const QByteArray& sender, const QByteArray& recipient);
};

}  // namespace lk
