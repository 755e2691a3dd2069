// Live delivery: each change made through the routes reaches every socket of
// every member of the chat (the author's other devices too) and nobody else,
// with per-member unread counts, read marks, reactions and mute state.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <map>

#include "base/clock.h"
#include "common/test_support.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "server/flock_routes.h"
#include "server/search_routes.h"
#include "server/secret_routes.h"
#include "server/send_routes.h"
#include "server/test_server.h"

namespace lk::test {
namespace {

// One device's event socket and what arrived on it.
struct Device {
  QString token;
  QWebSocket ws;
  QList<QJsonObject> events;

  QList<QJsonObject> ofType(const QString& type) const {
    QList<QJsonObject> out;
    for (const QJsonObject& e : events)
      if (e.value("type").toString() == type) out.append(e);
    return out;
  }
};

class FanOutTest : public testing::Test {
 protected:
  void SetUp() override {
    // Before the chat routes, whose "/chats" answers in list order.
    installSecretChatRoutes(server);
    installChatRoutes(server);
    installSendRoutes(server);
    installChatInfoRoutes(server, installSearchRoutes(server));
    Store& store = server.store();
    alice = store.addUser("alice", "pw", "Alice").id;
    bob = store.addUser("bob", "pw", "Bob").id;
    carol = store.addUser("carol", "pw", "Carol").id;
    chat = store.addChat("group", {alice, bob}, "Two").id;
    store.addChat("private", {bob, carol});
    connect("alice1", store.user(alice)->token);
    connect("alice2", store.openSession(alice, "second").token);
    connect("bob", store.user(bob)->token);
    connect("carol", store.user(carol)->token);
  }

  void connect(const std::string& name, const QString& token) {
    auto device = std::make_unique<Device>();
    device->token = token;
    Device* d = device.get();
    QObject::connect(&d->ws, &QWebSocket::textMessageReceived, &d->ws, [d](const QString& text) {
      d->events.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QNetworkRequest req{QUrl(server.wsUrl())};
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    d->ws.open(req);
    devices[name] = std::move(device);
    ASSERT_TRUE(waitUntil([&] { return server.socketCount() == int(devices.size()); }));
  }

  QJsonValue call(const QByteArray& method, const QString& path, const std::string& device,
                  const QJsonObject& body = {}) {
    QNetworkRequest req(server.api(path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("Authorization", "Bearer " + devices.at(device)->token.toUtf8());
    QNetworkReply* reply =
        nam.sendCustomRequest(req, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
    waitUntil([&] { return reply->isFinished(); });
    const QByteArray bytes = reply->readAll();
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << method.constData() << ' ' << path.toStdString() << ": " << bytes.toStdString();
    reply->deleteLater();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
  }

  // The chat as a device's user sees it in the list.
  QJsonObject listed(const std::string& device, int chatId) {
    for (const QJsonValue& c : call("GET", "/chats", device).toArray())
      if (c.toObject().value("id").toInt() == chatId) return c.toObject();
    return {};
  }

  void clearEvents() {
    for (auto& [name, d] : devices)
      d->events.clear();
  }

  TestServer server;
  QNetworkAccessManager nam;
  std::map<std::string, std::unique_ptr<Device>> devices;
  int alice = 0, bob = 0, carol = 0, chat = 0;
};

TEST_F(FanOutTest, EveryChangeReachesEveryMembersDevicesAndNobodyElse) {
  const int first =
      call("POST", QStringLiteral("/chats/%1/messages").arg(chat), "alice1", {{"text", "first"}})
          .toObject()
          .value("id")
          .toInt();
  ASSERT_GT(first, 0);
  clearEvents();
  struct Case {
    const char* name;
    QByteArray method;
    QString path;
    std::string by;
    QJsonObject body;
    QString type;
    QStringList reached;  // the devices that get it; the others, the changing one among them, get nothing
    bool numbered = true;
  };
  const QString message = QStringLiteral("/messages/%1").arg(first);
  const Case cases[] = {
      {"post, echoed to the sending device",
       "POST",
       QStringLiteral("/chats/%1/messages").arg(chat),
       "alice1",
       {{"text", "hello"}},
       "message.new",
       {"alice1", "alice2", "bob"}},
      {"edit", "PATCH", message, "alice2", {{"text", "first, edited"}}, "message.edit", {"alice1", "bob"}},
      {"react",
       "POST",
       message + "/reactions",
       "bob",
       {{"emoji", "👍"}},
       "message.reactions",
       {"alice1", "alice2"}},
      {"read",
       "POST",
       QStringLiteral("/chats/%1/read").arg(chat),
       "bob",
       {{"message_id", first}},
       "chat.read",
       {"alice1", "alice2"}},
      {"typing",
       "POST",
       QStringLiteral("/chats/%1/typing").arg(chat),
       "bob",
       {},
       "typing",
       {"alice1", "alice2"},
       false},
      {"title",
       "PATCH",
       QStringLiteral("/chats/%1").arg(chat),
       "bob",
       {{"title", "Renamed"}},
       "chat.update",
       {"alice1", "alice2"}},
      {"own flag",
       "PATCH",
       QStringLiteral("/chats/%1").arg(chat),
       "alice1",
       {{"pinned", true}},
       "chat.update",
       {"alice2"}},
      {"schedule",
       "POST",
       QStringLiteral("/chats/%1/scheduled").arg(chat),
       "alice1",
       {{"text", "later"}, {"send_at", 4102444800000.0}},
       "scheduled.update",
       {"alice2"}},
      // Alice shares no chat with Carol.
      {"profile", "PATCH", "/me", "carol", {{"bio", "hello"}}, "user.update", {"bob"}},
      {"delete", "DELETE", message, "alice1", {}, "message.delete", {"alice2", "bob"}},
      // The new member among them.
      {"add member",
       "POST",
       QStringLiteral("/chats/%1/members").arg(chat),
       "alice1",
       {{"users", QJsonArray{carol}}},
       "chat.update",
       {"alice2", "bob", "carol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(c.method, c.path, c.by, c.body);
    EXPECT_TRUE(waitUntil([&] {
      for (const QString& d : c.reached)
        if (devices.at(d.toStdString())->ofType(c.type).isEmpty()) return false;
      return true;
    })) << c.type.toStdString();
    processEvents(20ms);
    for (auto& [name, d] : devices) {
      const bool wanted = c.reached.contains(QString::fromStdString(name));
      EXPECT_EQ(d->events.size(), wanted ? 1 : 0) << name;
      if (!wanted || d->events.isEmpty()) continue;
      EXPECT_EQ(d->events.first().contains("pts"), c.numbered) << name;
    }
    clearEvents();
  }
}

// A secret chat started reaches the peer's devices and the starter's others;
// its accept reaches the starter's devices, which finish the key from it.
TEST_F(FanOutTest, ASecretChatAndItsAcceptReachTheOtherDevices) {
  auto reached = [&](const QString& type) {
    QStringList out;
    for (auto& [name, d] : devices)
      if (!d->ofType(type).isEmpty()) out << QString::fromStdString(name);
    return out;
  };
  clearEvents();
  const int secret = call("POST", "/chats/secret", "alice1", {{"user_id", bob}, {"pub", "YQ=="}})
                         .toObject()
                         .value("id")
                         .toInt();
  ASSERT_GT(secret, 0);
  ASSERT_TRUE(waitUntil([&] { return reached("chat.new").size() == 2; }))
      << reached("chat.new").join(' ').toStdString();
  EXPECT_EQ(reached("chat.new"), QStringList({"alice2", "bob"}));
  EXPECT_EQ(devices.at("bob")->ofType("chat.new").first().value("payload").toObject().value("chat_id"),
            secret);

  clearEvents();
  call("POST", QStringLiteral("/chats/%1/secret/accept").arg(secret), "bob", {{"pub", "Yg=="}});
  ASSERT_TRUE(waitUntil([&] { return reached("chat.update").size() == 2; }))
      << reached("chat.update").join(' ').toStdString();
  EXPECT_EQ(reached("chat.update"), QStringList({"alice1", "alice2"}));
  processEvents(20ms);
  EXPECT_TRUE(devices.at("carol")->events.isEmpty());
}

TEST_F(FanOutTest, PayloadsAndCountsAreEachMembersOwn) {
  const QString messages = QStringLiteral("/chats/%1/messages").arg(chat);
  call("POST", messages, "alice1", {{"text", "one"}});
  const int two = call("POST", messages, "alice2", {{"text", "two"}}).toObject().value("id").toInt();
  ASSERT_TRUE(waitUntil([&] { return devices.at("bob")->ofType("message.new").size() == 2; }));
  EXPECT_EQ(devices.at("bob")->ofType("message.new").last().value("payload").toObject().value("text"), "two");
  EXPECT_EQ(devices.at("alice1")->ofType("message.new").size(), 2) << "the author's own devices get both";
  EXPECT_EQ(listed("bob", chat).value("unread").toInt(), 2);
  EXPECT_EQ(listed("alice1", chat).value("unread").toInt(), 0);

  // Bob's read mark: his count drops, and it reaches Alice as his.
  call("POST", QStringLiteral("/chats/%1/read").arg(chat), "bob", {{"message_id", two - 1}});
  EXPECT_EQ(listed("bob", chat).value("unread").toInt(), 1);
  ASSERT_TRUE(waitUntil([&] { return !devices.at("alice2")->ofType("chat.read").isEmpty(); }));
  const QJsonObject read = devices.at("alice2")->ofType("chat.read").first().value("payload").toObject();
  EXPECT_EQ(read, (QJsonObject{{"chat_id", chat}, {"user_id", bob}, {"message_id", two - 1}}));
  // The chat list says so too, for the ticks of a fresh start; nobody else read in Bob's.
  EXPECT_EQ(listed("alice1", chat).value("peer_read").toInteger(), two - 1);
  EXPECT_FALSE(listed("bob", chat).contains("peer_read"));

  // Bob's reaction is his, not Alice's; her own added to it counts both.
  const QString reactions = QStringLiteral("/messages/%1/reactions").arg(two);
  call("POST", reactions, "bob", {{"emoji", "👍"}});
  const auto reactionOf = [&](const std::string& device) {
    const QJsonObject m = call("GET", messages + "?limit=1", device).toArray().first().toObject();
    return m.value("reactions").toArray().first().toObject();
  };
  EXPECT_EQ(reactionOf("bob"), (QJsonObject{{"emoji", "👍"}, {"count", 1}, {"mine", true}}));
  EXPECT_EQ(reactionOf("alice1"), (QJsonObject{{"emoji", "👍"}, {"count", 1}, {"mine", false}}));
  call("POST", reactions, "alice1", {{"emoji", "👍"}});
  EXPECT_EQ(reactionOf("alice2"), (QJsonObject{{"emoji", "👍"}, {"count", 2}, {"mine", true}}));
  call("POST", reactions, "bob", {{"emoji", "👍"}});
  EXPECT_EQ(reactionOf("bob"), (QJsonObject{{"emoji", "👍"}, {"count", 1}, {"mine", false}}));

  // Catch-up hands each user only their own copies.
  const QJsonArray carolsEvents =
      call("GET", "/updates?since=0", "carol").toObject().value("events").toArray();
  EXPECT_TRUE(carolsEvents.isEmpty());
}

// In the dev server's order the list comes as it is shown: pinned chats by their pin order,
// then the others by their last message, newest first, those without one last.
TEST_F(FanOutTest, TheChatListComesInTheOrderItIsShown) {
  Store& store = server.store();
  store.chatsInListOrder = true;  // as the dev server lists them
  const qint64 now = clock::now();
  auto chatWith = [&](const QString& title, std::optional<qint64> ago) {
    const int id = store.addChat("group", {alice, bob}, title).id;
    if (ago) store.addMessage(id, bob, title).createdAt = now - *ago;
    return id;
  };
  const int old = chatWith("old", 50'000);
  const int fresh = chatWith("fresh", 1'000);
  const int silent = chatWith("silent", std::nullopt);
  const int pinnedOld = chatWith("pinned old", 90'000);
  const int pinnedNew = chatWith("pinned new", 2'000);
  call("PATCH", QStringLiteral("/chats/%1").arg(pinnedOld), "alice1", {{"pinned", true}});
  call("PATCH", QStringLiteral("/chats/%1").arg(pinnedNew), "alice1", {{"pinned", true}});
  call("POST", "/chats/pin-order", "alice1", {{"ids", QJsonArray{pinnedOld, pinnedNew}}});
  QList<int> order;
  for (const QJsonValue& c : call("GET", "/chats", "alice2").toArray())
    order.append(c.toObject().value("id").toInt());
  EXPECT_EQ(order, (QList<int>{pinnedOld, pinnedNew, fresh, old, chat, silent}));
  // Pins are each member's own.
  order.clear();
  for (const QJsonValue& c : call("GET", "/chats", "bob").toArray())
    order.append(c.toObject().value("id").toInt());
  EXPECT_EQ(order.mid(0, 4), (QList<int>{fresh, pinnedNew, old, pinnedOld}));
}

TEST_F(FanOutTest, MutedFollowsMutedUntil) {
  const qint64 now = clock::now();
  struct Case {
    const char* name;
    qint64 until;
    bool muted;
  };
  const Case cases[] = {{"for ever", -1, true},
                        {"an hour", now + 3'600'000, true},
                        {"ended", now - 1000, false},
                        {"unmuted", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject answer =
        call("PATCH", QStringLiteral("/chats/%1").arg(chat), "alice1", {{"muted_until", c.until}}).toObject();
    EXPECT_EQ(answer.value("muted").toBool(), c.muted);
    EXPECT_EQ(listed("alice2", chat).value("muted").toBool(), c.muted);
    EXPECT_FALSE(listed("bob", chat).value("muted").toBool()) << "mute is the caller's own";
  }
}

TEST_F(FanOutTest, SendNowPublishesTheMessageAndTheShorterList) {
  const int id = call("POST", QStringLiteral("/chats/%1/scheduled").arg(chat), "alice1",
                      {{"text", "now, not later"}, {"send_at", 4102444800000.0}})
                     .toObject()
                     .value("id")
                     .toInt();
  clearEvents();
  const QJsonObject sent = call("POST", QStringLiteral("/scheduled/%1/send").arg(id), "alice1").toObject();
  EXPECT_EQ(sent.value("text"), "now, not later");
  ASSERT_TRUE(waitUntil([&] {
    return !devices.at("bob")->ofType("message.new").isEmpty() &&
           !devices.at("alice2")->ofType("scheduled.update").isEmpty();
  }));
  EXPECT_EQ(devices.at("bob")->ofType("message.new").first().value("payload").toObject().value("id"),
            sent.value("id"));
  EXPECT_EQ(devices.at("alice2")->ofType("message.new").size(), 1);
  EXPECT_EQ(devices.at("alice2")->ofType("scheduled.update").first().value("payload"),
            (QJsonObject{{"chat_id", chat}}));
  EXPECT_TRUE(devices.at("bob")->ofType("scheduled.update").isEmpty());
  EXPECT_TRUE(call("GET", QStringLiteral("/chats/%1/scheduled").arg(chat), "alice1").toArray().isEmpty());
  EXPECT_EQ(listed("bob", chat).value("unread").toInt(), 1);
}

TEST_F(FanOutTest, TheRosterIsAnnouncedWhenADeviceChangesIt) {
  FlockServer flock;
  installFlockRoutes(server, flock);
  const QString enc = QString::fromLatin1(QByteArray(32, 'e').toBase64());
  const QString sig = QString::fromLatin1(QByteArray(32, 's').toBase64());
  const QString other = QString::fromLatin1(QByteArray(32, 'o').toBase64());
  struct Case {
    const char* name;
    QString path;
    std::string by;
    QJsonObject body;
    bool announced;
  };
  const Case cases[] = {
      {"a new device", "/flock/keys", "alice1", {{"enc", enc}, {"sig", sig}}, true},
      {"the same keys again", "/flock/keys", "alice1", {{"enc", enc}, {"sig", sig}}, false},
      {"new keys", "/flock/keys", "alice1", {{"enc", other}, {"sig", sig}}, true},
      {"the user's second device", "/flock/keys", "alice2", {{"enc", enc}, {"sig", sig}}, true},
      {"a radio node", "/flock/radio", "alice1", {{"node", 7}}, true},
      {"the same node", "/flock/radio", "alice1", {{"node", 7}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    call("POST", c.path, c.by, c.body);
    if (c.announced) {
      EXPECT_TRUE(waitUntil([&] {
        for (auto& [name, d] : devices)
          if (name != c.by && d->ofType("flock.roster").isEmpty()) return false;
        return true;
      })) << "every other socket hears of it";
      processEvents(20ms);
      EXPECT_TRUE(devices.at(c.by)->ofType("flock.roster").isEmpty()) << "the registering device knows";
    } else {
      processEvents(50ms);
      EXPECT_TRUE(devices.at("bob")->ofType("flock.roster").isEmpty());
    }
  }
}

TEST_F(FanOutTest, UsersGetAddressesOnAServerThatHasOne) {
  Store& store = server.store();
  EXPECT_FALSE(store.user(alice)->toJson().contains("address"));
  store.addressHost = "127.0.0.1:8787";
  EXPECT_EQ(store.addUser("dora", "pw").toJson().value("address"), "dora@127.0.0.1:8787");
}

}  // namespace
}  // namespace lk::test
