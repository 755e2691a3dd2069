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

namespace {

qint64 numberValue(const QJsonValue& value, QLatin1StringView key) {
  if (!value.isDouble()) throw JsonTypeError(u'"' + QString(key) + QStringLiteral("\" is not a number"));
  // Integers beyond 2^53 keep their exact value; the smallest one reads the same either way.
  constexpr qint64 kLowest = std::numeric_limits<qint64>::min();
  if (const qint64 exact = value.toInteger(kLowest); exact != kLowest) return exact;
  return wholePart(value.toDouble());
}

}  // namespace

qint64 number(const QJsonObject& payload, QLatin1StringView key) {
  return numberValue(payload.value(key), key);
}

}  // namespace events

ServerEvent ServerEvent::fromJson(const QJsonObject& json) {
  // One pass over the object instead of a lookup per key.
  QJsonValue type(QJsonValue::Undefined);
  QJsonValue payload(QJsonValue::Undefined);
  QJsonValue pts(QJsonValue::Undefined);
  for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
    // The three names differ in length: one comparison at most per key.
    const QString key = it.key();
    if (key.size() == 4 && key == QLatin1StringView("type")) {
      type = it.value();
    } else if (key.size() == 7 && key == QLatin1StringView("payload")) {
      payload = it.value();
    } else if (key.size() == 3 && key == QLatin1StringView("pts")) {
      pts = it.value();
    }
  }
  if (!type.isString()) throw JsonTypeError(QStringLiteral("\"type\" is not a text"));
  ServerEvent event;
  event.type = type.toString();
  event.payload = std::move(payload);
  if (!pts.isUndefined() && !pts.isNull()) event.pts = events::numberValue(pts, QLatin1StringView("pts"));
  return event;
}

}  // namespace lk
