#pragma once
// The test server's stories: GET "/stories" as each viewer sees them ("seen"
// per viewer, "views" per story), publishing, view reports and deleting by the
// author; every change tells the other users "stories.update".

#include <QList>
#include <QSet>
#include <QString>

#include <memory>

namespace lk::test {

class TestServer;
struct SendData;

struct ServerStory {
  int id = 0;
  int userId = 0;
  int fileId = 0;
  QString caption;
  qint64 createdAt = 0;
  qint64 expiresAt = 0;
  QSet<int> seenBy;
};

struct StoryData {
  // Oldest first; GET lists one group per author, in the order of their first story.
  QList<ServerStory> stories;

  ServerStory& add(int userId, int fileId, const QString& caption, qint64 createdAt);
  ServerStory* find(int id);
};

// Files are looked up in the store, then among sending's uploads when given.
std::shared_ptr<StoryData> installStoryRoutes(TestServer& server,
                                              std::shared_ptr<SendData> sending = nullptr);

}  // namespace lk::test
