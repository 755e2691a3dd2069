#pragma once
// The Bluetooth LE central role the radio drivers and the radio page use:
// scanning with signal strength, connecting with a limit, the connection
// state and notified values as signals, reads, writes with and without
// response, and the MTU. Devices are named by their address text, services
// and characteristics by lower-case UUID texts.
//
// The process has one current central: the system's (Qt Bluetooth) unless a
// test installs another.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace lk {

// A failure of the Bluetooth service: no adapter, a refused or timed-out
// connection, a missing characteristic, a failed read or write.
class BleError : public std::runtime_error {
 public:
  explicit BleError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

// One scan result.
struct BleDevice {
  QString id;
  QString name;          // may be empty
  QStringList services;  // advertised service UUIDs, as the device spells them
  std::optional<int> rssi;
};

// A characteristic of a service.
struct BleChar {
  QString service;
  QString uuid;
};

class BleCentral : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~BleCentral() override = default;

  // The central in use: the installed one, else the system's.
  static BleCentral& current();
  // Installs a replacement (nullptr restores the system central). The caller keeps ownership.
  static void install(BleCentral* central);

  // Asks for the Bluetooth permissions; true when granted.
  virtual QCoro::Task<bool> askPermission() = 0;
  // Starts a search. Devices advertising one of `services` (all devices when empty) arrive on
  // found(), a device again whenever it is seen again. Throws BleError when no search can start.
  virtual void startScan(const QStringList& services) = 0;
  // Ends a search; never throws.
  virtual void stopScan() = 0;
  virtual bool scanning() const = 0;

  // Connects within `limit`; throws BleError on refusal or time-out.
  virtual QCoro::Task<> connectTo(QString id, std::chrono::milliseconds limit) = 0;
  // Discovers the services of a connected device.
  virtual QCoro::Task<> discover(QString id) = 0;
  // Switches notifications of a characteristic on; values then arrive on notified().
  virtual QCoro::Task<> subscribe(QString id, BleChar chr) = 0;
  virtual QCoro::Task<QByteArray> read(QString id, BleChar chr) = 0;
  virtual QCoro::Task<> write(QString id, BleChar chr, QByteArray value, bool withResponse) = 0;
  // Asks for an MTU and gives the one in force.
  virtual QCoro::Task<int> requestMtu(QString id, int wanted) = 0;
  virtual QCoro::Task<> disconnect(QString id) = 0;
  virtual bool isConnected(const QString& id) const = 0;

  // Whether a scan result advertises one of the services (case does not matter).
  static bool advertisesAny(const BleDevice& device, const QStringList& services);

 Q_SIGNALS:
  void found(const lk::BleDevice& device);
  // True while connected; false once the device went away or was disconnected.
  void connectionChanged(const QString& id, bool connected);
  void notified(const QString& id, const QString& uuid, const QByteArray& value);
};

}  // namespace lk

Q_DECLARE_METATYPE(lk::BleDevice)
