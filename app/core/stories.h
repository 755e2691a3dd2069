#pragma once
// Stories from the server, as the stories bar and viewer show them.

#include <QJsonObject>
#include <QList>

#include <memory>

#include "core/models.h"

namespace lk {

// One story of GET "/stories". Copies share one seen cell, so a flag the
// viewer flips on its copy shows in every list that holds the story.
struct Story {
  qint64 id = 0;
  qint64 createdAt = 0;  // ms since the epoch
  qint64 views = 0;
  FileRef file;
  QString caption;
  std::shared_ptr<bool> seenCell = std::make_shared<bool>(false);

  bool seen() const { return seenCell && *seenCell; }
  void setSeen(bool on) const {
    if (seenCell) *seenCell = on;
  }
  bool isVideo() const { return file.mime.startsWith(QLatin1String("video/")); }

  // Throws JsonTypeError when a required field is missing or of the wrong type.
  static Story fromJson(const QJsonObject& json);
};

// A user and that user's stories, in the server's order.
struct StoryGroup {
  User user;
  QList<Story> stories;

  bool allSeen() const;
};

}  // namespace lk
