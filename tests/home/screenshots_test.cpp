// Renders the chats section with every row state, light and dark, wide and
// narrow, in the app's window, to PNGs under the build folder: narrow as the
// page the narrow window shows, wide as the home's own sidebar.

#include "common/shots.h"
#include "home/folder_tabs.h"
#include "home/home.h"
#include "home/sidebar.h"
#include "home/section_support.h"

namespace lk::test {
namespace {

// Draws the chats section full of differing rows and saves each view as a picture, in both themes.
// seed() fills the server's store, lets the app fetch it and then adds states that live in the app
// alone. showIn() puts up either the home with its sidebar or the section as a page, and shown()
// returns whichever is up, going by the home pointer. shoot() lets animations finish before it
// saves.
class SectionShots : public SectionFixture {
 protected:
  void seed() {
    Store& store = server.store();
    const qint64 now = clk.now();
    store.user(bob)->online = true;
    const int saved = addChat("saved", {alice});
    say(saved, alice, "Notes to self", now - 60'000);
    viewerKeys(saved).insert("pinned", true);
    const int pinned = addChat("group", {alice, bob, carol}, "Design team");
    say(pinned, carol, "Carol Ray sent the new mockups over", now - 120'000);
    viewerKeys(pinned).insert("pinned", true);
    viewerKeys(pinned).insert("pin_order", 1);
    const int unread = addChat("private", {alice, bob});
    say(unread, bob, "Are we still on for lunch tomorrow? I booked the place by the river.", now - 30'000);
    viewerKeys(unread).insert("unread", 3);
    // The title looks like markup, so the picture shows whether it is drawn as plain text.
    const int read = addChat("group", {alice, carol}, "<img src=x>");
    const int mine = say(read, alice, "Sent the report", now - 3'600'000);
    // The peer has read up to the viewer's own last message, which puts that message in its read
    // state.
    viewerKeys(read).insert("peer_read", mine);
    const int channel = addChat("group", {alice, bob}, "Release notes");
    store.chat(channel)->extra.insert("broadcast", true);
    Message& voice = store.addMessage(channel, bob, "");
    voice.kind = "voice";
    voice.createdAt = now - 86'400'000;
    voice.extra.insert("duration", 65'000);
    viewerKeys(channel).insert("muted", true);
    viewerKeys(channel).insert("unread", 250);
    const int marked = addChat("private", {alice, carol});
    say(marked, carol, "ok 👍", now - 2 * 86'400'000);
    viewerKeys(marked).insert("marked_unread", true);
    viewerKeys(marked).insert("silent", true);
    // A long right-to-left title, to show how the row cuts and aligns it.
    const int pending = addChat("group", {alice, bob}, QString("שלום עולם ").repeated(6));
    say(pending, alice, "first", now - 5 * 86'400'000);
    const int longTitle = addChat("group", {alice, bob}, QString("A very long group title ").repeated(4));
    Message& file = store.addMessage(longTitle, bob, "");
    file.kind = "file";
    file.createdAt = now - 9 * 86'400'000;
    file.extra.insert("file", QJsonObject{{"id", 1}, {"name", "budget-2024-final.xlsx"}, {"size", 10}});
    for (int i = 0; i < 3; ++i) {
      const int a = addChat("private", {alice, carol});
      say(a, carol, "archived " + QString::number(i), now - 10 * 86'400'000);
      viewerKeys(a).insert("archived", true);
      // The archived chats get 0, 2 and 4 unread, so one of the three has no count.
      viewerKeys(a).insert("unread", i * 2);
    }
    store.addFolder(alice,
                    QJsonObject{{"name", "Groups"}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
    store.addFolder(
        alice, QJsonObject{{"name", "Private"}, {"rules", QJsonObject{{"types", QJsonArray{"private"}}}}});
    // The app's chats exist only after this fetch. The local changes below look them up by id and
    // would find nothing earlier.
    run(app->loadFolders());
    run(app->refreshChats());
    // The users are copied from the store by hand so that the app knows bob as online.
    app->users.insert(bob, lk::User::fromJson(store.user(bob)->toJson()));
    app->users.insert(carol, lk::User::fromJson(store.user(carol)->toJson()));
    // Local states: typing, a draft, a pending and a failed copy.
    app->typing[unread].insert(bob, clk.now());
    drafted = marked;
    run(app->saveDraft(marked, "don't forget\nthe tickets", false));
    if (lk::Chat* c = app->chatById(pending)) {
      lk::Message m = pendingCopy(pending, "on its way");
      c->lastMessage = m;
    }
    if (lk::Chat* c = app->chatById(longTitle)) {
      // Replaces the last message in the app's copy only. The copy starts out as pending, so that
      // flag is cleared before the failed one is set.
      lk::Message m = pendingCopy(longTitle, "could not send");
      m.pending = false;
      m.failed = true;
      c->lastMessage = m;
    }
    openId = pinned;
  }

  void SetUp() override {
    SectionFixture::SetUp();
    // Set after the fixture's own set-up and before a test shows its first window.
    appShots = true;
  }

  // Wide: the home's own chats section in its sidebar, in a wide window;
  // narrow: the section as the narrow window's page.
  void showIn(bool wide, Brightness b) {
    // Cleared first, because shown() falls back to the page's section only when this is null, and
    // the old home does not outlive its window.
    home = nullptr;
    if (!wide) {
      show(false, kNarrowWindow.width(), kNarrowWindow.height(), b);
      return;
    }
    // The section and the window from the last round go before the new window is made, the section
    // ahead of the window that showed it.
    section.reset();
    appWindow.reset();
    app->loaded = true;
    app->locked = false;
    // The window gets a function that moves the test clock, so its waiting costs no real time.
    appWindow = std::make_unique<AppWindow>(*app, kWideWindow, [this](std::chrono::milliseconds d) { clk.advance(d); });
    appWindow->setTheme(b);
    home = appWindow->widget()->findChild<HomeScreen*>();
    ASSERT_TRUE(home && home->sidebar()->chats());
    // Waits for the first rows, moving the clock 50 ms each try. With no chats loaded there are no
    // rows to wait for, so that case passes at once.
    ASSERT_TRUE(waitUntil([&] {
      clk.advance(50ms);
      return home->sidebar()->chats()->list()->realisedCount() > 0 || !app->chatsLoaded;
    }));
  }
  // The section shown: the home's, or the page's.
  ChatsSection* shown() const { return home ? home->sidebar()->chats() : section.get(); }

  void shoot(const QString& name) {
    processEvents(50ms);
    // The open chat's newest messages come in with their own short animation.
    for (int i = 0; i < 20; ++i) {
      clk.advance(50ms);
      processEvents();
    }
    appWindow->settle();
    appWindow->saveShot(QStringLiteral(LK_HOME_SHOTS), name);
  }

  HomeScreen* home = nullptr;

  int drafted = 0;
  int openId = 0;
};

TEST_F(SectionShots, EveryRowState) {
  seed();
  // Turned off only after seed(), which has loaded the chats; the shows that follow use what the
  // app already has.
  fetch = false;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    for (bool wide : {true, false}) {
      showIn(wide, b);
      app->openChat(openId);
      // The typing entry was written straight into the app's map, so the rows learn of it through
      // this notification.
      app->notify(Change::Typing);
      shoot(QString("chats_%1_%2").arg(wide ? "wide" : "narrow", tone));
      EXPECT_GT(shown()->list()->realisedCount(), 5);
      // Closes the chat again so that the next round, and the edit and archive pictures, start
      // with none open.
      app->openChat(std::nullopt);
    }
    showIn(true, b);
    shown()->_setEditMode(true);
    shoot("chats_edit_" + tone);
    // Edit mode is left before the archive opens, or the archive picture would show it too.
    shown()->_setEditMode(false);
    shown()->_setArchive(true);
    shoot("chats_archive_" + tone);
  }
}

TEST_F(SectionShots, SkeletonAndEmpty) {
  fetch = false;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString tone = b == Brightness::dark ? "dark" : "light";
    // Reset in each round, since the refresh below leaves it true. No chats are seeded, so the
    // same page shows the skeleton before the refresh and the empty state after it.
    app->chatsLoaded = false;
    show(true, kNarrowWindow.width(), kNarrowWindow.height(), b);
    shoot("chats_skeleton_" + tone);
    run(app->refreshChats());
    shoot("chats_empty_" + tone);
  }
}

}  // namespace
}  // namespace lk::test
