/*
 * Gives each test a client and the server it talks to, so both ends can be changed and inspected
 * directly. Tests prepare the server through its store, run an AppState operation, then compare
 * the app's own lists with the requests the server logged. The account is filled in by hand from
 * the store, so no sign-in request is made. Milliseconds are the unit of the times, and ids follow
 * the order in which things are added, whatever times they are given.
 */
#pragma once
// A signed-in AppState against the test server with its chat routes, on a
// manual clock: alice is the account, bob and carol are other people.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <memory>

#include "base/clock.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "communities/flock.h"
#include "core/api.h"
#include "core/api_support.h"
#include "core/shelf.h"
#include "core/shelf_support.h"
#include "core/state.h"
#include "core/state_peer.h"
#include "server/chat_routes.h"
#include "server/test_server.h"

namespace lk::test {

class ChatFixture : public testing::Test {
 protected:
  void SetUp() override {
    startShelfClock(clk);
    installChatRoutes(server);
    Store& store = server.store();
    alice = store.addUser("alice", "pw", "Alice").id;
    bob = store.addUser("bob", "pw", "Bob").id;
    carol = store.addUser("carol", "pw", "Carol").id;

    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(&keychain, folder),
                                     std::make_unique<Prefs>(folder + "/prefs.json"));
    Account account;
    account.server = server.url();
    account.token = store.user(alice)->token;
    account.user = lk::User::fromJson(store.user(alice)->toJson());
    account.serverName = "Test";
    app->account = account;
    app->api = std::make_shared<Api>(account.server, account.token);
    app->users.insert(alice, account.user);
    // Connected last, so nothing done during set-up is counted; tests set the counter back to 0
    // before the part they measure.
    QObject::connect(app.get(), &AppState::changed, [this] { ++notified; });
  }

  void TearDown() override {
    // The app goes first, while the clock, keychain and server it uses still exist. Only then is
    // the clock uninstalled, before clk dies with the fixture.
    app.reset();
    clock::install(nullptr);
  }

  // Server chats.
  int addChat(const QString& type, const QList<int>& members, const QString& title = {}) {
    return server.store().addChat(type, members, title).id;
  }
  // A server message at a time.
  int say(int chatId, int from, const QString& text, qint64 at) {
    Message& m = server.store().addMessage(chatId, from, text);
    m.createdAt = at;
    return m.id;
  }
  // A reference into the store: assigning to it replaces all of alice's keys for the chat, insert
  // changes one. The chat must exist, as the pointer is not checked.
  QJsonObject& viewerKeys(int chatId) { return server.store().chat(chatId)->byUser[alice]; }

  QList<Request> asked(const QByteArray& method, const QString& pattern) const {
    return server.requests(method, "/api/v1" + pattern);
  }
  // Path and query of each request, as the client sent them.
  QStringList pathsOf(const QList<Request>& requests) const {
    QStringList out;
    for (const Request& r : requests) {
      const QString query = r.query.toString(QUrl::FullyDecoded);
      // The first seven characters are "/api/v1", so "/api/v1/chats/5" becomes "/chats/5".
      out.append(r.path.mid(7) + (query.isEmpty() ? QString() : "?" + query));
    }
    return out;
  }

  QList<qint64> chatIds() const {
    QList<qint64> out;
    for (const lk::Chat& c : app->chats)
      out.append(c.id);
    return out;
  }
  // A chat with no entry and one with an empty list both give an empty result; check contains() to
  // tell them apart.
  QList<qint64> messageIds(qint64 chatId) const {
    QList<qint64> out;
    for (const lk::Message& m : app->messages.value(chatId))
      out.append(m.id);
    return out;
  }

  static lk::Message message(qint64 id, qint64 chatId, qint64 createdAt = 0, qint64 senderId = 0) {
    lk::Message m;
    m.id = id;
    m.chatId = chatId;
    m.createdAt = createdAt;
    m.senderId = senderId;
    return m;
  }
  // A pending copy as send stages it.
  lk::Message pendingCopy(qint64 chatId, const QString& text) {
    lk::Message m = message(StatePeer::takeLocalId(*app), chatId, clock::now(), alice);
    m.text = text;
    m.pending = true;
    return m;
  }
  // A community record as the community keeps it.
  static QJsonObject record(const QString& id, qint64 chatId, qint64 from, qint64 ts,
                            const QString& text = "hi") {
    return QJsonObject{{"id", id}, {"chat", chatId}, {"from", from}, {"text", text}, {"ts", ts}};
  }

  ManualClock clk;
  FakeKeychain keychain;
  TestServer server;
  std::unique_ptr<AppState> app;
  int alice = 0;
  int bob = 0;
  int carol = 0;
  int notified = 0;
};

}  // namespace lk::test
