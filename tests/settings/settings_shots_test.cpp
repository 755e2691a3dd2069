// Renders the settings index (full, searching, nothing found, two accounts),
// its dialogs, the host in the pane and pushed, the profile view with and
// without a picture and the editor with its sheets, light and dark, to PNGs
// under the build folder.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTest>

#include "core/state_support.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/send_routes.h"
#include "settings/settings.h"
#include "settings/settings_profile.h"
#include "settings/shots_frame.h"

namespace lk::test {
namespace {

// Draws settings screens into windows of a fixed size and theme and saves each as a PNG. A test
// calls signedIn first, because frame builds the app's window only once a state exists; frame then
// replaces the window, index or a pushed route fills it, and shoot settles and saves. Pointers to
// widgets from one frame call dangle after the next, so each pass fetches its own. Account and
// profile changes outlive the window, which is why the shots that need them come last in each
// test.
constexpr int kSidebar = 360;

class SettingsShots : public ShotsFrame {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    send = installSendRoutes(server);
    server.installFileRoutes();
    // The literal tags let a shot show whether the bio is drawn as plain text or read as markup.
    alice->bio = "Painter of <b>small</b> boats.";
    alice->extra.insert("birthday", "1990-03-15");
    alice->extra.insert("name_color", 2);
  }
  // The index at the left and, when given, the host in the pane beside it.
  SettingsList* index(AppState& s, SettingsDetail* host = nullptr) {
    auto* page = nav->top();
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* list = new SettingsList(s, host ? std::optional(host->page()) : std::nullopt, {}, {});
    // Alone, the list fills the window; beside a host it keeps 360, leaving 820 of an 1180 wide
    // window to the host's stretch.
    list->setFixedWidth(host ? kSidebar : window()->width());
    row->addWidget(list);
    if (host) row->addWidget(host, 1);
    settle();
    return list;
  }
  // The ASSERT here returns from shoot only, so a failed directory marks the test failed but its
  // later shots still run.
  void shoot(const QString& name) {
    settle();
    framePalette();
    processEvents(20ms);
    const QString dir = QStringLiteral(LK_SETTINGS_SHOTS);
    ASSERT_TRUE(QDir().mkpath(dir));
    saveShot(window(), dir + "/" + name + ".png");
  }

  std::shared_ptr<SendData> send;
};

TEST_F(SettingsShots, IndexAndDialogs) {
  AppState& s = signedIn();
  s.sessionCount = 3;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, {420, 1100});
    SettingsList* list = index(s);
    shoot("index_full_" + tone);
    QTest::keyClicks(list->searchField(), "sound");
    shoot("index_search_" + tone);
    // With the old text selected, typing replaces it; otherwise the search would be "soundzzz".
    list->searchField()->selectAll();
    QTest::keyClicks(list->searchField(), "zzz");
    shoot("index_nothing_" + tone);
    list->searchField()->clear();
    // Clearing from code does not emit textEdited, while a typed space does.
    QTest::keyClicks(list->searchField(), " ");
    // Detached rather than run, since the dialog has to stay open while it is shot.
    detached(settings::_pickNameColor(list, s));
    shoot("dialog_name_colour_" + tone);
    // Closed and settled before the next dialog opens, so that the two don't share a picture.
    for (Dialog* d : window()->findChildren<Dialog*>())
      d->close();
    settle();
    detached(settings::confirmLogout(list, s));
    shoot("dialog_sign_out_" + tone);
    for (Dialog* d : window()->findChildren<Dialog*>())
      d->close();
    settle();
  }
  // Added after the first loop, whose shots therefore show one account.
  run(s.addAccount(server.url(), bob->token, lk::User::fromJson(bob->toJson()), "Test Server"));
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, {420, 700});
    index(s);
    shoot(QString("index_two_accounts_") + (b == Brightness::dark ? "dark" : "light"));
  }
}

TEST_F(SettingsShots, HostAndProfile) {
  AppState& s = signedIn();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, {1180, 780});
    auto* host = new SettingsDetail(s, SettingsPage::profile, false);
    index(s, host);
    shoot("host_pane_profile_" + tone);
    host->_go();
    shoot("host_pane_editor_" + tone);

    frame(b, {600, 780});
    detached(nav->push(
        widgets::macRoute([&s] { return new SettingsDetail(s, SettingsPage::editProfile, true); })));
    settle();
    auto* editor = nav->top()->findChild<EditProfilePage*>();
    ASSERT_TRUE(editor);
    shoot("host_pushed_editor_" + tone);
    detached(settings::_avatarSheet(editor, true));
    shoot("editor_photo_sheet_" + tone);
    // The photo sheet goes first, or it would still be there in the birthday shot.
    for (auto* l : window()->findChildren<ModalLayer*>())
      l->close();
    settle();
    detached(editor->_pickBirthday());
    shoot("editor_birthday_wheel_" + tone);
    for (auto* l : window()->findChildren<ModalLayer*>())
      l->close();
    settle();
  }
  // The view with a picture.
  QImage face(256, 256, QImage::Format_RGB32);
  // The literal doesn't fit an int, so it is unsigned and selects QColor's QRgb constructor.
  face.fill(QColor(0xFF3B82F6));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  face.save(&buffer, "PNG");
  const int file = server.store().addFile(png, "face.png").id;
  // Run to its end before the pages are built, so they start with the picture set.
  run(s.updateProfile(ProfileChange{.avatarFile = file}));
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, {600, 780});
    detached(
        nav->push(widgets::macRoute([&s] { return new SettingsDetail(s, SettingsPage::profile, true); })));
    shoot(QString("profile_picture_") + (b == Brightness::dark ? "dark" : "light"));
  }
}

}  // namespace
}  // namespace lk::test
