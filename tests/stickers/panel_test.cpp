// The emoji panel: its arithmetic, the Emoji tab (recent, search, tones,
// jumps), the tab bar and the GIF tab, against the real AppState.

#include "stickers/panel_support.h"

#include <QLabel>
#include <QFile>
#include <QGlyphRun>
#include <QPushButton>
#include <QRawFont>
#include <QTemporaryDir>
#include <QTextLayout>

#include "common/glyphs.h"
#include "kit/dialogs.h"
#include "kit/emoji_font.h"
#include "kit/hold.h"
#include "kit/menu.h"
#include "kit/notices.h"
#include "server/send_routes.h"
#include "settings/settings.h"
#include "stickers/emoji_cells.h"

namespace lk::test {
namespace {

using namespace emoji_panel;

// Reads up to the terminating zero and turns UTF-32 into UTF-16. An emoji above U+FFFF therefore
// becomes a surrogate pair: kThumb is one character to the eye but has a size() of 2, which
// matters wherever a test below looks at sizes or single QChars.
QString u(const char32_t* text) {
  return QString::fromUcs4(text);
}

// The plain thumb and one skin tone modifier. A toned emoji is the two strung together, so kThumb
// + kMedium is what a pick with that tone has to deliver.
const QString kThumb = u(U"\U0001F44D");
const QString kMedium = u(U"\U0001F3FD");

TEST(PanelArithmetic, ColumnsAndCells) {
  struct Case {
    double width;
    int columns;
  };
  // The count is clamped to 6 to 16: widths of 200, 0 and -5 all end at 6, while 1000 and 1e9 end
  // at 16. In between the width decides, 360 giving 8 and 500 giving 11.
  for (const Case& c : QList<Case>{{200, 6}, {1000, 16}, {500, 11}, {360, 8}, {0, 6}, {-5, 6}, {1e9, 16}})
    EXPECT_EQ(columnsFor(c.width), c.columns) << c.width;
  // The cells share out the whole width, so a cell is width / columns and need not be a whole
  // number: 500 / 11 = 45.45.
  EXPECT_NEAR(500.0 / columnsFor(500), 45.45, 0.01);
}

TEST(PanelArithmetic, Offsets) {
  // 17 entries at 8 columns fill three rows, 3 entries fill one, and the last group has none. With
  // five recent emoji the first group starts at 75: one row of 45 and 30 more above it.
  const QList<EmojiGroup> groups{{"a", QList<EmojiEntry>(17)}, {"b", QList<EmojiEntry>(3)}, {"c", {}}};
  // Width 360: 8 columns of 45.
  EXPECT_EQ(groupOffsets(groups, 5, 8, 45), QList<double>({75, 240, 315}));
  // Without recent emoji nothing is reserved for them and the first group starts at 0. The next
  // follows after 30 + 3 * 45 = 165, the third after another 30 + 45, at 240; the empty group has
  // an offset like the others.
  EXPECT_EQ(groupOffsets(groups, 0, 8, 45), QList<double>({0, 165, 240}));
  // 40 emoji would need five rows of 8, but the height stops at 30 + 2 * 45 = 120.
  EXPECT_EQ(recentHeight(40, 8, 45), 120) << "two rows at most";
  EXPECT_EQ(trackedGroup({75, 240, 315}, 0), 0);
  // The second group starts at 240 but counts as current from 232, 8 before its start; at 231.9
  // the first still holds. An offset above the first group's start gives group 0, and one beyond
  // the end gives the last group.
  EXPECT_EQ(trackedGroup({75, 240, 315}, 232), 1);
  EXPECT_EQ(trackedGroup({75, 240, 315}, 231.9), 0);
  EXPECT_EQ(trackedGroup({75, 240, 315}, 5000), 2);
}

TEST(PanelArithmetic, RecentRules) {
  // The preference is a single string with the emoji separated by blanks; a run of two blanks must
  // not produce an empty entry between them.
  EXPECT_EQ(readRecent("a  b"), QStringList({"a", "b"}));
  EXPECT_EQ(readRecent(""), QStringList());
  QStringList twenty;
  for (int i = 0; i < 20; ++i)
    twenty << QString::number(i);
  // What is stored is capped at two rows of the given column count: 8 columns keep 16, so "x" goes
  // in front and the first 15 of the twenty stay.
  const QStringList stored = withPicked(twenty, "x", 8);
  EXPECT_EQ(stored.size(), 16);
  EXPECT_EQ(stored.first(), "x");
  // Picking an emoji that is in the list already moves it to the front instead of adding it twice;
  // the others keep their order.
  EXPECT_EQ(withPicked({"a", "b", "c"}, "b", 8), QStringList({"b", "a", "c"}));
  // The cap follows the columns, 2 * 16 = 32. The input holds the numbers 0 to 19 twice, so a
  // length of 32 also shows that repeats already in the list are not folded together.
  EXPECT_EQ(withPicked(twenty + twenty, "x", 16).size(), 32);
  EXPECT_EQ(toneOf(kMedium), kMedium);
  // None of these may pass for a tone: plain text, two tones in a row, half of a surrogate pair,
  // and U+1F3FA, the code point just before the first skin tone modifier, U+1F3FB.
  for (const QString& bad : {QString("x"), kMedium + kMedium, QString(QChar(0xD83C)), u(U"\U0001F3FA")})
    EXPECT_EQ(toneOf(bad), "");
}

TEST(PanelArithmetic, Search) {
  // Drops a catalogue that an earlier test in this process may have loaded, so that the groups
  // searched here are read anew.
  EmojiCatalogue::forget();
  const auto groups = run(EmojiCatalogue::groups());
  auto emojiOf = [](const QList<EmojiEntry>& list) {
    QStringList out;
    for (const EmojiEntry& e : list)
      out << e.emoji;
    return out;
  };
  // Case does not count: "Thumbs" finds the thumb here just as lower-case "thumbs" does in the
  // queries below.
  EXPECT_TRUE(emojiOf(searchEmoji(groups, "Thumbs")).contains(kThumb));
  EXPECT_EQ(emojiOf(searchEmoji(groups, kThumb)), QStringList({kThumb})) << "by equality";
  for (const EmojiEntry& e : searchEmoji(groups, "cat  face"))
    EXPECT_TRUE(e.name.contains("cat") && e.name.contains("face"));
  // The answer is cut at 240 entries, so that a single common letter does not bring up nearly the
  // whole catalogue.
  EXPECT_EQ(searchEmoji(groups, "e").size(), 240);
  EXPECT_TRUE(searchEmoji(groups, "qqqq").isEmpty());
  // The words may come in any order and more than once; it is enough that the name contains each
  // of them. One word that is not found, as in the next query, empties the answer.
  EXPECT_EQ(emojiOf(searchEmoji(groups, "up thumbs up")), QStringList({kThumb})) << "a word again";
  EXPECT_TRUE(searchEmoji(groups, "thumbs qqqq thumbs").isEmpty());
  // The clock starts once the catalogue is loaded, so it times the search alone. The query is one
  // word 350,000 times over, 1,050,000 characters in all.
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(searchEmoji(groups, QString("zq ").repeated(350000)).isEmpty());
  EXPECT_LT(t.elapsed(), kWaitLimit.count());  // no blow-up; stickers_bench holds the real limit
}

TEST(EmojiCells, DrawnOnAWorkerPaintedOnceReadyAndNotWhenHidden) {
  // A size no other cell uses: nothing is drawn yet.
  const QList<EmojiSection::Cell> cells{{u(U"\U0001F9A9"), u(U"\U0001F9A9"), false},
                                        {u(U"\U0001F30B"), u(U"\U0001F30B"), false}};
  EmojiSection section("", cells, 2, 57, 57, nullptr);
  section.resize(114, 57);
  // The centre of the first 57 pixel cell, where a drawn emoji must show. Pixel (1, 1) in the
  // cell's corner stands for the bare background that it is compared with.
  const QPoint middle(28, 28);
  const QImage before = section.grab().toImage();
  // grab() paints the section without showing it, and that painting is what asks the shelf for the
  // two pictures. No events run between the grab and this check, so both wishes still stand as
  // unanswered.
  EXPECT_EQ(section.waiting(), 2);
  EXPECT_EQ(before.pixel(middle), before.pixel(1, 1)) << "empty until drawn";
  ASSERT_TRUE(waitUntil([&] { return section.waiting() == 0; }));
  // The second grab paints from the finished pictures. The comparison uses the background pixel of
  // the first image, taken before anything was drawn.
  EXPECT_NE(section.grab().toImage().pixel(middle), before.pixel(1, 1));

  // A section that goes away gives its wishes up.
  EmojiSection other("", {{u(U"\U0001F9A5"), u(U"\U0001F9A5"), false}}, 1, 59, 59, nullptr);
  other.resize(59, 59);
  other.grab();
  // The shelf is shared between sections and its worker runs alongside the test, so the picture
  // may be waiting or finished by now. Either proves that the wish was made; asking for just one
  // of the two would make the test depend on timing.
  const QString key = emoji_cells::emojiKey(u(U"\U0001F9A5"), 59);
  EXPECT_TRUE(emoji_cells::shelf().isPending(key) || emoji_cells::shelf().find(key));
  other.show();
  // Qt sends a hide event only to a widget that was visible, hence the show() just before. Hiding
  // must bring the count of awaited pictures to zero whether or not the worker has finished.
  other.hide();
  EXPECT_EQ(other.waiting(), 0);
}

// Every emoji of the list with each of its toned forms.
QStringList catalogueForms() {
  // An asset that can't be opened gives an empty list. The callers guard against that with
  // ASSERT_GT on the number of forms, since their loops would otherwise pass without checking
  // anything.
  QFile asset(QStringLiteral(":/") + EmojiCatalogue::kEmojiAsset);
  if (!asset.open(QIODevice::ReadOnly)) return {};
  QStringList forms;
  for (const EmojiGroup& g : EmojiCatalogue::parseGroups(asset.readAll())) {
    for (const EmojiEntry& e : g.entries) {
      forms.append(e.emoji);
      // An entry that takes no tone adds one form; a tonable one adds its plain form first and
      // then one for each tone.
      if (!e.tonable) continue;
      for (const QString& tone : EmojiCatalogue::tones())
        forms.append(EmojiCatalogue::toned(e.emoji, tone));
    }
  }
  return forms;
}

// Every joined emoji of the list is drawn as one picture of the colour font,
// not as the pieces it is joined from.
TEST(EmojiCells, JoinedEmojiAreOnePicture) {
  QStringList joined;
  for (const QString& form : catalogueForms()) {
    // U+200D is the zero width joiner that ties several emoji into one, such as a person and an
    // object.
    if (form.contains(QChar(0x200D))) joined.append(form);
  }
  ASSERT_GT(joined.size(), 100);
  const QFont font = emoji_cells::emojiFont(QFont(), 40);
  for (const QString& e : std::as_const(joined)) {
    QTextLayout layout(emoji_font::shapeable(e), font);
    // The layout must be begun, given a line and ended before glyphRuns() has anything to return.
    // Without a line the glyph list would be empty for any text.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList glyphs;
    // Glyphs are gathered over all runs, because a sequence that fails to join may be split
    // between fonts. Each is noted as family#index, so a failure tells which font drew which
    // piece.
    for (const QGlyphRun& run : layout.glyphRuns()) {
      for (quint32 glyph : run.glyphIndexes())
        glyphs.append(run.rawFont().familyName() + QLatin1Char('#') + QString::number(glyph));
    }
    EXPECT_EQ(glyphs.size(), 1) << e.toStdString() << ": " << glyphs.join(u' ').toStdString();
  }
}

// Every emoji of the list that stands alone (toned or not, no selector, not
// joined) is one colour picture in a text, drawn as a bubble draws it and as
// the composer does; the characters the list writes with a selector stay in
// the text font without it.
TEST(EmojiFont, LoneEmojiInATextAreOneColourPicture) {
  QStringList lone;
  QStringList textBases;
  for (const QString& form : catalogueForms()) {
    if (form.contains(QChar(0x200D))) continue;
    // U+FE0F asks for the colour form of a character that is text by default. The pointing finger
    // lands in both lists: U+261D U+FE0F gives the text base U+261D, and its toned form U+261D
    // U+1F3FD has no selector and counts as lone. Longer forms with a selector, such as a
    // surrogate pair followed by U+FE0F, go in neither.
    if (!form.contains(QChar(0xFE0F))) {
      lone.append(form);
    } else if (form.size() == 2 && form.at(1) == QChar(0xFE0F)) {
      textBases.append(form.left(1));
    }
  }
  ASSERT_GT(lone.size(), 1000);
  ASSERT_GT(textBases.size(), 50);
  const QFont font;
  auto glyphsOf = [&](const QString& text, const QList<QTextLayout::FormatRange>& formats,
                      const emoji_font::Clusters* painted = nullptr) {
    // Lays the text out on one line and sorts its glyphs into colour and text. With clusters
    // given, the emoji placed by emoji_paint are counted along with the layout's own glyphs, as
    // for a bubble; without them the layout has to bring the colour glyphs itself, as in the
    // composer.
    QTextLayout layout(text, font);
    layout.setFormats(formats);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    return painted ? drawnGlyphs(layout.glyphRuns(), emoji_paint::place(layout, *painted))
                   : drawnGlyphs(layout.glyphRuns());
  };
  // Each emoji drawn otherwise, with how: mayHold, then the bubble's glyphs, then the composer's.
  QStringList wrong;
  for (const QString& e : std::as_const(lone)) {
    // The letter is there to catch an emoji that disturbs the text around it. The expected result
    // is one colour glyph for the emoji and one text glyph for the "a"; the blank is not counted.
    const QString text = QStringLiteral("a ") + e;
    const emoji_font::Clusters found = emoji_font::clusters(text);
    // The bubble lays out the clusters' own version of the text, found.shown, whereas the
    // composer's way keeps the typed text unchanged and only lays formats over it. The two can
    // fail separately, so both are measured.
    const DrawnGlyphs shown = glyphsOf(found.shown, found.formats(font), &found);
    const DrawnGlyphs edited = glyphsOf(text, emoji_font::editableFormats(text, font));
    const bool held = emoji_font::mayHold(text);
    // Failures are collected instead of reported one by one, so that a font problem touching
    // hundreds of emoji yields one readable list.
    if (!held || shown.colour.size() != 1 || shown.text.size() != 1 || edited.colour.size() != 1 ||
        edited.text.size() != 1) {
      wrong.append(e + (held ? QString() : QStringLiteral(" not held")) + u' ' +
                   (shown.colour + shown.text).join(u',') + QStringLiteral(" / ") +
                   (edited.colour + edited.text).join(u','));
    }
  }
  EXPECT_TRUE(wrong.isEmpty()) << wrong.size() << " of " << lone.size() << ":\n"
                               << wrong.join(u'\n').toStdString();
  for (const QString& base : std::as_const(textBases))
    EXPECT_TRUE(emoji_font::clusters(QStringLiteral("a ") + base).isEmpty()) << base.toStdString();
}

class Panel : public PanelFixture {
 protected:
  // Reads the preference back through readRecent, so tests compare lists and need not know how the
  // string is spaced.
  QStringList recentStored() const { return readRecent(app->pref<QString>(kRecentKey, QString())); }
  // The emoji list's section of a key prefix, realised.
  QWidget* rowOf(const QString& prefix) const {
    // Keys start with the kind of section, "recent:", "search:" or "g" and the group's index, and
    // tests pass just that part. The first match in list order wins; null means no key starts so.
    for (const QString& key : panel->emojiList()->keys()) {
      if (key.startsWith(prefix)) return panel->emojiList()->widgetFor(key);
    }
    return nullptr;
  }
  // Clicks the first cell of the section (its title row above it).
  void clickCell(QWidget* hold, int index) {
    const double cell = panel->cellSize();
    const int columns = panel->columns();
    // The title row is inferred from the height. For index 3 at 8 columns of 45, the rows up to it
    // take 45; a section of two rows and a title is well over 45 + 20, so the click moves down by
    // kTitleHeight. Its x is 3 * 45 + 22.5, cut to 157.
    const bool titled = hold->height() > cell * ((index / columns) + 1) + 20;
    const QPoint at(int((index % columns) * cell + cell / 2),
                    int((titled ? kTitleHeight : 0) + (index / columns) * cell + cell / 2));
    QWidget* section = hold->childAt(at);
    // ASSERT_TRUE leaves only this helper, not the calling test, which goes on and then fails at
    // its own wait for the pick. The same point serves for the lookup and the click, so the child
    // has to sit at the hold's origin.
    ASSERT_TRUE(section);
    QTest::mouseClick(section, Qt::LeftButton, {}, at);
  }
};

TEST_F(Panel, TabsFollowTheCallbacks) {
  open({.stickers = false, .gifs = false});
  EXPECT_EQ(panel->tabLabels(), QStringList({"Emoji"}));
  // The stickers' load starts with the panel, as a GIF load would.
  ASSERT_TRUE(waitUntil([&] { return asked("GET", "/stickers").size() == 1; }));
  // This absence means something only because the stickers' request has been seen first: by then a
  // GIF request starting with the panel would have gone out too.
  EXPECT_TRUE(asked("GET", "/gifs").isEmpty());
  open({});
  EXPECT_EQ(panel->tabLabels(), QStringList({"GIF", "Stickers", "Emoji"}));
  ASSERT_TRUE(waitUntil([&] { return asked("GET", "/gifs").size() == 1; }));
  ASSERT_TRUE(panel->sideButton());
  EXPECT_EQ(panel->sideButton()->findChildren<QWidget*>().first()->toolTip(), "Delete");
  click(panel->sideButton()->findChildren<QWidget*>().first());
  EXPECT_EQ(erased, 1);
  // The side button belongs to the tab: Delete on Emoji, none on GIF, the way to the sticker
  // settings on Stickers. It is asked for afresh after each switch, as a pointer kept from the tab
  // before may no longer be the one shown.
  panel->switchTab(EmojiPanel::Tab::gifs);
  EXPECT_FALSE(panel->sideButton());
  EXPECT_FALSE(panel->searchField()->isVisible());
  panel->switchTab(EmojiPanel::Tab::stickers);
  ASSERT_TRUE(panel->stickerTab());
  EXPECT_EQ(panel->sideButton()->findChildren<QWidget*>().first()->toolTip(), "Stickers and emoji");
  click(panel->sideButton()->findChildren<QWidget*>().first());
  // Depth 2 means the settings page was pushed on top of what was there, which pushed() on the
  // page confirms below.
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 2; }));
  auto* detail = dynamic_cast<SettingsDetail*>(nav->top());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->page(), SettingsPage::stickers);
  EXPECT_TRUE(detail->pushed());
  // Tabs keep the query.
  panel->switchTab(EmojiPanel::Tab::emoji);
  panel->searchField()->setText("cat");
  panel->switchTab(EmojiPanel::Tab::gifs);
  panel->switchTab(EmojiPanel::Tab::emoji);
  EXPECT_EQ(panel->query(), "cat");
}

TEST_F(Panel, TabBarClicks) {
  open({});
  QWidget* labels = panel->tabBar()->findChildren<QWidget*>().first();
  // "GIF" is the first label.
  click(labels, QPoint(12, labels->height() / 2));
  EXPECT_EQ(panel->tab(), EmojiPanel::Tab::gifs);
  // The labels run GIF, Stickers, Emoji, so 12 pixels in from the right edge is the last one,
  // whatever the widths of the texts.
  click(labels, QPoint(labels->width() - 12, labels->height() / 2));
  EXPECT_EQ(panel->tab(), EmojiPanel::Tab::emoji);
}

TEST_F(Panel, RecentShowsTwoRowsAndPickMovesFirst) {
  QStringList twenty;
  const auto groups = run(EmojiCatalogue::groups());
  for (int i = 0; i < 20; ++i)
    twenty << groups[0].entries[i].emoji;
  setPref(kRecentKey, twenty.join("  "));
  open({});
  // The rest of the test counts on 8 columns: two rows make 16, and clickCell works out its point
  // from the same figure.
  ASSERT_EQ(panel->columns(), 8);
  const QStringList shown = panel->shownEmoji();
  // The list starts with the recent section and goes on with the first group. Position 16
  // therefore holds that group's first emoji, not the seventeenth recent one.
  EXPECT_EQ(shown.mid(0, 16), twenty.mid(0, 16));
  EXPECT_NE(shown.value(16), twenty.value(16)) << "two rows of 8";
  QWidget* recent = rowOf("recent:");
  ASSERT_TRUE(recent);
  clickCell(recent, 3);
  ASSERT_TRUE(waitUntil([&] { return !emoji.isEmpty(); }));
  EXPECT_EQ(emoji, QStringList({twenty[3]}));
  // The pick cuts the stored twenty down as well: the chosen emoji in front and 15 of the other 19
  // behind it make 16.
  ASSERT_TRUE(waitUntil([&] { return recentStored().size() == 16; }));
  EXPECT_EQ(recentStored().first(), twenty[3]);
  EXPECT_EQ(recentStored().count(twenty[3]), 1);
}

TEST_F(Panel, SearchFindsByNameOrEquality) {
  open({});
  panel->searchField()->setText("  Thumbs ");
  // The blanks around the text are cut off but its case is kept; ignoring case is left to the
  // search. The query is there at once, while the shown emoji are read after a turn of events.
  EXPECT_EQ(panel->query(), "Thumbs");
  processEvents(20ms);
  EXPECT_TRUE(panel->shownEmoji().contains(kThumb));
  panel->searchField()->setText(kThumb);
  processEvents(20ms);
  EXPECT_EQ(panel->shownEmoji(), QStringList({kThumb}));
  panel->searchField()->setText("qqqq");
  processEvents(20ms);
  EXPECT_TRUE(panel->shownEmoji().isEmpty());
  EXPECT_TRUE(panel->findChild<QLabel*>("nothingFound"));
  // Group taps change nothing while searching.
  const int marked = panel->markedGroup();
  panel->_jump(3);
  EXPECT_EQ(panel->markedGroup(), marked);
  QElapsedTimer t;
  t.start();
  panel->searchField()->setText(QString("ab ").repeated(350000));
  EXPECT_LT(t.elapsed(), kWaitLimit.count());  // no blow-up; stickers_bench holds the real limit
}

TEST_F(Panel, JumpAndTrackFollowTheGroups) {
  open({});
  panel->_jump(2);
  // The mark moves with the call itself, before the list has scrolled. It is checked again after
  // settling, when tracking by offset has to agree with it.
  EXPECT_EQ(panel->markedGroup(), 2);
  settle();
  EXPECT_EQ(panel->markedGroup(), 2);
  QWidget* title = rowOf("g2:");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->y(), 0) << "the group's title at the top";
  panel->emojiList()->setOffset(0);
  EXPECT_EQ(panel->markedGroup(), 0);
  // A wheel turn scrolls and tracks.
  QWheelEvent wheel(QPointF(50, 50), panel->emojiList()->viewport()->mapToGlobal(QPointF(50, 50)), {},
                    QPoint(0, -120 * 40), Qt::NoButton, {}, Qt::ScrollUpdate, false);
  // One notch of a wheel is 120, so this is forty notches, negative to scroll down. The group is
  // checked with "at least 1", since where the scroll ends depends on how many rows the catalogue
  // fills.
  QCoreApplication::sendEvent(panel->emojiList()->viewport(), &wheel);
  settle();
  EXPECT_GT(panel->emojiList()->offset(), 0);
  EXPECT_GE(panel->markedGroup(), 1);
}

TEST_F(Panel, ToneMenuStoresTheToneAndPicks) {
  open({});
  panel->searchField()->setText("thumbs up");
  processEvents(20ms);
  QWidget* found = rowOf("search:");
  ASSERT_TRUE(found);
  QWidget* section = found->childAt(5, 5);
  // Search results have no title row, so half a cell in from the corner is the middle of the first
  // hit.
  rightClick(section, QPoint(int(panel->cellSize() / 2), int(panel->cellSize() / 2)));
  ModalLayer* layer = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (layer = openLayer()) != nullptr; }));
  auto* menu = dynamic_cast<PopupMenu*>(layer);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->rows().size(), 1);
  MenuRow* row = menu->rows().first();
  // One row holds six choices of 40 each: the plain emoji and the five tones.
  EXPECT_EQ(row->sizeHint().width(), 6 * 40);
  settle();
  // The fourth choice: U+1F3FD.
  QTest::mouseMove(row, QPoint(3 * 40 + 20, 20));
  // Choice 3, counted from 0, spans 120 to 160, so x = 140 is its middle. The order is plain,
  // U+1F3FB, U+1F3FC, U+1F3FD.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(3 * 40 + 20, 20));
  ASSERT_TRUE(waitUntil([&] { return !emoji.isEmpty(); }));
  EXPECT_EQ(emoji, QStringList({kThumb + kMedium}));
  EXPECT_EQ(app->pref<QString>(kToneKey, QString()), kMedium);
  panel->searchField()->clear();
  processEvents(20ms);
  // The tone takes the selector's place: U+261D U+FE0F turns into U+261D U+1F3FD. A tone merely
  // appended after the selector would not match this string.
  EXPECT_TRUE(panel->shownEmoji().contains(u(U"\u261D\U0001F3FD"))) << "every tonable emoji toned";
  EXPECT_FALSE(panel->shownEmoji().contains(kThumb)) << "only in recent, toned";
  // A dismissed menu does nothing; a stored tone that is not one of the five means none.
  setPref(kToneKey, "x");
  // The open panel follows the changed preference without being built again, and the plain form
  // comes back with its selector.
  processEvents(20ms);
  EXPECT_TRUE(panel->shownEmoji().contains(u(U"\u261D\uFE0F")));
}

TEST_F(Panel, LongPressOnAPlainEmojiOpensNothing) {
  open({});
  QWidget* smileys = rowOf("g0:");
  ASSERT_TRUE(smileys);
  QWidget* section = smileys->childAt(5, 40);
  const QPoint at(int(panel->cellSize() / 2), int(kTitleHeight + panel->cellSize() / 2));
  QTest::mousePress(section, Qt::LeftButton, {}, at);
  // The fixture's clock is moved instead of waiting: 10 ms past the limit counts as a long press,
  // and the turn of events that follows lets it take effect before the release.
  clk.advance(Hold::kLongPress + 10ms);
  processEvents(20ms);
  QTest::mouseRelease(smileys, Qt::LeftButton, {}, at);
  EXPECT_FALSE(openLayer());
  EXPECT_TRUE(emoji.isEmpty()) << "a hold is not a tap";
}

TEST_F(Panel, GifsAddAndRemove) {
  auto sent = installSendRoutes(server);
  // Two ids are in play: 1 is the entry in the GIF list, used to delete it, and 31 is the file,
  // which is what a tap sends.
  stickerData->gifs = {QJsonObject{{"id", 1}, {"file", QJsonObject{{"id", 31}, {"mime", "image/gif"}}}}};
  QTemporaryDir dir;
  const QString path = dir.path() + "/fun.gif";
  {
    // The inner block closes the file, which writes its buffered bytes to disk before the upload
    // reads them.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("GIF89a-bytes");
  }
  open({});
  panel->switchTab(EmojiPanel::Tab::gifs);
  ASSERT_TRUE(waitUntil([&] { return app->gifs.size() == 1; }));
  processEvents(20ms);
  // A tap sends.
  QWidget* row = panel->gifList()->widgetFor(panel->gifList()->keyAt(0));
  ASSERT_TRUE(row);
  QWidget* tile = row->childAt(20, 20);
  ASSERT_TRUE(tile);
  QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return !gifs.isEmpty(); }));
  EXPECT_EQ(gifs, QList<qint64>({31}));

  // Cancelling the dialog changes nothing.
  panel->setGifDialog([](QWidget*) -> QCoro::Task<QString> { co_return QString(); });
  run(panel->_addGif());
  EXPECT_TRUE(asked("POST", "/files").isEmpty());
  panel->setGifDialog([path](QWidget*) -> QCoro::Task<QString> { co_return path; });
  // run() returns when the whole addition is over: the file goes to /files first, and the id from
  // that answer is then posted to /gifs. The checks below compare that id with the one the server
  // stored the bytes under.
  run(panel->_addGif());
  ASSERT_EQ(asked("POST", "/files").size(), 1);
  ASSERT_EQ(asked("POST", "/gifs").size(), 1);
  const qint64 uploaded = sent->files.begin()->first;
  EXPECT_EQ(sent->files.begin()->second.bytes, "GIF89a-bytes");
  EXPECT_EQ(asked("POST", "/gifs").first().object().value("file_id").toInteger(), uploaded);
  EXPECT_EQ(app->gifs.size(), 2);

  // A failed upload shows the server's text.
  server.fault("/api/v1/files", Response::error(413, "file is too large"), 1, "POST");
  run(panel->_addGif());
  ASSERT_TRUE(waitUntil([&] { return NoticeArea::of(root.get()) && NoticeArea::of(root.get())->current(); }));
  // The server's text is shown with its first letter made a capital.
  EXPECT_EQ(NoticeArea::of(root.get())->current()->text(), "File is too large");

  // A hold asks before removing.
  row = panel->gifList()->widgetFor(panel->gifList()->keyAt(0));
  ASSERT_TRUE(row);
  QWidget* hold = row->childAt(20, 20);
  // childAt() gives the innermost widget, while the press has to reach the Hold around it. The
  // climb ends with null if there is none, which the assertion after it catches.
  while (hold && !dynamic_cast<Hold*>(hold))
    hold = hold->parentWidget();
  ASSERT_TRUE(hold);
  QTest::mousePress(hold, Qt::LeftButton, {}, QPoint(5, 5));
  clk.advance(Hold::kLongPress + 10ms);
  processEvents(20ms);
  QTest::mouseRelease(hold, Qt::LeftButton, {}, QPoint(5, 5));
  Dialog* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (dialog = dynamic_cast<Dialog*>(openLayer())) != nullptr; }));
  // Cancel comes first and Remove second, so index 1 confirms. The request that follows names list
  // id 1, not file 31.
  ASSERT_EQ(dialog->buttons().size(), 2);
  EXPECT_EQ(dialog->buttons()[0]->text(), "Cancel");
  EXPECT_EQ(dialog->buttons()[1]->text(), "Remove");
  dialog->buttons()[1]->click();
  ASSERT_TRUE(waitUntil([&] { return !asked("DELETE", "/gifs/1").isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] { return app->gifs.size() == 1; }));
}

TEST_F(Panel, BrokenCatalogueShowsOnlyTheField) {
  QTemporaryDir dir;
  // The folder exists but holds no files, so opening the asset fails.
  QDir(dir.path()).mkpath("assets");
  EmojiCatalogue::setAssetRoot(dir.path() + "/");
  // A catalogue kept from an earlier test would hide the broken root, as nothing would be read
  // from it.
  EmojiCatalogue::forget();
  root = std::make_unique<QWidget>();
  themes.attach(root.get());
  panel = new EmojiPanel(
      *app, 300, [](const QString&) {}, [] {}, {}, {}, false, 0, root.get());
  panel->setGeometry(0, 0, 360, 300);
  root->show();
  processEvents(50ms);
  // Put back only after the events above have run, so that the panel does its loading under the
  // broken root. It has to be back before open() below, which must find the real asset.
  EmojiCatalogue::setAssetRoot(":/");
  EXPECT_TRUE(panel->groups().isEmpty());
  EXPECT_TRUE(panel->searchField()->isVisible());
  EXPECT_FALSE(panel->groupStrip()->isVisible());
  EXPECT_TRUE(panel->shownEmoji().isEmpty());
  panel->searchField()->setText("cat");
  EXPECT_TRUE(panel->shownEmoji().isEmpty());
  // The next opening reads the catalogue again; the pack list stays empty for the run.
  EXPECT_FALSE(open({}).groups().isEmpty());
  EXPECT_TRUE(panel->packs().isEmpty());
  // Leaves nothing of this run behind for tests that come later in the same process.
  EmojiCatalogue::forget();
}

}  // namespace
}  // namespace lk::test
