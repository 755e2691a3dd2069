#include "attachments/geolocation.h"

#include "base/clock.h"

#include <QGeoPositionInfoSource>
#include <QPointer>

#include <cmath>

#include <qcoro/qcorosignal.h>

namespace lk {

namespace {
constexpr int kGrace = 500;
}  // namespace

QtGeolocation::QtGeolocation(QObject* parent) : QObject(parent) {}

QCoro::Task<bool> QtGeolocation::servicesOn() {
  std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
  co_return source != nullptr;
}

QCoro::Task<GeoPermission> QtGeolocation::permission() {
  co_return _denied ? GeoPermission::denied : GeoPermission::granted;
}

QCoro::Task<GeoPermission> QtGeolocation::requestPermission() {
  co_return _denied ? GeoPermission::deniedForever : GeoPermission::granted;
}

QCoro::Task<GeoFix> QtGeolocation::currentPosition(int timeoutMs) {
  QPointer<QGeoPositionInfoSource> source = QGeoPositionInfoSource::createDefaultSource(this);
  if (!source) throw GeoError(GeoError::Kind::servicesOff, QStringLiteral("no position source"));
  source->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
  struct Outcome {
    std::optional<QGeoPositionInfo> info;
    std::optional<QGeoPositionInfoSource::Error> error;
  };
  auto out = std::make_shared<Outcome>();
  auto* done = new geolocation::Settled(source);
  connect(source, &QGeoPositionInfoSource::positionUpdated, done, [out, done](const QGeoPositionInfo& p) {
    if (out->info || out->error) return;
    out->info = p;
    Q_EMIT done->settled();
  });
  connect(source, &QGeoPositionInfoSource::errorOccurred, done, [out, done](QGeoPositionInfoSource::Error e) {
    if (out->info || out->error) return;
    out->error = e;
    Q_EMIT done->settled();
  });
  source->requestUpdate(timeoutMs);
  // Some back-ends never answer when their service is missing: the limit is kept here as well.
  Timer::singleShot(std::chrono::milliseconds(timeoutMs + kGrace), done, [out, done] {
    if (out->info || out->error) return;
    out->error = QGeoPositionInfoSource::UpdateTimeoutError;
    Q_EMIT done->settled();
  });
  if (!out->info && !out->error) co_await qCoro(done, &geolocation::Settled::settled);
  if (source) source->deleteLater();
  const auto& info = out->info;
  const auto& error = out->error;
  if (error) {
    switch (*error) {
      case QGeoPositionInfoSource::AccessError:
        _denied = true;
        throw GeoError(GeoError::Kind::denied, QStringLiteral("access denied"));
      case QGeoPositionInfoSource::ClosedError:
        throw GeoError(GeoError::Kind::servicesOff, QStringLiteral("position source closed"));
      case QGeoPositionInfoSource::UpdateTimeoutError:
        throw GeoError(GeoError::Kind::other, QStringLiteral("No position within the time limit"));
      default:
        throw GeoError(GeoError::Kind::other, QStringLiteral("The position is unknown"));
    }
  }
  if (!info || !info->isValid())
    throw GeoError(GeoError::Kind::other, QStringLiteral("The position is unknown"));
  GeoFix fix;
  fix.at = {info->coordinate().latitude(), info->coordinate().longitude()};
  fix.accuracy = info->hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                     ? info->attribute(QGeoPositionInfo::HorizontalAccuracy)
                     : 0;
  co_return fix;
}

}  // namespace lk
