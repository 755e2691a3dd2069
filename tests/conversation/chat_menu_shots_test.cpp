// The header layouts, the search sheet, the menus, the selection bar, the
// delete dialog and the chooser, light and dark, for looking at.

#include <gtest/gtest.h>

#include <QJsonArray>

#include "conversation/chat_header.h"
#include "conversation/chat_search.h"
#include "conversation/menu_support.h"
#include "conversation/selection.h"

namespace lk::test {
namespace {

// Seeds a private chat with bob, a group and a muted secret chat, then walks through the chat
// screens once in light and once in dark, calling shoot at each stop. Its assertions check only
// that the control, menu, sheet or dialog a shot needs is there; none judges the picture. Each
// stop builds on the one before: menus open on the chat last opened, and the messages picked for
// the selection bar also serve the delete dialog and the chooser. closeLayers clears the overlays
// between stops.
class ChatMenuShots : public MenuFixture {
 protected:
  void SetUp() override {
    MenuFixture::SetUp();
    appShots = true;
    // The query is ignored, so whatever word is searched brings back the same two messages.
    server.routeAuthed("GET", "/api/v1/search", [this](const Request&, User&) {
      QJsonArray out;
      for (const char* t : {"Shall we meet at the station at nine? I will bring the maps and the thermos, "
                            "and if it rains we take the bus instead of walking all the way up the hill.",
                            "The station it is."}) {
        Message m;
        // The size is read before the append, so the ids are 700 and 701.
        m.id = int(out.size()) + 700;
        m.chatId = 1;
        m.senderId = bob;
        m.text = QString::fromUtf8(t);
        m.createdAt = clk.now() - 3'600'000;
        out.append(m.toJson());
      }
      return Response::json(out);
    });
  }
  void closeLayers() {
    for (ModalLayer* l : window()->findChildren<ModalLayer*>())
      l->close();
    processEvents(20ms);
  }
};

TEST_F(ChatMenuShots, Screens) {
  server.store().user(bob)->online = true;
  const int priv = chatWith(bob);
  const int grp = group("admin");
  const int secret = chatWith(carol);
  server.store().chat(secret)->extra.insert("secret", true);
  server.store().chat(secret)->extra.insert("sec_init", alice);
  server.store().chat(secret)->byUser[alice].insert("muted", true);
  // The ids of the first and third message are kept for the menu and the selection further down.
  const int first = say(priv, bob, "Are we still on for Saturday?", clk.now() - 600'000);
  say(priv, alice, "Yes! Leaving at nine.", clk.now() - 500'000);
  const int third = say(priv, bob, "Great, see you then.", clk.now() - 400'000);
  say(grp, carol, "Who brings the tent?", clk.now() - 300'000);

  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    // Header layouts.
    openAt(priv, {900, 640}, b);
    shoot("header-wide-embedded");
    openPage(priv, {900, 640}, b);
    shoot("header-wide-page");
    openPage(secret, {460, 640}, b);
    shoot("header-compact-page");
    openAt(grp, {500, 640}, b);
    // Typing marks are written straight into the app's state, so the notify below has to announce
    // them.
    app->typing[grp].insert(carol, clk.now());
    app->typing[grp].insert(bob, clk.now());
    app->notify(Change::Typing, grp);
    processEvents();
    shoot("header-compact-embedded");
    auto* more = qobject_cast<IconTap*>(view->header()->control("more"));
    ASSERT_NE(more, nullptr);
    ASSERT_TRUE(appWindow->click(more));
    ASSERT_TRUE(waitMenu());
    // The clock is moved by hand: without this step, whatever runs on it would stand still in the
    // shot.
    clk.advance(std::chrono::milliseconds(300));
    processEvents(50ms);
    shoot("header-more-menu");
    closeLayers();

    // The message menu.
    openAt(priv, {720, 780}, b);
    ASSERT_TRUE(openMenu(third));
    clk.advance(std::chrono::milliseconds(300));
    processEvents(50ms);
    shoot("message-menu");
    closeLayers();

    // The search sheet: its hint, then results.
    detached(view->searchInChat());
    // The search was started detached, so the sheet may not exist yet when that call returns.
    ASSERT_TRUE(waitUntil([this] { return sheet() != nullptr; }));
    clk.advance(std::chrono::milliseconds(400));
    processEvents(50ms);
    shoot("search-hint");
    // Runs the search directly and waits for it, so the answer is in before the shot.
    run(sheet()->findChild<ChatSearch*>()->run("station"));
    processEvents(30ms);
    shoot("search-results");
    closeLayers();

    // Selection, the delete dialog and the chooser.
    view->pick(*app->findMessage(priv, first));
    view->pick(*app->findMessage(priv, third));
    clk.advance(std::chrono::milliseconds(300));
    processEvents(50ms);
    shoot("selection-bar");
    ASSERT_TRUE(appWindow->click(view->pickBar()->button("pickDelete")));
    ASSERT_TRUE(waitUntil([this] { return dialog() != nullptr; }));
    clk.advance(std::chrono::milliseconds(300));
    processEvents(50ms);
    shoot("delete-dialog");
    // The dialog is closed without confirming, so both messages stay picked for the forward
    // button.
    closeLayers();
    ASSERT_TRUE(appWindow->click(view->pickBar()->button("pickForward")));
    ASSERT_TRUE(waitUntil([this] { return sheet() != nullptr; }));
    clk.advance(std::chrono::milliseconds(400));
    processEvents(50ms);
    shoot("chooser");
    closeLayers();
  }
}

}  // namespace
}  // namespace lk::test
