// The own sticker set sheet against the test server: what it lists, adding a
// picture, removing stickers and sets, and the import dialog.

#include "stickers/page_support.h"

#include <QScrollArea>

#include "kit/sheet.h"
#include "shared/image_upload.h"
#include "stickers/sticker_tab.h"
#include "stickers/stickers.h"

namespace lk::test {
namespace {

// Opens the sheet over the page fixture's window and reaches into its import dialog. The tests set
// the server's list with serve(), call open(), act by taps or by starting the sheet's own tasks,
// and then settle until the sheet, the notice or the recorded requests show the outcome.
class Sheet : public PageFixture {
 protected:
  StickerSheet& open() {
    // The window is made once per test, so a test may close the sheet and open it again over the
    // same one.
    if (!root) window();
    // The sheet loads the list again: it is open once that answer is in.
    bool loaded = false;
    // Connected before the sheet is shown, so that its answer can't slip past unseen. The lambda
    // writes to a local variable, which is why the connection is cut before this method returns.
    const QMetaObject::Connection c = QObject::connect(app.get(), &AppState::updated, [&loaded](Changes what) {
      if (what & Change::Stickers) loaded = true;
    });
    detached(showStickerSheet(base, *app));
    EXPECT_TRUE(settleUntil([&loaded] { return loaded; }));
    QObject::disconnect(c);
    settle();
    auto* s = root->findChild<StickerSheet*>();
    EXPECT_TRUE(s);
    return *s;
  }
  // In the open dialog: a closing one may linger while it fades.
  QLineEdit* linkField() const { return dialog() ? dialog()->findChild<QLineEdit*>("importLink") : nullptr; }
  // Null without an open dialog, so a test that uses the result directly has to know that the
  // dialog is up.
  QLabel* importError() const { return dialog() ? dialog()->findChild<QLabel*>("importError") : nullptr; }
};

TEST_F(Sheet, ListsOwnStickersThenSetsNewestFirst) {
  // Nothing yet: the title, the add tile and the hint, no set header.
  serve({});
  StickerSheet& empty = open();
  EXPECT_EQ(root->findChild<QLabel*>("sheetTitle")->text(), "My stickers");
  ASSERT_TRUE(empty.addTile());
  ASSERT_TRUE(empty.hint());
  EXPECT_TRUE(empty.hint()->text().startsWith("Add pictures with \"+\""));
  EXPECT_TRUE(empty.setIds().isEmpty());
  auto* bs = qobject_cast<BottomSheet*>(layer());
  ASSERT_TRUE(bs);
  // The sheet takes 62% of the window's height, rounded down to whole pixels.
  EXPECT_EQ(bs->sheetHeight(), int(std::floor(root->height() * 0.62)));
  EXPECT_EQ(server.requests("GET", "/api/v1/stickers").size(), 2) << "the fixture's load and the sheet's";
  layer()->close();
  // The closed sheet has to be gone before the next open(), which takes the first StickerSheet
  // found under the root and might otherwise return the old one.
  settle();

  // Only imported sets: no hint; the set with the newest sticker first.
  serve({sticker(1, 101, "old", "", 0, "Old"), sticker(2, 102, "old", "", 0, "Old"),
         sticker(5, 105, "new", "", 0, "New"), sticker(3, 103, "old", "", 0, "Old")});
  StickerSheet& sets = open();
  EXPECT_FALSE(sets.hint());
  // "new" leads because its sticker 5 is higher than 3, the highest of "old", although the server
  // lists an "old" sticker first.
  EXPECT_EQ(sets.setIds(), QStringList({"new", "old"}));
  EXPECT_TRUE(sets.tileOf(1) && sets.tileOf(5));
  auto* view = sets.tileOf(1)->findChild<FileImageView*>();
  ASSERT_TRUE(view);

  // Removing the last sticker of "new" takes its header with it.
  QTest::mousePress(sets.tileOf(5), Qt::LeftButton, {}, QPoint(10, 10));
  // The press becomes a hold by moving the fixture's clock past the limit; the release afterwards
  // must leave the question open.
  clk.advance(Hold::kLongPress + 10ms);
  processEvents();
  QTest::mouseRelease(sets.tileOf(5), Qt::LeftButton, {}, QPoint(10, 10));
  settle(300);
  EXPECT_EQ(dialogText(), "Remove this sticker from your set?");
  choose("Remove");
  // Sticker 5 was the only one in "new", so the set disappears with it. The request names the
  // sticker's id, 5, and not its file, 105.
  ASSERT_TRUE(settleUntil([&] { return sets.setIds() == QStringList({"old"}); }));
  EXPECT_EQ(paths("DELETE", "/stickers/{id}"), QStringList({"/stickers/5"}));
}

TEST_F(Sheet, HoldAsksAndCancelKeepsTheSticker) {
  serve({sticker(7, 107, "")});
  StickerSheet& s = open();
  EXPECT_FALSE(s.hint()) << "an own sticker: no hint";
  // Started without waiting for its end: the task stays at its question until choose() answers it
  // below, so waiting here would never return.
  detached(s._remove(7));
  settle(300);
  choose("Cancel");
  settle();
  EXPECT_TRUE(paths("DELETE", "/stickers/{id}").isEmpty());
  EXPECT_TRUE(s.tileOf(7));
}

TEST_F(Sheet, RemovingASetEncodesItsIdAsOneSegment) {
  serve({sticker(1, 101, "a/b c", "", 0, "Odd <b>set</b>")});
  // The id holds a slash, so the pack route takes it in two segments here.
  server.routeAuthed("DELETE", "/api/v1/stickers/pack/{a}/{b}", [this](const Request&, User&) {
    // Empties the server's list and answers with the list as it now stands, from which the sheet
    // drops the set.
    stickerData->stickers.clear();
    return Response::json(QJsonArray());
  });
  StickerSheet& s = open();
  ASSERT_EQ(s.setIds(), QStringList({"a/b c"}));
  click(s.removeButtonOf("a/b c"));
  settle(300);
  EXPECT_EQ(dialogText(), "Remove the whole set?\nOdd <b>set</b>")
      << "a line break, then the title as plain text";
  choose("Remove");
  ASSERT_TRUE(settleUntil([&] { return s.setIds().isEmpty(); }));
  // The path is compared as it was sent: the slash became %2F and the blank %20, so the id "a/b c"
  // stays one segment. A bare slash would have split it in two.
  EXPECT_EQ(paths("DELETE", "/stickers/pack/{a}/{b}"), QStringList({"/stickers/pack/a%2Fb%20c"}));
}

TEST_F(Sheet, RemovalRefusedShowsTheError) {
  serve({sticker(1, 101, "")});
  server.fault("/api/v1/stickers/1", Response::error(500, "Disk full"), 1, "DELETE");
  StickerSheet& s = open();
  // The fault turns down a single DELETE. The sheet must pass on the server's words and keep the
  // tile, since the sticker is still in the set there.
  detached(s._remove(1));
  settle(300);
  choose("Remove");
  ASSERT_TRUE(settleUntil([&] { return notice() == "Disk full"; }));
  EXPECT_TRUE(s.tileOf(1));
}

TEST_F(Sheet, AddingUploadsThenAddsAndIgnoresTapsMeanwhile) {
  serve({});
  StickerSheet& s = open();
  // Cancelled picker: the plus is back and nothing is shown or sent.
  image_upload::setImageDialog(
      [](QWidget*) -> QCoro::Task<QList<image_upload::PickedFile>> { co_return {}; });
  click(s.addTile());
  ASSERT_TRUE(settleUntil([&] { return !s.adding(); }));
  EXPECT_FALSE(s.addTile()->adding());
  EXPECT_TRUE(notice().isEmpty());
  EXPECT_TRUE(server.requests("POST", "/api/v1/files").isEmpty());

  // A picture: uploaded, then added; a second tap while adding does nothing.
  pick("cat.png", png());
  // The upload to /files goes through and the request that adds the sticker hangs. This holds the
  // sheet in the middle of adding for as long as the checks below need.
  server.fault("/api/v1/stickers", Response::stall(), 1, "POST");
  click(s.addTile());
  ASSERT_TRUE(settleUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(s.adding());
  EXPECT_TRUE(s.addTile()->adding());
  click(s.addTile());
  // Calls the task directly as well, so that the guard is shown to lie in _add() and not merely in
  // the tile's tap handling.
  detached(s._add());
  settle(100);
  EXPECT_EQ(server.requests("POST", "/api/v1/files").size(), 1);
  server.clearFaults();
  // The answer is the sticker list, and the sheet fills itself from it: tile 9 appears although
  // its file, 55, is not the one just uploaded.
  server.releaseStalled(Response::json(QJsonArray{recordJson(sticker(9, 55, ""))}));
  ASSERT_TRUE(settleUntil([&] { return s.tileOf(9) != nullptr; }));
  EXPECT_FALSE(s.adding());
  const QList<QJsonObject> posted = bodies("POST", "/stickers");
  ASSERT_EQ(posted.size(), 1);
  // The request carries nothing but the id that the upload was stored under.
  EXPECT_EQ(posted[0].keys(), QStringList({"file_id"}));
  EXPECT_EQ(posted[0]["file_id"].toInt(), send->files.begin()->first);
}

TEST_F(Sheet, AFileThatIsNoPictureShowsTheRefusal) {
  serve({});
  StickerSheet& s = open();
  // The sheet doesn't judge the file itself: the text goes up like a picture would, and the
  // refusal comes from the server.
  pick("notes.txt", "just words");
  server.fault("/api/v1/stickers", Response::error(400, "Not a picture"), 1, "POST");
  click(s.addTile());
  ASSERT_TRUE(settleUntil([&] { return notice() == "Not a picture"; }));
  // The flag must be cleared on failure too; otherwise the plus would ignore further taps, as it
  // does while adding.
  EXPECT_FALSE(s.adding());
}

TEST_F(Sheet, ImportDialog) {
  serve({});
  StickerSheet& s = open();
  click(s.importButton());
  settle(300);
  ASSERT_TRUE(dialog());
  EXPECT_TRUE(dialogText().startsWith("Sticker set from Telegram|In Telegram open the set"));
  QLineEdit* field = linkField();
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->placeholderText(), "https://t.me/addstickers/…");

  // Blanks only: nothing sent, the dialog stays.
  QTest::keyClicks(field, "   ");
  // The three blanks are trimmed to nothing, so the press sends no request and leaves the dialog
  // open for another try.
  choose("Bring over");
  EXPECT_TRUE(server.requests("POST", "/api/v1/stickers/import").isEmpty());
  ASSERT_TRUE(dialog());

  // An old server: the error under the field, editable again.
  server.fault("/api/v1/stickers/import", Response::error(404, "page not found"), 1, "POST");
  field->setText("https://t.me/addstickers/cats");
  choose("Bring over");
  ASSERT_TRUE(settleUntil([&] { return importError()->isVisible(); }));
  // A 404 here means that the server doesn't know the route, so its own "page not found" gives way
  // to a text that helps the user. Field and button come back on for another attempt.
  EXPECT_EQ(importError()->text(), "This server needs an update for that.");
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(dialog()->buttons()[1]->isEnabled());

  // Busy: field and buttons off, the bar shown; then the notice and the haptic.
  server.fault("/api/v1/stickers/import", Response::stall(), 1, "POST");
  // Forgets the haptics felt so far, so that the success checked at the end can only come from
  // this import. The link typed before is still in the field.
  feels.clear();
  choose("Bring over");
  ASSERT_TRUE(settleUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_FALSE(field->isEnabled());
  EXPECT_FALSE(dialog()->buttons()[0]->isEnabled());
  EXPECT_FALSE(dialog()->buttons()[1]->isEnabled());
  EXPECT_TRUE(root->findChild<QWidget*>("importBusy")->isVisible());
  EXPECT_FALSE(importError()->isVisible());
  // A press while busy must not send a second import. The count at the end shows it: one request
  // for the 404 and one for the stalled call.
  choose("Bring over");
  server.clearFaults();
  QJsonArray list{recordJson(sticker(40, 140, "cats", "", 0, "Cats"))};
  server.releaseStalled(
      Response::json(QJsonObject{{"stickers", list}, {"added", 30}, {"skipped", 4}, {"title", "Cats"}}));
  // The notice follows the dialog's closing, a turn or more later.
  ASSERT_TRUE(settleUntil([&] { return !dialog() && !notice().isEmpty(); }));
  // The numbers come from the answer's fields, not from counting its list, which holds a single
  // sticker against "added" 30. The second sentence appears because "skipped" is 4.
  EXPECT_EQ(notice(), "Cats: stickers added 30. Video stickers left out: 4");
  EXPECT_TRUE(isSuccessFelt());
  EXPECT_EQ(s.setIds(), QStringList({"cats"}));
  EXPECT_EQ(stickerData->imports.size(), 0) << "the stalled call never reached the route";
  EXPECT_EQ(server.requests("POST", "/api/v1/stickers/import").size(), 2)
      << "blank and busy presses send nothing";
}

TEST_F(Sheet, ImportAnswersAndOddInput) {
  serve({});
  StickerSheet& s = open();
  struct Case {
    const char* name;
    QJsonObject answer;
    QString notice;
  };
  // Odd answers must still give a notice. A missing count or one that is not a number reads as 0,
  // a missing title leaves nothing before the colon, and without skipped stickers the sentence
  // about videos is left out.
  const QList<Case> cases{
      {"none skipped",
       {{"stickers", QJsonArray()}, {"added", 30}, {"skipped", 0}, {"title", "Cats"}},
       "Cats: stickers added 30"},
      {"no fields", {{"stickers", QJsonArray()}}, ": stickers added 0"},
      {"added as text",
       {{"stickers", QJsonArray()}, {"added", "many"}, {"title", "T"}},
       "T: stickers added 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault serves one request, so each case sets its own before pressing the button.
    server.fault("/api/v1/stickers/import", Response::json(c.answer), 1, "POST");
    click(s.importButton());
    settle(300);
    linkField()->setText("https://t.me/addstickers/x");
    choose("Bring over");
    ASSERT_TRUE(settleUntil([&] { return !dialog(); }));
    EXPECT_TRUE(settleUntil([&] { return notice() == c.notice; })) << notice().toStdString();
    settle();
  }

  // A megabyte pasted: trimmed, sent once; a 2,000-character error on 3 lines.
  server.fault("/api/v1/stickers/import", Response::error(400, QString(2000, 'e')), 1, "POST");
  click(s.importButton());
  settle(300);
  // 1 << 20 is 1,048,576 characters after the address, with two blanks on either side. It goes in
  // through the clipboard, the way a user would bring it.
  const QString huge = "  https://t.me/addstickers/" + QString(1 << 20, 'x') + "  ";
  QApplication::clipboard()->setText(huge);
  linkField()->paste();
  choose("Bring over");
  ASSERT_TRUE(settleUntil([&] { return importError()->isVisible(); }));
  const QList<Request> sent = server.requests("POST", "/api/v1/stickers/import");
  // The three cases above sent imports too, so the last request is the one to look at.
  const QString link = sent.last().object()["link"].toString();
  EXPECT_TRUE(link.startsWith("https://t.me/addstickers/xx"));
  EXPECT_FALSE(link.startsWith(" "));
  const QFontMetrics fm(importError()->font());
  // The 2,000 letters hold no blank to break at, yet must fit three lines; the 4 pixels are slack.
  // The ellipsis checked next shows that the text was cut.
  EXPECT_LE(importError()->heightForWidth(importError()->width()), 3 * fm.lineSpacing() + 4);
  EXPECT_TRUE(importError()->text().endsWith("…"));
  choose("Cancel");
  settle();
  EXPECT_FALSE(dialog());
}

TEST_F(Sheet, TheStickerTabOpensTheSheet) {
  serve({});
  // The window is made directly because open() would show the sheet itself and prove nothing about
  // the tab.
  window();
  bool opened = false;
  // The tab's default opener is the sheet.
  StickerTab::sheetOpener()(base, *app);
  settle();
  opened = root->findChild<StickerSheet*>() != nullptr;
  EXPECT_TRUE(opened);
}

TEST(StickerSheetText, ColumnsAndCutLines) {
  // 92 + 8 = 100 is the widest that one column covers once 24 is taken off the width. One pixel
  // more makes 101 / 100, which rounds up to two columns, so tiles shrink below 92 and never grow
  // past it.
  EXPECT_EQ(stickers::columnsFor(24 + 92), 1);
  EXPECT_EQ(stickers::columnsFor(24 + 92 + 1), 2);
  EXPECT_EQ(stickers::columnsFor(420), 5) << "ceil((396 + 8) / 100)";
  QFont f;
  f.setPixelSize(13);
  // Text that fits comes back unchanged, without an ellipsis.
  EXPECT_EQ(stickers::cutToLines("short", f, 300, 3), "short");
  const QString cut = stickers::cutToLines(QString(2000, 'e'), f, 300, 3);
  // A loose bound on purpose, so that it doesn't hang on the installed font: 400 letters on three
  // lines of 300 pixels would leave little more than 2 pixels for each "e".
  EXPECT_LT(cut.size(), 400);
  EXPECT_TRUE(cut.endsWith("…"));
}

}  // namespace
}  // namespace lk::test
