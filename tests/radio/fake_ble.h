#pragma once
// A fake Bluetooth LE central with simulated peripherals, for the radio
// drivers' tests: scripted scans, refused and stalled connections, drops,
// failing reads and writes, reads that take time on the app clock, and a
// record of what the drivers did. It installs itself as the current central
// for its lifetime.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "radio/ble_central.h"

namespace lk::test {

struct FakePeripheral {
  QString id;
  QString name;
  QStringList services;
  std::optional<int> rssi;

  // GATT behaviour, by characteristic UUID (lower-case).
  std::function<QByteArray(const QString& uuid)> onRead;
  std::function<void(const QString& uuid, const QByteArray& value, bool withResponse)> onWrite;

  bool refuseConnect = false;  // connecting fails at once
  bool stallConnect = false;   // connecting never answers: the caller's limit ends it
  bool failDiscover = false;
  bool failSubscribe = false;
  int failReads = 0;   // the next reads that fail
  int failWrites = 0;  // the next writes that fail
  qint64 readMs = 0;   // each read takes this long on the app clock
  qint64 writeMs = 0;
  int mtu = 247;
  bool failMtu = false;

  // What happened.
  bool connected = false;
  int connects = 0;
  int disconnects = 0;
  int reads = 0;
  int readsNow = 0;
  int mostReadsAtOnce = 0;
  QList<QByteArray> writes;
  QList<bool> responses;  // with response, per write
  QStringList subscribed;
};

class FakeBle : public BleCentral {
  Q_OBJECT
 public:
  FakeBle();
  ~FakeBle() override;

  // Adds a peripheral (replacing one of the same id); the reference stays valid.
  FakePeripheral& add(FakePeripheral peripheral);
  FakePeripheral* find(const QString& id) const;

  // Shows a device to a running scan, as often as called (another rssi, say).
  void advertise(const QString& id, std::optional<int> rssi = std::nullopt);
  // The device goes away: connection state false.
  void drop(const QString& id);
  // A notification of a subscribed characteristic.
  void notify(const QString& id, const QString& uuid, const QByteArray& value = QByteArray(1, '\x01'));

  bool permission = true;
  bool refuseScan = false;
  QStringList scanFilter;
  int scans = 0;

  QCoro::Task<bool> askPermission() override;
  void startScan(const QStringList& services) override;
  void stopScan() override;
  bool scanning() const override { return _scanning; }
  QCoro::Task<> connectTo(QString id, std::chrono::milliseconds limit) override;
  QCoro::Task<> discover(QString id) override;
  QCoro::Task<> subscribe(QString id, BleChar chr) override;
  QCoro::Task<QByteArray> read(QString id, BleChar chr) override;
  QCoro::Task<> write(QString id, BleChar chr, QByteArray value, bool withResponse) override;
  QCoro::Task<int> requestMtu(QString id, int wanted) override;
  QCoro::Task<> disconnect(QString id) override;
  bool isConnected(const QString& id) const override;

 private:
  FakePeripheral& _connected(const QString& id) const;
  QHash<QString, std::shared_ptr<FakePeripheral>> _devices;
  bool _scanning = false;
};

}  // namespace lk::test
