// The new chat sheet: its list rules, its modes and what it creates,
// against the test server.

#include <QLineEdit>
#include <QScrollArea>

#include "communities/secret.h"
#include "home/new_chat_sheet.h"
#include "home/search_support.h"
#include "kit/virtual_list.h"

namespace lk::test {
namespace {

// Without a login the name in lower case is used, so a search can match both. Tests that must tell
// them apart pass a login of their own.
lk::User person(qint64 id, const QString& name, const QString& login = {}, bool online = false,
                qint64 lastSeen = 0) {
  lk::User u;
  u.id = id;
  u.displayName = name;
  u.login = login.isEmpty() ? name.toLower() : login;
  u.online = online;
  u.lastSeen = lastSeen;
  return u;
}

// Flattens the rows into text, each header in brackets before the row that carries it. The rows
// hold indexes, so the directory must be the very list that was given to listing().
QStringList shown(const QList<lk::User>& directory, const QList<new_chat::Listed>& rows) {
  QStringList out;
  for (const new_chat::Listed& r : rows) {
    if (!r.header.isEmpty()) out.append("[" + r.header + "]");
    out.append(directory[r.index].displayName);
  }
  return out;
}

TEST(NewChatList, LettersSortingAndFilter) {
  const QList<lk::User> dir = {person(1, "bob"), person(2, ""),       person(3, "Bea"),
                               person(4, "al"),  person(5, " Bella"), person(6, "Xavier", "xaly")};
  // Sorting ignores case and leading blanks, which puts " Bella" between "Bea" and "bob". Only the
  // first row of a section carries its header, and the nameless person goes under "#".
  EXPECT_EQ(shown(dir, new_chat::listing(dir, {}, "", true)),
            (QStringList{"[#]", "", "[A]", "al", "[B]", "Bea", " Bella", "bob", "[X]", "Xavier"}));
  // The query is trimmed and its case ignored. "xal" is not in "Xavier", so this hit can only come
  // from the login "xaly".
  EXPECT_EQ(shown(dir, new_chat::listing(dir, {}, " XAL ", true)), (QStringList{"[X]", "Xavier"}));
  EXPECT_EQ(shown(dir, new_chat::listing(dir, {}, "BE", true)), (QStringList{"[B]", "Bea", " Bella"}));
  struct Case {
    QString name;
    QString letter;
  };
  // The letter is the first whole visible character after leading blanks, in upper case. The
  // joined family and the two-part flag stay in one piece, the combining accent stays with its e
  // and is not composed, and "ß" grows to the two letters "SS".
  const QList<Case> letters = {{"", "#"},
                               {"   ", "#"},
                               {"  bea", "B"},
                               {"émile", "É"},
                               {"e\u0301mile", "E\u0301"},
                               {"👨‍👩‍👧 family", "👨‍👩‍👧"},
                               {"🇫🇷 Paris", "🇫🇷"},
                               {"ßig", "SS"}};
  for (const Case& c : letters)
    EXPECT_EQ(new_chat::letterOf(c.name), c.letter) << c.name.toStdString();
}

TEST(NewChatList, ByLastSeenOnlineFirstThenTheFreshest) {
  const QList<lk::User> dir = {person(1, "old", {}, false, 100), person(2, "on", {}, true, 5),
                               person(3, "new", {}, false, 900), person(4, "fresh", {}, false, 1)};
  // The AppState copy of "fresh" is newer: online.
  const QHash<qint64, lk::User> users{{4, person(4, "fresh", {}, true, 1)}};
  EXPECT_EQ(shown(dir, new_chat::listing(dir, users, "", false)), (QStringList{"on", "fresh", "new", "old"}));
}

class NewChatSheetTest : public SearchFixture {
 protected:
  // The second user's name, Xander, does not contain "xal" but the login does, so the search test
  // can prove that logins are matched.
  void SetUp() override {
    SearchFixture::SetUp();
    Store& store = server.store();
    dave = store.addUser("dave", "pw", "Dave").id;
    store.addUser("xaly", "pw", "Xander");
  }
  // Opens the sheet in the given mode and returns its content, or null if no sheet came up or it
  // holds something else. Callers must check for null before they go on.
  NewChatSheet* open(bool group = false, bool secret = false, bool channel = false) {
    // The directory is loaded first, so the sheet has people to list from the start.
    run(app->loadDirectory());
    // Started without waiting for its end, so the test can work with the sheet while the call is
    // still running.
    detached(section->_newChat(group, secret, channel));
    BottomSheet* s = waitLayer<BottomSheet>();
    if (!s) return nullptr;
    settle();
    EXPECT_LE(s->content()->width(), new_chat::kMaxWidth);
    return qobject_cast<NewChatSheet*>(s->content());
  }
  // Scrolls before it asks for the widget, because a row outside the view may have none. A failed
  // assertion here leaves only this helper, not the calling test.
  void tapKey(NewChatSheet* sheet, const QString& key) {
    VirtualList* list = sheet->list();
    list->scrollToKey(key);
    QWidget* row = list->widgetFor(key);
    ASSERT_NE(row, nullptr) << key.toStdString();
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  }
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // Keys of people are "p" and the id, so id 7 gives "p7"; letter headers use "L:" and the letter.
  QString key(int userId) const { return "p" + QString::number(userId); }
  int dave = 0;
};

TEST_F(NewChatSheetTest, TitlesByMode) {
  show();
  struct Case {
    bool group, secret, channel;
    QString title;
    bool fixedRows;
  };
  // A channel is a group with one more flag, so its case sets both. The fixed rows belong to the
  // plain mode only, and the create button to the two group modes.
  const QList<Case> cases = {{false, false, false, "Write to…", true},
                             {true, false, false, "New group", false},
                             {false, true, false, "Secret chat", false},
                             {true, false, true, "New channel", false}};
  for (const Case& c : cases) {
    NewChatSheet* sheet = open(c.group, c.secret, c.channel);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), c.title);
    EXPECT_EQ(sheet->keys().contains("newGroup"), c.fixedRows);
    EXPECT_EQ(sheet->createButton()->isVisible(), c.group);
    if (c.group) {
      EXPECT_EQ(sheet->nameEdit()->placeholderText(), c.channel ? "Channel name" : "Group name");
    }
    // Each sheet is closed and settled before the next case, or waitLayer could find the old one
    // again. Closing must not open a chat.
    click(sheet->closeButton());
    settle();
    EXPECT_TRUE(opened.isEmpty());
  }
}

TEST_F(NewChatSheetTest, AQueryHidesTheFixedRowsAndMatchesLogins) {
  show();
  NewChatSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->keys().mid(0, 3), (QList<QString>{"newGroup", "saved", "divider"}));
  EXPECT_FALSE(sheet->keys().contains(key(alice))) << "the directory has no me";
  QTest::keyClicks(sheet->searchEdit(), "XAL");
  // The whole list is compared, so the fixed rows, the divider and everyone else must be gone
  // while a query is typed.
  EXPECT_EQ(sheet->keys(), (QList<QString>{"L:X", key(server.store().userByLogin("xaly")->id)}));
  sheet->searchEdit()->clear();
  EXPECT_TRUE(sheet->keys().contains("saved"));
}

TEST_F(NewChatSheetTest, APersonRowOpensThePrivateChat) {
  show();
  NewChatSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  tapKey(sheet, key(bob));
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(asked("POST", "/chats/private").size(), 1);
  // The body is compared byte by byte, so an extra field would fail as well.
  EXPECT_EQ(asked("POST", "/chats/private")[0].body,
            QByteArray(R"({"user_id":)" + QByteArray::number(bob) + "}"));
}

TEST_F(NewChatSheetTest, AChannelWithoutMembersIsABroadcastGroup) {
  show();
  NewChatSheet* sheet = open(true, false, true);
  ASSERT_NE(sheet, nullptr);
  // The button waits for a name but not for members: a channel may start empty.
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  QTest::keyClicks(sheet->nameEdit(), " News ");
  EXPECT_TRUE(sheet->createButton()->isEnabled());
  click(sheet->createButton());
  waitRequests("POST", "/chats/group", 1);
  // The blanks around the typed name are cut, and the empty member list is still sent as an array.
  EXPECT_EQ(asked("POST", "/chats/group")[0].body,
            QByteArray(R"({"title":"News","members":[],"broadcast":true})"));
  ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
}

TEST_F(NewChatSheetTest, AGroupSendsItsMembersInPickingOrderAndNoBroadcast) {
  show();
  // Opened in the plain mode on purpose; the "newGroup" row then switches the same sheet to group
  // mode.
  NewChatSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  // A picture of the row as it stands, or a null image if it has no widget. It does not scroll, so
  // it shows whether a row already on screen was redrawn.
  const auto looks = [&](int userId) {
    QWidget* row = sheet->list()->widgetFor(key(userId));
    return row ? row->grab().toImage() : QImage();
  };
  const QImage plain = looks(bob);
  ASSERT_FALSE(plain.isNull());
  tapKey(sheet, "newGroup");
  EXPECT_TRUE(sheet->groupMode());
  // The people already on screen show their boxes at once.
  const QImage boxed = looks(bob);
  EXPECT_NE(boxed, plain);
  EXPECT_EQ(sheet->titleLabel()->text(), "New group");
  EXPECT_FALSE(sheet->keys().contains("saved"));
  // Dave is picked before bob, against the alphabet, so a sheet that sorted its members would be
  // noticed.
  tapKey(sheet, key(dave));
  tapKey(sheet, key(bob));
  tapKey(sheet, key(carol));
  EXPECT_EQ(sheet->picked(), (QList<qint64>{dave, bob, carol}));
  // Compared with the empty box, not with the plain row, so the tick itself must be visible.
  EXPECT_NE(looks(bob), boxed) << "ticked";
  // The chip's remove control unticks carol.
  QWidget* chip = sheet->chipStrip()->widget()->findChild<QWidget*>("chip" + QString::number(carol));
  ASSERT_NE(chip, nullptr);
  // The remove control lies at the right end: on a chip 100 pixels wide the click lands at x = 84,
  // half way down.
  QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(chip->width() - 16, chip->height() / 2));
  EXPECT_EQ(sheet->picked(), (QList<qint64>{dave, bob}));
  QTest::keyClicks(sheet->nameEdit(), "Team");
  click(sheet->createButton());
  waitRequests("POST", "/chats/group", 1);
  // Carol is gone, the order of picking is kept, and the broadcast field is absent rather than
  // false.
  EXPECT_EQ(asked("POST", "/chats/group")[0].body,
            QString(R"({"title":"Team","members":[%1,%2]})").arg(dave).arg(bob).toUtf8());
}

TEST_F(NewChatSheetTest, WhileBusyRowsAndCreateDoNothing) {
  show();
  NewChatSheet* sheet = open(true);
  ASSERT_NE(sheet, nullptr);
  // The reply is held back until releaseStalled, which keeps the sheet busy for as long as the
  // checks need.
  server.fault("/api/v1/chats/group", Response::stall(), 1, "POST");
  QTest::keyClicks(sheet->nameEdit(), "Slow");
  click(sheet->createButton());
  waitRequests("POST", "/chats/group", 1);
  EXPECT_TRUE(sheet->busy());
  EXPECT_FALSE(sheet->createButton()->isEnabled());
  click(sheet->createButton());
  tapKey(sheet, key(bob));
  EXPECT_TRUE(sheet->picked().isEmpty());
  // Gives a second request the time to reach the server before the requests are counted.
  processEvents(50ms);
  EXPECT_EQ(asked("POST", "/chats/group").size(), 1);
  // Even an error ends the busy state, so the sheet can be used again.
  server.releaseStalled(Response::error(500, "later"));
  ASSERT_TRUE(waitUntil([&] { return !sheet->busy(); }));
  EXPECT_EQ(toastText(), "Later");
}

TEST_F(NewChatSheetTest, AFailedSecretChatKeepsTheSheetOpen) {
  // The slot of this device's secret-chat keys cannot be read.
  keychain.items.insert(app->secrets().slot(), "not a JSON object");
  show();
  NewChatSheet* sheet = open(false, true);
  ASSERT_NE(sheet, nullptr);
  QTest::keyClicks(sheet->searchEdit(), "bo");
  tapKey(sheet, key(bob));
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), "The keys of this device cannot be read right now");
  EXPECT_FALSE(sheet->busy());
  // The same sheet object is still on top with its query untouched, so the user can try again
  // without typing anew.
  EXPECT_EQ(layer<BottomSheet>()->content(), sheet);
  EXPECT_EQ(sheet->searchEdit()->text(), "bo");
  EXPECT_TRUE(opened.isEmpty());
}

TEST_F(NewChatSheetTest, SortingMenuSwitchesToLastSeen) {
  // Set before open() loads the directory, so dave arrives there as online.
  server.store().user(dave)->online = true;
  show();
  NewChatSheet* sheet = open();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->keys().contains("L:B"));
  click(sheet->sortButton());
  EXPECT_EQ(menuLabels(), (QStringList{"by last seen", "by name"}));
  EXPECT_TRUE(menuRow(true)->checked());
  // The menu's values answer "by name?": true is the row ticked above, false is the order by last
  // seen.
  choose(false);
  EXPECT_TRUE(waitUntil([&] { return !sheet->byName(); }));
  EXPECT_FALSE(sheet->keys().contains("L:B"));
  // Indexes 0 to 2 are the two fixed rows and the divider. Without letter headers the first person
  // follows directly at 3.
  EXPECT_EQ(sheet->keys()[3], key(dave)) << "online first";
}

}  // namespace
}  // namespace lk::test
