// The search and moderation routes (over the directory of the send routes),
// asked through the app's own client.

#include <gtest/gtest.h>

#include "base/errors.h"
#include "common/test_support.h"
#include "core/api.h"
#include "server/chat_info_routes.h"
#include "server/search_routes.h"
#include "server/send_routes.h"
#include "server/test_server.h"

namespace lk::test {
namespace {

// Gives each test a fresh server with three users, ann as the caller, and two private chats, one
// of which she is not in.
class SearchRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The send routes bring the user directory that the user search below asks.
    installSendRoutes(server);
    data = installSearchRoutes(server);
    Store& store = server.store();
    me = store.addUser("ann", "pw", "Ann Lee").id;
    other = store.addUser("bo", "pw", "Bo Stone").id;
    const int shared = store.addChat("private", {me, other}).id;
    const int foreign = store.addChat("private", {other, store.addUser("cy", "pw", "Cy").id}).id;
    store.addMessage(shared, other, "A Stone in the road");
    // Stands for a sealed text, which the server can match just by its stored characters.
    store.addMessage(shared, me, "lkenc1:c2VhbGVk");
    store.addMessage(shared, me, "stone again");
    // Contains the searched word but lies in a chat without ann, so it must not turn up in her
    // results.
    store.addMessage(foreign, other, "stone elsewhere");
    chat = shared;
    api = std::make_unique<Api>(server.url(), store.user(me)->token);
  }

  // Declared first and so destroyed last: the data refers to a list in this server's store, and
  // the client talks to the server.
  TestServer server;
  std::shared_ptr<SearchData> data;
  std::unique_ptr<Api> api;
  int me = 0;
  int other = 0;
  int chat = 0;
};

TEST_F(SearchRoutesTest, SearchFindsTheCallersStoredTextsNewestFirst) {
  QStringList texts;
  for (const lk::Message& m : run(api->search("STONE")))
    texts.append(m.text);
  // Of the four stored messages two match: the sealed one lacks the word and the foreign one is
  // out of reach. The later message comes first.
  EXPECT_EQ(texts, (QStringList{"stone again", "A Stone in the road"}));
  // A sealed text is found only as it is stored.
  EXPECT_TRUE(run(api->search("sealed")).isEmpty());
  EXPECT_EQ(run(api->search("lkenc1:")).size(), 1);
  // No chat has this id, and the answer is an empty list rather than an error.
  EXPECT_EQ(run(api->search("stone", qint64(chat + 100))).size(), 0);
  EXPECT_EQ(run(api->search("in the", qint64(chat))).size(), 1);
}

TEST_F(SearchRoutesTest, UsersFilterByLoginOrNameAndDecodeAFormQuery) {
  QStringList logins;
  // The space makes this match "Bo Stone" across the two words of the name, and it fails if the
  // query's encoded space is not decoded.
  for (const lk::User& u : run(api->searchUsers("o s")))
    logins.append(u.login);
  EXPECT_EQ(logins, QStringList{"bo"});
  // An empty filter lists all three users, ann, bo and cy.
  EXPECT_EQ(run(api->searchUsers("")).size(), 3);
  EXPECT_EQ(run(api->searchUsers("AN")).size(), 1) << "the caller is listed too";
}

TEST_F(SearchRoutesTest, ReportsAndBlocksAreKept) {
  run(api->post("/users/" + QString::number(other) + "/report",
                OrderedJson(QJsonObject{{"reason", "spam"}, {"text", ""}})));
  run(api->block(other));
  // The second block has to succeed without adding a pair, which the comparison with a
  // single-entry list below confirms.
  run(api->block(other));
  ASSERT_EQ(data->reports.size(), 1);
  EXPECT_EQ(data->reports[0].first, other);
  EXPECT_EQ(data->reports[0].second.value("reason").toString(), "spam");
  EXPECT_EQ(data->blocks, (QList<QPair<int, int>>{{me, other}}));
  struct Case {
    QString path;
    QJsonObject body;
    int code;
  };
  // In order: an unknown user, a missing reason, an id that is no number, and a block of oneself.
  const QList<Case> refused = {{"/users/999/report", {{"reason", "spam"}}, 404},
                               {"/users/" + QString::number(other) + "/report", {{"text", "x"}}, 400},
                               {"/blocks", {{"user_id", "x"}}, 400},
                               {"/blocks", {{"user_id", me}}, 400}};
  for (const Case& c : refused) {
    try {
      run(api->post(c.path, OrderedJson(c.body)));
      // Reached just when the post did not throw, that is, when the server accepted what it should
      // refuse.
      ADD_FAILURE() << c.path.toStdString();
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), c.code) << c.path.toStdString();
    }
  }
  // Refused requests are recorded too: two blocks of bo and two refused posts make four.
  EXPECT_EQ(server.requests("POST", "/api/v1/blocks").size(), 4);
}

// Once ann blocks bo, bo's messages to her private chat are refused, forwards
// too, until she unblocks him; her own, and his in a group with her, still go.
TEST_F(SearchRoutesTest, ABlockedUserCannotWriteToTheBlockerUntilUnblocked) {
  // These routes get the same data, so they work on the block list that the routes of the fixture
  // fill.
  installChatInfoRoutes(server, data);
  Store& store = server.store();
  const int group = store.addChat("group", {me, other}, "Crew").id;
  // The forwarded message lies in a group that bo belongs to, so the block is what stands between
  // him and forwarding it.
  const int original = store.addMessage(group, me, "seed list").id;
  Api bo(server.url(), store.user(other)->token);
  run(api->block(other));
  struct Case {
    const char* what;
    Api* from;
    int chat;
    SendOptions options;
    int refusal;  // 0: sent
  };
  const Case cases[] = {
      {"bo to ann", &bo, chat, {.text = "hello?"}, 403},
      {"bo forwards to ann", &bo, chat, {.fwdFrom = original}, 403},
      {"ann to bo", api.get(), chat, {.text = "not now"}, 0},
      {"bo in the group", &bo, group, {.text = "in the crew"}, 0},
  };
  const int before = int(store.messagesIn(chat).size());
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      run(c.from->send(c.chat, c.options));
      // Getting here means the message was sent, so a case that expects 403 fails on this line.
      EXPECT_EQ(c.refusal, 0);
      // Messages to the group are left out, since the count below covers the private chat alone.
      // Of the four cases just ann's own adds one, so 3 messages become 4.
      sent += c.chat == chat ? 1 : 0;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.code(), c.refusal);
      EXPECT_EQ(e.error(), "this user has blocked you");
    }
  }
  EXPECT_EQ(int(store.messagesIn(chat).size()), before + sent) << "a refused message is not kept";
  run(api->unblock(other));
  EXPECT_EQ(run(bo.send(chat, {.text = "hello again"})).text, "hello again");
}

}  // namespace
}  // namespace lk::test
