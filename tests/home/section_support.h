#pragma once
// The chats section on a signed-in AppState against the test server,
// offscreen, with helpers to seed chats of every row state.

#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include "common/app_window.h"

#include "core/chat_support.h"
#include "home/chat_row.h"
#include "home/chats_section.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "shared/header.h"

namespace lk::test {

class SectionFixture : public ChatFixture {
 protected:
  void TearDown() override {
    section.reset();
    appWindow.reset();
    root.reset();
    ChatFixture::TearDown();
  }

  // Fetches the chat list from the server and builds the section.
  void show(bool wide = true, int width = 360, int height = 780, Brightness brightness = Brightness::dark) {
    if (fetch) run(app->refreshChats());
    section.reset();
    if (appShots) {
      // The app's window is never below its minimum size.
      const QSize size(std::max(width, kNarrowWindow.width()), std::max(height, kLowestWindow));
      if (!appWindow || appWindow->widget()->size() != size) {
        appWindow.reset();
        appWindow =
            std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
      }
      appWindow->setTheme(brightness);
      section =
          std::make_unique<ChatsSection>(*app, wide, [this](const lk::Chat& c) { opened.append(c.id); });
      appWindow->show(section.get());
      return;
    }
    root = std::make_unique<QWidget>();
    root->resize(width, height);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    setBrightness(brightness);
    section = std::make_unique<ChatsSection>(
        *app, wide, [this](const lk::Chat& c) { opened.append(c.id); }, root.get());
    section->setGeometry(root->rect());
    // As the home screen does, the root takes the focus, not the search field.
    root->setFocusPolicy(Qt::StrongFocus);
    root->setFocus();
    root->show();
    processEvents();
  }

  // The theme change runs on the app clock: it ends when the clock passes it.
  void setBrightness(Brightness brightness) {
    themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    clk.advance(theme::kThemeChange);
    processEvents();
    ASSERT_FALSE(themes.isAnimating());
    ASSERT_EQ(themes.current().brightness, brightness);
  }

  void refetch() {
    run(app->refreshChats());
    processEvents();
  }

  ChatTile* tile(qint64 chatId) {
    const QString key = chats_section::chatKey(chatId);
    if (!section->list()->widgetFor(key)) section->list()->scrollToKey(key);
    return section->tileOf(chatId);
  }

  lk::Chat* local(qint64 chatId) { return app->chatById(chatId); }

  // A click at the centre of w, delivered to the innermost widget there as
  // the window system would, so it travels up through w's children.
  static void tap(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isVisible());
    const QPoint centre = w->rect().center();
    QWidget* inner = w->childAt(centre);
    if (!inner) inner = w;
    QTest::mouseClick(inner, Qt::LeftButton, {}, inner->mapFrom(w, centre));
  }

  // The window the section shows in: the app's, or the plain root.
  QWidget* window() const { return appWindow ? appWindow->widget() : root.get(); }

  static constexpr int kLowestWindow = 560;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<AppWindow> appWindow;
  std::unique_ptr<ChatsSection> section;
  ThemeController themes;
  QList<qint64> opened;
  bool fetch = true;
  // The section opens as a page of the app's window (its tree, theme and layers).
  bool appShots = false;
};

}  // namespace lk::test
