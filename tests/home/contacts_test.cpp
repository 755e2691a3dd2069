// The contacts section: its filter, sort and split, the star, the swipes and
// the hold menu, against the test server.

#include "accounts/invitations.h"
#include "calls/calls.h"
#include "calls/fake_engine.h"
#include "home/contacts_section.h"
#include "home/contacts_support.h"
#include "kit/pull_refresh.h"
#include "kit/swipe.h"
#include "kit/virtual_list.h"

namespace lk::test {
namespace {

// Checks the contacts list twice over: first contacts::listing alone on hand-built users, then a
// whole ContactsSection mounted in a window against the test server. The section tests fill the
// store before mounting, wait for the directory to load, and act through clicks, swipes, holds or
// menu choices. They then compare the list's row keys, the requests the server recorded and the
// chats passed to the open callback. Requests travel asynchronously, so a test waits for one
// before reading its body.
lk::User person(qint64 id, const QString& name, const QString& login, bool online = false,
                bool favourite = false) {
  lk::User u;
  u.id = id;
  u.displayName = name;
  u.login = login;
  u.online = online;
  u.favorite = favourite;
  return u;
}

QStringList names(const QList<lk::User>& dir, const QList<int>& indices) {
  QStringList out;
  for (int i : indices)
    out.append(dir[i].displayName);
  return out;
}

TEST(ContactsListing, FavouritesFirstOnlineFirstThenByName) {
  const QList<lk::User> dir = {person(1, "Bob", "bob"), person(2, "alice", "al", true, true),
                               person(3, "Carl", "carl", true)};
  // Carl is online, so he comes before Bob although B sorts first; alice is the only favourite and
  // leaves the others.
  const contacts::Listing l = contacts::listing(dir, {}, "");
  EXPECT_EQ(names(dir, l.favourites), QStringList{"alice"});
  EXPECT_EQ(names(dir, l.others), (QStringList{"Carl", "Bob"}));

  // The copies in AppState::users win over the directory's flags.
  const QHash<qint64, lk::User> fresh{{1, person(1, "Bob", "bob", true, true)},
                                      {2, person(2, "alice", "al")}};
  // Bob becomes the favourite and alice loses both flags. Carl has no fresh copy, so his directory
  // flags still count and he stays ahead of alice.
  const contacts::Listing f = contacts::listing(dir, fresh, "");
  EXPECT_EQ(names(dir, f.favourites), QStringList{"Bob"});
  EXPECT_EQ(names(dir, f.others), (QStringList{"Carl", "alice"}));
}

TEST(ContactsListing, TheQueryIsTrimmedAndMatchesNameOrLoginInAnyCase) {
  const QList<lk::User> dir = {person(1, "Xavier", "xaly"), person(2, "Alan", "a2"), person(3, "Bea", "bea"),
                               person(4, "zed", "ZALIA")};
  struct Case {
    QString query;
    QStringList found;
  };
  // "  AL " finds Alan by name, Xavier through "xaly" and zed through "ZALIA", so a match may sit
  // inside a word. An empty query keeps everyone.
  const QList<Case> cases = {{"  AL ", {"Alan", "Xavier", "zed"}},
                             {"", {"Alan", "Bea", "Xavier", "zed"}},
                             {"bea", {"Bea"}},
                             {"nobody", {}}};
  for (const Case& c : cases) {
    const contacts::Listing l = contacts::listing(dir, {}, c.query);
    EXPECT_TRUE(l.favourites.isEmpty());
    EXPECT_EQ(names(dir, l.others), c.found) << c.query.toStdString();
  }
}

class ContactsTest : public ContactsFixture {
 protected:
  // The store is changed before a view is mounted, so the first directory load already has carol
  // online and dave as alice's favourite.
  void SetUp() override {
    ContactsFixture::SetUp();
    Store& store = server.store();
    store.user(carol)->online = true;
    dave = store.addUser("dave", "pw", "Dave").id;
    sent->favorites.insert({alice, dave});
  }
  ContactsSection* showContacts(Brightness b = Brightness::dark) {
    ContactsSection* s = mount<ContactsSection>(
        [this] { return new ContactsSection(*app, [this](const lk::Chat& c) { opened.append(c.id); }); }, 360,
        780, b);
    // The three are bob, carol and dave; alice is the signed-in user. An ASSERT can't be used here
    // because the function returns a value.
    EXPECT_TRUE(waitUntil([&] { return app->directory.size() == 3; }));
    processEvents();
    return s;
  }
  SwipeActions* row(ContactsSection* s, qint64 id) {
    const QString key = contacts::rowKey(id);
    // The list keeps widgets only for rows near the view, so the row is scrolled in before its
    // widget is asked for.
    s->list()->scrollToKey(key);
    return qobject_cast<SwipeActions*>(s->list()->widgetFor(key));
  }
  QWidget* star(ContactsSection* s, qint64 id) {
    SwipeActions* r = row(s, id);
    return r ? r->findChild<QWidget*>("starButton") : nullptr;
  }
  QList<QString> personKeys(qint64 a, qint64 b) { return {contacts::rowKey(a), contacts::rowKey(b)}; }
  int dave = 0;
};

TEST_F(ContactsTest, SectionsFollowTheFavouritesAndTheQuery) {
  ContactsSection* s = showContacts();
  using contacts::rowKey;
  // Titles and gaps have keys of their own and count in any index taken from this list: here bob
  // is at 5.
  EXPECT_EQ(s->list()->keys(), (QList<QString>{"title:favourites", rowKey(dave), "gap:favourites",
                                               "title:mine", rowKey(carol), rowKey(bob), "end"}));
  // A favourite set in AppState moves its row at the next notify.
  app->users[carol].favorite = true;
  app->notify(Change::Users);
  EXPECT_EQ(s->list()->keys(), (QList<QString>{"title:favourites", rowKey(carol), rowKey(dave),
                                               "gap:favourites", "title:mine", rowKey(bob), "end"}));
  // Inside the favourites too, the online one comes before names that sort first.
  app->users[bob].favorite = true;
  app->notify(Change::Users);
  // The title of my contacts stays even when every contact is a favourite.
  EXPECT_EQ(s->list()->keys(), (QList<QString>{"title:favourites", rowKey(carol), rowKey(bob), rowKey(dave),
                                               "gap:favourites", "title:mine", "end"}));
  // Bob goes back among my contacts so that the search for "BO " below finds him there.
  app->users[bob].favorite = false;
  app->notify(Change::Users);
  QTest::keyClicks(s->search()->edit(), "  nobody");
  // With no favourite matching, their title and gap go too; only my contacts' title and the end
  // remain.
  EXPECT_EQ(s->list()->keys(), (QList<QString>{"title:mine", "end"}));
  // keyClicks adds to what the field holds, so it is emptied first.
  s->search()->edit()->clear();
  QTest::keyClicks(s->search()->edit(), "BO ");
  EXPECT_EQ(s->list()->keys(), (QList<QString>{"title:mine", rowKey(bob), "end"}));
  // The query loses its outer blanks but keeps its case.
  EXPECT_EQ(s->query(), "BO");
}

TEST_F(ContactsTest, ComingBackClearsTheQueryAndLoadsTheDirectoryAgain) {
  ContactsSection* s = showContacts();
  QTest::keyClicks(s->search()->edit(), "bo");
  // Counted before the second mount. The directory may still hold three people from the first
  // load, so the wait in showContacts does not prove a reload; the extra request does.
  const qsizetype before = asked("GET", "/users").size();
  ContactsSection* again = showContacts();
  EXPECT_TRUE(again->search()->text().isEmpty());
  EXPECT_TRUE(again->query().isEmpty());
  EXPECT_TRUE(waitUntil([&] { return asked("GET", "/users").size() == before + 1; }));
  // The filter text stays on the client: the reload asks for the whole directory.
  EXPECT_EQ(pathsOf(asked("GET", "/users")).last(), "/users?q=");
}

TEST_F(ContactsTest, TheStarTogglesTheFavouriteWithAHaptic) {
  ContactsSection* s = showContacts();
  click(star(s, bob));
  waitRequests("POST", "/users/{id}/favorite", 1);
  EXPECT_EQ(asked("POST", "/users/" + QString::number(bob) + "/favorite")[0].body,
            QByteArray(R"({"on":true})"));
  EXPECT_TRUE(felt(Feel::star));
  // Bob and dave are both offline, so bob sorts first, right after the favourites title at index
  // 0.
  ASSERT_TRUE(waitUntil([&] { return s->list()->keys().indexOf(contacts::rowKey(bob)) == 1; }));
  EXPECT_EQ(star(s, bob)->toolTip(), "Remove from favourites");
}

TEST_F(ContactsTest, AnOldServerRefusingTheFavouriteShowsANotice) {
  ContactsSection* s = showContacts();
  // Only the next POST gets the 405.
  server.fault("/api/v1/users/{id}/favorite", Response::error(405, "method not allowed"), 1, "POST");
  click(star(s, bob));
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), "This server needs an update for that.");
  // Before him come the favourites title, dave, the gap, the title of my contacts and carol:
  // indices 0 to 4.
  EXPECT_EQ(s->list()->keys().indexOf(contacts::rowKey(bob)), 5) << "still among my contacts";
}

TEST_F(ContactsTest, FullSwipesToggleTheFavouriteOrWrite) {
  ContactsSection* s = showContacts();
  // A drag of 300 on a row about 360 wide counts as a full swipe, which runs the action at once.
  // To the right it toggles the favourite, to the left it writes.
  swipe(row(s, bob), 300);
  waitRequests("POST", "/users/{id}/favorite", 1);
  EXPECT_EQ(asked("POST", "/users/" + QString::number(bob) + "/favorite")[0].body,
            QByteArray(R"({"on":true})"));
  swipe(row(s, carol), -300);
  waitRequests("POST", "/chats/private", 1);
  EXPECT_EQ(asked("POST", "/chats/private")[0].body,
            QByteArray(R"({"user_id":)" + QByteArray::number(carol) + "}"));
  // The open callback runs only after the server has answered with the chat, hence a second wait
  // after the request.
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
}

TEST_F(ContactsTest, TheHoldMenuListsItsEntries) {
  ContactsSection* s = showContacts();
  // Dave is a favourite from SetUp, so the first entry offers to remove him.
  hold(row(s, dave)->child());
  EXPECT_EQ(menuLabels(), (QStringList{"Remove from favourites", "Send a message", "Start a secret chat",
                                       "Call", "Video call", "—", "Report", "Block user"}));
  PopupMenu* m = layer<PopupMenu>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->options().minWidth, 210);
  EXPECT_EQ(m->options().maxWidth, 340);
  EXPECT_TRUE(menuRow("block")->danger());
  dismiss();
  settle();
  // Neither the hold itself nor dismissing the menu may act on the contact.
  EXPECT_TRUE(asked("POST", "/users/{id}/favorite").isEmpty());
}

TEST_F(ContactsTest, MenuSecretOpensTheSecretChat) {
  ContactsSection* s = showContacts();
  // The menu is opened directly at a screen point, without a hold, and stays pending while the
  // test picks an entry.
  detached(s->_personMenu(app->directory[0], root->mapToGlobal(QPoint(100, 200))));
  choose("secret");
  waitRequests("POST", "/chats/secret", 1);
  const QJsonObject body = QJsonDocument::fromJson(asked("POST", "/chats/secret")[0].body).object();
  // QJsonObject gives its keys sorted, so the order in the sent body does not matter.
  EXPECT_EQ(body.keys(), (QStringList{"pub", "user_id"}));
  EXPECT_EQ(body.value("user_id").toInt(), app->directory[0].id);
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_TRUE(app->chatById(opened[0]));
}

TEST_F(ContactsTest, MenuVideoStartsAVideoCallAndASecondStartSendsNothing) {
  // Must outlive every call step below: its destructor takes the fake engine out again.
  const FakeCallEngine engine;
  ContactsSection* s = showContacts();
  // A copy, so that both menus get the same user whatever happens to the entry in AppState
  // meanwhile.
  const lk::User bobUser = *app->users.constFind(bob);
  detached(s->_personMenu(bobUser, root->mapToGlobal(QPoint(100, 200))));
  choose("video");
  waitRequests("POST", "/calls", 1);
  EXPECT_EQ(asked("POST", "/calls")[0].body,
            QByteArray(R"({"user_id":)" + QByteArray::number(bob) + R"(,"video":true})"));
  EXPECT_EQ(app->calls().phase(), CallPhase::outgoing);
  detached(s->_personMenu(bobUser, root->mapToGlobal(QPoint(100, 200))));
  choose("call");
  // A request that must not come can't be waited for, so the test gives it time to arrive and then
  // counts: still the one video call.
  settle();
  processEvents(50ms);
  EXPECT_EQ(asked("POST", "/calls").size(), 1);
}

TEST_F(ContactsTest, ThePullReloadsTheDirectory) {
  ContactsSection* s = showContacts();
  const qsizetype before = asked("GET", "/users").size();
  s->pull()->_pullBy(200);
  // The release reloads only from an armed pull, so this is checked first.
  EXPECT_TRUE(s->pull()->armed());
  s->pull()->_release();
  EXPECT_TRUE(waitUntil([&] { return asked("GET", "/users").size() == before + 1; }));
}

TEST_F(ContactsTest, TheHeaderButtonPushesTheInvitations) {
  ContactsSection* s = showContacts();
  click(s->findChild<QWidget*>("inviteButton"));
  settle();
  // The section is the navigator's root page, the invitations the second.
  ASSERT_EQ(nav->depth(), 2);
  EXPECT_TRUE(qobject_cast<InvitePeoplePage*>(nav->top()));
}

TEST_F(ContactsTest, Screens) {
  // Set before showContacts, because mount reads it to choose between a bare window and the app's
  // own.
  appShots = true;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    ContactsSection* s = showContacts(b);
    shot("contacts-" + theme);
    // A swiped row, held open.
    SwipeActions* r = row(s, carol);
    ASSERT_NE(r, nullptr);
    r->_start();
    // Leftwards like the full swipe that writes, but short enough for the row to rest open.
    r->_update(-148);
    r->_end(0);
    shot("contacts-swiped-" + theme);
    // Closed again so that the next picture shows the menu over rows at rest.
    r->close();
    settle();
    hold(row(s, bob)->child());
    ASSERT_NE(waitLayer<PopupMenu>(), nullptr);
    shot("contacts-menu-" + theme);
    dismiss();
    settle();
  }
}

}  // namespace
}  // namespace lk::test
