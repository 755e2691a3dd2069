// Renders the chat info screen (a person with and without a photo, a secret
// chat with its key, a group as owner and as member, Saved Messages), its
// picker, rename and timer sheets, the shared media tabs and the viewer,
// light and dark, to PNGs under the build folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "base/i18n.h"
#include "common/picture_files.h"
#include "common/shots.h"
#include "communities/secret.h"
#include "core/state_support.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "server/search_routes.h"
#include "server/secret_routes.h"
#include "server/send_routes.h"
#include "settings/chat_info.h"
#include "settings/profile.h"
#include "settings/shots_frame.h"

namespace lk::test {
namespace {

using profile::ProfileKind;

// Each test seeds the test server's store, signs alice in, then goes through light and dark:
// frame() sets the window up, open() pushes a chat info page, and shoot() settles and saves a
// picture. Chats must be added before signedIn(), because that is where the client reads its chat
// list. Most shots are there to be looked at and assert nothing; only
// PageAndPickerTakeTheThemesColours compares pixels and picker state. Sheets and dialogs are
// started detached, since their tasks wait for an answer that the shot does not give.
class ChatInfoShots : public ShotsFrame {
 protected:
  // The search routes are installed as an argument of the chat info routes, so their shared data
  // exists before the routes that use it.
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    installSendRoutes(server);
    installChatInfoRoutes(server, installSearchRoutes(server));
    installSecretChatRoutes(server);
    server.installFileRoutes();
    carol = &server.store().addUser("carol", "secret", "Carol Vance");
    bob->bio = "Sails small boats on cold lakes.";
    bob->extra.insert("birthday", "1990-03-15");
    bob->extra.insert("address", "bob@larkspur.test");
  }
  // Hides the fixture's version and adds a read of the chat list, so a chat added to the store
  // afterwards needs another refreshChats() before it can be opened.
  AppState& signedIn() {
    AppState& s = StateFixture::signedIn();
    run(s.refreshChats());
    return s;
  }
  // The push is detached so the test goes on while the page is up. The result is null when the top
  // page is no ChatInfoScreen, and callers that use it straight away rely on the push having
  // landed.
  ChatInfoScreen* open(AppState& s, qint64 chatId) {
    detached(nav->push(widgets::macRoute([&s, chatId] { return new ChatInfoScreen(s, chatId); })));
    settle();
    settle();
    return qobject_cast<ChatInfoScreen*>(nav->top());
  }
  // Settles before saving, so that replies and animations under way are in the picture. The name
  // becomes the picture's name in one shared folder, which is why callers add the tone or look: a
  // repeated name would write over the earlier shot.
  void shoot(const QString& name) {
    settle();
    framePalette();
    processEvents(20ms);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), name);
  }
  // Different seeds give different scenes, so neighbouring tiles in a grid can be told apart.
  int picture(quint32 seed) {
    return server.store().addFile(encoded(scene(600, 600, seed), "JPG", 85), "p.jpg", "image/jpeg").id;
  }
  // The message is stored first and then changed in place through the reference, so this has to
  // run before the client fetches the chat's media. A duration of 0 is left out of the message
  // altogether.
  Message& media(int chatId, const QString& kind, const QJsonObject& file, qint64 duration = 0) {
    Message& m = server.store().addMessage(chatId, bob->id, "");
    m.kind = kind;
    m.extra.insert("file", file);
    if (duration) m.extra.insert("duration", duration);
    return m;
  }

  test::User* carol = nullptr;
};

TEST_F(ChatInfoShots, PeopleGroupsAndSaved) {
  Chat& plain = server.store().addChat("private", {alice->id, bob->id});
  Chat& group = server.store().addChat("group", {alice->id, bob->id, carol->id}, "Lake hikers");
  // The first id listed owns the group: alice leads "Lake hikers", bob leads "Book club", and so
  // alice sees this one as a plain member.
  Chat& member = server.store().addChat("group", {bob->id, alice->id, carol->id}, "Book club");
  Chat& saved = server.store().addChat("saved", {alice->id}, "Saved");
  // Set before signing in, so that the data the client first reads already shows her online.
  carol->online = true;
  AppState& s = signedIn();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, {600, 1100});
    open(s, plain.id);
    shoot("chat_info_person_" + tone);
    nav->pop();
    open(s, group.id);
    shoot("chat_info_group_owner_" + tone);
    ChatInfoScreen* screen = qobject_cast<ChatInfoScreen*>(nav->top());
    // Running this to its end would hang the test, since nobody answers the dialog.
    detached(screen->_rename());
    shoot("chat_info_rename_" + tone);
    nav->pop();
    // A new frame gives the next page a clean start; the timer sheet and the picker below are
    // likewise left open and not closed by hand.
    frame(b, {600, 1100});
    screen = open(s, group.id);
    detached(screen->_pickTtl());
    shoot("chat_info_timer_" + tone);
    frame(b, {600, 1100});
    screen = open(s, group.id);
    // The directory is filled by hand instead of being fetched. The tone is part of the login, so
    // the two rounds add "xalylight" and "xalydark" rather than the same login twice. Bob and
    // Carol are members already, which leaves Dan as the one to offer.
    s.directory = {lk::User::fromJson(bob->toJson()), lk::User::fromJson(carol->toJson()),
                   lk::User::fromJson(server.store().addUser("xaly" + tone, "x", "Dan Marsh").toJson())};
    detached(screen->_addMembers());
    shoot("chat_info_picker_" + tone);
    frame(b, {600, 1100});
    open(s, member.id);
    shoot("chat_info_group_member_" + tone);
    nav->pop();
    open(s, saved.id);
    shoot("chat_info_saved_" + tone);
  }
}

// The page shows its own colour around the action tiles and the cards; the
// member picker lies on its sheet, says when nobody is left to add, and a
// click on a row chooses its user.
TEST_F(ChatInfoShots, PageAndPickerTakeTheThemesColours) {
  Chat& group = server.store().addChat("group", {alice->id, bob->id, carol->id}, "Lake hikers");
  test::User& dan = server.store().addUser("xaly", "x", "Dan Marsh");
  AppState& s = signedIn();
  const lk::User bobUser = lk::User::fromJson(bob->toJson());
  const lk::User carolUser = lk::User::fromJson(carol->toJson());
  const lk::User danUser = lk::User::fromJson(dan.toJson());
  // A closing sheet plays its exit a while longer.
  const auto openPicker = [this]() -> PickUsers* {
    for (PickUsers* p : window()->findChildren<PickUsers*>())
      if (!still_shown::isClosed(p)) return p;
    // Null tells the caller that no picker is open, which is what the wait after the first close
    // polls for.
    return nullptr;
  };
  const WindowLook looks[] = {{"day wide", Brightness::light, kWideWindow},
                              {"day narrow", Brightness::light, {520, 780}},
                              {"night wide", Brightness::dark, kWideWindow},
                              {"night narrow", Brightness::dark, {520, 780}}};
  for (const WindowLook& look : looks) {
    SCOPED_TRACE(look.what);
    // The look's name becomes part of a file name: "day wide" gives "chat_info_tiles_day_wide".
    const QString tag = QString::fromLatin1(look.what).replace(' ', '_');
    frame(look.brightness, look.size);
    ChatInfoScreen* screen = open(s, group.id);
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 3; }));
    settle();
    const ChatColors& colours = ChatTheme::chat(screen);
    // Were the two colours equal, the pixel checks below could not tell a tile from the page.
    ASSERT_NE(colours.surface, colours.background);
    auto* mute = screen->findChild<InfoAction*>(QStringLiteral("action0"));
    ASSERT_NE(mute, nullptr);
    // One grab serves all the samples. mapTo() gives logical coordinates while pixelColor() takes
    // image pixels, so the samples are right at a device pixel ratio of 1.
    const QImage page = window()->grab().toImage();
    const auto at = [&](const QWidget* w, QPoint local) {
      return page.pixelColor(w->mapTo(window(), local));
    };
    // Beside the tile and under it the page; inside it the surface.
    EXPECT_EQ(at(mute, QPoint(mute->width() + 4, mute->height() / 2)), colours.background);
    EXPECT_EQ(at(mute, QPoint(mute->width() / 2, mute->height() + 6)), colours.background);
    // Six pixels in from the left edge, at half height, to read the tile's fill and not what is
    // drawn at its middle.
    EXPECT_EQ(at(mute, QPoint(6, mute->height() / 2)), colours.surface);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), "chat_info_tiles_" + tag);

    // Everybody is in already.
    s.directory = {bobUser, carolUser};
    // Both people in the directory are members, so filtering leaves no candidates and the note
    // takes the place of the rows.
    detached(screen->_addMembers());
    settle();
    PickUsers* picker = openPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->candidates().isEmpty());
    ASSERT_NE(picker->emptyNote(), nullptr);
    EXPECT_TRUE(picker->emptyNote()->isVisible());
    EXPECT_EQ(picker->emptyNote()->text(), i18n::tr(QStringLiteral("Nobody found")));
    const QColor sheet = ChatTheme::of(picker).components.sheetBackground;
    const QImage empty = window()->grab().toImage();
    // Sampled at half width, 40 pixels above the picker's lower edge, where the sheet must show
    // through instead of a background of the picker's own.
    EXPECT_EQ(empty.pixelColor(picker->mapTo(window(), QPoint(picker->width() / 2, picker->height() - 40))),
              sheet);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), "chat_info_picker_empty_" + tag);
    sheet::close(picker);
    settle();
    // The old picker has to count as closed first, or openPicker() could hand it back in place of
    // the next one.
    ASSERT_TRUE(waitUntil([&] { return !openPicker(); }));

    s.directory = {bobUser, danUser, carolUser};
    // Dan stands between two members in the directory, so he must be found by filtering and not by
    // his place.
    detached(screen->_addMembers());
    settle();
    picker = openPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->emptyNote(), nullptr);
    QWidget* row = picker->findChild<QWidget*>(QStringLiteral("pick%1").arg(dan.id));
    ASSERT_NE(row, nullptr);
    // A click through the window, unlike setChosen(), also tests that the row takes the mouse.
    EXPECT_TRUE(appWindow->click(row));
    settle();
    EXPECT_EQ(picker->chosen(), QList<qint64>{dan.id});
    EXPECT_TRUE(picker->addButton()->isEnabled());
    const QImage listed = window()->grab().toImage();
    EXPECT_EQ(listed.pixelColor(picker->mapTo(window(), QPoint(picker->width() / 2, picker->height() - 40))),
              sheet);
    saveShot(window(), QStringLiteral(LK_SETTINGS_SHOTS), "chat_info_picker_chosen_" + tag);
    sheet::close(picker);
    settle();
  }
}

TEST_F(ChatInfoShots, PhotoHeaderAndSecretKey) {
  Chat& plain = server.store().addChat("private", {alice->id, bob->id});
  // The picture and the custom_photo mark go in before signing in, so the first page opened
  // already has the photo header.
  bob->avatarFile = picture(3);
  bob->online = true;
  bob->extra.insert("custom_photo", true);
  bob->admin = true;
  AppState& s = signedIn();
  run(s.secrets().load());
  const lk::Chat secret = run(s.secrets().start(bob->id));
  // The secret chat was started after the sign-in read the list, so the list is read again before
  // its page is opened by id.
  run(s.refreshChats());

  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, {600, 1100});
    open(s, plain.id);
    shoot("chat_info_photo_" + tone);
    nav->pop();
    ChatInfoScreen* screen = open(s, secret.id);
    detached(screen->_showKey());
    shoot("chat_info_secret_key_" + tone);
  }
}

TEST_F(ChatInfoShots, SharedMediaTabsAndViewer) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  Chat& empty = server.store().addChat("group", {alice->id, bob->id}, "Quiet");
  for (quint32 seed = 1; seed <= 7; ++seed)
    media(chat.id, "photo", QJsonObject{{"id", picture(seed)}, {"name", "p.jpg"}, {"mime", "image/jpeg"}});
  // No bytes are stored under ids 900 to 905; these entries are there for their names, sizes and
  // durations.
  media(chat.id, "video", QJsonObject{{"id", 900}, {"name", "v.mp4"}, {"mime", "video/mp4"}}, 65000);
  // Without a duration, to show a video tile beside one that has it.
  media(chat.id, "video", QJsonObject{{"id", 901}, {"name", "w.mp4"}, {"mime", "video/mp4"}});
  media(chat.id, "file",
        QJsonObject{{"id", 902}, {"name", "report.pdf"}, {"mime", "application/pdf"}, {"size", 48213}});
  media(chat.id, "file",
        QJsonObject{{"id", 903}, {"name", "minutes.txt"}, {"mime", "text/plain"}, {"size", 912}});
  media(chat.id, "voice", QJsonObject{{"id", 904}, {"name", "v.ogg"}, {"mime", "audio/ogg"}}, 12000);
  media(chat.id, "round", QJsonObject{{"id", 905}, {"name", "r.mp4"}, {"mime", "video/mp4"}}, 8000);
  server.store().addMessage(chat.id, bob->id, "see https://www.example.org/a, then http://b.test/x");
  AppState& s = signedIn();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    frame(b, {600, 900});
    ChatInfoScreen* screen = open(s, chat.id);
    SharedMedia* browser = screen->sharedMedia();
    // Indexed by the number behind each ProfileKind, so the order here must follow that of the
    // enum or the shots get each other's names.
    const QString names[] = {"media", "files", "voice", "links"};
    for (ProfileKind k : profile::kKinds) {
      browser->select(k);
      settle();
      // The browser ends the page: show it at the top.
      browser->window()->findChild<QScrollArea*>()->ensureWidgetVisible(browser, 0, 0);
      const auto* bar = browser->tabBar();
      QScrollArea* area = browser->window()->findChild<QScrollArea*>();
      // The bar's position within the scrolled content, less 8 pixels of air, puts the tabs just
      // under the top edge. The scroll bar clamps the value if the page ends sooner.
      area->verticalScrollBar()->setValue(bar->mapTo(area->widget(), QPoint(0, 0)).y() - 8);
      shoot("shared_" + names[int(k)] + "_" + tone);
    }
    const int lake = picture(11);
    // The viewer is given a message built here, which the server does not hold; only its picture
    // was stored, as file lake.
    detached(nav->push(widgets::macRoute(
        [&s, &chat, lake] {
          lk::Message m;
          m.id = 1;
          m.chatId = chat.id;
          m.kind = "photo";
          FileRef f;
          f.id = lake;
          f.name = "lake.jpg";
          f.mime = "image/jpeg";
          m.file = f;
          return new ProfileViewer(s, m);
        },
        true)));
    shoot("shared_viewer_" + tone);
    nav->pop();
    // The first pop takes the viewer away, this one the chat info page beneath it.
    nav->pop();
    settle();
    // One failure only: it is spent on the media request made as the page opens, so the files tab
    // chosen later gets a real, empty answer.
    server.fault("/api/v1/chats/{id}/media", Response::error(500, "down"), 1, "GET");
    screen = open(s, empty.id);
    settle();
    QScrollBar* bar = screen->window()->findChild<QScrollArea*>()->verticalScrollBar();
    // The browser is the last thing on the page, so scrolling to the end brings it into view.
    bar->setValue(bar->maximum());
    shoot("shared_failed_" + tone);
    screen->sharedMedia()->select(ProfileKind::files);
    settle();
    shoot("shared_empty_" + tone);
    nav->pop();
  }
}

}  // namespace
}  // namespace lk::test
