// The music page and the album page against the real AppState and the test
// server: bodies in every state, adding files, the track menu, albums, covers,
// the add-tracks sheet, reordering and the Play and Shuffle buttons.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QScrollArea>

#include "common/window_click.h"
#include "kit/drag_list.h"
#include "kit/file_image.h"
#include "kit/menu.h"
#include "kit/rows.h"
#include "kit/sheet.h"
#include "kit/virtual_list.h"
#include "music/audio_card.h"
#include "music/pages_support.h"
#include "shared/header.h"

namespace lk::test {
namespace {

// Encodes a solid picture into memory. The buffer writes straight into the returned array, so
// callers get real PNG bytes for a pick, the server's file store or a track's ID3 picture.
QByteArray pngOf(QSize size, QColor color) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return out;
}

// A PNG header claiming a giant picture, with no pixels behind it.
QByteArray giantPng() {
  // Starts from a real 4 by 4 PNG so that the signature and the chunk layout stay right; only the
  // two size fields are overwritten.
  QByteArray png = pngOf({4, 4}, Qt::red);
  // IHDR width and height at bytes 16..23.
  const quint32 side = 60000;
  // PNG stores the width and then the height as four bytes each, highest byte first. The first
  // pass fills bytes 16 to 19 and the second 20 to 23; 60000 is 0xEA60, so each field becomes 00
  // 00 EA 60.
  for (int i = 0; i < 2; ++i) {
    png[16 + i * 4] = char(side >> 24);
    png[17 + i * 4] = char(side >> 16);
    png[18 + i * 4] = char(side >> 8);
    png[19 + i * 4] = char(side);
  }
  return png;
}

// Helpers the page tests share. They search the live widgets and the store on each call instead of
// keeping pointers, because the tests reload the library and open new windows between steps.
class MusicPageTest : public PagesFixture {
 protected:
  // Skips hidden labels, so a heading that is still a child of the page but not on show cannot
  // satisfy an expectation. An empty string means that no heading is visible.
  QString heading(MusicPage* page) {
    for (QLabel* l : page->findChildren<QLabel*>("heading"))
      if (l->isVisible()) return l->text();
    return {};
  }
  // A row counts as present when the list knows its key, so the check does not depend on finding a
  // widget for it.
  bool hasKey(MusicPage* page, const QString& key) { return page->list()->indexOf(key) >= 0; }
  // Presses a row's handle, moves it by that many row heights and lets go,
  // through the window as a user drags.
  void dragHandle(DragList* rows, int row, double by) {
    QWidget* handle = rows->rows()[row]->findChild<QWidget*>("handle");
    // A failed ASSERT leaves only this helper, not the calling test. The caller then goes on and
    // fails at its own wait for the new order.
    ASSERT_TRUE(handle);
    ASSERT_TRUE(reachable(handle)) << widgetUnder(handle)->metaObject()->className();
    QWindow* win = handle->window()->windowHandle();
    // Distances are given in row heights, so the cases hold whatever height a row has: for a row
    // of 50 pixels, 2.2 makes 110.
    const int rowH = rows->rows()[row]->height();
    // Taken once before the press, so that later points count from where the handle was, even if
    // the row moves under the pointer.
    const QPoint start = windowPointOf(handle);
    windowPress(handle);
    // Ten small moves with a pause after each give the list a run of events to follow, as a real
    // drag does. With rows of 50 pixels and a distance of 2.2, step 5 is 55 pixels from the start.
    for (int step = 1; step <= 10; ++step) {
      QTest::mouseMove(win, start + QPoint(0, int(rowH * by * step / 10)));
      settle(20);
    }
    // The release names the full distance again, the same point as step 10, so the drop falls
    // where the last move ended.
    QTest::mouseRelease(win, Qt::LeftButton, {}, start + QPoint(0, int(rowH * by)));
  }
  // The ids of the tracks the album lists, as its page shows them.
  QList<qint64> shownIds(int album) {
    // An id without a track in the library is left out, so the result can be shorter than the
    // album's trackIds. The album is dereferenced unchecked and must be in the store.
    QList<qint64> out;
    for (const MusicTrack& t : app->music().of(*app->music().album(album)))
      out.append(t.id);
    return out;
  }
  // Returns null when no search field is visible. The callers use the result at once, so the page
  // must already show its field.
  SearchField* search(MusicPage* page) {
    for (SearchField* f : page->findChildren<SearchField*>("musicSearch"))
      if (f->isVisible()) return f;
    return nullptr;
  }
};

// Takes a page in each theme through loading, failed, empty and albums only, then goes on in the
// dark window with the states that need tracks. The order matters, since each state builds on the
// server data the step before it left.
TEST_F(MusicPageTest, BodiesInEveryState) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    window(b);
    // Drops what the light pass added; its three albums would otherwise turn the dark pass's
    // welcome view into a list.
    music->byUser.clear();
    // A new store while the first load runs.
    server.fault("/api/v1/music", Response::stall(), TestServer::kAlways, "GET");
    // The stall is already set, so a library request sent from here on hangs and the page stays in
    // its loading state for the checks below.
    run(app->music().reset());
    MusicPage* page = musicPage();
    ASSERT_FALSE(app->music().loaded());
    EXPECT_EQ(page->body(), "note");
    EXPECT_EQ(page->note()->text(), "Loading…");
    EXPECT_FALSE(page->addButton()->isVisible());
    shoot("music_loading_" + theme);
    server.clearFaults();
    // Two refusals are in play: the request already held gets the 500 from the release below,
    // while one sent later gets this 404.
    server.fault("/api/v1/music", Response::error(404, "not found"), TestServer::kAlways, "GET");
    server.releaseStalled(Response::error(500, "no music"));
    // tried() turns true once a load has ended, even a failed one. Without waiting for it the note
    // could still be the loading one.
    ASSERT_TRUE(settleUntil([&] { return app->music().tried(); }));
    settle();
    EXPECT_EQ(page->note()->text(), "This server has no music yet. Update the server to use it.");
    EXPECT_FALSE(page->addButton()->isVisible());
    shoot("music_failed_" + theme);
    server.clearFaults();

    // Empty: the welcome view.
    load();
    settle();
    // The server answers properly here but has neither tracks nor albums for the user. That is
    // different from a failure, so the button for adding files is back.
    EXPECT_EQ(page->body(), "welcome");
    EXPECT_TRUE(page->addButton()->isVisible());
    shoot("music_welcome_" + theme);
    // Albums only: the strip, the count of none and the note.
    music->addAlbum(alice, "Road trip", {});
    // A name of 1000 wide letters and one written from right to left put the strip's layout to the
    // test in the screenshot.
    music->addAlbum(alice, QString(1000, QChar('W')), {});
    music->addAlbum(alice, QString::fromUtf8("موسيقى الليل"), {});
    load();
    settle();
    EXPECT_EQ(page->body(), "list");
    EXPECT_TRUE(hasKey(page, "strip"));
    EXPECT_EQ(heading(page), "All tracks · 0");
    EXPECT_TRUE(hasKey(page, "none"));
    EXPECT_FALSE(hasKey(page, "buttons"));
    shoot("music_albums_only_" + theme);
  }
  // One track: no Play and Shuffle; two: both.
  libraryTrack("Harbour");
  load();
  settle();
  // The page that the dark pass left on top; the pointer used in the loop is out of scope here.
  auto* page = qobject_cast<MusicPage*>(nav->top());
  EXPECT_FALSE(hasKey(page, "buttons"));
  EXPECT_FALSE(hasKey(page, "none"));
  EXPECT_EQ(heading(page), "All tracks · 1");
  libraryTrack(QString(1000, QChar('L')));
  load();
  settle();
  EXPECT_TRUE(hasKey(page, "buttons"));
  EXPECT_EQ(heading(page), "All tracks · 2");
  shoot("music_tracks_dark");

  // A query hides the albums; nothing found reads Found · 0.
  QTest::keyClicks(search(page)->edit(), "zzz");
  settle(100);
  EXPECT_EQ(page->query(), "zzz");
  EXPECT_FALSE(hasKey(page, "strip"));
  EXPECT_FALSE(hasKey(page, "albumsHead"));
  EXPECT_EQ(heading(page), "Found · 0");
  // A megabyte pasted finds nothing and breaks nothing.
  QApplication::clipboard()->setText(QString(1 << 20, QChar('x')));
  // Selecting everything first makes the paste replace the old query instead of adding to it. The
  // text goes through the clipboard because typing 1,048,576 characters would take as many key
  // events.
  search(page)->edit()->selectAll();
  QTest::keySequence(search(page)->edit(), QKeySequence::Paste);
  settle(100);
  EXPECT_EQ(heading(page), "Found · 0");
  search(page)->edit()->selectAll();
  // The query is trimmed, so the two spaces in front and the one behind are gone from
  // page->query(). The small letters still find "Harbour", so case does not count.
  QTest::keyClicks(search(page)->edit(), "  harb ");
  settle(100);
  EXPECT_EQ(page->query(), "harb");
  EXPECT_EQ(heading(page), "Found · 1");
  shoot("music_found_dark");
}

// Goes through the picker twice: first a mixed pick that ends in a notice, then five uploads held
// at the server to watch the counter.
TEST_F(MusicPageTest, AddingFiles) {
  load();
  window();
  MusicPage* page = musicPage();
  audioPicks = {picked("a.mp3", toneWav(300)),
                picked("b.png", pngOf({8, 8}, Qt::red)),
                picked("c.mp3", toneWav(300)),
                {"d.mp3", std::nullopt}};
  click(page->addButton());
  // The notice carries the number of failures, so it can come only when all four picks are
  // through. The counts below need no wait of their own after that.
  ASSERT_TRUE(settleUntil([&] { return !notice().isEmpty(); }));
  EXPECT_EQ(asked("POST", "/music/tracks").size(), 2);
  EXPECT_EQ(notice(), "Could not be added: 2");  // the picture and the pick without a local file
  EXPECT_EQ(app->music().tracks().size(), 2);

  // Progress of the second of five.
  audioPicks.clear();
  for (int i = 1; i <= 5; ++i)
    audioPicks.append(picked(QString("t%1.wav").arg(i), toneWav(200)));
  // Holds each upload until it is released, so that the label can be read between two files.
  server.fault("/api/v1/files", Response::stall(), TestServer::kAlways, "POST");
  click(page->addButton());
  ASSERT_TRUE(settleUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(page->addingLabel()->isVisible());
  // The label names the file under way, one more than the number finished: with none done it reads
  // 1 / 5. A refused file counts as finished too, so the release below moves it on to 2 / 5.
  EXPECT_EQ(page->addingLabel()->text(), "Adding 1 / 5");
  server.releaseStalled(Response::error(500, "full"));
  ASSERT_TRUE(settleUntil([&] { return page->addingLabel()->text() == "Adding 2 / 5"; }));
  shoot("music_adding_light");
  server.clearFaults();
  // Clearing the faults does not answer a request that is already held, so the loop releases it.
  // It ends when nothing is held and addTotal() is back at 0, which marks the end of the batch.
  while (server.stalledCount() > 0 || app->music().addTotal() > 0) {
    server.releaseStalled(Response::error(500, "full"));
    settle(40);
  }
  EXPECT_FALSE(page->addingLabel()->isVisible());
}

// The album lists Harbour twice so that one removal can be seen to take both entries. The steps
// depend on their order: the last part expects Gulls to be the only track left in the library.
TEST_F(MusicPageTest, TrackMenu) {
  const int a = libraryTrack("Harbour");
  const int b = libraryTrack("Gulls");
  const int album = music->addAlbum(alice, "Sea", {a, b, a});
  load();
  window(Brightness::light, {420, 700});
  MusicPage* page = musicPage();
  // Held by value, so it stays usable for the later menus after the store has taken new answers.
  const MusicTrack track = app->music().tracks().first();

  // A pointer near the top opens the menu at 80, at the right edge.
  detached(trackMenu(page, *app, track, shown()->mapToGlobal(QPoint(30, 50))));
  settle();
  auto* menu = qobject_cast<PopupMenu*>(layer());
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->card().top(), 80);
  // QRect::right() is left + width - 1, so 1 is added to get the real edge. In this window of 420
  // that edge is at 408, 12 short of the side.
  EXPECT_EQ(menu->card().right() + 1, shown()->width() - 12);
  EXPECT_GE(menu->card().width(), 210);
  EXPECT_EQ(menuTexts(), (QStringList{"Add to an album", "Name and artist", "Remove from my music"}));
  shoot("music_menu_light");
  chooseRow("Name and artist");
  ASSERT_TRUE(dialog());
  shoot("music_rename_light");
  auto* artist = dialog()->findChild<QLineEdit*>("trackArtist");
  ASSERT_TRUE(artist);
  artist->clear();
  choose("Done");
  ASSERT_TRUE(settleUntil([&] { return !asked("PATCH", "/music/tracks/" + QString::number(a)).isEmpty(); }));
  // A cleared artist is sent as an empty string instead of being left out, and the title goes
  // along although it was not changed.
  EXPECT_EQ(bodies("PATCH", "/music/tracks/" + QString::number(a)).first(),
            (QJsonObject{{"title", "Harbour"}, {"artist", ""}}));

  // Low in the window: kept 260 above the bottom. With an album: "Remove from the album" drops every
  // occurrence.
  EXPECT_EQ(music_page::menuTop(690, 700), 440);
  // Passing the album id is what adds the row for removing from it; the call above without it gave
  // three rows.
  detached(trackMenu(page, *app, track, shown()->mapToGlobal(QPoint(30, 300)), album));
  settle();
  EXPECT_TRUE(menuTexts().contains("Remove from the album"));
  chooseRow("Remove from the album");
  // Of Harbour, Gulls, Harbour only Gulls is left. The album is looked up afresh on each try, as
  // the change may come with the server's answer.
  ASSERT_TRUE(settleUntil([&] { return app->music().album(album)->trackIds == QList<qint64>{b}; }));

  // Removing from my music asks nothing.
  detached(trackMenu(page, *app, track, shown()->mapToGlobal(QPoint(30, 300))));
  settle();
  chooseRow("Remove from my music");
  EXPECT_FALSE(dialog());
  ASSERT_TRUE(settleUntil([&] { return !asked("DELETE", "/music/tracks/" + QString::number(a)).isEmpty(); }));

  // "Add to an album" then a new album named in the dialog.
  const MusicTrack gulls = app->music().tracks().first();
  detached(trackMenu(page, *app, gulls, shown()->mapToGlobal(QPoint(30, 300))));
  settle();
  chooseRow("Add to an album");
  auto* chooser = shown<QWidget>("albumChooser");
  ASSERT_TRUE(chooser);
  shoot("music_album_sheet_light");
  QList<SheetRow*> rows = chooser->findChildren<SheetRow*>();
  ASSERT_FALSE(rows.isEmpty());
  // The chooser's first row leads to the dialog that names a new album.
  click(rows.first());
  settle();
  ASSERT_TRUE(dialog());
  auto* field = dialog()->findChild<QLineEdit*>();
  ASSERT_TRUE(field);
  // Of 200 letters typed the field keeps 100. The limit sits in the field itself, so the shortened
  // name is also the one the album gets.
  QTest::keyClicks(field, QString(200, QChar('n')));
  EXPECT_EQ(field->text().size(), 100);
  choose("Done");
  ASSERT_TRUE(settleUntil([&] { return app->music().albums().size() == 2; }));
  EXPECT_EQ(app->music().albums().last().name, QString(100, QChar('n')));
  // The new album starts out with the chosen track in it; no second choice is needed.
  EXPECT_EQ(app->music().albums().last().trackIds, (QList<qint64>{b}));
  ASSERT_TRUE(settleUntil([&] { return notice() == "Added"; }));
  EXPECT_TRUE(feels.calls().contains(GenericHaptics::Call::successNotification));
}

// Follows one album page through its length line, a chosen and a removed cover, a cover fetched
// from the server and its deletion. The page on top is looked up again after changes, since an
// older pointer may no longer be the page on show.
TEST_F(MusicPageTest, AlbumPage) {
  // Lengths are in milliseconds, so 180'000 reads as 3:00. A length of 0 stands for one that is
  // not known.
  const int a = libraryTrack("Harbour", 180'000);
  const int b = libraryTrack("Gulls", 0);
  // The fillers take the ids 1 to 8 so that the next album gets 9. The assertion below makes sure
  // of that before a colour is expected for it.
  for (int i = 0; i < 8; ++i)
    music->addAlbum(alice, "filler", {});
  const int nine = music->addAlbum(alice, "Nine", {a});
  load();
  ASSERT_EQ(nine, 9);
  window();
  MusicPage* page = musicPage();
  page->_open(nine);
  settle();
  auto* albumPage = qobject_cast<AlbumPage*>(nav->top());
  ASSERT_TRUE(albumPage);
  EXPECT_EQ(albumPage->cover()->source(), AlbumCover::Source::plain);
  EXPECT_EQ(albumPage->cover()->plainColor(), QColor(0x12856B));
  EXPECT_EQ(music_page::paletteColor(16), QColor(0x2F6FDB));
  EXPECT_EQ(albumPage->lineLabel()->text(), "1 track · 3:00");
  // A track without a length: the count alone.
  run(app->music().addToAlbum(nine, {b}));
  settle();
  albumPage = qobject_cast<AlbumPage*>(nav->top());
  EXPECT_EQ(albumPage->lineLabel()->text(), "2 tracks");
  // 180'000 + 245'000 is 425'000 milliseconds, or 425 seconds: 7 minutes and 5 seconds, with the
  // seconds padded to two digits.
  EXPECT_EQ(music_page::albumLine({MusicTrack{1, {}, "", "", 180'000}, MusicTrack{2, {}, "", "", 245'000}}),
            "2 tracks · 7:05");
  shoot("album_light");

  // The menu: "Remove the cover" only with a cover.
  click(albumPage->menuButton());
  settle();
  EXPECT_FALSE(menuTexts().contains("Remove the cover"));
  EXPECT_TRUE(menuTexts().contains("Choose a cover"));
  // Choosing a cover uploads the picked local picture.
  picturePick = picked("cover.png", pngOf({90, 90}, QColor(0xEE, 0x88, 0x22)));
  chooseRow("Choose a cover");
  // coverFile is optional, and value_or(0) treats no cover and the id 0 alike. That fits the
  // request for removing a cover, which sends 0.
  ASSERT_TRUE(settleUntil([&] { return app->music().album(nine)->coverFile.value_or(0) > 0; }));
  settle();
  shoot("album_cover_light");
  albumPage = qobject_cast<AlbumPage*>(nav->top());
  click(albumPage->menuButton());
  settle();
  EXPECT_TRUE(menuTexts().contains("Remove the cover"));
  chooseRow("Remove the cover");
  ASSERT_TRUE(settleUntil([&] { return !app->music().album(nine)->coverFile.value_or(0); }));
  EXPECT_EQ(bodies("PATCH", "/music/albums/" + QString::number(nine)).last(),
            (QJsonObject{{"cover_file", 0}}));

  // A cover file the server holds shows; one that cannot be fetched shows the plain cover.
  EXPECT_EQ(qobject_cast<AlbumPage*>(nav->top())->cover()->source(), AlbumCover::Source::plain);
  // The picture goes straight into the server's store and the album's record, not through the app.
  // The page therefore has to learn of it from the reload and fetch it by its id.
  const int coverFile =
      server.store().addFile(pngOf({120, 120}, QColor(0x33, 0x99, 0x66)), "c.png", "image/png", alice).id;
  for (QJsonObject& a : music->byUser[alice].albums)
    if (a["id"].toInt() == nine) a["cover_file"] = coverFile;
  load();
  // Waits until the image view has finished, so that the screenshot shows the fetched picture and
  // not a cover still loading. The page is looked up on each try because the reload may have
  // changed it.
  ASSERT_TRUE(settleUntil([&] {
    auto* view = qobject_cast<AlbumPage*>(nav->top())->cover()->findChild<FileImageView*>();
    return view && view->state() == FileImageView::State::done;
  }));
  EXPECT_EQ(qobject_cast<AlbumPage*>(nav->top())->cover()->source(), AlbumCover::Source::file);
  shoot("album_cover_file_light");
  albumPage = qobject_cast<AlbumPage*>(nav->top());

  // A picked picture without a local path is not uploaded.
  const int uploads = int(asked("POST", "/files").size());
  picturePick = PickedSound{"cover.png", std::nullopt};
  write("cover.png", pngOf({8, 8}, Qt::blue));
  // Run directly instead of through the menu, so that the whole choice is over when run() returns
  // and the count can be compared without a wait.
  run(albumPage->_cover());
  EXPECT_EQ(asked("POST", "/files").size(), uploads);

  // Delete: "Cancel" sends nothing, "Delete" goes back.
  albumPage = qobject_cast<AlbumPage*>(nav->top());
  click(albumPage->menuButton());
  settle();
  chooseRow("Delete the album");
  shoot("album_delete_light");
  choose("Cancel");
  EXPECT_TRUE(asked("DELETE", "/music/albums/" + QString::number(nine)).isEmpty());
  click(albumPage->menuButton());
  settle();
  chooseRow("Delete the album");
  choose("Delete");
  ASSERT_TRUE(settleUntil([&] { return nav->top() == page; }));
  EXPECT_EQ(asked("DELETE", "/music/albums/" + QString::number(nine)).size(), 1);
}

// The light pass adds two tracks and the dark pass only closes its sheet, so the album holds three
// of the four when the loop ends. The last one is then added through the store to leave the sheet
// with nothing to offer.
TEST_F(MusicPageTest, AddTracksSheetAndReorder) {
  QList<int> ids;
  for (const char* t : {"One", "Two", "Three", "Four"})
    ids.append(libraryTrack(t));
  const int album = music->addAlbum(alice, "Mix", {ids[1]});
  load();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    window(b);
    musicPage()->_open(album);
    settle();
    auto* page = qobject_cast<AlbumPage*>(nav->top());
    ASSERT_TRUE(page);
    // Started without waiting for its end, since the steps below must work the sheet while the
    // task is still under way.
    detached(page->_addTracks());
    settle();
    auto* sheet = shown<QWidget>("addTracksSheet");
    ASSERT_TRUE(sheet);
    auto* add = sheet->findChild<QPushButton*>("addChosen");
    ASSERT_TRUE(add);
    // With nothing ticked there is nothing to add, so the button is off. The track the album
    // already holds gets no box at all, which keeps it from being added twice here.
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(sheet->findChild<QCheckBox*>("pick" + QString::number(ids[1])));
    if (b == Brightness::dark) {
      shoot("album_add_tracks_dark");
      sheet::close(sheet);
      settle();
      continue;
    }
    // Four is ticked before One, yet the album ends up as Two, One, Four. The order of the ticks
    // does not decide the order in the album.
    tick(sheet->findChild<QCheckBox*>("pick" + QString::number(ids[3])));
    tick(sheet->findChild<QCheckBox*>("pick" + QString::number(ids[0])));
    EXPECT_EQ(add->text(), "Add (2)");
    shoot("album_add_tracks_light");
    click(add);
    ASSERT_TRUE(settleUntil([&] { return app->music().album(album)->trackIds.size() == 3; }));
    EXPECT_EQ(app->music().album(album)->trackIds, (QList<qint64>{ids[1], ids[0], ids[3]}));
  }
  // Every track held: only the files row.
  run(app->music().addToAlbum(album, {ids[2]}));
  auto* page = qobject_cast<AlbumPage*>(nav->top());
  detached(page->_addTracks());
  settle();
  auto* sheet = shown<QWidget>("addTracksSheet");
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->findChild<QPushButton*>("addChosen"));
  EXPECT_EQ(sheet->findChildren<SheetRow*>().size(), 1);
  sheet::close(sheet);
  settle();
}

// The plain case: each id in the album has a track in the library, so row numbers and places in
// trackIds agree.
TEST_F(MusicPageTest, AlbumRowsReorderByTheirHandle) {
  QList<int> ids;
  for (const char* t : {"One", "Two", "Three", "Four"})
    ids.append(libraryTrack(t));
  const int album = music->addAlbum(alice, "Mix", {ids[1], ids[0], ids[2], ids[3]});
  load();
  window(Brightness::light);
  musicPage()->_open(album);
  settle();
  // Row 0's handle dropped at 2.
  auto* page = qobject_cast<AlbumPage*>(nav->top());
  ASSERT_TRUE(page);
  DragList* rows = page->rows();
  ASSERT_EQ(rows->rows().size(), 4);
  // A row's name is "a" and the track's id, which ties row 0 to the album's first track.
  EXPECT_EQ(rows->rows()[0]->objectName(), "a" + QString::number(ids[1]));
  QWidget* handle = rows->rows()[0]->findChild<QWidget*>("handle");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->size(), QSize(44, 52));
  // A copy, because the move changes the store's own list.
  const QList<qint64> before = app->music().album(album)->trackIds;
  // The handle, not the row under it, takes the press.
  dragHandle(rows, 0, 2.2);
  ASSERT_TRUE(settleUntil([&] { return app->music().album(album)->trackIds != before; }));
  QList<qint64> expected = before;
  // QList::move takes the item out and puts it back at index 2: Two, One, Three, Four becomes One,
  // Three, Two, Four. So 2.2 row heights count as two places down.
  expected.move(0, 2);
  EXPECT_EQ(app->music().album(album)->trackIds, expected);
}

// An album still lists a track the library lost: the page leaves it out,
// and a drag moves the track dragged to where it was dropped among the rest.
TEST_F(MusicPageTest, AlbumRowsMoveTheDraggedTrackPastALostOne) {
  // row counts the three rows on the page, not places in the album's ids, which are one more
  // because of the lost track. A negative distance drags upwards.
  struct Case {
    const char* what;
    int row;
    double by;
    QList<int> shown;  // the tracks, by their place in ids, top to bottom after the drop
  };
  // The page starts as Two, Three, Four, which are 1, 2 and 3 in ids. In the last case row 1,
  // Three, goes up past the place the lost track still holds, so {1, 2, 3} becomes {2, 1, 3}.
  const Case cases[] = {
      {"the last to the top", 2, -2.2, {3, 1, 2}},
      {"the first to the end", 0, 2.2, {2, 3, 1}},
      {"the one below the lost track up", 1, -1.2, {2, 1, 3}},
  };
  window(Brightness::light);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case adds tracks and an album of its own, so no case starts from the order another one
    // left.
    QList<int> ids;
    for (const char* t : {"One", "Two", "Three", "Four"})
      ids.append(libraryTrack(t));
    // "One" sits second in the album, then goes from the library.
    const int album = music->addAlbum(alice, "Mix", {ids[1], ids[0], ids[2], ids[3]});
    load();
    // Removing a track from the library leaves its id in the album. The checks below rely on this:
    // four ids, but three rows.
    run(app->music().removeTrack(ids[0]));
    ASSERT_EQ(app->music().album(album)->trackIds.size(), 4);
    musicPage()->_open(album);
    settle();
    auto* page = qobject_cast<AlbumPage*>(nav->top());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows()->rows().size(), 3);
    QList<qint64> expected;
    for (int i : c.shown)
      expected.append(ids[i]);
    dragHandle(page->rows(), c.row, c.by);
    const QString patched = "/music/albums/" + QString::number(album);
    // The path holds this case's album id, so earlier cases do not add to the count. The settle
    // after it lets the answer come in before the order is read.
    ASSERT_TRUE(settleUntil([&] { return asked("PATCH", patched).size() == 1; }));
    settle();
    EXPECT_EQ(shownIds(album), expected);
    // Takes the album page off again, so that the next case opens its album from the music page.
    nav->pop();
    settle();
  }
}

// The audio dialog opens on one filter for every kind the library takes.
TEST_F(MusicPageTest, TheAudioDialogOpensOnEveryKind) {
  window();
  // A QCoro task starts running at once, so the dialog opens from here while picking stays
  // unfinished until the dialog is closed.
  QCoro::Task<QList<PickedSound>> picking = music_page::FileDialogs::systemAudio(shown());
  QFileDialog* dialog = nullptr;
  // The call hands out no pointer to its dialog, so it is looked for among the visible top-level
  // widgets.
  ASSERT_TRUE(settleUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
    return dialog != nullptr;
  }));
  const QStringList filters = dialog->nameFilters();
  ASSERT_FALSE(filters.isEmpty());
  EXPECT_EQ(dialog->selectedNameFilter(), filters.first());
  for (const char* glob : {"*.mp3", "*.m4a", "*.ogg", "*.flac", "*.wav"})
    EXPECT_TRUE(filters.first().contains(QLatin1String(glob))) << glob << " in " << filters.first().toStdString();
  // The patterns of a name filter stand in brackets. A bare star at the end would read "*)", while
  // "*.wav)" does not contain that text.
  EXPECT_FALSE(filters.first().contains(QLatin1String("*)"))) << "not any file";
  // Closing the dialog lets the task end, and the wait below sees it finished before the test
  // leaves.
  dialog->reject();
  ASSERT_TRUE(settleUntil([&] { return picking.isReady(); }));
}

// Tests the two buttons as a widget of their own, placed on the top page instead of found in a
// page's list.
TEST_F(MusicPageTest, PlayButtons) {
  for (int i = 0; i < 4; ++i)
    toneTrack(QString("Tone %1").arg(i), "Band", 2000, QString("t%1.wav").arg(i));
  load();
  window();
  PlayButtons buttons(*app, app->music().tracks(), nav->top());
  buttons.move(20, 120);
  buttons.show();
  click(buttons.playButton());
  ASSERT_TRUE(settleUntil([&] { return app->voice().current().has_value(); }));
  EXPECT_EQ(app->voice().queue().size(), 4);
  EXPECT_EQ(app->voice().current()->id, libraryQueue().first().id);
  EXPECT_FALSE(app->voice().shuffled());
  // Pressed while the first queue is still playing. Shuffling turns the flag on and must not lose
  // or repeat a track, so the queue stays at four.
  click(buttons.shuffleButton());
  ASSERT_TRUE(settleUntil([&] { return app->voice().shuffled(); }));
  EXPECT_EQ(app->voice().queue().size(), 4);

  // Playback is stopped first, so that a current track at the end could come only from the buttons
  // without tracks.
  run(app->voice().stop());
  PlayButtons empty(*app, {}, nav->top());
  empty.move(20, 220);
  empty.show();
  click(empty.playButton());
  click(empty.shuffleButton());
  settle();
  EXPECT_FALSE(app->voice().current());
}

TEST_F(MusicPageTest, CoversNeverBreak) {
  const int a = libraryTrack("Harbour");
  const int album = music->addAlbum(alice, "Sea", {a});
  load();
  window();
  const MusicAlbum al = *app->music().album(album);
  const qint64 fileId = app->music().tracks().first().file.id;
  struct Case {
    const char* name;
    QByteArray picture;
    AlbumCover::Source source;
  };
  // A picture that cannot be used must lead to the plain cover and not to an error. At four bytes
  // a pixel, 60000 by 60000 would take 14.4 GB, so a header alone must not make the cover reserve
  // that much.
  const QList<Case> cases = {
      {"picture", pngOf({300, 300}, Qt::darkCyan), AlbumCover::Source::id3},
      {"not a picture", QByteArray("not an image at all"), AlbumCover::Source::plain},
      {"claims 60000 square", giantPng(), AlbumCover::Source::plain},
  };
  for (const Case& c : cases) {
    TrackInfo info;
    info.title = "x";
    info.picture = c.picture;
    // The cover finds the picture in the player's tags under the file id of the album's track. The
    // entry is replaced before the cover is built, so each case starts from its own picture.
    app->voice().id3Tags()[fileId] = info;
    AlbumCover cover(*app, al, 44, 10, shown());
    EXPECT_EQ(cover.source(), c.source) << c.name;
    if (c.source == AlbumCover::Source::id3) {
      // 132 is three times the 44 the cover is built with, so the picture of 300 pixels is kept
      // scaled down and not in full.
      EXPECT_EQ(cover.picture().width(), 132) << c.name;
    }
    // grab() paints the widget right away, so the drawing code runs for the refused pictures too.
    cover.grab();
  }
}

}  // namespace
}  // namespace lk::test
