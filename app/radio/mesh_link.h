#pragma once
// Meshtastic radios: the Bluetooth link that carries whole client-protocol
// frames, the detection of a Bluetooth radio's firmware, the small
// protocol-buffer writer and reader, and the driver MeshRadio.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

#include "radio/ble_central.h"
#include "radio/radio.h"
#include "radio/radio_wait.h"

namespace lk {

class Timer;

// The Meshtastic client service over Bluetooth LE.
namespace meshtastic {
inline const QString kService = QStringLiteral("6ba1b218-15a8-461f-9fa8-5dcae273eafd");
inline const QString kToRadio = QStringLiteral("f75c76d2-129e-4dad-a1dd-7866124401e7");
inline const QString kFromRadio = QStringLiteral("2c55e69e-4993-11ed-b878-0242ac120002");
inline const QString kFromNum = QStringLiteral("ed9da18c-a800-4f66-a670-aa7547e34453");
}  // namespace meshtastic

// The services radio detection knows besides Meshtastic's.
namespace radio_services {
inline const QString kTalv = QStringLiteral("6e3a0001-e1a5-4f27-a9e6-3f7a2e640001");
inline const QString kNordicUart = QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
}  // namespace radio_services

// A MeshLink over Bluetooth LE: writes go to ToRadio, and every FromNum
// notification or write drains FromRadio, one read loop at a time.
class BleLink : public QObject, public MeshLink {
  Q_OBJECT
 public:
  static constexpr qint64 kConnectMs = 25'000;

  // Connects and subscribes; throws the Bluetooth service's error.
  static QCoro::Task<std::unique_ptr<BleLink>> open(QString id);
  static QCoro::Task<std::unique_ptr<BleLink>> open(QString id, BleCentral& central);
  ~BleLink() override;

  QCoro::AsyncGenerator<QByteArray> incoming() override { return _incoming.stream(); }
  QCoro::Task<> send(QByteArray frame) override;
  QCoro::Task<> close() override;

  const QString& id() const { return _id; }
  bool ended() const { return _ended; }

 private:
  BleLink(BleCentral& central, QString id);
  void _drain();
  static QCoro::Task<> _drainLoop(QPointer<BleLink> self);
  void _end();

  QPointer<BleCentral> _central;
  QString _id;
  FrameStream _incoming;
  QMetaObject::Connection _fromNum;
  QMetaObject::Connection _state;
  bool _draining = false;
  bool _again = false;
  bool _ended = false;
  bool _closing = false;
};

// Which radio system a scanned Bluetooth device runs.
class RadioFirmware {
 public:
  static inline const QString kTalv = QStringLiteral("talv");
  static inline const QString kMeshtastic = QStringLiteral("meshtastic");
  static inline const QString kMeshCore = QStringLiteral("meshcore");

  static QString of(const BleDevice& device);
  static bool isRadio(const BleDevice& device);
};

// A protocol-buffer message that cannot be read.
class PbError : public std::runtime_error {
 public:
  PbError() : std::runtime_error("protobuf") {}
};

// The few protocol-buffer shapes the Meshtastic client API needs.
class Pb {
 public:
  using Value = std::variant<quint64, QByteArray>;
  using Fields = QMap<quint64, QList<Value>>;

  Pb& varint(quint64 field, quint64 value);
  Pb& bytes(quint64 field, QByteArrayView value);
  // Key field·8 + 5, then 4 little-endian bytes.
  Pb& fixed32(quint64 field, quint32 value);
  QByteArray done() const { return _out; }

  // Fields by number, values in order; throws PbError.
  static Fields read(QByteArrayView bytes);
  // The field's last value when it is an integer, else 0.
  static quint64 num(const Fields& fields, quint64 field);
  // The field's last value when it is bytes, else none.
  static std::optional<QByteArray> sub(const Fields& fields, quint64 field);

 private:
  void _v(quint64 value);
  QByteArray _out;
};

// The driver of radios with Meshtastic firmware, over a MeshLink.
class MeshRadio : public QObject, public CountingDriver {
  Q_OBJECT
 public:
  static constexpr quint64 kWantConfigId = 69420;
  static constexpr qint64 kStartMs = 45'000;
  static constexpr qint64 kChannelSettleMs = 800;
  static constexpr qint64 kHeartbeatMs = 240'000;
  static constexpr qint64 kQueueWaitMs = 8'000;
  static constexpr qint64 kRetryGapMs = 4'000;
  static constexpr int kTries = 6;
  static constexpr qsizetype kMaxFrame = 224;
  static constexpr quint32 kBroadcast = 0xFFFFFFFF;
  static constexpr quint32 kMaxPacketId = 0x7FFFFFFE;
  static constexpr int kHopLimit = 3;
  static constexpr int kPortText = 1;
  static constexpr int kPortRouting = 5;
  static constexpr int kPortAdmin = 6;
  static constexpr int kPortApp = 256;
  static constexpr int kRoleDisabled = 0;
  static constexpr int kRoleSecondary = 2;
  static inline const QString kRingText = QStringLiteral("\u2709 Larkspur");

  struct ChannelRecord {
    int index = 0;
    QString name;
    QByteArray psk;
    int role = 0;
  };

  explicit MeshRadio(std::unique_ptr<MeshLink> link, QObject* parent = nullptr);
  ~MeshRadio() override;

  QCoro::Task<> start(QString channel, QByteArray psk) override;
  QCoro::Task<bool> send(QByteArray frame) override;
  QCoro::Task<bool> ring(qint64 node) override;
  QCoro::Task<> close() override;

  int channel() const { return _channel; }
  const QList<ChannelRecord>& channels() const { return _channels; }
  bool closed() const { return _closed; }
  // Own packets whose relay has not been heard yet.
  const QSet<quint32>& mine() const { return _mine; }

  // ToRadio frames.
  static QByteArray wantConfig();
  static QByteArray heartbeat();
  static QByteArray packet(int channel, QByteArrayView payload, int portnum, quint32 to, quint32 id);

 private:
  static QCoro::Task<> _listen(QPointer<MeshRadio> self, std::shared_ptr<bool> subscribed);
  void _from(const QByteArray& frame);
  QCoro::Task<bool> _packet(int channel, QByteArray payload, int portnum, quint32 to, bool mine = false);
  QCoro::Task<> _pause(qint64 ms);
  void _gone();
  void _stopHeartbeat();
  // Answers every wait at once: pending packets false, pauses over.
  void _wakeAll();
  quint32 _newId();

  std::unique_ptr<MeshLink> _link;
  int _channel = -1;
  QList<ChannelRecord> _channels;
  QHash<quint32, Completion> _pending;
  QSet<quint32> _mine;
  QList<Completion> _pauses;
  std::shared_ptr<bool> _subscribed;
  std::optional<Completion> _started;
  Timer* _heartbeat = nullptr;
  bool _closed = false;
  bool _goneOnce = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace lk
