// The system central on Qt Bluetooth, in liblk_devices.so: App reaches it
// through BleCentral::current (radio/ble_central.cpp).

#include "radio/ble_central.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QCoreApplication>
#include <QHash>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QPointer>

#include <coroutine>
#include <memory>

#include "base/clock.h"

namespace lk {

namespace {

// How long requestMtu waits for the link to settle while the MTU still reads 23.
constexpr qint64 kMtuSettleMs = 1'500;
// Limits of the steps that take no limit from the caller.
constexpr qint64 kDiscoverMs = 20'000;
// Bounds one subscribe, read or confirmed write, counted from the moment the request is issued;
// the time _service needs to open the service comes on top.
constexpr qint64 kGattMs = 10'000;
// The ATT default: 3 bytes of it are header, which leaves 20 bytes for a value.
constexpr int kDefaultMtu = 23;

// One awaited outcome of Qt Bluetooth signals. The waiting coroutine is
// resumed from the event loop, never from inside the emitting Qt code.
struct Outcome {
  bool done = false;
  QString error;
  QByteArray value;
  std::coroutine_handle<> waiter;
  Clock::TimerId timer = 0;

  // The first result wins and later ones are ignored: when a connection reports an error and then
  // "disconnected", the caller sees the error. All fields are set before the waiter is queued, so
  // it wakes to a complete outcome.
  void finish(QString failure = {}, QByteArray result = {}) {
    if (done) return;
    done = true;
    error = std::move(failure);
    value = std::move(result);
    if (timer) clock::current().cancel(timer);
    timer = 0;
    // Taking the handle out of `waiter` means it is resumed at most once; with nobody waiting yet,
    // `done` lets a later Await pass without suspending.
    if (const auto h = std::exchange(waiter, {})) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
  }
};

// Trivial on purpose: GCC 12 may destroy awaiter temporaries twice.
struct Await {
  // A plain pointer is enough because settle keeps its shared_ptr in the coroutine frame for as
  // long as the wait lasts.
  Outcome* o;
  bool await_ready() const noexcept { return o->done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { o->waiter = h; }
  void await_resume() const noexcept {}
};

// Waits for the outcome, failing it with `timeout` after ms; throws its error.
QCoro::Task<QByteArray> settle(std::shared_ptr<Outcome> o, qint64 ms, QString timeout) {
  // An outcome that is already done needs no timer, and ms of 0 or less means waiting without a
  // limit.
  if (!o->done && ms > 0) {
    // The timer holds only a weak pointer, so it does not keep an outcome alive after its
    // operation is over.
    o->timer = clock::current().schedule(ms, nullptr, [weak = std::weak_ptr<Outcome>(o), timeout] {
      if (const auto held = weak.lock()) {
        // This timer has just fired, so its id is cleared first and finish does not try to cancel
        // it.
        held->timer = 0;
        held->finish(timeout);
      }
    });
  }
  co_await Await{o.get()};
  if (!o->error.isEmpty()) throw BleError(o->error);
  co_return o->value;
}

// Gives the lower-case form without braces that the rest of the radio code uses. BleLink compares
// notified UUIDs with ==, so another spelling here would make it miss its notifications.
QString uuidText(const QBluetoothUuid& uuid) {
  return uuid.toString(QUuid::WithoutBraces).toLower();
}

QBluetoothUuid uuidOf(const QString& text) {
  return QBluetoothUuid(QUuid::fromString(text));
}

// The central on Qt Bluetooth. Qt 6.4 has neither a permission API nor a scan
// filter nor an MTU request: permissions are granted, results are filtered
// here, and requestMtu reports the MTU the link settled on.
class SystemCentral : public BleCentral {
 public:
  explicit SystemCentral(QObject* parent) : BleCentral(parent) {}

  QCoro::Task<bool> askPermission() override { co_return true; }

  void startScan(const QStringList& services) override {
    // Only one agent exists at a time; a second startScan replaces the running search and its
    // filter.
    stopScan();
    _filter = services;
    _agent = new QBluetoothDeviceDiscoveryAgent(this);
    // A timeout of 0 makes the low energy search run until it is stopped.
    _agent->setLowEnergyDiscoveryTimeout(0);
    // Shared with the handler because that handler can still fire after this call has returned. An
    // error raised inside start() is seen through it right below.
    auto failed = std::make_shared<bool>(false);
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this,
                     [failed, this](QBluetoothDeviceDiscoveryAgent::Error) {
                       *failed = true;
                       if (_agent) _agent->stop();
                     });
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                     [this](const QBluetoothDeviceInfo& info) { _seen(info); });
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                     [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { _seen(info); });
    _agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    // With no adapter the error comes at once; later errors just end the search.
    if (*failed || _agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) {
      const QString why = _agent->errorString();
      stopScan();
      throw BleError(QStringLiteral("bluetooth search failed: ") + why);
    }
  }

  void stopScan() override {
    if (!_agent) return;
    QBluetoothDeviceDiscoveryAgent* agent = _agent;
    // The member is cleared before the agent is touched, so scanning() is already false and the
    // handlers see no agent. The agent is unhooked before stop() and deleted later, since this may
    // be running inside one of its own signals.
    _agent = nullptr;
    agent->disconnect(this);
    if (agent->isActive()) agent->stop();
    agent->deleteLater();
  }

  bool scanning() const override { return _agent && _agent->isActive(); }

  QCoro::Task<> connectTo(QString id, std::chrono::milliseconds limit) override {
    // Drops an earlier controller for the same device first, so _devices holds one controller for
    // an id.
    co_await disconnect(id);
    QBluetoothDeviceInfo info = _infos.value(id);
    // A device that no search has reported is built from its address text and marked as low
    // energy, so a remembered id can be connected without scanning again.
    if (!info.isValid()) {
      info = QBluetoothDeviceInfo(QBluetoothAddress(id), QString(), 0);
      info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
    }
    auto* ctl = QLowEnergyController::createCentral(info, this);
    if (!ctl) throw BleError(QStringLiteral("bluetooth unavailable"));
    Device& d = _devices[id];
    d.ctl = ctl;
    auto o = std::make_shared<Outcome>();
    QObject::connect(ctl, &QLowEnergyController::connected, ctl, [this, id, o] {
      o->finish();
      Q_EMIT connectionChanged(id, true);
    });
    QObject::connect(ctl, &QLowEnergyController::errorOccurred, ctl,
                     [ctl, o](QLowEnergyController::Error) { o->finish(ctl->errorString()); });
    // Serves two phases. While connecting it fails the pending outcome; once connected the outcome
    // is already done, and only the clean-up and the signal remain. Comparing the controller keeps
    // a late signal of a replaced one from removing its successor's entry.
    QObject::connect(ctl, &QLowEnergyController::disconnected, this, [this, id, ctl, o] {
      o->finish(QStringLiteral("disconnected"));
      const auto it = _devices.find(id);
      if (it == _devices.end() || it->ctl != ctl) return;
      _forget(id);
      Q_EMIT connectionChanged(id, false);
    });
    ctl->connectToDevice();
    // With no adapter the error is reported during the call.
    if (o->done && !o->error.isEmpty()) {
      const QString why = o->error;
      _forget(id);
      throw BleError(why);
    }
    try {
      co_await settle(o, qint64(limit.count()), QStringLiteral("bluetooth connection timed out"));
    } catch (...) {
      // A refused or timed-out attempt must leave no entry behind, or _controller would hand out a
      // controller that never connected.
      _forget(id);
      throw;
    }
  }

  QCoro::Task<> discover(QString id) override {
    // Throws at once when the device is not connected, so the wait below starts only with a live
    // controller.
    QLowEnergyController* ctl = _controller(id);
    auto o = std::make_shared<Outcome>();
    QObject::connect(ctl, &QLowEnergyController::discoveryFinished, ctl, [o] { o->finish(); });
    QObject::connect(ctl, &QLowEnergyController::errorOccurred, ctl,
                     [ctl, o](QLowEnergyController::Error) { o->finish(ctl->errorString()); });
    ctl->discoverServices();
    co_await settle(o, kDiscoverMs, QStringLiteral("service discovery timed out"));
  }

  QCoro::Task<> subscribe(QString id, BleChar chr) override {
    // Descriptors are known only after the service details were discovered, which _service takes
    // care of.
    QLowEnergyService* service = co_await _service(id, chr.service);
    const QLowEnergyCharacteristic c = _char(service, chr);
    const QLowEnergyDescriptor cccd =
        c.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
    if (!cccd.isValid()) throw BleError(QStringLiteral("characteristic does not notify"));
    auto o = std::make_shared<Outcome>();
    QObject::connect(service, &QLowEnergyService::descriptorWritten, service,
                     [o](const QLowEnergyDescriptor&, const QByteArray&) { o->finish(); });
    QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                     [o](QLowEnergyService::ServiceError) { o->finish(QStringLiteral("subscribe failed")); });
    // Writing this descriptor is what switches notifications on at the device. The values
    // themselves arrive through the characteristicChanged handler that _service installed.
    service->writeDescriptor(cccd, QLowEnergyCharacteristic::CCCDEnableNotification);
    co_await settle(o, kGattMs, QStringLiteral("subscribe timed out"));
  }

  QCoro::Task<QByteArray> read(QString id, BleChar chr) override {
    QLowEnergyService* service = co_await _service(id, chr.service);
    const QLowEnergyCharacteristic c = _char(service, chr);
    auto o = std::make_shared<Outcome>();
    const QBluetoothUuid uuid = c.uuid();
    QObject::connect(service, &QLowEnergyService::characteristicRead, service,
                     [o, uuid](const QLowEnergyCharacteristic& got, const QByteArray& value) {
                       // Reads of other characteristics of the same service arrive on this signal
                       // too, hence the UUID test. The empty first argument means success; the
                       // value may be empty, which BleLink takes as "nothing queued".
                       if (got.uuid() == uuid) o->finish({}, value);
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                     [o](QLowEnergyService::ServiceError) { o->finish(QStringLiteral("read failed")); });
    service->readCharacteristic(c);
    co_return co_await settle(o, kGattMs, QStringLiteral("read timed out"));
  }

  QCoro::Task<> write(QString id, BleChar chr, QByteArray value, bool withResponse) override {
    QLowEnergyService* service = co_await _service(id, chr.service);
    const QLowEnergyCharacteristic c = _char(service, chr);
    if (!withResponse) {
      // Nothing confirms such a write; a link that went away shows on the connection state.
      if (service->state() != QLowEnergyService::RemoteServiceDiscovered)
        throw BleError(QStringLiteral("write failed"));
      service->writeCharacteristic(c, value, QLowEnergyService::WriteWithoutResponse);
      co_return;
    }
    auto o = std::make_shared<Outcome>();
    const QBluetoothUuid uuid = c.uuid();
    QObject::connect(service, &QLowEnergyService::characteristicWritten, service,
                     [o, uuid](const QLowEnergyCharacteristic& got, const QByteArray&) {
                       if (got.uuid() == uuid) o->finish();
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                     [o](QLowEnergyService::ServiceError) { o->finish(QStringLiteral("write failed")); });
    service->writeCharacteristic(c, value, QLowEnergyService::WriteWithResponse);
    co_await settle(o, kGattMs, QStringLiteral("write timed out"));
  }

  QCoro::Task<int> requestMtu(QString id, int wanted) override {
    Q_UNUSED(wanted);
    QLowEnergyController* ctl = _controller(id);
    // A link already above the default answers at once, say with 247. One still at 23 waits up to
    // 1500 ms for a change and then reports whatever is in force, so running into the limit is no
    // failure here.
    if (ctl->mtu() <= kDefaultMtu) {
      // The stack negotiates on its own; give it a moment.
      auto o = std::make_shared<Outcome>();
      QObject::connect(ctl, &QLowEnergyController::mtuChanged, ctl, [o](int) { o->finish(); });
      try {
        co_await settle(o, kMtuSettleMs, QStringLiteral("mtu"));
      } catch (const BleError&) {
        // Still the default: that is the answer.
      }
      // Looked up again because the device may have gone during the wait; this throws "not
      // connected" instead of using an old pointer.
      ctl = _controller(id);
    }
    co_return ctl->mtu();
  }

  QCoro::Task<> disconnect(QString id) override {
    const auto it = _devices.find(id);
    if (it == _devices.end()) co_return;
    // Copied out because _forget erases the entry behind `it`. _forget only schedules the
    // controller's deletion, so it can still be told to leave the device below.
    QPointer<QLowEnergyController> ctl = it->ctl;
    _forget(id);
    if (ctl) {
      ctl->disconnect();
      ctl->disconnectFromDevice();
      ctl->deleteLater();
    }
    co_return;
  }

  bool isConnected(const QString& id) const override {
    const auto it = _devices.constFind(id);
    // The states during and after service discovery rank above ConnectedState, so they count as
    // connected as well.
    return it != _devices.constEnd() && it->ctl && it->ctl->state() >= QLowEnergyController::ConnectedState;
  }

 private:
  // Both kinds of object are owned through their Qt parents, the services by their controller, so
  // the entries are QPointers that turn null when an object goes. `services` is keyed by
  // lower-case UUID text.
  struct Device {
    QPointer<QLowEnergyController> ctl;
    QHash<QString, QPointer<QLowEnergyService>> services;
  };

  void _seen(const QBluetoothDeviceInfo& info) {
    if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
    BleDevice d;
    // Some platforms hide the Bluetooth address; there the device UUID serves as the id.
    d.id = info.address().isNull() ? info.deviceUuid().toString(QUuid::WithoutBraces)
                                   : info.address().toString();
    d.name = info.name();
    for (const QBluetoothUuid& u : info.serviceUuids())
      d.services.append(uuidText(u));
    // Qt reports 0 when it has no signal strength, so `rssi` stays unset rather than showing a
    // perfect signal.
    if (info.rssi() != 0) d.rssi = info.rssi();
    // Filtering comes before the insert, so _infos holds only devices that were also announced
    // through found().
    if (!_filter.isEmpty() && !advertisesAny(d, _filter)) return;
    _infos.insert(d.id, info);
    Q_EMIT found(d);
  }

  void _forget(const QString& id) {
    const auto it = _devices.find(id);
    if (it == _devices.end()) return;
    // Objects are deleted later, not at once, because this also runs inside the controller's own
    // disconnected signal. Cutting the controller's connections to this object keeps it from
    // reporting once its entry is gone.
    for (const auto& s : std::as_const(it->services)) {
      if (s) s->deleteLater();
    }
    if (it->ctl) {
      it->ctl->disconnect(this);
      it->ctl->deleteLater();
    }
    _devices.erase(it);
  }

  // The one gate to a controller: an unknown id and a controller that was destroyed meanwhile both
  // give "not connected".
  QLowEnergyController* _controller(const QString& id) const {
    const auto it = _devices.constFind(id);
    if (it == _devices.constEnd() || !it->ctl) throw BleError(QStringLiteral("not connected"));
    return it->ctl;
  }

  QCoro::Task<QLowEnergyService*> _service(QString id, QString uuid) {
    QLowEnergyController* ctl = _controller(id);
    const QString key = uuid.toLower();
    // A service object is made once per connection and reused. That also keeps the notified()
    // connection below single, so a value is not emitted twice.
    if (const QPointer<QLowEnergyService> known = _devices[id].services.value(key)) co_return known.data();
    QLowEnergyService* service = ctl->createServiceObject(uuidOf(key), ctl);
    if (!service) throw BleError(QStringLiteral("no such service"));
    _devices[id].services.insert(key, service);
    QObject::connect(service, &QLowEnergyService::characteristicChanged, this,
                     [this, id](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                       Q_EMIT notified(id, uuidText(c.uuid()), value);
                     });
    // Characteristics and descriptors can be looked up only after discoverDetails has finished, so
    // a fresh service waits here before it is handed out.
    if (service->state() != QLowEnergyService::RemoteServiceDiscovered) {
      auto o = std::make_shared<Outcome>();
      QObject::connect(service, &QLowEnergyService::stateChanged, service,
                       [o](QLowEnergyService::ServiceState s) {
                         if (s == QLowEnergyService::RemoteServiceDiscovered) o->finish();
                       });
      QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                       [o](QLowEnergyService::ServiceError) { o->finish(QStringLiteral("service failed")); });
      service->discoverDetails();
      co_await settle(o, kDiscoverMs, QStringLiteral("service details timed out"));
    }
    co_return service;
  }

  static QLowEnergyCharacteristic _char(QLowEnergyService* service, const BleChar& chr) {
    const QLowEnergyCharacteristic c = service->characteristic(uuidOf(chr.uuid.toLower()));
    if (!c.isValid()) throw BleError(QStringLiteral("no such characteristic"));
    return c;
  }

  // Null means that no search is running.
  QPointer<QBluetoothDeviceDiscoveryAgent> _agent;
  QStringList _filter;
  // Kept after a search ends, so that connectTo can use the full scan result instead of a bare
  // address.
  QHash<QString, QBluetoothDeviceInfo> _infos;
  QHash<QString, Device> _devices;
};

}  // namespace

}  // namespace lk

// The export App resolves: the system central, owned by `parent`.
extern "C" __attribute__((visibility("default"))) lk::BleCentral* lk_devices_make_central(QObject* parent) {
  return new lk::SystemCentral(parent);
}
