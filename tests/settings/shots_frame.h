#pragma once
// The frame the settings screenshot tests draw in: the app's window on the
// signed-in state (a themed window of its own before one is made), its
// navigator with an empty page on top, and the manual clock run for a while.

#include <QApplication>

#include <chrono>
#include <memory>

#include "common/app_window.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/theme.h"

namespace lk::test {

class ShotsFrame : public StateFixture {
 protected:
  void TearDown() override {
    appWindow.reset();
    root.reset();
    StateFixture::TearDown();
  }
  void frame(Brightness b, QSize size) {
    appWindow.reset();
    root.reset();
    if (state) {
      appWindow = std::make_unique<AppWindow>(*state, size,
                                              [this](std::chrono::milliseconds d) { clock.advance(d); });
      appWindow->setTheme(b);
      appWindow->show(new QWidget);
      nav = appWindow->navigator();
      QApplication::setActiveWindow(appWindow->widget());
      return;
    }
    root = std::make_unique<QWidget>();
    root->resize(size);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    themes.attach(root.get());
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    nav->setRoot(new QWidget);
    root->show();
    QApplication::setActiveWindow(root.get());
  }
  void settle() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 8; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }

  // The window the pages show in: the app's, or the plain root.
  QWidget* window() const { return appWindow ? appWindow->widget() : root.get(); }
  // The plain root takes the theme's palette as the app's root does.
  void framePalette() {
    if (root) root->setPalette(themes.current().palette());
  }

  std::unique_ptr<AppWindow> appWindow;
  std::unique_ptr<QWidget> root;
  ThemeController themes;
  Navigator* nav = nullptr;
};

}  // namespace lk::test
