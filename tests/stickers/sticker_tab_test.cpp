// The sticker tab inside the panel: sections, the strip, chips and search,
// the preview and its actions, and sending.

#include "stickers/panel_support.h"

#include <QBuffer>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>

#include "base/haptics.h"
#include "kit/file_image.h"
#include "kit/notices.h"
#include "kit/rows.h"
#include "stickers/sticker_pictures.h"

namespace lk::test {
namespace {

// Takes UTF-32 so that an emoji is written as one code point; the QString holds U+1F44D as a
// surrogate pair, two QChars long.
QString u(const char32_t* text) {
  return QString::fromUcs4(text);
}

const QString kThumb = u(U"\U0001F44D");

// A square PNG of one colour.
QByteArray solidPng(const QColor& colour) {
  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  // The buffer writes straight into bytes, which is declared first and so outlives it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// What a realised cell shows at the middle of its box.
QColor shownAt(const StickerTab::CellAt& cell) {
  // Several cells can share one row, so the whole row is grabbed and the pixel is picked by the
  // cell's box, in the row's coordinates. Box and pixel positions agree at a device pixel ratio of
  // 1.
  return cell.row->grab().toImage().pixelColor(cell.box.center());
}

class Tab : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    Haptics::setGeneric(&feels);
  }
  void TearDown() override {
    // The recorder is a member of this fixture, so the global pointer to it is cleared before the
    // fixture goes; otherwise later haptics would reach a destroyed object.
    Haptics::setGeneric(nullptr);
    PanelFixture::TearDown();
  }
  // Two favourites in S1, no recent; the built-in pack "basic" (two files).
  void seedLibrary() {
    // The number after the emoji marks a favourite and orders them, highest first: 5, 2 and 1 give
    // f:104, f:101, f:102. Sticker 3 has 0 and is no favourite. Sticker 4 is the one whose set is
    // archived.
    serve({sticker(1, 101, "s1", kThumb, 2, "First Set"),
           sticker(2, 102, "s1", u(U"\U0001F600"), 1, "First Set"), sticker(3, 103, "s1", "", 0, "First Set"),
           sticker(4, 104, "arch", kThumb, 5, "Archived Set")},
          {QJsonObject{{"pack_id", "arch"}, {"archived", true}}});
  }
  StickerTab& tab() {
    panel->switchTab(EmojiPanel::Tab::stickers);
    // The tab and the built-in packs may both come after the switch, so both are waited for.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(waitUntil([&] { return panel->stickerTab() && !panel->packs().isEmpty(); }));
    processEvents(20ms);
    return *panel->stickerTab();
  }
  static QStringList sectionKeys(const StickerTab& t) {
    QStringList out;
    for (const auto& s : t.sections())
      out << s.key;
    return out;
  }
  // One server set of one red sticker, its downloads held; the panel open.
  QByteArray openOneRedStickerHeld() {
    const QByteArray red = solidPng(Qt::red);
    // The record has to carry the id the store hands out, or the download would ask for a file the
    // server does not hold.
    const int file = server.store().addFile(red, "s.png", "image/png").id;
    serve({sticker(1, file, "s1", kThumb, 0, "First Set")});
    // The shelf is shared by the whole process, so a picture left by an earlier test could fill
    // the cell without any download.
    sticker_pictures::shelf().clear();
    // Set before the panel opens, so that the very first request already stalls; kAlways holds
    // repeated requests too.
    server.fault("/api/v1/files/{id}", Response::stall(), TestServer::kAlways, "GET");
    open({});
    return red;
  }
  RecordingHaptics feels;
};

TEST_F(Tab, SectionsAndStrip) {
  seedLibrary();
  open({});
  StickerTab& t = tab();
  // "arch" has no section of its own because it is archived, and "recent" is missing because
  // nothing has been sent yet.
  EXPECT_EQ(sectionKeys(t), QStringList({"fav", "s1", "app:basic"}));
  EXPECT_EQ(keysOf(t.sections()[0].items), QStringList({"f:104", "f:101", "f:102"}))
      << "a favourite of an archived set is shown";
  EXPECT_EQ(t.stripKeys(), QStringList({"+", "fav", "s1", "app:basic"}));
  EXPECT_EQ(t.stripButton("s1")->toolTip(), "First Set");
  EXPECT_EQ(t.columns(), 5) << "ceil(360 / 84)";
  EXPECT_EQ(t.emptyText(), "");

  // Sending from a set: the recent list, the set's time and the panel's callback.
  const StickerTab::CellAt cell = t.cellOf("s1", 0);
  ASSERT_TRUE(cell.row);
  // Forgets what was recorded up to here, so the check below speaks for this click alone.
  feels.clear();
  // The click goes to the row widget, at a point five pixels inside the cell's box, as the row and
  // not the cell receives the mouse.
  QTest::mouseClick(cell.row, Qt::LeftButton, {}, cell.box.topLeft() + QPoint(5, 5));
  ASSERT_TRUE(waitUntil([&] { return stickers.size() == 1; }));
  EXPECT_EQ(stickers[0].fileId, 101);
  EXPECT_FALSE(stickers[0].asset);
  EXPECT_FALSE(feels.calls().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return app->recentStickers() == QStringList({"f:101"}); }));
  // The callback, the recent list and the set's time are waited for one by one, so the test does
  // not depend on the order in which they arrive.
  EXPECT_TRUE(waitUntil([&] { return app->pref<qint64>("stickers.used.s1", 0) == clk.now(); }));
  // The panel follows: a recent section and strip button now.
  ASSERT_TRUE(waitUntil([&] { return sectionKeys(t).contains("recent"); }));
  EXPECT_EQ(sectionKeys(t), QStringList({"fav", "recent", "s1", "app:basic"}));
  EXPECT_EQ(t.stripKeys(), QStringList({"+", "fav", "recent", "s1", "app:basic"}));

  // A built-in sticker goes by its asset path.
  t._send(t.sections().last().items.first());
  // Checked without a wait: for a built-in sticker _send must have reached the panel's callback by
  // the time it returns.
  ASSERT_EQ(stickers.size(), 2);
  EXPECT_EQ(stickers[1].asset, "assets/stickers/basic/sun.png");
  EXPECT_FALSE(stickers[1].fileId);

  // Clearing the recent stickers drops the section and its button at once.
  t._clearRecent();
  EXPECT_FALSE(sectionKeys(t).contains("recent"));
  EXPECT_FALSE(t.stripKeys().contains("recent"));
}

TEST_F(Tab, EmptySetHasAHeaderButNoButton) {
  // The "basic" pack archived and a pack list of its own: an empty set.
  serve({sticker(1, 101, "s1", kThumb, 0, "First Set")});
  open({});
  StickerTab& t = tab();
  StickerPack empty;
  empty.id = "empty";
  empty.title = "Empty Pack";
  // The packs given here take the place of the loaded ones, so "app:basic" goes while the server's
  // s1 stays. A built-in pack's key is its id after "app:", hence "app:empty".
  t.setData({empty}, panel->groups());
  EXPECT_EQ(sectionKeys(t), QStringList({"s1", "app:empty"}));
  EXPECT_EQ(t.stripKeys(), QStringList({"+", "s1"})) << "no favourites, no recent: the sets only";
}

TEST_F(Tab, NoActiveSetOffersToAddStickers) {
  // A built-in pack is archived through an ordinary set record under its prefixed key. With no
  // server stickers either, nothing is left to show.
  serve({}, {QJsonObject{{"pack_id", "app:basic"}, {"archived", true}}});
  open({});
  StickerTab& t = tab();
  EXPECT_TRUE(t.sections().isEmpty());
  EXPECT_EQ(t.stripKeys(), QStringList({"+"}));
  EXPECT_EQ(t.emptyText(), "Add stickers");
  ASSERT_TRUE(t.emptyButton());
  int opened = 0;
  // sheetOpener() gives a reference to a shared hook, so "auto" matters here: it takes a copy to
  // put back. The replacement refers to the local counter and must be gone before this test
  // returns.
  auto keep = StickerTab::sheetOpener();
  StickerTab::sheetOpener() = [&](QWidget*, AppState&) { ++opened; };
  click(t.emptyButton());
  click(t.stripButton("+"));
  StickerTab::sheetOpener() = keep;
  EXPECT_EQ(opened, 2);
}

TEST_F(Tab, ChipsAndSearch) {
  seedLibrary();
  open({});
  StickerTab& t = tab();
  // Chip 2 (thumb up) with an empty field: stickers only, no sets.
  click(t.chip(1));
  // Chips count from 0, so chip(1) is the second one and feeling() answers 1.
  EXPECT_EQ(t.feeling(), 1);
  EXPECT_EQ(sectionKeys(t), QStringList({"found"}));
  // Stickers 1 and 4 both carry the thumb, but 4 belongs to the archived set, so f:101 is the
  // single hit.
  EXPECT_EQ(keysOf(t.sections()[0].items), QStringList({"f:101"})) << "the archived set is not searched";
  EXPECT_EQ(t.list()->offset(), 0);
  // A second click on the chosen chip lets it go again.
  click(t.chip(1));
  EXPECT_FALSE(t.feeling());
  // No seeded sticker has an emoji of this chip, which brings up the text for an empty result.
  click(t.chip(9));
  EXPECT_EQ(t.emptyText(), "No stickers found");
  EXPECT_TRUE(t.sections().isEmpty());
  // Typing drops the chip; the field opens across with its clear button.
  QTest::keyClicks(t.searchField(), "first");
  EXPECT_FALSE(t.feeling());
  EXPECT_EQ(t.query(), "first");
  EXPECT_TRUE(t.clearButton()->isVisible());
  // "first" is found in the title "First Set", so the set comes whole under a "q:" key, including
  // sticker 3, which has no emoji at all.
  EXPECT_EQ(sectionKeys(t), QStringList({"q:s1"})) << "a title-only match: that set alone";
  EXPECT_EQ(t.sections()[0].items.size(), 3);
  t.searchField()->setText("  ");
  // The query is the trimmed text: two spaces count as no query, while the clear button goes by
  // the raw text.
  EXPECT_EQ(t.query(), "");
  EXPECT_TRUE(t.clearButton()->isVisible()) << "the field still holds text";
  click(t.clearButton());
  EXPECT_FALSE(t.clearButton()->isVisible());
  EXPECT_EQ(sectionKeys(t), QStringList({"fav", "s1", "app:basic"}));
  EXPECT_FALSE(t.feeling());
  // The tab keeps its query across rebuilds of the panel.
  t.searchField()->setText("grinning");
  // "grinning" matches sticker 2 through the name of its emoji, U+1F600, not through a title. The
  // reload gives the tab new data, and both the query and its result must survive that.
  run(app->loadStickers());
  EXPECT_EQ(t.query(), "grinning");
  EXPECT_EQ(sectionKeys(t), QStringList({"found"}));
}

TEST_F(Tab, JumpAndTrack) {
  QList<SavedSticker> many;
  // Stickers 1 to 20 go to "b" and 21 to 40 to "a", enough for each set to need scrolling. The
  // records start with Bees, yet the sections are expected as a, then b.
  for (int i = 1; i <= 40; ++i)
    many << sticker(i, 100 + i, i <= 20 ? "b" : "a", "", 0, i <= 20 ? "Bees" : "Ants");
  serve(many);
  open({});
  StickerTab& t = tab();
  ASSERT_EQ(sectionKeys(t), QStringList({"a", "b", "app:basic"}));
  EXPECT_EQ(t.activeKey(), "");
  click(t.stripButton("b"));
  // Checked before settle() as well as after: the click marks the button at once, and the scroll
  // that follows must not move the mark to a set it passes.
  EXPECT_EQ(t.activeKey(), "b");
  settle();
  EXPECT_EQ(t.activeKey(), "b");
  // A small scroll that brings no other header into the band keeps it.
  t.list()->setOffset(t.list()->offset() + 3);
  EXPECT_EQ(t.activeKey(), "b");
  t.list()->setOffset(0);
  EXPECT_EQ(t.activeKey(), "a");
}

TEST_F(Tab, PreviewActions) {
  seedLibrary();
  // The recent list is stored as one string with a key per line: "f:" and a file id for a server
  // sticker, "a:" and the asset path for a built-in one. It is set before opening so that the
  // first build has the section.
  setPref("stickers.recent", "f:101\na:assets/stickers/basic/heart.png");
  open({});
  StickerTab& t = tab();
  ASSERT_EQ(sectionKeys(t), QStringList({"fav", "recent", "s1", "app:basic"}));
  auto open = [&](const StickerItem& item, bool recent) {
    // The preview's task ends when the user answers, so it runs detached; waiting for it here
    // would block the clicks that give the answer.
    detached(t._preview(item, recent));
    EXPECT_TRUE(waitUntil([&] { return openLayer() != nullptr; }));
    settle();
    return openLayer();
  };
  // From the recent section: three actions; a server sticker shows its emoji.
  ModalLayer* layer = open(t.sections()[1].items[0], true);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->accessibleName(), "Close");
  // The actions are found by position: 0 sends, 1 toggles the favourite, 2 removes from recent.
  // The third is there when the preview was opened with recent set to true.
  EXPECT_EQ(layer->findChildren<QWidget*>("previewAction").size(), 3);
  auto* emojiLine = layer->findChild<QLabel*>("previewEmoji");
  ASSERT_TRUE(emojiLine);
  EXPECT_EQ(emojiLine->text(), kThumb);
  // "Remove from recent".
  QTest::mouseClick(layer->findChildren<QWidget*>("previewAction")[2], Qt::LeftButton);
  ASSERT_TRUE(
      waitUntil([&] { return app->recentStickers() == QStringList({"a:assets/stickers/basic/heart.png"}); }));
  // Lets the closing layer finish, or the next open() could take it for the new preview.
  settle();

  // From a set, a built-in sticker: two actions, no emoji line, favoured without the server.
  const StickerItem sun = t.sections().last().items[0];
  layer = open(sun, false);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->findChildren<QWidget*>("previewAction").size(), 2);
  EXPECT_FALSE(layer->findChild<QLabel*>("previewEmoji"));
  // Counted beforehand so that the check after the click shows no added request: a built-in
  // favourite lives in favAssets(), outside the server's sticker records.
  const int posts = int(asked("POST", "/stickers/{id}/fav").size());
  QTest::mouseClick(layer->findChildren<QWidget*>("previewAction")[1], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return app->favAssets() == QStringList({sun.asset.value()}); }));
  EXPECT_EQ(int(asked("POST", "/stickers/{id}/fav").size()), posts);
  ASSERT_TRUE(waitUntil([&] { return NoticeArea::of(root.get())->current(); }));
  EXPECT_EQ(NoticeArea::of(root.get())->current()->text(), "Added to favourite stickers");
  settle();

  // A tap outside the card answers nothing.
  layer = open(sun, false);
  // The point (3, 3) lies in the layer's corner, away from the card, so the preview closes without
  // an action.
  QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(3, 3));
  settle();
  EXPECT_FALSE(openLayer());
  const int sent = int(stickers.size());
  // "Send sticker".
  layer = open(sun, false);
  QTest::mouseClick(layer->findChildren<QWidget*>("previewAction")[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return int(stickers.size()) == sent + 1; }));
  EXPECT_EQ(stickers.last().asset, sun.asset);
}

TEST_F(Tab, ServerFavourites) {
  seedLibrary();
  open({});
  StickerTab& t = tab();
  const StickerItem third = t.sections()[1].items[2];  // s1's sticker 3, not a favourite
  run(t._toggleFav(third));
  ASSERT_EQ(asked("POST", "/stickers/{id}/fav").size(), 1);
  EXPECT_EQ(asked("POST", "/stickers/{id}/fav").first().path, "/api/v1/stickers/3/fav");
  EXPECT_EQ(asked("POST", "/stickers/{id}/fav").first().object().value("on"), true);
  EXPECT_EQ(NoticeArea::of(root.get())->current()->text(), "Added to favourite stickers");
  // The fault answers one request and is then used up. A 404 here must read as a server without
  // this route, and the favourite must not change locally.
  server.fault("/api/v1/stickers/{id}/fav", Response::error(404, "page not found"), 1, "POST");
  run(t._toggleFav(t.sections()[0].items[1]));
  EXPECT_EQ(NoticeArea::of(root.get())->current()->text(), "This server needs an update for that.");
  EXPECT_GT(app->stickers[0].fav, 0) << "the sticker keeps its state";
}

TEST_F(Tab, APictureDecodedLaterIsPaintedOnceReady) {
  const QByteArray red = openOneRedStickerHeld();
  StickerTab& t = tab();
  StickerTab::CellAt cell = t.cellOf("s1", 0);
  ASSERT_TRUE(cell.row);
  EXPECT_FALSE(cell.settled) << "the download is held";
  EXPECT_NE(shownAt(cell), QColor(Qt::red)) << "a placeholder meanwhile";
  // releaseStalled() answers requests that are already waiting, so the test first makes sure there
  // is one.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  // Faults are lifted before the release, so that any further request gets the real file and does
  // not stall in turn.
  server.clearFaults();
  server.releaseStalled(Response::raw(200, red, "image/png"));
  ASSERT_TRUE(waitUntil([&] { return t.cellOf("s1", 0).settled; }));
  // cellOf() returns a snapshot by value; the old one would still say the cell is unsettled, and
  // its row may have been replaced.
  cell = t.cellOf("s1", 0);
  EXPECT_EQ(shownAt(cell), QColor(Qt::red));
}

TEST_F(Tab, AServerSetsButtonSpinsUntilItsCoverComesThenDrawsIt) {
  const QByteArray red = openOneRedStickerHeld();
  StickerTab& t = tab();
  QWidget* button = t.stripButton("s1");
  ASSERT_TRUE(button);
  // A spinner can remain as a hidden child of the button, so the test looks for a visible one and
  // not for the mere presence of one.
  auto spinning = [&] {
    const auto spinners = button->findChildren<Spinner*>();
    return std::any_of(spinners.cbegin(), spinners.cend(), [](Spinner* s) { return s->isVisible(); });
  };
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() > 0; }));
  EXPECT_TRUE(spinning()) << "a spinner while the cover is held";
  EXPECT_NE(button->grab().toImage().pixelColor(button->rect().center()), QColor(Qt::red));
  server.clearFaults();
  server.releaseStalled(Response::raw(200, red, "image/png"));
  ASSERT_TRUE(waitUntil([&] { return !spinning(); }));
  EXPECT_EQ(button->grab().toImage().pixelColor(button->rect().center()), QColor(Qt::red))
      << "the cover drawn on its button";
}

TEST_F(Tab, AFastScrollPastLeavesEveryCellWithItsOwnPicture) {
  // Eight sets of twenty, each file its own colour.
  QList<SavedSticker> many;
  QHash<qint64, QColor> colours;
  for (int i = 0; i < 160; ++i) {
    // Whole-number division spreads the hues from 0 to 357: i = 3 gives 6, i = 4 gives 9. Odd and
    // even files also differ in brightness, so a neighbour's picture in the wrong cell is easy to
    // tell.
    const QColor colour = QColor::fromHsv(i * 360 / 160, 255, i % 2 ? 255 : 160).toRgb();
    const int file = server.store().addFile(solidPng(colour), "s.png", "image/png").id;
    const QString set = QStringLiteral("set%1").arg(i / 20);
    many << sticker(i + 1, file, set, "", 0, set.toUpper());
    colours.insert(file, colour);
  }
  serve(many);
  sticker_pictures::shelf().clear();
  open({});
  StickerTab& t = tab();
  // Down to the end a screen a frame, painting each stop once, then back to the middle.
  VirtualList* list = t.list();
  // Each stop gets one round of events, enough to ask for pictures but not to wait for them, so
  // many requests are still open when their cells have gone.
  while (list->offset() < list->maxOffset()) {
    list->setOffset(list->offset() + list->viewport()->height());
    QApplication::processEvents();
  }
  list->setOffset(list->maxOffset() / 2);
  // Collects the cells that have a row at this moment, each with its file id. Built-in stickers
  // are left out, as they have no server file and so no entry in colours.
  auto realised = [&] {
    QList<std::pair<StickerTab::CellAt, qint64>> out;
    for (const StickerTab::Section& section : t.sections()) {
      for (int i = 0; i < section.items.size(); ++i) {
        const StickerTab::CellAt cell = t.cellOf(section.key, i);
        if (cell.row && section.items[i].sticker) out.append({cell, section.items[i].sticker->file.id});
      }
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] {
    const auto cells = realised();
    // all_of is true for an empty list, so without this check the wait could end before any cell
    // exists.
    return !cells.isEmpty() &&
           std::all_of(cells.cbegin(), cells.cend(), [](const auto& c) { return c.first.settled; });
  }));
  for (const auto& [cell, file] : realised())
    EXPECT_EQ(shownAt(cell).rgb(), colours.value(file).rgb()) << "file " << file;
  EXPECT_TRUE(waitUntil([] { return sticker_pictures::shelf().pendingCount() == 0; }))
      << "no wish outlives the cells scrolled past";
}

// Pictures with no see-through pixel are kept without alpha (drawn by a plain
// copy), the others premultiplied; either draws the same pixels as the file.
TEST(StickerPictures, OpaquePicturesAreKeptWithoutAlpha) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    QImage::Format made;
    QColor fill;
    QColor corner;  // the top-left pixel, when set
    const char* format;
    QImage::Format kept;
  };
  const QColor grey(90, 90, 90);
  // The kept format must follow from the pixels, not from the file's format: "opaque.png" is made
  // with an alpha channel but has no clear pixel, while one clear corner is enough for
  // "one-clear.png" to keep its alpha.
  const Case cases[] = {
      {"opaque.png", QImage::Format_ARGB32, QColor(200, 40, 40), QColor(), "PNG", QImage::Format_RGB32},
      {"plain.png", QImage::Format_RGB32, QColor(20, 160, 40), QColor(), "PNG", QImage::Format_RGB32},
      {"photo.jpg", QImage::Format_RGB32, QColor(30, 60, 200), QColor(), "JPEG", QImage::Format_RGB32},
      {"one-clear.png", QImage::Format_ARGB32, QColor(200, 40, 40), QColor(0, 0, 0, 0), "PNG",
       QImage::Format_ARGB32_Premultiplied},
      {"half.png", QImage::Format_ARGB32, QColor(0, 0, 255, 128), QColor(), "PNG",
       QImage::Format_ARGB32_Premultiplied},
  };
  for (const Case& c : cases) {
    QImage source(64, 64, c.made);
    source.fill(c.fill);
    if (c.corner.isValid()) source.setPixelColor(0, 0, c.corner);
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    ASSERT_TRUE(source.save(path, c.format)) << c.name;
    const ShelfPicture picture = sticker_pictures::decodeFitted(path, 32, QSize(32, 32));
    ASSERT_EQ(picture.kind, ShelfPicture::Kind::drawn) << c.name;
    EXPECT_EQ(picture.image.format(), c.kept) << c.name;
    EXPECT_EQ(picture.image.size(), QSize(32, 32)) << c.name;
    const QColor middle = picture.image.pixelColor(16, 16);
    // The picture is halved from 64 to 32, so its pixel (16, 16) stands for the file's (32, 32).
    // The file is read back and not compared with the fill colour, because JPEG changes colours a
    // little.
    const QColor file = QImage(path).pixelColor(32, 32);
    EXPECT_EQ(middle.rgb(), file.rgb()) << c.name;
    // rgb() leaves the alpha out, so it is compared apart, with a tolerance of one step.
    EXPECT_NEAR(middle.alpha(), file.alpha(), 1) << c.name;
    // Drawn over a background as a cell draws it: the same pixels as the blended premultiplied picture.
    auto over = [&](const QImage& image) {
      // The canvas is opaque grey and larger than the picture by 4 pixels on each side, so a wrong
      // blend or a drawing outside the picture's area shows up in the comparison.
      QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
      canvas.fill(grey);
      QPainter p(&canvas);
      p.drawImage(QPointF(4, 4), image);
      p.end();
      return canvas;
    };
    EXPECT_EQ(over(picture.image), over(picture.image.convertToFormat(QImage::Format_ARGB32_Premultiplied)))
        << c.name;
  }
}

TEST_F(Tab, BadTitlesAndMissingAssets) {
  serve({sticker(1, 101, "x", kThumb, 0, "<img src=x>")});
  open({});
  StickerTab& t = tab();
  StickerPack broken;
  broken.id = "gone";
  broken.title = "Gone";
  broken.assets = {"assets/stickers/gone/none.png"};
  t.setData({broken}, panel->groups());
  // Qt shows a tooltip that looks like markup as rich text. The title is therefore escaped and set
  // in a paragraph, so the user reads the characters as the server sent them.
  EXPECT_EQ(t.stripButton("x")->toolTip(), "<p>&lt;img src=x&gt;</p>");
  StickerImage image(*app, t.sections().last().items[0], 200);
  // No wait comes before this check or the one on sun below: a built-in picture has to be read, or
  // found missing, while the widget is constructed.
  EXPECT_TRUE(image.broken());
  image.resize(66, 66);
  // Grabbing forces a paint, which must also work with no picture to draw.
  EXPECT_FALSE(image.grab().isNull());
  // Built-in pictures decode no wider than asked.
  StickerImage sun(*app, StickerItem{"app:basic", std::nullopt, QString("assets/stickers/basic/sun.png")},
                   40);
  EXPECT_FALSE(sun.broken());
  EXPECT_LE(sun.picture().width(), 40);
}

}  // namespace
}  // namespace lk::test
