#pragma once
// The sign-in screen pushed on a navigator, offscreen, against a real
// AppState and the test server, with the app clock moved by hand.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "accounts/login.h"
#include "base/platform.h"
#include "common/app_window.h"
#include "common/fake_device_owner.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/auth_routes.h"

namespace lk::test {

class LoginFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    auth = installAuthRoutes(server);
    device_owner::install(&owner);
    make();
  }
  void TearDown() override {
    appWindow.reset();
    root.reset();
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  void open(QString title = {}, QString presetServer = {}, QString presetLogin = {}, int width = 420,
            int height = 860, Brightness brightness = Brightness::dark) {
    appWindow.reset();
    root.reset();
    if (appShots) {
      appWindow = std::make_unique<AppWindow>(*state, QSize(width, height),
                                              [this](std::chrono::milliseconds d) { clock.advance(d); });
      appWindow->setTheme(brightness);
      nav = appWindow->navigator();
    } else {
      root = std::make_unique<QWidget>();
      root->resize(width, height);
      themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
      themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
      themes.attach(root.get());
      nav = new Navigator(root.get());
      nav->setGeometry(root->rect());
      nav->setRoot(new QWidget);
      root->show();
    }
    detached([](Navigator* n, QString t, QString s, QString l, AppState* app,
                QPointer<LoginScreen>* out) -> QCoro::Task<> {
      const Route route = widgets::macRoute([=] {
        auto* page = new LoginScreen(*app, t, s, l);
        *out = page;
        return page;
      });
      co_await n->push(route);
    }(nav, title, presetServer, presetLogin, state.get(), &screen));
    settle();
    QApplication::setActiveWindow(window());
    processEvents(20ms);
  }
  // The window the page shows in: the app's, or the plain root.
  QWidget* window() const { return appWindow ? appWindow->widget() : root.get(); }

  // Lets transitions and animations on the app clock end.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }

  int probes() const { return int(server.requests("GET", "/api/v1/server").size()); }

  // Types into a field as the user would, one edit per character.
  void type(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
  }
  void setField(QLineEdit* field, const QString& text) {
    field->selectAll();
    field->setText(text);
  }

  // Runs the probe the way the field's timer does and waits for its answer.
  void probe() {
    clock.advance(login::kProbeDelay);
    ASSERT_TRUE(waitUntil([&] { return !screen->_checking; }));
    processEvents(5ms);
  }

  // Presses the main button and waits until the attempt ends (or the page went).
  void submit() {
    ASSERT_TRUE(screen->mainButton()->isEnabled());
    if (appWindow)
      appWindow->click(screen->mainButton());
    else
      QTest::mouseClick(screen->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !screen || !screen->_busy; }));
    settle();
  }

  QString labelText(const QString& text) const {
    for (QLabel* l : screen->findChildren<QLabel*>())
      if (l->text() == text && l->isVisibleTo(screen)) return l->text();
    return {};
  }

  FakeDeviceOwner owner;
  std::shared_ptr<AuthData> auth;
  std::unique_ptr<QWidget> root;
  // Pages open in the app's window (its tree, theme and layers) on the state.
  bool appShots = false;
  std::unique_ptr<AppWindow> appWindow;
  ThemeController themes;
  Navigator* nav = nullptr;
  QPointer<LoginScreen> screen;
};

}  // namespace lk::test
