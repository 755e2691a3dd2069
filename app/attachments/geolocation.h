#pragma once
// The device's position: whether location services are on, the permission,
// and one position with its accuracy within a time limit.

#include <QObject>
#include <QString>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "core/special.h"

namespace lk {

enum class GeoPermission { granted, denied, deniedForever };

struct GeoFix {
  Location at;
  double accuracy = 0;  // metres
};

// A failed position request; `kind` tells the two cases the caller words itself.
class GeoError : public std::runtime_error {
 public:
  enum class Kind { servicesOff, denied, other };
  GeoError(Kind kind, const QString& text) : std::runtime_error(text.toStdString()), kind(kind) {}
  Kind kind;
};

class Geolocation {
 public:
  virtual ~Geolocation() = default;
  virtual QCoro::Task<bool> servicesOn() = 0;
  virtual QCoro::Task<GeoPermission> permission() = 0;
  virtual QCoro::Task<GeoPermission> requestPermission() = 0;
  // One position at high accuracy; throws GeoError.
  virtual QCoro::Task<GeoFix> currentPosition(int timeoutMs) = 0;
};

namespace geolocation {
// Tells that one position request has its answer.
class Settled : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 Q_SIGNALS:
  void settled();
};
}  // namespace geolocation

// On Qt Positioning's default source. There is no permission prompt: the
// first request is the one ask, and an access error marks it denied.
class QtGeolocation : public QObject, public Geolocation {
  Q_OBJECT
 public:
  explicit QtGeolocation(QObject* parent = nullptr);
  QCoro::Task<bool> servicesOn() override;
  QCoro::Task<GeoPermission> permission() override;
  QCoro::Task<GeoPermission> requestPermission() override;
  QCoro::Task<GeoFix> currentPosition(int timeoutMs) override;

 private:
  bool _denied = false;
};

}  // namespace lk
