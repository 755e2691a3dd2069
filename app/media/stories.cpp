/*
 * Turns a server object into a story; a missing id becomes 0.
 */
#include "media/stories.h"

namespace lk {

Story Story::fromJson(const QJsonObject& json) {
  return Story{qint64(json.value(QLatin1String("id")).toDouble()), json};
}

}  // namespace lk
