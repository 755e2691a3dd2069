#pragma once
// The driver of TALV radios over Bluetooth LE: it pairs the app with the
// radio once, opens a sealed session, checks that the radio is in the pack
// of the stored invitation, hands the app's frames to the radio as message
// content and opens the over-air packets the radio passes on.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

#include "base/crypto.h"
#include "radio/ble_central.h"
#include "radio/radio.h"
#include "radio/radio_wait.h"
#include "radio/talv_wire.h"

namespace lk {

class AppState;

class TalvRadio : public QObject, public CountingDriver {
  Q_OBJECT
 public:
  static constexpr qint64 kConnectMs = 20'000;
  static constexpr int kWantMtu = 247;
  static constexpr int kMinMtu = 183;
  static constexpr qint64 kAnswerMs = 8'000;
  static constexpr qint64 kAckMs = 12'000;
  static constexpr qint64 kPieceGapMs = 40;
  static constexpr qsizetype kMaxFrame = 224;
  static constexpr qsizetype kMaxOneShot = 157;  // content in one command 35
  static constexpr qsizetype kPiece = 150;       // content bytes per command 36
  static constexpr int kMaxWaitingPackets = 8;

  // Commands, app to radio.
  static constexpr char kPair = 1;
  static constexpr char kSession = 3;
  static constexpr char kProve = 5;
  static constexpr char kTime = 50;
  static constexpr char kStatus = 32;
  static constexpr char kJoin = 37;
  static constexpr char kContent = 35;
  static constexpr char kContentPiece = 36;
  // Sealed messages, radio to app.
  static constexpr char kStatusAnswer = 0x40;
  static constexpr char kAck = 0x41;
  static constexpr char kHeard = 0x42;
  static constexpr char kPassedOn = 0x44;

  static inline const QString kService = QStringLiteral("6e3a0001-e1a5-4f27-a9e6-3f7a2e640001");
  static inline const QString kCommand = QStringLiteral("6e3a0002-e1a5-4f27-a9e6-3f7a2e640001");
  static inline const QString kAnswer = QStringLiteral("6e3a0003-e1a5-4f27-a9e6-3f7a2e640001");

  // Radio secret items.
  static inline const QString kPhoneItem = QStringLiteral("talv.phone");
  static inline const QString kPairItem = QStringLiteral("talv.pair.");
  static inline const QString kPackItem = QStringLiteral("talv.pack");

  static inline const QString kNoRoom = QStringLiteral("this radio has no room for another phone");
  static inline const QString kHoldButton = QStringLiteral("hold the button of the radio");
  static inline const QString kNoInvite = QStringLiteral("enter the invitation of the TALV pack");
  static inline const QString kOtherPack = QStringLiteral("the invitation is of another TALV pack");
  static inline const QString kNoPack = QStringLiteral("the radio is in no TALV pack");

  // Uses the current Bluetooth central unless one is given.
  TalvRadio(QString id, AppState& app, QObject* parent = nullptr);
  TalvRadio(QString id, AppState& app, BleCentral& central, QObject* parent = nullptr);
  ~TalvRadio() override;

  // Puts the "talv" driver into a radio manager's table.
  static void install(FlockRadio& radio, AppState& app);

  // The channel and key are not used: a TALV radio talks only within its pack.
  QCoro::Task<> start(QString channel, QByteArray psk) override;
  QCoro::Task<bool> send(QByteArray frame) override;
  QCoro::Task<bool> ring(qint64 node) override;
  QCoro::Task<> close() override;

  bool closed() const { return _closed; }
  const std::optional<TalvPack>& pack() const { return _pack; }
  // Heard packets still missing pieces.
  int waitingPackets() const { return int(_pieces.size()); }
  const TalvAssembler& assembler() const { return _assembler; }

  static QString _hex(QByteArrayView bytes);
  // Pairs of hexadecimal digits; a single trailing digit is ignored. None for another character.
  static std::optional<QByteArray> _unhex(const QString& text);
  static QByteArray _random(qsizetype size);

 private:
  // Benchmarks reach the receiving step directly.
  friend struct TalvRadioPeer;

  struct Pieces {
    QMap<int, QByteArray> parts;
    int total = 0;
    quint64 made = 0;
  };

  QCoro::Task<> _write(QByteArray bytes);
  QCoro::Task<QByteArray> _ask(QByteArray request);
  QCoro::Task<> _send(QByteArray msg);
  void _frame(const QByteArray& value);
  void _heard(quint32 key, int total, int offset, QByteArray bytes);
  QCoro::Task<bool> _put(QByteArray frame);
  void _gone();
  void _unsubscribe();
  // A stored 32-byte value of a radio secret item, or none.
  QCoro::Task<std::optional<QByteArray>> _stored(QString item);
  void _check(const std::shared_ptr<bool>& alive) const;

  QString _id;
  AppState& _app;
  // The plain-answer stream: the waiting request and what answered it.
  std::optional<Completion> _plainWait;
  QByteArray _plain;
  TalvAssembler _assembler;
  QHash<quint32, Pieces> _pieces;
  quint64 _piecesMade = 0;
  QSet<quint32> _passedOn;
  QHash<int, Completion> _acks;
  std::optional<Completion> _statusWait;
  QByteArray _status;
  QMetaObject::Connection _notified;
  QMetaObject::Connection _state;
  std::optional<crypto::Key32> _sessionKey;
  std::optional<TalvPack> _pack;
  quint32 _sendCounter = 0;
  qint64 _lastReceived = -1;
  bool _closed = false;
  bool _goneOnce = false;
  // The send chain: one frame in flight, the others waiting their turn in order.
  bool _sending = false;
  QList<Completion> _turns;

  QPointer<BleCentral> _central;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace lk
