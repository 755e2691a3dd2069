#pragma once
// The events the server pushes on the event socket and lists in catch-up
// pages, and the strict readers of their payloads. A reader throws
// JsonTypeError when a value is missing or has the wrong type, which makes
// the event fail as a whole.

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>

#include <limits>
#include <optional>

#include "core/models.h"

namespace lk {

// One server event: {"type": text, "payload": any, "pts": number (optional)}.
struct ServerEvent {
  QString type;
  QJsonValue payload;
  std::optional<qint64> pts;  // by its whole part

  static ServerEvent fromJson(const QJsonObject& json);
};

namespace events {

// The payload as an object.
QJsonObject object(const QJsonValue& payload);
// A JSON number under key, by its whole part.
qint64 number(const QJsonObject& payload, QLatin1StringView key);
// A JSON number by its whole part (saturating at the qint64 range).
qint64 wholePart(double value);
// n + 1, staying at the qint64 limit.
constexpr qint64 plusOne(qint64 n) {
  return n == std::numeric_limits<qint64>::max() ? n : n + 1;
}

}  // namespace events

}  // namespace lk
