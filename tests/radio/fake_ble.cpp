/*
 * Holds simulated peripherals in a hash of shared pointers and answers the central's calls from
 * the flags, counters and callbacks stored in them. Failures surface as BleError; connection
 * changes surface as signals, emitted after the peripheral's own fields are updated. A peripheral
 * must be added before it can be found, and connected before discovery, subscription, reads,
 * writes or an MTU request succeed. Delays sleep on the app clock, so tests decide when a slow
 * operation ends.
 */
#include "radio/fake_ble.h"

#include "base/clock.h"

namespace lk::test {

FakeBle::FakeBle() {
  BleCentral::install(this);
}

FakeBle::~FakeBle() {
  BleCentral::install(nullptr);
}

FakePeripheral& FakeBle::add(FakePeripheral peripheral) {
  auto held = std::make_shared<FakePeripheral>(std::move(peripheral));
  // The hash stores pointers, so later insertions move those and not the peripheral; the returned
  // reference survives them.
  _devices.insert(held->id, held);
  return *held;
}

FakePeripheral* FakeBle::find(const QString& id) const {
  const auto it = _devices.constFind(id);
  return it == _devices.constEnd() ? nullptr : it->get();
}

void FakeBle::advertise(const QString& id, std::optional<int> rssi) {
  const FakePeripheral* p = find(id);
  if (!p || !_scanning) return;
  // An rssi passed in wins for this one report and leaves the stored value alone.
  BleDevice d{p->id, p->name, p->services, rssi ? rssi : p->rssi};
  if (!scanFilter.isEmpty() && !advertisesAny(d, scanFilter)) return;
  Q_EMIT found(d);
}

void FakeBle::drop(const QString& id) {
  FakePeripheral* p = find(id);
  if (!p || !p->connected) return;
  p->connected = false;
  // Subscriptions end with the connection: after a reconnect, notify() stays silent until
  // subscribe() is called again.
  p->subscribed.clear();
  Q_EMIT connectionChanged(id, false);
}

void FakeBle::notify(const QString& id, const QString& uuid, const QByteArray& value) {
  const FakePeripheral* p = find(id);
  if (!p || !p->connected || !p->subscribed.contains(uuid)) return;
  Q_EMIT notified(id, uuid, value);
}

QCoro::Task<bool> FakeBle::askPermission() {
  co_return permission;
}

void FakeBle::startScan(const QStringList& services) {
  if (refuseScan || !permission) throw BleError(QStringLiteral("bluetooth is off"));
  ++scans;
  scanFilter = services;
  _scanning = true;
  // Devices already in reach show up from the event loop, as a real search finds them.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // The loop runs over a copy because a slot on found may add a peripheral and change the
        // hash. advertise() checks _scanning again, so a scan stopped before this queued call runs
        // reports nothing.
        const auto all = _devices;
        for (const auto& p : all)
          advertise(p->id);
      },
      Qt::QueuedConnection);
}

void FakeBle::stopScan() {
  _scanning = false;
}

QCoro::Task<> FakeBle::connectTo(QString id, std::chrono::milliseconds limit) {
  // The shared pointer keeps the peripheral alive while the coroutine is suspended below.
  const std::shared_ptr<FakePeripheral> p = _devices.value(id);
  if (!p) throw BleError(QStringLiteral("no such device"));
  ++p->connects;
  if (p->refuseConnect) throw BleError(QStringLiteral("connection refused"));
  if (p->stallConnect) {
    co_await clock::sleep(limit);
    throw BleError(QStringLiteral("connection timed out"));
  }
  p->connected = true;
  Q_EMIT connectionChanged(id, true);
}

FakePeripheral& FakeBle::_connected(const QString& id) const {
  FakePeripheral* p = find(id);
  if (!p || !p->connected) throw BleError(QStringLiteral("not connected"));
  return *p;
}

QCoro::Task<> FakeBle::discover(QString id) {
  FakePeripheral& p = _connected(id);
  if (p.failDiscover) throw BleError(QStringLiteral("service discovery failed"));
  co_return;
}

QCoro::Task<> FakeBle::subscribe(QString id, BleChar chr) {
  FakePeripheral& p = _connected(id);
  if (p.failSubscribe) throw BleError(QStringLiteral("subscribe failed"));
  if (!p.subscribed.contains(chr.uuid)) p.subscribed.append(chr.uuid);
  co_return;
}

QCoro::Task<QByteArray> FakeBle::read(QString id, BleChar chr) {
  const std::shared_ptr<FakePeripheral> p = _devices.value(id);
  if (!p || !p->connected) throw BleError(QStringLiteral("not connected"));
  ++p->reads;
  // Counted before the sleep, so two overlapping reads raise the mark to 2.
  p->mostReadsAtOnce = std::max(p->mostReadsAtOnce, ++p->readsNow);
  if (p->readMs > 0) co_await clock::sleep(std::chrono::milliseconds(p->readMs));
  --p->readsNow;
  // A drop may have come during the sleep. The check follows the decrement so that readsNow stays
  // balanced when this throws.
  if (!p->connected) throw BleError(QStringLiteral("disconnected"));
  if (p->failReads > 0) {
    --p->failReads;
    throw BleError(QStringLiteral("read failed"));
  }
  co_return p->onRead ? p->onRead(chr.uuid) : QByteArray();
}

QCoro::Task<> FakeBle::write(QString id, BleChar chr, QByteArray value, bool withResponse) {
  const std::shared_ptr<FakePeripheral> p = _devices.value(id);
  if (!p || !p->connected) throw BleError(QStringLiteral("not connected"));
  if (p->writeMs > 0) co_await clock::sleep(std::chrono::milliseconds(p->writeMs));
  if (!p->connected) throw BleError(QStringLiteral("disconnected"));
  if (p->failWrites > 0) {
    --p->failWrites;
    throw BleError(QStringLiteral("write failed"));
  }
  // Recorded after the failure checks: writes and responses hold successful writes, index for
  // index.
  p->writes.append(value);
  p->responses.append(withResponse);
  if (p->onWrite) p->onWrite(chr.uuid, value, withResponse);
}

QCoro::Task<int> FakeBle::requestMtu(QString id, int wanted) {
  FakePeripheral& p = _connected(id);
  if (p.failMtu) throw BleError(QStringLiteral("mtu refused"));
  co_return std::min(wanted, p.mtu);
}

QCoro::Task<> FakeBle::disconnect(QString id) {
  FakePeripheral* p = find(id);
  if (!p) co_return;
  // Calls on an unconnected peripheral count too, but the signal needs a real change.
  ++p->disconnects;
  if (p->connected) {
    p->connected = false;
    p->subscribed.clear();
    Q_EMIT connectionChanged(id, false);
  }
}

bool FakeBle::isConnected(const QString& id) const {
  const FakePeripheral* p = find(id);
  return p && p->connected;
}

}  // namespace lk::test
