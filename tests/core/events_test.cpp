// Server events: the sequence-number rule, catch-up pages, "message.new"
// and the other types, messages the community delivered, the typing sweep and
// stories. Against the test server over loopback, with a hand-moved clock.

#include "core/socket_support.h"

#include "base/prefs.h"
#include "communities/flock.h"
#include "core/events.h"
#include "server/chat_routes.h"
#include "server/send_routes.h"
#include "server/story_routes.h"

#include <QJsonArray>

#include <limits>

using namespace lk;
using namespace lk::test;

namespace {

class EventsTest : public SocketFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first; the chat is made before a test signs in, so the list loaded at
    // sign-in already holds it.
    SocketFixture::SetUp();
    chat = &server.store().addChat("private", {alice->id, bob->id});
    // Records the read marks the client posts as "chat:message", so a test sees both how many were
    // sent and which ids they carried.
    server.routeAuthed("POST", "/api/v1/chats/{id}/read", [this](const Request& r, test::User&) {
      reads << QStringLiteral("%1:%2").arg(r.param("id")).arg(r.object().value("message_id").toInt());
      return Response::json(QJsonObject{{"ok", true}});
    });
  }

  // Reads what the state's preferences hold in memory, which may be ahead of the file. The default
  // of -1 tells a number that was not stored from a stored 0.
  qint64 storedPts(AppState& s) {
    return s.preferences().stored<qint64>(prefs::ptsKey(s.account->key()), -1);
  }

  static lk::Message message(qint64 id, qint64 chatId, qint64 sender, const QString& text, qint64 at = 0) {
    lk::Message m;
    m.id = id;
    m.chatId = chatId;
    m.senderId = sender;
    m.text = text;
    m.createdAt = at;
    return m;
  }
  // Stands for an own message the server has not confirmed; the tests give it a negative id, which
  // cannot meet a server id.
  static lk::Message pendingCopy(qint64 id, qint64 chatId, qint64 sender, const QString& text) {
    lk::Message m = message(id, chatId, sender, text);
    m.pending = true;
    return m;
  }
  static QJsonObject messageJson(qint64 id, qint64 chatId, qint64 sender, const QString& text,
                                 qint64 at = 0) {
    return QJsonObject{
        {"id", id}, {"chat_id", chatId}, {"sender_id", sender}, {"text", text}, {"created_at", at}};
  }
  static QList<qint64> ids(const QList<lk::Message>& list) {
    QList<qint64> out;
    for (const lk::Message& m : list)
      out << m.id;
    return out;
  }
  QList<qint64> historyIds(AppState& s) { return ids(s.messages.value(chat->id)); }

  test::Chat* chat = nullptr;
  QStringList reads;
};

}  // namespace

TEST(ServerEventTest, ReadsTypePayloadAndWholePts) {
  // A fraction is cut, so 12.9 reads as 12. A missing or null pts means no number at all, which is
  // not the same as 0. 2^53 + 1 has no double of its own, so the literal below is already
  // 9007199254740992 when it is read.
  const ServerEvent e = ServerEvent::fromJson(QJsonObject{{"type", "typing"}, {"payload", 3}, {"pts", 12.9}});
  EXPECT_EQ(e.type, QStringLiteral("typing"));
  EXPECT_EQ(e.payload, QJsonValue(3));
  EXPECT_EQ(e.pts, 12);
  EXPECT_EQ(ServerEvent::fromJson(QJsonObject{{"type", "x"}}).pts, std::nullopt);
  EXPECT_EQ(ServerEvent::fromJson(QJsonObject{{"type", "x"}, {"pts", QJsonValue::Null}}).pts, std::nullopt);
  EXPECT_EQ(ServerEvent::fromJson(QJsonObject{{"type", "x"}, {"pts", 9007199254740993.0}}).pts,
            9007199254740992LL);
  // A missing or non-text type is refused, and so is a pts that is present but not a number: text
  // and booleans are not converted.
  for (const QJsonObject& bad :
       {QJsonObject{}, QJsonObject{{"type", 1}}, QJsonObject{{"type", "x"}, {"pts", "1"}},
        QJsonObject{{"type", "x"}, {"pts", true}}}) {
    EXPECT_THROW(ServerEvent::fromJson(bad), JsonTypeError);
  }
  // Unlike pts, a number asked for by key must be there; absent is as much an error as the wrong
  // type. The cut goes towards zero, -3.7 to -3.
  EXPECT_THROW(events::number(QJsonObject{{"a", "1"}}, QLatin1StringView("a")), JsonTypeError);
  EXPECT_THROW(events::number(QJsonObject{}, QLatin1StringView("a")), JsonTypeError);
  EXPECT_EQ(events::number(QJsonObject{{"a", -3.7}}, QLatin1StringView("a")), -3);
  // Whole numbers keep every digit; reals beyond the range saturate.
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  // QJsonValue keeps whole numbers as 64-bit integers, so the limits and their neighbours come
  // back exact; through a double, kMax - 1 would be rounded to 2^63. 1e30 has no such form and
  // stops at kMax.
  const struct {
    QJsonValue pts;
    qint64 read;
  } numbers[] = {
      {QJsonValue(kMax), kMax},
      {QJsonValue(kMin), kMin},
      {QJsonValue(kMax - 1), kMax - 1},
      {QJsonValue(kMin + 1), kMin + 1},
      {QJsonValue(1e30), kMax},
      {QJsonValue(-1e30), kMin},
      {QJsonValue(-0.5), 0},
      {QJsonValue(0), 0},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(ServerEvent::fromJson(QJsonObject{{"type", "x"}, {"pts", c.pts}}).pts, c.read) << c.read;
  }
  // Keys close to the three names are not them.
  const ServerEvent near = ServerEvent::fromJson(
      QJsonObject{{"type", "x"}, {"Type", 1}, {"types", 1}, {"pt", 4}, {"ptsx", 5}, {"payloads", 6}});
  EXPECT_EQ(near.pts, std::nullopt);
  EXPECT_TRUE(near.payload.isUndefined());
}

// The echo of an own message can reach the socket after the message was
// edited (the edit's answer came first): the chat's last message keeps the edit.
TEST_F(EventsTest, ALateEchoOfAnEditedMessageLeavesTheEdit) {
  AppState& s = signIn();
  const QJsonObject sent = messageJson(40, chat->id, alice->id, "mine", 100);
  // Same id and same created_at as the echo: nothing but the text tells them apart, so the state
  // cannot pick by time which one is newer.
  QJsonObject edited = sent;
  edited.insert("text", "mine, edited");
  server.pushEvent("message.new", sent);
  ASSERT_TRUE(waitUntil([&] {
    const lk::Chat* c = s.chatById(chat->id);
    return c && c->lastMessage && c->lastMessage->id == 40;
  }));
  server.pushEvent("message.edit", edited);
  ASSERT_TRUE(waitUntil([&] { return s.chatById(chat->id)->lastMessage->text == "mine, edited"; }));
  server.pushEvent("message.new", sent);
  // Events arrive in order: once bob's mark is in, the echo was handled.
  server.pushEvent("typing", QJsonObject{{"chat_id", chat->id}, {"user_id", bob->id}});
  ASSERT_TRUE(waitUntil([&] { return s.typing.value(chat->id).contains(bob->id); }));
  EXPECT_EQ(s.chatById(chat->id)->lastMessage->text, "mine, edited");
  // A newer message still takes its place.
  server.pushEvent("message.new", messageJson(41, chat->id, bob->id, "yours", 200));
  ASSERT_TRUE(waitUntil([&] { return s.chatById(chat->id)->lastMessage->id == 41; }));
}

TEST_F(EventsTest, SequenceNumbersDropRepeatsAndAreStored) {
  AppState& s = signIn();
  StatePeer::setPts(s, 10);
  struct Case {
    int user;
    std::optional<double> pts;
    bool applied;
    qint64 ptsAfter;
  };
  // Starting from 10: 10 is a repeat and dropped, 11 is taken, an event without a number is
  // applied and leaves 11 alone, 11.9 is cut to 11 and dropped, 12.5 counts as 12 and is taken, 3
  // lies behind and is dropped.
  const QList<Case> cases = {
      {50, 10, false, 10},   {51, 11, true, 11},   {52, std::nullopt, true, 11},
      {53, 11.9, false, 11}, {54, 12.5, true, 12}, {55, 3, false, 12},
  };
  for (const Case& c : cases) {
    QJsonObject event{{"type", "user.update"}, {"payload", userJson(c.user, "U")}};
    if (c.pts) event.insert("pts", *c.pts);
    // Sent raw, because pushEvent takes whole sequence numbers and could not carry 11.9 or 12.5.
    server.push(event);
  }
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(54); }));
  // User 54 is the last one applied but not the last one sent; the pause gives the stale event of
  // user 55 time to do harm before the check.
  processEvents(50ms);
  for (const Case& c : cases)
    EXPECT_EQ(s.users.contains(c.user), c.applied) << "user " << c.user;
  EXPECT_EQ(s.pts, 12);
  ASSERT_TRUE(waitUntil([&] { return storedPts(s) == 12; }));
}

TEST_F(EventsTest, TheLastSequenceNumberReachesTheFileAtPauseAndAtQuit) {
  AppState& s = signIn();
  const QString key = prefs::ptsKey(s.account->key());
  const QString path = s.preferences().path();
  // Loads the same path into a Prefs of its own, so it sees what is in the file and not what the
  // state holds in memory.
  const auto filed = [&] {
    Prefs file(path);
    file.load("en");
    return file.stored<qint64>(key, -1);
  };
  StatePeer::setPts(s, 100);
  // A burst of events: memory follows each one, the file is written in the background.
  for (int i = 1; i <= 20; ++i)
    server.push(QJsonObject{{"type", "user.update"}, {"payload", userJson(200 + i, "U")}, {"pts", 100 + i}});
  ASSERT_TRUE(waitUntil([&] { return s.pts == 120; }));
  EXPECT_EQ(storedPts(s), 120);
  // The app pauses: the number is in the file without waiting for the gap.
  s.setAppActive(false);
  ASSERT_TRUE(waitUntil([&] { return filed() == 120; }));
  s.setAppActive(true);

  // One more, and the app quits at once.
  server.push(QJsonObject{{"type", "user.update"}, {"payload", userJson(300, "U")}, {"pts", 121}});
  ASSERT_TRUE(waitUntil([&] { return s.pts == 121; }));
  // The file is checked right after without waiting: the state's destruction has to have finished
  // writing 121 by the time it returns.
  state.reset();
  EXPECT_EQ(filed(), 121);
}

TEST_F(EventsTest, CatchUpPagesWhileMoreAndEndsAtLatest) {
  AppState& s = signIn();
  StatePeer::setPts(s, 10);
  // Thirteen stored events, two a page, and a state at 10: since=10 brings 11 and 12 with more to
  // come, since=12 brings 13 and the end. Events 1 to 10 are there to show that they are not
  // applied.
  for (int n = 1; n <= 13; ++n) {
    server.store().events.append(
        Event{n, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(60 + n, "U")}, {"pts", n}}});
  }
  server.store().updatesPageSize = 2;
  server.clearLog();

  // Events missed while the socket was down arrive with the next open.
  server.dropSockets();
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::offline; }));
  // The reconnect waits on the hand-moved clock; without this step the state would stay offline
  // and ask for no page.
  ASSERT_GT(nextAttempt(s), 0);
  ASSERT_TRUE(waitUntil([&] { return s.pts == 13; }));
  processEvents(100ms);
  QStringList pages;
  for (const Request& r : server.requests("GET", "/api/v1/updates"))
    pages << r.queryValue("since");
  EXPECT_EQ(pages, (QStringList{"10", "12"}));
  EXPECT_FALSE(s.users.contains(70)) << "events up to pts 10 were seen before";
  for (int user : {71, 72, 73})
    EXPECT_TRUE(s.users.contains(user)) << user;
  ASSERT_TRUE(waitUntil([&] { return storedPts(s) == 13; }));
}

TEST_F(EventsTest, AFailingEventEndsTheCatchUp) {
  AppState& s = signIn();
  StatePeer::setPts(s, 10);
  // The middle event names no user and no message, so handling it throws. It shares the first page
  // with 11; 13 is on a second page, which a catch-up that failed must not ask for.
  server.store().events = {
      Event{11, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(71, "U")}, {"pts", 11}}},
      Event{12, 0, QJsonObject{{"type", "chat.read"}, {"payload", QJsonObject{{"chat_id", 1}}}, {"pts", 12}}},
      Event{13, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(73, "U")}, {"pts", 13}}},
  };
  server.store().updatesPageSize = 2;
  server.clearLog();
  LogCapture log;
  run(StatePeer::catchUp(s));
  EXPECT_EQ(count(server, "GET", "/api/v1/updates"), 1);
  EXPECT_TRUE(s.users.contains(71));
  EXPECT_FALSE(s.users.contains(73));
  EXPECT_EQ(s.pts, 12) << "the failing event was counted before it failed";
  EXPECT_EQ(log.count("event: "), 1);

  // The next catch-up starts from there.
  run(StatePeer::catchUp(s));
  EXPECT_TRUE(s.users.contains(73));
  EXPECT_EQ(s.pts, 13);
}

TEST_F(EventsTest, AnEventFarAheadIsAGapThatCatchesUp) {
  AppState& s = signIn();
  StatePeer::setPts(s, 10);
  server.store().events = {
      Event{11, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(71, "U")}, {"pts", 11}}}};
  server.clearLog();
  // The widest step taken as ordinary is 2^31. The event below is at 10 + 2^31 + 1, one beyond it,
  // so neither its payload nor its number is taken; the catch-up then brings 11.
  const qint64 leap = qint64(1) << 31;

  server.pushEvent("user.update", userJson(80, "Far"), 10 + leap + 1);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(71); })) << "the gap starts a catch-up";
  processEvents(50ms);
  EXPECT_FALSE(s.users.contains(80));
  EXPECT_EQ(s.pts, 11);
  EXPECT_EQ(count(server, "GET", "/api/v1/updates"), 1);
  ASSERT_TRUE(waitUntil([&] { return storedPts(s) == 11; }));

  // A catch-up page holding such an event skips it and starts no other catch-up.
  server.store().events.append(
      Event{12, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(82, "U")}, {"pts", 12 + leap}}});
  server.store().events.append(
      Event{13, 0, QJsonObject{{"type", "user.update"}, {"payload", userJson(83, "U")}, {"pts", 13}}});
  // From 11, the event at 12 + 2^31 is 2^31 + 1 ahead and skipped, while 13 is two ahead and
  // applied. A gap inside a page must not start a catch-up, or a server holding such an event
  // would be asked over and over.
  run(StatePeer::catchUp(s));
  processEvents(50ms);
  EXPECT_FALSE(s.users.contains(82));
  EXPECT_TRUE(s.users.contains(83));
  EXPECT_EQ(s.pts, 13);
  EXPECT_EQ(count(server, "GET", "/api/v1/updates"), 2);

  // Exactly 2^31 ahead is still an ordinary step.
  server.pushEvent("user.update", userJson(81, "Near"), 13 + leap);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(81); }));
  EXPECT_EQ(s.pts, 13 + leap);
  EXPECT_EQ(count(server, "GET", "/api/v1/updates"), 2);
}

TEST_F(EventsTest, CatchUpStopsWhenMoreDoesNotMoveLatest) {
  AppState& s = signIn();
  StatePeer::setPts(s, 10);
  // The server claims more each time, but its latest is at or below the number asked from. Asking
  // again would send the same since and get the same page for ever, so one page is the end; a
  // latest of 4 does not pull the state back from 10 either.
  const struct {
    qint64 latest;
    int pages;
  } cases[] = {{10, 1}, {4, 1}};
  for (const auto& c : cases) {
    server.route("GET", "/api/v1/updates", [&c](const Request&) {
      return Response::json(QJsonObject{{"events", QJsonArray{}}, {"latest", c.latest}, {"more", true}});
    });
    server.clearLog();
    run(StatePeer::catchUp(s));
    EXPECT_EQ(count(server, "GET", "/api/v1/updates"), c.pages) << c.latest;
    EXPECT_EQ(s.pts, 10);
  }
}

TEST_F(EventsTest, OneMoreThanAServerNumberStaysAtTheLimit) {
  constexpr qint64 top = std::numeric_limits<qint64>::max();
  // Adding one to the largest qint64 would overflow, which is undefined in C++, so plusOne stays
  // at the limit; one below it still reaches the limit, and -1 gives 0.
  EXPECT_EQ(events::plusOne(top), top);
  EXPECT_EQ(events::plusOne(top - 1), top);
  EXPECT_EQ(events::plusOne(-1), 0);

  AppState& s = signIn();
  lk::Chat* listed = s.chatById(chat->id);
  ASSERT_NE(listed, nullptr);
  // Already full: the new message would count one more, and the count has to stay at the limit,
  // not turn negative.
  listed->unread = top;
  server.pushEvent("message.new", messageJson(900, chat->id, bob->id, "hi"), std::nullopt);
  ASSERT_TRUE(waitUntil(
      [&] { return s.chatById(chat->id)->lastMessage && s.chatById(chat->id)->lastMessage->id == 900; }));
  EXPECT_EQ(s.chatById(chat->id)->unread, top);

  // The reactions of a message at the top id ask for the page before top, not a wrapped number.
  s.messages[chat->id] = {message(top, chat->id, bob->id, "last")};
  server.clearLog();
  // double(top) is 2^63, one above the largest qint64, and reads back as top. The page is normally
  // asked for with before one above the id, which has to stay at top here.
  server.pushEvent("message.reactions", QJsonObject{{"chat_id", chat->id}, {"message_id", double(top)}},
                   std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return count(server, "GET", "/api/v1/chats/{id}/messages") == 1; }));
  EXPECT_EQ(server.requests("GET", "/api/v1/chats/{id}/messages")[0].queryValue("before"),
            QString::number(top));
}

TEST_F(EventsTest, MessageNewInAnOpenChatIsPlacedAndMarksRead) {
  AppState& s = signIn();
  ASSERT_TRUE(s.chatById(chat->id));
  // Server messages in ascending id order, then the pending copies with negative ids at the end.
  // New arrivals have to keep both parts in place.
  s.messages.insert(
      chat->id, {message(5, chat->id, bob->id, "a"), message(9, chat->id, bob->id, "b"),
                 pendingCopy(-1, chat->id, alice->id, "hi"), pendingCopy(-2, chat->id, alice->id, "later")});
  // Opening reads up to 9, the newest server message; pending copies do not count towards the
  // mark. This first post starts the gap that holds back the next one.
  s.openChat(chat->id);
  ASSERT_TRUE(waitUntil([&] { return reads.size() == 1; }));
  QSignalSpy incoming(&s, &AppState::incoming);

  server.pushEvent("message.new", messageJson(12, chat->id, bob->id, "twelve", 500));
  server.pushEvent("message.new", messageJson(7, chat->id, bob->id, "seven", 400));
  ASSERT_TRUE(waitUntil([&] { return historyIds(s).size() == 6; }));
  // 12 goes after 9 and 7 between 5 and 9, both ahead of the pending copies: order follows the id,
  // not the arrival.
  EXPECT_EQ(historyIds(s), (QList<qint64>{5, 7, 9, 12, -1, -2}));
  EXPECT_EQ(s.chatById(chat->id)->lastRead, 12) << "read at once, sent after the gap";
  clock.advance(AppState::kReadMarkGap);
  ASSERT_TRUE(waitUntil([&] { return reads.size() == 2; }));
  // One post for two arrivals: 12 raised the mark, and 7, being lower, neither lowered it nor sent
  // one of its own.
  EXPECT_EQ(reads,
            (QStringList{QStringLiteral("%1:9").arg(chat->id), QStringLiteral("%1:12").arg(chat->id)}));
  const lk::Chat* c = s.chatById(chat->id);
  EXPECT_EQ(c->unread, 0);
  EXPECT_EQ(c->lastRead, 12);
  ASSERT_TRUE(c->lastMessage);
  EXPECT_EQ(c->lastMessage->id, 12) << "a lower id does not replace the last message";
  ASSERT_EQ(incoming.size(), 2);
  EXPECT_EQ(incoming.at(0).at(0).value<lk::Message>().id, 12);

  // Own messages: the echo of a pending copy is skipped, another text is placed, neither is news.
  server.pushEvent("message.new", messageJson(13, chat->id, alice->id, "hi", 600));
  server.pushEvent("message.new", messageJson(14, chat->id, alice->id, "other", 700));
  server.pushEvent("message.new", messageJson(12, chat->id, bob->id, "twelve", 500));  // already held
  ASSERT_TRUE(waitUntil([&] { return historyIds(s).contains(14) && incoming.size() == 3; }));
  processEvents(50ms);
  EXPECT_EQ(historyIds(s), (QList<qint64>{5, 7, 9, 12, 14, -1, -2}));
  EXPECT_EQ(incoming.size(), 3) << "only the repeat of 12 is news again";
  EXPECT_EQ(s.chatById(chat->id)->lastMessage->id, 14);
}

TEST_F(EventsTest, MessageNewElsewhereCountsUnreadAndClearsTyping) {
  AppState& s = signIn();
  server.pushEvent("typing", QJsonObject{{"chat_id", chat->id}, {"user_id", bob->id}});
  ASSERT_TRUE(waitUntil([&] { return s.typing.value(chat->id).contains(bob->id); }));
  QSignalSpy incoming(&s, &AppState::incoming);
  server.pushEvent("message.new", messageJson(20, chat->id, bob->id, "hello", 100));
  ASSERT_TRUE(waitUntil([&] { return incoming.size() == 1; }));
  EXPECT_EQ(s.chatById(chat->id)->unread, 1);
  EXPECT_FALSE(s.typing.value(chat->id).contains(bob->id));
  EXPECT_FALSE(s.messages.contains(chat->id)) << "no history was loaded, none is made";
  EXPECT_TRUE(reads.isEmpty());
  // The chat's cached page is refreshed once, 4 s after the last message.
  const int pages = count(server, "GET", "/api/v1/chats/{id}/messages");
  // The second message comes 3 s after the first and starts the 4 s anew. At 6.9 s after the first
  // nothing has been fetched yet, at 7 s the one refresh goes out.
  clock.advance(3000);
  server.pushEvent("message.new", messageJson(21, chat->id, bob->id, "again", 200));
  ASSERT_TRUE(waitUntil([&] { return incoming.size() == 2; }));
  clock.advance(3900);
  processEvents(50ms);
  EXPECT_EQ(count(server, "GET", "/api/v1/chats/{id}/messages"), pages);
  clock.advance(100);
  ASSERT_TRUE(waitUntil([&] { return count(server, "GET", "/api/v1/chats/{id}/messages") == pages + 1; }));
  EXPECT_EQ(s.chatById(chat->id)->unread, 2);
}

TEST_F(EventsTest, FirstMessageOfAnUnknownChatIsNewsOnceTheListHasIt) {
  AppState& s = signIn();
  QSignalSpy incoming(&s, &AppState::incoming);
  QList<bool> knownWhenPublished;
  QObject listening;
  // Notes at the moment of the signal whether the chat is listed. A receiver looking up the chat
  // of an incoming message would find none if the signal went out before the list was reloaded.
  QObject::connect(&s, &AppState::incoming, &listening,
                   [&](const lk::Message& m) { knownWhenPublished << (s.chatById(m.chatId) != nullptr); });
  test::Chat& fresh = server.store().addChat("group", {bob->id, alice->id}, "Fresh");
  server.store().addMessage(fresh.id, bob->id, "first");
  const int lists = count(server, "GET", "/api/v1/chats");
  server.pushEvent("message.new", messageJson(30, fresh.id, bob->id, "first", 100));
  ASSERT_TRUE(waitUntil([&] { return incoming.size() == 1; }));
  processEvents(200ms);
  EXPECT_EQ(incoming.size(), 1);
  EXPECT_EQ(knownWhenPublished, QList<bool>{true});
  EXPECT_EQ(count(server, "GET", "/api/v1/chats"), lists + 1);

  // An own message in another unknown chat reloads the list but is not news.
  test::Chat& mine = server.store().addChat("group", {alice->id, bob->id}, "Mine");
  server.pushEvent("message.new", messageJson(31, mine.id, alice->id, "me", 100));
  ASSERT_TRUE(waitUntil([&] { return s.chatById(mine.id) != nullptr; }));
  processEvents(100ms);
  EXPECT_EQ(incoming.size(), 1);
}

TEST_F(EventsTest, EventsStartTheirReloads) {
  AppState& s = signIn();
  // Message 40 has to be loaded, or its reactions event would fetch nothing, as the end of the
  // test shows.
  s.messages.insert(chat->id, {message(40, chat->id, bob->id, "x")});
  server.routeAuthed("GET", "/api/v1/stories",
                     [](const Request&, test::User&) { return Response::json(QJsonArray()); });
  server.routeAuthed("GET", "/api/v1/chats/{id}/scheduled",
                     [](const Request&, test::User&) { return Response::json(QJsonArray()); });
  struct Case {
    const char* type;
    QJsonValue payload;
    QString request;
  };
  const QString messages = QStringLiteral("GET /api/v1/chats/%1/messages").arg(chat->id);
  // Each event is paired with the request it should cause. For reactions of message 40 that is a
  // page of one message before 41, which is 40 itself as long as it exists.
  const QList<Case> cases = {
      {"chat.new", QJsonValue::Null, "GET /api/v1/chats"},
      {"chat.update", QJsonObject{}, "GET /api/v1/chats"},
      {"folders.update", QJsonValue::Null, "GET /api/v1/folders"},
      {"stories.update", QJsonValue::Null, "GET /api/v1/stories"},
      {"scheduled.update", QJsonObject{{"chat_id", chat->id}},
       QStringLiteral("GET /api/v1/chats/%1/scheduled").arg(chat->id)},
      {"message.reactions", QJsonObject{{"chat_id", chat->id}, {"message_id", 40}},
       messages + "?limit=1&before=41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    server.clearLog();
    server.pushEvent(c.type, c.payload);
    EXPECT_TRUE(waitUntil([&] { return requestLines().contains(c.request); }))
        << requestLines().join("\n").toStdString();
  }
  // Reactions of a message that is not loaded fetch nothing.
  server.clearLog();
  server.pushEvent("message.reactions", QJsonObject{{"chat_id", chat->id}, {"message_id", 41}});
  // Handled after the reactions event; once the marker is in, that event has had its turn, and the
  // pause lets a request it started arrive.
  server.pushEvent("user.update", userJson(90, "Marker"));
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(90); }));
  processEvents(100ms);
  EXPECT_EQ(count(server, "GET", "/api/v1/chats/{id}/messages"), 0);
}

TEST_F(EventsTest, ReactionsReplaceTheLoadedMessage) {
  AppState& s = signIn();
  test::Message& stored = server.store().addMessage(chat->id, bob->id, "liked");
  // The event carries only the two ids, so a count of 2 on the loaded message can only come from
  // the copy fetched from the server.
  stored.extra.insert("reactions", QJsonArray{QJsonObject{{"emoji", "👍"}, {"count", 2}, {"mine", true}}});
  s.messages.insert(chat->id, {message(stored.id, chat->id, bob->id, "liked")});
  server.pushEvent("message.reactions", QJsonObject{{"chat_id", chat->id}, {"message_id", stored.id}});
  ASSERT_TRUE(waitUntil([&] { return !s.messages.value(chat->id).first().reactions.isEmpty(); }));
  EXPECT_EQ(s.messages.value(chat->id).first().reactions.first().count, 2);
}

TEST_F(EventsTest, ReadMarksPresenceUsersEditsAndDeletes) {
  AppState& s = signIn();
  const qint64 id = chat->id;
  s.users.insert(bob->id, lk::User::fromJson(bob->toJson()));
  s.chatById(id)->unread = 4;
  s.messages.insert(id, {message(1, id, bob->id, "one"), message(2, id, bob->id, "two")});
  s.chatById(id)->lastMessage = s.messages.value(id).last();

  // Sends one event and a marker after it. Events are handled in order, so the marker's user
  // appearing means the event before it is over; the user is taken out again for the next call. A
  // failed ASSERT here leaves the lambda only, not the test.
  const auto apply = [&](const QString& type, const QJsonValue& payload) {
    server.pushEvent(type, payload);
    server.pushEvent("user.update", userJson(999, "Marker"));
    ASSERT_TRUE(waitUntil([&] { return s.users.contains(999); }));
    s.users.remove(999);
  };
  // A mark at 12 covers both loaded messages, so the unread count falls from 4 to 0. The mark may
  // lie beyond what is loaded.
  apply("chat.read", QJsonObject{{"chat_id", id}, {"user_id", alice->id}, {"message_id", 12}});
  EXPECT_EQ(s.chatById(id)->lastRead, 12);
  EXPECT_EQ(s.chatById(id)->unread, 0);
  apply("chat.read", QJsonObject{{"chat_id", id}, {"user_id", alice->id}, {"message_id", 5}});
  EXPECT_EQ(s.chatById(id)->lastRead, 12) << "never lowered";
  // Bob's reading goes to peerRead and leaves Alice's own mark alone. It only rises: 8 stays when
  // 3 comes after it.
  apply("chat.read", QJsonObject{{"chat_id", id}, {"user_id", bob->id}, {"message_id", 8}});
  apply("chat.read", QJsonObject{{"chat_id", id}, {"user_id", bob->id}, {"message_id", 3}});
  EXPECT_EQ(s.chatById(id)->peerRead, 8);
  EXPECT_EQ(s.chatById(id)->lastRead, 12);
  apply("chat.read", QJsonObject{{"chat_id", 4242}, {"user_id", alice->id}, {"message_id", 3}});

  apply("presence", QJsonObject{{"user_id", bob->id}, {"online", true}, {"last_seen", 1234}});
  EXPECT_TRUE(s.users.value(bob->id).online);
  EXPECT_EQ(s.users.value(bob->id).lastSeen, 1234);
  apply("presence", QJsonObject{{"user_id", bob->id}, {"online", "yes"}, {"last_seen", 1300}});
  EXPECT_FALSE(s.users.value(bob->id).online) << "online only for the literal true";
  apply("presence", QJsonObject{{"user_id", 4343}, {"online", true}, {"last_seen", 1}});
  EXPECT_FALSE(s.users.contains(4343));

  apply("user.update", QJsonObject{{"id", bob->id}, {"login", "bob"}, {"display_name", "Robert"}});
  EXPECT_EQ(s.users.value(bob->id).displayName, QStringLiteral("Robert"));

  // The chat's last message is a copy apart from the loaded history, so an edit has to reach both;
  // the delete after it has to move that copy back to message 1.
  apply("message.edit", messageJson(2, id, bob->id, "two, edited"));
  EXPECT_EQ(s.messages.value(id).last().text, QStringLiteral("two, edited"));
  EXPECT_EQ(s.chatById(id)->lastMessage->text, QStringLiteral("two, edited"));
  apply("message.delete", QJsonObject{{"chat_id", id}, {"message_id", 2}});
  EXPECT_EQ(ids(s.messages.value(id)), QList<qint64>{1});
  EXPECT_EQ(s.chatById(id)->lastMessage->id, 1);
}

// Bob deletes a message Alice has not read: it counts unread no more, in her
// list as she holds it and in the server's, whether her history of the chat
// is loaded or not, and whichever of his messages it was.
TEST_F(EventsTest, AnUnreadMessageItsSenderDeletesCountsNoMore) {
  // With the server's own chat and send routes, Bob's sends and deletes change its counts and go
  // out as events, so the same act is seen from both sides.
  installChatRoutes(server);
  installSendRoutes(server);
  AppState& s = signIn();
  Api bobs(server.url(), bob->token);
  struct Case {
    const char* name;
    bool loaded;
    bool last;
  };
  const Case cases[] = {
      {"loaded, the last", true, true},
      {"loaded, an earlier one", true, false},
      {"not loaded, the last", false, true},
      {"not loaded, an earlier one", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qint64 id = server.store().addChat("group", {alice->id, bob->id}, c.name).id;
    run(s.refreshChats());
    ASSERT_TRUE(s.chatById(id));
    if (c.loaded) run(s.loadHistory(id));
    QList<qint64> said;
    for (const char* text : {"first", "second"}) {
      SendOptions options;
      options.text = QString::fromLatin1(text);
      said << run(bobs.send(id, options)).id;
    }
    ASSERT_TRUE(waitUntil([&] { return s.chatById(id)->unread == 2; }));
    // The event for a new message must not have loaded the history, or the two "not loaded" cases
    // would test the loaded path.
    ASSERT_EQ(s.messages.contains(id), c.loaded);
    run(bobs.deleteMessage(c.last ? said[1] : said[0]));
    EXPECT_TRUE(waitUntil([&] { return s.chatById(id)->unread == 1; })) << s.chatById(id)->unread;
    run(s.refreshChats());
    EXPECT_EQ(s.chatById(id)->unread, 1) << "as the server lists it";
  }
}

// The other side's read mark only grows: a chat list, a chat's change or an
// opened chat the server answered before Bob's read reached this client keeps
// the mark the event brought. A cleared history, or a chat the list dropped
// and shows again, takes the list's mark as it stands.
TEST_F(EventsTest, TheOthersReadMarkNeverFallsBackToAnAnswerMadeBeforeIt) {
  installChatRoutes(server);
  AppState& s = signIn();
  Api bobs(server.url(), bob->token);
  const qint64 id = chat->id;
  // Alice says something and Bob reads it on his device: the event carries his mark.
  const auto readByBob = [&](const QString& text) {
    const qint64 said = server.store().addMessage(chat->id, alice->id, text).id;
    run(bobs.markRead(id, said));
    return waitUntil([&] { return s.chatById(id) && s.chatById(id)->peerRead == said; }) ? said : 0;
  };
  const auto listed = [&](const QJsonValue& list) {
    for (const QJsonValue& c : list.toArray()) {
      if (c["id"].toInteger() == id) return c.toObject();
    }
    return QJsonObject();
  };
  lk::AppState::ChatFlags mute;
  mute.muted = true;

  struct Answer {
    const char* name;
    QByteArray method;
    QString path;
    std::function<QCoro::Task<>()> ask;
    bool whole;  // answered with the whole list, else with the chat
  };
  const Answer answers[] = {
      {"the chat list", "GET", "/api/v1/chats", [&] { return s.refreshChats(); }, true},
      {"a chat's change", "PATCH", QStringLiteral("/api/v1/chats/%1").arg(id),
       [&] { return s.setChatFlags(*s.chatById(id), mute); }, false},
      {"the opened chat", "POST", "/api/v1/chats/private",
       [&]() -> QCoro::Task<> { co_await s.openPrivate(bob->id); }, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // The stale answer is fetched first, with the mark before Bob's read. The request under test
    // is then held at the server, Bob reads, the event raises the mark, and only then the held
    // request gets the stale answer. Taking it as it stands would put peerRead back to had.
    const QJsonValue before = run(s.api->get("/chats"));
    const qint64 had = s.chatById(id)->peerRead;
    ASSERT_EQ(listed(before).value("peer_read").toInteger(), had);
    server.fault(a.path, Response::stall(), 1, a.method);
    QCoro::Task<> asking = a.ask();
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    const qint64 read = readByBob(a.name);
    ASSERT_GT(read, had);
    server.releaseStalled(Response::json(a.whole ? before : QJsonValue(listed(before))));
    run(std::move(asking));
    ASSERT_TRUE(s.chatById(id));
    EXPECT_EQ(s.chatById(id)->peerRead, read);
  }

  // Bob's mark is gone on the server once the chat starts over.
  struct Over {
    const char* name;
    std::function<void()> step;
  };
  // Both steps end the old chat for this client, by clearing or by a list without it, so the rule
  // that the mark only grows has to start over; a kept mark would claim a read the server no
  // longer knows of.
  const Over overs[] = {
      {"a cleared history", [&] { run(s.clearHistory(*s.chatById(id))); }},
      {"a chat the list dropped and shows again",
       [&] {
         chat->members.removeOne(alice->id);
         run(s.refreshChats());
         ASSERT_FALSE(s.chatById(id));
         chat->members.append(alice->id);
       }},
  };
  for (const Over& o : overs) {
    SCOPED_TRACE(o.name);
    ASSERT_GT(readByBob(o.name), 0);
    chat->byUser[bob->id].remove("last_read");
    o.step();
    run(s.refreshChats());
    ASSERT_TRUE(s.chatById(id));
    EXPECT_EQ(s.chatById(id)->peerRead, 0);
  }
}

// Alice reads on her phone while a list the server made before that is on its
// way: the list keeps the phone's mark and counts as unread only what it shows
// after it, and a chat it shows marked unread stays marked. A list asked after
// the mark came stands as the server has it.
TEST_F(EventsTest, AnOwnReadMarkFromAnotherDeviceOutlivesAListMadeBeforeIt) {
  installChatRoutes(server);
  AppState& s = signIn();
  test::Store& store = server.store();
  // A second session of the same user: its read comes back to the first client as an event, as
  // from another device.
  Api phone(server.url(), store.openSession(alice->id, "phone").token);
  struct Case {
    const char* name;
    int read;  // of Bob's three messages, the ones read on the phone
    bool markedUnread;
    qint64 unread;
  };
  const Case cases[] = {
      {"read to the end", 3, false, 0},
      {"one left", 2, false, 1},
      {"marked unread", 3, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Chat& room = store.addChat("group", {alice->id, bob->id}, c.name);
    const qint64 id = room.id;
    QList<qint64> said;
    for (int i = 0; i < 3; ++i) {
      test::Message& m = store.addMessage(id, bob->id, QStringLiteral("said %1").arg(i));
      // The message does not pass through a send route, so its unread count is raised here; the
      // list then says 3.
      store.countUnread(m);
      said << m.id;
    }
    if (c.markedUnread) room.byUser[alice->id].insert("marked_unread", true);
    run(s.refreshChats());
    ASSERT_TRUE(s.chatById(id));
    ASSERT_EQ(s.chatById(id)->unread, 3);
    const QJsonValue before = run(s.api->get("/chats"));
    server.fault("/api/v1/chats", Response::stall(), 1, "GET");
    QCoro::Task<> asking = s.refreshChats();
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    // The mark is the id of the last message read: with read = 2 it is the second one, and of what
    // the list shows only the last message lies beyond it, so unread is 1. With read = 3 nothing
    // lies beyond and it is 0, though the held list still says 3.
    const qint64 mark = said[c.read - 1];
    run(phone.markRead(id, mark));
    ASSERT_TRUE(waitUntil([&] { return s.chatById(id)->lastRead == mark; }));
    server.releaseStalled(Response::json(before));
    run(std::move(asking));
    const lk::Chat* listed = s.chatById(id);
    ASSERT_TRUE(listed && listed->lastMessage);
    EXPECT_EQ(listed->lastMessage->id, said.last());
    EXPECT_EQ(listed->lastRead, mark);
    EXPECT_EQ(listed->unread, c.unread);
    EXPECT_EQ(listed->markedUnread, c.markedUnread);

    // The server lost the mark (a restore): the next list shows that.
    room.byUser[alice->id].insert("last_read", 0);
    room.byUser[alice->id].insert("unread", 3);
    run(s.refreshChats());
    EXPECT_EQ(s.chatById(id)->lastRead, 0);
    EXPECT_EQ(s.chatById(id)->unread, 3);
  }
}

// A profile changed on another device: a private chat called after the person
// follows the new name while a group keeps its own, and the own profile
// reaches the account the settings show.
TEST_F(EventsTest, ARenamedProfileReachesPrivateChatTitlesAndTheOwnAccount) {
  AppState& s = signIn();
  installSendRoutes(server);
  test::Store& store = server.store();
  const qint64 groupId = store.addChat("group", {alice->id, bob->id}, "Allotment").id;
  run(s.refreshChats());
  ASSERT_TRUE(s.chatById(chat->id) && s.chatById(groupId));
  ASSERT_EQ(s.chatById(chat->id)->title, bob->name);
  // Renames through a session of its own, so that the client under test learns the name from an
  // event and not from its own answer.
  const auto rename = [&](int who, const QString& name) {
    Api device(server.url(), store.openSession(who, "phone").token);
    OrderedJson fields = OrderedJson::object();
    fields.insert(QStringLiteral("display_name"), name);
    run(device.updateMe(std::move(fields)));
    ASSERT_TRUE(waitUntil([&] { return s.users.value(who).displayName == name; }));
  };

  rename(bob->id, QStringLiteral("Robert Reed"));
  // No further wait: title and peer have to change in the same step as the user, which the rename
  // waited for.
  EXPECT_EQ(s.chatById(chat->id)->title, QStringLiteral("Robert Reed"));
  ASSERT_TRUE(s.chatById(chat->id)->peer);
  EXPECT_EQ(s.chatById(chat->id)->peer->displayName, QStringLiteral("Robert Reed"));
  EXPECT_EQ(s.chatById(groupId)->title, QStringLiteral("Allotment"));

  rename(alice->id, QStringLiteral("Alice Moore"));
  ASSERT_TRUE(s.me());
  EXPECT_EQ(s.me()->displayName, QStringLiteral("Alice Moore"));
  ASSERT_EQ(s.accounts.size(), 1);
  EXPECT_EQ(s.accounts.first().user.displayName, QStringLiteral("Alice Moore"));
  // Alice's own new name must not leak into the private chat, which is called after the other
  // person.
  EXPECT_EQ(s.chatById(chat->id)->title, QStringLiteral("Robert Reed"));
}

TEST_F(EventsTest, TypingMarksGoBetweenSixAndEightSeconds) {
  AppState& s = signIn();
  server.pushEvent("typing", QJsonObject{{"chat_id", chat->id}, {"user_id", bob->id}});
  ASSERT_TRUE(waitUntil([&] { return s.typing.value(chat->id).contains(bob->id); }));
  // The 2 s sweep runs from loading on; wherever it stands, the mark outlives 6 s and not 8 s.
  clock.advance(5999);
  processEvents(20ms);
  EXPECT_TRUE(s.typing.value(chat->id).contains(bob->id));
  clock.advance(2001);
  EXPECT_TRUE(waitUntil([&] { return !s.typing.value(chat->id).contains(bob->id); }));
  EXPECT_FALSE(s.typing.value(chat->id).contains(bob->id));
}

TEST_F(EventsTest, CommunityMessagesTakeTheirPlaceByTime) {
  AppState& s = signIn();
  const qint64 id = chat->id;
  s.messages.insert(id, {message(5, id, bob->id, "five", 100), message(9, id, bob->id, "nine", 300),
                         pendingCopy(-1, id, alice->id, "pending")});
  s.chatById(id)->lastMessage = s.messages.value(id)[1];
  QSignalSpy incoming(&s, &AppState::incoming);

  // Its negative id says nothing of its place, so the time does: 200 lies between 100 and 300. The
  // id also looks like a pending copy's, but the message is not pushed to the end with them.
  lk::Message f = message(-1'000'000'000, id, bob->id, "by radio", 200);
  f.flockId = QStringLiteral("f-1");
  s.flockArrived(f);
  EXPECT_EQ(ids(s.messages.value(id)), (QList<qint64>{5, -1'000'000'000, 9, -1}));
  EXPECT_EQ(s.chatById(id)->unread, 1);
  EXPECT_EQ(s.chatById(id)->lastMessage->id, 9) << "older than the last message";
  EXPECT_EQ(incoming.size(), 1);

  s.flockArrived(f);  // the same community id again
  EXPECT_EQ(s.messages.value(id).size(), 4);

  lk::Message late = message(-1'000'000'001, id, bob->id, "latest", 900);
  late.flockId = QStringLiteral("f-2");
  s.openChat(id);
  s.flockArrived(late);
  EXPECT_EQ(ids(s.messages.value(id)), (QList<qint64>{5, -1'000'000'000, 9, -1'000'000'001, -1}));
  EXPECT_EQ(s.chatById(id)->lastMessage->id, -1'000'000'001);
  EXPECT_EQ(s.chatById(id)->unread, 0) << "the open chat was read and is not raised";

  lk::Message own = message(-1'000'000'002, id, alice->id, "mine", 950);
  own.flockId = QStringLiteral("f-3");
  s.flockArrived(own);
  // The three are the first arrival, its repeat and the late one: a repeat is not placed twice but
  // is announced again.
  EXPECT_EQ(incoming.size(), 3) << "own community messages are not news";

  // A chat that is not listed gets nothing but a notification of the state.
  QSignalSpy changed(&s, &AppState::changed);
  lk::Message stray = message(-1'000'000'003, 4242, bob->id, "stray", 1);
  stray.flockId = QStringLiteral("f-4");
  s.flockArrived(stray);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_EQ(incoming.size(), 3);
}

TEST_F(EventsTest, AMessageTheServerFiledRetiresItsCommunityRecordAndCopy) {
  AppState& s = signIn();
  const qint64 id = chat->id;
  const QJsonObject record{{"id", "f-1"}, {"chat", id}, {"from", bob->id}, {"text", "by radio"}, {"ts", 200}};
  const QJsonObject other{{"id", "f-2"}, {"chat", id}, {"from", bob->id}, {"text", "kept"}, {"ts", 250}};
  s.flock().local = {record, other};
  lk::Message copy = message(-1'000'000'000, id, bob->id, "by radio", 200);
  copy.flockId = QStringLiteral("f-1");
  s.messages.insert(id,
                    {message(5, id, bob->id, "five", 100), copy, pendingCopy(-1, id, alice->id, "pending")});

  QJsonObject filed = messageJson(20, id, bob->id, "by radio", 200);
  // This field ties the filed message to the community's copy: record f-1 and the copy go, 20
  // takes the copy's place, and f-2 stays because no filed message names it.
  filed.insert("flock_id", "f-1");
  server.pushEvent("message.new", filed);
  ASSERT_TRUE(waitUntil([&] { return historyIds(s).contains(20); }));
  EXPECT_EQ(historyIds(s), (QList<qint64>{5, 20, -1}));
  ASSERT_EQ(s.flock().local.size(), 1);
  EXPECT_EQ(s.flock().local[0].value("id").toString(), "f-2");
}

TEST_F(EventsTest, StoriesReloadOnlyFromAList) {
  AppState& s = signIn();
  QJsonValue answer = QJsonArray{QJsonObject{
      {"user", bob->toJson()},
      {"stories", QJsonArray{QJsonObject{
                      {"id", 3}, {"created_at", 1}, {"expires_at", 2}, {"file", QJsonObject{{"id", 4}}}}}}}};
  // Reads answer by reference at each request, so the loop below changes the reply by assigning to
  // it.
  server.routeAuthed("GET", "/api/v1/stories",
                     [&](const Request&, test::User&) { return Response::json(answer); });
  run(s.loadStories());
  ASSERT_EQ(s.stories.size(), 1);
  EXPECT_TRUE(s.storiesLoaded);
  EXPECT_EQ(s.stories.first().user.id, bob->id);
  EXPECT_EQ(s.stories.first().stories.first().id, 3);

  // An object in place of the list, an entry that is no object, and an entry whose stories are no
  // list. Each is dropped whole and without throwing, so what was shown before stays.
  for (const QJsonValue& bad :
       {QJsonValue(QJsonObject{}), QJsonValue(QJsonArray{5}),
        QJsonValue(QJsonArray{QJsonObject{{"user", bob->toJson()}, {"stories", 1}}})}) {
    answer = bad;
    run(s.loadStories());
    EXPECT_EQ(s.stories.size(), 1);
  }
}

// A story's author learns of each new viewer: the count in the author's list follows.
TEST_F(EventsTest, TheAuthorsStoryCountFollowsItsViewers) {
  installStoryRoutes(server, nullptr);
  const int file = server.store().addFile("picture", "p.png", "image/png", alice->id).id;
  AppState& s = signIn();
  Api bobs(server.url(), bob->token);
  const qint64 id =
      run(s.api->post("/stories", OrderedJson(QJsonObject{{"file_id", file}})))["id"].toInteger();
  run(s.loadStories());
  // Gives -1 while there is no story to read from, so a reload that empties the list is not
  // mistaken for a count of 0.
  const auto views = [&] {
    return s.stories.isEmpty() || s.stories.first().stories.isEmpty()
               ? -1
               : s.stories.first().stories.first().views;
  };
  ASSERT_EQ(views(), 0);
  run(bobs.post(QStringLiteral("/stories/%1/view").arg(id), OrderedJson::object()));
  EXPECT_TRUE(waitUntil([&] { return views() == 1; })) << views();
  // A second look by the same viewer counts once and tells nobody.
  server.clearLog();
  run(bobs.post(QStringLiteral("/stories/%1/view").arg(id), OrderedJson::object()));
  processEvents(100ms);
  EXPECT_EQ(count(server, "GET", "/api/v1/stories"), 0);
  EXPECT_EQ(views(), 1);
}

TEST_F(EventsTest, AStandbysSequenceNumberIsNeverStored) {
  server.publish("user.update", userJson(70, "Home one"));
  server.publish("user.update", userJson(71, "Home two"));
  // The standby goes on from the home server's number: 2 events from home and 5 of its own make 7.
  // Its numbers say nothing about home events.
  const auto standby = server.standby(QStringLiteral("Backup"));
  for (int n = 0; n < 5; ++n)
    standby->publish("user.update", userJson(80 + n, "Standby"));

  {
    AppState& s = signIn();
    EXPECT_EQ(s.pts, 2);
    ASSERT_TRUE(waitUntil([&] { return storedPts(s) == 2; }));
    StatePeer::useServer(s, std::make_shared<Api>(standby->url(), alice->token), std::nullopt,
                         QStringLiteral("Backup"));
    ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && standby->socketCount() == 1; }));
    EXPECT_EQ(s.pts, 7) << "the standby's latest, learned by its bootstrap";
    standby->publish("user.update", userJson(90, "On standby"));
    ASSERT_TRUE(waitUntil([&] { return s.users.contains(90); }));
    EXPECT_EQ(s.pts, 8);
    // Flushed so that a write still under way would show. Had 8 been stored, the home server's
    // next event, number 3, would be dropped as a repeat.
    run(s.preferences().flushed());
    EXPECT_EQ(storedPts(s), 2);
    state.reset();
  }

  // Started again at home, the home server's next event is not taken for a repeat.
  storeAccounts({accountOf(*alice)}, std::nullopt);
  AppState& again = make();
  loadAndConnect(again);
  EXPECT_EQ(again.pts, 2);
  server.publish("user.update", userJson(72, "Home three"));
  ASSERT_TRUE(waitUntil([&] { return again.users.contains(72); }));
  EXPECT_EQ(again.pts, 3);
}
