// Renders the cloud password page (off and on), the account password page and
// the passkeys page, light and dark, to PNGs under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>

#include "base/crypto.h"
#include "common/shots.h"
#include "communities/passkeys.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/auth_routes.h"
#include "server/security_routes.h"
#include "settings/security_pages.h"
#include "settings/shots_frame.h"

namespace lk::test {
namespace {

// Saves pictures of the security pages from one signed-in AppState, going through the same
// sequence for each brightness: build the frame, push a page, wait for its load, shoot and pop.
// The on and off forms of the cloud password page come from changing alice's record on the server
// between pushes, as a page reads it when it loads. The assertions only make sure that pages have
// loaded; no picture is compared here.
class SecurityPageShots : public ShotsFrame {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    auth = installAuthRoutes(server);
    security = installSecurityRoutes(server);
  }

  void frame(Brightness b) { ShotsFrame::frame(b, QSize(460, 820)); }
  QWidget* push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    return nav->top();
  }
  // Settles first so the push has finished, then sets the palette and runs events once more before
  // the window is saved.
  void shoot(const QString& name) {
    settle();
    framePalette();
    processEvents(20ms);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), name);
  }

  std::shared_ptr<AuthData> auth;
  std::shared_ptr<SecurityData> security;
};

TEST_F(SecurityPageShots, ThreePages) {
  AppState& s = make();
  run(s.load());
  run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
  auth->passkeys[3] = ServerPasskey{3, alice->id, "Work laptop", QByteArray(32, 'p'), 1'690'000'000'000};
  auth->passkeys[4] =
      ServerPasskey{4, alice->id, "Larkspur for macOS (studio)", QByteArray(32, 'q'), 1'700'000'000'000};
  // Same server and id as key 4 above, so that row counts as this device's and key 3 does not.
  const LocalPasskey mine{s.account->server, "alice", 4,
                          QString::fromLatin1(crypto::toBase64(QByteArray(32, 's')))};
  run(s.secretWrite(Passkeys::kSecretKey,
                    QString::fromUtf8(QJsonDocument(QJsonArray{mine.toJson()}).toJson())));
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b);
    // Needed on the second pass, where the first has left "moon" set.
    alice->secondPassword.clear();
    auto* off = qobject_cast<TwoStepPage*>(push([&] { return new TwoStepPage(s); }));
    ASSERT_TRUE(waitUntil([&] { return off->loaded(); }));
    off->newInput()->setText("secret");
    shoot("two_step_off_" + tone);
    nav->pop();
    settle();
    alice->secondPassword = "moon";
    alice->hint = "the cat's name";
    // A new page, because the earlier one loaded before the password was set.
    auto* on = qobject_cast<TwoStepPage*>(push([&] { return new TwoStepPage(s); }));
    ASSERT_TRUE(waitUntil([&] { return on->loaded(); }));
    shoot("two_step_on_" + tone);
    nav->pop();
    settle();
    // This page has no load to wait for; the settle in shoot() is enough.
    push([&] { return new PasswordPage(s, false); });
    shoot("password_" + tone);
    nav->pop();
    settle();
    auto* keys = qobject_cast<PasskeysPage*>(push([&] { return new PasskeysPage(s); }));
    ASSERT_TRUE(waitUntil([&] { return keys->loaded(); }));
    shoot("passkeys_" + tone);
    nav->pop();
    settle();
  }
}

}  // namespace
}  // namespace lk::test
