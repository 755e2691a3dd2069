/*
 * Serves stories to logged-in users of the test server from a list in memory. installStoryRoutes()
 * registers list, publish, view and delete handlers that share one StoryData, and returns it so
 * that tests can seed or inspect the same stories. Files are not kept here: a story holds a file
 * id, which is resolved when its JSON is built. Changes are announced over the event socket with a
 * null payload, so the event carries no detail of what changed.
 */
#include "server/story_routes.h"

#include <QJsonArray>

#include "base/clock.h"
#include "server/send_routes.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

// In milliseconds, 86,400,000; the product is an int before it widens, which 25 days would already
// overflow.
constexpr qint64 kDay = 24 * 3600 * 1000;

// The store wins when both hold the id. An empty result means neither knows the file: publishing
// refuses it, while storyJson() falls back to an object with just the id.
std::optional<QJsonObject> fileJson(Store& store, const SendData* sending, int fileId) {
  if (const auto it = store.files.find(fileId); it != store.files.end()) return it->second.toJson();
  if (sending) {
    if (const auto it = sending->files.find(fileId); it != sending->files.end()) return it->second.toJson();
  }
  return std::nullopt;
}

QJsonObject storyJson(Store& store, const SendData* sending, const ServerStory& s, int viewerId) {
  return QJsonObject{
      {"id", s.id},
      {"created_at", s.createdAt},
      {"expires_at", s.expiresAt},
      {"views", s.seenBy.size()},
      {"file", fileJson(store, sending, s.fileId).value_or(QJsonObject{{"id", s.fileId}})},
      {"caption", s.caption},
      {"seen", s.seenBy.contains(viewerId)},
  };
}

void tellOthers(TestServer& server, int authorId) {
  for (const auto& [id, user] : server.store().users) {
    if (id != authorId)
      server.pushEvent(QStringLiteral("stories.update"), QJsonValue::Null, std::nullopt, id);
  }
}

}  // namespace

// New ids are one above the highest still listed: after 1, 2 and 5 comes 6, and an empty list
// starts at 1. The returned reference points into the list, so use it before stories are added or
// removed.
ServerStory& StoryData::add(int userId, int fileId, const QString& caption, qint64 createdAt) {
  int id = 0;
  for (const ServerStory& s : stories)
    id = std::max(id, s.id);
  stories.append(ServerStory{id + 1, userId, fileId, caption, createdAt, createdAt + kDay, {}});
  return stories.last();
}

ServerStory* StoryData::find(int id) {
  for (ServerStory& s : stories) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::shared_ptr<StoryData> installStoryRoutes(TestServer& server, std::shared_ptr<SendData> sending) {
  Store& store = server.store();
  auto data = std::make_shared<StoryData>();

  server.routeAuthed("GET", "/api/v1/stories", [data, sending, &store](const Request&, User& me) {
    QList<int> authors;
    for (const ServerStory& s : data->stories) {
      if (!authors.contains(s.userId)) authors.append(s.userId);
    }
    QJsonArray groups;
    for (const int author : authors) {
      const User* user = store.user(author);
      // An author missing from the store has no user data to show, so the whole group is left out.
      if (!user) continue;
      QJsonArray list;
      for (const ServerStory& s : data->stories) {
        if (s.userId == author) list.append(storyJson(store, sending.get(), s, me.id));
      }
      groups.append(QJsonObject{{"user", user->toJson()}, {"stories", list}});
    }
    return Response::json(groups);
  });

  server.routeAuthed("POST", "/api/v1/stories", [data, sending, &store, &server](const Request& r, User& me) {
    const QJsonObject body = r.object();
    const QJsonValue fileId = body.value("file_id");
    if (!fileId.isDouble() || !fileJson(store, sending.get(), fileId.toInt()))
      return Response::error(400, QStringLiteral("file_id is required"));
    const ServerStory& s = data->add(me.id, fileId.toInt(), body.value("caption").toString(), clock::now());
    const QJsonObject answer = storyJson(store, sending.get(), s, me.id);
    tellOthers(server, me.id);
    return Response::json(answer);
  });

  server.routeAuthed("POST", "/api/v1/stories/{id}/view", [data, &server](const Request& r, User& me) {
    ServerStory* s = data->find(r.intParam("id"));
    if (!s) return Response::error(404, QStringLiteral("story not found"));
    // A new viewer changes the author's count: the author's list is stale.
    if (s->userId != me.id && !s->seenBy.contains(me.id)) {
      s->seenBy.insert(me.id);
      server.pushEvent(QStringLiteral("stories.update"), QJsonValue::Null, std::nullopt, s->userId);
    }
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("DELETE", "/api/v1/stories/{id}", [data, &server](const Request& r, User& me) {
    ServerStory* s = data->find(r.intParam("id"));
    if (!s) return Response::error(404, QStringLiteral("story not found"));
    if (s->userId != me.id) return Response::error(403, QStringLiteral("not your story"));
    // Copied first: s points into the list that removeIf() is about to change.
    const int id = s->id;
    data->stories.removeIf([id](const ServerStory& x) { return x.id == id; });
    tellOthers(server, me.id);
    return Response::json(QJsonObject{{"ok", true}});
  });

  return data;
}

}  // namespace lk::test
