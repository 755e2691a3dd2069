#pragma once
// The sticker library: the user's server stickers, the server's set
// placements and the built-in packs as one ordered list of sets, and the
// questions the sticker screens ask of it (suggestions for one emoji,
// search, favourites, recent). Plain computations over AppState, made
// afresh on every rebuild.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "core/state.h"
#include "stickers/emoji_catalogue.h"

namespace lk {

// AppState's records under the names the sticker screens use.
using StickerRecord = SavedSticker;
using SetPlacement = StickerSetState;

struct StickerItem {
  // The set the item was listed under.
  QString setId;
  // A server sticker, else none.
  std::optional<StickerRecord> sticker;
  // A built-in sticker's asset path, else none.
  std::optional<QString> asset;

  // "f:" + file id, else "a:" + asset path: the name in the recent list.
  QString key() const;
};

struct StickerSet {
  QString id;
  QString title;
  QList<StickerItem> items;
  std::optional<StickerPack> pack;
  bool archived = false;

  const StickerItem* cover() const { return items.isEmpty() ? nullptr : &items.first(); }
  bool byHand() const { return id == QLatin1String("_own"); }
  // A set the server imported from a sticker-set link.
  bool fromTelegram() const { return !pack && !byHand(); }
};

namespace sticker_tab {

inline constexpr int kSuggestLimit = 40;
inline const QString kOwnSet = QStringLiteral("_own");
inline const QString kPackPrefix = QStringLiteral("app:");
inline const QString kRecentFirstKey = QStringLiteral("stickers.recentFirst");
inline const QString kSuggestKey = QStringLiteral("stickers.suggest");

// Every set in display order, archived ones included; no built-in sets for an empty pack list.
QList<StickerSet> stickerLibrary(const AppState& app, const QList<StickerPack>& packs, bool usedFirst = true);
// At most 40 stickers to suggest while the composer holds text: only for one emoji.
QList<StickerItem> stickersForEmoji(const AppState& app, const QString& text);

struct SearchResult {
  QList<StickerItem> stickers;
  QList<StickerSet> sets;  // those whose title matches
};
SearchResult searchStickers(const QList<StickerSet>& sets, const QString& query,
                            const QList<EmojiGroup>& groups,
                            const std::optional<QString>& feeling = std::nullopt);
QList<StickerItem> favouriteStickers(const AppState& app, const QList<StickerSet>& sets);
QList<StickerItem> recentStickerItems(const AppState& app, const QList<StickerSet>& sets);

// The sets that are not archived.
QList<StickerSet> activeSets(QList<StickerSet> sets);
// Whether the trimmed text is one user-perceived character whose first code point is min or above.
bool singleEmoji(const QString& text, char32_t min = 0x2000);
// The user-perceived characters of text whose first code point is above `above` (all with 0).
QStringList clusters(const QString& text, char32_t above = 0);
// For each emoji of the groups, group after group, whether its name holds
// every word of the text (split at runs of white space); none does for a
// text without words.
std::vector<bool> namesHoldingWords(const QList<EmojiGroup>& groups, QStringView words);
// Whether the item is a favourite: a record's fav above 0, or an asset among favAssets.
bool isFavourite(const StickerItem& item, const QStringList& favAssets);

}  // namespace sticker_tab

}  // namespace lk
