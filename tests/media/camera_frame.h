#pragma once
// The window the camera page and round recorder tests draw in: themed, with
// animations off, the test camera installed, and pictures taken in both themes.

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>

#include "common/scoped_clock.h"
#include "common/shots.h"
#include "common/test_camera.h"
#include "common/test_support.h"
#include "kit/motion.h"
#include "kit/theme.h"

namespace lk {

class CameraFrame : public testing::Test {
 protected:
  // Makes the themed window; show() puts it on screen.
  void frame(QSize size) {
    window = std::make_unique<QWidget>();
    window->resize(size);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(window.get());
    motion::setAnimationsEnabled(window.get(), false);
  }
  // False when the window never showed.
  bool show() {
    window->show();
    return QTest::qWaitForWindowExposed(window.get(), int(lk::test::kWaitLimit.count()));
  }
  void TearDown() override {
    window.reset();
    test::processEvents();
  }
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    test::processEvents();
  }
  void shot(const QString& name) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
      if (themes.isAnimating()) clk.advance(theme::kThemeChange);
      test::processEvents();
      test::saveShot(window.get(), QStringLiteral(LK_MEDIA_SHOTS),
                     name + (b == Brightness::dark ? "-dark" : "-light"));
    }
  }

  test::ScopedClock clk;
  test::TestCameraService camera;
  ThemeController themes;
  std::unique_ptr<QWidget> window;
};

}  // namespace lk
