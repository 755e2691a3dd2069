// Renders the lock screen, the security-key touch dialog, the link dialog in
// each state, the sign-in confirmation and the contact QR page, light and
// dark, narrow and wide, in the app's window, to PNGs under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "common/app_window.h"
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

// Puts the app's window on a prepared state, drives a flow to a chosen point and saves a picture
// there. The tests loop over two sizes and two brightnesses: frame() builds a fresh window, most
// flows start as detached coroutines, waitUntil() watches for their widgets, and shoot() lets
// things settle before saving. Timed steps follow the fixture's clock, which the tests and
// settle() advance by hand. The state must exist before frame(), which dereferences it.
class SecurityShots : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    security = installSecurityRoutes(server);
    device_owner::install(&owner);
    owner.answer = OwnerCheck::refused;
  }
  // The navigator callback goes first because it reaches into appWindow through window(). The
  // window goes before the fake owner is uninstalled and before the base fixture is torn down,
  // since it was built on that fixture's state.
  void TearDown() override {
    link_device::setNavigator({});
    appWindow.reset();
    device_owner::install(nullptr);
    StateFixture::TearDown();
  }

  // The app's window on the state, in the theme, with an empty page on top
  // (or the root's own screen, when bare).
  void frame(Brightness b, QSize size = kNarrowWindow, bool bare = false) {
    // Destroys the old window before building the next; a plain assignment would construct the
    // second one while the first still lived on the same state.
    appWindow.reset();
    appWindow =
        std::make_unique<AppWindow>(*state, size, [this](std::chrono::milliseconds d) { clock.advance(d); });
    appWindow->setTheme(b);
    if (!bare) appWindow->show(new QWidget);
    nav = appWindow->navigator();
    QApplication::setActiveWindow(window());
    // The callback asks window() at the time of the call, so it finds the current window even
    // after frame() has replaced it.
    link_device::setNavigator([this] { return window(); });
    settle();
  }
  QWidget* window() const { return appWindow->widget(); }

  // Moves the clock 800 ms in eight steps and handles events after each, so work started by one
  // step can run in a later one. That time also counts towards countdowns on screen.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }

  void shoot(const QString& name) {
    settle();
    processEvents(20ms);
    appWindow->saveShot(QStringLiteral(LK_COMMUNITIES_SHOTS), name);
  }

  void closeLayers() {
    for (ModalLayer* l : window()->findChildren<ModalLayer*>())
      l->close();
    settle();
  }

  static QString suffix(QSize size, Brightness b) {
    return QString(size == kWideWindow ? "wide_" : "") + (b == Brightness::dark ? "dark" : "light");
  }

  // The account is stored before make() and loading, so the state comes up signed in as alice;
  // locked is cleared so that tests start on the open app.
  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    return s;
  }

  FakeDeviceOwner owner;
  std::shared_ptr<SecurityData> security;
  std::unique_ptr<AppWindow> appWindow;
  Navigator* nav = nullptr;
};

TEST_F(SecurityShots, LockScreen) {
  // The app locks only an account.
  AppState& s = signedIn();
  run(s.setPref(prefs::passcode.name, lock::makeVerifier("1234")));
  // The root's own lock screen, as the locked app shows it.
  const auto lockShown = [&] {
    for (auto* l : window()->findChildren<LockScreen*>())
      if (l->isVisible()) return l;
    return static_cast<LockScreen*>(nullptr);
  };
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = suffix(size, b);
    // The pass before left this preference on, so it is put back before the plain lock screen is
    // drawn.
    run(s.setPref(lock::kBiometricPref, false));
    s.locked = true;
    frame(b, size, true);
    auto* lock = lockShown();
    ASSERT_TRUE(lock);
    QTest::keyClicks(lock->field(), "12");
    shoot("lock_" + tone);
    lock->field()->setText("9999");
    // The passcode is 1234, so 9999 fails; the check can outlive the call, hence the wait before
    // the shot.
    lock->_try();
    ASSERT_TRUE(waitUntil([&] { return !lock->checking(); }));
    QTest::keyClicks(lock->field(), "1");
    shoot("lock_wrong_" + tone);
    run(s.setPref(lock::kBiometricPref, true));
    frame(b, size, true);
    ASSERT_TRUE(lockShown());
    shoot("lock_biometric_" + tone);
  }
}

TEST_F(SecurityShots, TouchDialog) {
  AppState& s = make();
  run(s.load());
  SoftU2f token;
  // An untouched key keeps enroll() waiting, which holds the dialog open for the picture.
  token.touched = false;
  SoftUsbChannel channel(token);
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, size);
    auto out = std::make_shared<bool>(false);
    // The lambda captures nothing: its arguments are copied into the coroutine's frame, whereas
    // captures would dangle once this temporary lambda is gone. The shared flag is set after a
    // normal return and after an exception alike.
    detached([](QWidget* w, AppState* app, std::shared_ptr<bool> done) -> QCoro::Task<> {
      try {
        co_await SecurityKey::enroll(w, *app);
      } catch (...) {
      }
      *done = true;
    }(nav, &s, out));
    ASSERT_TRUE(waitUntil([&] { return window()->findChild<Dialog*>("securityKeyDialog") != nullptr; }));
    processEvents(20ms);
    shoot(QString("touch_dialog_") + suffix(size, b));
    appWindow->click(window()->findChild<Dialog*>("securityKeyDialog")->buttons()[0]);
    clock.advance(250ms);
    // The coroutine has to end before the next frame() destroys the window its dialog belongs to.
    ASSERT_TRUE(waitUntil([&] { return *out; }));
    closeLayers();
  }
}

TEST_F(SecurityShots, LinkDialogStates) {
  AppState& s = signedIn();
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = suffix(size, b);
    frame(b, size);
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
      for (auto* c : window()->findChildren<LinkDeviceDialog*>())
        if (!ModalLayer::of(c)->isClosing()) d = c;
      return d && d->state() == LinkDeviceDialog::State::showing;
    }));
    shoot("link_code_" + tone);
    // The code drawn on screen reads back as the link.
    for (int i = 0; i < 106; ++i) {
      // One-second steps let the dialog's timers run along the way; the 106 s here come on top of
      // the 0.8 s spent in shoot(), and 14 s should be left.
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
      for (auto* c : window()->findChildren<LinkDeviceDialog*>())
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
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, size);
    // Brightness and width make the ticket different in each pass, so one already used is not
    // offered again.
    const QString ticket = "T" + QString::number(int(b)) + QString::number(size.width());
    server.store().tickets.insert(ticket, alice->id);
    detached(link_device::signInByLink(s, server.url(), ticket));
    ASSERT_TRUE(waitUntil([&] { return window()->findChild<Dialog*>() != nullptr; }));
    shoot(QString("confirm_") + suffix(size, b));
    appWindow->click(window()->findChild<Dialog*>()->buttons()[0]);
    settle();
  }
}

TEST_F(SecurityShots, QrPage) {
  AppState& s = signedIn();
  for (const QSize size : {kNarrowWindow, kWideWindow})
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, size);
    lk::User ann = *s.me();
    ann.login = "ann.bee";
    ann.displayName = "Ann Bee";
    ann.address = "ann.bee@srv.example";
    detached(qr::showQrPage(nav, s, ann));
    settle();
    shoot(QString("qr_page_") + suffix(size, b));
  }
}

}  // namespace
}  // namespace lk::test
