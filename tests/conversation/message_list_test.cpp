// What each item of the message list shows: grouping, day chips, runs, fresh
// messages, the new-message count and the emoji-only test.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <functional>

#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "conversation/chat_state.h"
#include "conversation/message_list.h"
#include "kit/theme.h"
#include "media/album.h"

namespace lk {
namespace {

using message_list::ItemSpec;

// The viewer in these tests: it is passed to the list functions, which treat messages from this
// sender as the user's own.
constexpr qint64 kMe = 1;
constexpr qint64 kBob = 2;

// A message with just an id, a sender and a time. Its body stays empty, since the items and keys
// tested here do not depend on it.
Message text(qint64 id, qint64 from, qint64 at) {
  Message m;
  m.id = id;
  m.senderId = from;
  m.createdAt = at;
  return m;
}

Message media(qint64 id, qint64 from, qint64 at, const QString& kind, const QString& meta,
              const QString& mime) {
  Message m = text(id, from, at);
  m.kind = kind;
  m.meta = meta;
  FileRef f;
  // Gives each message a file id of its own: message 3 gets file 30, and the pending copy -1 gets
  // -10.
  f.id = id * 10;
  f.mime = mime;
  f.name = kind == "audio" ? QStringLiteral("t%1.mp3").arg(id) : QStringLiteral("f%1").arg(id);
  m.file = f;
  return m;
}

// The row keys of a list, newest first, with the paddings.
QList<QString> keysOf(const QList<Message>& list) {
  QList<QString> keys;
  // Two more rows than messages, for the padding at either end. Row 0 is the bottom padding, so
  // the message at position p of the list has row size - p: with five messages the newest, at
  // position 4, has row 1.
  for (int i = 0; i < list.size() + 2; ++i)
    keys.append(message_list::keyAt(list, i));
  return keys;
}

qint64 noonOf(int day) {
  // Noon in local time, so the few milliseconds or seconds the tests add never reach another day.
  return QDateTime(QDate(2024, 3, day), QTime(12, 0)).toMSecsSinceEpoch();
}

TEST(MessageListItems, GroupingByGapAndDay) {
  const qint64 lateNight = QDateTime(QDate(2024, 3, 4), QTime(23, 59, 0)).toMSecsSinceEpoch();
  // Two messages join when they have one sender, one day and a gap under five minutes. 299,999 ms
  // still joins and 300,000 ms does not. From 23:59:00 two minutes lead to 00:01, so the short gap
  // is overruled by the new day.
  struct Case {
    const char* name;
    qint64 first;
    qint64 second;
    qint64 secondSender;
    bool joins;
    bool dayChip;
  } cases[] = {
      {"4:59.999 apart", noonOf(4), noonOf(4) + 299'999, kBob, true, false},
      {"exactly 5 min", noonOf(4), noonOf(4) + 300'000, kBob, false, false},
      {"across midnight", lateNight, lateNight + 120'000, kBob, false, true},
      {"another sender", noonOf(4), noonOf(4) + 1000, kMe, false, false},
  };
  for (const Case& c : cases) {
    const QList<Message> list = {text(1, kBob, c.first), text(2, c.secondSender, c.second)};
    const ItemSpec older = message_list::itemAt(list, 0, kMe, {}, {});
    const ItemSpec newer = message_list::itemAt(list, 1, kMe, {}, {});
    EXPECT_TRUE(older.newDay) << c.name << ": the oldest loaded message has a chip";
    EXPECT_EQ(older.joinsNext, c.joins) << c.name;
    EXPECT_EQ(newer.joinsPrev, c.joins) << c.name;
    EXPECT_EQ(newer.newDay, c.dayChip) << c.name;
    // The key is made from the id alone: it is the same prefix for the other person's message and
    // for mine in the last case.
    EXPECT_EQ(newer.key, "in2") << c.name;
  }
}

TEST(MessageListItems, AlbumRunDrawnOnceAtNewestWithUnreadBar) {
  const qint64 t = noonOf(5);
  const QList<Message> list = {text(1, kBob, t), media(2, kMe, t + 1, "photo", "album:k", "image/jpeg"),
                               media(3, kMe, t + 2, "photo", "album:k", "image/jpeg"),
                               media(4, kMe, t + 3, "photo", "album:k", "image/jpeg"), text(5, kBob, t + 4)};
  // A run is given by its first and last position, both included: asked from the middle photo, it
  // reaches back to message 2 and on to message 4.
  EXPECT_EQ(album::albumRun(list, 2), std::make_pair(1, 3));
  // The last argument is the id of the first unread message. Message 3 is inside the album at
  // position 2, yet the item that reports it is the newest one, at position 3, because the others
  // of the run draw nothing.
  const ItemSpec newest = message_list::itemAt(list, 3, kMe, {}, 3);
  EXPECT_EQ(newest.kind, ItemSpec::Kind::album);
  // The key carries the id of the run's oldest message, although the album is drawn at its newest.
  EXPECT_EQ(newest.key, "album2");
  EXPECT_TRUE(newest.unread) << "the second photo is the anchor: the bar stands above the album";
  EXPECT_TRUE(newest.mine);
  for (int p : {1, 2}) {
    EXPECT_EQ(message_list::itemAt(list, p, kMe, {}, 3).kind, ItemSpec::Kind::empty) << p;
  }
  // The undrawn photos keep rows of their own, as "gap" keys, so the number of rows stays at
  // messages plus two.
  EXPECT_EQ(keysOf(list), (QList<QString>{"pad:bottom", "in5", "album2", "gap3", "gap2", "in1", "pad:top"}));
  // The keys change with the runs, not with the texts.
  QList<Message> edited = list;
  edited[0].text = QStringLiteral("edited");
  EXPECT_EQ(keysOf(edited), keysOf(list));
  QList<Message> apart = list;
  // Changing the middle photo leaves each of the three beside a photo of another album, so the run
  // falls apart and its keys must change with it.
  apart[2].meta = QStringLiteral("album:other");
  EXPECT_NE(keysOf(apart), keysOf(list));
  EXPECT_TRUE(message_list::itemAt(list, 3, kMe, 4, {}).highlighted) << "any message of the run";
}

TEST(MessageListItems, AlbumKeysAndRuns) {
  const qint64 t = noonOf(6);
  // Photos and videos share a run through an equal, non-empty album meta and one sender. Tracks
  // need no meta: they join by the gap to the neighbour, so the third track joins although it is
  // 30 s from the first. A gap of 20,000 ms joins; 40,001 - 20,000 = 20,001 ms does not. A pending
  // copy, with its negative id, stays out of the run.
  struct Case {
    const char* name;
    QList<Message> list;
    int index;
    std::pair<int, int> run;
  } cases[] = {
      {"fourth from another sender",
       {media(1, kMe, t, "photo", "album:a", "image/png"), media(2, kMe, t, "photo", "album:a", "image/png"),
        media(3, kMe, t, "video", "album:a", "video/mp4"),
        media(4, kBob, t, "photo", "album:a", "image/png")},
       0,
       {0, 2}},
      {"text between",
       {media(1, kMe, t, "photo", "album:a", "image/png"), text(2, kMe, t),
        media(3, kMe, t, "photo", "album:a", "image/png")},
       0,
       {0, 0}},
      {"empty meta",
       {media(1, kMe, t, "photo", "", "image/png"), media(2, kMe, t, "photo", "", "image/png")},
       0,
       {0, 0}},
      {"tracks 15 s apart, then 21 s",
       {media(1, kMe, t, "audio", "", "audio/mpeg"), media(2, kMe, t + 15'000, "audio", "", "audio/mpeg"),
        media(3, kMe, t + 30'000, "audio", "", "audio/mpeg"),
        media(4, kMe, t + 51'000, "audio", "", "audio/mpeg")},
       1,
       {0, 2}},
      {"tracks exactly 20 s apart, then 20.001 s",
       {media(1, kMe, t, "audio", "", "audio/mpeg"), media(2, kMe, t + 20'000, "audio", "", "audio/mpeg"),
        media(3, kMe, t + 40'001, "audio", "", "audio/mpeg")},
       0,
       {0, 1}},
      {"pending copy",
       {media(-1, kMe, t, "photo", "album:a", "image/png"),
        media(2, kMe, t, "photo", "album:a", "image/png")},
       1,
       {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(album::albumRun(c.list, c.index), c.run) << c.name;
  // Taken by position, so a case added before the tracks must move this index too. Position 2 is
  // the newest of the run of three, and the key names its oldest message, 1; the fourth track is
  // outside.
  const QList<Message> tracks = cases[3].list;
  EXPECT_EQ(message_list::itemAt(tracks, 2, kMe, {}, {}).key, "tracks1");
  EXPECT_EQ(message_list::itemAt(tracks, 2, kMe, {}, {}).kind, ItemSpec::Kind::tracks);
}

// Every key is found again from the id in it, wherever the message stands:
// in id order, out of it, or among local copies at the end.
TEST(MessageListItems, KeysFoundFromTheirIds) {
  const qint64 t = noonOf(7);
  // All photos share one album meta, so neighbours form a run wherever they are placed in a list.
  const auto photo = [t](qint64 id) { return media(id, kMe, t + id, "photo", "album:k", "image/jpeg"); };
  struct Case {
    const char* name;
    QList<Message> list;
  } cases[] = {
      {"in id order", {text(1, kBob, t), photo(2), photo(3), photo(4), text(5, kBob, t + 5)}},
      {"out of id order", {text(9, kBob, t), text(3, kMe, t + 1), photo(7), photo(4), text(1, kBob, t + 9)}},
      {"local copies last",
       {text(1, kBob, t), text(2, kBob, t + 1), text(-2, kMe, t + 2), text(-1, kMe, t + 3)}},
      {"one message", {text(42, kBob, t)}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    const QList<QString> keys = keysOf(c.list);
    // Each key must lead back to its own row, paddings and gap rows included. The empty list still
    // has two rows, both paddings.
    for (int i = 0; i < keys.size(); ++i)
      EXPECT_EQ(message_list::indexOfKey(c.list, keys.at(i)), i) << c.name << " " << keys.at(i).toStdString();
  }
  // Keys of no row of the list.
  const QList<Message> album = cases[0].list;
  // Messages 3 and 4 are in the list, but inside the album whose key names message 2, so neither
  // "in3" nor "album3" is a row. "gap5" names a message drawn by itself, "tracks2" has the wrong
  // kind of run and "in6" an unknown id. The rest are malformed and must be refused rather than
  // read as a number.
  for (const char* key :
       {"in3", "album3", "album4", "gap5", "tracks2", "in6", "in", "inx", "in2x", "pad", ""})
    EXPECT_EQ(message_list::indexOfKey(album, QString::fromLatin1(key)), -1) << key;
}

TEST(MessageListItems, AlbumRows) {
  // Each list gives the tiles per row from the top and adds up to the number of tiles: 7 is 2 + 2
  // + 3. In these cases no row holds more than three, and the shorter rows come first.
  const std::pair<int, QList<int>> cases[] = {
      {0, {}},     {1, {1}},       {2, {2}},       {3, {1, 2}},        {4, {2, 2}},       {5, {2, 3}},
      {6, {3, 3}}, {7, {2, 2, 3}}, {8, {2, 3, 3}}, {10, {2, 2, 3, 3}}, {11, {2, 3, 3, 3}}};
  for (const auto& [tiles, rows] : cases)
    EXPECT_EQ(album::albumRows(tiles), rows) << tiles;
}

TEST(MessageListItems, FreshMessages) {
  ChatViewState s;
  s.openedAt = noonOf(7);
  // Two seconds after opening, so the messages stamped one second after it have already arrived.
  const qint64 now = s.openedAt + 2000;
  EXPECT_TRUE(message_list::fresh(s, text(10, kBob, s.openedAt + 1000), false, now))
      << "arrived after opening";
  EXPECT_FALSE(message_list::fresh(s, text(11, kBob, s.openedAt - 1000), false, now))
      << "older than the view";
  EXPECT_FALSE(message_list::fresh(s, text(12, kMe, s.openedAt + 1000), true, now)) << "my accepted copy";
  EXPECT_TRUE(message_list::fresh(s, text(-3, kMe, s.openedAt + 1000), true, now)) << "my pending copy";
  // By now message 10 is 61 s old and must still count as fresh: its age alone does not end that.
  EXPECT_TRUE(message_list::fresh(s, text(10, kBob, s.openedAt + 1000), false, now + 60'000)) << "kept";
}

TEST(MessageListItems, NewBelowCountsOthersOnly) {
  ChatViewState s;
  QList<Message> list;
  for (int i = 1; i <= 10; ++i)
    list.append(text(i, kBob, i));
  s.away = true;
  // The user scrolled away when message 10 was the newest, so the count starts after it: 11 to 160
  // from the other person make 150, and the ten of mine that follow add nothing.
  s.awayFrom = 10;
  for (int i = 11; i <= 160; ++i)
    list.append(text(i, kBob, i));
  for (int i = 161; i <= 170; ++i)
    list.append(text(i, kMe, i));
  EXPECT_EQ(message_list::newBelow(list, s, kMe), 150);
  EXPECT_EQ(message_list::badgeText(150), "99+");
  EXPECT_EQ(message_list::badgeText(99), "99");
  // At the bottom of the list nothing is below, whatever awayFrom still holds.
  s.away = false;
  EXPECT_EQ(message_list::newBelow(list, s, kMe), 0);
}

TEST(MessageListItems, UnreadAnchor) {
  QList<Message> list;
  // Message 6 is mine, all others are from the other person. Counting from the newest, the fourth
  // is 7 and the fifth is 6.
  for (int i = 1; i <= 10; ++i)
    list.append(text(i, i == 6 ? kMe : kBob, i));
  EXPECT_EQ(message_list::unreadAnchorOf(list, 5, kMe), std::nullopt) << "the fifth-newest is mine";
  EXPECT_EQ(message_list::unreadAnchorOf(list, 4, kMe), 7);
  // Eleven unread with ten loaded: the first unread one is not in the list, so there is no anchor
  // rather than a wrong one.
  EXPECT_EQ(message_list::unreadAnchorOf(list, 11, kMe), std::nullopt) << "fewer loaded";
  EXPECT_EQ(message_list::unreadAnchorOf(list, 0, kMe), std::nullopt);
}

TEST(MessageListItems, OnlyEmoji) {
  // Up to six emoji pass, with spaces and line breaks not counted; a seventh fails. A lone first
  // half of a surrogate pair is no character and must not pass for an emoji. The keycap begins
  // with an ordinary digit and fails too, as do blank and empty texts.
  const std::pair<QString, bool> cases[] = {
      {QStringLiteral("😀😀"), true},
      {QStringLiteral("😀 😀\n"), true},
      {QStringLiteral("😀 😀 😀 😀 😀 😀"), true},
      {QStringLiteral("❤️"), true},
      {QString(QChar(0xD83D)), false},
      {QStringLiteral("😀😀😀😀😀😀"), true},
      {QStringLiteral("😀😀😀😀😀😀😀"), false},
      {QStringLiteral("😀 a"), false},
      {QStringLiteral("1\uFE0F\u20E3"), false},
      {QStringLiteral("   "), false},
      {QString(QChar(0xD800)), false},
      {QString(), false},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(message_list::onlyEmoji(input), expected) << input.toStdString();
}

// Black and white columns, 8 px wide.
class Columns : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Full contrast from stripe to stripe makes a blur measurable: plain columns keep pure black
    // and white in a row, blurred ones run together into nearly one shade.
    for (int x = 0; x < width(); x += 8)
      p.fillRect(x, 0, 8, height(), (x / 8) % 2 ? Qt::white : Qt::black);
  }
};

// The largest difference of red along a row of an image.
int rowSpread(const QImage& image, int y) {
  // The bounds start crossed over so that the first pixel sets both. Red alone is enough for black
  // and white columns, where a plain row gives 255.
  int lo = 255, hi = 0;
  for (int x = 0; x < image.width(); ++x) {
    lo = std::min(lo, qRed(image.pixel(x, y)));
    hi = std::max(hi, qRed(image.pixel(x, y)));
  }
  return hi - lo;
}

// An edge blur over columns, alone in its window: blurred and tinted at its
// edge, the columns plain on its inner side.
QImage edgeOverColumns(bool top, Brightness brightness = Brightness::dark) {
  test::ScopedClock clock;
  ThemeController themes;
  themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
  QWidget root;
  root.resize(400, 300);
  themes.attach(&root);
  clock.advance(500);  // the theme's blend
  // Siblings stack in the order they are made, so the columns must come before the edge that blurs
  // them.
  auto* below = new Columns(&root);
  below->setGeometry(root.rect());
  auto* edge = new EdgeBlur(top, &root);
  edge->setGeometry(0, top ? 0 : 200, 400, 100);
  // Cropped to the edge's own area, so row 0 of the result is the top of the edge for either
  // placement.
  return root.grab().toImage().copy(edge->geometry());
}

// A day chip's size is its text's in its font, through every change of
// either, however often it is asked in between (rows are measured often).
TEST(DayChips, TakeTheSizeOfTheirTextInTheirFontThroughEveryChange) {
  QWidget row;
  row.setFont(QFont(QStringLiteral("DejaVu Sans")));
  DayChip chip(QStringLiteral("Today"), true, &row);
  // Worked out anew from the chip's present font at each call, with the chip's fixed 13 px and
  // weight, so it follows a font inherited from the row as well as one set on the chip.
  const auto expected = [&chip] {
    QFont f = chip.font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    return QFontMetrics(f).horizontalAdvance(chip.text());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"built", [] {}},
      {"a longer day", [&] { chip.setText(QStringLiteral("Wednesday, 12 June 2024")); }},
      {"the row's font changes", [&] { row.setFont(QFont(QStringLiteral("DejaVu Serif"))); }},
      {"a shorter day", [&] { chip.setText(QStringLiteral("Monday")); }},
      {"its own font spaces its letters", [&] {
         QFont f = chip.font();
         // Changes the width while family, size and text stay the same, so a width kept by those
         // alone would be out of date here.
         f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
         chip.setFont(f);
       }},
  };
  int widths = 0;
  int last = -1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Asked three times because a later answer may come from a kept value, which must equal a
    // fresh one. The 12 px on each side are the chip's padding.
    for (int ask = 0; ask < 3; ++ask)
      ASSERT_EQ(chip.sizeHint().width() - 2 * 12, expected());
    // Counts the steps whose width differs from the one before; last starts at -1, so the first
    // counts as well. Without this, a step that changed nothing would pass unnoticed and prove
    // nothing.
    if (chip.sizeHint().width() != last) ++widths;
    last = chip.sizeHint().width();
  }
  EXPECT_EQ(widths, int(std::size(steps))) << "each step gives another width";
}

TEST(EdgeBlurs, FadeTowardsTheirOwnInnerSideWhicheverOfTheSameSizeCameFirst) {
  // The edges share their pictures by size: each must still fade its own way.
  for (const bool topFirst : {true, false}) {
    // Both edges are 400 by 100, and both orders are tried, so whichever is built first cannot
    // leave the other with its fade upside down.
    for (const bool top : {topFirst, !topFirst}) {
      const QImage shot = edgeOverColumns(top);
      ASSERT_EQ(shot.height(), 100);
      // One pixel in from each end of the 100 px image. The outer row must be almost even, under
      // 40, and the inner row almost plain, over 200 of the possible 255.
      const int edgeRow = top ? 1 : 98;
      const int innerRow = top ? 98 : 1;
      EXPECT_LT(rowSpread(shot, edgeRow), 40) << top << topFirst;
      EXPECT_GT(rowSpread(shot, innerRow), 200) << top << topFirst;
    }
  }
}

// The tint is composed into the kept layer with the blur: a theme change
// while the blur is kept shows the new tint, as a new edge in that theme does.
TEST(EdgeBlurs, TakeTheNewTintWhenTheThemeChangesOverAKeptBlur) {
  test::ScopedClock clock;
  ThemeController themes;
  themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  themes.setMode(ThemeMode::dark);
  QWidget root;
  root.resize(400, 300);
  themes.attach(&root);
  clock.advance(500);  // the theme's blend
  auto* below = new Columns(&root);
  below->setGeometry(root.rect());
  auto* edge = new EdgeBlur(true, &root);
  edge->setGeometry(0, 0, 400, 100);
  root.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&root, int(test::kWaitLimit.count())));
  test::processEvents();
  // This first picture also has the edge paint its blur in the dark theme, so there is something
  // kept when the theme changes.
  const QImage dark = root.grab().toImage().copy(edge->geometry());
  themes.setMode(ThemeMode::light);
  // Passes the blend between the themes; a picture taken earlier would show a mixture of both.
  clock.advance(500);
  test::processEvents();
  const QImage light = root.grab().toImage().copy(edge->geometry());
  // Dark fades to black at the edge, light to the wallpaper's base.
  const QColor base = ChatTheme::chat(edge).wallBase;
  const QColor atEdge = light.pixelColor(200, 1);
  EXPECT_LT(qRed(dark.pixel(200, 1)), 40);
  // The blurred columns may still show a little through the tint, so the colour is compared with
  // some room.
  EXPECT_NEAR(atEdge.red(), base.red(), 24);
  EXPECT_NEAR(atEdge.green(), base.green(), 24);
  EXPECT_NEAR(atEdge.blue(), base.blue(), 24);
  // Pixel for pixel the same as an edge that has known no other theme, which rules out any
  // remainder of the dark tint.
  EXPECT_EQ(light, edgeOverColumns(true, Brightness::light));
}

}  // namespace
}  // namespace lk
