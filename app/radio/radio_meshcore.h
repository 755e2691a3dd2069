#pragma once
// MeshCore radios: the companion protocol over the Nordic UART service
// (MeshCoreWire), the joining of channel-datagram pieces (MeshCorePieces) and
// the driver MeshCoreRadio, which keeps a channel slot of its own for the
// community and sends each app frame as one or two datagrams.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "radio/ble_central.h"
#include "radio/mesh_link.h"
#include "radio/radio.h"
#include "radio/radio_wait.h"

namespace lk {

namespace meshcore {
// The Nordic UART service.
inline const QString& kService = radio_services::kNordicUart;
// Commands, written with response.
inline const QString kRx = QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
// Answers and pushes, notified.
inline const QString kTx = QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e");
}  // namespace meshcore

// Command builders and answer readers of the companion protocol.
class MeshCoreWire {
 public:
  // Command codes.
  static constexpr quint8 kAppStart = 1;
  static constexpr quint8 kSetTime = 6;
  static constexpr quint8 kNextMessage = 10;
  static constexpr quint8 kDeviceQuery = 22;
  static constexpr quint8 kGetChannel = 31;
  static constexpr quint8 kSetChannel = 32;
  static constexpr quint8 kDatagram = 62;
  // Answer codes.
  static constexpr quint8 kOk = 0;
  static constexpr quint8 kError = 1;
  static constexpr quint8 kStarted = 5;
  static constexpr quint8 kSent = 6;
  static constexpr quint8 kNothingLeft = 10;
  static constexpr quint8 kDeviceInfo = 13;
  static constexpr quint8 kChannelInfo = 18;
  static constexpr quint8 kChannelData = 27;
  // Pushes.
  static constexpr quint8 kFirstPush = 0x80;
  static constexpr quint8 kMessagesWaiting = 0x83;

  static constexpr quint16 kAppType = 0xFFA7;
  static constexpr int kNameBytes = 32;
  static constexpr int kSecretBytes = 16;
  static constexpr qsizetype kChannelAnswer = 50;
  static constexpr qsizetype kStartAnswer = 58;
  static constexpr qsizetype kHeardHeader = 9;
  static constexpr qsizetype kPieceHeader = 4;
  static constexpr qsizetype kSlice = 161;
  static inline const QByteArray kAppName = QByteArrayLiteral("Larkspur");
  static inline const QByteArray kSecretLabel = QByteArrayLiteral("Quillet Harrowmere gantry");

  struct Channel {
    int slot = 0;
    QString name;
    QByteArray secret;  // 16 bytes
  };
  struct Heard {
    int slot = 0;
    QByteArray data;
    quint16 type = 0;
  };

  static QByteArray query();
  static QByteArray start();
  static QByteArray time(qint64 unixSeconds);
  static QByteArray getChannel(int slot);
  static QByteArray putChannel(int slot, const QString& name, const QByteArray& secret);
  static QByteArray datagram(int slot, QByteArrayView data);
  static QByteArray next();

  // A get-channel answer, or none.
  static std::optional<Channel> channel(QByteArrayView answer);
  // A received channel datagram (answer 27), or none.
  static std::optional<Heard> heard(QByteArrayView answer);
  // The community channel's secret on the radio: 16 bytes.
  static QByteArray secret(QByteArrayView key);
  // The frame in pieces of at most 161 bytes, each with the id, index and count.
  static QList<QByteArray> pieces(QByteArrayView frame, quint16 id);
};

// Joins the pieces of received frames; incomplete ones go after 3 whole minutes.
class MeshCorePieces {
 public:
  static constexpr int kMaxPieces = 4;
  static constexpr qint64 kKeepMinutes = 3;

  // The whole frame when this piece completes one.
  std::optional<QByteArray> add(QByteArrayView piece);
  int waiting() const { return int(_entries.size()); }

 private:
  struct Entry {
    qint64 first = 0;
    int count = 0;
    QMap<int, QByteArray> slices;
  };
  QMap<quint32, Entry> _entries;
};

// The driver of radios with MeshCore firmware, over the Bluetooth central.
class MeshCoreRadio : public QObject, public CountingDriver {
  Q_OBJECT
 public:
  static constexpr qint64 kConnectMs = 25'000;
  static constexpr qint64 kAskMs = 6'000;
  static constexpr qint64 kSetChannelMs = 8'000;
  static constexpr qint64 kRetryGapMs = 3'000;
  static constexpr int kTries = 5;
  static constexpr qsizetype kMaxFrame = 224;
  static constexpr quint8 kHello = 0xB5;
  static inline const QString kDefaultName = QStringLiteral("MeshCore");

  explicit MeshCoreRadio(QString id, QObject* parent = nullptr);
  MeshCoreRadio(QString id, BleCentral& central, QObject* parent = nullptr);
  ~MeshCoreRadio() override;

  QCoro::Task<> start(QString channel, QByteArray psk) override;
  QCoro::Task<bool> send(QByteArray frame) override;
  QCoro::Task<bool> ring(qint64) override { co_return false; }
  QCoro::Task<> close() override;

  const QString& id() const { return _id; }
  int channel() const { return _channel; }
  bool closed() const { return _closed; }
  bool draining() const { return _draining; }

  // One request in the chain: its answer, RadioError "the radio does not answer" on a
  // time-out, a failed write or a closed driver.
  QCoro::Task<QByteArray> _ask(QByteArray command, qint64 wait = kAskMs);

 private:
  // The request that waits for its answer now.
  struct Asking {
    std::function<bool(const QByteArray&)> takes;
    QByteArray answer;
    Completion done;
  };

  void _frame(const QByteArray& message);
  void _answer(const QByteArray& message);
  void _heard(const QByteArray& answer);
  void _drain();
  static QCoro::Task<> _drainLoop(QPointer<MeshCoreRadio> self);
  QCoro::Task<> _pause(qint64 ms);
  void _gone();
  void _unsubscribe();
  void _wakeAll();
  quint16 _newId();

  QPointer<BleCentral> _central;
  QString _id;
  MeshCorePieces _pieces;
  QMetaObject::Connection _notified;
  QMetaObject::Connection _state;
  Completion _chain;
  std::shared_ptr<Asking> _asking;
  QList<Completion> _pauses;
  int _channel = -1;
  bool _closed = false;
  bool _draining = false;
  bool _again = false;
  bool _goneOnce = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace lk
