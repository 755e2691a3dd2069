// The sticker library over AppState: set order, suggestions, search,
// favourites, recent stickers and set links.

#include "stickers/sticker_support.h"

#include "base/i18n.h"
#include "stickers/sticker_settings.h"
#include "stickers/sticker_tab.h"

#include <QElapsedTimer>

using namespace lk;
using namespace lk::test;
using namespace lk::sticker_tab;

namespace {

// Takes UTF-32, so an emoji beyond 16 bits can be written as one escape: U+1F44D goes in as one
// value and becomes a surrogate pair, two QChars, in the QString.
QString u(const char32_t* text) {
  return QString::fromUcs4(text);
}

const QString kThumb = u(U"\U0001F44D");
const QString kHeart = u(U"\u2764");
// The heart followed by the variation selector U+FE0F. It differs from kHeart as a string, so only
// matching that ignores the selector treats the two alike.
const QString kHeartVs = u(U"\u2764\uFE0F");

class Library : public StickerFixture {
 protected:
  // One built-in pack with two pictures. The library lists it under the id "app:p", and only when
  // the packs are passed in.
  QList<StickerPack> packs{pack("p", {"a.png", "b.png"}, "Pack", "Пак")};
  // s1 at 3, s2 (largest id 20), s3 (largest 10) unplaced, "_own" at 1, "app:p" at 2.
  void seedPlacements() {
    // The first number is the record's id, the second its file's id, which is what the "f:" keys
    // carry. An empty set id puts a sticker into "_own". Set s2 gets two records, so its largest
    // id (20) is what ranks it.
    serve({sticker(10, 110, "s3"), sticker(20, 120, "s2"), sticker(5, 105, "s1"), sticker(7, 107, ""),
           sticker(8, 108, "s2")},
          {QJsonObject{{"pack_id", "s1"}, {"position", 3}}, QJsonObject{{"pack_id", "_own"}, {"position", 1}},
           QJsonObject{{"pack_id", "app:p"}, {"position", 2}}});
  }
};

}  // namespace

TEST_F(Library, PlacementOrder) {
  seedPlacements();
  // Unplaced sets lead, the largest record id first (s2 with 20, s3 with 10). The placed ones
  // follow by position: 1, 2, 3.
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, packs, false)), QStringList({"s2", "s3", "_own", "app:p", "s1"}));
  const auto sets = stickerLibrary(*app, packs, false);
  // Records 20 and 8 make up s2, in the order they were served, and show as their files 120 and
  // 108.
  EXPECT_EQ(keysOf(sets[0].items), QStringList({"f:120", "f:108"}));
  EXPECT_EQ(sets[0].title, "S2");
  EXPECT_EQ(sets[2].title, "My stickers");
  EXPECT_TRUE(sets[2].byHand());
  EXPECT_TRUE(sets[3].pack);
  EXPECT_EQ(keysOf(sets[3].items), QStringList({"a:assets/stickers/p/a.png", "a:assets/stickers/p/b.png"}));
  EXPECT_EQ(sets[3].items[0].setId, "app:p");
  // No packs: no built-in sets.
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, {}, false)), QStringList({"s2", "s3", "_own", "s1"}));
}

TEST_F(Library, RecentlyUsedSetsFirst) {
  seedPlacements();
  const qint64 now = clk.now();
  // One minute ago for app:p and one hour ago for s1, so app:p is the more recent of the two. The
  // other sets have no time of use.
  setPref("stickers.used.app:p", now - 60'000);
  setPref("stickers.used.s1", now - 3'600'000);
  // Without the third argument the used sets move to the front, and the rest keep their placement
  // order behind them.
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, packs)), QStringList({"app:p", "s1", "s2", "s3", "_own"}));
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, packs, false)), QStringList({"s2", "s3", "_own", "app:p", "s1"}));
  // With the preference off, the default call gives the same order as passing false.
  setPref("stickers.recentFirst", false);
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, packs)), QStringList({"s2", "s3", "_own", "app:p", "s1"}));
}

TEST_F(Library, PlacementsArchiveAndVanishedSets) {
  // The placement for "gone" has no sticker behind it, so it makes no set. The one for "app:p"
  // holds the string "true" instead of the boolean.
  serve({sticker(1, 101, "a"), sticker(2, 102, "")},
        {QJsonObject{{"pack_id", "a"}, {"archived", true}},
         QJsonObject{{"pack_id", "_own"}, {"archived", true}},
         QJsonObject{{"pack_id", "gone"}, {"position", 1}},
         QJsonObject{{"pack_id", "app:p"}, {"archived", "true"}}});
  const auto sets = stickerLibrary(*app, packs, false);
  // No listed set has a position here. The largest id alone would put "_own" (2) before "a" (1),
  // yet "_own" comes after the named set and the built-in pack comes last.
  EXPECT_EQ(idsOfSets(sets), QStringList({"a", "_own", "app:p"}));
  EXPECT_TRUE(sets[0].archived);
  EXPECT_TRUE(sets[1].archived);
  EXPECT_FALSE(sets[2].archived) << "only the JSON literal true archives";
  EXPECT_EQ(idsOfSets(activeSets(sets)), QStringList({"app:p"}));
}

TEST_F(Library, ExtremePositions) {
  // The position of "a" is 2^53, beyond the range of a 32-bit int. The negative one of "b" still
  // counts as placed, so "b" sorts after the unplaced "c" and before "a".
  serve({sticker(1, 101, "a"), sticker(2, 102, "b"), sticker(3, 103, "c")},
        {QJsonObject{{"pack_id", "a"}, {"position", 9007199254740992.0}},
         QJsonObject{{"pack_id", "b"}, {"position", -4}}});
  EXPECT_EQ(idsOfSets(stickerLibrary(*app, {}, false)), QStringList({"c", "b", "a"}));
}

TEST_F(Library, RussianTitleFallsBackToEnglish) {
  run(app->setPrefs(InterfaceChange{.lang = QStringLiteral("ru")}));
  const QList<StickerPack> two{pack("p", {"a.png"}, "Pack", "Пак"), pack("q", {"a.png"}, "Other", "")};
  const auto sets = stickerLibrary(*app, two, false);
  // The titles were made while Russian was set and stay as they are, so the language can go back
  // before the checks.
  run(app->setPrefs(InterfaceChange{.lang = QStringLiteral("en")}));
  EXPECT_EQ(sets.size(), 2);
  EXPECT_EQ(sets[0].title, "Пак");
  EXPECT_EQ(sets[1].title, "Other");
}

TEST_F(Library, SuggestionsOnlyForOneEmoji) {
  // Record 3 holds two emoji and must be found by either one of them alone. Record 4 would match
  // too, but its set is archived.
  serve({sticker(1, 101, "a", kThumb), sticker(2, 102, "a", u(U"\U0001F600")),
         sticker(3, 103, "", kThumb + "🔥"), sticker(4, 104, "b", kThumb)},
        {QJsonObject{{"pack_id", "b"}, {"archived", true}}});
  EXPECT_EQ(keysOf(stickersForEmoji(*app, " " + kThumb + " ")), QStringList({"f:101", "f:103"}));
  EXPECT_EQ(keysOf(stickersForEmoji(*app, kThumb + u(U"\U0001F3FD"))), QStringList())
      << "a toned thumb is one character but no sticker holds it";
  // In turn: two emoji, a letter, an emoji with punctuation, blanks, an empty text, half a
  // surrogate pair and a very long run of hearts. None of them is exactly one emoji.
  for (const QString& text : {kThumb + kThumb, QString("a"), kThumb + "!", QString("  "), QString(),
                              QString(QChar(0xD83D)), QString(10000, QChar(0x2764))})
    EXPECT_TRUE(stickersForEmoji(*app, text).isEmpty()) << text.left(8).toStdString();
  setPref("stickers.suggest", "none");
  EXPECT_TRUE(stickersForEmoji(*app, kThumb).isEmpty());
}

TEST_F(Library, SuggestionsPutRecentFirstAndStopAtForty) {
  QList<SavedSticker> records;
  for (int i = 1; i <= 45; ++i)
    records << sticker(i, 1000 + i, "a", kHeart);
  serve(records);
  // f:9999 belongs to no record and must drop out without taking one of the forty places.
  setPref("stickers.recent", "f:1030\nf:1002\nf:9999\nf:1044");
  const QStringList keys = keysOf(stickersForEmoji(*app, kHeartVs));
  ASSERT_EQ(keys.size(), 40);
  EXPECT_EQ(keys.mid(0, 4), QStringList({"f:1030", "f:1002", "f:1044", "f:1001"}));
  // Three recent stickers leave 37 places. Counting up from 1001 and skipping 1002 and 1030, which
  // are already in front, the 37th is 1039.
  EXPECT_EQ(keys.last(), "f:1039");
}

TEST_F(Library, HeartsMatchWithAndWithoutTheSelector) {
  // The second record holds the heart with its selector and a letter after it: neither may keep a
  // match away, whichever form is asked for.
  serve({sticker(1, 101, "a", kHeart), sticker(2, 102, "a", kHeartVs + "x")});
  EXPECT_EQ(keysOf(stickersForEmoji(*app, kHeartVs)), QStringList({"f:101", "f:102"}));
  EXPECT_EQ(keysOf(stickersForEmoji(*app, kHeart)), QStringList({"f:101", "f:102"}));
}

TEST_F(Library, SearchByWordsTitlesAndFeelings) {
  // Records 1 and 4 share file 101 across two sets. The set dogs has the larger id (5 against 2),
  // so it is searched first and record 4 is the one found.
  serve({sticker(1, 101, "cats", kThumb, 0, "Cool Cats"),
         sticker(2, 102, "cats", u(U"\U0001F600"), 0, "Cool Cats"),
         sticker(3, 103, "dogs", kThumb, 0, "Dogs"), sticker(4, 101, "dogs", kThumb, 0, "Dogs"),
         sticker(5, 105, "dogs", "", 0, "Dogs")});
  const auto groups = run(EmojiCatalogue::groups());
  const auto sets = stickerLibrary(*app, {}, false);
  // "thumbs" names 👍; the same file in two sets is found once, under the first.
  auto found = searchStickers(sets, "Thumbs", groups);
  QStringList ids;
  for (const StickerItem& i : found.stickers)
    ids << QString::number(i.sticker->id) + "@" + i.setId;
  EXPECT_EQ(ids, QStringList({"3@dogs", "4@dogs"}));
  EXPECT_TRUE(found.sets.isEmpty());
  // A title-only word: no stickers, that set.
  found = searchStickers(sets, "cool", groups);
  EXPECT_TRUE(found.stickers.isEmpty());
  EXPECT_EQ(idsOfSets(found.sets), QStringList({"cats"}));
  // A typed emoji, and a feeling with an empty query (no sets then).
  EXPECT_EQ(searchStickers(sets, u(U"\U0001F600"), {}).stickers.size(), 1);
  found = searchStickers(sets, "", groups, feelings()[1].emoji);
  EXPECT_EQ(found.stickers.size(), 2);
  EXPECT_TRUE(found.sets.isEmpty());
  // With neither a query nor a feeling the answer is empty, not the whole library.
  EXPECT_TRUE(searchStickers(sets, "", groups).stickers.isEmpty());
  // A lone U+FE0F wants nothing.
  EXPECT_TRUE(searchStickers(sets, QString(QChar(0xFE0F)), {}).stickers.isEmpty());
}

TEST_F(Library, SearchNarrowsWordByWord) {
  serve({sticker(1, 101, "cats", kThumb, 0, "Cats"), sticker(2, 102, "cats", u(U"\U0001F600"), 0, "Cats"),
         sticker(3, 103, "dogs", u(U"\U0001F44E"), 0, "Dogs"), sticker(4, 101, "dogs", kThumb, 0, "Dogs"),
         sticker(5, 105, "dogs", u(U"\U0001F600"), 0, "Dogs")});
  const auto groups = run(EmojiCatalogue::groups());
  const auto sets = stickerLibrary(*app, {}, false);
  // Found ids in order (the newer set, dogs, first); file 101 is found once, under dogs.
  const struct {
    QString query;
    // Record ids, not file ids, so that the two records of file 101 can be told apart: 4 is
    // expected and 1 never is.
    QStringList ids;
  } cases[] = {
      {"qqqq " + kThumb, {"4"}},                 // an emoji typed after a word no name holds
      {"thumbs qqqq", {}},                       // a later word no name holds
      {"up thumbs up", {"4"}},                   // a word again
      {"u", {"3", "4"}},                         // one letter: many wanted emoji
      {"face", {"5", "2"}},                      // each record emoji answered once
      {"down " + u(U"\U0001F600"), {"5", "2"}},  // no name holds the emoji word: only the typed one
  };
  for (const auto& c : cases) {
    QStringList ids;
    for (const StickerItem& i : searchStickers(sets, c.query, groups).stickers)
      ids << QString::number(i.sticker->id);
    EXPECT_EQ(ids, c.ids) << c.query.toStdString();
  }
}

TEST_F(Library, FavouritesAndRecent) {
  // The fifth argument ranks a favourite, the highest first: 5, 3, 1 give files 102, 103, 101.
  // Record 4 is given no rank and isn't listed.
  serve({sticker(1, 101, "a", "", 1), sticker(2, 102, "b", "", 5), sticker(3, 103, "", "", 3),
         sticker(4, 104, "b")},
        {QJsonObject{{"pack_id", "b"}, {"archived", true}}});
  // Favourite built-in pictures are kept as paths, one a line. The path of an unknown pack and the
  // empty line are skipped, and the rest follow the saved stickers in the order written here.
  setPref("stickers.favAssets",
          "assets/stickers/p/b.png\nassets/stickers/gone/x.png\n\nassets/stickers/p/a.png");
  const auto active = activeSets(stickerLibrary(*app, packs, false));
  const auto favs = favouriteStickers(*app, active);
  EXPECT_EQ(keysOf(favs), QStringList({"f:102", "f:103", "f:101", "a:assets/stickers/p/b.png",
                                       "a:assets/stickers/p/a.png"}));
  EXPECT_EQ(favs[0].setId, "b") << "a favourite of an archived set still shows";
  EXPECT_EQ(favs[1].setId, "_own");
  EXPECT_EQ(favs[3].setId, "app:p");

  // f:104 is in the archived set, f:777 has no record, the second f:101 is a repeat and f:0101
  // adds nothing, which leaves two items.
  setPref("stickers.recent", "f:104\na:assets/stickers/p/a.png\nf:101\nf:101\nf:777\nf:0101");
  EXPECT_EQ(keysOf(recentStickerItems(*app, active)), QStringList({"a:assets/stickers/p/a.png", "f:101"}))
      << "the archived set's sticker and unknown keys are left out";
  QString many;
  for (int i = 0; i < 100000; ++i)
    many += "f:" + QString::number(i) + "\n";
  setPref("stickers.recent", many);
  EXPECT_LE(recentStickerItems(*app, active).size(), 20);
  // Recent keys only reorder stickers that match the emoji. They bring in none by themselves,
  // however long the list is.
  EXPECT_EQ(stickersForEmoji(*app, kThumb).size(), 0);
}

TEST_F(Library, SetLinks) {
  serve({sticker(1, 101, "cool_cats"), sticker(2, 102, "")});
  const auto sets = stickerLibrary(*app, packs, false);
  // The checks below index the sets, so a wrong count has to end the test here.
  ASSERT_EQ(sets.size(), 3);
  EXPECT_EQ(sticker_settings::stickerSetLink(sets[0]), "https://t.me/addstickers/cool_cats");
  EXPECT_TRUE(sets[0].fromTelegram());
  EXPECT_EQ(sticker_settings::stickerSetLink(sets[1]), std::nullopt);
  EXPECT_EQ(sticker_settings::stickerSetLink(sets[2]), std::nullopt);
  // A set made by hand, to try an id with characters that mean something in a URL. The slash and
  // the question mark must be escaped to stay part of the name.
  StickerSet odd;
  odd.id = "a/b?c";
  EXPECT_EQ(sticker_settings::stickerSetLink(odd), "https://t.me/addstickers/a%2Fb%3Fc");
}

TEST_F(Library, BadStickerTexts) {
  // 500 women, each followed by a zero-width joiner, so the text is one long joined run that ends
  // in a joiner.
  QString zwj;
  for (int i = 0; i < 500; ++i)
    zwj += u(U"\U0001F469\u200D");
  // A long run of hearts, half a surrogate pair in front of a real thumb, and a title that looks
  // like markup.
  serve({sticker(1, 101, "a", QString(10000, QChar(0x2764))),
         sticker(2, 102, "a", QString(QChar(0xDC00)) + kThumb), sticker(3, 103, "b", zwj, 0, "<img src=x>")});
  const auto groups = run(EmojiCatalogue::groups());
  const auto sets = stickerLibrary(*app, {}, false);
  ASSERT_EQ(sets.size(), 2);
  // Set b comes first because its record id is the larger. Its title is passed on unchanged, with
  // no escaping at this level.
  EXPECT_EQ(sets[0].title, "<img src=x>");
  // The stray half pair must not hide the thumb after it.
  EXPECT_EQ(keysOf(stickersForEmoji(*app, kThumb)), QStringList({"f:102"}));
  EXPECT_EQ(searchStickers(sets, "woman", groups).stickers.size(), 1);
  EXPECT_EQ(searchStickers(sets, "heart", groups).stickers.size(), 1);
  QElapsedTimer t;
  t.start();
  // 100000 times 6 characters plus 100 times 1500 (each woman takes two QChars and her joiner one)
  // makes 750000 QChars, about 1.5 MB.
  const QString mega = QString("heart ").repeated(100000) + zwj.repeated(100);
  searchStickers(sets, mega, groups);
  EXPECT_LT(t.elapsed(), kWaitLimit.count()) << "a pasted megabyte (stickers_bench holds the real limit)";
}
