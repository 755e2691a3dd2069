// Renders the sign-in screen narrow, wide, creating an account, at the second
// password step and with both banners, light and dark, to PNGs under the build folder.

#include <QImage>

#include "accounts/login_support.h"
#include "common/shots.h"

namespace lk::test {
namespace {

// Takes the sign-in page through five states in a light and a dark pass and saves a picture of
// each, ten in all. SetUp() loads the state and sets appShots before the test calls open(),
// because open() builds the AppWindow that shoot() saves from only when that flag is set. Each
// open() drops the earlier window and page, so typed text and banners don't carry over, while the
// server and alice settings made at the start hold for both passes.
class LoginShots : public LoginFixture {
 protected:
  void SetUp() override {
    LoginFixture::SetUp();
    run(state->load());
    appShots = true;
  }
  void shoot(const QString& name) {
    settle();
    appWindow->saveShot(QStringLiteral(LK_ACCOUNTS_SHOTS), name);
  }
  static constexpr int kNarrow = kNarrowWindow.width();
  static constexpr int kWide = kWideWindow.width();
  static constexpr int kHigh = kWideWindow.height();
};

TEST_F(LoginShots, EveryState) {
  alice->secondPassword = "moon";
  alice->hint = "the cat's name";
  server.store().info.name = "Larkspur Demo";
  server.store().info.registrationMode = "invite";
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    open("Sign in", {}, {}, kNarrow, kHigh, b);
    shoot("login_narrow_" + tone);

    open("Sign in", {}, {}, kWide, kHigh, b);
    setField(screen->_server, server.url());
    probe();
    shoot("login_wide_" + tone);

    // Goes on from the page just probed, so the invite mode is already known when the form
    // changes.
    screen->_switchMode();
    setField(screen->_login, "newbie");
    setField(screen->_displayName, "Nora Bright");
    setField(screen->_password, "pw");
    shoot("login_creating_" + tone);

    open("Sign in", {}, {}, kNarrow, kHigh, b);
    setField(screen->_server, server.url());
    probe();
    setField(screen->_login, "alice");
    setField(screen->_password, "secret");
    submit();
    shoot("login_two_step_" + tone);

    open("Sign in", {}, {}, kNarrow, kHigh, b);
    screen->_error = "Server is unreachable";
    screen->_notice = "Account created. The server administrator has to approve it before you can sign in.";
    // Set by hand with no attempt running, so nothing else would clear it before the next pass.
    screen->_busy = true;
    setField(screen->_server, "chat.example.org");
    shoot("login_banners_" + tone);
    screen->_busy = false;
  }
}

}  // namespace
}  // namespace lk::test
