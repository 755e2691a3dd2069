#pragma once
// The window the camera page and round recorder tests draw in: the app's
// window on a state signed in to the test server, an empty page on top of
// its navigator, the test camera installed, clicks through the window, and
// pictures taken in both themes.

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>

#include "common/app_window.h"
#include "common/shots.h"
#include "common/test_camera.h"
#include "common/test_support.h"
#include "core/chat_support.h"
#include "kit/motion.h"
#include "kit/theme.h"

namespace lk {

class CameraFrame : public test::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    server.installFileRoutes();
  }
  // The size of the app's window; show() puts it on screen.
  void frame(QSize size) { _size = size; }
  // False when the window never showed.
  bool show() {
    appWindow = std::make_unique<test::AppWindow>(*app, _size, [this](std::chrono::milliseconds d) {
      clk.advance(d);
    });
    appWindow->setTheme(Brightness::dark);
    window = appWindow->widget();
    root = appWindow->show(new QWidget);
    motion::setAnimationsEnabled(window, false);
    return window->isVisible() && root->isVisible();
  }
  void TearDown() override {
    appWindow.reset();
    window = nullptr;
    root = nullptr;
    test::processEvents();
    ChatFixture::TearDown();
  }
  // A click where w is drawn, through the window.
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    appWindow->click(w);
    test::processEvents();
  }
  void shot(const QString& name) {
    const Brightness was = appWindow->brightness();
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      appWindow->setTheme(b);
      appWindow->saveShot(QStringLiteral(LK_MEDIA_SHOTS), name + (b == Brightness::dark ? "-dark" : "-light"));
    }
    appWindow->setTheme(was);
  }

  test::TestCameraService camera;
  std::unique_ptr<test::AppWindow> appWindow;
  // The app's window, and the page the tests open from.
  QWidget* window = nullptr;
  QWidget* root = nullptr;

 private:
  QSize _size = test::kWideWindow;
};

}  // namespace lk
