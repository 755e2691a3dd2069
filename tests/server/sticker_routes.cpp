/*
 * Serves stickers, sticker sets and saved GIFs from lists of JSON objects held in one shared
 * StickerData. The handlers capture that pointer, so a change made by one request, or by a test
 * through the returned pointer, shows in the next answer. Handlers that change a list edit it
 * first and then build the reply from its new contents. Uploaded pictures live in the server's
 * Store; an entry holds a JSON copy of the file's description, taken when the entry is made.
 */
#include "server/sticker_routes.h"

#include <QJsonArray>

#include "server/test_server.h"

namespace lk::test {

namespace {

QJsonArray arrayOf(const QList<QJsonObject>& items) {
  QJsonArray out;
  for (const QJsonObject& o : items)
    out.append(o);
  return out;
}

// Scans the whole list because its order says nothing about the ids: 7 and 3 give 8, an empty list
// gives 1. An id becomes free again once the highest entry is deleted.
int nextId(const QList<QJsonObject>& items) {
  int id = 0;
  for (const QJsonObject& o : items)
    id = std::max(id, o.value("id").toInt());
  return id + 1;
}

// The stored file as a reference, or just its id when the store does not hold it.
QJsonObject fileJson(Store& store, int fileId) {
  const auto it = store.files.find(fileId);
  return it == store.files.end() ? QJsonObject{{"id", fileId}} : it->second.toJson();
}

// Finds a pack's placement or creates it at the end, so callers never get null. With two sets
// present a new one gets position 2. The pointer leads into the list and holds only until the list
// next changes, so use it at once.
QJsonObject* setOf(QList<QJsonObject>& sets, const QString& packId) {
  for (QJsonObject& s : sets) {
    if (s.value("pack_id").toString() == packId) return &s;
  }
  sets.append(QJsonObject{{"pack_id", packId}, {"position", sets.size()}, {"archived", false}});
  return &sets.last();
}

}  // namespace

std::shared_ptr<StickerData> installStickerRoutes(TestServer& server) {
  Store& store = server.store();
  auto data = std::make_shared<StickerData>();
  // These helpers read the list when called, not when the routes are installed; calling them last
  // in a handler is what puts the change into the reply.
  auto stickers = [data] { return Response::json(arrayOf(data->stickers)); };
  auto sets = [data] { return Response::json(arrayOf(data->sets)); };
  auto gifs = [data] { return Response::json(arrayOf(data->gifs)); };

  server.routeAuthed("GET", "/api/v1/stickers", [=](const Request&, User&) { return stickers(); });
  server.routeAuthed("GET", "/api/v1/stickers/sets", [=](const Request&, User&) { return sets(); });
  server.routeAuthed("GET", "/api/v1/gifs", [=](const Request&, User&) { return gifs(); });

  // The store is captured by reference on purpose: a plain [=] would copy the whole Store into the
  // handler. A file_id sent as a string, such as "12", is refused like a missing one.
  server.routeAuthed("POST", "/api/v1/stickers", [=, &store](const Request& r, User&) {
    const QJsonValue fileId = r.object().value("file_id");
    if (!fileId.isDouble()) return Response::error(400, QStringLiteral("file_id is required"));
    data->stickers.append(QJsonObject{{"id", nextId(data->stickers)},
                                      {"file", fileJson(store, fileId.toInt())},
                                      {"pack_id", ""},
                                      {"pack", ""},
                                      {"emoji", ""},
                                      {"fav", 0}});
    return stickers();
  });

  // An unknown id removes nothing and still answers the list.
  server.routeAuthed("DELETE", "/api/v1/stickers/{id}", [=](const Request& r, User&) {
    data->stickers.removeIf(
        [id = r.intParam("id")](const QJsonObject& o) { return o.value("id").toInt() == id; });
    return stickers();
  });

  // Drops the pack's stickers but leaves its placement in the sets list.
  server.routeAuthed("DELETE", "/api/v1/stickers/pack/{pack}", [=](const Request& r, User&) {
    const QString pack = r.param("pack");
    data->stickers.removeIf([&](const QJsonObject& o) { return o.value("pack_id").toString() == pack; });
    return stickers();
  });

  server.routeAuthed("POST", "/api/v1/stickers/{id}/fav", [=](const Request& r, User&) {
    // A missing "on" counts as false and clears the favourite.
    const bool on = r.object().value("on").toBool();
    for (QJsonObject& o : data->stickers) {
      if (o.value("id").toInt() == r.intParam("id")) o.insert("fav", on ? 1 : 0);
    }
    return stickers();
  });

  // Two stickers per link, in a pack named after the link's last segment.
  server.routeAuthed("POST", "/api/v1/stickers/import", [=, &store](const Request& r, User&) {
    const QString link = r.object().value("link").toString();
    // Recorded before the link is checked, so tests also see links that were refused.
    data->imports.append(link);
    // "a/b/cats" gives "cats"; a trailing slash or an empty link gives an empty name and the 400
    // below.
    const QString pack = link.section('/', -1);
    if (pack.isEmpty()) return Response::error(400, QStringLiteral("not a sticker-set link"));
    for (int i = 0; i < 2; ++i) {
      const int fileId =
          store.addFile(QByteArray("sticker ") + QByteArray::number(i), "s.webp", "image/webp").id;
      // The id is worked out anew in each round, after the previous append: with 5 as the highest,
      // the two stickers get 6 and 7.
      data->stickers.append(QJsonObject{{"id", nextId(data->stickers)},
                                        {"file", fileJson(store, fileId)},
                                        {"pack_id", pack},
                                        {"pack", "Imported " + pack},
                                        {"emoji", "🙂"},
                                        {"fav", 0}});
    }
    // Called for its side effect: a first import creates the placement, a repeated one finds it
    // and leaves it as it is.
    setOf(data->sets, pack);
    return Response::json(QJsonObject{
        {"stickers", arrayOf(data->stickers)}, {"added", 2}, {"skipped", 0}, {"title", "Imported " + pack}});
  });

  server.routeAuthed("POST", "/api/v1/stickers/sets/archive", [=](const Request& r, User&) {
    const bool on = r.object().value("on").toBool();
    // A pack without a placement gets one here; packs not named keep their flag.
    for (const QJsonValue& id : r.object().value("pack_ids").toArray())
      setOf(data->sets, id.toString())->insert("archived", on);
    return sets();
  });

  server.routeAuthed("PUT", "/api/v1/stickers/sets", [=](const Request& r, User&) {
    const QJsonArray order = r.object().value("order").toArray();
    // Positions count from 0 in the order sent. The list itself is not re-sorted, and sets not
    // named keep their old position.
    for (qsizetype i = 0; i < order.size(); ++i)
      setOf(data->sets, order[i].toString())->insert("position", int(i));
    return sets();
  });

  server.routeAuthed("POST", "/api/v1/gifs", [=, &store](const Request& r, User&) {
    const QJsonValue fileId = r.object().value("file_id");
    if (!fileId.isDouble()) return Response::error(400, QStringLiteral("file_id is required"));
    // GIF ids are counted apart from sticker ids, so the same number can occur in both lists.
    data->gifs.append(QJsonObject{{"id", nextId(data->gifs)}, {"file", fileJson(store, fileId.toInt())}});
    return gifs();
  });

  server.routeAuthed("DELETE", "/api/v1/gifs/{id}", [=](const Request& r, User&) {
    data->gifs.removeIf(
        [id = r.intParam("id")](const QJsonObject& o) { return o.value("id").toInt() == id; });
    return gifs();
  });

  return data;
}

}  // namespace lk::test
