/*
 * Serves the details of a chat: its members with their roles, adding members, the caller's block
 * list and the shared media by kind. The chat routes first go through memberChat, so a user
 * outside the chat gets the same 404 as for a chat that does not exist. Chats, users and messages
 * live in the Store, while the blocks live in the SearchData passed in, which therefore must not
 * be null. A separate helper fills a Store with a large group for tests that need many members and
 * media.
 */
#include "server/chat_info_routes.h"

#include <QJsonArray>

#include "base/clock.h"
#include "server/search_routes.h"
#include "server/store.h"
#include "server/test_server.h"

namespace lk::test {

namespace {

Response notFound() {
  return Response::error(404, QStringLiteral("not found"));
}

Chat* memberChat(Store& store, int chatId, const User& me) {
  Chat* chat = store.chat(chatId);
  return chat && chat->members.contains(me.id) ? chat : nullptr;
}

// Ownership is a matter of position: the first member is the owner whatever "role" is stored for
// them. value does not create an entry for a user without keys, who counts as "member".
QString roleOf(const Chat& chat, int userId) {
  if (!chat.members.isEmpty() && chat.members.first() == userId) return QStringLiteral("owner");
  return chat.byUser.value(userId).value("role").toString(QStringLiteral("member"));
}

// Which tab a stored message belongs to, or "" for none.
QString kindOf(const Message& m) {
  // The kind decides before the text does, so a photo with a link in its caption is listed under
  // "media" and not under "links".
  const QString k = m.kind;
  if (k == QLatin1String("photo") || k == QLatin1String("video")) return QStringLiteral("media");
  if (k == QLatin1String("voice") || k == QLatin1String("round")) return QStringLiteral("voice");
  if (k == QLatin1String("file") || k == QLatin1String("audio")) return QStringLiteral("files");
  if (m.text.contains(QLatin1String("http://")) || m.text.contains(QLatin1String("https://")))
    return QStringLiteral("links");
  // The media route rejects an empty kind, so such messages appear in no tab.
  return {};
}

}  // namespace

void installChatInfoRoutes(TestServer& server, std::shared_ptr<SearchData> moderation) {
  Store& store = server.store();

  server.routeAuthed("GET", "/api/v1/chats/{id}", [&store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    QJsonArray members;
    // The members keep their stored order, with the owner first. An id without a user is left out.
    for (int id : chat->members) {
      if (const User* u = store.user(id))
        members.append(QJsonObject{{"user", u->toJson()}, {"role", roleOf(*chat, id)}});
    }
    return Response::json(QJsonObject{{"chat", store.chatJson(*chat, me.id)}, {"members", members}});
  });

  // The members, the new ones among them, hear of it; the adding device knows.
  server.routeAuthed("POST", "/api/v1/chats/{id}/members", [&server, &store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    const QJsonValue users = r.object().value("users");
    if (!users.isArray()) return Response::error(400, QStringLiteral("users is required"));
    const QString role = roleOf(*chat, me.id);
    if (role != QLatin1String("owner") && role != QLatin1String("admin"))
      return Response::error(403, QStringLiteral("forbidden"));
    for (const QJsonValue& id : users.toArray()) {
      // Entries that are not numbers, unknown users and present members are skipped without an
      // error. For [5, 5, "x"] user 5 is added once, because the second 5 already finds the first
      // in the list.
      if (id.isDouble() && store.user(id.toInt()) && !chat->members.contains(id.toInt()))
        chat->members.append(id.toInt());
    }
    server.publishTo(chat->members, QStringLiteral("chat.update"), QJsonObject{{"chat_id", chat->id}},
                     r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("GET", "/api/v1/blocks", [&store, moderation](const Request&, User& me) {
    QJsonArray out;
    // Each pair is the blocking user followed by the blocked one. as_const keeps the loop from
    // detaching, and so copying, the shared Qt list.
    for (const auto& [by, blocked] : std::as_const(moderation->blocks)) {
      if (by != me.id) continue;
      if (const User* u = store.user(blocked)) out.append(u->toJson());
    }
    return Response::json(out);
  });

  server.routeAuthed("DELETE", "/api/v1/blocks/{id}", [moderation](const Request& r, User& me) {
    const QPair<int, int> pair{me.id, r.intParam("id")};
    // removeAll returns how many pairs it removed; 0 means the user was not blocked.
    if (!moderation->blocks.removeAll(pair)) return notFound();
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("GET", "/api/v1/chats/{id}/media", [&store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    const QString kind = r.queryValue("kind");
    if (kind != QLatin1String("media") && kind != QLatin1String("files") && kind != QLatin1String("voice") &&
        kind != QLatin1String("links"))
      return Response::error(400, QStringLiteral("unknown kind"));
    QJsonArray out;
    // Newest first, as the server lists a chat's media.
    for (auto it = store.messages.rbegin(); it != store.messages.rend(); ++it) {
      // The walk covers the messages of all chats, so the chat has to be compared as well as the
      // kind.
      if (it->second.chatId == chat->id && kindOf(it->second) == kind) out.append(it->second.toJson());
    }
    return Response::json(out);
  });
}

// The logins count from crowd0 in each call, so a second call on the same Store would use the same
// ones again.
int crowdGroup(Store& store, int ownerId, int members, int media, const QList<QByteArray>& pictures) {
  // The owner has to come first, because roleOf takes the first member for the owner.
  QList<int> ids{ownerId};
  ids.reserve(members + 1);
  for (int i = 0; i < members; ++i) {
    User& u = store.addUser(QStringLiteral("crowd%1").arg(i), QStringLiteral("x"),
                            QStringLiteral("Crowd Member %1").arg(i));
    // Members 0, 4, 8 and so on get a picture. With three pictures member 4 takes number 1, since
    // 4 % 3 is 1.
    if (i % 4 == 0 && !pictures.isEmpty())
      u.avatarFile = store.addFile(pictures[i % pictures.size()], "face.jpg", "image/jpeg", u.id).id;
    ids.append(u.id);
  }
  const int chatId = store.addChat("group", ids, QStringLiteral("Crowd")).id;
  constexpr qint64 kMinute = 60'000;
  const qint64 start = clock::now();
  for (int i = 0; i < media; ++i) {
    // The 1 skips the owner, so the others send in turn: with three members, items 0 to 3 come
    // from ids[1], ids[2], ids[3] and ids[1]. A group without other members has the owner send
    // everything.
    const int sender = members > 0 ? ids[1 + i % members] : ownerId;
    Message& m = store.addMessage(chatId, sender, QString());
    // Item 0 is dated now and the later ones in the future: item 5 lies 300,000 ms ahead.
    m.createdAt = start + i * kMinute;
    // Items 9, 19, 29 and so on are videos. Without pictures every item is one, which also keeps
    // the modulo below from dividing by zero.
    if (i % 10 == 9 || pictures.isEmpty()) {
      m.kind = "video";
      m.extra.insert("file", store.addFile({}, "clip.mp4", "video/mp4", m.senderId).toJson());
      // In milliseconds, so 65 seconds.
      m.extra.insert("duration", 65'000);
    } else {
      m.kind = "photo";
      const QByteArray& bytes = pictures[i % pictures.size()];
      m.extra.insert(
          "file",
          store.addFile(bytes, QStringLiteral("photo%1.jpg").arg(i), "image/jpeg", m.senderId).toJson());
    }
  }
  return chatId;
}

}  // namespace lk::test
