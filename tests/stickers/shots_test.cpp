// Renders the emoji panel's tabs and states, light and dark, in the app's
// window, to PNGs under the build folder.

#include "stickers/panel_support.h"

#include "kit/menu.h"
#include "kit/overlay.h"
#include "server/sticker_seed.h"

namespace lk::test {
namespace {

// Walks one emoji panel per brightness through its tabs, searches, popups and empty states, taking
// a picture after each step. The steps share the panel and the seeded server data, so each round
// clears its searches and closes its popups before moving on. The empty states come last because
// they wipe that data.
class PanelShots : public PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    stickerData = seed::stickers(server);
    appShots = true;
  }
};

TEST_F(PanelShots, EveryTab) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    setPref("emoji.recent", "😂 👍🏽 ❤️ 🎉 🙏");
    run(app->loadStickers());
    // One sticker key per line. The stickers must be loaded first, and the seed must hold at least
    // 13 for index 12 to exist.
    setPref("stickers.recent", StickerItem{"", app->stickers[2], {}}.key() + "\n" +
                                   StickerItem{"", app->stickers[12], {}}.key() +
                                   "\na:assets/stickers/basic/sun.png");
    EmojiPanel& p = open({.brightness = b});
    shoot("emoji_" + tone);
    p._jump(2);
    shoot("emoji_group2_" + tone);
    p.searchField()->setText("cat");
    shoot("emoji_search_" + tone);
    p.searchField()->setText("qqqq");
    shoot("emoji_nothing_" + tone);
    p.searchField()->clear();
    p._jump(0);
    settle();
    // Started without waiting for a choice, so the picture shows the picker still open.
    detached(p._tones("👍", QRect(p.mapToGlobal(QPoint(100, 160)), QSize(44, 44))));
    shoot("emoji_tones_" + tone);
    dismissLayers();

    p.switchTab(EmojiPanel::Tab::stickers);
    ASSERT_TRUE(waitUntil([&] { return p.stickerTab() && !p.stickerTab()->sections().isEmpty(); }));
    processEvents(200ms);
    shoot("stickers_" + tone);
    p.stickerTab()->_setFeeling(1);
    processEvents(200ms);
    shoot("stickers_chip_" + tone);
    p.stickerTab()->_setFeeling(1);
    p.stickerTab()->searchField()->setText("office");
    processEvents(200ms);
    shoot("stickers_search_" + tone);
    p.stickerTab()->searchField()->setText("zzzz");
    shoot("stickers_nothing_" + tone);
    p.stickerTab()->searchField()->clear();
    const StickerItem item = p.stickerTab()->sections().first().items.first();
    detached(p.stickerTab()->_preview(item, false));
    processEvents(200ms);
    shoot("stickers_preview_" + tone);
    dismissLayers();

    // The composer's hints: each suggestion 200 px wide in a 66 px box.
    {
      QWidget strip(shown());
      strip.setGeometry(0, 0, 360, 80);
      strip.setAutoFillBackground(true);
      QPalette pal = strip.palette();
      pal.setColor(QPalette::Window, ChatTheme::chat(shown()).bar);
      strip.setPalette(pal);
      // Also tells whether there was any hint: each image moves x by 70, so five end at 358,
      // inside the 360 px strip, and none leaves it at 8.
      int x = 8;
      for (const StickerItem& hint : sticker_tab::stickersForEmoji(*app, "👍")) {
        auto* image = new StickerImage(*app, hint, 200, &strip);
        image->setGeometry(x, 7, 66, 66);
        x += 70;
      }
      strip.show();
      ASSERT_GT(x, 8);
      shoot("hints_" + tone, &strip);
    }
    p.switchTab(EmojiPanel::Tab::gifs);
    processEvents(200ms);
    shoot("gifs_" + tone);
    stickerData->gifs.clear();
    run(app->loadGifs());
    shoot("gifs_empty_" + tone);
    stickerData->stickers.clear();
    // Clearing the server's stickers leaves the built-in set, so that one is archived as well.
    stickerData->sets = {QJsonObject{{"pack_id", "app:basic"}, {"archived", true}}};
    run(app->loadStickers());
    p.switchTab(EmojiPanel::Tab::stickers);
    shoot("stickers_empty_" + tone);
    // The app keeps its own lists, so after seeding again both are reloaded, or the dark round
    // would start empty.
    stickerData = seed::stickers(server);
    run(app->loadStickers());
    run(app->loadGifs());
  }
}

}  // namespace
}  // namespace lk::test
