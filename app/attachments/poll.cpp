/*
 * Turns the JSON of a poll result into a PollView, strict about types but lenient about gaps. A
 * missing or null number reads as 0 and a missing or null list as empty, while a wrong type throws
 * JsonTypeError, so the caller never gets a half-filled result.
 */
#include "attachments/poll.h"

#include <QJsonArray>

#include "core/models.h"

namespace lk {

namespace {

// A number truncated to an integer; 0 when missing or null.
qint64 count(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isUndefined() || v.isNull()) return 0;
  if (!v.isDouble()) throw JsonTypeError(QStringLiteral("poll: \"%1\" is not a number").arg(key));
  return models::_i(v);
}

QJsonArray list(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  if (v.isUndefined() || v.isNull()) return {};
  if (!v.isArray()) throw JsonTypeError(QStringLiteral("poll: \"%1\" is not a list").arg(key));
  return v.toArray();
}

}  // namespace

PollView PollView::fromJson(const QJsonObject& json) {
  PollView poll;
  poll.total = count(json, QLatin1String("total"));
  for (const QJsonValue& item : list(json, QLatin1String("opts"))) {
    if (!item.isObject()) throw JsonTypeError(QStringLiteral("poll: an option is not an object"));
    const QJsonObject o = item.toObject();
    PollOption option;
    option.n = count(o, QLatin1String("n"));
    const QJsonValue me = o.value(QLatin1String("me"));
    // Anything but a JSON true, such as 1 or a string, reads as not voted instead of throwing.
    option.me = me.isBool() && me.toBool();
    for (const QJsonValue& voter : list(o, QLatin1String("v")))
      option.v.append(models::textOf(voter));
    poll.opts.append(std::move(option));
  }
  return poll;
}

}  // namespace lk
