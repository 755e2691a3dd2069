#pragma once
// The emoji panel offscreen in a themed window (or, for the screenshots, at
// the bottom of a page of the app's window) on a signed-in AppState against
// the test server, with what its callbacks received.

#include <QImage>
#include <QLineEdit>
#include <QTest>

#include "common/app_window.h"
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
    appWindow.reset();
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
    appWindow.reset();
    root.reset();
    EmojiPanel::OnSticker onSticker;
    if (o.stickers) onSticker = [this](const StickerChoice& c) { stickers.append(c); };
    EmojiPanel::OnGif onGif;
    if (o.gifs) onGif = [this](const FileRef& f) { gifs.append(f.id); };
    if (appShots) {
      // Along the bottom of a page, where the composer holds it.
      appWindow = std::make_unique<AppWindow>(*app, kNarrowWindow, [this](std::chrono::milliseconds d) { clk.advance(d); });
      appWindow->setTheme(o.brightness);
      QWidget* page = appWindow->show(new QWidget);
      nav = appWindow->navigator();
      panel = new EmojiPanel(
          *app, o.height, [this](const QString& e) { emoji.append(e); }, [this] { ++erased; }, onSticker, onGif,
          false, 0, page);
      panel->setGeometry(0, page->height() - o.height, page->width(), o.height);
      panel->show();
      EXPECT_TRUE(waitUntil([&] { return !panel->groups().isEmpty(); }));
      processEvents(20ms);
      return *panel;
    }
    root = std::make_unique<QWidget>();
    root->resize(o.width, o.height + 200);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(o.brightness);
    nav = new Navigator(root.get());
    nav->setGeometry(0, 0, o.width, o.height + 200);
    auto* page = new QWidget;
    nav->setRoot(page);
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
    if (appWindow) {
      appWindow->setTheme(brightness);
      return;
    }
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
    QWidget* w = what ? what : shown();
    saveShot(w, QStringLiteral(LK_STICKER_SHOTS), name);
  }

  // Closes the open modal layers (menus, previews) without an answer.
  void dismissLayers() {
    for (ModalLayer* layer : shown()->findChildren<ModalLayer*>()) {
      if (!layer->isClosing()) layer->close();
    }
    settle();
  }
  ModalLayer* openLayer() const {
    for (ModalLayer* layer : shown()->findChildren<ModalLayer*>()) {
      if (!layer->isClosing()) return layer;
    }
    return nullptr;
  }

  // The window the panel shows in: the app's, or the plain root.
  QWidget* shown() const { return appWindow ? appWindow->widget() : root.get(); }

  // A left click at a widget's point, in its own coordinates; through the
  // app's window when it shows one.
  void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    if (appWindow) {
      appWindow->clickAt(w, at);
      return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
  }
  void rightClick(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    if (appWindow) {
      appWindow->clickAt(w, at, Qt::RightButton);
      return;
    }
    QTest::mousePress(w, Qt::RightButton, {}, at);
    QTest::mouseRelease(w, Qt::RightButton, {}, at);
  }

  ThemeController themes;
  std::unique_ptr<QWidget> root;
  // The panel shows in the app's window (its tree, theme and layers).
  bool appShots = false;
  std::unique_ptr<AppWindow> appWindow;
  Navigator* nav = nullptr;
  EmojiPanel* panel = nullptr;
  QStringList emoji;
  int erased = 0;
  QList<StickerChoice> stickers;
  QList<qint64> gifs;
};

}  // namespace lk::test
