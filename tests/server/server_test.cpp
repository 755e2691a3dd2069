/*
 * Runs the test server in the test process and talks to it with real Qt HTTP and WebSocket
 * clients, so that tests built on the server can rely on what it answers. The request helpers are
 * coroutines that end in finish(), which turns a network reply into a plain Reply; a test either
 * awaits several of them inside one run() or wraps each call in its own. ServerTest gives each
 * test a new server with two users, while the TLS tests build their own because they need other
 * options. Many checks depend on order, as the request log, event numbers and counted faults live
 * in the server and build up through a test.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>
#include <QWebSocket>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorowebsocket.h>

#include "base/clock.h"
#include "common/test_support.h"
#include "server/beacon_routes.h"
#include "server/presence.h"
#include "server/privacy_routes.h"
#include "server/test_server.h"

// GCC 12 cannot keep a braced initializer list alive across co_await, so
// request bodies are built in a variable before the call.

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// Bounds the socket waits: on a timeout the awaited open yields false and an awaited signal yields
// an empty optional, so a missing event fails the test instead of hanging it.
constexpr auto kWait = 5s;

// Plain copy of an answer that outlives its QNetworkReply. The status stays 0 when no HTTP answer
// came at all, so tests of dropped or refused connections look at error instead. The json is empty
// when the body is not a JSON object.
struct Reply {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  QJsonObject json;
};

// An empty token leaves the Authorization header out altogether, which is how the tests make an
// anonymous request.
QNetworkRequest jsonRequest(const QUrl& url, const QString& token) {
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  return req;
}

// Takes over the reply: everything needed is copied out and the reply is scheduled for deletion,
// so callers must not touch it afterwards. It also accepts a reply started earlier, as the stalled
// request in InjectsFaults does.
QCoro::Task<Reply> finish(QNetworkReply* reply) {
  co_await reply;
  Reply out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.error = reply->error();
  // Reading drains the reply, so the JSON below is parsed from the saved copy.
  out.body = reply->readAll();
  out.json = QJsonDocument::fromJson(out.body).object();
  // The coroutine may be resumed from the reply's own finished signal, where a direct delete would
  // destroy the object still emitting it.
  reply->deleteLater();
  co_return out;
}

// The URL and token are taken by value so that they live in the coroutine frame across the wait.
// The manager is a reference and must outlive the task.
QCoro::Task<Reply> get(QNetworkAccessManager& nam, QUrl url, QString token = {}) {
  co_return co_await finish(nam.get(jsonRequest(url, token)));
}

QCoro::Task<Reply> post(QNetworkAccessManager& nam, QUrl url, QJsonObject body, QString token = {}) {
  co_return co_await finish(
      nam.post(jsonRequest(url, token), QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

// Sends the bytes exactly as given and without a token, so a test can post bodies that are not
// valid JSON.
QCoro::Task<Reply> postRaw(QNetworkAccessManager& nam, QUrl url, QByteArray body) {
  co_return co_await finish(nam.post(jsonRequest(url, {}), body));
}

// Opens the event socket with a bearer header; true when the handshake succeeded.
QCoro::Task<bool> openSocket(QWebSocket& ws, QString url, QString token) {
  // Braces are needed here: with parentheses the line would declare a function named req.
  QNetworkRequest req{QUrl(url)};
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  co_return co_await qCoro(ws).open(req, kWait);
}

// Built anew for each test, so users, log, faults and events start fresh. The server comes first
// because alice and bob refer into its store, and nam, declared last, is destroyed before it.
// Tests add more users while holding these references, so adding a user must not move the earlier
// ones.
class ServerTest : public testing::Test {
 protected:
  TestServer server;
  User& alice = server.store().addUser("alice", "pw", "Alice");
  User& bob = server.store().addUser("bob", "hunter2", "Bob");
  QNetworkAccessManager nam;
};

}  // namespace

// Makes five requests in a fixed order (server, login, me with a token, me without, an unknown
// path) and then finds the same five in the server's log.
TEST_F(ServerTest, SignsInAnswersMeAndLogsTheRequests) {
  // The checks inside the coroutine are EXPECT and not ASSERT, because ASSERT expands to a plain
  // return, which a coroutine does not allow. The lambda object lives until run() returns, so its
  // captures stay valid across each co_await.
  run([&]() -> QCoro::Task<> {
    const Reply info = co_await get(nam, server.api("/server"));
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.json.value("name").toString(), "Test Server");
    EXPECT_EQ(info.json.value("registration_mode").toString(), "open");

    const QJsonObject credentials{{"login", "alice"}, {"password", "pw"}, {"device", "test device"}};
    const Reply login = co_await post(nam, server.api("/auth/login"), credentials);
    EXPECT_EQ(login.status, 200);
    const QString token = login.json.value("token").toString();
    EXPECT_FALSE(token.isEmpty());
    EXPECT_NE(token, alice.token);  // each sign-in opens its own session
    EXPECT_EQ(login.json.value("user").toObject().value("id").toInt(), alice.id);
    EXPECT_EQ(server.store().session(token)->device, "test device");

    const Reply me = co_await get(nam, server.api("/me"), token);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.json.value("id").toInt(), alice.id);
    EXPECT_EQ(me.json.value("display_name").toString(), "Alice");

    const Reply anonymous = co_await get(nam, server.api("/me"));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.json.value("error").toString(), "unauthorized");

    const Reply unknown = co_await get(nam, server.api("/nowhere"), token);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"not found"})");
  }());

  // An ASSERT, since the next line indexes the log: entry 0 is the server info request and entry 1
  // the login.
  ASSERT_EQ(server.log().size(), 5);
  const Request& login = server.log()[1];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/api/v1/auth/login");
  EXPECT_EQ(login.object().value("device").toString(), "test device");
  EXPECT_EQ(login.header("content-type"), "application/json");
  const QList<Request> mes = server.requests("GET", "/api/v1/me");
  ASSERT_EQ(mes.size(), 2);
  EXPECT_EQ(mes[0].userId, alice.id);
  EXPECT_EQ(mes[0].header("Authorization"), "Bearer " + mes[0].token.toUtf8());
  // User 0 marks a request without a signed-in user. It is logged all the same, although it was
  // answered with 401.
  EXPECT_EQ(mes[1].userId, 0);
  server.clearLog();
  EXPECT_TRUE(server.log().isEmpty());
}

// Bodies that lack a usable login and password get 400, well-formed but wrong ones get 401. The
// bob rows carry the right first password, so what fails there is the second step.
TEST_F(ServerTest, RefusesBadSignIns) {
  bob.secondPassword = "second";
  bob.hint = "pet";
  struct Case {
    const char* name;
    QByteArray body;
    int status;
    const char* error;
  };
  // A wrong password and an unknown login share one answer, so a client cannot tell from it
  // whether the login exists.
  const Case cases[] = {
      {"wrong password", R"({"login":"alice","password":"nope"})", 401, "wrong login or password"},
      {"unknown login", R"({"login":"zed","password":"pw"})", 401, "wrong login or password"},
      {"password not text", R"({"login":"alice","password":5})", 400, "login and password are required"},
      {"not JSON", "{login", 400, "login and password are required"},
      {"a list", "[1,2]", 400, "login and password are required"},
      {"second step missing", R"({"login":"bob","password":"hunter2"})", 401, "two-step verification is on"},
      {"second step wrong", R"({"login":"bob","password":"hunter2","second_password":"x"})", 401,
       "wrong second password"},
  };
  for (const Case& c : cases) {
    const Reply r = run(postRaw(nam, server.api("/auth/login"), c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json.value("error").toString(), c.error) << c.name;
  }
  // The table compares just status and error. This repeats the missing second step to check the
  // two fields a client needs to ask for it: the flag and the hint.
  const Reply step = run(postRaw(nam, server.api("/auth/login"), R"({"login":"bob","password":"hunter2"})"));
  // Compared as a JSON value, so a missing field or the text "true" fails, where toBool() would
  // hide the difference between missing and false.
  EXPECT_EQ(step.json.value("two_step"), QJsonValue(true));
  EXPECT_EQ(step.json.value("hint").toString(), "pet");
  const Reply ok = run(postRaw(nam, server.api("/auth/login"),
                               R"({"login":"bob","password":"hunter2","second_password":"second"})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json.value("user").toObject().value("login").toString(), "bob");
}

// Adds routes on top of those the server starts with. The new "/me" has to win over the built-in
// one, and a thrown exception has to become a 500 with its message.
TEST_F(ServerTest, LaterRoutesOverrideEarlierOnesAndCaptureSegments) {
  // Each name in braces matches one path segment. For /chats/7/messages/abc the captures are "7"
  // and "abc" in path order; intParam() gives the number 7, while param() and queryValue() keep
  // text.
  server.route("GET", "/api/v1/chats/{chat}/messages/{id}", [](const Request& r) {
    return Response::json(
        QJsonObject{{"chat", r.intParam("chat")}, {"id", r.param("id")}, {"limit", r.queryValue("limit")}});
  });
  // The handler does no token check of its own: an authenticated route answers 401 before calling
  // it, as the anonymous request further down shows.
  server.routeAuthed("GET", "/api/v1/me", [](const Request&, User& me) {
    return Response::json(QJsonObject{{"overridden", me.login}});
  });
  // The return type is spelled out because the body just throws, and a deduced type would be void.
  server.route("GET", "/api/v1/boom",
               [](const Request&) -> Response { throw std::runtime_error("handler broke"); });
  server.route("GET", "/api/v1/page", [](const Request&) {
    return Response::raw(502, "<html>bad gateway</html>", "text/html").withHeader("X-Test", "1");
  });

  const Reply captured = run(get(nam, server.api("/chats/7/messages/abc?limit=50")));
  // The outer parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(captured.json, (QJsonObject{{"chat", 7}, {"id", "abc"}, {"limit", "50"}}));
  EXPECT_EQ(server.log().last().captures, (QStringList{"7", "abc"}));
  // Has the same number of segments less one and another word after the chat, so the captured
  // route does not match.
  EXPECT_EQ(run(get(nam, server.api("/chats/7/pins"))).status, 404);

  EXPECT_EQ(run(get(nam, server.api("/me"), alice.token)).json.value("overridden").toString(), "alice");
  EXPECT_EQ(run(get(nam, server.api("/me"))).status, 401);

  const Reply boom = run(get(nam, server.api("/boom")));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.json.value("error").toString(), "handler broke");

  const Reply page = run(get(nam, server.api("/page")));
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body, "<html>bad gateway</html>");
}

// The parts share one server, so each has to use up or clear its fault before the next begins: the
// counts 2 and 1 run out by themselves, the others last until clearFaults().
TEST_F(ServerTest, InjectsFaults) {
  // A fixed answer, twice, then the route again.
  server.fault("/api/v1/server", Response::error(500, "down for a moment"), 2);
  // Two rounds use up the count of 2, so the third request reaches the real route.
  for (int i = 0; i < 2; ++i) {
    const Reply r = run(get(nam, server.api("/server")));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json.value("error").toString(), "down for a moment");
  }
  EXPECT_EQ(run(get(nam, server.api("/server"))).status, 200);

  // An empty 500 and a fault limited to one method.
  server.fault("/api/v1/me", Response::empty(500), TestServer::kAlways, "POST");
  // A GET passes although a fault sits on the same path, because that fault is limited to POST.
  EXPECT_EQ(run(get(nam, server.api("/me"), alice.token)).status, 200);
  const Reply empty = run(post(nam, server.api("/me"), {}, alice.token));
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.isEmpty());

  // A dropped connection.
  server.fault("*", Response::drop());
  EXPECT_EQ(run(get(nam, server.api("/server"))).error, QNetworkReply::RemoteHostClosedError);
  // Removes the wildcard, so that the requests below meet just their own faults.
  server.clearFaults();

  // A stalled request answers only when released.
  server.fault("/api/v1/server", Response::stall(), 1);
  // Started without run(), since waiting for it here would block the test before it could release
  // the answer.
  QNetworkReply* stalled = nam.get(jsonRequest(server.api("/server"), {}));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  // Gives a wrongly sent answer time to arrive; without it the check below would pass even if the
  // stall did not hold.
  processEvents(50ms);
  EXPECT_FALSE(stalled->isFinished());
  EXPECT_EQ(server.releaseStalled(Response::json(QJsonObject{{"late", true}})), 1);
  const Reply late = run(finish(stalled));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.json.value("late"), QJsonValue(true));
  EXPECT_EQ(server.stalledCount(), 0);

  // A delayed answer.
  server.fault("/api/v1/server", Response::json(QJsonObject{{"slow", true}}).after(150ms), 1);
  QElapsedTimer timer;
  timer.start();
  const Reply slow = run(get(nam, server.api("/server")));
  // Ten milliseconds under the delay, to leave room for a timer that fires slightly early: a
  // coarse Qt timer may be off by 5%, which is 7.5 ms here.
  EXPECT_GE(timer.elapsed(), 140);
  EXPECT_EQ(slow.json.value("slow"), QJsonValue(true));
}

// The two flags differ on purpose: "mine" follows whoever added the beacon, while "can_remove" is
// true for an admin as well. Carol is the admin, so she shows the two apart.
TEST_F(ServerTest, ABeaconIsMineOnlyToWhoeverAddedIt) {
  installBeaconRoutes(server);
  User& carol = server.store().addUser("carol", "pw", "Carol");
  carol.admin = true;
  const QUrl path = server.api("/flock/beacons");
  // The flags of the one listed beacon as the user sees them.
  auto flags = [&](const User& u) {
    // Asks the server afresh on each call and returns text, so a failed check prints the whole
    // state. With any number of beacons but one it returns the count, which is how the checks
    // after a removal read "0 beacons".
    const Reply r = run(get(nam, path, u.token));
    const QJsonArray list = r.json.value("beacons").toArray();
    if (list.size() != 1) return QString("%1 beacons").arg(list.size()).toStdString();
    const QJsonObject b = list[0].toObject();
    return QString("mine %1, can remove %2")
        .arg(b.value("mine").toBool())
        .arg(b.value("can_remove").toBool())
        .toStdString();
  };
  const QJsonObject add{{"url", "https://relay.example.org"}};
  const QJsonObject remove{{"url", "https://relay.example.org"}, {"remove", true}};
  ASSERT_EQ(run(post(nam, path, add, bob.token)).status, 200);
  EXPECT_EQ(flags(bob), "mine 1, can remove 1");
  EXPECT_EQ(flags(alice), "mine 0, can remove 0");
  EXPECT_EQ(flags(carol), "mine 0, can remove 1");

  EXPECT_EQ(run(post(nam, path, remove, alice.token)).status, 403);
  EXPECT_EQ(flags(bob), "mine 1, can remove 1");
  EXPECT_EQ(run(post(nam, path, remove, bob.token)).status, 200);
  EXPECT_EQ(flags(alice), "0 beacons");

  // Added again by another: now it is hers.
  ASSERT_EQ(run(post(nam, path, add, alice.token)).status, 200);
  EXPECT_EQ(flags(alice), "mine 1, can remove 1");
  EXPECT_EQ(flags(bob), "mine 0, can remove 0");
  // Carol removes a beacon that Alice added, which works because she is an admin.
  EXPECT_EQ(run(post(nam, path, remove, carol.token)).status, 200);
  EXPECT_EQ(flags(bob), "0 beacons");
}

// Going away has to end the kept-alive connection too, or the first manager could still get an
// answer through it. The second manager has no connection and checks that new ones are refused.
TEST_F(ServerTest, GoesAwayAndComesBackOnTheSamePort) {
  const quint16 port = server.port();
  EXPECT_EQ(run(get(nam, server.api("/server"))).status, 200);  // leaves a kept-alive connection

  server.goAway();
  EXPECT_TRUE(server.isAway());
  EXPECT_EQ(run(get(nam, server.api("/server"))).error, QNetworkReply::ConnectionRefusedError);
  QNetworkAccessManager fresh;
  EXPECT_EQ(run(get(fresh, server.api("/server"))).error, QNetworkReply::ConnectionRefusedError);

  server.comeBack();
  // Clients hold on to the address they were given, so a return on another port would look to them
  // like a server still away.
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(run(get(nam, server.api("/server"))).status, 200);
}

// The standby has its own port and name but honours tokens from the first server's store, and it
// goes on answering when the first one is gone.
TEST_F(ServerTest, StandbyAcceptsTheSameTokensOnAnotherPort) {
  auto standby = server.standby("Guardian");
  EXPECT_NE(standby->port(), server.port());
  EXPECT_EQ(run(get(nam, standby->api("/server"))).json.value("name").toString(), "Guardian");
  EXPECT_EQ(run(get(nam, standby->api("/me"), alice.token)).json.value("login").toString(), "alice");

  server.goAway();
  EXPECT_EQ(run(get(nam, server.api("/me"), alice.token)).error, QNetworkReply::ConnectionRefusedError);
  EXPECT_EQ(run(get(nam, standby->api("/me"), alice.token)).status, 200);
}

// Follows one socket from handshake to drop: client frames reach the server, pushed events reach
// the client, and published events also get a number and are kept.
TEST_F(ServerTest, EventSocketCarriesFramesBothWays) {
  QWebSocket ws;
  int connectedUser = 0;
  QObject::connect(&server, &TestServer::socketConnected, &server, [&](int id) { connectedUser = id; });
  run([&]() -> QCoro::Task<> {
    EXPECT_TRUE(co_await openSocket(ws, server.wsUrl(), alice.token));
    // Checked as soon as the client's handshake completes, so the server must have announced the
    // user by then.
    EXPECT_EQ(connectedUser, alice.id);
    EXPECT_EQ(server.socketCount(alice.id), 1);

    // The client's first frame, sent right after the handshake, arrives.
    ws.sendTextMessage(R"({"type":"active","on":true})");
    // The wait starts listening after the send. That is in time, because frames arrive through the
    // event loop and nothing returns to it between the two lines.
    const auto frame = co_await qCoro(&server, &TestServer::frameReceived, kWait);
    EXPECT_TRUE(frame.has_value());
    // EXPECT does not stop the test, so the empty optional of a timeout must not be dereferenced.
    if (frame) {
      EXPECT_EQ(frame->userId, alice.id);
      EXPECT_EQ(frame->object(), (QJsonObject{{"type", "active"}, {"on", true}}));
    }

    // The result is the number of sockets reached, and the 12 travels unchanged as the event's
    // pts.
    EXPECT_EQ(server.pushEvent("typing", QJsonObject{{"chat_id", 3}, {"user_id", bob.id}}, 12), 1);
    const auto text = co_await qCoro(&ws, &QWebSocket::textMessageReceived, kWait);
    EXPECT_TRUE(text.has_value());
    if (text) {
      const QJsonObject event = QJsonDocument::fromJson(text->toUtf8()).object();
      EXPECT_EQ(event.value("type").toString(), "typing");
      EXPECT_EQ(event.value("pts").toInt(), 12);
      EXPECT_EQ(event.value("payload").toObject().value("chat_id").toInt(), 3);
    }
    EXPECT_EQ(server.push(bob.id, QJsonObject{{"type", "presence"}}), 0);  // bob has no socket

    // Published events are numbered and kept for catch-up.
    EXPECT_EQ(server.publish("chat.update", QJsonObject{{"chat_id", 3}}), 1);
    // Here the result is the new event's number. Addressed to bob, the event does not go to
    // alice's socket, yet it takes number 2 and is stored.
    EXPECT_EQ(server.publish("chat.update", QJsonObject{{"chat_id", 4}}, bob.id), 2);
    const auto published = co_await qCoro(&ws, &QWebSocket::textMessageReceived, kWait);
    // After a timeout the empty text parses to an empty object, whose pts reads as 0, and the
    // check fails cleanly.
    EXPECT_EQ(QJsonDocument::fromJson(published.value_or("").toUtf8()).object().value("pts").toInt(), 1);
    EXPECT_EQ(server.store().latestPts(), 2);
    EXPECT_EQ(server.store().events.last().userId, bob.id);
  }());
  // Counts what clients sent; the events pushed to the client are not in it.
  ASSERT_EQ(server.frames().size(), 1);
  EXPECT_EQ(server.requests("GET", "/api/v1/ws").size(), 1);

  // Dropping the connection reaches the client as a disconnect.
  server.dropSockets();
  // The client learns of the drop through its event loop, so its state has to be waited for.
  EXPECT_TRUE(waitUntil([&] { return ws.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(server.socketCount(), 0);
}

// Presence follows a user's sockets, to the people who share a chat with them.
TEST_F(ServerTest, PresenceFollowsTheFirstAndLastSocketToThoseWhoShareAChat) {
  // Shared with the installed presence code, so the rule given to dave after the installation
  // still takes effect.
  const auto privacy = std::make_shared<PrivacyData>();
  installPresence(server, privacy);
  User& carol = server.store().addUser("carol", "pw", "Carol");
  User& dave = server.store().addUser("dave", "pw", "Dave");
  server.store().addChat("private", {alice.id, bob.id});
  // Alice and bob now share two chats, so an announcement made once per chat would reach bob
  // twice. Carol is in neither.
  server.store().addChat("group", {alice.id, bob.id, dave.id}, QStringLiteral("Club"));
  privacy->byUser[dave.id].rules.insert("last_seen", "nobody");

  QHash<int, QList<QJsonObject>> heard;  // by listener
  // Has to be called before the socket is opened, or an event sent right after the handshake could
  // be missed.
  const auto listen = [&heard](QWebSocket& ws, int who) {
    QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [&heard, who](const QString& text) {
      heard[who].append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
  };
  // Lists the online flags that one listener heard about one user, in order of arrival: {true,
  // false} means came online, then left.
  const auto said = [&heard](int who, int about) {
    QList<bool> out;
    for (const QJsonObject& e : heard.value(who)) {
      const QJsonObject p = e.value("payload").toObject();
      if (e.value("type") == "presence" && p.value("user_id").toInt() == about)
        out.append(p.value("online").toBool());
    }
    return out;
  };
  // Declared after heard, so the sockets are destroyed before the map that their handlers write
  // to.
  QWebSocket bobWs, carolWs, aliceOne, aliceTwo, daveWs;
  listen(bobWs, bob.id);
  listen(carolWs, carol.id);
  ASSERT_TRUE(run(openSocket(bobWs, server.wsUrl(), bob.token)));
  ASSERT_TRUE(run(openSocket(carolWs, server.wsUrl(), carol.token)));

  ASSERT_TRUE(run(openSocket(aliceOne, server.wsUrl(), alice.token)));
  ASSERT_TRUE(waitUntil([&] { return said(bob.id, alice.id).size() == 1; }));
  EXPECT_EQ(said(bob.id, alice.id), QList<bool>{true});  // once, though they share two chats
  EXPECT_FALSE(heard[bob.id].first().contains("pts"));
  EXPECT_TRUE(server.store().user(alice.id)->online);

  // A second device of hers, and one of them closing, change nothing.
  ASSERT_TRUE(run(openSocket(aliceTwo, server.wsUrl(), alice.token)));
  // The server's count falls from 2 to 1. If this already counted as leaving, bob would hear a
  // false here and the later comparison with {true, false} would not hold.
  aliceOne.close();
  ASSERT_TRUE(waitUntil([&] { return server.socketCount(alice.id) == 1; }));
  // Dave hides his last seen: opening and closing his socket tells nobody.
  ASSERT_TRUE(run(openSocket(daveWs, server.wsUrl(), dave.token)));
  daveWs.close();
  ASSERT_TRUE(waitUntil([&] { return server.socketCount(dave.id) == 0; }));

  // Taken before the close, so the last_seen written because of it cannot be earlier.
  const qint64 before = clock::now();
  aliceTwo.close();
  ASSERT_TRUE(waitUntil([&] { return said(bob.id, alice.id).size() == 2; }));
  EXPECT_EQ(said(bob.id, alice.id), (QList<bool>{true, false}));
  const QJsonObject gone = heard[bob.id].last().value("payload").toObject();
  EXPECT_GE(gone.value("last_seen").toInteger(), before);
  EXPECT_FALSE(server.store().user(alice.id)->online);
  // Checked after alice's leaving has arrived: messages on one socket keep their order, so an
  // earlier event about dave would be here by now.
  EXPECT_TRUE(said(bob.id, dave.id).isEmpty());
  EXPECT_TRUE(heard.value(carol.id).isEmpty());  // shares no chat with either
}

// Covers a missing header, an unknown token and a fault on the socket path; in none of them may a
// socket stay registered.
TEST_F(ServerTest, EventSocketRefusesABadBearer) {
  struct Case {
    const char* name;
    QString token;
  };
  const Case cases[] = {{"no header", {}}, {"unknown token", "not-a-token"}};
  for (const Case& c : cases) {
    QWebSocket ws;
    EXPECT_FALSE(run(openSocket(ws, server.wsUrl(), c.token))) << c.name;
    EXPECT_EQ(server.socketCount(), 0) << c.name;
  }
  // A fault on the socket path refuses even a good token.
  server.fault("/api/v1/ws", Response::error(503, "busy"), 1);
  QWebSocket refused;
  EXPECT_FALSE(run(openSocket(refused, server.wsUrl(), alice.token)));
  // The fault had a count of 1 and the refused handshake used it up, so the same token now gets
  // in. The final count of 1 shows that the refused attempt left nothing behind.
  QWebSocket accepted;
  EXPECT_TRUE(run(openSocket(accepted, server.wsUrl(), alice.token)));
  EXPECT_EQ(server.socketCount(), 1);
}

TEST(TestServerTls, ServesACertificateTheClientTrustsExplicitly) {
  TestServer server({.tls = true});
  const User& alice = server.store().addUser("alice");
  ASSERT_TRUE(server.tls());
  EXPECT_TRUE(server.url().startsWith("https://127.0.0.1:"));
  EXPECT_TRUE(server.wsUrl().startsWith("wss://"));
  // The raw digest of 32 bytes, not its hex form of 64 characters.
  EXPECT_EQ(server.certificateSha256().size(), 32);
  EXPECT_EQ(server.cert()->certificate.subjectInfo(QSslCertificate::CommonName), QStringList{"127.0.0.1"});

  // Untrusted by default: the handshake fails. A manager keeps what it met
  // of a host across requests, so each trust set gets its own manager.
  QNetworkAccessManager untrusting;
  EXPECT_EQ(run(get(untrusting, server.api("/server"))).error, QNetworkReply::SslHandshakeFailedError);

  // Trusted explicitly.
  QNetworkAccessManager trusting;
  // Trust goes with the request here, not with the manager, so each request needs the
  // configuration set on it.
  QNetworkRequest trusted = jsonRequest(server.api("/me"), alice.token);
  trusted.setSslConfiguration(server.trustingConfiguration());
  const Reply me = run(finish(trusting.get(trusted)));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json.value("login").toString(), "alice");

  // Pinned: the peer certificate's SHA-256 is the one the server exposes.
  QNetworkAccessManager pinned;
  // A self-signed certificate raises sslErrors, and ignoring them counts only if done inside this
  // handler, before it returns. With a different digest nothing is ignored and the handshake
  // fails.
  QObject::connect(
      &pinned, &QNetworkAccessManager::sslErrors, &pinned,
      [&](QNetworkReply* reply, const QList<QSslError>& errors) {
        const QByteArray der = reply->sslConfiguration().peerCertificate().toDer();
        if (QCryptographicHash::hash(der, QCryptographicHash::Sha256) == server.certificateSha256()) {
          reply->ignoreSslErrors(errors);
        }
      });
  EXPECT_EQ(run(get(pinned, server.api("/server"))).status, 200);

  // The event socket over TLS.
  QWebSocket ws;
  // The socket has its own TLS settings, apart from any manager's, and they have to be in place
  // before it opens.
  ws.setSslConfiguration(server.trustingConfiguration());
  EXPECT_TRUE(run(openSocket(ws, server.wsUrl(), alice.token)));
  EXPECT_EQ(server.socketCount(alice.id), 1);
}

// The certificate is made outside and passed in, so it can be compared with what the server
// presents. A second self-signed one must have another digest, or pinning could not tell two
// servers apart.
TEST(TestServerTls, RestartsWithTheSameCertificateAndTellsCertificatesApart) {
  const TlsCert cert = TlsCert::selfSigned();
  TestServer server({.tls = true, .cert = cert});
  EXPECT_EQ(server.certificateDer(), cert.der());
  EXPECT_NE(TlsCert::selfSigned().sha256(), cert.sha256());

  QNetworkAccessManager nam;
  QNetworkRequest req = jsonRequest(server.api("/server"), {});
  req.setSslConfiguration(cert.trustingConfiguration());
  server.goAway();
  EXPECT_EQ(run(finish(nam.get(req))).error, QNetworkReply::ConnectionRefusedError);
  server.comeBack();
  // Sends the very same request again: it succeeds only if both the port and the certificate
  // survived the restart.
  EXPECT_EQ(run(finish(nam.get(req))).status, 200);
}
