// Renders the lock screen, the security-key touch dialog, the link dialog in
// each state, the sign-in confirmation and the contact QR page, light and
// dark, to PNGs under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/fake_device_owner.h"
#include "common/shots.h"
#include "common/soft_u2f.h"
#include "communities/link_device.h"
#include "communities/lock.h"
#include "communities/qr.h"
#include "communities/security_key.h"
#include "core/state_support.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "server/security_routes.h"

namespace lk::test {
namespace {

class SecurityShots : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    security = installSecurityRoutes(server);
    device_owner::install(&owner);
    owner.answer = OwnerCheck::refused;
  }
  void TearDown() override {
    link_device::setNavigator({});
    root.reset();
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  void frame(Brightness b, int width = 460, int height = 820) {
    root.reset();
    root = std::make_unique<QWidget>();
    root->resize(width, height);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    themes.attach(root.get());
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    nav->setRoot(new QWidget);
    root->show();
    QApplication::setActiveWindow(root.get());
    link_device::setNavigator([this] { return root.get(); });
    settle();
  }

  void settle() {
    for (int i = 0; i < 8; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }

  void shoot(const QString& name) {
    settle();
    root->setPalette(themes.current().palette());
    processEvents(20ms);
    saveShot(root.get(), QStringLiteral(LK_COMMUNITIES_SHOTS), name);
  }

  void closeLayers() {
    for (ModalLayer* l : root->findChildren<ModalLayer*>())
      l->close();
    settle();
  }

  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    return s;
  }

  FakeDeviceOwner owner;
  std::shared_ptr<SecurityData> security;
  std::unique_ptr<QWidget> root;
  ThemeController themes;
  Navigator* nav = nullptr;
};

TEST_F(SecurityShots, LockScreen) {
  AppState& s = make();
  run(s.load());
  run(s.setPref(prefs::passcode.name, lock::makeVerifier("1234")));
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b);
    run(s.setPref(lock::kBiometricPref, false));
    nav->setRoot(new LockScreen(s));
    auto* lock = qobject_cast<LockScreen*>(nav->top());
    QTest::keyClicks(lock->field(), "12");
    shoot("lock_" + tone);
    lock->field()->setText("9999");
    lock->_try();
    ASSERT_TRUE(waitUntil([&] { return !lock->checking(); }));
    QTest::keyClicks(lock->field(), "1");
    shoot("lock_wrong_" + tone);
    run(s.setPref(lock::kBiometricPref, true));
    nav->setRoot(new LockScreen(s));
    shoot("lock_biometric_" + tone);
  }
}

TEST_F(SecurityShots, TouchDialog) {
  AppState& s = make();
  run(s.load());
  SoftU2f token;
  token.touched = false;
  SoftUsbChannel channel(token);
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b);
    auto out = std::make_shared<bool>(false);
    detached([](QWidget* w, AppState* app, std::shared_ptr<bool> done) -> QCoro::Task<> {
      try {
        co_await SecurityKey::enroll(w, *app);
      } catch (...) {
      }
      *done = true;
    }(nav, &s, out));
    ASSERT_TRUE(waitUntil([&] { return root->findChild<Dialog*>("securityKeyDialog") != nullptr; }));
    processEvents(20ms);
    shoot(QString("touch_dialog_") + (b == Brightness::dark ? "dark" : "light"));
    QTest::mouseClick(root->findChild<Dialog*>("securityKeyDialog")->buttons()[0], Qt::LeftButton);
    clock.advance(250ms);
    ASSERT_TRUE(waitUntil([&] { return *out; }));
    closeLayers();
  }
}

TEST_F(SecurityShots, LinkDialogStates) {
  AppState& s = signedIn();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b);
    // Loading: the ticket answer is held back.
    server.fault("/api/v1/me/device-ticket", Response::stall(), 1);
    detached(link_device::showLinkDevice(nav, s));
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    shoot("link_loading_" + tone);
    server.releaseStalled(Response::error(500, "x"));
    closeLayers();

    detached(link_device::showLinkDevice(nav, s));
    LinkDeviceDialog* d = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      for (auto* c : root->findChildren<LinkDeviceDialog*>())
        if (!ModalLayer::of(c)->isClosing()) d = c;
      return d && d->state() == LinkDeviceDialog::State::showing;
    }));
    shoot("link_code_" + tone);
    // The code drawn on screen reads back as the link.
    for (int i = 0; i < 106; ++i) {
      clock.advance(1s);
      processEvents(2ms);
    }
    ASSERT_TRUE(waitUntil([&] { return d->secondsLeft() == 14; }));
    shoot("link_bar_red_" + tone);
    server.store().openSession(alice->id, "Tablet");
    clock.advance(1s);
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return d->linked(); }));
    clock.advance(500ms);
    shoot("link_linked_" + tone);
    closeLayers();

    server.fault("/api/v1/me/device-ticket", Response::error(404, "not found"), 1);
    detached(link_device::showLinkDevice(nav, s));
    ASSERT_TRUE(waitUntil([&] {
      for (auto* c : root->findChildren<LinkDeviceDialog*>())
        if (!ModalLayer::of(c)->isClosing() && c->state() == LinkDeviceDialog::State::error) return true;
      return false;
    }));
    shoot("link_error_" + tone);
    closeLayers();
  }
}

TEST_F(SecurityShots, ConfirmDialog) {
  AppState& s = make();
  run(s.load());
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b);
    const QString ticket = "T" + QString::number(int(b));
    server.store().tickets.insert(ticket, alice->id);
    detached(link_device::signInByLink(s, server.url(), ticket));
    ASSERT_TRUE(waitUntil([&] { return root->findChild<Dialog*>() != nullptr; }));
    shoot(QString("confirm_") + (b == Brightness::dark ? "dark" : "light"));
    QTest::mouseClick(root->findChild<Dialog*>()->buttons()[0], Qt::LeftButton);
    settle();
  }
}

TEST_F(SecurityShots, QrPage) {
  AppState& s = signedIn();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b);
    lk::User ann = *s.me();
    ann.login = "ann.bee";
    ann.displayName = "Ann Bee";
    ann.address = "ann.bee@srv.example";
    detached(qr::showQrPage(nav, s, ann));
    settle();
    shoot(QString("qr_page_") + (b == Brightness::dark ? "dark" : "light"));
  }
}

}  // namespace
}  // namespace lk::test
