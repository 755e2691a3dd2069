// The chat list of AppState against the test server: loading and order,
// folders, per-chat flags and the operations on one chat.

#include "core/chat_support.h"

using namespace lk;
using test::Request;
using test::Response;
using test::run;
using test::StatePeer;
using namespace std::chrono_literals;

namespace {

// Six chats whose server order differs from the sorted order, so a test can tell whether a step
// sorted the list or left it as received. The ids stay 0 until seedListOfSix has run, and tests
// compare lists of these ids rather than titles.
class ChatsTest : public test::ChatFixture {
 protected:
  // Chats with last messages at 10, 30 and 20 s, one without messages, and
  // two pinned ones with pin orders 7 and 5, in that order on the server.
  void seedListOfSix() {
    // The clock does not move while seeding, so the messages lie up to 30 s ahead of it. Tests
    // that need a newer message therefore add 40 s or more to clk.now().
    const qint64 t0 = clk.now();
    c10 = addChat("private", {alice, bob});
    say(c10, bob, "ten", t0 + 10'000);
    c30 = addChat("group", {alice, bob, carol}, "Thirty");
    say(c30, carol, "thirty", t0 + 30'000);
    c20 = addChat("private", {alice, carol});
    say(c20, carol, "twenty", t0 + 20'000);
    empty = addChat("group", {alice, bob}, "Quiet");
    pin7 = addChat("group", {alice, carol}, "Seven");
    say(pin7, carol, "old", t0 + 1'000);
    // The higher pin order is made first and its only message is the oldest of all, so neither
    // creation order nor message time can put the pinned chats where the tests expect them.
    viewerKeys(pin7) = QJsonObject{{"pinned", true}, {"pin_order", 7}};
    pin5 = addChat("group", {alice, bob}, "Five");
    viewerKeys(pin5) = QJsonObject{{"pinned", true}, {"pin_order", 5}};
    // The list in the order the chats were made, not the order it is shown in.
    server.routeAuthed("GET", "/api/v1/chats", [this](const Request&, test::User& me) {
      QJsonArray out;
      for (test::Chat* c : server.store().chatsOf(me.id))
        out.append(server.store().chatJson(*c, me.id));
      return Response::json(out);
    });
  }

  // Returns a copy, because the pointer from chatById leads into a list that the next refresh may
  // replace. A missing chat fails the expectation and yields a default Chat, so the caller has no
  // null pointer to handle.
  lk::Chat listed(qint64 chatId) const {
    const lk::Chat* c = app->chatById(chatId);
    EXPECT_NE(c, nullptr) << chatId;
    return c ? *c : lk::Chat{};
  }

  int c10 = 0, c30 = 0, c20 = 0, empty = 0, pin7 = 0, pin5 = 0;
};

TEST_F(ChatsTest, RefreshKeepsTheServerOrderAndSortingPutsPinnedThenNewest) {
  seedListOfSix();
  run(app->refreshChats());
  EXPECT_TRUE(app->chatsLoaded);
  // A refresh that loads six chats and two peers still notifies once, not once per chat.
  EXPECT_EQ(notified, 1);
  // No community records: the server's order stands.
  EXPECT_EQ(chatIds(), (QList<qint64>{c10, c30, c20, empty, pin7, pin5}));
  // The peers of private chats are known users now.
  EXPECT_EQ(app->users.value(bob).displayName, "Bob");
  EXPECT_EQ(app->users.value(carol).displayName, "Carol");

  // Sorting puts pinned chats first by rising pin order (5, then 7), then the rest by falling time
  // of the last message (30, 20, 10 s). The chat without messages goes last.
  StatePeer::sortChats(*app);
  EXPECT_EQ(chatIds(), (QList<qint64>{pin5, pin7, c30, c20, c10, empty}));
}

// The server made its list before a message that then reaches the app while
// the answer is on its way (a copy handed in as the socket opens): the list is
// asked again, so the late answer undoes neither the last message nor its
// unread mark.
TEST_F(ChatsTest, AMessageArrivingWhileTheListLoadsIsNotUndoneByItsAnswer) {
  const int chat = addChat("private", {alice, bob});
  say(chat, bob, "before", clk.now());
  run(app->refreshChats());
  ASSERT_EQ(listed(chat).lastMessage->text, "before");
  const qint64 unread = listed(chat).unread;

  // The answer is built by hand now, so it is a snapshot from before the late message. Left to the
  // route, it could be made after that message and prove nothing.
  QJsonArray made;
  for (test::Chat* c : server.store().chatsOf(alice))
    made.append(server.store().chatJson(*c, alice));
  // The fault applies once, so the repeated request reaches the real route and gets a current
  // list. The delay leaves time to deliver the message while the first answer is still on its way.
  server.fault("/api/v1/chats", Response::json(made).after(300ms), 1);
  auto done = std::make_shared<bool>(false);
  // The app and the flag are passed as parameters, not captured: a coroutine keeps copies of its
  // parameters in its frame, while captures live in the lambda object, which is gone after this
  // statement.
  lk::detached([](AppState* s, std::shared_ptr<bool> flag) -> QCoro::Task<> {
    co_await s->refreshChats();
    *flag = true;
  }(app.get(), done));
  // The second request must have reached the server before the message is delivered, or the
  // message would simply precede the refresh. The first of the two is the refresh at the top.
  ASSERT_TRUE(test::waitUntil([&] { return asked("GET", "/chats").size() == 2; }));
  test::Message& late = server.store().addMessage(chat, bob, "carried");
  // Raises the count on the server too, so the repeated list agrees with the count the app reaches
  // through the event.
  server.store().countUnread(late);
  StatePeer::handleEvent(
      *app, QJsonObject{{"type", "message.new"}, {"payload", server.store().messageJson(late, alice)}});
  ASSERT_EQ(listed(chat).lastMessage->text, "carried");
  ASSERT_EQ(listed(chat).unread, unread + 1);

  ASSERT_TRUE(test::waitUntil([&] { return *done; }));
  EXPECT_EQ(listed(chat).lastMessage->text, "carried");
  EXPECT_EQ(listed(chat).unread, unread + 1);
  // The first load, the outdated answer and the repeat make three; a fourth would mean the app
  // kept asking.
  EXPECT_EQ(asked("GET", "/chats").size(), 3);
}

TEST_F(ChatsTest, CommunityRecordsBecomeLastMessagesByTimeAndSortTheList) {
  seedListOfSix();
  const qint64 t0 = clk.now();
  Flock& community = app->flock();
  // Newer than c10's last message, the same time as c20's, older than c30's, and one for no listed chat.
  community.local = {record("aaaaaaaaaaaaaaaa", c10, bob, t0 + 40'000, "newest"),
                     record("bbbbbbbbbbbbbbbb", c20, carol, t0 + 20'000, "same time"),
                     record("cccccccccccccccc", c30, carol, t0 + 5'000, "older"),
                     record("dddddddddddddddd", 999, carol, t0 + 90'000, "elsewhere")};
  // Each record is weighed against its chat's last message from the server: 40 s beats 10 s, 20 s
  // ties with 20 s and the record wins, 5 s loses to 30 s. Unlike a refresh without records, this
  // one also sorts, so c10 rises above c30.
  run(app->refreshChats());
  EXPECT_EQ(chatIds(), (QList<qint64>{pin5, pin7, c10, c30, c20, empty}));
  EXPECT_EQ(listed(c10).lastMessage->text, "newest");
  EXPECT_EQ(listed(c10).lastMessage->flockId, "aaaaaaaaaaaaaaaa");
  // A last message taken from a record keeps the record's id in flockId and has a negative number
  // as its message id.
  EXPECT_LT(listed(c10).lastMessage->id, 0);
  EXPECT_EQ(listed(c20).lastMessage->text, "same time");
  EXPECT_EQ(listed(c30).lastMessage->text, "thirty");
}

TEST_F(ChatsTest, RefreshFailuresAndBadAnswersLeaveTheListAlone) {
  seedListOfSix();
  run(app->refreshChats());
  const QList<qint64> before = chatIds();
  // Limited to one request, so the bad answers below are not hidden behind the 503.
  server.fault("/api/v1/chats", Response::error(503, "busy"), 1);
  test::expectApiError(app->refreshChats(), 503, "busy");
  // Wrong JSON types anywhere in the answer are refused as a whole.
  for (const QJsonValue& bad : {QJsonValue(QJsonObject{}), QJsonValue(QJsonArray{1}),
                                QJsonValue(QJsonArray{QJsonObject{{"id", 1}, {"last_message", "x"}}}),
                                QJsonValue(QJsonArray{QJsonObject{{"id", 2}, {"title", 5}}})}) {
    // The value is captured by copy because the handler stays installed after the loop's list of
    // values is gone.
    server.route("GET", "/api/v1/chats", [bad](const Request&) { return Response::json(bad); });
    EXPECT_THROW(run(app->refreshChats()), JsonTypeError);
  }
  // Compared after the 503 and all four bad answers: the whole answer has to parse before anything
  // in the list is replaced.
  EXPECT_EQ(chatIds(), before);
}

TEST_F(ChatsTest, UpsertReplacesOrAppendsStoresThePeerAndSorts) {
  seedListOfSix();
  run(app->refreshChats());
  StatePeer::sortChats(*app);
  notified = 0;

  // The id is already listed, so the entry is replaced in place of a second one being added, and
  // the count stays at six.
  lk::Chat renamed = listed(c20);
  renamed.title = "Renamed";
  StatePeer::upsertChat(*app, renamed);
  EXPECT_EQ(listed(c20).title, "Renamed");
  EXPECT_EQ(app->chats.size(), 6);

  lk::Chat fresh;
  fresh.id = 77;
  fresh.peer = lk::User::fromJson(QJsonObject{{"id", 55}, {"display_name", "Dora"}});
  // 60 s is later than c30's 30 s, so the new chat lands directly below the two pinned ones.
  fresh.lastMessage = message(900, 77, clk.now() + 60'000);
  StatePeer::upsertChat(*app, fresh);
  EXPECT_EQ(chatIds(), (QList<qint64>{pin5, pin7, 77, c30, c20, c10, empty}));
  EXPECT_EQ(app->users.value(55).displayName, "Dora");
  // One notification for each of the two upserts, although each also sorts and the second stores a
  // user.
  EXPECT_EQ(notified, 2);
}

// Each chat keeps the others' read mark whatever order the next list comes in,
// with a chat new to it or gone from it, when that list was made before the
// marks (here: the server has lost them).
TEST_F(ChatsTest, EachChatKeepsTheOthersReadMarkInWhateverOrderTheListComes) {
  QList<int> order;
  QHash<int, qint64> marks;
  // Forty chats, each with a different mark, so a mark carried over to the wrong chat shows up as
  // a wrong number.
  for (int i = 0; i < 40; ++i) {
    const int id = addChat("group", {alice, bob}, QString::number(i));
    const int said = say(id, alice, "hi", clk.now() + i);
    server.store().chat(id)->byUser[bob].insert("last_read", said);
    order.append(id);
    marks.insert(id, said);
  }
  // The handler reads order by reference, so each change made below shapes the next answer without
  // a new route. It leaves out chats alice is no longer a member of.
  server.routeAuthed("GET", "/api/v1/chats", [&](const Request&, test::User& me) {
    QJsonArray out;
    for (const int id : std::as_const(order)) {
      const test::Chat* c = server.store().chat(id);
      if (c->members.contains(me.id)) out.append(server.store().chatJson(*c, me.id));
    }
    return Response::json(out);
  });
  run(app->refreshChats());
  for (const int id : std::as_const(order))
    ASSERT_EQ(listed(id).peerRead, marks.value(id));
  // From here on the server's answers carry no read mark for bob, so a right value can only come
  // from the chat the app already held.
  for (const int id : std::as_const(order))
    server.store().chat(id)->byUser[bob].remove("last_read");

  int gone = 0;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the same order", [] {}},
      {"a few moved to the top",
       [&] {
         // Each move takes an entry from behind the ones already moved, so the indexes still mean
         // the starting places: the list then begins with the chats from 39, 22 and 7, followed by
         // 0, 1, 2.
         for (const int from : {7, 22, 39})
           order.move(from, 0);
       }},
      {"a new chat first, one gone",
       [&] {
         // The new chat has no entry in marks, so value() gives 0 and the check expects no read
         // mark for it. Index 20 is counted after the prepend.
         order.prepend(addChat("group", {alice, bob}, "new"));
         gone = order.at(20);
         server.store().chat(gone)->members.removeOne(alice);
       }},
      {"turned round", [&] { std::reverse(order.begin(), order.end()); }},
  };
  // The cases build on each other: the reversed list still contains the new chat and still lacks
  // the one that is gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    run(app->refreshChats());
    // The id of the gone chat stays in order, so 41 ids stand for 40 listed chats.
    EXPECT_EQ(app->chats.size(), gone ? order.size() - 1 : order.size());
    for (const int id : std::as_const(order)) {
      if (id != gone) {
        EXPECT_EQ(listed(id).peerRead, marks.value(id)) << id;
      }
    }
  }
}

TEST_F(ChatsTest, TouchingByIdAndByTime) {
  seedListOfSix();
  run(app->refreshChats());
  const lk::Message last = *listed(c10).lastMessage;
  // A lower id keeps the last message, and the list is sorted all the same.
  StatePeer::touchChat(*app, message(last.id - 1, c10, clk.now() + 99'000));
  // touchChat goes by id: 99 s would be the newest time in the list, but last.id - 1 is lower than
  // the id already there, so the message is not taken.
  EXPECT_EQ(listed(c10).lastMessage->id, last.id);
  EXPECT_EQ(chatIds(), (QList<qint64>{pin5, pin7, c30, c20, c10, empty}));
  // Both id and time are higher now. 50 s beats c30's 30 s, which moves c10 to index 2, the first
  // place after the pinned chats.
  StatePeer::touchChat(*app, message(last.id + 50, c10, clk.now() + 50'000));
  EXPECT_EQ(listed(c10).lastMessage->id, last.id + 50);
  EXPECT_EQ(chatIds().at(2), c10);
  // By time: the same creation time wins, an earlier one does not.
  const qint64 at = listed(c30).lastMessage->createdAt;
  // touchLocal compares creation times and ignores ids: this id is far below the one it replaces,
  // yet the equal time is enough. One millisecond earlier, in the next call, is not.
  StatePeer::touchLocal(*app, message(-1'000'000'000, c30, at));
  EXPECT_EQ(listed(c30).lastMessage->id, -1'000'000'000);
  StatePeer::touchLocal(*app, message(-1'000'000'001, c30, at - 1));
  EXPECT_EQ(listed(c30).lastMessage->id, -1'000'000'000);
  // Unknown chats are ignored.
  StatePeer::touchChat(*app, message(5000, 4242, at));
  EXPECT_EQ(app->chats.size(), 6);
}

TEST_F(ChatsTest, FoldersLoadSaveAndDelete) {
  test::Store& store = server.store();
  store.addFolder(
      alice, QJsonObject{
                 {"name", "Work"}, {"position", 1}, {"rules", QJsonObject{{"types", QJsonArray{"groups"}}}}});
  store.addFolder(alice, QJsonObject{{"name", "Family"}, {"position", 0}});
  store.addFolder(bob, QJsonObject{{"name", "Bob's"}});
  // Alice's folders come out by position, Family at 0 before Work at 1, although Work was added
  // first. Bob's folder must not appear among them.
  run(app->loadFolders());
  ASSERT_EQ(app->folders.size(), 2);
  EXPECT_EQ(app->folders[0].name, "Family");
  EXPECT_EQ(app->folders[1].types, QStringList{"groups"});

  // A new folder is posted, a saved one patched; each time the folders are reloaded.
  ChatFolder made;
  made.name = "Friends";
  made.position = 2;
  run(app->saveFolder(made));
  ASSERT_EQ(asked("POST", "/folders").size(), 1);
  // A folder made here has no id yet; that is what makes saveFolder post it instead of patching,
  // and the body leaves the key out.
  EXPECT_FALSE(asked("POST", "/folders")[0].object().contains("id"));
  ASSERT_EQ(app->folders.size(), 3);
  // Friends has position 2, so Work is still at index 1 after the reload.
  ChatFolder work = app->folders[1];
  work.name = "Office";
  run(app->saveFolder(work));
  EXPECT_EQ(pathsOf(asked("PATCH", "/folders/{id}")), QStringList{"/folders/" + QString::number(*work.id)});
  EXPECT_EQ(app->folders[1].name, "Office");

  // Deleting a folder that was never saved only reloads.
  const int reloads = int(asked("GET", "/folders").size());
  run(app->deleteFolder(ChatFolder{}));
  EXPECT_TRUE(asked("DELETE", "/folders/{id}").isEmpty());
  EXPECT_EQ(asked("GET", "/folders").size(), reloads + 1);

  // The selection goes back to all chats when it is not below the new count.
  app->folderIndex = 2;
  // Three folders with index 2 selected become two; 2 is not below 2, so the selection falls back
  // to -1. Index 1 is below 2 and survives the reload further down.
  run(app->deleteFolder(app->folders[2]));
  EXPECT_EQ(app->folders.size(), 2);
  EXPECT_EQ(app->folderIndex, -1);
  app->folderIndex = 1;
  run(app->loadFolders());
  EXPECT_EQ(app->folderIndex, 1);
}

TEST_F(ChatsTest, FolderReloadFailuresAreSwallowed) {
  server.store().addFolder(alice, QJsonObject{{"name", "Work"}});
  run(app->loadFolders());
  notified = 0;
  // Three ways to fail: an HTTP error, an object where a list belongs, and a folder whose rules
  // are a number. None may throw out of loadFolders, empty the list or notify.
  for (const Response& bad : {Response::error(500, "broken"), Response::json(QJsonObject{{"not", "a list"}}),
                              Response::json(QJsonArray{QJsonObject{{"rules", 5}}})}) {
    server.fault("/api/v1/folders", bad, 2);
    run(app->loadFolders());
    // Removes whatever is left of this fault, so that the next case meets its own answer.
    server.clearFaults();
  }
  EXPECT_EQ(app->folders.size(), 1);
  EXPECT_EQ(notified, 0);
  // Without an Api there is nothing to ask; loadFolders must still finish and keep the folders it
  // has.
  app->api.reset();
  run(app->loadFolders());
  EXPECT_EQ(app->folders.size(), 1);
}

TEST_F(ChatsTest, ReorderPinnedSetsTheOrderFirstAndSendsEveryId) {
  seedListOfSix();
  run(app->refreshChats());
  StatePeer::sortChats(*app);
  server.fault("/api/v1/chats/pin-order", Response::error(500, "no"), 1);
  // Pin orders are the places in the given list: pin7 gets 0, the unknown 4242 uses up 1, pin5
  // gets 2. They are set before the request goes out, which is why the 500 finds them already
  // changed.
  test::expectApiError(app->reorderPinned({pin7, 4242, pin5}), 500, "no");
  // Not rolled back.
  EXPECT_EQ(listed(pin7).pinOrder, 0);
  EXPECT_EQ(listed(pin5).pinOrder, 2);
  EXPECT_EQ(chatIds().mid(0, 2), (QList<qint64>{pin7, pin5}));
  ASSERT_EQ(asked("POST", "/chats/pin-order").size(), 1);
  // The unknown id is sent as well: the list goes out as given, not filtered by the chats the app
  // knows.
  EXPECT_EQ(asked("POST", "/chats/pin-order")[0].body,
            QStringLiteral("{\"ids\":[%1,4242,%2]}").arg(pin7).arg(pin5).toUtf8());
}

TEST_F(ChatsTest, SetChatFlagsSendsOnlyTheGivenOnes) {
  seedListOfSix();
  run(app->refreshChats());
  struct Case {
    AppState::ChatFlags flags;
    QByteArray body;
  };
  // Each flag is unset until assigned. An unset flag is left out of the body, while one set to
  // false is sent, so "leave it" and "turn it off" stay different.
  AppState::ChatFlags all;
  all.archived = true;
  all.markedUnread = true;
  all.muted = true;
  all.mutedUntil = 1'800'000'000'000;
  all.pinned = false;
  all.silent = false;
  AppState::ChatFlags unpin;
  unpin.pinned = false;
  const Case cases[] = {
      {unpin, R"({"pinned":false})"},
      {{}, "{}"},
      {all,
       R"({"muted":true,"silent":false,"muted_until":1800000000000,"marked_unread":true,"pinned":false,"archived":true})"},
  };
  for (const Case& c : cases) {
    // Clears the requests of the previous case, so the size check counts this call only. Even a
    // call with no flags set sends one request, with an empty object.
    server.clearLog();
    run(app->setChatFlags(listed(pin7), c.flags));
    const QList<Request> sent = asked("PATCH", "/chats/{id}");
    ASSERT_EQ(sent.size(), 1);
    // Compared byte for byte, so the order of the keys in the body counts too.
    EXPECT_EQ(sent[0].body, c.body);
  }
  // The chat as the server answered it is stored.
  EXPECT_FALSE(listed(pin7).pinned);
  EXPECT_TRUE(listed(pin7).archived);
  EXPECT_TRUE(listed(pin7).markedUnread);
  // pin7 has lost its pin through the server's answer, and the list was sorted again after storing
  // it: pin5 now leads.
  EXPECT_EQ(chatIds().at(0), pin5);
}

TEST_F(ChatsTest, ChatChangesFailWithoutLocalChanges) {
  seedListOfSix();
  run(app->refreshChats());
  const lk::Chat before = listed(c20);
  // One loaded message and the open chat are set by hand, so that any early local clean-up by the
  // failing calls below would be seen.
  app->messages.insert(c20, {message(1, c20)});
  app->openChatId = c20;
  // No count is given, so the fault holds for more than one request: renaming and deleting both
  // use this path and both must fail.
  server.fault("/api/v1/chats/{id}", Response::error(404, "not found"));
  server.fault("/api/v1/chats/{id}/clear", Response::error(403, "forbidden"));
  server.fault("/api/v1/chats/{id}/members/{user}", Response::error(403, "forbidden"));
  test::expectApiError(app->renameChat(before, "New"), 404, "not found");
  test::expectApiError(app->deleteChat(before), 404, "not found");
  test::expectApiError(app->clearHistory(before), 403, "forbidden");
  test::expectApiError(app->leaveChat(before), 403, "forbidden");
  EXPECT_EQ(listed(c20).title, before.title);
  EXPECT_TRUE(listed(c20).lastMessage.has_value());
  EXPECT_EQ(messageIds(c20), QList<qint64>{1});
  EXPECT_EQ(app->openChatId, c20);
}

TEST_F(ChatsTest, LeaveDeleteAndClear) {
  seedListOfSix();
  run(app->refreshChats());
  // Set on the server and fetched by a second refresh, so that clearing the history has a count of
  // 4 to bring down to 0.
  viewerKeys(c30).insert("unread", 4);
  run(app->refreshChats());
  for (const int id : {c10, c20, c30})
    app->messages.insert(id, {message(1, id), message(2, id)});

  // Leaving the open chat closes it; its loaded messages stay until replaced.
  app->openChatId = c20;
  run(app->leaveChat(listed(c20)));
  // Leaving is sent as removing the account's own user from the members of the chat.
  EXPECT_EQ(pathsOf(asked("DELETE", "/chats/{id}/members/{user}")),
            QStringList{QStringLiteral("/chats/%1/members/%2").arg(c20).arg(alice)});
  EXPECT_EQ(app->chatById(c20), nullptr);
  EXPECT_FALSE(app->openChatId.has_value());
  EXPECT_TRUE(app->messages.contains(c20));

  app->openChatId = c10;
  run(app->deleteChat(listed(c10)));
  EXPECT_EQ(app->chatById(c10), nullptr);
  // Deleting drops the loaded messages as well, unlike leaving above.
  EXPECT_FALSE(app->messages.contains(c10));
  EXPECT_FALSE(app->openChatId.has_value());
  EXPECT_EQ(server.store().chat(c10), nullptr);

  run(app->clearHistory(listed(c30)));
  EXPECT_EQ(asked("POST", "/chats/{id}/clear").size(), 1);
  // After a clear the chat keeps an entry with an empty list, and historyDone says there is
  // nothing older to load. A missing entry would instead look like a history that was never
  // loaded.
  EXPECT_TRUE(app->messages.contains(c30));
  EXPECT_TRUE(app->messages.value(c30).isEmpty());
  EXPECT_TRUE(app->historyDone.value(c30));
  EXPECT_FALSE(listed(c30).lastMessage.has_value());
  EXPECT_EQ(listed(c30).unread, 0);
}

// A chat list or a chat's change the server answered before the history was
// cleared brings back neither the last message nor its unread count; a message
// that comes after the clear shows, and counts.
TEST_F(ChatsTest, AnAnswerMadeBeforeAClearBringsNothingOfTheClearedHistoryBack) {
  test::Store& store = server.store();
  // Adding the message and counting it are separate steps on the server; without countUnread the
  // expected counts of 3 and 1 would not come about.
  const auto fromBob = [&](int chat, const QString& text) {
    test::Message& m = store.addMessage(chat, bob, text);
    store.countUnread(m);
    return qint64(m.id);
  };
  lk::AppState::ChatFlags mute;
  mute.muted = true;
  struct Answer {
    const char* name;
    QByteArray method;
    bool whole;  // answered with the whole list, else with the chat
  };
  const Answer answers[] = {{"the chat list", "GET", true}, {"a chat's change", "PATCH", false}};
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // A fresh chat for each round, so the clear of the first round has no part in the second.
    const int chat = addChat("private", {alice, bob});
    for (const char* text : {"one", "two", "three"})
      fromBob(chat, text);
    run(app->refreshChats());
    run(app->loadHistory(chat));
    ASSERT_EQ(listed(chat).unread, 3);
    // Both possible answers are taken before the clear, so they still show "three" as the last
    // message and 3 unread.
    const QJsonObject made = store.chatJson(*store.chat(chat), alice);
    QJsonArray list;
    for (test::Chat* c : store.chatsOf(alice))
      list.append(store.chatJson(*c, alice));

    const QString path =
        a.whole ? QStringLiteral("/api/v1/chats") : QStringLiteral("/api/v1/chats/%1").arg(chat);
    // The request arrives but its answer is held back until released. The method is part of the
    // fault, so only the request under test is caught.
    server.fault(path, Response::stall(), 1, a.method);
    // The task starts running at once and is kept, not awaited, so the clear can take place while
    // its request is open.
    QCoro::Task<> asking = a.whole ? app->refreshChats() : app->setChatFlags(listed(chat), mute);
    ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
    // The clear has to finish, answer included, before the held answer is released; this order is
    // what the test is about.
    run(app->clearHistory(listed(chat)));
    server.releaseStalled(Response::json(a.whole ? QJsonValue(list) : QJsonValue(made)));
    run(std::move(asking));
    EXPECT_FALSE(listed(chat).lastMessage.has_value());
    EXPECT_EQ(listed(chat).unread, 0);

    const qint64 after = fromBob(chat, "after");
    // This list is asked for after the clear, so it must be believed: 1 unread, not 0 from the
    // clear and not 4 with the old three added.
    run(app->refreshChats());
    ASSERT_TRUE(listed(chat).lastMessage.has_value());
    EXPECT_EQ(listed(chat).lastMessage->id, after);
    EXPECT_EQ(listed(chat).unread, 1);
  }
}

TEST_F(ChatsTest, RenamePictureGroupsPrivateAndSaved) {
  seedListOfSix();
  run(app->refreshChats());
  run(app->renameChat(listed(c30), "Garden"));
  run(app->setChatAvatar(listed(c30), 321));
  const QList<Request> patches = asked("PATCH", "/chats/{id}");
  ASSERT_EQ(patches.size(), 2);
  EXPECT_EQ(patches[0].body, R"({"title":"Garden"})");
  EXPECT_EQ(patches[1].body, R"({"avatar_file":321})");
  EXPECT_EQ(listed(c30).title, "Garden");
  EXPECT_EQ(listed(c30).avatarFile, 321);

  // The members sent are only the others; alice is not in the list. The broadcast key appears only
  // when it is true, so the group's body lacks it and the channel's has it.
  const lk::Chat group = run(app->createGroup("Club", {bob, carol}));
  const lk::Chat channel = run(app->createGroup("News", {bob}, true));
  const QList<Request> groups = asked("POST", "/chats/group");
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0].body,
            QStringLiteral(R"({"title":"Club","members":[%1,%2]})").arg(bob).arg(carol).toUtf8());
  EXPECT_EQ(groups[1].body,
            QStringLiteral(R"({"title":"News","members":[%1],"broadcast":true})").arg(bob).toUtf8());
  EXPECT_EQ(listed(group.id).title, "Club");
  EXPECT_TRUE(listed(channel.id).broadcast);

  // An existing private chat comes back as it is; a new one is added.
  const lk::Chat withBob = run(app->openPrivate(bob));
  EXPECT_EQ(withBob.id, c10);
  // Added on the server only, so the app can learn her name solely from the peer of the chat it
  // opens.
  const int dora = server.store().addUser("dora", "pw", "Dora").id;
  const lk::Chat withDora = run(app->openPrivate(dora));
  EXPECT_EQ(asked("POST", "/chats/private").last().body,
            QStringLiteral(R"({"user_id":%1})").arg(dora).toUtf8());
  EXPECT_EQ(listed(withDora.id).peer->id, dora);
  EXPECT_EQ(app->users.value(dora).displayName, "Dora");

  const lk::Chat saved = run(app->openSaved());
  EXPECT_TRUE(saved.isSaved());
  EXPECT_EQ(asked("POST", "/chats/saved")[0].body, "{}");
  EXPECT_TRUE(listed(saved.id).isSaved());
}

TEST_F(ChatsTest, EnsureSavedMakesAndPinsSavedMessagesOncePerAccount) {
  run(app->refreshChats());
  // The account has no such chat yet, so it takes two requests: one to make the chat, a second to
  // pin it.
  run(app->ensureSaved());
  ASSERT_EQ(asked("POST", "/chats/saved").size(), 1);
  ASSERT_EQ(asked("PATCH", "/chats/{id}").size(), 1);
  EXPECT_EQ(asked("PATCH", "/chats/{id}")[0].body, R"({"pinned":true})");
  ASSERT_EQ(app->chats.size(), 1);
  EXPECT_TRUE(app->chats[0].isSaved());
  EXPECT_TRUE(app->chats[0].pinned);
  // The mark is stored under the account's key, so each account on this device has its own.
  EXPECT_TRUE(app->pref<bool>("saved.made." + app->account->key(), false));

  // Done for this account, even after the user unpins it.
  viewerKeys(int(app->chats[0].id)).insert("pinned", false);
  run(app->refreshChats());
  server.clearLog();
  run(app->ensureSaved());
  EXPECT_TRUE(server.log().isEmpty());
}

TEST_F(ChatsTest, EnsureSavedUsesTheListedChatAndTriesAgainAfterAFailure) {
  const int saved = addChat("saved", {alice});
  viewerKeys(saved).insert("pinned", true);
  run(app->refreshChats());
  server.clearLog();
  // Listed and pinned already: nothing to ask but the mark is set.
  run(app->ensureSaved());
  EXPECT_TRUE(server.log().isEmpty());
  EXPECT_TRUE(app->pref<bool>("saved.made." + app->account->key(), false));

  // Another account whose pinning fails: swallowed, and asked again later.
  run(app->setPref("saved.made." + app->account->key(), false));
  viewerKeys(saved).insert("pinned", false);
  run(app->refreshChats());
  server.fault("/api/v1/chats/{id}", Response::error(500, "down"), 1);
  run(app->ensureSaved());
  // The mark is set only once pinning has succeeded; set any earlier, the failure would never be
  // tried again.
  EXPECT_FALSE(app->pref<bool>("saved.made." + app->account->key(), false));
  // The chat was already listed, so only the pin was missing and no request to make one was sent.
  EXPECT_TRUE(asked("POST", "/chats/saved").isEmpty());
  run(app->ensureSaved());
  EXPECT_TRUE(app->pref<bool>("saved.made." + app->account->key(), false));
  // The failed attempt and the repeated one, both counted since the log was cleared near the top.
  EXPECT_EQ(asked("PATCH", "/chats/{id}").size(), 2);
}

}  // namespace
