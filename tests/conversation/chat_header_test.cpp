// The chat header: its subtitle and group-call rules, the compact "more"
// menu, and the profile page's way back into the in-chat search.

#include <gtest/gtest.h>

#include <QScopeGuard>

#include "calls/calls.h"
#include "calls/fake_engine.h"
#include "conversation/chat_header.h"
#include "conversation/chat_search.h"
#include "settings/chat_info.h"
#include "conversation/menu_support.h"

namespace lk::test {
namespace {

// Checks what the chat header shows and where its controls lead, partly by calling the chat_header
// functions on app state and partly by opening real chat views. Chats are made on the test server
// and reach the app through refreshChats or by opening a view, while typing marks and presence are
// mostly written straight into the app. Tests that change such state under an open view then call
// notify, so the header takes it up. Ages are measured on the fixture's clock, which moves on when
// a test advances it.
class ChatHeaderTest : public MenuFixture {
 protected:
  // Returns a copy. An unknown id records a failure and yields an empty Chat, so the calling test
  // carries on instead of dereferencing null.
  lk::Chat chat(qint64 id) {
    const lk::Chat* c = app->chatById(id);
    EXPECT_NE(c, nullptr);
    return c ? *c : lk::Chat{};
  }
  // Each mark is stamped with the fixture clock's current time. Ids need not belong to a known
  // user, which the 9999 row relies on.
  void typing(qint64 chatId, std::initializer_list<int> who) {
    for (int id : who)
      app->typing[chatId].insert(id, clk.now());
  }
};

TEST_F(ChatHeaderTest, SubtitleByTypingPresenceAndMembers) {
  const int ann = server.store().addUser("ann", "pw", "Ann").id;
  const int bo = server.store().addUser("bo", "pw", "Bo").id;
  const int priv = chatWith(bob);
  const int grp = addChat("group", {alice, ann, bo}, "Trip");
  const int saved = addChat("saved", {alice});
  run(app->refreshChats());
  // Typing lines show display names looked up by user id, so Ann and Bo have to be in the app's
  // user map.
  app->users.insert(ann, lk::User{.id = ann, .displayName = "Ann"});
  app->users.insert(bo, lk::User{.id = bo, .displayName = "Bo"});

  // The setUp lambdas run inside the loop, not while the table is built, so clk.now() and the user
  // entries are read at the moment of each check. A lastSeen of 0 gives "offline", -1 gives "last
  // seen recently", and 30'000 ms ago gives "last seen just now".
  struct Case {
    const char* name;
    int chatId;
    std::function<void()> setUp;
    QString text;
    bool live;
    bool typing;
  } cases[] = {
      {"peer types while online", priv,
       [&] {
         app->users[bob].online = true;
         typing(priv, {bob});
       },
       "typing…", true, true},
      {"one typer in a group", grp, [&] { typing(grp, {ann}); }, "Ann typing…", true, true},
      {"two typers in a group", grp,
       [&] {
         typing(grp, {ann, bo});
       },
       "Ann, Bo are typing…", true, true},
      {"a typer the app does not know", grp, [&] { typing(grp, {9999}); }, "… typing…", true, true},
      {"saved", saved, [] {}, "", false, false},
      {"group members", grp, [] {}, "3 members", false, false},
      {"online", priv, [&] { app->users[bob].online = true; }, "online", true, false},
      {"never seen", priv, [&] { app->users[bob].lastSeen = 0; }, "offline", false, false},
      {"hidden", priv, [&] { app->users[bob].lastSeen = -1; }, "last seen recently", false, false},
      {"half a minute ago", priv, [&] { app->users[bob].lastSeen = clk.now() - 30'000; },
       "last seen just now", false, false},
  };
  for (const Case& c : cases) {
    // Typing outranks both presence and the member count, so a mark left by an earlier row would
    // hide what the later rows expect. Bob's online flag is reset for the same reason; lastSeen is
    // not, so rows that depend on it set it themselves.
    app->typing.clear();
    app->users[bob].online = false;
    c.setUp();
    const chat_header::Subtitle s = chat_header::subtitleOf(*app, chat(c.chatId));
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.live, c.live) << c.name;
    EXPECT_EQ(s.typing, c.typing) << c.name;
  }
  EXPECT_EQ(chat_header::modelOf(*app, chat(saved), false, false, true).title, "Saved Messages");
}

// A known call always rules the button out. Otherwise any member of a plain group may call, but a
// broadcast chat needs admin or owner: member with broadcast true gives false, admin with
// broadcast true gives true.
TEST_F(ChatHeaderTest, GroupCallForAdminsOfChannelsUntilACallIsKnown) {
  struct Case {
    const char* name;
    QString role;
    bool broadcast;
    bool callKnown;
    bool canCall;
  } cases[] = {
      {"member of a group", "member", false, false, true},
      {"member of a channel", "member", true, false, false},
      {"admin of a channel", "admin", true, false, true},
      {"owner of a channel", "owner", true, false, true},
      {"admin, call known", "admin", true, true, false},
      {"group with a call", "member", false, true, false},
  };
  for (const Case& c : cases) {
    // Every row gets its own chat, and the refresh must come before chat(id), which looks only in
    // the app's list.
    const int id = group(c.role, c.broadcast);
    run(app->refreshChats());
    EXPECT_EQ(chat_header::canCall(chat(id), c.callKnown), c.canCall) << c.name;
  }
  // A private chat is refused even with no call known, as this rule covers group calls alone.
  const int priv = chatWith(bob);
  run(app->refreshChats());
  EXPECT_FALSE(chat_header::canCall(chat(priv), false));

  // On screen: the button is there for the admin, gone for the member.
  const int admin = group("admin", true);
  open(admin);
  EXPECT_NE(view->header()->control("groupCall"), nullptr);
  const int member = group("member", true);
  open(member);
  EXPECT_EQ(view->header()->control("groupCall"), nullptr);
}

TEST_F(ChatHeaderTest, LayoutsByWidthAndEmbedding) {
  const int priv = chatWith(bob);
  struct Case {
    const char* name;
    bool embedded;
    int width;
    QStringList present;
    QStringList absent;
  } cases[] = {
      {"wide embedded", true, 900, {"call", "video", "search", "more", "titleBlock"}, {"back"}},
      {"wide page", false, 900, {"back", "call", "video", "search", "more"}, {}},
      {"narrow embedded", true, 500, {"call", "more"}, {"video", "search", "back"}},
      {"narrow page", false, 500, {"back", "titleBlock", "avatarTap"}, {"call", "video", "search", "more"}},
  };
  for (const Case& c : cases) {
    // Embedded views and pages are opened by different helpers, and the returned view is the one
    // to inspect. At 500 wide the embedded header keeps call and more, while the page drops these
    // too and keeps back.
    ChatView* v = c.embedded ? openAt(priv, {c.width, 700}) : openPage(priv, {c.width, 700});
    for (const QString& name : c.present)
      EXPECT_NE(v->header()->control(name), nullptr) << c.name << ": " << name.toStdString();
    for (const QString& name : c.absent)
      EXPECT_EQ(v->header()->control(name), nullptr) << c.name << ": " << name.toStdString();
  }
}

TEST_F(ChatHeaderTest, CompactMoreMenuOffersVideoSearchAndProfile) {
  const int priv = chatWith(bob);
  const int grp = group();
  // Both chats open at 500 wide, where video and search leave the header and the menu takes them
  // over. The group's menu has no video row and names its last row "Group info".
  for (const auto& [id, rows] : {std::pair<int, QStringList>{priv, {"Video call", "Search", "Profile"}},
                                 {grp, {"Search", "Group info"}}}) {
    openAt(id, {500, 700});
    auto* more = qobject_cast<IconTap*>(view->header()->control("more"));
    ASSERT_NE(more, nullptr);
    QTest::mouseClick(more, Qt::LeftButton, {}, more->rect().center());
    ASSERT_TRUE(waitMenu());
    EXPECT_EQ(menuTexts(), rows);
    EXPECT_GE(menu()->card().width(), 210);
    EXPECT_LE(menu()->card().width(), 340);
    chooseRow("Search");
    ASSERT_TRUE(waitUntil([this] { return sheet() && sheet()->findChild<ChatSearch*>(); }));
    // The sheet must be gone before the next pass, or its wait for a ChatSearch could be met by
    // the old one.
    sheet()->close();
    processEvents();
  }
  // "Video call" rings the peer; the call goes through the fake engine, so it
  // needs no microphone or camera on the machine.
  call_engine::install(std::make_unique<FakeEngine>());
  // The guard also runs when an ASSERT returns early, so the fake engine does not leak into later
  // tests.
  const auto realEngine = qScopeGuard([] { call_engine::install(nullptr); });
  openAt(priv, {500, 700});
  // The view and point are passed as arguments, not captured: parameters live in the coroutine
  // frame, while captures would die with the temporary lambda.
  detached([](ChatView* v, QPoint at) -> QCoro::Task<> {
    v->moreMenu(at);
    co_return;
  }(view.get(), root->mapToGlobal(QPoint(400, 60))));
  ASSERT_TRUE(waitMenu());
  chooseRow("Video call");
  ASSERT_TRUE(waitUntil([this] { return !asked("POST", "/calls").isEmpty(); }));
  EXPECT_EQ(asked("POST", "/calls").first().object().value("video"), true);
}

TEST_F(ChatHeaderTest, ProfileSearchReturnsToTheChatAndOpensTheSearch) {
  const int priv = chatWith(bob);
  ChatView* v = openPage(priv);
  auto* block = v->header()->control("titleBlock");
  ASSERT_NE(block, nullptr);
  QTest::mouseClick(block, Qt::LeftButton, {}, block->rect().center());
  ASSERT_TRUE(waitUntil([this] { return qobject_cast<ChatInfoScreen*>(nav->top()) != nullptr; }));
  EXPECT_EQ(nav->depth(), 2);
  static_cast<ChatInfoScreen*>(nav->top())->search();
  // Depth 1 alone would only prove the profile closed; the sheet check proves the search followed.
  // The next line checks that the same view is back on top.
  ASSERT_TRUE(
      waitUntil([this] { return nav->depth() == 1 && sheet() && sheet()->findChild<ChatSearch*>(); }));
  EXPECT_EQ(nav->top(), v);

  // Closed with nothing: no search.
  sheet()->close();
  processEvents();
  QTest::mouseClick(block, Qt::LeftButton, {}, block->rect().center());
  ASSERT_TRUE(waitUntil([this] { return nav->depth() == 2; }));
  nav->pop();
  // Each poll moves the clock 100 ms, so a transition timed by it can finish.
  ASSERT_TRUE(waitUntil([this] {
    clk.advance(std::chrono::milliseconds(100));
    return nav->depth() == 1 && !nav->isTransitioning();
  }));
  // Events get another 20 ms, giving a wrongly requested search time to appear before its absence
  // is checked.
  processEvents(20ms);
  EXPECT_EQ(sheet(), nullptr);
}

TEST_F(ChatHeaderTest, TypingMarksReachTheShownHeader) {
  const int grp = group();
  open(grp);
  app->users.insert(bob, lk::User{.id = bob, .displayName = "Bob"});
  EXPECT_EQ(view->header()->model().subtitle.text, "3 members");
  app->typing[grp].insert(bob, clk.now());
  // The mark is written directly into the map, so this notify is what tells the open header to
  // rebuild its subtitle.
  app->notify(Change::Typing, grp);
  EXPECT_EQ(view->header()->model().subtitle.text, "Bob typing…");
  EXPECT_NE(view->header()->control("typingDots"), nullptr);
}

// An open chat's "last seen" line moves on as time passes, with no event.
TEST_F(ChatHeaderTest, LastSeenMovesOnWithTimeAlone) {
  const int priv = chatWith(bob);
  const qint64 seen = clk.now() - 30'000;
  server.store().user(bob)->online = false;
  server.store().user(bob)->lastSeen = seen;
  open(priv);
  // Confirms the app holds the server's value, since the expected texts below are worked out from
  // seen.
  ASSERT_EQ(app->users.value(bob).lastSeen, seen);
  const auto shown = [&] { return view->header()->model().subtitle.text; };
  EXPECT_EQ(shown(), "last seen just now");
  // Bob's age goes from 30 to 60 seconds, where "just now" gives way to the time of day.
  clk.advance(30'000);
  EXPECT_EQ(shown(), "last seen " + i18n::timeOf(seen));
  // Adds 24 hours less one minute to the 60 seconds already passed, so the age is exactly 24
  // hours, where the short stamp takes over.
  clk.advance(24 * 3'600'000 - 60'000);
  EXPECT_EQ(shown(), "last seen " + i18n::shortStamp(seen));

  // Back online and gone again: the line follows the new moment.
  app->users[bob].online = true;
  app->notify(Change::Users);
  EXPECT_EQ(shown(), "online");
  app->users[bob].online = false;
  app->users[bob].lastSeen = clk.now();
  app->notify(Change::Users);
  EXPECT_EQ(shown(), "last seen just now");
  clk.advance(60'000);
  // The clock has moved 60'000 ms since lastSeen was set, so subtracting that gives the new
  // moment, not seen.
  EXPECT_EQ(shown(), "last seen " + i18n::timeOf(clk.now() - 60'000));
}

}  // namespace
}  // namespace lk::test
