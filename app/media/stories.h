#pragma once
// Stories from the server, as the stories bar and viewer show them.

#include <QJsonObject>
#include <QList>

#include "core/models.h"

namespace lk {

// One story; the stories work reads its fields.
struct Story {
  qint64 id = 0;
  QJsonObject json;

  static Story fromJson(const QJsonObject& json);
};

// A user and that user's stories, in the server's order.
struct StoryGroup {
  User user;
  QList<Story> stories;
};

}  // namespace lk
