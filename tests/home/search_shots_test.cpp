// Renders the search pages, the row actions, the bulk bar, the new chat
// sheet and the report sheet, light and dark, to PNGs under the build folder.

#include <QPlainTextEdit>

#include "accounts/join.h"
#include "accounts/report_sheet.h"
#include "common/shots.h"
#include "home/bulk_edit.h"
#include "home/home_search.h"
#include "home/new_chat_sheet.h"
#include "home/row_actions.h"
#include "home/search_support.h"
#include "kit/swipe.h"

namespace lk::test {
namespace {

// Takes pictures of the search pages, a row's swipes and dialogs, the bulk bar and the sheets for
// new chats and reports, in light and dark. Each test seeds the store once, then for each theme
// calls frame() to show the section, brings up one state after another and saves it with shoot().
// Popups and dialogs are started detached, because their tasks wait for an answer, and are closed
// before the next one opens. Both themes share the seeded chats, so a round must leave them as it
// found them.
class SearchShots : public SearchFixture {
 protected:
  // The word "stone" is spread over people, a group title and message texts, so that one query
  // fills several parts of the results. An empty name, a name equal to its login and an accented
  // first letter give the people list its odd cases.
  void seed() {
    Store& store = server.store();
    const qint64 now = clk.now();
    store.user(bob)->name = "Bob Stone";
    store.user(bob)->online = true;
    store.user(carol)->name = "Carol Ray";
    store.user(carol)->lastSeen = now - 3'600'000;
    dave = store.addUser("dave", "pw", "Dave Brook").id;
    store.user(dave)->lastSeen = now - 86'400'000 * 3;
    store.addUser("bea", "pw", "Bea Stone");
    store.addUser("al", "pw", "al");
    store.addUser("nameless", "pw", "");
    store.addUser("emil", "pw", "Émile Zola");
    saved = addChat("saved", {alice});
    say(saved, alice, "Stone age notes", now - 60'000);
    viewerKeys(saved).insert("pinned", true);
    withBob = addChat("private", {alice, bob});
    say(withBob, bob, "Meet at the stone bridge?\nI'll bring the map.", now - 120'000);
    viewerKeys(withBob).insert("unread", 2);
    withCarol = addChat("private", {alice, carol});
    say(withCarol, carol, "ok", now - 400'000);
    group = addChat("group", {alice, bob, carol}, "Stone circle");
    // The tags belong to the text and should be visible as typed.
    say(group, carol, "<b>not bold</b> and a stone", now - 900'000);
    viewerKeys(group).insert("muted", true);
    withDave = addChat("private", {alice, dave});
    say(withDave, alice, "See you", now - 2 * 86'400'000);
    for (int i = 0; i < 4; ++i) {
      const int id = addChat("group", {alice, bob}, "Project " + QString::number(i + 1));
      say(id, bob, "update " + QString::number(i), now - (10 + i) * 86'400'000);
    }
    run(app->refreshChats());
    // The app gets its own copies of these users, with the names and last-seen times set above.
    for (int u : {bob, carol, dave})
      app->users.insert(u, lk::User::fromJson(store.user(u)->toJson()));
    run(app->loadDirectory());
    // Recent searches are stored as one string of chat ids joined by commas: the group, then
    // Carol's chat, then the saved messages.
    run(app->setPref(home_search::kRecentKey, QString("%1,%2,%3").arg(group).arg(withCarol).arg(saved)));
  }

  void SetUp() override {
    SearchFixture::SetUp();
    appShots = true;
  }

  void frame(Brightness b, int width = 420, int height = 780) { show(true, width, height, b); }

  void shoot(const QString& name) {
    clk.advance(1000);
    processEvents(50ms);
    appWindow->saveShot(QStringLiteral(LK_HOME_SHOTS), name);
  }

  // Needed between pictures, since a layer left open could be the one the next waitLayer finds.
  void closeLayers() {
    for (ModalLayer* l : window()->findChildren<ModalLayer*>())
      l->close();
    settle();
  }

  SwipeActions* swipeOf(int id) {
    section->list()->scrollToKey(chats_section::chatKey(id));
    return qobject_cast<SwipeActions*>(section->list()->widgetFor(chats_section::chatKey(id)));
  }

  static QString tone(Brightness b) { return b == Brightness::dark ? "dark" : "light"; }

  int saved = 0, withBob = 0, withCarol = 0, group = 0, withDave = 0, dave = 0;
};

TEST_F(SearchShots, SearchPages) {
  seed();
  fetch = false;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b);
    // The search page opens when the field gets the focus, and a field can take it only in an
    // active window.
    window()->activateWindow();
    QApplication::setActiveWindow(window());
    section->focusSearch();
    ASSERT_TRUE(waitUntil([&] { return section->body() == ChatsSection::Body::searchHome; }));
    shoot("search_home_" + tone(b));
    section->searchField()->setText("stone");
    // Typing starts a search only after a delay, so the clock is moved by exactly that much. The
    // picture waits until both chats and people have come in.
    clk.advance(home_search::kDebounce);
    ASSERT_TRUE(waitUntil([&] { return !section->found().isEmpty() && !section->people().isEmpty(); }));
    shoot("search_results_" + tone(b));
  }
}

TEST_F(SearchShots, RowActions) {
  seed();
  fetch = false;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b);
    SwipeActions* open = swipeOf(group);
    ASSERT_NE(open, nullptr);
    open->_start();
    // Dragging by the full width of the buttons and letting go leaves them open, short of the
    // distance that would run an action.
    open->_update(-open->endWidth());
    open->_end(0);
    SwipeActions* start = swipeOf(withBob);
    ASSERT_NE(start, nullptr);
    settle();
    shoot("row_swiped_end_" + tone(b));
    start->_start();
    start->_update(start->startWidth());
    start->_end(0);
    settle();
    shoot("row_swiped_start_" + tone(b));
    start->_start();
    // The start side has two buttons, hence the 2. The picture is taken 30 past the threshold with
    // the drag still held.
    start->_update(SwipeActions::threshold(2, start->width()) + 30);
    ASSERT_TRUE(start->armed());
    shoot("row_armed_" + tone(b));
    // Takes the drag back to zero before letting go. A release past the threshold would mark the
    // chat read and cost the dark round its unread count.
    start->_update(-start->dx());
    start->_end(0);
    settle();

    const QPoint at = section->mapToGlobal(QPoint(120, 200));
    detached(section->_chatMenu(*app->chatById(withBob), at));
    ASSERT_NE(waitLayer<PopupMenu>(), nullptr);
    shoot("row_menu_" + tone(b));
    closeLayers();
    detached(section->_chatDo(*app->chatById(withCarol), "mute", at));
    ASSERT_NE(waitLayer<PopupMenu>(), nullptr);
    shoot("mute_picker_" + tone(b));
    closeLayers();
    detached(section->_chatDo(*app->chatById(group), "leave", at));
    ASSERT_NE(waitLayer<Dialog>(), nullptr);
    shoot("confirm_leave_" + tone(b));
    closeLayers();
    detached(section->_chatDo(*app->chatById(withBob), "preview", at));
    ASSERT_NE(waitLayer<ChatPreview>(), nullptr);
    shoot("preview_" + tone(b));
    closeLayers();
  }
}

// The delete dialog is answered with button 0, cancel, so the chats are still there for the second
// theme.
TEST_F(SearchShots, BulkBar) {
  seed();
  fetch = false;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, 420, 640);
    section->_setEditMode(true);
    shoot("bulk_none_" + tone(b));
    section->_toggle(*app->chatById(withBob));
    section->_toggle(*app->chatById(group));
    shoot("bulk_ticked_" + tone(b));
    detached(section->_bulk("delete"));
    ASSERT_NE(waitLayer<Dialog>(), nullptr);
    shoot("confirm_bulk_delete_" + tone(b));
    answer(0);
    settle();
    // Leaving edit mode drops the two ticks before the archive is shown, so its bar counts just
    // the one set below.
    section->_leaveEdit();
    section->_setArchive(true);
    section->_setEditMode(true);
    section->_toggle(*app->chatById(withBob));
    shoot("bulk_archive_" + tone(b));
    section->_leaveEdit();
  }
}

TEST_F(SearchShots, NewChatSheetModes) {
  seed();
  fetch = false;
  struct Mode {
    QString name;
    bool group, secret, channel;
  };
  // A channel is a group with one more flag, so its sheet also takes members and a name.
  const QList<Mode> modes = {{"plain", false, false, false},
                             {"group", true, false, false},
                             {"secret", false, true, false},
                             {"channel", true, false, true}};
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, 640, 800);
    for (const Mode& m : modes) {
      detached(section->_newChat(m.group, m.secret, m.channel));
      BottomSheet* s = waitLayer<BottomSheet>();
      ASSERT_NE(s, nullptr);
      auto* sheet = qobject_cast<NewChatSheet*>(s->content());
      if (m.group) {
        // Members are picked through the sheet's own toggle with users built from the store,
        // without searching for them.
        sheet->_toggle(lk::User::fromJson(server.store().user(bob)->toJson()));
        sheet->_toggle(lk::User::fromJson(server.store().user(dave)->toJson()));
        QTest::keyClicks(sheet->nameEdit(), m.channel ? "News" : "Weekend trip");
      }
      shoot("sheet_" + m.name + "_" + tone(b));
      // Only the plain mode gets the extra pictures, sorted by last seen and with a query typed,
      // so their names need no mode in them.
      if (!m.group && !m.secret) {
        sheet->_setByName(false);
        shoot("sheet_lastseen_" + tone(b));
        QTest::keyClicks(sheet->searchEdit(), "stone");
        shoot("sheet_query_" + tone(b));
      }
      closeLayers();
    }
  }
}

TEST_F(SearchShots, ReportAndBlock) {
  seed();
  fetch = false;
  // Built once from the store after seed() has given bob his full name, and used by both themes.
  const lk::User bobUser = lk::User::fromJson(server.store().user(bob)->toJson());
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    frame(b, 420, 780);
    detached(join::reportUser(section.get(), *app, bobUser));
    BottomSheet* s = waitLayer<BottomSheet>();
    ASSERT_NE(s, nullptr);
    shoot("report_empty_" + tone(b));
    auto* sheet = qobject_cast<ReportSheet*>(s->content());
    // A reason is chosen and details are typed, but the sheet is closed without sending, so the
    // second theme starts from an empty one again.
    sheet->_choose("abuse");
    QTest::keyClicks(sheet->details(), "Keeps sending threats at night");
    shoot("report_filled_" + tone(b));
    closeLayers();
    // The lowest window: the sheet scrolls.
    frame(b, 420, 460);
    detached(join::reportUser(section.get(), *app, bobUser));
    ASSERT_NE(waitLayer<BottomSheet>(), nullptr);
    shoot("report_low_" + tone(b));
    closeLayers();
    // Back to the usual height, so the block dialog is not drawn in the low window.
    frame(b, 420, 780);
    detached(join::blockUser(section.get(), *app, bobUser));
    ASSERT_NE(waitLayer<Dialog>(), nullptr);
    shoot("block_dialog_" + tone(b));
    closeLayers();
  }
}

}  // namespace
}  // namespace lk::test
