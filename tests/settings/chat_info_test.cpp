// The chat info screen and the shared media browser against the test server,
// driven offscreen: headers, roles, the timer, the member picker, switches,
// blocking, renaming, leaving, the media tabs, links and saving files.

#include <gtest/gtest.h>

#include <QApplication>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>

#include "base/crypto.h"
#include "base/i18n.h"
#include "common/picture_files.h"
#include "common/window_click.h"
#include "core/seal.h"
#include "core/state_support.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/toggle.h"
#include "kit/widgets.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "server/search_routes.h"
#include "server/send_routes.h"
#include "settings/chat_info.h"
#include "settings/profile.h"
#include "settings/settings_pages.h"
#include "settings/settings_profile.h"
#include "shared/settings_rows.h"

namespace lk::test {
namespace {

using profile::ProfileKind;

// The tests drive the real screen with clicks and keys, then check three sides of it: the widgets
// shown, the requests logged by the test server, and the server's own store. Each test seeds the
// store, signs alice in, pushes the screen with open() and waits with waitUntil() or settle()
// before looking. Pages are rebuilt when data arrives, so widgets are looked up by name again
// after a wait instead of being kept. Request order is checked in the log, which tests clear just
// before the action they watch. Failures and stalls are set up with server.fault(), which covers a
// given number of requests.
class ChatInfoTest : public StateFixture {
 protected:
  // The window is built by hand here, with an empty root page under the navigator, so a navigator
  // depth of 1 means that every pushed page is gone.
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    installSendRoutes(server);
    moderation = installSearchRoutes(server);
    installChatInfoRoutes(server, moderation);
    server.installFileRoutes();
    carol = &server.store().addUser("carol", "secret", "Carol Vance");
    dan = &server.store().addUser("xaly", "secret", "Dan Marsh");
    window = std::make_unique<QWidget>();
    window->resize(600, 900);
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(new QWidget);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  // The pages hold a reference to the AppState, so the window and its pages go before the base
  // fixture takes its state down.
  void TearDown() override {
    window.reset();
    StateFixture::TearDown();
  }

  AppState& signedIn() {
    AppState& s = StateFixture::signedIn();
    run(s.refreshChats());
    // Once the socket opens the app makes and pins Saved Messages; its PATCH
    // must not land among a test's own.
    const QString savedMade = QStringLiteral("saved.made.") + s.account->key();
    // Sign-in is not complete for these tests until this mark is set; a test that clears the log
    // afterwards then sees its own requests alone.
    EXPECT_TRUE(waitUntil([&] { return s.pref<bool>(savedMade, false); }));
    return s;
  }
  // Moves the test clock in steps of 100 ms, 500 ms by default, and handles events after each
  // step. Small steps matter: a timer started by a reply in one round can still run out in a later
  // one, which a single long jump would not allow.
  void settle(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  // Eight rounds, 800 ms on the test clock, let the page slide in and its first replies arrive.
  // Data may still be on its way, so tests that need the members or the media wait for them
  // separately.
  ChatInfoScreen* open(AppState& s, int chatId) {
    detached(nav->push(widgets::macRoute([&s, chatId] { return new ChatInfoScreen(s, chatId); })));
    settle(8);
    auto* screen = qobject_cast<ChatInfoScreen*>(nav->top());
    EXPECT_NE(screen, nullptr);
    return screen;
  }
  // The shown widget of that name; pages rebuilt a moment ago may still hold an old one.
  template <typename W = QWidget>
  W* find(const QString& name) const {
    // Null means that no visible widget has the name, which lets tests use it both for "is shown"
    // and for "is not shown".
    for (W* w : window->findChildren<W*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  // Empty when there is no notice area or nothing in it, so waiting for a failure message is
  // waiting for a non-empty text.
  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  // The open layer of a kind; closing ones play their exit a while longer.
  template <typename L>
  L* shown() const {
    for (L* l : window->findChildren<L*>())
      if (!still_shown::isClosed(l)) return l;
    return nullptr;
  }
  Dialog* dialog() const { return shown<Dialog>(); }
  BottomSheet* openSheet() const { return shown<BottomSheet>(); }
  // The event goes straight to the widget, even if something else covers it, so a test that cares
  // whether a user could press it has to ask reachable() too. The widget must not be null.
  void tap(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
  // A prefix match over the logged requests, so "GET /api/v1/blocks" would count longer paths that
  // begin the same way. An empty result means that nothing of the kind was sent.
  QStringList lines(const QString& prefix) const {
    QStringList out;
    for (const QString& l : requestLines())
      if (l.startsWith(prefix)) out << l;
    return out;
  }
  // Takes the route pattern with its {id}, not a filled-in path. With several matching requests
  // the newest counts, and with none the result is an empty string.
  QString lastBody(const QByteArray& method, const QString& pattern) const {
    const QList<Request> all = server.requests(method, pattern);
    return all.isEmpty() ? QString() : QString::fromUtf8(all.last().body);
  }

  std::shared_ptr<SearchData> moderation;
  test::User* carol = nullptr;
  test::User* dan = nullptr;
  std::unique_ptr<QWidget> window;
  // Owned by the window, as its child; the pointer is good until TearDown resets the window.
  Navigator* nav = nullptr;
};

TEST(ChatInfoNames, TimerNamesAndChoices) {
  const struct {
    qint64 seconds;
    const char* name;
  } cases[] = {{60, "1 minute"},     {3600, "1 hour"}, {86400, "1 day"}, {604800, "1 week"},
               {2592000, "1 month"}, {61, "Off"},      {0, "Off"},       {-5, "Off"}};
  // Only the exact lengths have names: 60 seconds is "1 minute", while 61, 0 and negative values
  // all fall back to "Off".
  for (const auto& c : cases)
    EXPECT_EQ(settings_pages::ttlName(c.seconds), QString::fromLatin1(c.name)) << c.seconds;
  // With true the list gains the one-minute choice in second place, hence six entries against
  // five. The timer sheet answers with an index into such a list, so places matter as much as the
  // values.
  EXPECT_EQ(chat_info::ttlOptions(true).size(), 6);
  EXPECT_EQ(chat_info::ttlOptions(true)[1].second, "1 minute");
  EXPECT_EQ(chat_info::ttlOptions(false).size(), 5);
  EXPECT_EQ(chat_info::ttlOptions(false)[0].first, 0);
}

TEST(ChatInfoNames, LinksOfATextLeftToRight) {
  const auto links =
      profile::_links("see https://www.example.org/a, then http://b.test/x and HTTPS://c.test");
  ASSERT_EQ(links.size(), 2);
  EXPECT_EQ(links[0].link, "https://www.example.org/a,");
  EXPECT_EQ(links[0].title, "www.example.org");
  EXPECT_EQ(links[0].letter, "E");
  EXPECT_EQ(links[1].link, "http://b.test/x");
  EXPECT_EQ(links[1].letter, "B");
  // A link that does not parse keeps itself as title and "?" as letter.
  const auto broken = profile::_links("http://[::1");
  ASSERT_EQ(broken.size(), 1);
  EXPECT_EQ(broken[0].letter, "?");
  EXPECT_EQ(broken[0].title, "http://[::1");
  // Quotes and angle brackets end a link; a lone surrogate does not crash.
  const auto quoted =
      profile::_links(QString("<http://q.test/a>\"x\" ") + QChar(0xD800) + "https://\xc3\xa9t\xc3\xa9.test");
  ASSERT_EQ(quoted.size(), 2);
  EXPECT_EQ(quoted[0].link, "http://q.test/a");
  // The letter is a capital beyond ASCII as well: a host that starts with é gives É.
  EXPECT_EQ(quoted[1].letter, QString::fromUtf8("\xc3\x89"));
  // A long text without any link has to come back empty.
  EXPECT_TRUE(profile::_links(QString(100000, QChar('x'))).isEmpty());
}

TEST_F(ChatInfoTest, PeerHeaderFollowsThePeersPictureAndTheOwnPhotoResets) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, chat.id);
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(find<QLabel>("infoBarTitle"), nullptr);
  EXPECT_EQ(find<QLabel>("infoBarTitle")->text(), "Profile");
  // Checked before the picture exists, so that the photo header found later is known to come from
  // the change.
  EXPECT_EQ(find("profileHero"), nullptr);
  EXPECT_NE(find<EditableAvatar>("infoAvatar"), nullptr);

  // Once the peer has a picture of its own choosing, the photo header shows.
  bob->avatarFile = server.store().addFile(QByteArray("x"), "a.jpg", "image/jpeg").id;
  bob->extra.insert("custom_photo", true);
  // The page is already open; reading the chats again is enough to make it swap the header.
  run(s.refreshChats());
  settle();
  ASSERT_NE(find("profileHero"), nullptr);
  EXPECT_NE(find<QPushButton>("infoEdit"), nullptr);
  EXPECT_EQ(find<QLabel>("heroNote")->text(), "photo set by you");

  tap(find<QPushButton>("infoEdit"));
  settle();
  ASSERT_NE(find("resetContactPhoto"), nullptr);
  tap(find("resetContactPhoto"));
  ASSERT_TRUE(waitUntil([&] { return !server.requests("POST", "/api/v1/users/{id}/photo").isEmpty(); }));
  // File id 0 is how the client asks for its own photo of the peer to be taken back.
  EXPECT_EQ(lastBody("POST", "/api/v1/users/{id}/photo"), R"({"file_id":0})");
}

TEST_F(ChatInfoTest, AMemberHasNoAdministrationAndAnAdminRemovesOthersOnly) {
  Chat& group = server.store().addChat("group", {bob->id, alice->id, carol->id}, "Hikers");
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, group.id);
  // The members must be in before the checks for what is not there, or a page still loading would
  // pass them for the wrong reason.
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 3; }));
  settle();
  EXPECT_EQ(find<QLabel>("infoBarTitle")->text(), "Group info");
  EXPECT_EQ(find("addMembersRow"), nullptr);
  EXPECT_EQ(find("renamePencil"), nullptr);
  EXPECT_EQ(find("ttlRow"), nullptr);
  // The cast gives null both when no avatar is shown and when the one shown is of a kind that
  // cannot be edited; either will do for a plain member.
  EXPECT_EQ(qobject_cast<EditableAvatar*>(find("infoAvatar")), nullptr);
  const QString carolRow = QStringLiteral("member%1").arg(carol->id);
  ASSERT_NE(find(carolRow), nullptr);
  tap(find(carolRow));
  settle();
  EXPECT_EQ(dialog(), nullptr);

  // As an admin: the owner's and the own rows stay inert, another's asks.
  nav->pop();
  settle();
  // The role is kept per user on the chat. It is changed in the store while no info page is open,
  // and the refresh carries it to the client before the page is opened again.
  group.byUser[alice->id].insert("role", "admin");
  run(s.refreshChats());
  screen = open(s, group.id);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 3; }));
  settle();
  EXPECT_NE(find("addMembersRow"), nullptr);
  EXPECT_NE(find("ttlRow"), nullptr);
  // Bob is the owner, as the first id of the group, and alice is the signed-in user; an admin can
  // remove neither from here.
  for (const int inert : {bob->id, alice->id}) {
    tap(find(QStringLiteral("member%1").arg(inert)));
    settle();
    EXPECT_EQ(dialog(), nullptr) << inert;
  }
  server.clearLog();
  tap(find(carolRow));
  settle();
  ASSERT_NE(dialog(), nullptr);
  // The second button is the one that confirms; the removal is sent only after it.
  tap(dialog()->buttons()[1]);
  ASSERT_TRUE(waitUntil([&] { return !group.members.contains(carol->id); }));
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 2; }));
  const QStringList seen = requestLines();
  const int del =
      int(seen.indexOf(QStringLiteral("DELETE /api/v1/chats/%1/members/%2").arg(group.id).arg(carol->id)));
  ASSERT_GE(del, 0);
  // The search starts at the DELETE and gives -1 if there is no later read, so this fails unless
  // the group is read again after the removal. Whole entries are compared, so the longer members
  // path does not count.
  EXPECT_GT(seen.indexOf(QStringLiteral("GET /api/v1/chats/%1").arg(group.id), del), del);
}

// The count under the title and the member list agree after each change, made
// here or by another member.
TEST_F(ChatInfoTest, TheCountAndTheMembersFollowEveryChange) {
  Chat& group = server.store().addChat("group", {alice->id, bob->id, carol->id}, "Hikers");
  AppState& s = signedIn();
  // Dan is the only person the picker can offer, and he is not in the group yet.
  s.directory = {lk::User::fromJson(dan->toJson())};
  ChatInfoScreen* screen = open(s, group.id);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 3; }));
  settle();
  // Plays a change made by someone else: the store is altered directly, with no request from this
  // client, and the server then publishes an update.
  auto elsewhere = [&](const std::function<void()>& change) {
    const QList<int> before = group.members;
    change();
    // The update goes to everyone who was a member before or is one after. With alice, bob and dan
    // before and dan removed, all three are told; with carol added to alice and bob, she is told
    // as well.
    QList<int> told = before;
    for (int id : std::as_const(group.members))
      if (!told.contains(id)) told << id;
    server.publishTo(told, "chat.update", QJsonObject{{"chat_id", group.id}});
  };
  // The cases build on one another and must keep their order: three members become 2, 3, 2 and 3
  // again, with Carol going first and coming back last.
  const struct {
    const char* name;
    // An ASSERT inside one of these leaves the lambda alone, not the test, so the count check
    // after it still runs.
    std::function<void()> act;
    int count;
  } cases[] = {
      {"removed here",
       [&] {
         tap(find(QStringLiteral("member%1").arg(carol->id)));
         settle();
         ASSERT_NE(dialog(), nullptr);
         tap(dialog()->buttons()[1]);
       },
       2},
      {"added here",
       [&] {
         tap(find("addMembersRow"));
         settle();
         auto* picker = find<PickUsers>("pickUsers");
         ASSERT_NE(picker, nullptr);
         picker->setChosen(dan->id, true);
         tap(picker->addButton());
       },
       3},
      {"removed by another", [&] { elsewhere([&] { group.members.removeAll(dan->id); }); }, 2},
      {"added by another", [&] { elsewhere([&] { group.members.append(carol->id); }); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    const QString status = i18n::membersCount(c.count);
    // Both numbers are polled in one condition, since the list and the status line have to agree
    // at the same moment. The label is looked up on every try because a reload may replace it.
    EXPECT_TRUE(waitUntil([&] {
      auto* line = find<QLabel>("infoStatus");
      return screen->members().size() == c.count && line && line->text() == status;
    })) << screen->members().size()
        << " " << (find<QLabel>("infoStatus") ? find<QLabel>("infoStatus")->text().toStdString() : "");
    // The next case taps the page, so the sheet or dialog of this one has to be gone first.
    ASSERT_TRUE(waitUntil([&] { return openSheet() == nullptr && dialog() == nullptr; }));
    settle();
  }
}

// "Add members" tapped before the page has its members waits for them, and
// offers nobody who is in the group already.
TEST_F(ChatInfoTest, AddMembersTappedBeforeTheMembersCameOffersOnlyOthers) {
  Chat& group = server.store().addChat("group", {alice->id, bob->id}, "Hikers");
  AppState& s = signedIn();
  s.directory = {lk::User::fromJson(bob->toJson()), lk::User::fromJson(dan->toJson())};
  // Set after signing in, so that the stalled request is the one the page makes for its group. It
  // covers a single request; a later read of the group is answered.
  server.fault("/api/v1/chats/{id}", Response::stall(), 1, "GET");
  ChatInfoScreen* screen = open(s, group.id);
  // A stalled request proves that the page has asked and is still waiting, which is the moment
  // this test needs.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  ASSERT_TRUE(screen->members().isEmpty());
  tap(find("addMembersRow"));
  ASSERT_TRUE(waitUntil([&] { return find<PickUsers>("pickUsers") != nullptr; }));
  auto* picker = find<PickUsers>("pickUsers");
  // Bob is in the directory and would be offered if the picker had opened on the empty member
  // list.
  EXPECT_EQ(picker->findChild<QWidget*>(QStringLiteral("pick%1").arg(bob->id)), nullptr);
  EXPECT_NE(picker->findChild<QWidget*>(QStringLiteral("pick%1").arg(dan->id)), nullptr);
  // The picker waited for the members, so by now the page has both of them as well.
  EXPECT_EQ(screen->members().size(), 2);
}

TEST_F(ChatInfoTest, TimerChoiceSendsTheSecondsThenReloadsTheChats) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  AppState& s = signedIn();
  open(s, chat.id);
  ASSERT_NE(find<Row2>("ttlRow"), nullptr);
  EXPECT_EQ(find<Row2>("ttlRow")->value(), "Off");
  server.clearLog();
  tap(find("ttlRow"));
  settle();
  ASSERT_NE(openSheet(), nullptr);
  // Off, 1 hour, 1 day, …: the third row is "1 day".
  sheet::close(openSheet()->content(), QVariant(2));
  // The chat list is read again after the change; other reads of this chat may come between.
  const QString patch = QStringLiteral("PATCH /api/v1/chats/%1").arg(chat.id);
  // The search looks for the chat list itself, as a whole entry, and only after the PATCH. While
  // the PATCH has not been sent its index is -1 and the condition stays false.
  ASSERT_TRUE(waitUntil([&] {
    const QStringList seen = requestLines();
    const int at = int(seen.indexOf(patch));
    return at >= 0 && seen.indexOf("GET /api/v1/chats", at) > at;
  }));
  // A private chat has the list without the minute: index 0 is Off, 1 is 3600 and 2 is 86400
  // seconds, one day.
  EXPECT_EQ(lastBody("PATCH", "/api/v1/chats/{id}"), R"({"sec_ttl":86400})");
  // The row is found anew on each try, as the reload may have replaced it.
  ASSERT_TRUE(waitUntil([&] { return find<Row2>("ttlRow") && find<Row2>("ttlRow")->value() == "1 day"; }));
}

TEST_F(ChatInfoTest, PickerSendsTheChosenInOrderAndStaysOpenOnFailure) {
  Chat& group = server.store().addChat("group", {alice->id, bob->id}, "Hikers");
  AppState& s = signedIn();
  s.directory = {lk::User::fromJson(bob->toJson()), lk::User::fromJson(carol->toJson()),
                 lk::User::fromJson(dan->toJson())};
  ChatInfoScreen* screen = open(s, group.id);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 2; }));
  settle();
  tap(find("addMembersRow"));
  settle();
  auto* picker = find<PickUsers>("pickUsers");
  ASSERT_NE(picker, nullptr);
  // The picker fits its sheet, and the sheet its share of the window.
  ASSERT_NE(openSheet(), nullptr);
  QWidget* panel = openSheet()->panel();
  // The picker's lower edge, in the panel's coordinates, must not pass the panel's own height, or
  // the Add button at the end would be cut off.
  EXPECT_LE(picker->mapTo(panel, QPoint(0, picker->height())).y(), panel->height());
  EXPECT_LE(panel->height(), int(window->height() * chat_info::kPickerHeight));
  // tap() below would press the button even if it were covered, so whether a user can reach it is
  // checked here. On failure the message names the widget lying over it.
  EXPECT_TRUE(reachable(picker->addButton())) << widgetUnder(picker->addButton())->objectName().toStdString();
  // Members are never offered; "AL" finds the login "xaly".
  QList<qint64> offered;
  for (const lk::User& u : picker->candidates())
    offered << u.id;
  EXPECT_EQ(offered, (QList<qint64>{carol->id, dan->id}));
  // The search ignores case and looks at logins as well as names: neither "Dan Marsh" nor anything
  // of Carol's contains "al".
  QTest::keyClicks(picker->field(), "AL");
  ASSERT_EQ(picker->candidates().size(), 1);
  EXPECT_EQ(picker->candidates()[0].id, dan->id);
  picker->field()->clear();
  EXPECT_FALSE(picker->addButton()->isEnabled());
  // Dan is chosen before Carol, the reverse of the order in which they are listed, so the request
  // shows which order it follows.
  picker->setChosen(dan->id, true);
  picker->setChosen(carol->id, true);
  QTest::keyClicks(picker->field(), "nobody");
  EXPECT_TRUE(picker->candidates().isEmpty());
  // The filter hides rows but leaves the choice alone, so Add stays enabled with no row in view.
  EXPECT_TRUE(picker->addButton()->isEnabled());

  // The first attempt fails and the second goes through, with nothing chosen again in between: the
  // open sheet has to keep its choice.
  server.fault("/api/v1/chats/{id}/members", Response::error(500, "down"), 1, "POST");
  tap(picker->addButton());
  ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
  EXPECT_NE(openSheet(), nullptr);
  tap(picker->addButton());
  ASSERT_TRUE(waitUntil([&] { return group.members.size() == 4; }));
  // The newest request is the retry, and it carries the ids in the order of choosing.
  EXPECT_EQ(lastBody("POST", "/api/v1/chats/{id}/members"),
            QStringLiteral(R"({"users":[%1,%2]})").arg(dan->id).arg(carol->id));
  ASSERT_TRUE(waitUntil([&] { return openSheet() == nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 4; }));
}

TEST_F(ChatInfoTest, SavedMessagesAndTheChatSwitches) {
  Chat& saved = server.store().addChat("saved", {alice->id}, "Saved");
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  AppState& s = signedIn();
  open(s, saved.id);
  EXPECT_EQ(find<QLabel>("infoTitle")->text(), "Saved Messages");
  // A chat with oneself has nobody to mute or notify about, so both the action tiles and the
  // notification switch are left out.
  EXPECT_EQ(find("infoActions"), nullptr);
  EXPECT_EQ(find("notifySwitch"), nullptr);
  nav->pop();
  settle();

  // Written to alice's own settings of the chat in the store; the refresh is what makes the client
  // see it.
  chat.byUser[alice->id].insert("muted", true);
  run(s.refreshChats());
  open(s, chat.id);
  EXPECT_EQ(find("soundSwitch"), nullptr);
  EXPECT_EQ(find("chatIdRow"), nullptr);
  server.clearLog();
  // Turning notifications on unmutes; the sound row comes back.
  find<ToggleSwitch>("notifySwitch")->setFocus();
  QTest::mouseClick(find<ToggleSwitch>("notifySwitch"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return find("soundSwitch") != nullptr; }));
  EXPECT_EQ(lastBody("PATCH", "/api/v1/chats/{id}"), R"({"muted":false})");
  // The switch is found again and not kept from the first click, since the page changes when the
  // sound row comes back.
  QTest::mouseClick(find<ToggleSwitch>("notifySwitch"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return find("soundSwitch") == nullptr; }));
  EXPECT_EQ(lastBody("PATCH", "/api/v1/chats/{id}"), R"({"muted":true})");
  // A setting of the client and not of the chat, so the open page has to show the id row without
  // the chats being read again.
  run(s.setPref("chatIds", true));
  settle();
  ASSERT_NE(find<Row2>("chatIdRow"), nullptr);
  EXPECT_EQ(find<Row2>("chatIdRow")->value(), QString::number(chat.id));
}

TEST_F(ChatInfoTest, BlockingReloadsEvenAfterAFailure) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, chat.id);
  // The state has no value until the block list has been read, which is different from "not
  // blocked".
  ASSERT_TRUE(waitUntil([&] { return screen->blocked().has_value(); }));
  settle();
  EXPECT_EQ(find<Row2>("blockRow")->title(), "Block user");
  server.clearLog();
  tap(find("blockRow"));
  // An empty optional is not equal to true, so this waits for a known answer.
  ASSERT_TRUE(waitUntil([&] { return screen->blocked() == true; }));
  EXPECT_EQ(lastBody("POST", "/api/v1/blocks"), QStringLiteral(R"({"user_id":%1})").arg(bob->id));
  const QStringList seen = requestLines();
  const int post = int(seen.indexOf("POST /api/v1/blocks"));
  // Blocking is followed by a read of the chat and one of the block list, both searched for from
  // the POST onwards.
  EXPECT_GT(seen.indexOf(QStringLiteral("GET /api/v1/chats/%1").arg(chat.id), post), post);
  EXPECT_GT(seen.indexOf("GET /api/v1/blocks", post), post);
  settle();
  EXPECT_EQ(find<Row2>("blockRow")->title(), "Unblock");

  server.clearLog();
  server.fault("/api/v1/blocks/{id}", Response::error(500, "down"), 1, "DELETE");
  tap(find("blockRow"));
  // The log was cleared before the tap, so a read of the block list here can only follow the
  // failed DELETE.
  ASSERT_TRUE(waitUntil([&] { return !lines("GET /api/v1/blocks").isEmpty(); }));
  EXPECT_FALSE(notice().isEmpty());
  // Nothing changed on the server, so the reread state still says blocked, and the row must not
  // have been flipped in advance.
  EXPECT_EQ(screen->blocked(), true);
}

TEST_F(ChatInfoTest, RenameTrimsAndLeavingReturnsToTheFirstPage) {
  Chat& group = server.store().addChat("group", {alice->id, bob->id}, "Hikers");
  AppState& s = signedIn();
  open(s, group.id);
  const struct {
    QString typed;
    QString title;  // "" when nothing is sent
  } cases[] = {{"  New  ", "New"}, {"New", ""}, {"   ", ""}};
  // One case sends a change, two do not: "  New  " is trimmed to "New", the same title again is no
  // change, and spaces alone trim to nothing.
  for (const auto& c : cases) {
    server.clearLog();
    tap(find("infoTitleRow"));
    settle();
    auto* field = find<QLineEdit>("dialogField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->maxLength(), 128);
    // The field opens with the present title, so it is selected for the typing to replace it and
    // not to add to it.
    field->selectAll();
    QTest::keyClicks(field, c.typed);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    if (c.title.isEmpty()) {
      // By now the settle above has given a request time to go out, so an empty log means that
      // none was made.
      EXPECT_TRUE(lines("PATCH").isEmpty()) << c.typed.toStdString();
    } else {
      ASSERT_TRUE(waitUntil([&] { return group.title == c.title; }));
      EXPECT_EQ(lastBody("PATCH", "/api/v1/chats/{id}"), QStringLiteral(R"({"title":"%1"})").arg(c.title));
      // the next case types the same title: the screen must have the answer first
      ASSERT_TRUE(waitUntil([&] {
        auto* shown = find<QLabel>("infoTitle");
        return shown && shown->text() == c.title;
      }));
    }
  }
  tap(find("leaveRow"));
  settle();
  ASSERT_NE(dialog(), nullptr);
  tap(dialog()->buttons()[1]);
  // Leaving pops every page above the root. The clock is moved by 100 ms up to 20 times, two
  // seconds at most, and the notice is printed in case the server refused.
  ASSERT_TRUE(advanceUntil([&] { return nav->depth() == 1; }, 100ms, 20)) << notice().toStdString();
  EXPECT_FALSE(group.members.contains(alice->id));
}

TEST_F(ChatInfoTest, MediaTabsFetchOnceUnlessTheyFailed) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  Message& video = server.store().addMessage(chat.id, bob->id, "");
  video.kind = "video";
  video.extra.insert("duration", 65000);
  // No bytes are stored for this file id; the tab needs the entry and its details, not the file
  // itself.
  video.extra.insert("file", QJsonObject{{"id", 9}, {"name", "v.mp4"}, {"mime", "video/mp4"}, {"size", 10}});
  Message& doc = server.store().addMessage(chat.id, bob->id, "");
  doc.kind = "file";
  doc.extra.insert(
      "file", QJsonObject{{"id", 10}, {"name", "report.pdf"}, {"mime", "application/pdf"}, {"size", 2048}});
  server.store().addMessage(chat.id, bob->id, "see https://www.example.org/a, then http://b.test/x");
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, chat.id);
  SharedMedia* media = screen->sharedMedia();
  // The first tab loads on its own when the page opens, so the faults are set after this wait and
  // are left for the files tab.
  ASSERT_TRUE(waitUntil([&] { return media->isLoaded(ProfileKind::media); }));
  settle();
  ASSERT_EQ(media->loaded(ProfileKind::media).size(), 1);

  const QString files = QStringLiteral("GET /api/v1/chats/%1/media?kind=files").arg(chat.id);
  server.fault("/api/v1/chats/{id}/media", Response::error(500, "down"), 2, "GET");
  // Selecting a tab that failed asks again, even though it is the current one: the number of
  // requests goes up by one with each round.
  for (int i = 1; i <= 2; ++i) {
    media->select(ProfileKind::files);
    ASSERT_TRUE(waitUntil([&] { return lines(files).size() == i; }));
    ASSERT_TRUE(waitUntil([&] { return media->isFailed(ProfileKind::files); }));
    settle();
    ASSERT_NE(find<QLabel>("mediaEmpty"), nullptr);
    // A failed tab shows the same note as an empty one; only isFailed() tells them apart.
    EXPECT_EQ(find<QLabel>("mediaEmpty")->text(), "Nothing here yet");
  }
  // Both faults are spent, so this third request is answered and the tab counts as loaded.
  media->select(ProfileKind::files);
  ASSERT_TRUE(waitUntil([&] { return media->isLoaded(ProfileKind::files); }));
  media->select(ProfileKind::links);
  ASSERT_TRUE(waitUntil([&] { return media->isLoaded(ProfileKind::links); }));
  settle();
  // Both rows come from a single message, as each link of a text gets a row of its own.
  EXPECT_EQ(media->body()->findChildren<QWidget*>("linkRow").size(), 2);
  media->select(ProfileKind::files);
  settle();
  // Three requests in all, two failed and one answered. Coming back to a loaded tab adds none.
  EXPECT_EQ(lines(files).size(), 3);
  EXPECT_EQ(media->body()->findChildren<QWidget*>("fileRow").size(), 1);
}

// The Files tab shows a sealed file at the size it opens to, a plain one at its own.
TEST_F(ChatInfoTest, TheFilesTabShowsWhatASealedFileOpensTo) {
  const QString sealId = QStringLiteral("ci-files");
  // The key has to be in place before the cases below are built, since closing the file and its
  // name both look it up by this id.
  Seal::keys().set(sealId, crypto::randomBytes(32));
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  // A case pairs what the server holds with what the row must show: name is the title after
  // opening, storedName what was uploaded, shown the size at the start of the subtitle.
  struct Case {
    const char* name;
    QByteArray stored;
    QString storedName;
    const char* shown;
  };
  // The two files take up the same 67 bytes on the server, 35 of content in the sealed one, so
  // size alone cannot decide which figure to show.
  const Case cases[] = {
      {"note.txt", run(Seal::closeFileAsync(sealId, QByteArray(35, 'x'))),
       Seal::closeName(sealId, "note.txt"), "35 B"},
      // as long as a sealed note, but plain
      {"plain.txt", QByteArray(67, 'x'), "plain.txt", "67 B"},
  };
  for (const Case& c : cases) {
    Message& m = server.store().addMessage(chat.id, bob->id, "");
    m.kind = "file";
    m.extra.insert("file", server.store().addFile(c.stored, c.storedName, "text/plain", bob->id).toJson());
  }
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, chat.id);
  SharedMedia* media = screen->sharedMedia();
  // The tab is chosen with the mouse here, at 3/8 of the width, the middle of the second quarter:
  // in a bar 400 wide that is x = 150, between 100 and 200.
  auto* tabs = find("mediaTabs");
  ASSERT_NE(tabs, nullptr);
  // The second of four segments.
  QTest::mouseClick(tabs, Qt::LeftButton, {}, QPoint(tabs->width() * 3 / 8, tabs->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return media->isLoaded(ProfileKind::files); }));
  settle();
  QHash<QString, QString> subtitles;
  // Keyed by title, so a sealed name that was not opened would leave "note.txt" out of the table
  // and fail the lookup below.
  for (QWidget* row : media->body()->findChildren<QWidget*>("fileRow"))
    subtitles.insert(row->findChild<QLabel*>("rowTitle")->text(),
                     row->findChild<QLabel*>("rowSubtitle")->text());
  ASSERT_EQ(subtitles.size(), 2);
  for (const Case& c : cases)
    EXPECT_TRUE(subtitles.value(c.name).startsWith(QLatin1String(c.shown) + " · "))
        << c.name << ": " << subtitles.value(c.name).toStdString();
}

TEST_F(ChatInfoTest, LongListsMakeOnlyWhatIsNearTheView) {
  // Alice and 400 others make the 401 members waited for below; the order of ids is the order of
  // the rows.
  QList<int> ids{alice->id};
  for (int i = 0; i < 400; ++i)
    ids << server.store().addUser(QStringLiteral("m%1").arg(i), "x", QStringLiteral("Member %1").arg(i)).id;
  Chat& group = server.store().addChat("group", ids, "Crowd");
  for (int i = 0; i < 600; ++i) {
    Message& m = server.store().addMessage(group.id, alice->id, "");
    m.kind = "photo";
    m.extra.insert("file", QJsonObject{{"id", 5000 + i}, {"name", "p.jpg"}, {"mime", "image/jpeg"}});
  }
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, group.id);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 401; }));
  ASSERT_TRUE(waitUntil([&] { return screen->sharedMedia()->isLoaded(ProfileKind::media); }));
  settle();
  // A 900-high window: a screen on each side of what shows, never the whole lists.
  const int rows = int(screen->body()->findChildren<QWidget*>(QRegularExpression("^member\\d+$")).size());
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 60);
  const int tiles = int(screen->sharedMedia()->findChildren<QWidget*>("mediaTile").size());
  EXPECT_LT(tiles, 120);
  // Scrolled to the last member, then to the end: those rows and tiles are made as they come near.
  // Users arriving for the rows shown rebuild the page, so its list is looked up after each wait.
  QScrollArea* area = screen->scrollArea();
  QWidget* column = screen->body()->findChild<QWidget*>("memberColumn");
  ASSERT_NE(area, nullptr);
  ASSERT_NE(column, nullptr);
  // The column's lower edge in the coordinates of the scrolled content. Taking one viewport height
  // off it places the last member at the bottom of the view.
  const int bottom = column->mapTo(area->widget(), QPoint(0, column->height())).y();
  area->verticalScrollBar()->setValue(bottom - area->viewport()->height());
  settle();
  EXPECT_NE(find(QStringLiteral("member%1").arg(ids.last())), nullptr);
  area = screen->scrollArea();
  // The area is fetched again just before, because a rebuild during the settle may have replaced
  // it, and the maximum must be that of the present page.
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  settle();
  area = screen->scrollArea();
  const auto made = screen->sharedMedia()->findChildren<QWidget*>("mediaTile");
  EXPECT_LT(int(made.size()), 240);
  // At least one tile must start below the top of the view, which shows that tiles were made for
  // the place scrolled to and not only for the start of the grid.
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](QWidget* t) {
    return t->mapTo(area->widget(), QPoint(0, 0)).y() > area->verticalScrollBar()->value();
  }));
  // What lies more than a screen away is let go: the member rows far above, the first tiles.
  EXPECT_TRUE(screen->body()->findChildren<QWidget*>(QRegularExpression("^member\\d+$")).isEmpty());
  // The upper limit for anything still kept is one viewport above what shows. With the bar at 5000
  // and a viewport of 850 that is 4150, and a tile ending higher up should have been let go.
  const int screenTop = area->verticalScrollBar()->value() - area->viewport()->height();
  for (QWidget* t : made)
    EXPECT_GE(t->mapTo(area->widget(), QPoint(0, t->height())).y(), screenTop);
}

// Rows are made where the list jumps to, and stay in place when a member above goes.
TEST_F(ChatInfoTest, MemberRowsFollowAJumpAndARemoval) {
  QList<int> ids{alice->id};
  for (int i = 0; i < 400; ++i)
    ids << server.store().addUser(QStringLiteral("m%1").arg(i), "x", QStringLiteral("Member %1").arg(i)).id;
  Chat& group = server.store().addChat("group", ids, "Crowd");
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, group.id);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 401; }));
  settle();
  QScrollArea* area = screen->scrollArea();
  // Gives the row's place in the scrolled content, which does not change with scrolling, or -1
  // when no such row is shown. The scroll area is asked for on each call, as it may be a new one.
  auto top = [&](const QString& name) {
    QWidget* w = find(name);
    return w ? w->mapTo(screen->scrollArea()->widget(), QPoint(0, 0)).y() : -1;
  };
  auto row = [](int id) { return QStringLiteral("member%1").arg(id); };
  // A jump to the middle: the rows there are made, those at the ends are not.
  const int middle = top(QStringLiteral("memberColumn")) + 200 * chat_info::kMemberRow;
  area->verticalScrollBar()->setValue(middle);
  settle();
  area = nullptr;  // users arriving for the rows shown may rebuild the page
  EXPECT_EQ(top(row(ids[200])), middle);
  EXPECT_EQ(top(row(ids[210])), middle + 10 * chat_info::kMemberRow);
  EXPECT_EQ(find(row(ids[1])), nullptr);
  EXPECT_EQ(find(row(ids.last())), nullptr);

  // Removing the member at the top of the view: the list reloads where it stood.
  tap(find(row(ids[200])));
  settle();
  ASSERT_NE(dialog(), nullptr);
  tap(dialog()->buttons()[1]);
  ASSERT_TRUE(waitUntil([&] { return screen->members().size() == 400; }));
  settle();
  area = screen->scrollArea();
  // The list was rebuilt with one row less, yet the view must not jump.
  EXPECT_EQ(area->verticalScrollBar()->value(), middle);
  EXPECT_EQ(find(row(ids[200])), nullptr);
  // The next member moves up into the gap, so ids[201] now stands where ids[200] did, and ids[211]
  // takes the place that ids[210] had.
  EXPECT_EQ(top(row(ids[201])), middle);
  EXPECT_EQ(top(row(ids[211])), middle + 10 * chat_info::kMemberRow);
}

// Tiles hold the middle square at their own size, read once: never the whole
// picture, never an animation, and a broken mark for what cannot be read.
TEST_F(ChatInfoTest, GridTilesDecodeTheirSquareOnly) {
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  const struct {
    const char* name;
    QByteArray bytes;
    const char* mime;
    QSize picture;  // before the tile's side
    // The file that claims 60000 x 60000 would need about 14.4 GB at four bytes a pixel, so it has
    // to be refused from its stated size. Cases marked broken have no picture size, as none is
    // compared.
    bool broken;
  } cases[] = {
      {"landscape photo", encoded(scene(1600, 1200), "JPG", 85), "image/jpeg", {1600, 1200}, false},
      {"portrait photo", encoded(scene(900, 1600), "JPG", 85), "image/jpeg", {900, 1600}, false},
      {"smaller than the tile", encoded(scene(90, 60), "PNG"), "image/png", {90, 60}, false},
      {"animated", animatedGif(400, 300, 4), "image/gif", {400, 300}, false},
      {"claims 60000 x 60000", blackPng(60000, 60000, false), "image/png", {}, true},
      {"not a picture", QByteArray("plain words"), "image/jpeg", {}, true},
  };
  // Leads from a tile's file back to its case, so the checks do not depend on the order in which
  // the grid shows the messages.
  QHash<qint64, int> byFile;
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const int file = server.store().addFile(cases[i].bytes, "p", cases[i].mime).id;
    byFile.insert(file, i);
    Message& m = server.store().addMessage(chat.id, bob->id, "");
    m.kind = "photo";
    m.extra.insert("file", QJsonObject{{"id", file}, {"name", "p"}, {"mime", cases[i].mime}});
  }
  AppState& s = signedIn();
  ChatInfoScreen* screen = open(s, chat.id);
  ASSERT_TRUE(waitUntil([&] { return screen->sharedMedia()->isLoaded(ProfileKind::media); }));
  settle();
  QScrollArea* area = screen->scrollArea();
  // The grid ends the page and makes its tiles near the view, so it is scrolled to before they are
  // looked for.
  area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
  settle();
  QList<MediaTile*> tiles;
  // Done when every case has a tile and each tile has either a picture or a failure. The list is
  // gathered anew on each try, since tiles may be replaced meanwhile.
  ASSERT_TRUE(waitUntil([&] {
    tiles = screen->sharedMedia()->findChildren<MediaTile*>("mediaTile");
    return tiles.size() == qsizetype(std::size(cases)) &&
           std::all_of(tiles.begin(), tiles.end(),
                       [](MediaTile* t) { return t->failed() || !t->picture().isNull(); });
  }));
  for (MediaTile* tile : tiles) {
    const auto& c = cases[byFile.value(tile->file().id)];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tile->failed(), c.broken);
    if (c.broken) continue;
    // Decoded at the tile's side when it was first shown; the scroll bar that
    // comes with a long grid narrows the tiles by a few pixels after that.
    const int slack = screen->scrollArea()->verticalScrollBar()->sizeHint().width();
    // The expected side is the shortest of the tile and the picture's two sides: a 90 x 60 picture
    // in a wider tile gives 60, while a 1600 x 1200 one gives the tile's width.
    const int side = std::min({tile->width(), c.picture.width(), c.picture.height()});
    EXPECT_EQ(tile->picture().width(), tile->picture().height());
    // Small pictures are not blown up: the square is at most as large as the picture's shorter
    // side.
    EXPECT_LE(tile->picture().width(), std::min(c.picture.width(), c.picture.height()));
    EXPECT_NEAR(tile->picture().width(), side, slack);
  }
}

TEST_F(ChatInfoTest, SavingNeverLeavesTheFolderOrReplacesAFile) {
  QTemporaryDir folder;
  Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  AppState& s = signedIn();
  // Saving goes to the folder set here, which is new and empty, so the names and the count below
  // depend on this test alone.
  run(s.setPref("savePath", folder.path()));
  ChatInfoScreen* screen = open(s, chat.id);
  SharedMedia* media = screen->sharedMedia();
  // The cases run in order and share the folder: the second finds "report.pdf" taken and gets a
  // number before its extension. Folders in a name are dropped, ".." leaves nothing usable and
  // becomes "file", and a leading dot goes.
  const struct {
    QString name;
    QString saved;
  } cases[] = {{"docs/report.pdf", "report.pdf"},
               {"docs/report.pdf", "report (1).pdf"},
               {"..", "file"},
               {".bashrc", "bashrc"}};
  for (const auto& c : cases) {
    const File& f =
        server.store().addFile(QByteArray("body of ") + c.name.toUtf8(), c.name, "application/pdf");
    FileRef ref;
    ref.id = f.id;
    ref.name = c.name;
    ref.size = f.bytes.size();
    // Run to its end and not detached, so the file and the notice are both there to check right
    // after.
    run(media->_save(ref));
    const QString path = folder.path() + "/" + c.saved;
    ASSERT_TRUE(QFile::exists(path)) << c.saved.toStdString() << " " << notice().toStdString();
    EXPECT_EQ(notice(), "Saved to " + path);
  }
  QFile first(folder.path() + "/report.pdf");
  ASSERT_TRUE(first.open(QIODevice::ReadOnly));
  EXPECT_EQ(first.readAll(), QByteArray("body of docs/report.pdf"));
  // Hidden files are counted too, so a stray dot file would show up: four saves must leave exactly
  // four files.
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 4);
}

}  // namespace
}  // namespace lk::test
