#pragma once
// The test server's sticker, sticker-set and GIF routes. Every change answers
// the whole new list, as the real server does; tests seed and read StickerData.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace lk::test {

class TestServer;

struct StickerData {
  // Sticker entries as served: {"id", "file", "pack_id", "pack", "emoji", "fav"}.
  QList<QJsonObject> stickers;
  // {"pack_id", "position", "archived"}.
  QList<QJsonObject> sets;
  // {"id", "file"}.
  QList<QJsonObject> gifs;
  // The links "/stickers/import" was given.
  QStringList imports;
};

// Installs the routes; they share the returned data.
std::shared_ptr<StickerData> installStickerRoutes(TestServer& server);

}  // namespace lk::test
