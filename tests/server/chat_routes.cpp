/*
 * Serves chats, their messages and read marks, folders, user lookups and link previews from the
 * server's Store. Routes on a single chat resolve it through memberChat, so users outside it get a
 * 404. What all members share sits in the chat itself, while each viewer's flags and read position
 * sit in its byUser entry, and chatJson builds the answer for one viewer. Where a handler
 * announces a change, it does so after making it and passes the request's token, so that the
 * device that asked is not told again.
 */
#include "server/chat_routes.h"

#include <QJsonArray>

#include <algorithm>
#include <limits>

#include "server/test_server.h"

namespace lk::test {

namespace {

// Used when "limit" is missing, not a number, zero or negative.
constexpr int kDefaultLimit = 50;

// The per-viewer keys a PATCH "/chats/<id>" may change.
const char* const kViewerKeys[] = {"muted", "silent", "muted_until", "marked_unread", "pinned", "archived"};

Response notFound() {
  return Response::error(404, QStringLiteral("not found"));
}

// The chat when the user is one of its members.
Chat* memberChat(Store& store, int chatId, const User& me) {
  // An unknown chat and one the user is not in both give null, so callers answer them alike.
  Chat* chat = store.chat(chatId);
  return chat && chat->members.contains(me.id) ? chat : nullptr;
}

// Keeps only the numbers: [3, "4", 5] becomes [3, 5]. A value that is not an array gives an empty
// list, and a number that is not whole becomes 0.
QJsonArray intList(const QJsonValue& value) {
  QJsonArray out;
  for (const QJsonValue& v : value.toArray()) {
    if (v.isDouble()) out.append(v.toInt());
  }
  return out;
}

// Looks at which keys are present and not at their values, so setting a flag to false counts as a
// change too.
bool hasViewerKey(const QJsonObject& body) {
  for (const char* key : kViewerKeys)
    if (body.contains(key)) return true;
  return false;
}

}  // namespace

void installChatRoutes(TestServer& server) {
  Store& store = server.store();

  // In the order the list shows: pinned chats first by their pin order, then
  // the others by their last message, newest first.
  server.routeAuthed("GET", "/api/v1/chats", [&store](const Request&, User& me) {
    QList<QJsonObject> list;
    for (Chat* c : store.chatsOf(me.id))
      list.append(store.chatJson(*c, me.id));
    // With this switched off the chats stay in the order chatsOf returns, which lets a test check
    // that the client sorts them itself.
    if (store.chatsInListOrder) {
      // A chat without a last message gets time 0 and so sorts behind the others that are not
      // pinned.
      const auto time = [](const QJsonObject& c) {
        return c.value("last_message").toObject().value("created_at").toInteger();
      };
      // Pins with orders 1 and 0 and a newer unpinned chat come out as pin 0, pin 1, unpinned. The
      // stable sort leaves chats that compare equal in their earlier order.
      std::stable_sort(list.begin(), list.end(), [&](const QJsonObject& a, const QJsonObject& b) {
        const bool pa = a.value("pinned").toBool(), pb = b.value("pinned").toBool();
        if (pa != pb) return pa;
        // Pinned chats with the same pin order, or with none stored, are decided by time like the
        // rest.
        if (pa && a.value("pin_order").toInteger() != b.value("pin_order").toInteger())
          return a.value("pin_order").toInteger() < b.value("pin_order").toInteger();
        return time(a) > time(b);
      });
    }
    QJsonArray out;
    for (const QJsonObject& c : std::as_const(list))
      out.append(c);
    return Response::json(out);
  });

  // A change of the chat itself goes to every member; a change of the caller's
  // own flags only to the caller's other devices.
  server.routeAuthed("PATCH", "/api/v1/chats/{id}", [&server, &store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    const QJsonObject body = r.object();
    if (body.contains("title")) chat->title = body.value("title").toString();
    if (body.contains("avatar_file")) {
      const QJsonValue file = body.value("avatar_file");
      // Anything but a number, such as null, takes the picture away.
      chat->avatarFile = file.isDouble() ? std::optional<int>(file.toInt()) : std::nullopt;
    }
    // The auto-delete timer holds for every member.
    if (body.contains("sec_ttl")) {
      if (!body.value("sec_ttl").isDouble())
        return Response::error(400, QStringLiteral("sec_ttl is a number"));
      chat->extra.insert("sec_ttl", body.value("sec_ttl").toInteger());
    }
    // operator[] creates the entry for a member who has no flags yet.
    QJsonObject& mine = chat->byUser[me.id];
    for (const char* key : kViewerKeys) {
      // Only the listed keys are taken over, with their values as sent; other keys in the body do
      // not reach the viewer's flags.
      if (body.contains(key)) mine.insert(key, body.value(key));
    }
    // A request may change shared and own keys together. The event to all members then covers the
    // caller's other devices too, so one is enough.
    const bool shared = body.contains("title") || body.contains("avatar_file") || body.contains("sec_ttl");
    if (shared)
      server.publishTo(chat->members, QStringLiteral("chat.update"), QJsonObject{{"chat_id", chat->id}},
                       r.token);
    else if (hasViewerKey(body))
      server.publish(QStringLiteral("chat.update"), QJsonObject{{"chat_id", chat->id}}, me.id, r.token);
    return Response::json(store.chatJson(*chat, me.id));
  });

  server.routeAuthed("DELETE", "/api/v1/chats/{id}", [&server, &store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    // The id and the members are copied because erasing the chat destroys it, and the event still
    // needs both.
    const int id = chat->id;
    const QList<int> members = chat->members;
    store.clearMessages(id);
    store.chats.erase(id);
    server.publishTo(members, QStringLiteral("chat.update"), QJsonObject{{"chat_id", id}}, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed(
      "DELETE", "/api/v1/chats/{id}/members/{user}", [&server, &store](const Request& r, User& me) {
        Chat* chat = memberChat(store, r.intParam("id"), me);
        if (!chat) return notFound();
        const int user = r.intParam("user");
        // As the first member is the owner, an owner who leaves passes the role to the next in the
        // list.
        const bool owner = !chat->members.isEmpty() && chat->members.first() == me.id;
        const bool admin = chat->byUser.value(me.id).value("role").toString() == QLatin1String("admin");
        // An admin may remove another admin, since only the owner is exempt here.
        const bool ownerTarget = !chat->members.isEmpty() && chat->members.first() == user;
        // Anyone may leave; the owner removes anyone, an admin anyone but the owner.
        if (user != me.id && !owner && !(admin && !ownerTarget)) {
          return Response::error(403, QStringLiteral("forbidden"));
        }
        // The list from before the removal is used for the event, so the removed user hears of it
        // as well.
        const QList<int> before = chat->members;
        // removeOne returns false when the target is not in the chat.
        if (!chat->members.removeOne(user)) return notFound();
        server.publishTo(before, QStringLiteral("chat.update"), QJsonObject{{"chat_id", chat->id}}, r.token);
        return Response::json(QJsonObject{{"ok", true}});
      });

  server.routeAuthed("POST", "/api/v1/chats/{id}/clear", [&store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    // The messages go for all members, not only for the caller, which is why every unread count is
    // reset below.
    store.clearMessages(chat->id);
    // Nothing is left for anyone to read.
    for (auto it = chat->byUser.begin(); it != chat->byUser.end(); ++it)
      it->remove("unread");
    return Response::json(QJsonObject{{"ok", true}});
  });

  // The read mark goes to the reader's other devices and to the other members' ticks.
  server.routeAuthed("POST", "/api/v1/chats/{id}/read", [&server, &store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    const QJsonValue id = r.object().value("message_id");
    if (!id.isDouble()) return Response::error(400, QStringLiteral("message_id is required"));
    const qint64 read = id.toInteger();
    int unread = 0;
    // Counts what lies above the mark and was not sent by the reader. With messages 5 to 8, a mark
    // at 6 and 8 being the reader's own, only 7 is unread.
    for (const Message* m : store.messagesIn(chat->id))
      if (m->id > read && m->senderId != me.id) ++unread;
    QJsonObject& mine = chat->byUser[me.id];
    // The mark is stored as sent, so a lower id than before moves it back and raises the unread
    // count.
    mine.insert("last_read", read);
    mine.insert("unread", unread);
    // Reading also lifts a mark the user had set by hand.
    mine.insert("marked_unread", false);
    server.publishTo(chat->members, QStringLiteral("chat.read"),
                     QJsonObject{{"chat_id", chat->id}, {"user_id", me.id}, {"message_id", read}}, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/chats/pin-order", [&store](const Request& r, User& me) {
    const QJsonValue ids = r.object().value("ids");
    if (!ids.isArray()) return Response::error(400, QStringLiteral("ids is required"));
    int order = 0;
    for (const QJsonValue& id : intList(ids)) {
      // The order belongs to the viewer's own entry, so other members keep theirs. Chats the user
      // is not in are passed over without an error.
      if (Chat* chat = memberChat(store, id.toInt(), me)) chat->byUser[me.id].insert("pin_order", order);
      // A skipped chat still uses up its number: [7, 99, 8] with 99 unknown gives 7 order 0 and 8
      // order 2. The gap does not matter, since only the comparison counts.
      ++order;
    }
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/chats/group", [&server, &store](const Request& r, User& me) {
    const QJsonObject body = r.object();
    if (!body.value("title").isString() || !body.value("members").isArray()) {
      return Response::error(400, QStringLiteral("title and members are required"));
    }
    // The creator goes in first, which makes them the owner.
    QList<int> members{me.id};
    for (const QJsonValue& id : intList(body.value("members"))) {
      // Unknown users and repeats are dropped: creator 1 with [2, 2, 1] gives the members 1 and 2.
      if (store.user(id.toInt()) && !members.contains(id.toInt())) members.append(id.toInt());
    }
    Chat& chat = store.addChat("group", members, body.value("title").toString());
    // The key is stored only when true, so an ordinary group does not carry it.
    if (body.value("broadcast").toBool()) chat.extra.insert("broadcast", true);
    server.publishTo(chat.members, QStringLiteral("chat.new"), QJsonObject{{"chat_id", chat.id}}, r.token);
    return Response::json(store.chatJson(chat, me.id));
  });

  server.routeAuthed("POST", "/api/v1/chats/private", [&server, &store](const Request& r, User& me) {
    const int other = r.object().value("user_id").toInt();
    if (!store.user(other)) return notFound();
    for (Chat* c : store.chatsOf(me.id)) {
      // An existing chat of the two is returned without an event, so asking twice does not create
      // a second one. The size check passes over a chat that one of them has left.
      if (c->type == "private" && c->members.contains(other) && c->members.size() == 2) {
        return Response::json(store.chatJson(*c, me.id));
      }
    }
    const Chat& chat = store.addChat("private", {me.id, other});
    server.publishTo(chat.members, QStringLiteral("chat.new"), QJsonObject{{"chat_id", chat.id}}, r.token);
    return Response::json(store.chatJson(chat, me.id));
  });

  // Each user has a single saved chat, created on the first request and found by its type
  // afterwards.
  server.routeAuthed("POST", "/api/v1/chats/saved", [&store](const Request&, User& me) {
    for (Chat* c : store.chatsOf(me.id)) {
      if (c->type == "saved") return Response::json(store.chatJson(*c, me.id));
    }
    return Response::json(store.chatJson(store.addChat("saved", {me.id}), me.id));
  });

  // Newest first: up to "limit" messages with ids below "before".
  server.routeAuthed("GET", "/api/v1/chats/{id}/messages", [&store](const Request& r, User& me) {
    Chat* chat = memberChat(store, r.intParam("id"), me);
    if (!chat) return notFound();
    bool ok = false;
    int limit = r.queryValue("limit").toInt(&ok);
    if (!ok || limit <= 0) limit = kDefaultLimit;
    const QString beforeText = r.queryValue("before");
    // Without "before" the bound is the largest possible id, so the page starts at the newest
    // message.
    const qint64 before = beforeText.isEmpty() ? std::numeric_limits<qint64>::max() : beforeText.toLongLong();
    QList<Message*> all = store.messagesIn(chat->id);
    QJsonArray out;
    // The limit counts the messages put out, not those passed over. With ids 1 to 10, before 8 and
    // limit 3 the answer is 7, 6, 5, and before 5 then gives 4, 3, 2.
    for (auto it = all.crbegin(); it != all.crend() && out.size() < limit; ++it) {
      if ((*it)->id < before) out.append(store.messageJson(**it, me.id));
    }
    return Response::json(out);
  });

  server.routeAuthed("GET", "/api/v1/users/{id}", [&store](const Request& r, User&) {
    User* user = store.user(r.intParam("id"));
    return user ? Response::json(user->toJson()) : notFound();
  });

  server.routeAuthed("GET", "/api/v1/folders", [&store](const Request&, User& me) {
    QList<Folder*> mine = store.foldersOf(me.id);
    // A folder without a position counts as 0, and equal positions keep the order foldersOf gave.
    std::stable_sort(mine.begin(), mine.end(), [](const Folder* a, const Folder* b) {
      return a->json.value("position").toInteger() < b->json.value("position").toInteger();
    });
    QJsonArray out;
    for (const Folder* f : mine)
      out.append(f->toJson());
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/folders", [&server, &store](const Request& r, User& me) {
    if (!r.object().value("name").isString()) return Response::error(400, QStringLiteral("name is required"));
    const QJsonObject folder = store.addFolder(me.id, r.object()).toJson();
    // The event has an empty payload, so the user's other devices have to fetch the folders again
    // to see the change.
    server.publish(QStringLiteral("folders.update"), QJsonObject{}, me.id, r.token);
    return Response::json(folder);
  });

  server.routeAuthed("PATCH", "/api/v1/folders/{id}", [&server, &store](const Request& r, User& me) {
    auto it = store.folders.find(r.intParam("id"));
    // Another user's folder is answered like one that does not exist.
    if (it == store.folders.end() || it->second.userId != me.id) return notFound();
    const QJsonObject body = r.object();
    for (auto k = body.begin(); k != body.end(); ++k) {
      // Keys not in the body keep their values. An "id" is ignored, because the folder stays
      // stored under its old one.
      if (k.key() != "id") it->second.json.insert(k.key(), k.value());
    }
    server.publish(QStringLiteral("folders.update"), QJsonObject{}, me.id, r.token);
    return Response::json(it->second.toJson());
  });

  server.routeAuthed("DELETE", "/api/v1/folders/{id}", [&server, &store](const Request& r, User& me) {
    auto it = store.folders.find(r.intParam("id"));
    if (it == store.folders.end() || it->second.userId != me.id) return notFound();
    store.folders.erase(it);
    server.publish(QStringLiteral("folders.update"), QJsonObject{}, me.id, r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("GET", "/api/v1/link-preview", [&store](const Request& r, User&) {
    // Previews are looked up by the exact url text and nothing is fetched, so a test has to put
    // them in the Store beforehand.
    const auto it = store.previews.constFind(r.queryValue("url"));
    return it == store.previews.constEnd() ? notFound() : Response::json(*it);
  });
}

}  // namespace lk::test
