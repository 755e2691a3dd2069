#pragma once
// The emoji catalogue ("assets/emoji.json") and the built-in sticker packs
// ("assets/stickers/packs.json"), each read once per process, the rule that
// puts a skin tone into an emoji, and the grouping of sticker records into
// sets, newest first.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <numeric>
#include <vector>

#include <qcoro/qcorotask.h>

namespace lk {

struct EmojiEntry {
  QString emoji;  // exactly what is inserted into messages
  QString name;   // lower-case words
  bool tonable = false;
};

struct EmojiGroup {
  QString name;  // as in the asset: the key of its icon and title
  QList<EmojiEntry> entries;
};

struct StickerPack {
  QString id;  // also its folder under "assets/stickers/"
  QString title;
  QString titleRu;     // "" when the asset gives none
  QStringList assets;  // "assets/stickers/<id>/<file>", in the asset's order
};

class EmojiCatalogue {
 public:
  EmojiCatalogue() = delete;

  static inline const QString kEmojiAsset = QStringLiteral("assets/emoji.json");
  static inline const QString kPacksAsset = QStringLiteral("assets/stickers/packs.json");
  // The skin tones the panel offers, lightest first.
  static const QStringList& tones();

  // The catalogue; the first success is remembered. Throws when the asset is
  // missing or malformed, and the next call reads it again.
  static QCoro::Task<QList<EmojiGroup>> groups();
  // The built-in packs; the first answer is remembered, an empty list after any failure.
  static QCoro::Task<QList<StickerPack>> packs();
  // The emoji with the tone after its first code point (a U+FE0F there goes).
  static QString toned(const QString& emoji, const QString& tone);

  // The parsers behind the loaders: parseGroups throws JsonTypeError,
  // parsePacks answers nothing for anything malformed.
  static QList<EmojiGroup> parseGroups(const QByteArray& bytes);
  static std::optional<QList<StickerPack>> parsePacks(const QByteArray& bytes);

  // Tests: where the assets are read from (":/" by default), and forgetting the remembered lists.
  static void setAssetRoot(const QString& root);
  static void forget();
};

namespace emoji_panel {

// Groups items into sets by keyOf (items with an empty key are left out), each
// set in input order, and orders the sets by their largest stamp (counted from
// 0), largest first; equal stamps keep the order of first appearance.
template <typename T, typename KeyOf, typename StampOf>
QList<QList<T>> newestSetsFirst(const QList<T>& items, KeyOf keyOf, StampOf stampOf) {
  QList<QList<T>> sets;
  std::vector<qint64> newest;
  QHash<QString, qsizetype> index;
  // Items of one set mostly come together: the last key is checked first.
  QString lastKey;
  qsizetype last = -1;
  for (const T& item : items) {
    const QString key = keyOf(item);
    if (key.isEmpty()) continue;
    if (last < 0 || key != lastKey) {
      auto it = index.constFind(key);
      if (it == index.cend()) {
        it = index.insert(key, sets.size());
        sets.append(QList<T>());
        newest.push_back(0);
      }
      last = *it;
      lastKey = key;
    }
    sets[last].append(item);
    newest[size_t(last)] = std::max<qint64>(newest[size_t(last)], stampOf(item));
  }
  std::vector<qsizetype> order(size_t(sets.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](qsizetype a, qsizetype b) { return newest[size_t(a)] > newest[size_t(b)]; });
  QList<QList<T>> out;
  out.reserve(sets.size());
  for (qsizetype i : order)
    out.append(std::move(sets[i]));
  return out;
}

}  // namespace emoji_panel

}  // namespace lk
