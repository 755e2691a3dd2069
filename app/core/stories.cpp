/*
 * Builds a Story from one JSON object, throwing JsonTypeError at the first field that breaks the
 * rules, and tells whether a group has nothing left unseen.
 */
#include "core/stories.h"

#include <algorithm>

#include "base/errors.h"

namespace lk {

namespace {

// A missing key yields an undefined value, which is not a number either, so absence and a wrong
// type throw alike.
qint64 requiredNumber(const QJsonObject& json, QLatin1StringView key) {
  const QJsonValue value = json.value(key);
  if (!value.isDouble()) throw JsonTypeError(QStringLiteral("story field %1 is not a number").arg(key));
  return models::_i(value);
}

}  // namespace

Story Story::fromJson(const QJsonObject& json) {
  Story s;
  s.id = requiredNumber(json, QLatin1String("id"));
  s.createdAt = requiredNumber(json, QLatin1String("created_at"));
  requiredNumber(json, QLatin1String("expires_at"));  // read, then dropped: the server's list decides
  const QJsonValue views = json.value(QLatin1String("views"));
  if (!views.isUndefined() && !views.isNull() && !views.isDouble())
    throw JsonTypeError(QStringLiteral("story views are not a number"));
  s.views = views.isDouble() ? models::_i(views) : 0;
  const QJsonValue file = json.value(QLatin1String("file"));
  if (!file.isObject()) throw JsonTypeError(QStringLiteral("story file is not an object"));
  s.file = FileRef::fromJson(file.toObject());
  const QJsonValue caption = json.value(QLatin1String("caption"));
  if (caption.isString())
    s.caption = caption.toString();
  else if (!caption.isUndefined() && !caption.isNull())
    throw JsonTypeError(QStringLiteral("story caption is not text"));
  // Only a literal true counts as seen; a missing, null or non-boolean flag means unseen and does
  // not throw.
  s.seenCell = std::make_shared<bool>(json.value(QLatin1String("seen")) == QJsonValue(true));
  return s;
}

bool StoryGroup::allSeen() const {
  // A group without stories counts as all seen, because all_of holds for an empty range.
  return std::all_of(stories.begin(), stories.end(), [](const Story& s) { return s.seen(); });
}

}  // namespace lk
