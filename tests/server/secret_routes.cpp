/*
 * Keeps the server's side of setting up a secret chat: it stores one public value per side in the
 * chat's extra fields and passes them on without computing anything from them. The starter's
 * request creates the chat with the first value, the peer's accept adds the second, and each step
 * is announced to the members, who can then read the chat again.
 */
#include "server/secret_routes.h"

#include <QJsonArray>

#include "server/test_server.h"

namespace lk::test {

// The chat is an ordinary private one marked by its extra fields. An empty "sec_b" means that the
// peer has not accepted yet, and the accept route relies on that.
Chat& addSecretChat(Store& store, int initiator, int peer, const QString& pub) {
  Chat& chat = store.addChat(QStringLiteral("private"), {initiator, peer});
  chat.extra.insert("secret", true);
  chat.extra.insert("sec_a", pub);
  chat.extra.insert("sec_b", QString());
  chat.extra.insert("sec_init", initiator);
  return chat;
}

void installSecretChatRoutes(TestServer& server) {
  Store& store = server.store();

  server.routeAuthed("GET", "/api/v1/chats", [&store](const Request&, User& me) {
    QJsonArray list;
    // The chat is rendered for the user who asks, so the same chat may read differently for each
    // member.
    for (const Chat* chat : store.chatsOf(me.id))
      list.append(store.chatJson(*chat, me.id));
    return Response::json(list);
  });

  server.routeAuthed("POST", "/api/v1/chats/secret", [&server, &store](const Request& r, User& me) {
    const QJsonObject body = r.object();
    const QJsonValue pub = body.value("pub");
    if (!body.value("user_id").isDouble() || !pub.isString() || pub.toString().isEmpty()) {
      return Response::error(400, QStringLiteral("user_id and pub are required"));
    }
    const int peer = body.value("user_id").toInt();
    // An unknown peer and the caller's own id get the same answer.
    if (!store.user(peer) || peer == me.id) return Response::error(404, QStringLiteral("user not found"));
    const Chat& chat = addSecretChat(store, me.id, peer, pub.toString());
    // The peer's devices (and the starter's others) list it and take their step.
    server.publishTo(chat.members, QStringLiteral("chat.new"), QJsonObject{{"chat_id", chat.id}}, r.token);
    return Response::json(store.chatJson(chat, me.id));
  });

  server.routeAuthed("POST", "/api/v1/chats/{id}/secret/accept", [&](const Request& r, User& me) {
    Chat* chat = store.chat(r.intParam("id"));
    // A missing chat, one the caller is not in and one that is not secret are all answered alike,
    // so an outsider does not learn that the chat exists.
    if (!chat || !chat->members.contains(me.id) || !chat->extra.value("secret").toBool()) {
      return Response::error(404, QStringLiteral("chat not found"));
    }
    const QJsonValue pub = r.object().value("pub");
    if (!pub.isString() || pub.toString().isEmpty())
      return Response::error(400, QStringLiteral("pub is required"));
    if (chat->extra.value("sec_init").toInt() == me.id) {
      return Response::error(403, QStringLiteral("the initiator cannot accept"));
    }
    // A second accept, for instance from another device of the peer, must not replace the value
    // that the starter may already have used.
    if (!chat->extra.value("sec_b").toString().isEmpty()) {
      return Response::error(409, QStringLiteral("already accepted"));
    }
    // Stored before the event goes out, so a device that reacts by fetching the chat finds the
    // value there.
    chat->extra.insert("sec_b", pub.toString());
    // The starter's device finishes the key once it sees the answer.
    server.publishTo(chat->members, QStringLiteral("chat.update"), QJsonObject{{"chat_id", chat->id}},
                     r.token);
    return Response::json(QJsonObject{{"ok", true}});
  });
}

}  // namespace lk::test
