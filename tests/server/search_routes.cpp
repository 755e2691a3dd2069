/*
 * Answers message search, user reports and blocks straight from the test server's store. Search
 * reads the store on each request and keeps nothing, while reports and blocks are added to the
 * shared SearchData that the caller gets back for inspection.
 */
#include "server/search_routes.h"

#include <QJsonArray>

#include <algorithm>

#include "server/test_server.h"

namespace lk::test {

namespace {

Response notFound() {
  return Response::error(404, QStringLiteral("not found"));
}

}  // namespace

std::shared_ptr<SearchData> installSearchRoutes(TestServer& server) {
  Store& store = server.store();
  // The data refers to the store's own block list instead of copying it, so the store must outlive
  // the data.
  auto data = std::make_shared<SearchData>(store.blocks);

  server.routeAuthed("GET", "/api/v1/search", [&store](const Request& r, User& me) {
    const QString q = r.queryValue("q");
    if (q.trimmed().isEmpty()) return Response::error(400, QStringLiteral("q is required"));
    const QString chatText = r.queryValue("chat_id");
    bool ok = true;
    // Zero stands for no chat filter, which is also what a missing "chat_id" gives.
    const int only = chatText.isEmpty() ? 0 : chatText.toInt(&ok);
    if (!ok) return Response::error(400, QStringLiteral("chat_id is not a number"));
    QList<const Message*> hits;
    for (const auto& [id, m] : store.messages) {
      if (only != 0 && m.chatId != only) continue;
      const Chat* chat = store.chat(m.chatId);
      // Membership is checked per message, so naming a foreign chat in "chat_id" yields an empty
      // list, not an error.
      if (!chat || !chat->members.contains(me.id)) continue;
      if (m.text.contains(q, Qt::CaseInsensitive)) hits.append(&m);
    }
    // Higher ids count as newer; no timestamp is compared.
    std::sort(hits.begin(), hits.end(), [](const Message* a, const Message* b) { return a->id > b->id; });
    QJsonArray out;
    for (const Message* m : hits)
      out.append(m->toJson());
    return Response::json(out);
  });

  server.routeAuthed("POST", "/api/v1/users/{id}/report", [&store, data](const Request& r, User& me) {
    const int id = r.intParam("id");
    if (!store.user(id)) return notFound();
    if (id == me.id) return Response::error(400, QStringLiteral("you cannot report yourself"));
    const QJsonObject body = r.object();
    if (!body.value("reason").isString() || body.value("reason").toString().isEmpty())
      return Response::error(400, QStringLiteral("reason is required"));
    // The body is kept whole, so fields beyond "reason" can be inspected as well.
    data->reports.append({id, body});
    return Response::json(QJsonObject{{"ok", true}});
  });

  server.routeAuthed("POST", "/api/v1/blocks", [&store, data](const Request& r, User& me) {
    const QJsonValue id = r.object().value("user_id");
    if (!id.isDouble()) return Response::error(400, QStringLiteral("user_id is required"));
    if (!store.user(id.toInt())) return notFound();
    if (id.toInt() == me.id) return Response::error(400, QStringLiteral("you cannot block yourself"));
    // The order matters: blocker first, then blocked. Repeating a block is answered with success
    // but adds no second pair.
    const QPair<int, int> pair{me.id, id.toInt()};
    if (!data->blocks.contains(pair)) data->blocks.append(pair);
    return Response::json(QJsonObject{{"ok", true}});
  });

  return data;
}

}  // namespace lk::test
