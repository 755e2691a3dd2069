#include "core/events.h"

#include <cmath>
#include <limits>

namespace lk {

namespace events {

qint64 wholePart(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
  return qint64(t);
}

QJsonObject object(const QJsonValue& payload) {
  if (!payload.isObject()) throw JsonTypeError(QStringLiteral("the payload is not an object"));
  return payload.toObject();
}

qint64 number(const QJsonObject& payload, QLatin1StringView key) {
  const QJsonValue value = payload.value(key);
  if (!value.isDouble()) throw JsonTypeError(u'"' + QString(key) + QStringLiteral("\" is not a number"));
  // Integers beyond 2^53 keep their exact value.
  const QVariant exact = value.toVariant();
  if (exact.metaType().id() == QMetaType::LongLong) return exact.toLongLong();
  return wholePart(value.toDouble());
}

}  // namespace events

ServerEvent ServerEvent::fromJson(const QJsonObject& json) {
  const QJsonValue type = json.value(QLatin1String("type"));
  if (!type.isString()) throw JsonTypeError(QStringLiteral("\"type\" is not a text"));
  ServerEvent event;
  event.type = type.toString();
  event.payload = json.value(QLatin1String("payload"));
  const QJsonValue pts = json.value(QLatin1String("pts"));
  if (!pts.isUndefined() && !pts.isNull()) event.pts = events::number(json, QLatin1StringView("pts"));
  return event;
}

}  // namespace lk
