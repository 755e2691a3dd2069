/*
 * Turns short argument lists into sticker records, packs and readable key lists, and gives tests a
 * fixture that keeps the server's stickers and the app's in step. SetUp installs the sticker
 * routes and holds on to the data they share; serve() replaces that data with JSON made from the
 * test's own records, then runs the app's load to its end. serve() needs SetUp first, as
 * stickerData is null until then.
 */
#pragma once
// A signed-in AppState against the test server with the sticker routes, and
// helpers that make sticker records and sets.

#include <QJsonArray>
#include <QJsonObject>

#include "core/chat_support.h"
#include "server/sticker_routes.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/sticker_library.h"

namespace lk::test {

inline SavedSticker sticker(qint64 id, qint64 fileId, const QString& packId, const QString& emoji = {},
                            qint64 fav = 0, const QString& pack = {}) {
  SavedSticker s;
  s.id = id;
  s.file.id = fileId;
  s.file.mime = QStringLiteral("image/png");
  s.packId = packId;
  // Without a title the set is named by its id in capitals: "s1" gives "S1".
  s.pack = pack.isEmpty() ? packId.toUpper() : pack;
  s.emoji = emoji;
  s.fav = fav;
  return s;
}

inline QJsonObject recordJson(const SavedSticker& s) {
  return QJsonObject{{"id", s.id},
                     {"file", QJsonObject{{"id", s.file.id}, {"mime", s.file.mime}, {"name", "s.png"}}},
                     {"pack_id", s.packId},
                     {"pack", s.pack},
                     {"emoji", s.emoji},
                     {"fav", s.fav}};
}

inline StickerPack pack(const QString& id, const QStringList& files, const QString& title = {},
                        const QString& titleRu = {}) {
  StickerPack p;
  p.id = id;
  p.title = title.isEmpty() ? id : title;
  p.titleRu = titleRu;
  // Callers pass bare file names: "sun.png" in pack "basic" becomes
  // "assets/stickers/basic/sun.png".
  for (const QString& f : files)
    p.assets << QStringLiteral("assets/stickers/") + id + "/" + f;
  return p;
}

inline QStringList idsOfSets(const QList<StickerSet>& sets) {
  QStringList out;
  for (const StickerSet& s : sets)
    out << s.id;
  return out;
}

inline QStringList keysOf(const QList<StickerItem>& items) {
  QStringList out;
  for (const StickerItem& i : items)
    out << i.key();
  return out;
}

class StickerFixture : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    stickerData = installStickerRoutes(server);
    server.installFileRoutes();
  }
  // Serves the records and loads them into the state.
  void serve(const QList<SavedSticker>& records, const QList<QJsonObject>& sets = {}) {
    // Records and sets are replaced, not added to, so a second call drops the first one's data;
    // leaving out the sets empties the server's set list.
    stickerData->stickers.clear();
    for (const SavedSticker& s : records)
      stickerData->stickers << recordJson(s);
    stickerData->sets = sets;
    run(app->loadStickers());
  }
  void setPref(const QString& key, const QVariant& value) { run(app->setPref(key, value)); }

  std::shared_ptr<StickerData> stickerData;
};

}  // namespace lk::test
