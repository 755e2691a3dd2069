// Renders the general, call-device, notification and privacy pages with their
// dialogs and sheets, light and dark, to PNGs under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "../calls/fake_engine.h"
#include "base/platform.h"
#include "common/shots.h"
#include "communities/lock.h"
#include "core/notify.h"
#include "core/state_support.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/chat_info_routes.h"
#include "server/privacy_routes.h"
#include "server/search_routes.h"
#include "server/security_routes.h"
#include "settings/general_page.h"
#include "settings/notifications_page.h"
#include "settings/privacy_page.h"
#include "settings/settings.h"
#include "settings/shots_frame.h"
#include "shared/settings_rows.h"

namespace lk::test {
namespace {

// Walks the settings pages through their states and saves a picture of each; the assertions mostly
// make sure that the wanted state is on screen first. The fake engine and this service give fixed
// devices and permissions, and server faults bring up the loading, failed and busy states. In a
// test, frame prepares one brightness, host or push opens a page, shoot saves it, and closeLayer
// and back undo what was opened. State and server carry over from the light pass to the dark one,
// so a pass has to leave them as it found them.
class ShotService : public NotificationService {
 public:
  std::optional<NotifyPermission> answer;
  QCoro::Task<bool> initialize() override { co_return true; }
  QCoro::Task<> show(LocalNotification) override { co_return; }
  QCoro::Task<> cancel(qint64) override { co_return; }
  QCoro::Task<> requestPermission() override { co_return; }
  QCoro::Task<std::optional<NotifyPermission>> permissions() override { co_return answer; }
};

class PagesShots : public ShotsFrame {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // Comes first because the chat info and privacy routes work on this same data; a block added
    // to it is seen by them too.
    moderation = installSearchRoutes(server);
    installChatInfoRoutes(server, moderation);
    privacy = installPrivacyRoutes(server, moderation);
    installSecurityRoutes(server);
    server.routeAuthed("GET", "/api/v1/me/passkeys", [](const Request&, test::User&) {
      return Response::json(QJsonArray{1, 2});
    });
    carol = &server.store().addUser("carol", "secret", "Carol Vance");
    general_page::setEngine(&engine);
    notify_service::install(&service);
    // The tests provoke failures on purpose, so errors that end up in the global handler are
    // dropped here.
    setUncaughtHandler([](std::exception_ptr) {});
    // Two entries are edge cases for the layout: an input without a label, and a camera whose name
    // is 300 wide letters followed by a second line.
    engine.devices = {{"alsa_input.usb-Blue", "audioinput", "Blue Yeti Stereo Microphone"},
                      {"alsa_input.pci-0000", "audioinput", ""},
                      {"/dev/video0", "videoinput", "Integrated Camera"},
                      {"/dev/video2", "videoinput", QString(300, QChar('W')) + "\nsecond line"},
                      {"alsa_output.pci-0000", "audiooutput", "Built-in Audio Analog Stereo"}};
  }
  void TearDown() override {
    // The base goes first, so the engine and the service stay installed until it is done. They are
    // members of this fixture, so the global pointers must be cleared before it is destroyed.
    ShotsFrame::TearDown();
    general_page::setEngine(nullptr);
    notify_service::install(nullptr);
    setUncaughtHandler({});
  }
  QWidget* push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    return nav->top();
  }
  QWidget* host(AppState& s, SettingsPage page) {
    return push([&s, page] { return new SettingsDetail(s, page, true); });
  }
  void shoot(const QString& name) {
    settle();
    framePalette();
    // A second round of events after framePalette, so that what it changed can take effect before
    // the picture is saved.
    processEvents(20ms);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), name);
  }
  template <typename W = QWidget>
  W* find(const QString& name) const {
    // Takes visible widgets only, since pages lower in the navigator are still children of the
    // window and can use the same names. Null when none shows, which lets a test wait on the
    // result.
    for (W* w : window()->findChildren<W*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  template <typename L>
  L* shown() const {
    for (L* l : window()->findChildren<L*>())
      if (!still_shown::isClosed(l) && l->isVisible()) return l;
    return nullptr;
  }
  void tap(QWidget* w) {
    // A failed ASSERT leaves only this helper: the test is marked as failed but goes on after the
    // tap.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  void back() {
    nav->pop();
    settle();
  }
  void closeLayer() {
    // Does nothing but settle when no layer is open, so it can't close a page by mistake.
    if (ModalLayer* l = shown<ModalLayer>()) l->close();
    settle();
  }

  std::shared_ptr<SearchData> moderation;
  std::shared_ptr<PrivacyData> privacy;
  test::User* carol = nullptr;
  FakeEngine engine;
  ShotService service;
};

TEST_F(PagesShots, GeneralAndDevices) {
  AppState& s = signedIn();
  run(s.setPref("call.mic", QStringLiteral("alsa_input.usb-Blue")));
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, QSize(520, 1240));
    host(s, SettingsPage::general);
    shoot("general_" + tone);
    tap(find<Row2>("shortcutsRow"));
    shoot("general_shortcuts_" + tone);
    closeLayer();
    tap(find<Row2>("devicesRow"));
    settle();
    ASSERT_TRUE(waitUntil([&] { return find("section:audiooutput") != nullptr; }));
    shoot("devices_" + tone);
    // Two pops, because the devices page was opened from the general page and both are on the
    // stack.
    back();
    back();
    // Set before the push, as the page asks for the devices when it opens, and cleared before the
    // dark pass, which needs the list again.
    engine.failDevices = true;
    push([&s] { return new DevicesPage(s); });
    shoot("devices_none_" + tone);
    engine.failDevices = false;
    back();
  }
}

TEST_F(PagesShots, Notifications) {
  AppState& s = signedIn();
  run(s.notifier().init());
  const std::pair<const char*, NotifyPermission> cards[] = {{"off", {false, false}},
                                                            {"nosound", {true, false}}};
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, QSize(520, 1700));
    for (const auto& [name, answer] : cards) {
      // Set before the page opens, so that its question to the service gets this answer.
      service.answer = answer;
      host(s, SettingsPage::notifications);
      ASSERT_TRUE(waitUntil([&] { return find("SystemNotifications") != nullptr; }));
      shoot(QStringLiteral("notifications_%1_").arg(QLatin1String(name)) + tone);
      back();
    }
    service.answer = NotifyPermission{true, true};
    host(s, SettingsPage::notifications);
    shoot("notifications_allowed_" + tone);
    back();
  }
}

TEST_F(PagesShots, PrivacyStatesDialogsAndBlockedUsers) {
  AppState& s = signedIn();
  s.directory = {lk::User::fromJson(bob->toJson()), lk::User::fromJson(carol->toJson())};
  // Alice has blocked Bob, which gives the blocked page further down a row with an unblock button
  // to wait for.
  moderation->blocks << QPair<int, int>{alice->id, bob->id};
  privacy->byUser[alice->id].rules = QJsonObject{{"calls", "nobody"}, {"groups", "chats"}};
  privacy->byUser[alice->id].autoDelete = 86400;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, QSize(520, 1500));
    run(s.setPref("passcode", QString()));

    // The stalled request keeps the page in its loading state for as long as the shot takes.
    server.fault("/api/v1/me/privacy", Response::stall(), 1, "GET");
    host(s, SettingsPage::privacy);
    shoot("privacy_loading_" + tone);
    back();
    // Answered only once the page is gone: the request must not stay open, or the count of stalled
    // requests awaited further down would be off.
    server.releaseStalled(Response::error(500, "gone"));
    server.clearFaults();

    // This fault is used up by one load, so the next page gets a real answer without a call to
    // clearFaults.
    server.fault("/api/v1/me/privacy", Response::error(500, "the database is down"), 1, "GET");
    host(s, SettingsPage::privacy);
    ASSERT_TRUE(waitUntil([&] { return find("tryAgain") != nullptr; }));
    shoot("privacy_failed_" + tone);
    back();

    run(s.setPref("passcode", lock::makeVerifier("1234")));
    host(s, SettingsPage::privacy);
    ASSERT_TRUE(waitUntil([&] { return find("rule:calls") != nullptr; }));
    shoot("privacy_loaded_" + tone);

    tap(find<Row2>("rule:calls"));
    shoot("privacy_rule_sheet_" + tone);
    closeLayer();
    tap(find<Row2>("autoDeleteRow"));
    shoot("privacy_autodelete_sheet_" + tone);
    closeLayer();
    tap(find<Row2>("deleteRow"));
    settle();
    auto* d = shown<Dialog>();
    ASSERT_NE(d, nullptr);
    d->findChild<QLineEdit*>("deletePassword")->setText("wrong");
    tap(d->buttons()[1]);
    // A wrong password leaves the dialog open with its error, so the same dialog takes the second
    // attempt.
    ASSERT_TRUE(waitUntil([&] { return find("deleteError") != nullptr; }));
    shoot("privacy_delete_failed_" + tone);
    server.fault("/api/v1/me/delete", Response::stall(), 1, "POST");
    tap(d->buttons()[1]);
    // The count shows that the request has reached the server and is held there, so the dialog is
    // still waiting when the shot is taken.
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    shoot("privacy_delete_busy_" + tone);
    // Released with a refusal: a success would delete the account that the remaining steps and the
    // dark pass still need.
    server.releaseStalled(Response::error(403, "wrong password"));
    server.clearFaults();
    settle();
    tap(d->buttons()[0]);
    settle();
    back();
    // Emptied again, so that the passcode row opens the dialog as it looks with no passcode set.
    run(s.setPref("passcode", QString()));
    host(s, SettingsPage::privacy);
    ASSERT_TRUE(waitUntil([&] { return find("passcodeRow") != nullptr; }));
    tap(find<Row2>("passcodeRow"));
    settle();
    find<QLineEdit>("dialogField")->setText("1234");
    shoot("privacy_passcode_" + tone);
    closeLayer();
    back();

    push([&s] { return new BlockedPage(s); });
    ASSERT_TRUE(waitUntil([&] { return find("unblock") != nullptr; }));
    shoot("blocked_" + tone);
    tap(find<QPushButton>("blockAction"));
    shoot("blocked_sheet_" + tone);
    // Closed without confirming, so Bob is still blocked when the dark pass opens this page.
    closeLayer();
    back();
  }
}

}  // namespace
}  // namespace lk::test
