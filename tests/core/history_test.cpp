// Loaded histories of AppState against the test server: paging, the offline
// view, community messages, live changes, the cache refresh, read marks,
// typing names, reply sources and link previews.

#include "core/chat_support.h"

#include <QFuture>

#include <qcoro/qcorofuture.h>

#include "base/crypto.h"
#include "communities/secret.h"
#include "server/secret_routes.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Request;
using test::Response;
using test::run;
using test::StatePeer;

namespace {

class HistoryTest : public test::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    chat = addChat("private", {alice, bob});
  }

  // n server messages in the chat, one second apart; returns their ids.
  QList<qint64> sayMany(int n, int from = 0) {
    QList<qint64> ids;
    for (int i = 0; i < n; ++i)
      ids.append(say(chat, from ? from : bob, QString::number(i), clk.now() + i * 1000));
    return ids;
  }
  QStringList historyAsks() const { return pathsOf(asked("GET", "/chats/{id}/messages")); }
  QString page(const QString& suffix = {}) const {
    return QStringLiteral("/chats/%1/messages?limit=60").arg(chat) + suffix;
  }
  // Nothing is asked 1 ms before the 4 s wait is up; the newest page once at its end.
  void expectTheNewestPageAtTheWaitsEnd(ManualClock& clock) {
    clock.advance(3999);
    test::processEvents(50ms);
    EXPECT_TRUE(historyAsks().isEmpty());
    clock.advance(1);
    ASSERT_TRUE(test::waitUntil([&] { return !historyAsks().isEmpty(); }));
    test::processEvents(50ms);
    EXPECT_EQ(historyAsks(), QStringList{page()});
  }

  int chat = 0;
};

TEST_F(HistoryTest, PagesOfSixtyUntilAShortPageEndsTheHistory) {
  const QList<qint64> ids = sayMany(119);
  run(app->loadHistory(chat));
  EXPECT_EQ(messageIds(chat), ids.mid(59));
  EXPECT_FALSE(app->historyDone.value(chat));

  run(app->loadHistory(chat, true));
  EXPECT_EQ(historyAsks(), (QStringList{page(), page("&before=" + QString::number(ids[59]))}));
  EXPECT_EQ(messageIds(chat), ids);
  EXPECT_TRUE(app->historyDone.value(chat));

  server.clearLog();
  run(app->loadHistory(chat, true));
  EXPECT_TRUE(server.log().isEmpty());
}

TEST_F(HistoryTest, ANewestPageOfFiftyNineIsTheWholeHistory) {
  sayMany(59);
  run(app->loadHistory(chat));
  EXPECT_TRUE(app->historyDone.value(chat));
  server.clearLog();
  run(app->loadHistory(chat, true));
  EXPECT_TRUE(server.log().isEmpty());
}

TEST_F(HistoryTest, OlderPagesStartBeforeTheFirstAcceptedMessage) {
  const QList<qint64> ids = sayMany(70);
  // A community message and a pending copy lead the list.
  app->messages.insert(chat, {message(-1'000'000'000, chat), pendingCopy(chat, "x"), message(ids[65], chat),
                              message(ids[66], chat)});
  run(app->loadHistory(chat, true));
  EXPECT_EQ(historyAsks(), QStringList{page("&before=" + QString::number(ids[65]))});
  // The page goes in front of the whole list, unchecked.
  EXPECT_EQ(messageIds(chat).size(), 64);
  EXPECT_EQ(messageIds(chat).first(), ids[5]);
  EXPECT_EQ(messageIds(chat).mid(60), (QList<qint64>{-1'000'000'000, -1, ids[65], ids[66]}));

  // Only local copies: the first of them.
  app->historyDone.remove(chat);
  app->messages.insert(chat, {pendingCopy(chat, "y")});
  server.clearLog();
  run(app->loadHistory(chat, true));
  EXPECT_EQ(historyAsks(), QStringList{page("&before=-2")});
}

TEST_F(HistoryTest, TheNewestPageKeepsOnlyPendingCopiesAfterIt) {
  const QList<qint64> ids = sayMany(3);
  const lk::Message first = pendingCopy(chat, "one");
  const lk::Message second = pendingCopy(chat, "two");
  lk::Message community = message(-1'000'000'000, chat, 1);
  community.flockId = "gone-from-local";
  app->messages.insert(chat, {message(1000, chat), first, community, second});
  run(app->loadHistory(chat));
  EXPECT_EQ(messageIds(chat), (QList<qint64>{ids[0], ids[1], ids[2], first.id, second.id}));
  EXPECT_TRUE(app->historyDone.value(chat));
  EXPECT_GE(notified, 1);
}

TEST_F(HistoryTest, CommunityMessagesMergeByTimeAndHeldOnesRetire) {
  const qint64 t0 = clk.now();
  const int a = say(chat, bob, "a", t0 + 1000);
  const int b = say(chat, alice, "b", t0 + 3000);
  server.store().message(b)->extra.insert("flock_id", "filedfiledfiled1");
  const int c = say(chat, bob, "c", t0 + 5000);
  Flock& community = app->flock();
  community.local = {
      record("filedfiledfiled1", chat, alice, t0 + 3000), record("localcomm0000002", chat, bob, t0 + 4000),
      record("localcomm0000003", chat, bob, t0 + 1000), record("otherchat0000004", 999, bob, t0)};
  const lk::Message staged = pendingCopy(chat, "later");
  app->messages.insert(chat, {staged});
  run(app->loadHistory(chat));
  const QList<lk::Message> list = app->messages.value(chat);
  ASSERT_EQ(list.size(), 6);
  // Equal times keep the page first.
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].flockId, "localcomm0000003");
  EXPECT_EQ(list[2].id, b);
  EXPECT_EQ(list[3].flockId, "localcomm0000002");
  EXPECT_EQ(list[4].id, c);
  EXPECT_EQ(list[5].id, staged.id);
  // The record that the page shows is retired.
  EXPECT_EQ(community.local.size(), 3);
  for (const QJsonObject& r : community.local)
    EXPECT_NE(r.value("id").toString(), "filedfiledfiled1");
}

TEST_F(HistoryTest, OfflineACommunityMessageWhoseServerCopyIsLoadedShowsOnce) {
  const QList<qint64> ids = sayMany(1);
  lk::Message held = message(ids[0], chat);
  held.flockId = "heldheldheldheld";
  app->messages.insert(chat, {held});
  app->flock().local = {record("heldheldheldheld", chat, bob, clk.now()),
                        record("localcomm0000010", chat, bob, clk.now())};
  server.goAway();
  run(app->loadHistory(chat));
  const QList<lk::Message> list = app->messages.value(chat);
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].id, ids[0]);
  EXPECT_EQ(list[1].flockId, "localcomm0000010");
  ASSERT_EQ(app->flock().local.size(), 1);
  EXPECT_TRUE(app->flock().seen.contains("heldheldheldheld"));
}

TEST_F(HistoryTest, WithoutNetworkAndWithoutACopyTheOfflineViewShows) {
  const QList<qint64> ids = sayMany(2);
  lk::Message community = message(-1'000'000'005, chat, 1);
  community.flockId = "in-the-old-list";
  const lk::Message staged = pendingCopy(chat, "queued");
  app->messages.insert(chat, {staged, message(ids[0], chat), community, message(ids[1], chat)});
  app->flock().local = {record("localcomm0000009", chat, bob, clk.now())};
  server.goAway();
  notified = 0;
  run(app->loadHistory(chat));
  const QList<lk::Message> list = app->messages.value(chat);
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0].id, ids[0]);
  EXPECT_EQ(list[1].id, ids[1]);
  EXPECT_EQ(list[2].id, staged.id);
  EXPECT_EQ(list[3].flockId, "localcomm0000009");
  EXPECT_TRUE(StatePeer::reloadWhenOnline(*app).contains(chat));
  EXPECT_FALSE(app->historyDone.contains(chat));
  EXPECT_EQ(notified, 1);

  // Older pages are never shown offline: the failure reaches the caller.
  test::expectApiError(app->loadHistory(chat, true), 0, "Server is unreachable");
}

TEST_F(HistoryTest, AnOfflineViewIsLoadedAgainWhenTheSocketOpens) {
  const QList<qint64> ids = sayMany(3);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  server.goAway();
  run(app->loadHistory(chat));
  EXPECT_TRUE(app->messages.value(chat).isEmpty());
  ASSERT_TRUE(StatePeer::reloadWhenOnline(*app).contains(chat));

  server.comeBack();
  server.clearLog();
  StatePeer::connect(*app);
  ASSERT_TRUE(test::waitUntil([&] { return app->link == Link::online; }));
  ASSERT_TRUE(test::waitUntil([&] { return messageIds(chat) == ids; }));
  EXPECT_EQ(historyAsks(), QStringList{page()});
  EXPECT_TRUE(StatePeer::reloadWhenOnline(*app).isEmpty());
}

TEST_F(HistoryTest, NewMessagesRefreshTheCachedPageOnce4sAfterTheLastAndNotOffline) {
  run(app->refreshChats());
  StatePeer::connect(*app);
  ASSERT_TRUE(test::waitUntil([&] { return app->link == Link::online; }));
  test::processEvents(50ms);
  server.clearLog();
  const auto push = [&](const QString& text) {
    const int id = say(chat, bob, text, clk.now());
    server.pushEvent("message.new", server.store().message(id)->toJson());
    ASSERT_TRUE(test::waitUntil([&] { return app->chatById(chat)->lastMessage->id == id; }));
  };
  // Three within 3 s.
  push("one");
  clk.advance(1500);
  push("two");
  clk.advance(1500);
  push("three");
  ASSERT_NO_FATAL_FAILURE(expectTheNewestPageAtTheWaitsEnd(clk));

  // The link drops before the 4 s are up: nothing is asked.
  push("four");
  server.goAway();
  ASSERT_TRUE(test::waitUntil([&] { return app->link != Link::online; }));
  server.clearLog();
  clk.advance(4000);
  test::processEvents(50ms);
  EXPECT_TRUE(StatePeer::keepTimers(*app).isEmpty());
  EXPECT_TRUE(historyAsks().isEmpty());
}

// A manual clock that notes the delay of every timer started on it, in use
// while it lives; the fixture's clock takes over again at its time.
class DelayClock : public ManualClock {
 public:
  explicit DelayClock(ManualClock& fixture) : ManualClock(fixture.now()), _fixture(fixture) {
    clock::install(this);
  }
  ~DelayClock() override {
    _fixture.set(now());
    clock::install(&_fixture);
  }
  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override {
    delays.append(ms);
    return ManualClock::schedule(ms, context, std::move(fn));
  }
  QList<qint64> delays;

 private:
  ManualClock& _fixture;
};

TEST_F(HistoryTest, ABurstOfNewMessagesArmsTheRefreshWaitOnce) {
  run(app->refreshChats());
  StatePeer::connect(*app);
  ASSERT_TRUE(test::waitUntil([&] { return app->link == Link::online; }));
  test::processEvents(50ms);
  server.clearLog();
  DelayClock timing(clk);
  // Ten messages 300 ms apart: the last one 2.7 s after the first.
  for (int i = 0; i < 10; ++i) {
    if (i > 0) timing.advance(300);
    const int id = say(chat, bob, QString::number(i), timing.now());
    server.pushEvent("message.new", server.store().message(id)->toJson());
    ASSERT_TRUE(test::waitUntil([&] { return app->chatById(chat)->lastMessage->id == id; }));
  }
  EXPECT_EQ(timing.delays.count(AppState::kKeepDelay.count()), 1);
  ASSERT_NO_FATAL_FAILURE(expectTheNewestPageAtTheWaitsEnd(timing));
  EXPECT_TRUE(StatePeer::keepTimers(*app).isEmpty());
}

TEST_F(HistoryTest, ACachedCopyIsShownInsteadOfTheOfflineView) {
  const QList<qint64> ids = sayMany(2);
  run(app->loadHistory(chat));
  test::processEvents(50ms);  // the cache write
  server.goAway();
  app->messages.remove(chat);
  run(app->loadHistory(chat));
  EXPECT_EQ(messageIds(chat), ids);
  EXPECT_FALSE(StatePeer::reloadWhenOnline(*app).contains(chat));
}

TEST_F(HistoryTest, ServerErrorsAndBadPagesReachTheCaller) {
  sayMany(2);
  app->messages.insert(chat, {message(1, chat)});
  server.fault("/api/v1/chats/{id}/messages", Response::error(503, "overloaded"), 1);
  test::expectApiError(app->loadHistory(chat), 503, "overloaded");
  for (const QJsonValue& bad : {QJsonValue(QJsonObject{}), QJsonValue(QJsonArray{"x"}),
                                QJsonValue(QJsonArray{QJsonObject{{"id", 3}, {"text", QJsonArray{}}}})}) {
    server.fault("/api/v1/chats/{id}/messages", Response::json(bad), 1);
    EXPECT_THROW(run(app->loadHistory(chat)), JsonTypeError);
  }
  EXPECT_EQ(messageIds(chat), QList<qint64>{1});
  EXPECT_FALSE(StatePeer::reloadWhenOnline(*app).contains(chat));
  EXPECT_FALSE(app->historyDone.contains(chat));
}

TEST_F(HistoryTest, UnknownSendersOfAPageAreFetchedOnceEach) {
  const int dora = server.store().addUser("dora", "pw", "Dora").id;
  sayMany(2, bob);
  sayMany(2, dora);
  sayMany(1, alice);
  run(app->loadHistory(chat));
  ASSERT_TRUE(
      test::waitUntil([&] { return app->users.contains(dora) && StatePeer::fetchingUsers(*app).isEmpty(); }));
  EXPECT_EQ(pathsOf(asked("GET", "/users/{id}")),
            (QStringList{"/users/" + QString::number(bob), "/users/" + QString::number(dora)}));
}

TEST_F(HistoryTest, FetchingUnknownUsersSkipsKnownOnesAndSurvivesFailures) {
  const int dora = server.store().addUser("dora", "pw", "Dora").id;
  app->users.insert(bob, lk::User{});
  server.fault("/api/v1/users/" + QString::number(carol), Response::error(500, "no"), 1);
  notified = 0;
  // Two callers at once: the second finds the ids under way.
  auto first = StatePeer::fetchUnknownUsers(*app, {0, -3, bob, carol, dora, carol});
  EXPECT_EQ(StatePeer::fetchingUsers(*app), (QSet<qint64>{carol, dora}));
  run(StatePeer::fetchUnknownUsers(*app, {dora}));
  run(std::move(first));
  EXPECT_EQ(pathsOf(asked("GET", "/users/{id}")),
            (QStringList{"/users/" + QString::number(carol), "/users/" + QString::number(dora)}));
  EXPECT_FALSE(app->users.contains(carol));
  EXPECT_EQ(app->users.value(dora).displayName, "Dora");
  EXPECT_TRUE(StatePeer::fetchingUsers(*app).isEmpty());
  EXPECT_EQ(notified, 1);
}

TEST_F(HistoryTest, ApplyAndRemoveSingleMessages) {
  const QList<qint64> ids = sayMany(3);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  run(app->loadHistory(chat));
  const lk::Message staged = pendingCopy(chat, "queued");
  app->messages[chat].append(staged);

  lk::Message edited = *app->findMessage(chat, ids[2]);
  edited.text = "edited";
  edited.editedAt = clk.now();
  StatePeer::applyMessage(*app, edited);
  EXPECT_EQ(app->findMessage(chat, ids[2])->text, "edited");
  EXPECT_EQ(app->chatById(chat)->lastMessage->text, "edited");
  notified = 0;
  StatePeer::applyMessage(*app, message(4242, chat));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(app->findMessage(chat, 4242), nullptr);

  // The chat's last message goes: the last entry takes its place, even a pending copy.
  StatePeer::removeMessage(*app, chat, ids[2]);
  EXPECT_EQ(messageIds(chat), (QList<qint64>{ids[0], ids[1], staged.id}));
  EXPECT_EQ(app->chatById(chat)->lastMessage->id, staged.id);
  StatePeer::removeMessage(*app, chat, staged.id);
  EXPECT_EQ(app->chatById(chat)->lastMessage->id, ids[1]);
  // Another message goes from the list only.
  StatePeer::removeMessage(*app, chat, ids[0]);
  EXPECT_EQ(messageIds(chat), QList<qint64>{ids[1]});
  EXPECT_EQ(app->chatById(chat)->lastMessage->id, ids[1]);
  app->messages[chat].clear();
  server.clearLog();
  StatePeer::removeMessage(*app, chat, ids[1]);
  EXPECT_FALSE(app->chatById(chat)->lastMessage.has_value());
  test::processEvents(20ms);
  EXPECT_TRUE(asked("GET", "/chats").isEmpty());
}

// Duplicates and echoes are found from the end of a long history: held ids deep
// down, gaps between held ids, community copies among them, local copies last.
TEST_F(HistoryTest, LiveMessagesInALongHistoryAreCheckedFromTheEnd) {
  run(app->refreshChats());
  QList<lk::Message> loaded;
  for (int i = 0; i < 1000; ++i)
    loaded.append(message(1000 + 2 * i, chat, 1000 + 2 * i, bob));
  lk::Message community = message(-1'000'000'000, chat, 1500, bob);
  community.flockId = "carried";
  loaded.insert(250, community);
  loaded.append(pendingCopy(chat, "queued"));
  lk::Message failed = pendingCopy(chat, "failed");
  failed.pending = false;
  failed.failed = true;
  loaded.append(failed);
  app->messages.insert(chat, loaded);

  struct Case {
    qint64 id;
    int from;
    QString text;
    std::optional<qsizetype> at;  // where it lands; nothing when it is not placed
  };
  const QList<Case> cases = {
      {1000, bob, "the first, held", std::nullopt},
      {1500, bob, "held beyond the community copy", std::nullopt},
      {2998, bob, "the newest, held", std::nullopt},
      {1001, bob, "in a gap near the start", 1},
      {1503, bob, "in a gap after the community copy", 254},
      {3000, bob, "newer than all", 1003},
      {3002, alice, "queued", std::nullopt},  // the echo of the pending copy
      {3004, alice, "failed", 1004},          // a failed copy is no send under way
  };
  for (const Case& c : cases) {
    const QList<qint64> before = messageIds(chat);
    lk::test::Message m;
    m.id = int(c.id);
    m.chatId = chat;
    m.senderId = c.from;
    m.createdAt = c.id;
    m.text = c.text;
    StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", m.toJson()}});
    const QList<qint64> after = messageIds(chat);
    if (!c.at) {
      EXPECT_EQ(after, before) << c.text.toStdString();
      continue;
    }
    ASSERT_EQ(after.size(), before.size() + 1) << c.text.toStdString();
    EXPECT_EQ(after.indexOf(c.id), *c.at) << c.text.toStdString();
    EXPECT_EQ(after.mid(after.size() - 2), before.mid(before.size() - 2)) << "local copies stay last";
  }
}

// A long history that took its messages one by one at its end has room at its
// front: the older page goes there, and none of the loaded messages moves.
TEST_F(HistoryTest, AHistoryFilledAtItsEndTakesAnOlderPageWithoutMoving) {
  const QList<qint64> ids = sayMany(3060);
  QList<lk::Message>& loaded = app->messages[chat];
  for (qsizetype i = 60; i < ids.size(); ++i)
    StatePeer::insertMessage(*app, loaded, message(ids[i], chat, clk.now() + i * 1000, bob));
  ASSERT_EQ(loaded.size(), 3000);
  const lk::Message* first = &std::as_const(loaded).first();
  run(app->loadHistory(chat, true));
  EXPECT_EQ(historyAsks(), QStringList{page("&before=" + QString::number(ids[60]))});
  EXPECT_EQ(messageIds(chat), ids) << "in order, none twice, none lost";
  EXPECT_EQ(&std::as_const(app->messages[chat]).at(60), first) << "the loaded messages stayed where they were";
  // A live message at the end still lands there.
  const qint64 newest = say(chat, bob, "newest", clk.now() + 4'000'000);
  StatePeer::insertMessage(*app, app->messages[chat], message(newest, chat, clk.now() + 4'000'000, bob));
  EXPECT_EQ(messageIds(chat).last(), newest);
  EXPECT_EQ(messageIds(chat).size(), 3061);
}

// The offline view of a long history is built at its end: it takes room at
// its front, so that the first older page once online moves none of it.
TEST_F(HistoryTest, TheOfflineViewOfALongHistoryTakesAnOlderPageWithoutMoving) {
  const QList<qint64> ids = sayMany(3060);
  QList<lk::Message>& loaded = app->messages[chat];
  for (qsizetype i = 60; i < ids.size(); ++i)
    StatePeer::insertMessage(*app, loaded, message(ids[i], chat, clk.now() + i * 1000, bob));
  server.goAway();
  run(app->loadHistory(chat));
  server.comeBack();
  ASSERT_TRUE(StatePeer::reloadWhenOnline(*app).contains(chat));
  ASSERT_EQ(messageIds(chat), ids.mid(60)) << "the offline view holds the loaded messages";
  const lk::Message* first = &std::as_const(app->messages[chat]).first();
  server.clearLog();
  run(app->loadHistory(chat, true));
  EXPECT_EQ(historyAsks(), QStringList{page("&before=" + QString::number(ids[60]))});
  EXPECT_EQ(messageIds(chat), ids) << "in order, none twice, none lost";
  EXPECT_EQ(&std::as_const(app->messages[chat]).at(60), first) << "the loaded messages stayed where they were";
}

// A community message is placed once, whichever way a copy of it came into a
// long history: written in from outside, arrived before, filed by the server,
// or in a list replaced from outside.
TEST_F(HistoryTest, CommunityCopiesAreFoundWhereverTheyCameFrom) {
  run(app->refreshChats());
  QList<lk::Message> loaded;
  for (int i = 0; i < 1000; ++i)
    loaded.append(message(1000 + i, chat, 1000 + i, bob));
  lk::Message deep = message(-1'000'000'000, chat, 1200, bob);
  deep.flockId = "written-in";
  loaded.insert(200, deep);
  loaded.append(pendingCopy(chat, "queued"));
  app->messages.insert(chat, loaded);

  const auto arrive = [&](const QString& flockId, qint64 at) {
    lk::Message m = message(-1'000'001'000 - at, chat, at, bob);
    m.flockId = flockId;
    const qsizetype before = app->messages.value(chat).size();
    app->flockArrived(m);
    return app->messages.value(chat).size() - before;
  };
  EXPECT_EQ(arrive("written-in", 1200), 0);
  EXPECT_EQ(arrive("fresh", 5000), 1);
  EXPECT_EQ(arrive("fresh", 5000), 0) << "arrived just before";
  EXPECT_EQ(arrive("second", 5001), 1);

  // A server event of bob's message carrying a community id.
  const auto sendEvent = [&](const char* type, qint64 id, qint64 at, const char* text, const char* flockId) {
    lk::test::Message m;
    m.id = id;
    m.chatId = chat;
    m.senderId = bob;
    m.createdAt = at;
    m.text = text;
    QJsonObject payload = m.toJson();
    payload.insert("flock_id", flockId);
    StatePeer::handleEvent(*app, QJsonObject{{"type", type}, {"payload", payload}});
  };
  sendEvent("message.new", 9000, 6000, "filed", "filed-by-the-server");
  EXPECT_EQ(arrive("filed-by-the-server", 6000), 0);
  EXPECT_EQ(arrive("third", 6001), 1);

  // Written over from outside with the same length: read again.
  QList<lk::Message> swapped = app->messages.value(chat);
  swapped[10].flockId = "swapped-in";
  app->messages.insert(chat, swapped);
  EXPECT_EQ(arrive("swapped-in", 1010), 0);
  EXPECT_EQ(arrive("written-in", 1200), 0);
  EXPECT_EQ(arrive("fourth", 6002), 1);

  // Given a community id in place by an edit: the history keeps its length.
  sendEvent("message.edit", 1500, 1500, "edited", "edited-in");
  EXPECT_EQ(arrive("edited-in", 1500), 0);

  // Gone from the history (replaced from outside), then arriving again.
  QList<lk::Message> without = app->messages.value(chat);
  without.removeIf([](const lk::Message& m) { return m.flockId == "fresh"; });
  app->messages.insert(chat, without);
  EXPECT_EQ(arrive("fourth", 6002), 0);
  EXPECT_EQ(arrive("fresh", 5000), 1);
  EXPECT_EQ(arrive("fresh", 5000), 0);
  EXPECT_EQ(app->messages.value(chat).last().text, "queued") << "local copies stay last";
}

// A history read for its community ids, then an older page put in front of it
// with a copy the server filed: that copy arriving again is not placed twice.
TEST_F(HistoryTest, ACopyInAnOlderPageIsHeldWhenItArrivesAgain) {
  const QList<qint64> ids = sayMany(70);
  server.store().message(int(ids[3]))->extra.insert("flock_id", "paged-in");
  run(app->refreshChats());
  run(app->loadHistory(chat));
  lk::Message fresh = message(-1'000'001'000, chat, clk.now() + 100'000, bob);
  fresh.flockId = "fresh";
  app->flockArrived(fresh);
  run(app->loadHistory(chat, true));
  ASSERT_EQ(messageIds(chat).first(), ids[0]);
  const qsizetype loaded = app->messages.value(chat).size();

  lk::Message again = message(-1'000'001'001, chat, app->messages.value(chat).at(3).createdAt, bob);
  again.flockId = "paged-in";
  app->flockArrived(again);
  EXPECT_EQ(app->messages.value(chat).size(), loaded);
  app->flockArrived(fresh);
  EXPECT_EQ(app->messages.value(chat).size(), loaded);
}

TEST_F(HistoryTest, RemovingFromAnUnloadedChatRefreshesTheList) {
  const QList<qint64> ids = sayMany(2);
  run(app->refreshChats());
  server.clearLog();
  server.store().messages.erase(int(ids[1]));
  StatePeer::removeMessage(*app, chat, ids[1]);
  EXPECT_FALSE(app->chatById(chat)->lastMessage.has_value());
  ASSERT_TRUE(test::waitUntil([&] { return app->chatById(chat)->lastMessage.has_value(); }));
  EXPECT_EQ(app->chatById(chat)->lastMessage->id, ids[0]);
  EXPECT_EQ(asked("GET", "/chats").size(), 1);
  // A failing refresh stays quiet.
  int escaped = 0;
  setUncaughtHandler([&](std::exception_ptr) { ++escaped; });
  server.clearLog();
  server.fault("/api/v1/chats", Response::error(500, "no"));
  StatePeer::removeMessage(*app, chat, ids[0]);
  ASSERT_TRUE(test::waitUntil([&] { return asked("GET", "/chats").size() == 1; }));
  test::processEvents(50ms);
  setUncaughtHandler({});
  EXPECT_EQ(escaped, 0);
}

TEST_F(HistoryTest, KeepChatRefreshesOnce4sAfterTheLastNewMessageAndOnlyOnline) {
  app->link = Link::online;
  for (int i = 0; i < 3; ++i) {
    StatePeer::keepChat(*app, chat);
    clk.advance(1500);
  }
  // The last one was 1.5 s ago.
  test::processEvents(20ms);
  EXPECT_TRUE(historyAsks().isEmpty());
  clk.advance(2499);
  test::processEvents(20ms);
  EXPECT_TRUE(historyAsks().isEmpty());
  clk.advance(1);
  ASSERT_TRUE(test::waitUntil([&] { return historyAsks().size() == 1; }));
  EXPECT_EQ(historyAsks(), QStringList{page()});
  EXPECT_TRUE(StatePeer::keepTimers(*app).isEmpty());
  clk.advance(10'000);
  test::processEvents(50ms);
  EXPECT_EQ(historyAsks().size(), 1);

  app->link = Link::offline;
  StatePeer::keepChat(*app, chat);
  clk.advance(4000);
  test::processEvents(50ms);
  EXPECT_EQ(historyAsks().size(), 1);
  EXPECT_TRUE(StatePeer::keepTimers(*app).isEmpty());
}

TEST_F(HistoryTest, MarkReadPostsOnlyWhenItRaisesTheMarkOrClearsUnread) {
  const int last = say(chat, bob, "last", clk.now());
  run(app->refreshChats());
  run(app->loadHistory(chat));
  lk::Chat* listed = app->chatById(chat);
  listed->lastRead = last;
  listed->unread = 0;
  run(app->markRead(chat));
  EXPECT_TRUE(asked("POST", "/chats/{id}/read").isEmpty());

  listed->markedUnread = true;
  listed->unread = 1;
  run(app->markRead(chat));
  ASSERT_EQ(asked("POST", "/chats/{id}/read").size(), 1);
  EXPECT_EQ(asked("POST", "/chats/{id}/read")[0].body,
            QStringLiteral(R"({"message_id":%1})").arg(last).toUtf8());
  EXPECT_FALSE(app->chatById(chat)->markedUnread);
  EXPECT_EQ(app->chatById(chat)->unread, 0);

  // A newer message raises the mark; a pending copy after it does not count.
  const int newer = say(chat, bob, "newer", clk.now());
  StatePeer::insertSorted(app->messages[chat], message(newer, chat));
  app->messages[chat].append(pendingCopy(chat, "mine"));
  app->chatById(chat)->unread = 3;
  run(app->markRead(chat));
  EXPECT_EQ(app->chatById(chat)->lastRead, newer);
  EXPECT_EQ(app->chatById(chat)->unread, 0);
  EXPECT_EQ(asked("POST", "/chats/{id}/read").last().body,
            QStringLiteral(R"({"message_id":%1})").arg(newer).toUtf8());
  EXPECT_EQ(viewerKeys(chat).value("last_read").toInteger(), newer);

  // No chat, no list, an empty list, or a failing post: nothing reaches the caller.
  run(app->markRead(4242));
  app->messages[chat].clear();
  run(app->markRead(chat));
  EXPECT_EQ(asked("POST", "/chats/{id}/read").size(), 2);
  app->messages[chat] = {message(newer + 10, chat)};
  server.fault("/api/v1/chats/{id}/read", Response::error(500, "no"));
  run(app->markRead(chat));
  EXPECT_EQ(app->chatById(chat)->lastRead, newer + 10);
}

// A chat list the server answered before a read mark reached it comes after
// the mark, as two requests on their way can cross, and leaves the chat read.
// Reading the chat again, as opening it does from the open chat and from the
// view's load, sends no mark twice; the next one still goes.
TEST_F(HistoryTest, AListAnsweredBeforeAReadMarkNeverMakesItGoTwice) {
  const QList<qint64> ids = sayMany(3);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  const QJsonValue before = run(app->api->get("/chats"));
  server.fault("/api/v1/chats", Response::stall(), 1, "GET");
  QCoro::Task<> reload = app->refreshChats();
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));

  run(app->loadHistory(chat));
  run(app->markRead(chat));
  ASSERT_TRUE(test::waitUntil([&] { return viewerKeys(chat).value("last_read").toInteger() == ids.last(); }));
  server.releaseStalled(Response::json(before));
  run(std::move(reload));
  EXPECT_EQ(app->chatById(chat)->unread, 0);
  EXPECT_EQ(app->chatById(chat)->lastRead, ids.last());

  app->openChat(chat);
  run(app->markRead(chat));
  EXPECT_EQ(app->chatById(chat)->lastRead, ids.last());
  EXPECT_EQ(app->chatById(chat)->unread, 0);

  const int newer = say(chat, bob, "newer", clk.now());
  StatePeer::insertSorted(app->messages[chat], message(newer, chat));
  run(app->markRead(chat));
  ASSERT_TRUE(test::waitUntil([&] { return viewerKeys(chat).value("last_read").toInteger() == newer; }));
  test::processEvents();
  QStringList bodies;
  for (const Request& r : asked("POST", QStringLiteral("/chats/%1/read").arg(chat)))
    bodies.append(QString::fromUtf8(r.body));
  EXPECT_EQ(bodies, (QStringList{QStringLiteral(R"({"message_id":%1})").arg(ids.last()),
                                 QStringLiteral(R"({"message_id":%1})").arg(newer)}));

  // Marked unread, the chat read again sends the same mark once more: the server clears the mark.
  app->chatById(chat)->markedUnread = true;
  viewerKeys(chat).insert("marked_unread", true);
  run(app->markRead(chat));
  EXPECT_TRUE(test::waitUntil([&] { return !viewerKeys(chat).value("marked_unread").toBool(); }));
  EXPECT_EQ(asked("POST", QStringLiteral("/chats/%1/read").arg(chat)).size(), 3);
}

// The list answered before the mark counts only what came after it: a newer
// message, whether the history holds it or not; never the own ones. A chat the
// list shows marked unread stays marked.
TEST_F(HistoryTest, AListAnsweredBeforeAReadMarkCountsOnlyWhatCameAfterIt) {
  struct Case {
    const char* name;
    int read;           // messages before the mark
    int newerFrom;      // 0: none; else the sender of a newer message in the list
    bool newerHeld;     // the history holds the newer message
    bool markedUnread;  // the list shows the chat marked unread
    qint64 unread;
  };
  const Case cases[] = {
      {"nothing newer", 3, 0, false, false, 0},
      {"more unread than a page holds", 61, 0, false, false, 0},
      {"a newer message held", 3, 2, true, false, 1},
      {"a newer message held, more unread than a page holds", 61, 2, true, false, 1},
      {"a newer message not held", 3, 2, false, false, 1},
      {"a newer message not held, more unread than a page holds", 61, 2, false, false, 1},
      {"an own newer message", 3, 1, false, false, 0},
      {"marked unread", 3, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat = addChat("private", {alice, bob});
    const QList<qint64> ids = sayMany(c.read);
    viewerKeys(chat).insert("unread", c.read);
    run(app->refreshChats());
    run(app->loadHistory(chat));
    int newer = 0;
    if (c.newerFrom) {
      newer = say(chat, c.newerFrom == 1 ? alice : bob, "newer", clk.now() + c.read * 1000);
      if (c.newerFrom != 1) viewerKeys(chat).insert("unread", c.read + 1);
    }
    if (c.markedUnread) viewerKeys(chat).insert("marked_unread", true);
    const QJsonValue before = run(app->api->get("/chats"));
    server.fault("/api/v1/chats", Response::stall(), 1, "GET");
    QCoro::Task<> reload = app->refreshChats();
    ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));

    run(app->markRead(chat));
    ASSERT_EQ(viewerKeys(chat).value("last_read").toInteger(), ids.last());
    if (c.newerHeld) StatePeer::insertSorted(app->messages[chat], message(newer, chat, 0, bob));
    server.releaseStalled(Response::json(before));
    run(std::move(reload));
    const lk::Chat* listed = app->chatById(chat);
    ASSERT_TRUE(listed && listed->lastMessage);
    EXPECT_EQ(listed->lastMessage->id, newer ? newer : ids.last());
    EXPECT_EQ(listed->lastRead, ids.last());
    EXPECT_EQ(listed->unread, c.unread);
    EXPECT_EQ(listed->markedUnread, c.markedUnread);
  }
}

// The server took the mark, and a list asked after that is behind it (restored,
// or another device sent an older mark): the list stands, and reading the chat
// sends the mark again.
TEST_F(HistoryTest, AListBehindAMarkTheServerTookLetsTheMarkGoAgain) {
  const QList<qint64> ids = sayMany(3);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  run(app->loadHistory(chat));
  run(app->markRead(chat));
  ASSERT_EQ(viewerKeys(chat).value("last_read").toInteger(), ids.last());

  viewerKeys(chat).insert("last_read", 0);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  EXPECT_EQ(app->chatById(chat)->lastRead, 0);
  EXPECT_EQ(app->chatById(chat)->unread, 3);

  run(app->markRead(chat));
  EXPECT_EQ(asked("POST", QStringLiteral("/chats/%1/read").arg(chat)).size(), 2);
  EXPECT_EQ(viewerKeys(chat).value("last_read").toInteger(), ids.last());
  EXPECT_EQ(app->chatById(chat)->unread, 0);
}

// A chat's change the server answered before a read mark reached it leaves the
// chat read too.
TEST_F(HistoryTest, AChangeAnsweredBeforeAReadMarkLeavesTheChatRead) {
  const QList<qint64> ids = sayMany(3);
  viewerKeys(chat).insert("unread", 3);
  run(app->refreshChats());
  run(app->loadHistory(chat));
  QJsonObject muted;
  for (const QJsonValue& c : run(app->api->get("/chats")).toArray()) {
    if (c["id"].toInteger() == chat) muted = c.toObject();
  }
  ASSERT_FALSE(muted.isEmpty());
  muted.insert("muted", true);
  server.fault(QStringLiteral("/api/v1/chats/%1").arg(chat), Response::stall(), 1, "PATCH");
  lk::AppState::ChatFlags flags;
  flags.muted = true;
  QCoro::Task<> mute = app->setChatFlags(*app->chatById(chat), flags);
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));

  run(app->markRead(chat));
  ASSERT_EQ(viewerKeys(chat).value("last_read").toInteger(), ids.last());
  server.releaseStalled(Response::json(muted));
  run(std::move(mute));
  const lk::Chat* listed = app->chatById(chat);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->muted);
  EXPECT_EQ(listed->unread, 0);
  EXPECT_EQ(listed->lastRead, ids.last());
}

// A secret chat keyed on a refresh has its history loaded again, so a list
// answered before a read mark has nothing loaded to count by: what came after
// the mark is no more than the ids after it, and never the own messages.
TEST_F(HistoryTest, AListAnsweredBeforeAReadMarkCountsByIdsWhenTheHistoryWasDropped) {
  struct Case {
    const char* name;
    int newerFrom;  // 0: none; 1: alice; 2: bob
    qint64 unread;
  };
  const Case cases[] = {
      {"nothing newer", 0, 0},
      {"a newer message", 2, 1},
      {"an own newer message", 1, 0},
  };
  test::installSecretChatRoutes(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const crypto::Key32 bobs = crypto::X25519KeyPair::fromSeed(crypto::randomKey()).publicKey();
    chat = test::addSecretChat(server.store(), bob, alice, QString::fromLatin1(crypto::toBase64(bobs))).id;
    const QList<qint64> ids = sayMany(3);
    viewerKeys(chat).insert("unread", 3);
    // The key is agreed on a later pass: the first accept fails.
    const QString accept = QStringLiteral("/api/v1/chats/%1/secret/accept").arg(chat);
    server.fault(accept, Response::error(500, "busy"), 1, "POST");
    run(app->refreshChats());
    ASSERT_FALSE(app->secrets().has(chat));
    run(app->loadHistory(chat));

    server.fault(QStringLiteral("/api/v1/chats/%1/read").arg(chat), Response::stall(), 1, "POST");
    QCoro::Task<> read = app->markRead(chat);
    ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
    if (c.newerFrom) {
      say(chat, c.newerFrom == 1 ? alice : bob, "newer", clk.now() + 3000);
      if (c.newerFrom == 2) viewerKeys(chat).insert("unread", 4);
    }
    run(app->refreshChats());
    ASSERT_TRUE(app->secrets().has(chat));
    EXPECT_FALSE(app->messages.contains(chat));
    const lk::Chat* listed = app->chatById(chat);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->lastRead, ids.last());
    EXPECT_EQ(listed->unread, c.unread);
    server.releaseStalled(Response::json(QJsonObject{{"ok", true}}));
    run(std::move(read));
  }
}

TEST_F(HistoryTest, TypingNamesInTheOrderMarksWereFirstSet) {
  const int nine = 9;
  ASSERT_FALSE(app->users.contains(nine));
  app->users.insert(4, lk::User::fromJson(QJsonObject{{"id", 4}, {"display_name", "Four"}}));
  TypingMarks& marks = app->typing[chat];
  marks.insert(4, 1);
  marks.insert(nine, 2);
  marks.insert(4, 3);
  EXPECT_EQ(app->typingNames(chat), (QStringList{"Four", "…"}));
  EXPECT_TRUE(app->typingNames(4242).isEmpty());
}

TEST_F(HistoryTest, ReplySourcesAreLookedUpOnceAndRememberedWhenGone) {
  const QList<qint64> ids = sayMany(3);
  run(app->loadHistory(chat));
  // Loaded ones answer at once; id 0 and below never ask.
  EXPECT_EQ(app->replySource(chat, ids[1])->id, ids[1]);
  EXPECT_FALSE(app->replySource(chat, 0).has_value());
  EXPECT_FALSE(app->replySource(chat, -4).has_value());
  EXPECT_TRUE(asked("GET", "/chats/{id}/messages").size() == 1);

  ASSERT_TRUE(test::waitUntil([&] { return StatePeer::fetchingUsers(*app).isEmpty(); }));
  app->messages.remove(chat);
  server.clearLog();
  notified = 0;
  EXPECT_FALSE(app->replySource(chat, ids[1]).has_value());
  EXPECT_FALSE(app->replySource(chat, ids[1]).has_value());
  EXPECT_FALSE(app->replyGone(ids[1]));
  ASSERT_TRUE(test::waitUntil([&] { return !StatePeer::replyFetches(*app).contains(ids[1]); }));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(historyAsks(),
            QStringList{QStringLiteral("/chats/%1/messages?limit=1&before=%2").arg(chat).arg(ids[1] + 1)});
  ASSERT_TRUE(app->replySource(chat, ids[1]).has_value());
  EXPECT_EQ(app->replySource(chat, ids[1])->text, "1");
  EXPECT_FALSE(app->replyGone(ids[1]));

  // A failed fetch is asked again on the next call.
  server.fault("/api/v1/chats/{id}/messages", Response::error(500, "no"), 1);
  EXPECT_FALSE(app->replySource(chat, ids[2]).has_value());
  ASSERT_TRUE(test::waitUntil([&] { return !StatePeer::replyFetches(*app).contains(ids[2]); }));
  EXPECT_FALSE(StatePeer::replySources(*app).contains(ids[2]));
  EXPECT_FALSE(app->replyGone(ids[2]));
  app->replySource(chat, ids[2]);
  ASSERT_TRUE(test::waitUntil([&] { return app->replySource(chat, ids[2]).has_value(); }));

  // An answer without the id: the message is gone.
  server.store().messages.erase(int(ids[0]));
  const qint64 missing = ids[0];
  app->replySource(chat, missing);
  ASSERT_TRUE(test::waitUntil([&] { return !StatePeer::replyFetches(*app).contains(missing); }));
  EXPECT_TRUE(app->replyGone(missing));
  EXPECT_FALSE(app->replySource(chat, missing).has_value());
}

TEST_F(HistoryTest, LinkPreviewsAreOneSharedLookupPerUrl) {
  const QString url = "https://example.org/a?x=1&y=ä#top";
  server.store().previews.insert(
      url, QJsonObject{{"url", url},
                       {"site", "Example"},
                       {"title", "A page"},
                       {"image", QJsonObject{{"data", QString::fromLatin1(QByteArray("png!").toBase64())}}}});
  QFuture<std::optional<LinkPreview>> first = app->linkPreviewOf(url);
  QFuture<std::optional<LinkPreview>> second = app->linkPreviewOf(url);
  EXPECT_FALSE(first.isFinished());
  const std::optional<LinkPreview> preview =
      run([](QFuture<std::optional<LinkPreview>> f) -> QCoro::Task<std::optional<LinkPreview>> {
        co_return co_await f;
      }(second));
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(first.isFinished());
  EXPECT_EQ(preview->title, "A page");
  EXPECT_EQ(preview->image, QByteArray("png!"));
  EXPECT_EQ(asked("GET", "/link-preview").size(), 1);
  EXPECT_EQ(asked("GET", "/link-preview")[0].queryValue("url"), url);
  EXPECT_EQ(app->linkPreviewOf(url).result()->site, "Example");

  // A failed lookup stays null for the run.
  const QFuture<std::optional<LinkPreview>> missing = app->linkPreviewOf("https://nowhere.example/");
  ASSERT_TRUE(test::waitUntil([&] { return missing.isFinished(); }));
  EXPECT_FALSE(missing.result().has_value());
  server.store().previews.insert("https://nowhere.example/", QJsonObject{{"title", "late"}});
  EXPECT_FALSE(app->linkPreviewOf("https://nowhere.example/").result().has_value());
  EXPECT_EQ(asked("GET", "/link-preview").size(), 2);
}

TEST_F(HistoryTest, LocalIdsCountDownFromMinusOne) {
  EXPECT_EQ(StatePeer::takeLocalId(*app), -1);
  EXPECT_EQ(StatePeer::takeLocalId(*app), -2);
  EXPECT_EQ(StatePeer::takeLocalId(*app), -3);
  EXPECT_EQ(StatePeer::nextLocalId(*app), -4);
}

}  // namespace
