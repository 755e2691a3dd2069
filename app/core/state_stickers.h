#pragma once
// Readers of the server's sticker, sticker-set and GIF lists, and the local
// list rules of recent and favourite stickers. AppState's sticker operations
// (state_stickers.cpp) use them.

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/state.h"

namespace lk::state_stickers {

inline constexpr int kRecentLimit = 20;

inline const QString kRecentKey = QStringLiteral("stickers.recent");
inline const QString kUsedPrefix = QStringLiteral("stickers.used.");
inline const QString kFavAssetsKey = QStringLiteral("stickers.favAssets");
// The Qt resource folder of the built-in sticker files.
inline const QString kAssetRoot = QStringLiteral(":/");

// Lenient readers: wrong value types fall back to their defaults and entries
// that are not objects are skipped; an answer that is not a list throws
// JsonTypeError, so the old list stays.
QList<SavedSticker> readStickers(const QJsonValue& answer);
QHash<QString, StickerSetState> readStickerSets(const QJsonValue& answer);
QList<SavedGif> readGifs(const QJsonValue& answer);

// A line-feed list of a preference, without empty entries.
QStringList splitList(const QString& text);
// The recent list with `key` moved to the front, cut to kRecentLimit.
QStringList withRecent(QStringList list, const QString& key);
// The list with the first occurrence of `item` removed and, when `front`, put first.
QStringList withFront(QStringList list, const QString& item, bool front);

// "sticker." + server + "#" + user id + "." + asset path.
QString uploadedKey(const QString& server, qint64 userId, const QString& assetPath);

}  // namespace lk::state_stickers
