/*
 * Answers position requests through two functions looked up in the devices library, and keeps one
 * denied flag that a refused request sets there and both permission calls read.
 */
#include "attachments/geolocation.h"

#include "base/engines.h"

namespace lk {

namespace {

// Qt Positioning's source lives in liblk_devices.so (attachments/geolocation_system.cpp), loaded on first
// use.
bool positionAvailable() {
  static auto* available =
      engines::function<bool()>("lk_devices_position_available", engines::Module::devices);
  return available && available();
}

using PositionFn = QCoro::Task<GeoFix>(QObject*, int, bool*);

}  // namespace

QtGeolocation::QtGeolocation(QObject* parent) : QObject(parent) {}

QCoro::Task<bool> QtGeolocation::servicesOn() {
  co_return positionAvailable();
}

QCoro::Task<GeoPermission> QtGeolocation::permission() {
  co_return _denied ? GeoPermission::denied : GeoPermission::granted;
}

QCoro::Task<GeoPermission> QtGeolocation::requestPermission() {
  // Nothing clears _denied, so once it is set, asking again cannot change the answer.
  co_return _denied ? GeoPermission::deniedForever : GeoPermission::granted;
}

QCoro::Task<GeoFix> QtGeolocation::currentPosition(int timeoutMs) {
  static auto* position = engines::function<PositionFn>("lk_devices_position", engines::Module::devices);
  if (!position)
    throw GeoError(GeoError::Kind::servicesOff,
                   QStringLiteral("no position source (liblk_devices.so is missing)"));
  // The library writes through &_denied while the task runs, so this object has to outlive it.
  QCoro::Task<GeoFix> fix = position(this, timeoutMs, &_denied);
  co_return co_await std::move(fix);
}

}  // namespace lk
