// Renders the data (export running), sessions (with and without a current
// one), appearance (each theme tile chosen), language, server and folders
// pages and the folder editor (new and existing), light and dark, to PNGs
// under the build folder.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTest>

#include "common/shots.h"
#include "kit/sheet.h"
#include "server/chat_routes.h"
#include "settings/folders_page.h"
#include "settings/settings.h"
#include "settings/shots_frame.h"

namespace lk::test {
namespace {

// Fills the test server with enough for each page to have something to show: three chats, two
// folders and two further sessions for alice. The helpers build on each other: ready() signs in,
// host() puts a page into the current frame and shoot() saves the picture.
class DataPagesShots : public ShotsFrame {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    const test::Chat& team = server.store().addChat("group", {alice->id, bob->id}, "Design team");
    server.store().addMessage(team.id, bob->id, "Morning!");
    server.store().addChat("private", {alice->id, bob->id});
    server.store().addChat("saved", {alice->id});
    // The rules use both forms, a chat type and a single chat by id, so the folder editor has each
    // kind to draw.
    server.store().addFolder(alice->id,
                             QJsonObject{{"name", "Work"},
                                         {"icon", "work"},
                                         {"position", 0},
                                         {"rules", QJsonObject{{"types", QJsonArray{"groups"}},
                                                               {"include", QJsonArray{team.id}}}}});
    server.store().addFolder(alice->id,
                             QJsonObject{{"name", "Friends"},
                                         {"icon", "heart"},
                                         {"position", 1},
                                         {"rules", QJsonObject{{"types", QJsonArray{"private"}}}}});
    // Both sessions carry tokens other than alice's, so neither is marked as the current one.
    // Their times are relative to the fixture's clock, one hour and five days back.
    server.store().sessions[20] = test::Session{.id = 20,
                                                .userId = alice->id,
                                                .token = "t20",
                                                .device = "Pixel 8 (Android 14)",
                                                .ip = "192.168.1.20",
                                                .lastUsed = clock.now() - 3'600'000};
    server.store().sessions[21] = test::Session{.id = 21,
                                                .userId = alice->id,
                                                .token = "t21",
                                                .device = "Web Firefox",
                                                .ip = "10.4.0.7",
                                                .lastUsed = clock.now() - 5 * 86'400'000LL};
  }
  // The chats and folders are fetched for the signed-in account, so addAccount() has to come
  // first. Loading the folders here is what later allows s.folders.first().
  AppState& ready() {
    AppState& s = make();
    run(s.load());
    run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
    run(s.refreshChats());
    run(s.loadFolders());
    return s;
  }
  // Makes the page a child of nav->top() and stretches it over the whole of it, so frame() must
  // have set the size beforehand. The parent owns the page, and callers do not delete it.
  QWidget* host(AppState& s, SettingsPage page) {
    auto* detail = new SettingsDetail(s, page, false);
    detail->setParent(nav->top());
    detail->setGeometry(nav->top()->rect());
    detail->show();
    settle();
    return detail;
  }
  // The palette is applied after the page has settled, and the short event run lets the repaint
  // happen before the window is captured.
  void shoot(const QString& name) {
    settle();
    framePalette();
    processEvents(20ms);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), name);
  }
  static QString suffix(Brightness b) { return b == Brightness::dark ? "-dark" : "-light"; }
};

// Nothing is compared with stored images; the assertions only make sure that a page has reached
// the wanted state before it is captured. Each pass writes 11 pictures, so light and dark together
// give 22.
TEST_F(DataPagesShots, SixPagesAndTheEditor) {
  AppState& s = ready();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tail = suffix(b);

    frame(b, QSize(520, 900));
    QWidget* data = host(s, SettingsPage::data);
    // Armed before the click, so the export hangs on its first messages request and the page stays
    // in its running state for the picture.
    server.fault("/api/v1/chats/{id}/messages", Response::stall(), 1);
    // Only the visible row is clicked, since the search by name also returns hidden rows.
    for (Row2* r : data->findChildren<Row2*>("exportChats"))
      if (r->isVisible()) QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    shoot("data-exporting" + tail);
    // An error ends the export at once, where a valid answer would send it on to the next chat.
    // The held request must be gone before the second pass, which again waits for exactly one.
    server.releaseStalled(Response::error(500, "stopped"));
    settle();

    frame(b, QSize(520, 900));
    // Cleared first so that the wait below can be met only by this page's own load, not by a count
    // from earlier. The 3 are alice's own session and the two added in SetUp().
    s.sessionCount = 0;
    host(s, SettingsPage::sessions);
    ASSERT_TRUE(waitUntil([&] { return s.sessionCount == 3; }));
    shoot("sessions-current" + tail);
    // Replaces the route with one that omits the session holding alice's token, which leaves 2 and
    // none marked as current.
    server.route("GET", "/api/v1/sessions", [&](const Request&) {
      QJsonArray out;
      for (const auto& [id, session] : server.store().sessions)
        if (session.userId == alice->id && session.token != alice->token)
          out.append(QJsonObject{{"id", id},
                                 {"device", session.device},
                                 {"ip", session.ip},
                                 {"last_used", session.lastUsed},
                                 {"current", false}});
      return Response::json(out);
    });
    frame(b, QSize(520, 900));
    s.sessionCount = 0;
    host(s, SettingsPage::sessions);
    ASSERT_TRUE(waitUntil([&] { return s.sessionCount == 2; }));
    shoot("sessions-no-current" + tail);
    // Puts back a route that marks the session of the requesting token. Without it the second pass
    // would again get 2 sessions and its wait for 3 would fail.
    server.route("GET", "/api/v1/sessions", [&](const Request& r) {
      QJsonArray out;
      for (const auto& [id, session] : server.store().sessions)
        if (session.userId == alice->id)
          out.append(QJsonObject{{"id", id},
                                 {"device", session.device},
                                 {"ip", session.ip},
                                 {"last_used", session.lastUsed},
                                 {"current", session.token == r.token}});
      return Response::json(out);
    });

    // The stored mode decides which tile is chosen, while frame() and the file's tail follow the
    // brightness of the pass. The night tile in the light pass is saved as
    // "appearance-night-light".
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark, ThemeMode::system}) {
      InterfaceChange change;
      change.theme = mode;
      run(s.setPrefs(change));
      frame(b, QSize(520, 1180));
      host(s, SettingsPage::appearance);
      shoot(QString("appearance-%1")
                .arg(mode == ThemeMode::light  ? "day"
                     : mode == ThemeMode::dark ? "night"
                                               : "system") +
            tail);
    }

    frame(b, QSize(520, 900));
    host(s, SettingsPage::language);
    shoot("language" + tail);
    frame(b, QSize(520, 900));
    host(s, SettingsPage::server);
    shoot("server" + tail);
    frame(b, QSize(520, 900));
    QWidget* folders = host(s, SettingsPage::folders);
    shoot("folders" + tail);

    // Started without waiting, because the editor's task stays open as long as its sheet does.
    // Running it to its end here would leave no moment to take the picture. No folder is passed,
    // so it opens for a new one.
    detached(editFolder(folders, s, std::nullopt));
    settle();
    shoot("folder-new" + tail);
    // The sheet has to be closed before the next editor opens, or both would be in the window for
    // the following picture.
    for (BottomSheet* sheet : window()->findChildren<BottomSheet*>())
      sheet::close(sheet->content());
    settle();
    settle();
    // The same editor with an existing folder, so its fields are filled in from the first one
    // loaded in ready().
    detached(editFolder(folders, s, s.folders.first()));
    settle();
    shoot("folder-edit" + tail);
    // Closes the second editor too, so that the dark pass starts without a sheet from the light
    // one.
    for (BottomSheet* sheet : window()->findChildren<BottomSheet*>())
      sheet::close(sheet->content());
    settle();
  }
}

}  // namespace
}  // namespace lk::test
