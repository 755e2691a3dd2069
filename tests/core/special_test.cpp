// Payload writers and readers of the special kinds, and previews and quotes.

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <ostream>

#include "core/models.h"
#include "core/poll.h"
#include "core/special.h"

// Pins the exact text of location, contact, poll and checklist messages, and the labels shown for
// them, against literal strings. A writer builds the meta or text, msg() wraps it in a Message,
// and a reader, specialPreview or quoteOf turns that into values or a label. Some tests feed a
// writer's output straight to its reader, so the two must change together. PrintTo makes a failed
// QString comparison print quoted text; gtest finds it by argument-dependent lookup, which is why
// it stands in the global namespace beside QString.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace lk {
namespace {

// Builds the bare message the readers look at: location and contact carry their data in meta, poll
// and checklist carry JSON in text. No file is attached; the quote tests set one afterwards.
Message msg(const QString& kind, const QString& meta = {}, const QString& text = {}) {
  Message m;
  m.kind = kind;
  m.meta = meta;
  m.text = text;
  return m;
}

// Name and mime type take part in choosing a quote's label. The id is a fixed number that no test
// here checks.
FileRef file(const QString& name, const QString& mime) {
  FileRef f;
  f.id = 7;
  f.name = name;
  f.mime = mime;
  return f;
}

// ---- location

TEST(Location, WriterUsesSixDecimals) {
  // Six decimals are written even when fewer are needed, and longer values are rounded:
  // 151.2092956 ends in 209296, and 33.8688197 carries over to 33.868820.
  EXPECT_EQ(special::locationMeta(50.8467, 4.3525), "50.846700,4.352500");
  EXPECT_EQ(special::locationMeta(-33.8688197, 151.2092956), "-33.868820,151.209296");
  EXPECT_EQ(special::locationMeta(0, -180), "0.000000,-180.000000");
}

TEST(Location, Reader) {
  struct Case {
    const char* meta;
    bool ok;
    // Refused cases leave these at zero, and the loop skips them before comparing values.
    double lat = 0, lon = 0;
  };
  // Exactly two numbers are wanted, latitude in -90..90 and longitude in -180..180, ends included.
  // Exponents and a bare leading or trailing point are accepted, so ".5,5." reads as 0.5 and 5.
  // The words nan and inf, hexadecimal forms and 1e400, which overflows a double, are refused,
  // although strtod would parse their spelling.
  const Case cases[] = {
      {"50.846700,4.352500", true, 50.8467, 4.3525},
      {"-90,180", true, -90, 180},
      {"90,-180", true, 90, -180},
      {"1e1,-2.5E0", true, 10, -2.5},
      {".5,5.", true, 0.5, 5},
      {"90.000001,0", false},
      {"0,180.000001", false},
      {"1,2,3", false},
      {"50.8467", false},
      {"", false},
      {",", false},
      {"a,b", false},
      {"nan,0", false},
      {"0,NaN", false},
      {"inf,0", false},
      {"-Infinity,0", false},
      {"0x1p3,0", false},
      {"0x10,0", false},
      {"1e400,0", false},
      {"1..2,0", false},
  };
  for (const Case& c : cases) {
    const std::optional<Location> loc = special::locationOf(msg("location", c.meta));
    // A fatal check, since a case wrongly refused would otherwise dereference an empty optional
    // below.
    ASSERT_EQ(loc.has_value(), c.ok) << c.meta;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(loc->latitude, c.lat) << c.meta;
    EXPECT_DOUBLE_EQ(loc->longitude, c.lon) << c.meta;
  }
}

TEST(Location, WrittenMetaReadsBack) {
  // Both values fit in six decimals, so the round trip loses nothing. A longer one such as
  // 151.2092956 would come back rounded.
  const std::optional<Location> loc =
      special::locationOf(msg("location", special::locationMeta(-12.5, 99.25)));
  ASSERT_TRUE(loc);
  EXPECT_DOUBLE_EQ(loc->latitude, -12.5);
  EXPECT_DOUBLE_EQ(loc->longitude, 99.25);
}

// ---- polls

TEST(Poll, WriterOrderTrimsAndDropsBlanks) {
  // Options are trimmed first and dropped if nothing is left, so three inputs give two. The flags
  // are multi, then anon, and a false one leaves its key out. The text is compared whole, so the
  // key order q, opts, multi, anon is fixed too.
  EXPECT_EQ(poll::pollText("  Lunch? ", {" A ", "  ", "B"}, false, false),
            R"({"q":"Lunch?","opts":[{"t":"A"},{"t":"B"}]})");
  EXPECT_EQ(poll::pollText("Q", {"x", "y"}, true, true),
            R"({"q":"Q","opts":[{"t":"x"},{"t":"y"}],"multi":true,"anon":true})");
  EXPECT_EQ(poll::pollText("Q", {"x", "y"}, false, true),
            R"({"q":"Q","opts":[{"t":"x"},{"t":"y"}],"anon":true})");
}

TEST(Poll, ParseReadsFlagsAndOptions) {
  // A number under t becomes its text, while a missing or null t gives an empty option. Those
  // options are kept, not dropped, so the four entries hold their positions.
  const std::optional<PollDef> p = PollDef::parse(
      R"({"q":"Q","opts":[{"t":"a"},{"t":5},{},{"t":null}],"multi":true,"anon":"true","closed":true})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->question, "Q");
  EXPECT_EQ(p->options, QStringList({"a", "5", "", ""}));
  EXPECT_TRUE(p->multi);
  EXPECT_FALSE(p->anon);  // the text "true" is not JSON true
  EXPECT_TRUE(p->closed);
  // Written and read back.
  const std::optional<PollDef> back = PollDef::parse(poll::pollText("Q", {"x", "y"}, true, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->options, QStringList({"x", "y"}));
  EXPECT_TRUE(back->multi);
  EXPECT_FALSE(back->anon);
}

TEST(Poll, ParseRefusesWhatIsNotAPoll) {
  // Refused are fewer than two options, opts missing or not an array, an option that is not an
  // object, an array at the top, and text that is not complete JSON, such as the last entry, cut
  // before its closing brackets.
  for (const char* text : {R"({"q":"Q","opts":[{"t":"a"}]})", R"({"q":"Q","opts":{"t":"a"}})", R"({"q":"Q"})",
                           R"({"q":"Q","opts":[{"t":"a"},"b"]})", R"([{"t":"a"},{"t":"b"}])", "not json", "",
                           R"({"q":"Q","opts":[{"t":"a"},{"t":"b"})"}) {
    EXPECT_FALSE(PollDef::parse(text)) << text;
    // A poll that does not parse still has a preview, with a generic word in place of the
    // question.
    EXPECT_EQ(special::specialPreview(msg("poll", {}, text)), "📊 Poll") << text;
  }
}

TEST(Poll, PreviewKeepsQuestionAsIs) {
  // A missing q parses as an empty question, so the preview is the icon and a space, not the
  // generic label kept for text that fails to parse.
  EXPECT_EQ(special::specialPreview(msg("poll", {}, R"({"opts":[{"t":"a"},{"t":"b"}]})")), "📊 ");
  // In the raw string \n is a JSON escape, so the parsed question holds a real line break. Preview
  // and quote both keep it, unlike the photo caption in the quote table, whose breaks become
  // spaces.
  const Message twoLines = msg("poll", {}, R"({"q":"one\ntwo","opts":[{"t":"a"},{"t":"b"}]})");
  EXPECT_EQ(special::specialPreview(twoLines), "📊 one\ntwo");
  EXPECT_EQ(special::quoteOf(twoLines), "📊 one\ntwo");
}

TEST(PollView, MineAndBoundedOptions) {
  // The total is cut, not rounded: 2.9 gives 2. The empty object at index 2 still takes its place,
  // so mine() reports the zero-based positions 1 and 3.
  const PollView v =
      PollView::fromJson(QJsonDocument::fromJson(
                             R"({"total":2.9,"opts":[{"n":1},{"n":1,"me":true},{},{"me":true,"v":["ann"]}]})")
                             .object())
          .value();
  EXPECT_EQ(v.total, 2);
  EXPECT_EQ(v.mine(), QList<int>({1, 3}));
  EXPECT_EQ(v.option(3).voters, QStringList({"ann"}));
  // Indexes outside the result read as an empty entry.
  for (qsizetype i : {qsizetype(-1), qsizetype(4), qsizetype(1000)}) {
    const PollOptView o = v.option(i);
    EXPECT_EQ(o.votes, 0);
    EXPECT_FALSE(o.me);
    EXPECT_TRUE(o.voters.isEmpty());
  }
  // Missing opts reads as an empty list; opts of another type refuses the whole result, as the
  // next test shows.
  const PollView empty = PollView::fromJson(QJsonDocument::fromJson(R"({"total":1})").object()).value();
  EXPECT_TRUE(empty.opts.isEmpty());
  EXPECT_TRUE(empty.mine().isEmpty());
}

TEST(PollView, AMalformedResultReadsAsNoResult) {
  // One wrong type refuses everything, even beside a good entry: with n 1 in the first entry and
  // an object as n in the second, no part is kept.
  for (const char* json :
       {R"({"total":"3"})", R"({"total":true,"opts":[]})", R"({"total":[2]})", R"({"opts":[{"n":"2"}]})",
        R"({"opts":[{"n":1},{"n":{}}]})", R"({"opts":{}})", R"({"opts":[1]})", R"({"opts":[{"v":"ann"}]})"}) {
    std::optional<PollView> v;
    // Checked apart from the value, because a throw would leave v empty and the next check would
    // pass.
    EXPECT_NO_THROW(v = PollView::fromJson(QJsonDocument::fromJson(json).object())) << json;
    EXPECT_FALSE(v.has_value()) << json;
  }
  // Missing and null counts still read as zero.
  const std::optional<PollView> zero =
      PollView::fromJson(QJsonDocument::fromJson(R"({"total":null,"opts":[{"n":null}]})").object());
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->total, 0);
  EXPECT_EQ(zero->option(0).votes, 0);
}

// ---- checklists

TEST(Checklist, WriterAndParse) {
  // Titles and items are trimmed and blank items dropped, as for polls. No by key is written, so a
  // new list reads back with nothing ticked.
  const QString text = special::checklistText(" Trip ", {" tickets ", "", " ", "bags"});
  EXPECT_EQ(text, R"({"title":"Trip","items":[{"t":"tickets"},{"t":"bags"}]})");
  const std::optional<Checklist> c = Checklist::parse(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Trip");
  ASSERT_EQ(c->items.size(), 2);
  EXPECT_EQ(c->items[1].text, "bags");
  EXPECT_EQ(c->done(), 0);
}

TEST(Checklist, TicksAndTypes) {
  // Numbers and booleans turn into text here: by true becomes "true", which is not empty and
  // therefore counts as ticked. With Ann's item that makes two done.
  const std::optional<Checklist> c = Checklist::parse(
      R"({"title":null,"items":[{"t":"a","by":"Ann"},{"t":"b","by":""},{"t":3,"by":true},{}]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "");
  ASSERT_EQ(c->items.size(), 4);
  EXPECT_EQ(c->items[2].text, "3");
  EXPECT_EQ(c->items[2].by, "true");
  EXPECT_EQ(c->items[3].text, "");
  EXPECT_EQ(c->done(), 2);  // an empty "by" is not ticked
  // Indexes run from 0 to 3 here; outside them item() gives a result that tests false.
  EXPECT_TRUE(c->item(0));
  EXPECT_FALSE(c->item(4));
  EXPECT_FALSE(c->item(-1));
}

TEST(Checklist, EmptyItemsParseMissingDoNot) {
  // A poll needs two options, but a checklist may have no items at all, as long as the array
  // itself is there.
  const std::optional<Checklist> empty = Checklist::parse(R"({"title":"T","items":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.isEmpty());
  EXPECT_EQ(empty->done(), 0);
  for (const char* text :
       {R"({"title":"T"})", R"({"title":"T","items":{}})", R"({"items":[1]})", "[]", "x"}) {
    EXPECT_FALSE(Checklist::parse(text)) << text;
    EXPECT_EQ(special::specialPreview(msg("checklist", {}, text)), "📋 Checklist") << text;
  }
  EXPECT_EQ(special::specialPreview(msg("checklist", {}, R"({"title":"","items":[]})")), "📋 ");
}

// ---- previews and quotes

TEST(Preview, Table) {
  struct Case {
    const char* kind;
    const char* meta;
    const char* text;
    std::optional<QString> preview;
  };
  // A contact's name is what follows the first | in meta, so "A|B" stays whole. A blank name falls
  // back to the word Contact, yet leading spaces before a real name are kept. nullopt marks kinds
  // without a preview of this sort.
  const Case cases[] = {
      {"sticker", "", "", QStringLiteral("🙂 Sticker")},
      {"location", "1,2", "", QStringLiteral("📍 Location")},
      {"contact", "ann@x|Ann", "", QStringLiteral("👤 Ann")},
      {"contact", "ann@x", "", QStringLiteral("👤 Contact")},
      {"contact", "ann@x|   ", "", QStringLiteral("👤 Contact")},
      {"contact", "ann@x|  Ann", "", QStringLiteral("👤   Ann")},
      {"contact", "ann@x|A|B", "", QStringLiteral("👤 A|B")},
      {"checklist", "", R"({"title":"Trip","items":[]})", QStringLiteral("📋 Trip")},
      {"poll", "", R"({"q":"Q?","opts":[{"t":"a"},{"t":"b"}]})", QStringLiteral("📊 Q?")},
      {"text", "", "hello", std::nullopt},
      {"photo", "", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(special::specialPreview(msg(c.kind, c.meta, c.text)), c.preview) << c.kind;
}

TEST(Preview, ContactWriterReadsBack) {
  // The | in the name is not escaped. It survives because the reader splits at the first one, so a
  // | in the part before it would shift the split.
  EXPECT_EQ(special::contactMeta("ann@a.example", "Ann|B"), "ann@a.example|Ann|B");
  EXPECT_EQ(special::specialPreview(msg("contact", special::contactMeta("a", "Ann|B"))), "👤 Ann|B");
}

TEST(Quote, Table) {
  struct Case {
    const char* kind;
    const char* text;
    std::optional<FileRef> file;
    QString quote;
  };
  // A caption wins over the photo label. The mp3 has a generic mime type, so its name is what
  // makes it music, and the title comes from the name as well: "01 - Intro.m4a" gives Intro. The
  // file kind without a file gives an empty quote.
  const Case cases[] = {
      {"sticker", "", std::nullopt, QStringLiteral("🙂 Sticker")},
      {"photo", "a\nb\nc", file("p.jpg", "image/jpeg"), QStringLiteral("a b c")},
      {"photo", "", file("p.jpg", "image/jpeg"), QStringLiteral("🖼 Photo")},
      {"voice", "", file("v.ogg", "audio/ogg"), QStringLiteral("🎤 Voice message")},
      {"round", "", std::nullopt, QStringLiteral("📹 Video message")},
      {"video", "", file("v.mp4", "video/mp4"), QStringLiteral("🎬 Video")},
      {"call", "", std::nullopt, QStringLiteral("📞 Call")},
      {"file", "", file("03_Some_Artist_-_Song.mp3", "application/octet-stream"), QStringLiteral("🎵 Song")},
      {"audio", "", file("01 - Intro.m4a", "audio/mp4"), QStringLiteral("🎵 Intro")},
      {"file", "", file("report.pdf", "application/pdf"), QStringLiteral("📎 report.pdf")},
      {"file", "", std::nullopt, QString()},
      {"text", "", std::nullopt, QString()},
  };
  for (const Case& c : cases) {
    Message m = msg(c.kind, {}, c.text);
    m.file = c.file;
    EXPECT_EQ(special::quoteOf(m), c.quote) << c.kind << " " << c.text;
  }
}

TEST(Special, Kinds) {
  // A sticker has a preview but is not special, so one test cannot stand in for the other.
  for (const char* k : {"location", "contact", "checklist", "poll"})
    EXPECT_TRUE(special::isSpecial(msg(k))) << k;
  for (const char* k : {"sticker", "text", "photo", ""})
    EXPECT_FALSE(special::isSpecial(msg(k))) << k;
}

}  // namespace
}  // namespace lk
