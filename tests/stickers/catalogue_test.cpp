// The emoji catalogue and pack loaders, the tone rule and the newest-first grouping.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "common/test_support.h"
#include "stickers/emoji_catalogue.h"

using namespace lk;
using namespace lk::test;

namespace {

// Takes UTF-32 so that the cases can be written as code points; those above U+FFFF become
// surrogate pairs in the QString.
QString u(const char32_t* text) {
  return QString::fromUcs4(text);
}

class CatalogueFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkpath("assets/stickers");
    // The root ends in a slash, like the ":/" it replaces. It is shared by the whole program, as
    // are the remembered lists, so both are reset before and after a test of this fixture.
    EmojiCatalogue::setAssetRoot(dir.path() + "/");
    EmojiCatalogue::forget();
  }
  void TearDown() override {
    // Back to the Qt resources, which the shipped catalogue's test reads.
    EmojiCatalogue::setAssetRoot(":/");
    EmojiCatalogue::forget();
  }
  // Opening with WriteOnly empties an existing file, so a second write replaces the first. The
  // file is closed on return, which puts the bytes on disk before the catalogue reads them.
  void write(const QString& path, const QByteArray& bytes) {
    QFile f(dir.path() + "/" + path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QTemporaryDir dir;
};

}  // namespace

TEST(Toned, PutsTheToneAfterTheFirstCodePoint) {
  const QString medium = u(U"\U0001F3FD");
  struct Case {
    QString emoji, tone, expected;
  };
  // A variation selector U+FE0F right after the first code point gives way to the tone, but stays
  // when the tone is empty. An empty emoji stays empty and does not turn into a bare tone.
  const QList<Case> cases = {
      {u(U"\u261D\uFE0F"), medium, u(U"\u261D\U0001F3FD")},
      {u(U"\U0001F44D"), medium, u(U"\U0001F44D\U0001F3FD")},
      {u(U"\U0001F469\u200D\U0001F4BB"), medium, u(U"\U0001F469\U0001F3FD\u200D\U0001F4BB")},
      // Only the first person of a joined sequence takes the tone.
      {u(U"\U0001F469\u200D\U0001F91D\u200D\U0001F468"), medium,
       u(U"\U0001F469\U0001F3FD\u200D\U0001F91D\u200D\U0001F468")},
      {u(U"\U0001F44D"), "", u(U"\U0001F44D")},
      {u(U"\u261D\uFE0F"), "", u(U"\u261D\uFE0F")},
      {"", medium, ""},
      // A lone surrogate stays one unit.
      {QString(QChar(0xD83D)), medium, QString(QChar(0xD83D)) + medium},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EmojiCatalogue::toned(c.emoji, c.tone), c.expected) << c.emoji.toStdString();
}

TEST(NewestSetsFirst, GroupsAndOrdersByTheNewestStamp) {
  using Item = std::pair<QString, qint64>;
  // Flattens the groups into texts such as "A:5,9,", so one comparison covers the order of the
  // groups and the order inside them.
  auto order = [](const QList<Item>& items) {
    QStringList out;
    for (const auto& set : emoji_panel::newestSetsFirst(
             items, [](const Item& i) { return i.first; }, [](const Item& i) { return i.second; })) {
      QString s = set.first().first + ":";
      for (const Item& i : set)
        s += QString::number(i.second) + ",";
      out << s;
    }
    return out;
  };
  // B comes first because its 12 beats A's newest stamp, 9. Inside A the items keep their incoming
  // order, 5 before 9.
  EXPECT_EQ(order({{"A", 5}, {"B", 12}, {"A", 9}}), QStringList({"B:12,", "A:5,9,"}));
  // Equal newest stamps leave the groups in the order they first appeared.
  EXPECT_EQ(order({{"X", 7}, {"Y", 7}, {"X", 1}}), QStringList({"X:7,1,", "Y:7,"}));
  // An item with an empty key is left out, however new its stamp.
  EXPECT_EQ(order({{"", 99}, {"A", 1}}), QStringList({"A:1,"}));
  EXPECT_EQ(order({}), QStringList());
  // Stamps count from 0: negative ones tie with 0 and keep their order.
  EXPECT_EQ(order({{"N", -5}, {"Z", 0}, {"P", 1}}), QStringList({"P:1,", "N:-5,", "Z:0,"}));
}

TEST(ParseGroups, OnlyTheNumberOneIsTonable) {
  // JSON has one number type, so 1 and 1.0 are the same value and both count; true and the text
  // "1" do not. Elements after the third are ignored.
  const auto groups = EmojiCatalogue::parseGroups(
      R"([{"g":"G","e":[["a","x",1],["b","y",0],["c","z",true],["d","w","1"],["e","v",1.0,"extra"]]}])");
  ASSERT_EQ(groups.size(), 1);
  QList<bool> tonable;
  for (const EmojiEntry& e : groups[0].entries)
    tonable << e.tonable;
  EXPECT_EQ(tonable, QList<bool>({true, false, false, false, true}));
  EXPECT_EQ(groups[0].entries[0].name, "x");
}

TEST(ParseGroups, MalformedCatalogueThrows) {
  // A bad entry or group is not skipped: a missing field, a wrong type, null or a cut-off text
  // makes the whole parse throw. parsePacks() reports its failures differently, by returning no
  // value.
  const QList<QByteArray> bad = {
      "",
      "{}",
      "[1]",
      R"([{"e":[]}])",
      R"([{"g":"G"}])",
      R"([{"g":"G","e":[["a","x"]]}])",
      R"([{"g":"G","e":[[1,"x",1]]}])",
      R"([{"g":"G","e":[["a",null,1]]}])",
      R"([{"g":5,"e":[]}])",
      "[{\"g\":\"G\",\"e\":[",
  };
  for (const QByteArray& b : bad)
    EXPECT_THROW(EmojiCatalogue::parseGroups(b), std::exception) << b.toStdString();
}

TEST(ParsePacks, AnyMalformedPackEmptiesTheList) {
  const auto ok = EmojiCatalogue::parsePacks(R"([{"id":"p","title":"P","files":["a.png",3]}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1);
  // The titleRu field is optional and comes out empty when the pack has none.
  EXPECT_EQ(ok->first().titleRu, "");
  // Paths are built from the pack's id and the file's name, and a number among the files is turned
  // into text, so 3 ends up as ".../p/3".
  EXPECT_EQ(ok->first().assets, QStringList({"assets/stickers/p/a.png", "assets/stickers/p/3"}));
  // In the third case the first pack is well formed, yet the second one's missing title discards
  // both.
  const QList<QByteArray> bad = {
      "not json",
      "{}",
      R"([{"id":"p","title":"P","files":[]},{"id":"q","files":[]}])",
      R"([{"id":"p","title":7,"files":[]}])",
      R"([{"id":"p","title":"P","files":"a.png"}])",
      R"([{"title":"P","files":[]}])",
  };
  for (const QByteArray& b : bad)
    EXPECT_FALSE(EmojiCatalogue::parsePacks(b)) << b.toStdString();
}

TEST_F(CatalogueFiles, BrokenPacksStayEmptyForTheRun) {
  // The pack has no title, so parsing fails, and packs() turns that into an empty list that it
  // then remembers.
  write("assets/stickers/packs.json", R"([{"id":"p","files":[]}])");
  EXPECT_TRUE(run(EmojiCatalogue::packs()).isEmpty());
  write("assets/stickers/packs.json", R"([{"id":"p","title":"P","files":[]}])");
  EXPECT_TRUE(run(EmojiCatalogue::packs()).isEmpty()) << "the first answer is remembered";
  // Without this the repaired file would go unread, as the check above shows.
  EmojiCatalogue::forget();
  EXPECT_EQ(run(EmojiCatalogue::packs()).size(), 1);
  EXPECT_EQ(run(EmojiCatalogue::packs()).size(), 1);
}

TEST_F(CatalogueFiles, BrokenCatalogueIsReadAgainNextTime) {
  // The entry lacks its third element. Unlike packs(), groups() passes the failure on and
  // remembers nothing, so the repaired file is picked up by the next call.
  write("assets/emoji.json", R"([{"g":"G","e":[["a","x"]]}])");
  EXPECT_ANY_THROW(run(EmojiCatalogue::groups()));
  write("assets/emoji.json", R"([{"g":"G","e":[["a","x",1]]}])");
  const auto groups = run(EmojiCatalogue::groups());
  ASSERT_EQ(groups.size(), 1);
  // Remembered now: a later change of the file is not seen, and every caller gets the list.
  write("assets/emoji.json", "broken");
  EXPECT_EQ(run(EmojiCatalogue::groups()).size(), 1);
  EXPECT_EQ(run(EmojiCatalogue::groups()).size(), 1);
}

TEST_F(CatalogueFiles, MissingFiles) {
  // A missing file behaves like a broken one: the catalogue throws, the packs come back empty.
  EXPECT_ANY_THROW(run(EmojiCatalogue::groups()));
  EXPECT_TRUE(run(EmojiCatalogue::packs()).isEmpty());
}

TEST(ShippedCatalogue, GroupsNamesAndTones) {
  // Drops whatever an earlier test left remembered, so the lists are read from the resources
  // compiled into the program.
  EmojiCatalogue::forget();
  const auto groups = run(EmojiCatalogue::groups());
  QStringList names;
  QHash<QString, EmojiEntry> byEmoji;
  int count = 0;
  for (const EmojiGroup& g : groups) {
    names << g.name;
    for (const EmojiEntry& e : g.entries) {
      // Keyed by the emoji for the lookups below. A repeated emoji would replace its entry here
      // but still be counted.
      byEmoji.insert(e.emoji, e);
      ++count;
      EXPECT_EQ(e.name, e.name.toLower());
      for (const QString& tone : EmojiCatalogue::tones())
        EXPECT_FALSE(e.emoji.contains(tone)) << "no toned variants";
    }
  }
  EXPECT_EQ(names, QStringList({"Smileys & Emotion", "People & Body", "Animals & Nature", "Food & Drink",
                                "Travel & Places", "Activities", "Objects", "Symbols", "Flags"}));
  EXPECT_GT(count, 1800);
  EXPECT_TRUE(byEmoji.value(u(U"\U0001F44D")).tonable);
  EXPECT_EQ(byEmoji.value(u(U"\U0001F44D")).name, "thumbs up");
  EXPECT_TRUE(byEmoji.value(u(U"\u261D\uFE0F")).tonable);
  // One person joined to an object can take a tone, in line with toned() placing it after the
  // first code point; a family of several people cannot.
  EXPECT_TRUE(byEmoji.value(u(U"\U0001F469\u200D\U0001F4BB")).tonable);
  EXPECT_FALSE(byEmoji.value(u(U"\U0001F468\u200D\U0001F469\u200D\U0001F467")).tonable) << "toned per person";
  EXPECT_FALSE(byEmoji.value(u(U"\U0001F600")).tonable);
  // Emoji 15.0 is left out.
  EXPECT_FALSE(byEmoji.contains(u(U"\U0001FAE8")));
  const auto packs = run(EmojiCatalogue::packs());
  // Stops here on an empty list, since first() below needs an element.
  ASSERT_FALSE(packs.isEmpty());
  for (const QString& asset : packs.first().assets)
    EXPECT_TRUE(QFile::exists(":/" + asset)) << asset.toStdString();
}
