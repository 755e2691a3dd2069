// The chats section's search against the test server on the manual clock:
// the debounce, stale answers, the three result sections, the search home
// page and the recent list.

#include <QJsonArray>

#include "common/window_click.h"
#include "home/home_search.h"
#include "home/search_support.h"
#include "kit/avatar.h"

namespace lk::test {
namespace {

using Body = ChatsSection::Body;

// Drives the chats section's search by setting the field's text and moving the manual clock past
// the debounce. A search sends one request to /users and one to /search; the tests wait for the
// pair, then read what the section applied through people(), found(), body() and its pages. Chats
// and messages go into the store before show(). Later tests open chats from results, which
// rewrites the recent list kept in a preference, and one test checks the parsing and capping of
// that list without a window.
class HomeSearchTest : public SearchFixture {
 protected:
  // Replaces the whole text in one change, so a call restarts the debounce once however long the
  // text is.
  void type(const QString& text) { section->searchField()->setText(text); }
  // Advances past the debounce and waits for both answers to be applied or dropped.
  void settleSearch(int pairs) {
    // pairs is the total since the test began, not the number of new ones: a second search waits
    // for 2. Stalled requests count too, since the server has received them.
    clk.advance(home_search::kDebounce);
    waitRequests("GET", "/search", pairs);
    waitRequests("GET", "/users", pairs);
    processEvents(20ms);
  }
  QStringList queries(const QString& pattern) const {
    // Queries in the order the server received them, so a test can tell both how many were sent
    // and which.
    QStringList out;
    for (const Request& r : asked("GET", pattern))
      out.append(r.queryValue("q"));
    return out;
  }
  void focusSearch() {
    // Qt gives keyboard focus only inside the active window, and the search home page appears once
    // the field is focused.
    root->activateWindow();
    QApplication::setActiveWindow(root.get());
    section->focusSearch();
    ASSERT_TRUE(waitUntil([&] { return section->body() == Body::searchHome; }));
  }
};

TEST_F(HomeSearchTest, TwoCharactersThenTheDebounceSendBothCallsOnce) {
  show();
  type("a");
  // Far past the debounce, so the silence comes from the single character and not from a timer
  // still running.
  clk.advance(1000);
  EXPECT_TRUE(asked("GET", "/search").isEmpty());
  type("ab");
  // Still inside the debounce: two characters are enough, but the time is not up.
  clk.advance(299);
  EXPECT_TRUE(asked("GET", "/search").isEmpty());
  settleSearch(1);
  EXPECT_EQ(queries("/users"), QStringList{"ab"});
  EXPECT_EQ(queries("/search"), QStringList{"ab"});
  EXPECT_EQ(section->body(), Body::searchResults);
}

TEST_F(HomeSearchTest, TypingOnWithinTheDebounceSendsOnlyTheLastQuery) {
  show();
  type("ab");
  // The first text has waited 200 ms when the second replaces it. Its own deadline then falls
  // within settleSearch, where a timer not restarted would send "ab".
  clk.advance(200);
  type("abc");
  settleSearch(1);
  // Gives a leftover timer the chance to fire before the queries are compared.
  clk.advance(1000);
  processEvents(20ms);
  EXPECT_EQ(queries("/users"), QStringList{"abc"});
  EXPECT_EQ(queries("/search"), QStringList{"abc"});
}

TEST_F(HomeSearchTest, BlanksDoNotCount) {
  show();
  // Three characters in the field, but one after trimming, which is below the minimum of two.
  type(" a ");
  clk.advance(1000);
  processEvents(20ms);
  EXPECT_EQ(section->query(), "a");
  EXPECT_TRUE(asked("GET", "/users").isEmpty());
  EXPECT_TRUE(asked("GET", "/search").isEmpty());
  EXPECT_NE(section->body(), Body::searchResults);
}

TEST_F(HomeSearchTest, AnAnswerForAnOlderQueryIsDropped) {
  // Her login matches "ab" and "abc", while bob matches neither, so his name could only come from
  // the late answer.
  server.store().addUser("abcd", "pw", "Abby");
  show();
  // One stall for each route: the "ab" pair hangs and the "abc" pair is answered normally.
  server.fault("/api/v1/users", Response::stall(), 1, "GET");
  server.fault("/api/v1/search", Response::stall(), 1, "GET");
  type("ab");
  settleSearch(1);
  type("abc");
  settleSearch(2);
  ASSERT_TRUE(waitUntil([&] { return section->people().size() == 1; }));
  EXPECT_EQ(section->people()[0].login, "abcd");
  // The stalled "ab" pair answers now, with other people.
  EXPECT_EQ(server.releaseStalled(Response::json(QJsonArray{server.store().user(bob)->toJson()})), 2);
  processEvents(100ms);
  ASSERT_EQ(section->people().size(), 1);
  // The size alone would not show a stale answer, since that one also holds a single person; the
  // login does.
  EXPECT_EQ(section->people()[0].login, "abcd");
}

TEST_F(HomeSearchTest, MeIsNeverAmongPeopleAndClearingEmptiesTheResults) {
  const int chat = addChat("private", {alice, bob});
  // "ice" is in this message and in alice's own login, so one search gives a hit to show and a
  // person to leave out.
  say(chat, bob, "nice to see you", clk.now());
  show();
  type("ice");
  settleSearch(1);
  ASSERT_TRUE(waitUntil([&] { return !section->found().isEmpty(); }));
  EXPECT_TRUE(section->people().isEmpty()) << "the server answered alice, who is me";
  // No clock step follows: clearing must empty the results at once and leave no search pending.
  type("");
  EXPECT_TRUE(section->people().isEmpty());
  EXPECT_TRUE(section->found().isEmpty());
  EXPECT_FALSE(section->searchPending());
}

TEST_F(HomeSearchTest, TheQueryIsOneEncodedComponent) {
  show();
  // Each character is special in a URL: a raw & would start a second parameter, # would cut the
  // query off and % would start an escape.
  type("a&b #%ü");
  settleSearch(1);
  for (const QString& pattern : {QString("/users"), QString("/search")}) {
    const QList<Request> r = asked("GET", pattern);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].query.queryItems(QUrl::FullyDecoded).size(), 1) << r[0].rawPath.toStdString();
    EXPECT_EQ(r[0].queryValue("q"), "a&b #%ü");
  }
}

TEST_F(HomeSearchTest, ResultsListChatsPeopleAndMessagesInOrder) {
  Store& store = server.store();
  // Gives the people section a match; his login alone has none.
  store.user(bob)->name = "Bob Stone";
  const int saved = addChat("saved", {alice});
  const int group = addChat("group", {alice, bob}, "Stone circle");
  const int archived = addChat("group", {alice, carol}, "Old stones");
  // An archived chat must still be found by its title.
  viewerKeys(archived).insert("archived", true);
  addChat("group", {alice, carol}, "Other");
  say(group, bob, "a stone\nin the river", clk.now() - 10);
  say(saved, alice, "stone list", clk.now());
  // Does not match the query; it only dates the archived chat before the group, whose last message
  // is 10 newer.
  say(archived, carol, "first", clk.now() - 20);
  show();
  type("STONE");
  settleSearch(1);
  // The hits are "stone list" and "a stone in the river"; the first is newer, so it is m0 and the
  // group's is m1.
  ASSERT_TRUE(waitUntil([&] { return section->found().size() == 2; }));
  SearchResultsPage* page = section->searchResultsPage();
  EXPECT_EQ(page->chatIds(), (QList<qint64>{group, archived}));
  const QList<QString> keys = page->list()->keys();
  const QList<QString> want = {"h:chats",
                               "c" + QString::number(group),
                               "c" + QString::number(archived),
                               "h:people",
                               "u" + QString::number(bob),
                               "h:messages",
                               "m0",
                               "m1",
                               "end"};
  EXPECT_EQ(keys, want);
  auto* title = qobject_cast<SearchTitle*>(page->rowFor("h:messages"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "MESSAGES");
  // Newest first, as the server sends them; the text on one line.
  auto* hit = qobject_cast<SearchRow*>(page->list()->widgetFor("m1"));
  // Rows outside the view may have no widget yet; scrolling makes the list build it.
  if (!hit) {
    page->list()->scrollToKey("m1");
    hit = qobject_cast<SearchRow*>(page->list()->widgetFor("m1"));
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->title(), "Stone circle");
  EXPECT_EQ(hit->subtitle(), "a stone in the river");
  // "Saved Messages" is what a saved chat is searched by.
  type("saved mess");
  // Checked without moving the clock: chats are matched locally against those already loaded, with
  // no request.
  EXPECT_EQ(page->chatIds(), QList<qint64>{saved});
}

TEST_F(HomeSearchTest, AHitInAChatNotLoadedHasNoTitleAndNoClick) {
  show();
  // Chat 999 is not in the app's state, so there is nothing to take a title from or to open.
  server.route("GET", "/api/v1/search", [](const Request&) {
    return Response::json(QJsonArray{QJsonObject{{"id", 5}, {"chat_id", 999}, {"text", "ghost"}}});
  });
  type("gh");
  settleSearch(1);
  ASSERT_TRUE(waitUntil([&] { return section->found().size() == 1; }));
  auto* hit = qobject_cast<SearchRow*>(section->searchResultsPage()->rowFor("m0"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->title(), "");
  EXPECT_EQ(hit->avatar()->name(), "?");
  EXPECT_FALSE(hit->tappable());
  // Clicked all the same, to show that the row's refusal holds for real input and not just in
  // tappable().
  QTest::mouseClick(hit, Qt::LeftButton, {}, hit->rect().center());
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(HomeSearchTest, BadAnswersLeaveThePageAsItWas) {
  const int chat = addChat("private", {alice, bob});
  say(chat, bob, "hello there", clk.now());
  show();
  type("hello");
  settleSearch(1);
  ASSERT_TRUE(waitUntil([&] { return section->found().size() == 1; }));
  struct Case {
    QString name;
    Response users;
    Response search;
  };
  // In each case at least one answer of the pair is unusable. Where the search answer is a valid
  // empty list, the old hit must still stay: one bad half keeps the other from being applied.
  const QList<Case> cases = {
      {"object instead of list", Response::json(QJsonObject{{"x", 1}}), Response::json(QJsonArray{})},
      {"list of numbers", Response::json(QJsonArray{}), Response::json(QJsonArray{1, 2})},
      {"server error", Response::error(500, "boom"), Response::json(QJsonArray{})},
      {"not JSON", Response::raw(200, "<html>"), Response::raw(200, "<html>")},
  };
  bool blank = true;
  for (const Case& c : cases) {
    server.fault("/api/v1/users", c.users, 1, "GET");
    server.fault("/api/v1/search", c.search, 1, "GET");
    // Users and search are asked in pairs, so one count serves for both waits.
    const int before = int(asked("GET", "/search").size());
    // The same query again: the results stay while it waits.
    type(blank ? "hello " : "hello");
    // Setting an equal text would signal no change and start no search. The trailing blank changes
    // the text while the trimmed query stays "hello".
    blank = !blank;
    clk.advance(home_search::kDebounce);
    waitRequests("GET", "/search", before + 1);
    waitRequests("GET", "/users", before + 1);
    processEvents(50ms);
    EXPECT_EQ(section->found().size(), 1) << c.name.toStdString();
  }
}

TEST_F(HomeSearchTest, AThousandHitsAndNamelessUsersAreShownWithoutTrouble) {
  show();
  server.route("GET", "/api/v1/search", [](const Request&) {
    QJsonArray hits;
    for (int i = 0; i < 1000; ++i)
      hits.append(QJsonObject{{"id", i + 1}, {"chat_id", 1}, {"text", "<b>x</b> " + QString::number(i)}});
    return Response::json(hits);
  });
  server.route("GET", "/api/v1/users", [](const Request&) {
    // The first user has neither name nor login and must still be counted.
    return Response::json(QJsonArray{QJsonObject{{"id", 77}}, QJsonObject{{"id", 78}, {"login", "x"}}});
  });
  type("xx");
  settleSearch(1);
  ASSERT_TRUE(waitUntil([&] { return section->found().size() == 1000; }));
  EXPECT_EQ(section->people().size(), 2);
  // The list builds widgets only for rows near the view, so their number must not grow with the
  // hits.
  EXPECT_LT(section->searchResultsPage()->list()->realisedCount(), 40);
}

TEST(HomeSearchRecent, StoredTextsAreReadLeniently) {
  QStringList many;
  for (int i = 1; i <= 500; ++i)
    many.append(QString::number(i));
  struct Case {
    QString stored;
    QList<qint64> ids;
  };
  // Entries that are not numbers are skipped and blanks around a number are ignored. The
  // twenty-digit one exceeds the 64-bit range and is dropped, while a negative id is kept.
  const QList<Case> cases = {
      {"", {}}, {",,", {}}, {"-3", {-3}}, {"99999999999999999999", {}}, {"x,3,,7", {3, 7}}, {" 4 ,5", {4, 5}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(home_search::parseRecent(c.stored), c.ids) << c.stored.toStdString();
  EXPECT_EQ(home_search::parseRecent(many.join(",")).size(), 500);
  // Reading keeps all 500 ids; the cap of 12 applies on writing, giving 600 and the first 11
  // stored ones.
  EXPECT_EQ(home_search::remembered(home_search::parseRecent(many.join(",")), 600).split(",").size(), 12);
}

TEST_F(HomeSearchTest, OpeningFromSearchRemembersTheChatFirst) {
  show();
  QStringList twelve;
  for (int i = 1; i <= 12; ++i)
    twelve.append(QString::number(i));
  struct Case {
    QString stored;
    qint64 opened;
    bool searching;
    QString want;
  };
  // A new id goes to the front and pushes out the twelfth; a known one moves to the front without
  // a duplicate. Rewriting drops unreadable entries, and opening without a search leaves the text
  // alone.
  const QList<Case> cases = {
      {twelve.join(","), 13, true, "13,1,2,3,4,5,6,7,8,9,10,11"},
      {twelve.join(","), 5, true, "5,1,2,3,4,6,7,8,9,10,11,12"},
      {"x,3,,7", 9, true, "9,3,7"},
      {"3,7", 9, false, "3,7"},
  };
  for (const Case& c : cases) {
    // Stored afresh for each case, so none sees the list left by the one before.
    run(app->setPref(home_search::kRecentKey, c.stored));
    // Opening a chat empties the field, so a case that types nothing really starts without a
    // search.
    if (c.searching) type("zz");
    lk::Chat chat;
    chat.id = c.opened;
    section->_open(chat);
    EXPECT_EQ(app->pref<QString>(home_search::kRecentKey, QString()), c.want) << c.stored.toStdString();
  }
}

TEST_F(HomeSearchTest, TheSearchHomePageShowsPeopleAndRecentChats) {
  const int withBob = addChat("private", {alice, bob});
  const int withCarol = addChat("private", {alice, carol});
  const int group = addChat("group", {alice, bob}, "Team");
  // Subtracting the id gives each chat a different time, so the order does not rest on ties.
  for (int id : {withBob, withCarol, group})
    say(id, bob, "x", clk.now() - id);
  server.store().user(carol)->online = true;
  show();
  // Holds an unreadable entry, an empty one and an id with no loaded chat; none of them may
  // produce a row.
  run(app->setPref(home_search::kRecentKey, QString("x,%1,,%2,424242").arg(group).arg(withCarol)));
  focusSearch();
  SearchHomePage* page = section->searchHomePage();
  QStringList strip;
  for (StripItem* item : page->stripItems())
    strip.append(item->name());
  EXPECT_EQ(strip, (QStringList{"Bob", "Carol"}));
  QStringList recent;
  for (SearchRow* row : page->recentRows())
    recent.append(row->title() + "|" + row->subtitle());
  EXPECT_EQ(recent, (QStringList{"Team|", "Carol|online"}));
  ASSERT_NE(page->clearButton(), nullptr);
  // A click on a recent chat opens it and moves it to the front.
  QTest::mouseClick(page->recentRows()[1], Qt::LeftButton, {}, page->recentRows()[1]->rect().center());
  EXPECT_EQ(opened, QList<qint64>{withCarol});
  // The unreadable entries are gone, but 424242 is kept although it had no row.
  EXPECT_EQ(app->pref<QString>(home_search::kRecentKey, QString()),
            QString("%1,%2,424242").arg(withCarol).arg(group));
  // Opening the chat left the search, so the page is brought up again and fetched anew.
  focusSearch();
  SearchHomePage* again = section->searchHomePage();
  QTest::mouseClick(again->clearButton(), Qt::LeftButton, {}, again->clearButton()->rect().center());
  processEvents(20ms);
  // The "?" default tells a stored empty text from a missing preference.
  EXPECT_EQ(app->pref<QString>(home_search::kRecentKey, QString("?")), "");
  EXPECT_EQ(again->clearButton(), nullptr) << "Clear is offered only while there are rows";
  ASSERT_NE(again->emptyNote(), nullptr);
  EXPECT_EQ(again->emptyNote()->text(), "Chats you open from search appear here.");
  QTest::mouseClick(again->cancelButton(), Qt::LeftButton, {}, again->cancelButton()->rect().center());
  EXPECT_TRUE(waitUntil([&] { return section->body() == Body::list; }));
}

TEST_F(HomeSearchTest, APersonHitOpensThePrivateChat) {
  show();
  type("bo");
  settleSearch(1);
  ASSERT_TRUE(waitUntil([&] { return section->people().size() == 1; }));
  QWidget* person = section->searchResultsPage()->rowFor("u" + QString::number(bob));
  ASSERT_NE(person, nullptr);
  auto* hold = person->findChild<Hold*>();
  ASSERT_NE(hold, nullptr);
  // Checked before the click, so that the hidden button at the end shows a change.
  ASSERT_TRUE(section->search()->clearButton()->isVisible());
  windowClick(hold);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  // The private chat is asked for once, and the callback gets it after the answer.
  EXPECT_EQ(asked("POST", "/chats/private").size(), 1);
  EXPECT_EQ(section->query(), "");
  // The emptied field shows no "×".
  EXPECT_EQ(section->searchField()->text(), "");
  EXPECT_FALSE(section->search()->clearButton()->isVisible());
}

}  // namespace
}  // namespace lk::test
