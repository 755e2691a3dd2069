#pragma once
// The frame the settings screenshot tests draw in: a themed window with a
// navigator over an empty root page, and the manual clock run for a while.

#include <QApplication>

#include <chrono>
#include <memory>

#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/theme.h"

namespace lk::test {

class ShotsFrame : public StateFixture {
 protected:
  void TearDown() override {
    root.reset();
    StateFixture::TearDown();
  }
  void frame(Brightness b, QSize size) {
    root.reset();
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

  std::unique_ptr<QWidget> root;
  ThemeController themes;
  Navigator* nav = nullptr;
};

}  // namespace lk::test
