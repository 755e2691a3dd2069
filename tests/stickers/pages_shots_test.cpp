// Renders the own-set sheet, its dialogs and the sticker settings pages,
// light and dark, narrow and wide, in the app's window, to PNGs under the
// build folder.

#include "stickers/page_support.h"

#include "kit/menu.h"
#include "server/sticker_seed.h"
#include "settings/settings.h"
#include "stickers/sticker_settings.h"
#include "stickers/stickers.h"

namespace lk::test {
namespace {

class PageShots : public PageFixture {
 protected:
  // The base has to run first, as the seed needs its server. appShots is read by window(), so it
  // must be set before a test opens one.
  void SetUp() override {
    PageFixture::SetUp();
    stickerData = seed::stickers(server);
    appShots = true;
  }
  // Names one pass, such as "light" or "wide_dark". It ends each picture's name, so the four
  // passes don't overwrite one another.
  static QString tone(QSize size, Brightness b) {
    return QString(size == kWideWindow ? "wide_" : "") + (b == Brightness::dark ? "dark" : "light");
  }
  // Closes the sheets, menus and dialogs without an answer, then lets them go out. A layer already
  // closing is left alone.
  void closeLayers() {
    for (ModalLayer* l : shown()->findChildren<ModalLayer*>()) {
      if (!l->isClosing()) l->close();
    }
    settle();
  }
  void waitPictures() {
    // The tiles load their pictures from the server.
    settleUntil(
        [&] {
          // Hidden views are passed over, so only the pictures that can be seen in the shot are
          // waited for.
          for (FileImageView* v : shown()->findChildren<FileImageView*>()) {
            if (v->isVisible() && v->picture().isNull()) return false;
          }
          return true;
        },
        100);
  }
};

TEST_F(PageShots, SheetAndDialogs) {
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    // The class name is needed: inside its own initializer a plain tone would already mean this
    // local string.
    const QString tone = PageShots::tone(size, b);
    // A copy, because the server's list is emptied for the first shot and filled again from it
    // afterwards.
    const QList<QJsonObject> all = stickerData->stickers;
    stickerData->stickers.clear();
    // The app shows what it last loaded, so each change to the server's data needs a load before
    // the sheet opens.
    run(app->loadStickers());
    window(b, size);
    detached(showStickerSheet(base, *app));
    settle();
    shoot("sheet_empty_" + tone);
    closeLayers();

    stickerData->stickers = all;
    run(app->loadStickers());
    detached(showStickerSheet(base, *app));
    settle();
    auto* sheetView = shown()->findChild<StickerSheet*>();
    ASSERT_TRUE(sheetView);
    waitPictures();
    shoot("sheet_sets_" + tone);
    // Adding: the ring in the add tile.
    pick("a.png", png());
    // Holds back one upload, which keeps the ring turning while it is shot. Both this and the
    // picked file must be ready before the click.
    server.fault("/api/v1/files", Response::stall(), 1, "POST");
    click(sheetView->addTile());
    settleUntil([&] { return server.stalledCount() == 1; });
    shoot("sheet_adding_" + tone);
    server.clearFaults();
    // Answering the held upload with an error ends the adding state, which the next line waits
    // for.
    server.releaseStalled(Response::error(500, "later"));
    settleUntil([&] { return !sheetView->adding(); });

    // Runs detached because it asks first, and the dialog must stay open for the shot. Cancel then
    // keeps the set for the later passes.
    detached(sheetView->_removePack("office_life", "Office Life"));
    shoot("sheet_remove_set_" + tone);
    choose("Cancel");

    click(sheetView->importButton());
    shoot("import_" + tone);
    auto* field = shown()->findChild<QLineEdit*>("importLink");
    field->setText("https://t.me/addstickers/cats");
    server.fault("/api/v1/stickers/import", Response::stall(), 1, "POST");
    choose("Bring over");
    settleUntil([&] { return server.stalledCount() == 1; });
    shoot("import_busy_" + tone);
    server.clearFaults();
    // The 38 characters repeated 40 times give an error of 1520, to show how the dialog lays out a
    // very long text.
    server.releaseStalled(
        Response::error(400, QString("the link does not name a sticker set; ").repeated(40)));
    settleUntil([&] { return shown()->findChild<QLabel*>("importError")->isVisible(); });
    shoot("import_error_" + tone);
    closeLayers();
    closeLayers();
  }
}

TEST_F(PageShots, SettingsPages) {
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = PageShots::tone(size, b);
    run(app->loadStickers());
    window(b, size);
    // In the settings host, as the app shows the page.
    auto* pageHost =
        push<SettingsDetail>([this] { return new SettingsDetail(*app, SettingsPage::stickers, true); });
    ASSERT_TRUE(pageHost);
    // The host builds the page some time after it is pushed, so the page can't be looked up
    // straight away.
    ASSERT_TRUE(settleUntil([&] { return pageHost->findChild<StickersPage*>() != nullptr; }));
    auto* page = pageHost->findChild<StickersPage*>();
    // The packs arrive later still, and the library built further down takes them from this page.
    settleUntil([&] { return !page->packs().isEmpty(); });
    waitPictures();
    shoot("page_sets_" + tone);
    page->_setEditing(true);
    page->_toggle("office_life");
    page->_toggle("_own");
    waitPictures();
    shoot("page_editing_" + tone);
    detached(page->_deleteSelection());
    shoot("page_delete_" + tone);
    choose("Cancel");
    // Cancel kept both sets selected, so this second toggle takes office_life out and leaves only
    // "_own".
    page->_toggle("office_life");
    shoot("page_editing_own_only_" + tone);
    detached(page->_pickQuickReaction());
    shoot("quick_reaction_" + tone);
    closeLayers();
    detached(page->_pickSuggest());
    shoot("suggest_" + tone);
    closeLayers();
    // Editing ends before the row below is clicked, so the click opens the archive from the page's
    // normal state.
    page->_setEditing(false);

    reveal(page->archivedRow());
    click(page->archivedRow());
    settle();
    waitPictures();
    shoot("archived_" + tone);
    auto* archived = shown()->findChild<ArchivedStickersPage*>();
    ASSERT_TRUE(archived);
    nav->pop();
    settle();

    // Built as the page builds its sets, with its own packs, to get the whole StickerSet that the
    // set page takes.
    const QList<StickerSet> library = sticker_tab::stickerLibrary(*app, page->packs(), false);
    StickerSet office;
    for (const StickerSet& one : library) {
      if (one.id == "office_life") office = one;
    }
    auto* setPage = push<StickerSetPage>([&] { return new StickerSetPage(*app, office); });
    ASSERT_TRUE(setPage);
    waitPictures();
    shoot("set_page_" + tone);
    detached(setPage->_openMenu());
    shoot("set_menu_" + tone);
    closeLayers();
    detached(setPage->_showFull(0));
    waitPictures();
    shoot("set_full_" + tone);
    closeLayers();
    // Two pops, for the set page and then the settings host, lead back to the empty base page.
    nav->pop();
    settle();
    nav->pop();
    settle();

    // The settings host with the page, as the emoji panel opens it.
    auto* host =
        push<SettingsDetail>([this] { return new SettingsDetail(*app, SettingsPage::stickers, true); });
    ASSERT_TRUE(host);
    ASSERT_TRUE(settleUntil([&] { return host->findChild<StickersPage*>() != nullptr; }));
    waitPictures();
    shoot("host_" + tone);
    nav->pop();
    settle();

    // No sets at all, nothing archived.
    const QList<QJsonObject> all = stickerData->stickers;
    const QList<QJsonObject> sets = stickerData->sets;
    stickerData->stickers.clear();
    // The only placement left archives the built-in set, so the page has no active set but its
    // archive row still has something to open.
    stickerData->sets = {QJsonObject{{"pack_id", "app:basic"}, {"archived", true}}};
    run(app->loadStickers());
    pageHost = push<SettingsDetail>([this] { return new SettingsDetail(*app, SettingsPage::stickers, true); });
    ASSERT_TRUE(settleUntil([&] { return pageHost->findChild<StickersPage*>() != nullptr; }));
    page = pageHost->findChild<StickersPage*>();
    settleUntil([&] { return !page->packs().isEmpty(); });
    shoot("page_empty_" + tone);
    reveal(page->archivedRow());
    click(page->archivedRow());
    settle();
    // Takes the last set out of the archive while the archive page is open, so the page turns
    // empty in place.
    run(app->archiveStickerSets({"app:basic"}, false));
    settle();
    shoot("archived_empty_" + tone);
    nav->pop();
    settle();
    nav->pop();
    settle();
    // Both lists go back for the next pass, which hands them to the app with its own load at the
    // top of the loop.
    stickerData->stickers = all;
    stickerData->sets = sets;
  }
}

}  // namespace
}  // namespace lk::test
