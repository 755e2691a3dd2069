/*
 * Turns the app's sticker records and the built-in packs into ordered sets, then answers questions
 * about those sets: what a query finds, which stickers suit an emoji, which are favourites and
 * which were used recently. stickerLibrary comes first, since it puts the ids, placement and
 * archived flags on the sets that the other functions read. Search reduces a query to a collection
 * of wanted emoji and tests the records against it, while the recent and favourite lists find
 * their way back to items by file id or asset path. Nothing here changes the app state; results
 * are copies, and pointers into the sets are held only within a call.
 */
#include "stickers/sticker_library.h"

#include <QHash>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <numeric>
#include <vector>

#include "base/i18n.h"
#include "core/state_stickers.h"

namespace lk {

namespace {

constexpr QChar kVs16(0xFE0F);
// Wanted emoji above this count are looked up by hash instead of one by one.
constexpr qsizetype kDirectLimit = 16;

// Joins a leading surrogate pair into one code point: D83D DE00 gives 0x1F600. Empty text gives 0,
// and a surrogate without its partner comes back as its own unit value, so callers that care test
// hasLoneSurrogate too.
char32_t firstPoint(QStringView text) {
  if (text.isEmpty()) return 0;
  if (text.size() > 1 && text.at(0).isHighSurrogate() && text.at(1).isLowSurrogate())
    return QChar::surrogateToUcs4(text.at(0), text.at(1));
  return text.at(0).unicode();
}

// A surrogate without its partner: no character at all, and a part of real ones.
bool hasLoneSurrogate(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A complete pair is stepped over as a whole; otherwise its low half would be taken for a lone
    // surrogate on the next turn.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      return true;
    }
  }
  return false;
}

// Both the wanted emoji and the records' emoji pass through here before they are compared, so the
// same emoji matches whether or not it was stored with the selector.
QString withoutVs16(const QString& text) {
  if (!text.contains(kVs16)) return text;
  QString out = text;
  out.remove(kVs16);
  return out;
}

QString itemKeyOfFile(qint64 fileId) {
  return QStringLiteral("f:") + QString::number(fileId);
}

// The recent keys once each, at most as many as the list keeps (a stored text may hold more).
QStringList recentKeys(const AppState& app) {
  QStringList keys = app.recentStickers();
  // This cut comes before the duplicates are removed, to bound that work on an overlong list. With
  // a limit of 20, the first 80 keys are looked at and at most 20 distinct ones remain.
  if (keys.size() > state_stickers::kRecentLimit * 4) keys.resize(state_stickers::kRecentLimit * 4);
  keys.removeDuplicates();
  if (keys.size() > state_stickers::kRecentLimit) keys.resize(state_stickers::kRecentLimit);
  return keys;
}

// The wanted emoji (without U+FE0F) and a test of a record's emoji (without U+FE0F) against them.
class Wanted {
 public:
  void add(const QString& emoji) {
    const QString bare = withoutVs16(emoji);
    if (bare.isEmpty() || hasLoneSurrogate(bare) || _set.contains(bare)) return;
    _set.insert(bare);
    _list.append(bare);
    _longest = std::max(_longest, bare.size());
  }
  bool isEmpty() const { return _list.isEmpty(); }
  // Expects an emoji text already stripped of U+FE0F. It matches when any wanted emoji occurs
  // somewhere inside it, so a record with several emoji is found by each of them.
  bool matches(const QString& bare) const {
    if (_list.size() <= kDirectLimit) {
      return std::any_of(_list.cbegin(), _list.cend(), [&](const QString& w) { return bare.contains(w); });
    }
    // Records share their emoji: each distinct one is looked at once.
    const auto known = _answers.constFind(bare);
    if (known != _answers.cend()) return *known;
    const bool found = lookUp(bare);
    _answers.insert(bare, found);
    return found;
  }

 private:
  // Every substring up to the longest wanted one, looked up.
  bool lookUp(const QString& bare) const {
    const qsizetype n = bare.size();
    for (qsizetype from = 0; from < n; ++from) {
      const qsizetype most = std::min(_longest, n - from);
      for (qsizetype len = 1; len <= most; ++len) {
        if (_set.contains(QStringView(bare).mid(from, len).toString())) return true;
      }
    }
    return false;
  }

  QList<QString> _list;
  QSet<QString> _set;
  qsizetype _longest = 0;
  // Answers hold only for the wanted emoji known when they were made, so every add() must come
  // before the first matches(), as in searchStickers.
  mutable QHash<QString, bool> _answers;
};

// Calls fn with each word of text (split at runs of white space) in order,
// until fn answers false.
template <typename Fn>
void eachWord(QStringView text, Fn fn) {
  qsizetype from = -1;
  // The index runs one past the end, which counts as white space and closes a last word. For "ab
  // c" the words are given out at i = 2 and i = 5.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    const bool space = i == text.size() || text.at(i).isSpace();
    if (!space && from < 0) from = i;
    if (space && from >= 0) {
      if (!fn(text.mid(from, i - from))) return;
      from = -1;
    }
  }
}

}  // namespace

// The "f:" and "a:" forms are the ones recentStickerItems parses back, so a change to either must
// be made in both places.
QString StickerItem::key() const {
  if (sticker) return itemKeyOfFile(sticker->file.id);
  return QStringLiteral("a:") + asset.value_or(QString());
}

namespace sticker_tab {

QList<StickerSet> stickerLibrary(const AppState& app, const QList<StickerPack>& packs, bool usedFirst) {
  QList<StickerSet> sets;
  const QList<StickerRecord>& records = app.stickers;
  // Grouped by index, so that each record is copied once, into its item.
  QList<qsizetype> indexes(records.size());
  std::iota(indexes.begin(), indexes.end(), 0);
  const auto groups = emoji_panel::newestSetsFirst(
      indexes, [&](qsizetype i) { return records.at(i).packId; },
      [&](qsizetype i) { return records.at(i).id; });
  sets.reserve(groups.size() + packs.size() + 1);
  for (const QList<qsizetype>& group : groups) {
    StickerSet set;
    set.id = records.at(group.first()).packId;
    set.title = records.at(group.first()).pack;
    set.items.reserve(group.size());
    for (qsizetype i : group)
      set.items.append(StickerItem{set.id, records.at(i), std::nullopt});
    sets.append(std::move(set));
  }
  // Records without a pack id are gathered under kOwnSet, and the set is added only when there is
  // at least one.
  StickerSet own;
  for (const StickerRecord& r : app.stickers) {
    if (r.packId.isEmpty()) own.items.append(StickerItem{kOwnSet, r, std::nullopt});
  }
  if (!own.items.isEmpty()) {
    own.id = kOwnSet;
    own.title = i18n::tr(QStringLiteral("My stickers"));
    sets.append(std::move(own));
  }
  const bool russian = app.lang() == QLatin1String("ru");
  for (const StickerPack& pack : packs) {
    StickerSet set;
    set.id = kPackPrefix + pack.id;
    set.title = russian && !pack.titleRu.isEmpty() ? pack.titleRu : pack.title;
    set.items.reserve(pack.assets.size());
    for (const QString& path : pack.assets)
      set.items.append(StickerItem{set.id, std::nullopt, path});
    set.pack = pack;
    sets.append(std::move(set));
  }

  // Unplaced sets (position 0) first, then ascending positions; ties keep the order above.
  std::vector<qint64> position(size_t(sets.size()));
  for (qsizetype i = 0; i < sets.size(); ++i) {
    const auto it = app.stickerSets.constFind(sets[i].id);
    if (it != app.stickerSets.cend()) {
      position[size_t(i)] = it->position;
      sets[i].archived = it->archived;
    }
  }
  std::vector<qsizetype> order(size_t(sets.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
    const qint64 pa = position[size_t(a)], pb = position[size_t(b)];
    if ((pa == 0) != (pb == 0)) return pa == 0;
    return pa < pb;
  });

  std::vector<qint64> used(size_t(sets.size()), 0);
  // Both the caller's flag and the user's preference, on by default, must agree before use
  // reorders anything.
  const bool recentFirst = usedFirst && app.pref<bool>(kRecentFirstKey, true);
  if (recentFirst) {
    for (qsizetype i = 0; i < sets.size(); ++i)
      used[size_t(i)] = app.pref<qint64>(state_stickers::kUsedPrefix + sets[i].id, 0);
    // Used sets first, latest first; the rest keep the placement order.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
      const qint64 ua = std::max<qint64>(used[size_t(a)], 0), ub = std::max<qint64>(used[size_t(b)], 0);
      return ua > ub;
    });
  }
  QList<StickerSet> out;
  out.reserve(sets.size());
  // The order is a permutation, so each set is moved out exactly once.
  for (qsizetype i : order)
    out.append(std::move(sets[i]));
  return out;
}

// True when the trimmed text is one grapheme cluster whose first code point is at least min: the
// first boundary after the start must be the end of the text. An emoji built from several code
// points therefore still counts as one.
bool singleEmoji(const QString& text, char32_t min) {
  const QString t = text.trimmed();
  if (t.isEmpty() || firstPoint(t) < min || hasLoneSurrogate(t)) return false;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, t);
  return finder.toNextBoundary() == t.size();
}

QStringList clusters(const QString& text, char32_t above) {
  QStringList out;
  if (text.isEmpty()) return out;
  // Nothing at or above U+2000 in the text: no cluster can qualify, so the finder is skipped.
  if (above >= 0x2000 &&
      std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0x2000; }))
    return out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  // The finder answers -1 once it is past the end, which stops the loop.
  for (qsizetype to = finder.toNextBoundary(); to > 0; to = finder.toNextBoundary()) {
    const QStringView piece = QStringView(text).mid(from, to - from);
    // The bound is strict: a cluster starting exactly at above is left out. With above at 0 each
    // cluster is kept, even one that starts with U+0000.
    if (firstPoint(piece) > above || (above == 0 && !piece.isEmpty())) out.append(piece.toString());
    from = to;
  }
  return out;
}

// The result has one flag per entry, counted through the groups in order, and callers must walk
// the groups the same way to read it. The comparison is case-sensitive; searchStickers passes its
// query in lower case.
std::vector<bool> namesHoldingWords(const QList<EmojiGroup>& groups, QStringView words) {
  std::vector<const QString*> names;
  for (const EmojiGroup& g : groups) {
    for (const EmojiEntry& e : g.entries)
      names.push_back(&e.name);
  }
  std::vector<bool> holding(names.size(), true);
  size_t left = names.size();
  bool any = false;
  // Each word narrows the names still holding all before it; once none is
  // left the rest of the text is not looked at (a pasted page ends at its
  // first word no name holds). A word seen before narrows nothing more.
  QSet<QStringView> tried;
  eachWord(words, [&](QStringView word) {
    any = true;
    if (left == 0) return false;
    if (tried.contains(word)) return true;
    tried.insert(word);
    for (size_t i = 0; i < names.size(); ++i) {
      if (holding[i] && !names[i]->contains(word)) {
        holding[i] = false;
        --left;
      }
    }
    return true;
  });
  // Without a single word nothing has narrowed the names, and blank text would otherwise match
  // them all.
  if (!any) holding.assign(names.size(), false);
  return holding;
}

QList<StickerSet> activeSets(QList<StickerSet> sets) {
  sets.removeIf([](const StickerSet& s) { return s.archived; });
  return sets;
}

// Suggests server stickers only, as no packs are passed to the library, and skips archived sets.
// No emoji groups are passed either, so the search works from the typed emoji itself and not from
// names.
QList<StickerItem> stickersForEmoji(const AppState& app, const QString& text) {
  if (!singleEmoji(text)) return {};
  if (app.pref<QString>(kSuggestKey, QStringLiteral("all")) == QLatin1String("none")) return {};
  const QList<StickerSet> sets = activeSets(stickerLibrary(app, {}, false));
  QList<StickerItem> found = searchStickers(sets, text.trimmed(), {}).stickers;
  const QStringList recent = recentKeys(app);
  std::vector<qsizetype> place(size_t(found.size()));
  for (qsizetype i = 0; i < found.size(); ++i) {
    const qsizetype at = recent.indexOf(found[i].key());
    // Stickers not used recently share the place after the last recent key. With 3 recent keys
    // these get 3, and the stable sort keeps them in library order behind places 0 to 2.
    place[size_t(i)] = at < 0 ? recent.size() : at;
  }
  std::vector<qsizetype> order(size_t(found.size()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](qsizetype a, qsizetype b) { return place[size_t(a)] < place[size_t(b)]; });
  QList<StickerItem> out;
  for (qsizetype i : order) {
    // The limit is applied after sorting, so a recently used sticker found late in the library
    // still makes the list.
    if (out.size() == kSuggestLimit) break;
    out.append(found[i]);
  }
  return out;
}

// Wanted emoji come from the feeling, from entries whose names hold all the query's words, and
// from emoji typed in the query. Stickers matching any of them are returned in set order; sets are
// matched separately by title.
SearchResult searchStickers(const QList<StickerSet>& sets, const QString& query,
                            const QList<EmojiGroup>& groups, const std::optional<QString>& feeling) {
  Wanted wanted;
  if (feeling) {
    for (const QString& c : clusters(*feeling))
      wanted.add(c);
  }
  const QString q = query.trimmed().toLower();
  if (!q.isEmpty()) {
    const std::vector<bool> named = namesHoldingWords(groups, q);
    size_t at = 0;
    for (const EmojiGroup& g : groups) {
      for (const EmojiEntry& e : g.entries) {
        // The index must advance for every entry, wanted or not, to stay in step with the flags.
        if (named[at++]) wanted.add(e.emoji);
      }
    }
    // Typed emoji: white space always ends a cluster, so each distinct word
    // that could hold one is segmented once.
    QSet<QStringView> segmented;
    eachWord(q, [&](QStringView word) {
      const bool high =
          std::any_of(word.cbegin(), word.cend(), [](QChar c) { return c.unicode() >= 0x2000; });
      if (high && !segmented.contains(word)) {
        segmented.insert(word);
        for (const QString& c : clusters(word.toString(), 0x2000))
          wanted.add(c);
      }
      return true;
    });
  }

  SearchResult out;
  if (!wanted.isEmpty()) {
    // The same file under two sets is found once, under the first.
    QSet<qint64> taken;
    std::vector<const StickerItem*> found;
    for (const StickerSet& set : sets) {
      for (const StickerItem& item : set.items) {
        // Built-in stickers have no record and so no emoji to match; they can be reached only
        // through their set's title.
        if (!item.sticker || item.sticker->emoji.isEmpty()) continue;
        if (!wanted.matches(withoutVs16(item.sticker->emoji))) continue;
        const qint64 file = item.sticker->file.id;
        // Checked after the match, so a record that does not match leaves its file free to be
        // found through another record with different emoji.
        if (taken.contains(file)) continue;
        taken.insert(file);
        found.push_back(&item);
      }
    }
    out.stickers.reserve(qsizetype(found.size()));
    for (const StickerItem* item : found)
      out.stickers.append(*item);
  }
  if (!q.isEmpty()) {
    for (const StickerSet& set : sets) {
      // The whole query must appear in the title as typed apart from case, unlike the names, where
      // the words may stand in any order.
      if (set.title.toLower().contains(q)) out.sets.append(set);
    }
  }
  return out;
}

// Server favourites come first, highest fav value first, then the built-in ones in their stored
// order. The former are read from the app state, so they appear even if their set is not in sets.
QList<StickerItem> favouriteStickers(const AppState& app, const QList<StickerSet>& sets) {
  QList<StickerItem> out;
  QList<const StickerRecord*> favs;
  for (const StickerRecord& r : app.stickers) {
    if (r.fav > 0) favs.append(&r);
  }
  std::stable_sort(favs.begin(), favs.end(),
                   [](const StickerRecord* a, const StickerRecord* b) { return a->fav > b->fav; });
  for (const StickerRecord* r : favs)
    out.append(StickerItem{r->packId.isEmpty() ? kOwnSet : r->packId, *r, std::nullopt});

  const QStringList assets = app.favAssets();
  if (assets.isEmpty()) return out;
  QHash<QString, QString> setOfAsset;
  for (const StickerSet& set : sets) {
    for (const StickerItem& item : set.items) {
      // An asset listed in several sets belongs to the first. A favourite asset found in none of
      // them is left out of the result.
      if (item.asset && !setOfAsset.contains(*item.asset)) setOfAsset.insert(*item.asset, set.id);
    }
  }
  for (const QString& path : assets) {
    const auto it = setOfAsset.constFind(path);
    if (it != setOfAsset.cend()) out.append(StickerItem{*it, std::nullopt, path});
  }
  return out;
}

// Works in two passes: the sets fill in the items for the wanted keys, then the keys are walked
// again so that the result follows the order of use. Keys with no item in the sets are skipped.
QList<StickerItem> recentStickerItems(const AppState& app, const QList<StickerSet>& sets) {
  const QStringList recent = recentKeys(app);
  if (recent.isEmpty()) return {};
  // Only the recent keys (at most 20) are looked for; the last item with a key wins.
  QHash<qint64, const StickerItem*> byFile;
  QHash<QString, const StickerItem*> byAsset;
  for (const QString& key : recent) {
    if (key.startsWith(QLatin1String("f:"))) {
      bool ok = false;
      const qint64 id = key.mid(2).toLongLong(&ok);
      // Rebuilding the key rejects other spellings of a number: "f:007" parses as 7 but would be
      // written "f:7", so it is ignored. The second pass repeats the same test.
      if (ok && itemKeyOfFile(id) == key) byFile.insert(id, nullptr);
    } else if (key.startsWith(QLatin1String("a:"))) {
      byAsset.insert(key.mid(2), nullptr);
    }
  }
  for (const StickerSet& set : sets) {
    for (const StickerItem& item : set.items) {
      if (item.sticker) {
        const auto it = byFile.find(item.sticker->file.id);
        if (it != byFile.end()) *it = &item;
      } else if (item.asset) {
        const auto it = byAsset.find(*item.asset);
        if (it != byAsset.end()) *it = &item;
      }
    }
  }
  QList<StickerItem> out;
  for (const QString& key : recent) {
    const StickerItem* item = nullptr;
    if (key.startsWith(QLatin1String("f:"))) {
      bool ok = false;
      const qint64 id = key.mid(2).toLongLong(&ok);
      if (ok && itemKeyOfFile(id) == key) item = byFile.value(id);
    } else if (key.startsWith(QLatin1String("a:"))) {
      item = byAsset.value(key.mid(2));
    }
    if (item) out.append(*item);
  }
  return out;
}

// A server sticker carries its own mark, so favAssets matters only for built-in ones.
bool isFavourite(const StickerItem& item, const QStringList& favAssets) {
  if (item.sticker) return item.sticker->fav > 0;
  return item.asset && favAssets.contains(*item.asset);
}

}  // namespace sticker_tab

}  // namespace lk
