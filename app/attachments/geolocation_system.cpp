// The position source on Qt Positioning, in liblk_devices.so: App's
// QtGeolocation reaches it through the exports below on first use.

#include <QGeoPositionInfoSource>
#include <QPointer>

#include <memory>
#include <optional>

#include <qcoro/qcorosignal.h>

#include "attachments/geolocation.h"
#include "base/clock.h"

namespace lk {

namespace {

// Milliseconds added to the caller's limit for the timer below, so that a source with a working
// timeout of its own reports first: a limit of 20000 gives 20500.
constexpr int kGrace = 500;

bool positionAvailable() {
  // A source is created just to see whether one exists, and freed again on return.
  std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
  return source != nullptr;
}

QCoro::Task<GeoFix> position(QObject* owner, int timeoutMs, bool* denied) {
  // The QPointer turns null if the owner is deleted and takes the source with it during the wait.
  QPointer<QGeoPositionInfoSource> source = QGeoPositionInfoSource::createDefaultSource(owner);
  if (!source) throw GeoError(GeoError::Kind::servicesOff, QStringLiteral("no position source"));
  source->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
  struct Outcome {
    std::optional<QGeoPositionInfo> info;
    std::optional<QGeoPositionInfoSource::Error> error;
  };
  // Shared by the three callbacks and this coroutine; the first to fill info or error wins, and
  // later answers return early, so settled is emitted once.
  auto out = std::make_shared<Outcome>();
  // A child of the source and the context of both connections, so deleting the source ends them.
  auto* done = new geolocation::Settled(source);
  QObject::connect(source, &QGeoPositionInfoSource::positionUpdated, done,
                   [out, done](const QGeoPositionInfo& p) {
                     if (out->info || out->error) return;
                     out->info = p;
                     Q_EMIT done->settled();
                   });
  QObject::connect(source, &QGeoPositionInfoSource::errorOccurred, done,
                   [out, done](QGeoPositionInfoSource::Error e) {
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
  // requestUpdate may answer before it returns; awaiting a signal that has already gone out would
  // wait forever, so the outcome is looked at first.
  if (!out->info && !out->error) co_await qCoro(done, &geolocation::Settled::settled);
  // deleteLater, since the coroutine may have been resumed from inside a signal of this very
  // source.
  if (source) source->deleteLater();
  const auto& info = out->info;
  const auto& error = out->error;
  if (error) {
    switch (*error) {
      case QGeoPositionInfoSource::AccessError:
        *denied = true;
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
  // A source that gives no accuracy leaves 0, so 0 can mean unknown as well as exact.
  fix.accuracy = info->hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                     ? info->attribute(QGeoPositionInfo::HorizontalAccuracy)
                     : 0;
  co_return fix;
}

}  // namespace

}  // namespace lk

// Whether the system has a position source.
extern "C" __attribute__((visibility("default"))) bool lk_devices_position_available() {
  return lk::positionAvailable();
}

// One position from a source owned by `owner`; an access error sets *denied.
extern "C" __attribute__((visibility("default"))) QCoro::Task<lk::GeoFix> lk_devices_position(QObject* owner,
                                                                                              int timeoutMs,
                                                                                              bool* denied) {
  return lk::position(owner, timeoutMs, denied);
}
