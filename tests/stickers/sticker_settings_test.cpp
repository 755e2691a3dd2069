// The sticker settings pages against the test server: the page's rows and
// switches, ordering by the handle, archiving, deleting and sharing sets,
// the archived page and the page of one set.

#include "stickers/page_support.h"

#include <QScrollBar>

#include "base/errors.h"
#include "base/i18n.h"
#include "kit/drag_list.h"
#include "kit/glass.h"
#include "shared/settings_rows.h"
#include "stickers/sticker_settings.h"
#include "stickers/stickers.h"

namespace lk::test {
namespace {

namespace ss = sticker_settings;

// Checks the sticker settings first as plain functions for text, order and button rules, then as
// live pages against the test server. The Pages tests serve stickers, push a page, act on it by
// clicks, drags or direct calls, and compare the rows with the requests the server received and
// the notices shown. Faults are set on the server before the action they are meant to hit. Answers
// arrive later, so the tests wait for a condition before they check the result. The helper here
// makes a bare set, which counts as built-in once it has a pack.
StickerSet set(const QString& id, bool builtIn = false) {
  StickerSet s;
  s.id = id;
  if (builtIn) s.pack = StickerPack{};
  return s;
}

TEST(StickerSettingsText, StickersCount) {
  run(i18n::loadLanguage("en"));
  EXPECT_EQ(ss::stickersCount(1), "1 sticker");
  EXPECT_EQ(ss::stickersCount(2), "2 stickers");
  EXPECT_EQ(ss::stickersCount(0), "0 stickers");
  run(i18n::loadLanguage("ru"));
  // The word follows the last digit, so 21 and 101 go with 1 and 22 goes with 2. Numbers ending in
  // 11 to 14 are the exception: 11, 12, 111 and 112 take the form used for 5 and for 0.
  const QList<std::pair<int, QString>> ru{
      {1, "стикер"},    {21, "стикер"},    {101, "стикер"},   {2, "стикера"},
      {3, "стикера"},   {4, "стикера"},    {22, "стикера"},   {5, "стикеров"},
      {11, "стикеров"}, {12, "стикеров"},  {13, "стикеров"},  {14, "стикеров"},
      {25, "стикеров"}, {111, "стикеров"}, {112, "стикеров"}, {0, "стикеров"}};
  for (const auto& [n, word] : ru)
    EXPECT_EQ(ss::stickersCount(n), QString::number(n) + " " + word) << n;
  // The loaded language outlives this test, and later ones compare English texts. The checks above
  // are EXPECTs, which do not return, so a wrong word still gets here.
  run(i18n::loadLanguage("en"));
}

TEST(StickerSettingsText, ReorderAndBarRules) {
  const QStringList ids{"s1", "_own", "app:p"};
  // The second index is the place in the finished list, not a gap in the old one: s1 is taken out,
  // leaving two ids, and goes back in at index 2, the end.
  EXPECT_EQ(ss::reordered(ids, 0, 2), QStringList({"_own", "app:p", "s1"}));
  EXPECT_EQ(ss::reordered(ids, 2, 0), QStringList({"app:p", "s1", "_own"}));
  EXPECT_EQ(ss::reordered(ids, 1, 1), ids);
  EXPECT_EQ(ss::reordered(ids, 5, 0), ids) << "an index outside the list moves nothing";

  // A pending order may name only some of the sets. Those come first in its order, and the rest
  // follow as they stood, here s1 before _own.
  const QList<StickerSet> active{set("s1"), set("_own"), set("app:p", true), set("s2")};
  EXPECT_EQ(idsOfSets(ss::inPendingOrder(active, QStringList({"s2", "app:p"}))),
            QStringList({"s2", "app:p", "s1", "_own"}));
  EXPECT_EQ(idsOfSets(ss::inPendingOrder(active, std::nullopt)), idsOfSets(active));

  // The middle flag is for archiving and is on for any selection that is not empty. The outer two,
  // for sharing and deleting, need at least one server set such as s1 among the selected.
  struct Case {
    QList<StickerSet> selected;
    ss::BarState state;
  };
  const QList<Case> cases{
      {{}, {false, false, false}},
      {{set("_own"), set("app:p", true)}, {false, true, false}},
      {{set("_own"), set("s1")}, {true, true, true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ss::barState(c.selected), c.state) << idsOfSets(c.selected).join(",").toStdString();

  // The own set has no link and is left out. In the odd id the space becomes %20, the line break
  // %0A and the slash %2F, so it stays one path segment on one line.
  EXPECT_EQ(ss::shareText({set("s1"), set("_own"), set("s 2\n/x")}),
            "https://t.me/addstickers/s1\nhttps://t.me/addstickers/s%202%0A%2Fx")
      << "one link per line: the id is encoded, its line break too";
}

class Pages : public PageFixture {
 protected:
  // s1 and s2 from the server, one own sticker and the built-in "basic".
  void seed(const QList<QJsonObject>& sets = {}) {
    // An empty set id puts sticker 3 into the own set, whose id in the rows is "_own". It is the
    // only one here with 👍, and its key is f:103, which the suggestion checks look for. With no
    // stored order the rows are s2, s1, _own, app:basic.
    serve({sticker(1, 101, "s1", "", 0, "Cats"), sticker(2, 102, "s1", "", 0, "Cats"),
           sticker(3, 103, "", "👍", 0, ""), sticker(4, 104, "s2", "", 0, "Dogs")},
          sets);
  }
  // Serve the data before calling this. It waits for the packs because they arrive after the page
  // is built, and until then the built-in set is missing from the rows.
  StickersPage& page() {
    if (!root) window();
    auto* made = push<StickersPage>([this] { return new StickersPage(*app); });
    EXPECT_TRUE(made);
    EXPECT_TRUE(settleUntil([&] { return !made->packs().isEmpty(); }));
    return *made;
  }
  // Drags row from by its handle by dy points.
  void drag(StickersPage& p, int from, int dy) {
    // The handle exists only while the page is in editing mode, so turn that on first. A failed
    // ASSERT here leaves only this helper, and the calling test runs on.
    QWidget* handle = p.rows()[from]->handle();
    ASSERT_TRUE(handle);
    const QPoint start = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    // The pointer travels in four steps, as a hand would move it, instead of jumping: for dy 150
    // the offsets are 37, 75, 112 and 150.
    for (int step = 1; step <= 4; ++step)
      QTest::mouseMove(handle, start + QPoint(0, dy * step / 4));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(0, dy));
    processEvents();
  }
  // Built from the app's present state and not read from a page, so a test can tell what is really
  // active apart from what the rows show.
  QStringList active() const {
    return idsOfSets(sticker_tab::activeSets(sticker_tab::stickerLibrary(*app, packs(), false)));
  }
  static QList<StickerPack> packs() { return run(EmojiCatalogue::packs()); }
};

TEST_F(Pages, NoSetsAndTheRowsAndSwitches) {
  // With no stickers served, the built-in set is the only one, so archiving it alone empties the
  // page.
  serve({}, {QJsonObject{{"pack_id", "app:basic"}, {"archived", false}}});
  window();
  auto* made = push<StickersPage>([this] { return new StickersPage(*app); });
  ASSERT_TRUE(made);
  StickersPage& p = *made;
  // Before the packs arrive there is no set at all.
  ASSERT_TRUE(settleUntil([&] { return !p.packs().isEmpty(); }));
  EXPECT_TRUE(p.editButton()) << "the built-in set is active";
  run(app->archiveStickerSets({"app:basic"}, true));
  settle(100);
  EXPECT_FALSE(p.editButton()) << "no active set, no Edit";
  ASSERT_TRUE(p.emptyText());
  EXPECT_EQ(p.emptyText()->text(), "No sticker sets yet. Add some from Telegram or your own pictures.");
  EXPECT_EQ(p.archivedRow()->value(), "1");
  run(app->archiveStickerSets({"app:basic"}, false));
  settle(100);
  EXPECT_FALSE(p.archivedRow()->value()) << "no archived set, no count";
  EXPECT_EQ(p.quickReactionRow()->value(), "👍");
  EXPECT_EQ(p.suggestRow()->value(), "All sets");

  // Each switch writes its key.
  for (const char* key : {"emoji.large", "emoji.replace", "stickers.recentFirst"}) {
    // The page is built again on each change it shows, so the switch is looked up anew for each
    // key, and hidden ones are passed over.
    PrefSwitch* sw = nullptr;
    for (PrefSwitch* s : p.findChildren<PrefSwitch*>()) {
      if (s->prefKey() == key && s->isVisible()) sw = s;
    }
    ASSERT_TRUE(sw) << key;
    click(sw->row());
    // The fallback is true, so a key that was never written does not end the wait; only a stored
    // false does.
    ASSERT_TRUE(settleUntil([&] { return app->pref<bool>(key, true) == false; })) << key;
  }

  // The quick reaction: the ten emoji; a choice is stored.
  click(p.quickReactionRow());
  settle(300);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->findChildren<QPushButton*>(QRegularExpression("^reaction")).size(), 10);
  click(dialog()->findChild<QPushButton*>("reaction2"));
  ASSERT_TRUE(settleUntil([&] { return app->pref<QString>("quickReaction", "") == "🔥"; }));
  // The page follows the stored preference on its change notice, a turn later.
  EXPECT_TRUE(settleUntil([&] { return p.quickReactionRow()->value() == "🔥"; }));
  // Dismissing changes nothing.
  click(p.quickReactionRow());
  settle(300);
  dialog()->close();
  settle();
  EXPECT_EQ(app->pref<QString>("quickReaction", ""), "🔥");

  // "None": no suggestions any more.
  seed();
  // Shows that there is a suggestion to lose. Without this, the empty result after choosing "None"
  // could just as well come from missing stickers.
  EXPECT_FALSE(sticker_tab::stickersForEmoji(*app, "👍").isEmpty());
  click(p.suggestRow());
  settle(300);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->findChildren<OptionRow*>().size(), 2);
  EXPECT_TRUE(dialog()->findChild<OptionRow*>("option_all")->current());
  click(dialog()->findChild<OptionRow*>("option_none"));
  ASSERT_TRUE(settleUntil([&] { return app->pref<QString>("stickers.suggest", "") == "none"; }));
  // The row follows on the change notice, a turn later, as the quick reaction's does.
  EXPECT_TRUE(settleUntil([&] { return p.suggestRow()->value() == "None"; }));
  EXPECT_TRUE(sticker_tab::stickersForEmoji(*app, "👍").isEmpty());
}

TEST_F(Pages, AddStickersOpensTheSheet) {
  seed();
  StickersPage& p = page();
  EXPECT_EQ(p.addRow()->titleLabel()->text(), "Add stickers");
  click(p.addRow());
  settle();
  EXPECT_TRUE(root->findChild<StickerSheet*>());
}

TEST_F(Pages, RowsShowTitlesAsPlainTextAndCounts) {
  // The title is 3,007 characters long, tags included. The row must cut it and show the tags as
  // written, not as bold text. Both stickers carry the same set id, so they make one row with a
  // count of 2.
  serve({sticker(1, 101, "long", "", 0, "<b>" + QString(3000, 'x') + "</b>"),
         sticker(2, 102, "long", "", 0, "<b>" + QString(3000, 'x') + "</b>")});
  StickersPage& p = page();
  ASSERT_FALSE(p.rows().isEmpty());
  StickerSetRow* row = p.rows().first();
  EXPECT_EQ(row->titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_LE(row->titleLabel()->text().size(), 1001);
  EXPECT_TRUE(row->titleLabel()->text().startsWith("<b>"));
  EXPECT_EQ(row->countLabel()->text(), "2 stickers");
}

TEST_F(Pages, ReorderByTheHandle) {
  serve({sticker(1, 101, "s1", "", 0, "Cats"), sticker(3, 103, "", "", 0, "")});
  StickersPage& p = page();
  ASSERT_EQ(p.rowIds(), QStringList({"s1", "_own", "app:basic"}));
  EXPECT_FALSE(p.rows()[0]->handle()) << "no handle before editing";
  click(p.editButton());
  settle();
  EXPECT_EQ(p.editButton()->text(), "Done");
  // "Done" lets the marks shrink away; "Edit" again brings them back.
  click(p.editButton());
  // No time has passed on the test's clock since the click, so the mark is still at full size
  // although the handle is already gone. Only after settling has it shrunk to 0.
  EXPECT_EQ(p.rows()[0]->markShown(), 1);
  EXPECT_FALSE(p.rows()[0]->handle());
  settle();
  EXPECT_EQ(p.rows()[0]->markShown(), 0);
  click(p.editButton());
  settle();

  // Held: the rows show the new order before the answer.
  server.fault("/api/v1/stickers/sets", Response::stall(), 1, "PUT");
  // Dragging row 0 down by 150 carries it past both other rows. The answer is held back, so the
  // order checked next can only come from the page's own pending order.
  drag(p, 0, 150);
  ASSERT_TRUE(settleUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_EQ(p.rowIds(), QStringList({"_own", "app:basic", "s1"}));
  const QList<QJsonObject> sent = bodies("PUT", "/stickers/sets");
  ASSERT_EQ(sent.size(), 1);
  // The request carries the whole new order, not just the set that moved.
  EXPECT_EQ(sent[0], QJsonObject({{"order", QJsonArray{"_own", "app:basic", "s1"}}}));
  server.clearFaults();
  server.releaseStalled(Response::json(QJsonArray{QJsonObject{{"pack_id", "_own"}, {"position", 1}},
                                                  QJsonObject{{"pack_id", "app:basic"}, {"position", 2}},
                                                  QJsonObject{{"pack_id", "s1"}, {"position", 3}}}));
  // Once the pending order is dropped, the rows come from what the app stored from the answer, so
  // checking the same order again is a separate test.
  ASSERT_TRUE(settleUntil([&] { return !p.pendingOrder(); }));
  EXPECT_EQ(p.rowIds(), QStringList({"_own", "app:basic", "s1"}));

  // Refused: a notice with its text and the rows back as the server has them.
  server.fault("/api/v1/stickers/sets", Response::error(500, "Order store down"), 1, "PUT");
  // Row 2 is now s1, and the drag would bring it to the top. The refusal has to undo that, so the
  // order expected is the one accepted before.
  drag(p, 2, -150);
  ASSERT_TRUE(settleUntil([&] { return !p.pendingOrder(); }));
  EXPECT_EQ(notice(), "Order store down");
  EXPECT_EQ(p.rowIds(), QStringList({"_own", "app:basic", "s1"}));
  EXPECT_EQ(bodies("PUT", "/stickers/sets").size(), 2);

  // An old server.
  server.fault("/api/v1/stickers/sets", Response::error(405, "method not allowed"), 1, "PUT");
  // A 405 here, like the 404 in the archive test, is taken to mean that the server does not know
  // the call. The user gets a fixed text about updating instead of the server's own words, which a
  // 500 does show.
  detached(p._move(0, 1));
  ASSERT_TRUE(settleUntil([&] { return !p.pendingOrder(); }));
  EXPECT_TRUE(settleUntil([&] { return notice() == "This server needs an update for that."; }))
      << notice().toStdString();
}

// The page is built again on each change it shows; the reader's place holds.
TEST_F(Pages, ARebuildKeepsThePlaceOnThePage) {
  // Five sets, so that in editing mode the page is taller than the window and there is a place to
  // lose.
  QList<SavedSticker> saved;
  for (int i = 1; i <= 5; ++i)
    saved.append(sticker(i, 100 + i, QString("s%1").arg(i), "", 0, QString("Set %1").arg(i)));
  serve(saved);
  appShots = true;
  window(Brightness::light, kWideWindow);
  StickersPage* p = push<StickersPage>([this] { return new StickersPage(*app); });
  ASSERT_TRUE(p);
  ASSERT_TRUE(settleUntil([&] { return !p->packs().isEmpty(); }));
  click(p->editButton());
  settle();
  QScrollBar* bar = p->findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 100);
  // Rows are replaced when the page is built again, so the handle is looked up at the moment of
  // use and never kept between cases.
  const auto handleAt = [&](int row) { return appWindow->pointOf(p->rows()[row]->handle()); };
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a drop", [&] { appWindow->drag(handleAt(4), handleAt(4) - QPoint(0, 150)); }},
      {"a selection", [&] { click(p->rows()[1], QPoint(30, p->rows()[1]->height() / 2)); }},
      {"a setting", [&] { run(app->setPref(sticker_tab::kRecentFirstKey, false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bottom is the hardest place to hold: a scroll bar lowers its value when its range
    // shrinks, so a page that is shorter for a moment during the rebuild would move the reader up.
    bar->setValue(bar->maximum());
    settle(100);
    const int at = bar->value();
    c.change();
    settle();
    EXPECT_EQ(bar->value(), at);
  }
  // Proves that the drag really dropped something, since a missed handle would also leave the
  // scroll bar still. The rows began as s5, s4, s3, s2, s1; the last went up two places, giving
  // s5, s4, s1, s3, s2.
  EXPECT_EQ(p->rowIds().mid(2, 2), QStringList({"s1", "s3"})) << p->rowIds().join(",").toStdString();
}

TEST_F(Pages, QuickDropsNeverJumpBack) {
  serve({sticker(1, 101, "s1", "", 0, "Cats"), sticker(2, 102, "s2", "", 0, "Dogs")});
  StickersPage& p = page();
  ASSERT_EQ(p.rowIds(), QStringList({"s2", "s1", "app:basic"}));
  p._setEditing(true);
  // Holds the first order's answer, so the next two drops happen while that request is still out.
  server.fault("/api/v1/stickers/sets", Response::stall(), 1, "PUT");
  detached(p._move(0, 2));  // s1, app:basic, s2
  ASSERT_TRUE(settleUntil([&] { return server.stalledCount() == 1; }));
  // Each move starts from the order on screen, not the server's. Only one request is out at a
  // time, and a newer drop replaces the one waiting, so this order is never sent.
  detached(p._move(0, 1));  // app:basic, s1, s2
  detached(p._move(2, 0));  // s2, app:basic, s1: the newest, the one that follows
  settle(100);
  EXPECT_EQ(p.rowIds(), QStringList({"s2", "app:basic", "s1"}));
  EXPECT_EQ(bodies("PUT", "/stickers/sets").size(), 1) << "the later orders wait";
  server.clearFaults();
  // The answer names only s1 and so does not match the rows. If the page took it over while a
  // newer order was waiting, the dropped set would jump.
  server.releaseStalled(Response::json(QJsonArray{QJsonObject{{"pack_id", "s1"}, {"position", 1}}}));
  ASSERT_TRUE(settleUntil([&] { return bodies("PUT", "/stickers/sets").size() == 2; }));
  // Between the answers the dropped place holds.
  EXPECT_EQ(p.rowIds(), QStringList({"s2", "app:basic", "s1"}));
  ASSERT_TRUE(settleUntil([&] { return !p.pendingOrder(); }));
  EXPECT_EQ(bodies("PUT", "/stickers/sets").last(),
            QJsonObject({{"order", QJsonArray{"s2", "app:basic", "s1"}}}));
  EXPECT_EQ(bodies("PUT", "/stickers/sets").size(), 2) << "only the newest followed";
  EXPECT_EQ(p.rowIds(), QStringList({"s2", "app:basic", "s1"}));
}

TEST_F(Pages, ArchiveTheOwnAndABuiltInSet) {
  seed();
  StickersPage& p = page();
  EXPECT_TRUE(keysOf(sticker_tab::stickersForEmoji(*app, "👍")).contains("f:103"));
  click(p.editButton());
  // The marks grow in over 180 ms when editing starts, and not again on a tap.
  EXPECT_EQ(p.rows()[0]->markShown(), 0);
  // Half of the 180 ms, so the mark must be strictly between nothing and full size.
  clk.advance(90ms);
  processEvents();
  EXPECT_GT(p.rows()[0]->markShown(), 0);
  EXPECT_LT(p.rows()[0]->markShown(), 1);
  settle();
  EXPECT_EQ(p.rows()[0]->markShown(), 1);
  EXPECT_TRUE(p.bar()->isVisible());
  EXPECT_FALSE(p.archiveButton()->on());
  // Selecting does not change the order, so both indexes stay good for the two taps. The row
  // widgets may be replaced, which is why they are fetched again each time.
  const int own = int(p.rowIds().indexOf("_own")), basic = int(p.rowIds().indexOf("app:basic"));
  click(p.rows()[own]);
  // A tap can build the rows anew, and new rows must start with the mark at full size instead of
  // growing it again.
  EXPECT_EQ(p.rows()[0]->markShown(), 1);
  click(p.rows()[basic]);
  EXPECT_EQ(p.selection(), QSet<QString>({"_own", "app:basic"}));
  EXPECT_TRUE(p.rows()[int(p.rowIds().indexOf("_own"))]->selected());
  EXPECT_TRUE(p.archiveButton()->on());
  EXPECT_FALSE(p.deleteButton()->on());
  // Neither selected set comes from the server, so there is nothing to delete there and no link to
  // share.
  EXPECT_FALSE(p.shareButton()->on());
  // Off buttons do nothing.
  click(p.shareButton());
  click(p.deleteButton());
  settle();
  EXPECT_TRUE(shared.texts.isEmpty());
  EXPECT_FALSE(dialog());

  click(p.archiveButton());
  ASSERT_TRUE(settleUntil([&] { return !p.rowIds().contains("_own"); }));
  EXPECT_EQ(bodies("POST", "/stickers/sets/archive"),
            QList<QJsonObject>({QJsonObject{{"pack_ids", QJsonArray{"_own", "app:basic"}}, {"on", true}}}));
  EXPECT_EQ(notice(), "Moved to archived stickers");
  EXPECT_TRUE(p.editing());
  EXPECT_TRUE(p.selection().isEmpty());
  // Read from the app and not the page: only the server's sets remain active. The suggestions lose
  // f:103 as well, since an archived set offers none.
  EXPECT_EQ(active(), QStringList({"s2", "s1"}));
  EXPECT_FALSE(keysOf(sticker_tab::stickersForEmoji(*app, "👍")).contains("f:103"));
  EXPECT_EQ(p.archivedRow()->value(), "2");

  // The archived page lists both; "Add" returns one.
  click(p.archivedRow());
  settle();
  auto* archived = root->findChild<ArchivedStickersPage*>();
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->rowIds(), QStringList({"_own", "app:basic"}));
  click(archived->addButtonOf("app:basic"));
  ASSERT_TRUE(settleUntil([&] { return archived->rowIds() == QStringList({"_own"}); }));
  EXPECT_EQ(bodies("POST", "/stickers/sets/archive").last(),
            QJsonObject({{"pack_ids", QJsonArray{"app:basic"}}, {"on", false}}));
  EXPECT_TRUE(active().contains("app:basic"));
  // A refusal there goes to the global handler.
  server.fault("/api/v1/stickers/sets/archive", Response::error(500, "Nope"), 1, "POST");
  click(archived->addButtonOf("_own"));
  // This page lets its errors through to the global handler, which collects them here, while the
  // main page shows a refused archive as a notice. The row stays because nothing changed on the
  // server.
  ASSERT_TRUE(settleUntil([&] { return uncaught.size() == 1; }));
  EXPECT_EQ(errorText(uncaught[0]), "Nope");
  EXPECT_EQ(archived->rowIds(), QStringList({"_own"}));

  // Changed through the app and not by a button: the open archived page must follow that too.
  run(app->archiveStickerSets({"_own"}, false));
  settle(100);
  EXPECT_EQ(archived->rowIds(), QStringList());

  // Archiving every set ends editing: no "Done" would be left to end it.
  p._toggle("_own");
  p._toggle("app:basic");
  p._toggle("s1");
  p._toggle("s2");
  click(p.archiveButton());
  ASSERT_TRUE(settleUntil([&] { return p.rowIds().isEmpty(); }));
  EXPECT_FALSE(p.editing());
  EXPECT_FALSE(p.bar()->isVisible());
  run(app->archiveStickerSets({"_own", "app:basic", "s1", "s2"}, false));
  settle(100);
  ASSERT_TRUE(archived->emptyText());
  EXPECT_EQ(archived->emptyText()->text(), "No archived sticker sets");
}

TEST_F(Pages, ArchiveRefusedShowsItsText) {
  seed();
  StickersPage& p = page();
  p._setEditing(true);
  p._toggle("s1");
  server.fault("/api/v1/stickers/sets/archive", Response::error(404, "page not found"), 1, "POST");
  click(p.archiveButton());
  ASSERT_TRUE(settleUntil([&] { return !notice().isEmpty(); }));
  EXPECT_EQ(notice(), "This server needs an update for that.");
  // The selection is dropped even when the server refuses, but the set itself stays in the rows.
  EXPECT_TRUE(p.selection().isEmpty());
  EXPECT_TRUE(p.rowIds().contains("s1"));
}

TEST_F(Pages, DeleteServerSets) {
  seed();
  StickersPage& p = page();
  p._setEditing(true);
  p._toggle("s1");
  p._toggle("_own");
  p._toggle("s2");
  EXPECT_TRUE(p.deleteButton()->on());

  // Cancel keeps the selection.
  click(p.deleteButton());
  settle(300);
  // Three sets are selected but only two are counted, because the own set cannot be deleted from
  // the server.
  EXPECT_EQ(dialogText(), "Delete sticker sets?|2 sets");
  choose("Cancel");
  EXPECT_EQ(p.selection().size(), 3);
  EXPECT_TRUE(paths("DELETE", "/stickers/pack/{id}").isEmpty());

  // The first refused: a notice and no second call.
  server.fault("/api/v1/stickers/pack/s2", Response::error(500, "Cannot delete"), 1, "DELETE");
  click(p.deleteButton());
  settle(300);
  choose("Delete");
  ASSERT_TRUE(settleUntil([&] { return notice() == "Cannot delete"; }));
  EXPECT_EQ(paths("DELETE", "/stickers/pack/{id}"), QStringList({"/stickers/pack/s2"}));
  EXPECT_TRUE(p.selection().isEmpty());

  // Both, in the order shown.
  p._toggle("s1");
  p._toggle("s2");
  click(p.deleteButton());
  settle(300);
  choose("Delete");
  // Three in total: the refused call from before and the two of this run. The check below skips
  // the first.
  ASSERT_TRUE(settleUntil([&] { return paths("DELETE", "/stickers/pack/{id}").size() == 3; }));
  EXPECT_EQ(paths("DELETE", "/stickers/pack/{id}").mid(1),
            QStringList({"/stickers/pack/s2", "/stickers/pack/s1"}));
  ASSERT_TRUE(settleUntil([&] { return !p.rowIds().contains("s1"); }));
  EXPECT_EQ(p.rowIds(), QStringList({"_own", "app:basic"}));

  // One set: its title in guillemets.
  serve({sticker(9, 109, "s9", "", 0, "Birds")});
  settle(100);
  p._toggle("s9");
  click(p.deleteButton());
  settle(300);
  EXPECT_EQ(dialogText(), "Delete sticker set?|«Birds»");
  choose("Cancel");
}

TEST_F(Pages, ShareTheServerSetsLinks) {
  seed();
  StickersPage& p = page();
  p._setEditing(true);
  for (const char* id : {"s1", "_own", "s2"})
    p._toggle(id);
  click(p.shareButton());
  ASSERT_EQ(shared.texts.size(), 1);
  // In the order shown, which puts s2 first.
  EXPECT_EQ(shared.texts[0], "https://t.me/addstickers/s2\nhttps://t.me/addstickers/s1");
  EXPECT_EQ(shared.anchors[0].size(), p.size());
}

TEST_F(Pages, SetPages) {
  seed();
  window();
  // Taken once, before anything is deleted or archived, so s2 can still be found after s1 is gone
  // from the server. An unknown id gives an empty set.
  const QList<StickerSet> library = sticker_tab::stickerLibrary(*app, packs(), false);
  auto find = [&](const QString& id) {
    for (const StickerSet& s : library)
      if (s.id == id) return s;
    return StickerSet{};
  };
  // Built-in and own sets: no share, no "Delete".
  for (const char* id : {"app:basic", "_own"}) {
    StickerSet s = find(id);
    auto* page = push<StickerSetPage>([&] { return new StickerSetPage(*app, s); });
    ASSERT_TRUE(page) << id;
    EXPECT_FALSE(page->shareButton()) << id;
    EXPECT_EQ(page->menuValues(), QStringList({"archive"})) << id;
    EXPECT_EQ(page->cells().size(), s.items.size());
    // Back to the root page, so each set's page opens at depth 2 and closing it can be seen as
    // depth 1.
    nav->pop();
    settle();
  }

  // A server set: share the link, open a sticker, delete at once and close.
  auto* page = push<StickerSetPage>([&] { return new StickerSetPage(*app, find("s1")); });
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->shareButton());
  EXPECT_EQ(page->shareButton()->toolTip(), "Share");
  click(page->shareButton());
  EXPECT_EQ(shared.texts, QStringList({"https://t.me/addstickers/s1"}));
  EXPECT_EQ(page->menuValues(), QStringList({"archive", "delete"}));
  EXPECT_EQ(page->cells().size(), 2);
  click(page->cells()[0]->findChild<QPushButton*>());
  settle(300);
  ASSERT_TRUE(dialog());
  QWidget* full = dialog()->findChild<QWidget*>("fullSticker");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), QSize(240, 240));
  click(full);
  settle();
  EXPECT_FALSE(dialog());

  // Refused: the global handler has it, the page stays.
  server.fault("/api/v1/stickers/pack/s1", Response::error(500, "Locked"), 1, "DELETE");
  // The first attempt meets the fault and must leave the page open. The second goes through and
  // closes it, so the same path shows up twice in the server's log.
  detached(page->_choose("delete"));
  ASSERT_TRUE(settleUntil([&] { return uncaught.size() == 1; }));
  EXPECT_EQ(errorText(uncaught[0]), "Locked");
  EXPECT_EQ(nav->depth(), 2);
  detached(page->_choose("delete"));
  ASSERT_TRUE(settleUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(paths("DELETE", "/stickers/pack/{id}"), QStringList({"/stickers/pack/s1", "/stickers/pack/s1"}));

  // Archiving from its page closes it; an archived set offers the way back.
  page = push<StickerSetPage>([&] { return new StickerSetPage(*app, find("s2")); });
  ASSERT_TRUE(page);
  detached(page->_choose("archive"));
  ASSERT_TRUE(settleUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(bodies("POST", "/stickers/sets/archive").last(),
            QJsonObject({{"pack_ids", QJsonArray{"s2"}}, {"on", true}}));
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// The set id becomes the last segment of the DELETE path. "." and ".." have a meaning of their own
// in a URL path and would point the call at another address, so they are refused before anything
// is sent. Other ids must arrive as exactly one encoded segment.
TEST_F(Pages, OddSetIdsStayOneSegment) {
  // "." and "..": never sent, the handler has the refusal.
  for (const QString id : {".", ".."}) {
    serve({sticker(1, 101, id, "", 0, "Dots")});
    server.clearLog();
    window();
    StickerSet s;
    for (const StickerSet& one : sticker_tab::stickerLibrary(*app, {}, false))
      if (one.id == id) s = one;
    auto* page = push<StickerSetPage>([&] { return new StickerSetPage(*app, s); });
    ASSERT_TRUE(page);
    detached(page->_choose("delete"));
    // Any of the collected errors may be the refusal, so others beside it do not matter.
    auto refused = [&] {
      return std::any_of(uncaught.begin(), uncaught.end(),
                         [](const std::exception_ptr& e) { return errorText(e) == "Invalid set id"; });
    };
    ASSERT_TRUE(settleUntil(refused));
    // Otherwise the refusal of "." would end the wait for ".." before that one had been tried.
    uncaught.clear();
    EXPECT_TRUE(server.requests("DELETE", "*").isEmpty());
    EXPECT_EQ(nav->depth(), 2);
  }
  // Each id tries the encoding in its own way: "50%" must become 50%25, and the slashes in
  // "x/../y" must become %2F. "..." is an ordinary name, and "%2E%2E" needs its percent signs
  // encoded, giving %252E%252E, or it would be read as "..".
  const QStringList ids{"50%", "a b\nc", "x/../y", "...", "%2E%2E"};
  for (const QString& id : ids) {
    serve({sticker(1, 101, id, "", 0, "Odd")});
    server.clearLog();
    window();
    StickerSet s;
    for (const StickerSet& one : sticker_tab::stickerLibrary(*app, {}, false))
      if (one.id == id) s = one;
    ASSERT_EQ(s.id, id);
    auto* page = push<StickerSetPage>([&] { return new StickerSetPage(*app, s); });
    ASSERT_TRUE(page);
    detached(page->_choose("delete"));
    ASSERT_TRUE(settleUntil([&] { return !server.requests("DELETE", "*").isEmpty(); })) << id.toStdString();
    const QList<Request> sent = server.requests("DELETE", "*");
    ASSERT_EQ(sent.size(), 1) << id.toStdString();
    const QString prefix = "/api/v1/stickers/pack/";
    // The raw path is the one before decoding, so a slash left in the id would still show as an
    // extra segment. Decoding the segment once must give back the id, which catches both missing
    // and double encoding.
    ASSERT_TRUE(sent[0].rawPath.startsWith(prefix)) << sent[0].rawPath.toStdString();
    const QString segment = sent[0].rawPath.mid(prefix.size());
    EXPECT_FALSE(segment.contains('/')) << segment.toStdString();
    EXPECT_EQ(QUrl::fromPercentEncoding(segment.toUtf8()), id) << segment.toStdString();
    uncaught.clear();
  }
}

}  // namespace
}  // namespace lk::test
