#pragma once
// The emoji panel offscreen in a themed window on a signed-in AppState
// against the test server, with what its callbacks received.

#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "common/shots.h"
#include "kit/navigator.h"
#include "kit/overlay.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "stickers/emoji_cells.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_pictures.h"
#include "stickers/sticker_support.h"
#include "stickers/sticker_tab.h"

namespace lk::test {

class PanelFixture : public StickerFixture {
 protected:
  void TearDown() override {
    panel = nullptr;
    root.reset();
    processEvents();
    StickerFixture::TearDown();
  }

  struct Options {
    bool stickers = true;
    bool gifs = true;
    int width = 360;
    int height = 320;
    Brightness brightness = Brightness::dark;
  };

  // Builds the panel in a window (inside a navigator) and lets it load.
  EmojiPanel& open(Options o) {
    panel = nullptr;
    root.reset();
    root = std::make_unique<QWidget>();
    root->resize(o.width, o.height + 200);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(o.brightness);
    nav = new Navigator(root.get());
    nav->setGeometry(0, 0, o.width, o.height + 200);
    auto* page = new QWidget;
    nav->setRoot(page);
    EmojiPanel::OnSticker onSticker;
    if (o.stickers) onSticker = [this](const StickerChoice& c) { stickers.append(c); };
    EmojiPanel::OnGif onGif;
    if (o.gifs) onGif = [this](const FileRef& f) { gifs.append(f.id); };
    panel = new EmojiPanel(
        *app, o.height, [this](const QString& e) { emoji.append(e); }, [this] { ++erased; }, onSticker, onGif,
        false, 0, page);
    panel->setGeometry(0, 200, o.width, o.height);
    root->show();
    EXPECT_TRUE(waitUntil([&] { return !panel->groups().isEmpty(); }));
    processEvents(20ms);
    return *panel;
  }

  void setBrightness(Brightness brightness) {
    themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    clk.advance(theme::kThemeChange);
    processEvents();
  }

  // Lets animations on the manual clock run out.
  void settle(int ms = 400) {
    for (int i = 0; i < ms / 20; ++i) {
      clk.advance(20ms);
      processEvents();
    }
  }

  void shoot(const QString& name, QWidget* what = nullptr) {
    settle();
    // Pictures are drawn on workers: the shot waits for those on screen.
    waitUntil([] {
      return emoji_cells::shelf().pendingCount() == 0 && sticker_pictures::shelf().pendingCount() == 0;
    });
    settle(40);
    QWidget* w = what ? what : root.get();
    saveShot(w, QStringLiteral(LK_STICKER_SHOTS), name);
  }

  // Closes the open modal layers (menus, previews) without an answer.
  void dismissLayers() {
    for (ModalLayer* layer : root->findChildren<ModalLayer*>()) {
      if (!layer->isClosing()) layer->close();
    }
    settle();
  }
  ModalLayer* openLayer() const {
    for (ModalLayer* layer : root->findChildren<ModalLayer*>()) {
      if (!layer->isClosing()) return layer;
    }
    return nullptr;
  }

  // A left click at a widget's point, in its own coordinates.
  static void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
  }
  static void rightClick(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    QTest::mousePress(w, Qt::RightButton, {}, at);
    QTest::mouseRelease(w, Qt::RightButton, {}, at);
  }

  ThemeController themes;
  std::unique_ptr<QWidget> root;
  Navigator* nav = nullptr;
  EmojiPanel* panel = nullptr;
  QStringList emoji;
  int erased = 0;
  QList<StickerChoice> stickers;
  QList<qint64> gifs;
};

}  // namespace lk::test
