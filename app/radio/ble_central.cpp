/*
 * Chooses the process's current Bluetooth central and matches scan results against service UUIDs.
 * An installed central wins over the system one, which is made by the first request that needs it.
 */
#include "radio/ble_central.h"

#include <QCoreApplication>
#include <QPointer>

#include "base/engines.h"

namespace lk {

namespace {

BleCentral* installedCentral = nullptr;

}  // namespace

BleCentral& BleCentral::current() {
  if (installedCentral) return *installedCentral;
  // The QPointer turns null if the application object destroys the central, so the next call makes
  // a new one.
  static QPointer<BleCentral> system;
  if (!system) {
    // The system central lives in liblk_devices.so (radio/ble_system.cpp), loaded on first use.
    static auto* make =
        engines::function<BleCentral*(QObject*)>("lk_devices_make_central", engines::Module::devices);
    if (!make) throw BleError(QStringLiteral("Bluetooth is not available (liblk_devices.so is missing)"));
    system = make(QCoreApplication::instance());
  }
  return *system;
}

void BleCentral::install(BleCentral* central) {
  installedCentral = central;
}

bool BleCentral::advertisesAny(const BleDevice& device, const QStringList& services) {
  for (const QString& s : device.services) {
    for (const QString& wanted : services) {
      if (s.compare(wanted, Qt::CaseInsensitive) == 0) return true;
    }
  }
  return false;
}

}  // namespace lk
