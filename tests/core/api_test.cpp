/*
 * Runs the Api client against real local sockets and checks what it sends, how it turns answers
 * into values or exceptions, and when it retries or gives up. A typical test registers an answer
 * on the test server, runs a call to its end, and compares the result and the logged request. The
 * time-limit tests install a clock they advance by hand, because the limits follow that clock
 * while bytes still travel in real time. They usually wait for a network step first, then step to
 * just short of a limit and over it, so that an end too early or too late shows. The address and
 * sign-in link functions at the end need no server.
 */
#include "core/api_support.h"

#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>

#include "base/clock.h"
#include "base/pin_io.h"
#include "common/scoped_clock.h"
#include "core/seal.h"
#include "core/started.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Response;
using test::run;

namespace {

// Gives each test its own server with one account and a client that signs its requests with that
// account's token, so the log holds just that test's requests.
class ApiTest : public testing::Test {
 protected:
  void SetUp() override {
    test::User& alice = server.store().addUser("alice", "pw", "Alice");
    token = alice.token;
    api = std::make_shared<Api>(server.url(), token);
  }

  // The request the server logged last for this method and pattern.
  test::Request last(const QByteArray& method, const QString& pattern) {
    const auto found = server.requests(method, pattern);
    EXPECT_FALSE(found.isEmpty()) << method.constData() << " " << pattern.toStdString();
    // An empty list has already failed the expectation above. The blank request keeps last() off
    // an empty list, so the test can go on and report its other checks.
    return found.isEmpty() ? test::Request{} : found.last();
  }

  // Declared before api, so it is destroyed after it and the fixture lets go of its client while
  // the server is still there.
  test::TestServer server;
  QString token;
  std::shared_ptr<Api> api;
};

// Listening without a port number makes the system pick a free one. The port is read while the
// probe still listens; the return closes it, so a connection to that address is refused unless
// something else has taken the port meanwhile.
QString closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return QStringLiteral("http://127.0.0.1:") + QString::number(probe.serverPort());
}

}  // namespace

// What each answer of the server turns into.
TEST_F(ApiTest, MapsAnswersToValuesAndErrors) {
  struct Case {
    const char* name;
    Response answer;
    int code;  // -1: a value is expected
    QString error;
    QJsonValue value;
    // True where the exception must carry the answer's JSON object. That holds for an error status
    // with an object as its body, not for a list, a page or an empty answer.
    bool keepsBody = false;
  };
  // An error status gives the server's own text, or "HTTP" and the number when the body has none.
  // HTML is reported as a foreign server under any status tried here, and so is a 200 that is not
  // exactly one JSON value. White space around the value is accepted, a byte order mark is not. An
  // empty 204 reads as null, while a blank 200 is an error.
  const QList<Case> cases = {
      {"204 empty", Response::empty(204), -1, {}, QJsonValue::Null},
      {"200 object", Response::json(QJsonObject{{"a", 1}}), -1, {}, QJsonObject{{"a", 1}}},
      {"200 bare number", Response::raw(200, "42", "application/json"), -1, {}, 42},
      {"200 bare null", Response::raw(200, "null", "application/json"), -1, {}, QJsonValue::Null},
      {"500 empty", Response::raw(500, ""), 500, "HTTP 500", {}},
      {"404 error text", Response::error(404, "not found"), 404, "not found", {}, true},
      {"400 null error",
       Response::raw(400, R"({"error": null, "x": 1})", "application/json"),
       400,
       "HTTP 400",
       {},
       true},
      {"409 list body", Response::raw(409, "[1]", "application/json"), 409, "HTTP 409", {}},
      {"502 HTML",
       Response::raw(502, "<html><body>Bad gateway</body></html>", "text/html"),
       502,
       "This is not a Larkspur server",
       {}},
      {"200 HTML",
       Response::raw(200, "<!doctype html>", "text/html"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 truncated JSON",
       Response::raw(200, R"({"id": 1, "na)", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 two values",
       Response::raw(200, "1 2", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 blank", Response::raw(200, "  \n", "application/json"), 200, "This is not a Larkspur server", {}},
      {"200 padded object",
       Response::raw(200, "\r\n\t {\"a\": [1]} \n", "application/json"),
       -1,
       {},
       QJsonObject{{"a", QJsonArray{1}}}},
      {"200 object and more",
       Response::raw(200, R"({"a": 1} x)", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 two lists",
       Response::raw(200, "[1] [2]", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 lists in a row",
       Response::raw(200, "[1],[2]", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
      {"200 byte order mark",
       Response::raw(200, "\xEF\xBB\xBF{}", "application/json"),
       200,
       "This is not a Larkspur server",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing the path again puts this case's answer in place of the last one. The handler owns a
    // copy of it.
    server.route("GET", "/api/v1/probe", [answer = c.answer](const test::Request&) { return answer; });
    if (c.code < 0) {
      EXPECT_EQ(run(api->get("/probe")), c.value);
      continue;
    }
    const ApiException e = test::expectApiError(api->get("/probe"), c.code, c.error);
    EXPECT_EQ(e.body().has_value(), c.keepsBody);
    if (c.keepsBody) {
      // The kept body must be the whole object: for the 400 case that includes x, which plays no
      // part in the error text.
      EXPECT_EQ(*e.body(), QJsonDocument::fromJson(c.answer.body).object());
    }
  }
}

TEST_F(ApiTest, ErrorTextOfTheWrongTypeAndBadUtf8AreCleanErrors) {
  server.route("GET", "/api/v1/probe", [](const test::Request&) {
    return Response::raw(400, R"({"error": 7})", "application/json");
  });
  // The error key is there but holds a number, so the call ends with a type error and not with an
  // ApiException for status 400.
  EXPECT_THROW(run(api->get("/probe")), JsonTypeError);
  server.route("GET", "/api/v1/probe",
               [](const test::Request&) { return Response::raw(200, "\"\xff\xfe\"", "application/json"); });
  // The bytes FF and FE occur nowhere in valid UTF-8, so the text must be refused and not read
  // with replacement characters.
  EXPECT_THROW(run(api->get("/probe")), DecodeError);
  server.route("GET", "/api/v1/probe", [](const test::Request&) {
    return Response::raw(200, "{\"a\": \"\xed\xa0\x80\"}", "application/json");  // a lone surrogate
  });
  // ED A0 80 has the form of a three-byte sequence but would decode to U+D800, which UTF-8 does
  // not allow.
  EXPECT_THROW(run(api->get("/probe")), DecodeError);
  // A huge number reads, and an answer of the wrong shape is a type error.
  server.route("GET", "/api/v1/updates", [](const test::Request&) {
    return Response::raw(200, R"({"events": [], "latest": 1e300, "more": 1})", "application/json");
  });
  const UpdatesPage page = run(api->updates(5));
  // 1e300 is far past the range of qint64 and is held at its largest value, since a plain cast of
  // such a double is undefined.
  EXPECT_EQ(page.latest, std::numeric_limits<qint64>::max());
  // The answer has the number 1 here, not a boolean. It reads as false and does not fail the page.
  EXPECT_FALSE(page.more);
  server.route("GET", "/api/v1/updates", [](const test::Request&) {
    return Response::json(QJsonObject{{"events", QJsonArray{1}}, {"latest", 3}});
  });
  // The events list is present but holds a number where an object is expected.
  EXPECT_THROW(run(api->updates(5)), JsonTypeError);
  server.route("GET", "/api/v1/updates", [](const test::Request&) {
    return Response::json(QJsonObject{{"events", QJsonArray{}}});
  });
  // Without "latest" the page is refused; the missing key is not read as 0.
  EXPECT_THROW(run(api->updates(5)), JsonTypeError);
  server.route("GET", "/api/v1/chats", [](const test::Request&) {
    return Response::json(QJsonObject{{"chats", QJsonArray{}}});
  });
  // The chats call expects a bare list, so an object that wraps the list does not pass.
  EXPECT_THROW(run(api->chats()), JsonTypeError);
}

// Answers past a few kilobytes are read on another thread, and those of a megabyte
// and more give their memory back after: each size reads to the same results.
TEST_F(ApiTest, LargeAnswersReadAsSmallOnesDo) {
  struct Case {
    const char* name;
    Response answer;
    int code;  // -1: the value; 0: a decode error
    QString error;
  };
  // The filler alone has 100, 16,384 or 1,048,576 bytes, so there is a body below the few
  // kilobytes, one above them and one of over a megabyte.
  for (const qsizetype size : {qsizetype(100), qsizetype(16 << 10), qsizetype(1 << 20)}) {
    const QByteArray filler(size, 'x');
    const QByteArray object = "  {\"a\": \"" + filler + "\"}\n";
    const QList<Case> cases = {
        {"padded object", Response::raw(200, object, "application/json"), -1, {}},
        {"trailing junk", Response::raw(200, object + "x", "application/json"), 200,
         "This is not a Larkspur server"},
        {"not UTF-8", Response::raw(200, "{\"a\": \"\xff" + filler + "\"}", "application/json"), 0, {}},
        {"error text",
         Response::raw(400, "{\"error\": \"no\", \"pad\": \"" + filler + "\"}", "application/json"), 400,
         "no"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << size << " bytes");
      server.route("GET", "/api/v1/probe", [answer = c.answer](const test::Request&) { return answer; });
      // In this table 0 stands for a DecodeError. It is not the code 0 that an ApiException
      // carries when the network fails.
      if (c.code < 0) {
        EXPECT_EQ(run(api->get("/probe")), QJsonValue(QJsonObject{{"a", QString::fromLatin1(filler)}}));
      } else if (c.code == 0) {
        EXPECT_THROW(run(api->get("/probe")), DecodeError);
      } else {
        test::expectApiError(api->get("/probe"), c.code, c.error);
      }
    }
  }
}

// A page of messages reads the same small or large, with a sealed text, an escape
// or a bad field among them, as the same bytes read here.
TEST_F(ApiTest, LargePagesReadAsSmallOnesDo) {
  // The key must be known under this name before a text is sealed with it below, and the client
  // needs it again to open that text while reading the page.
  Seal::keys().set("page-seal", QByteArray(32, '\x07'));
  // Builds a page by hand with ids falling from 900 and times falling by 1 ms. The odd text and
  // field go into the message at count / 2, index 1 of 3 or 60 of 120, so that ordinary messages
  // stand on both sides of it.
  const auto page = [](int count, const QString& odd, const QByteArray& oddField = {}) {
    QByteArray out = "[";
    for (int i = 0; i < count; ++i) {
      const QString text = i == count / 2 ? odd : QStringLiteral("line %1 of a long page about seeds").arg(i);
      // QJsonDocument writes lists and objects only, so the text is wrapped in a list for its
      // escaping and the brackets are then cut off: ["x"] becomes "x".
      QByteArray item = "{\"id\": " + QByteArray::number(900 - i) + ", \"chat_id\": 5, \"sender_id\": 2, " +
                        "\"created_at\": " + QByteArray::number(1718000000000 - i) + ", \"text\": " +
                        QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
      if (i == count / 2) item += oddField;
      out += (i ? ", " : "") + item + "}";
    }
    return out + "]";
  };
  // The server only ever sees this sealed form; the expected text is the opened one.
  const QString sealed = Seal::close("page-seal", QStringLiteral("the sealed one"));
  struct Case {
    const char* name;
    QString odd;
    QByteArray oddField;
    QString expected;  // the odd message's text; empty: the page fails to read
  };
  const QList<Case> cases = {
      {"plain", QStringLiteral("just text"), {}, QStringLiteral("just text")},
      {"sealed", sealed, {}, QStringLiteral("the sealed one")},
      {"escaped", QStringLiteral("caf\u00e9 \"quoted\""), {}, QStringLiteral("caf\u00e9 \"quoted\"")},
      {"bad field", QStringLiteral("x"), ", \"file\": 3", {}},
  };
  // A message takes a little under 120 bytes, so 3 of them make some 350 bytes and 120 make about
  // 14,000, past the size at which an answer is read on another thread.
  for (const int count : {3, 120}) {
    for (const Case& c : cases) {
      QByteArray bytes = page(count, c.odd, c.oddField);
      // As a writer that escapes what is not ASCII sends it.
      bytes.replace("\xc3\xa9", "\\u00e9");
      SCOPED_TRACE(testing::Message() << c.name << ", " << bytes.size() << " bytes");
      server.route("GET", "/api/v1/chats/{id}/messages",
                   [bytes](const test::Request&) { return Response::raw(200, bytes, "application/json"); });
      if (c.expected.isEmpty()) {
        // One message with a bad field fails the whole page; it is not dropped with the rest
        // returned.
        EXPECT_THROW(run(api->messages(5, count)), JsonTypeError);
        continue;
      }
      const QList<Message> got = run(api->messages(5, count));
      // Stops here on a wrong count, because the checks below index into the list.
      ASSERT_EQ(got.size(), count);
      EXPECT_EQ(got[count / 2].text, c.expected);
      EXPECT_EQ(got.first().id, 900);
      EXPECT_EQ(got.last().createdAt, 1718000000000 - (count - 1));
    }
  }
  // An error status with a large page as its body is still the error.
  const QByteArray large = page(120, QStringLiteral("x"));
  server.route("GET", "/api/v1/chats/{id}/messages",
               [large](const test::Request&) { return Response::raw(500, large, "application/json"); });
  test::expectApiError(api->messages(5, 120), 500, "HTTP 500");
}

TEST_F(ApiTest, SendsHeadersAndBodiesAsTheVerbsSay) {
  // The wildcard route accepts any call, since this test looks at the logged requests and not at
  // the answers.
  server.route("*", "*", [](const test::Request&) { return Response::json(QJsonObject{}); });
  run(api->post("/things"));
  test::Request r = last("POST", "/api/v1/things");
  // A POST without a body still sends an empty object, and the charset is named in its content
  // type. The DELETE and GET below send the plain type, though they have no body.
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token.toUtf8());

  run(api->del("/things/4"));
  r = last("DELETE", "/api/v1/things/4");
  EXPECT_TRUE(r.body.isEmpty());
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  run(api->get("/things"));
  EXPECT_EQ(last("GET", "/api/v1/things").header("Content-Type"), "application/json");

  // The keys go in as z, then a, and must leave in that order. QJsonObject would sort them, which
  // the comparison of whole bodies below would catch.
  OrderedJson body = OrderedJson::object();
  body.insert("z", 1);
  body.insert("a", "x");
  run(api->patch("/things/4", body));
  EXPECT_EQ(last("PATCH", "/api/v1/things/4").body, R"({"z":1,"a":"x"})");
  run(api->put("/stickers/sets", body));
  EXPECT_EQ(last("PUT", "/api/v1/stickers/sets").body, R"({"z":1,"a":"x"})");

  auto anonymous = std::make_shared<Api>(server.url());
  // Without a token the header is left out entirely, not sent as an empty Bearer.
  EXPECT_TRUE(anonymous->authHeaders().isEmpty());
  run(anonymous->get("/server"));
  EXPECT_FALSE(last("GET", "/api/v1/server").hasHeader("Authorization"));
  EXPECT_EQ(api->authHeaders().value("Authorization"), "Bearer " + token.toUtf8());
  EXPECT_EQ(api->fileUrl(77), server.url() + "/api/v1/files/77");
}

TEST_F(ApiTest, EndpointsAskForTheirPathsAndBodies) {
  QList<QJsonObject> answers;
  // Answers any call with the least its reader accepts: a list for messages and search, the
  // required keys for a ticket and a login, an object with an id for the others. What an answer
  // leaves out must then be filled by defaults.
  server.route("*", "*", [](const test::Request& r) {
    if (r.path.endsWith("/messages") && r.method == "GET") return Response::json(QJsonArray{});
    if (r.path.endsWith("/search")) return Response::json(QJsonArray{});
    if (r.path.endsWith("/device-ticket")) return Response::json(QJsonObject{{"ticket", "x"}});
    if (r.path.endsWith("/auth/login")) {
      return Response::json(QJsonObject{{"token", "tk"}, {"user", QJsonObject{{"id", 1}}}});
    }
    return Response::json(QJsonObject{{"id", 1}});
  });
  // Takes the query fully encoded, so that a %2B or %2F is compared as it was sent and not in
  // decoded form.
  auto rawTarget = [](const test::Request& r) {
    const QString q = r.query.query(QUrl::FullyEncoded);
    return r.path + (q.isEmpty() ? QString() : "?" + q);
  };

  run(api->messages(5, 50));
  EXPECT_EQ(rawTarget(last("GET", "/api/v1/chats/5/messages")), "/api/v1/chats/5/messages?limit=50");
  // The third argument is the id to page back from; the call above shows that "before" is left out
  // when it is not given.
  run(api->messages(5, 50, 900));
  EXPECT_EQ(rawTarget(last("GET", "/api/v1/chats/5/messages")),
            "/api/v1/chats/5/messages?limit=50&before=900");
  // The blank becomes +, so a real plus has to be %2B or the server would read it as a blank. The
  // slash and the two UTF-8 bytes of é are encoded as well.
  run(api->search("a b+c/é", 3));
  EXPECT_EQ(rawTarget(last("GET", "/api/v1/search")), "/api/v1/search?q=a+b%2Bc%2F%C3%A9&chat_id=3");

  // An unset reply, file and forward are sent as null, whereas kind, duration and the other
  // optional fields are left out until they are set. The body is compared as text, which fixes the
  // order of the keys too.
  run(api->send(7, {.text = "hi"}));
  EXPECT_EQ(last("POST", "/api/v1/chats/7/messages").body,
            R"({"text":"hi","reply_to":null,"file_id":null,"fwd_from":null})");
  run(api->send(7, {.text = "v",
                    .replyTo = 2,
                    .fileId = 3,
                    .fwdFrom = 4,
                    .kind = "voice",
                    .duration = 1500,
                    .waveform = "AAE=",
                    .meta = "m",
                    .flockId = "f1",
                    .silent = true}));
  EXPECT_EQ(last("POST", "/api/v1/chats/7/messages").body,
            R"({"text":"v","reply_to":2,"file_id":3,"fwd_from":4,"kind":"voice","duration":1500,)"
            R"("waveform":"AAE=","meta":"m","flock_id":"f1","silent":true})");

  const DeviceTicket ticket = run(api->deviceTicket());
  // The answer held only the ticket, so these two values are the client's defaults.
  EXPECT_EQ(ticket.expiresIn, 120);
  EXPECT_EQ(ticket.server, "");
  EXPECT_EQ(ticket.ticket, "x");
  EXPECT_EQ(last("POST", "/api/v1/me/device-ticket").body, "{}");

  OrderedJson folder = OrderedJson::object();
  // A null id means a new folder and goes out as a POST. With id 3 the same call becomes a PATCH
  // on /folders/3, the id staying in the body. Inserting "id" again replaces the value in its
  // first place.
  folder.insert("id", nullptr);
  folder.insert("name", "Work");
  run(api->saveFolder(folder));
  EXPECT_EQ(last("POST", "/api/v1/folders").body, R"({"id":null,"name":"Work"})");
  folder.insert("id", 3);
  run(api->saveFolder(folder));
  EXPECT_EQ(last("PATCH", "/api/v1/folders/3").body, R"({"id":3,"name":"Work"})");

  run(api->createGroup("Team", {2, 3}));
  EXPECT_EQ(last("POST", "/api/v1/chats/group").body, R"({"title":"Team","members":[2,3]})");
  // The broadcast key is written when the flag is true; the group above, made without it, has no
  // such key.
  run(api->createGroup("News", {}, true));
  EXPECT_EQ(last("POST", "/api/v1/chats/group").body, R"({"title":"News","members":[],"broadcast":true})");

  run(api->login("alice", "pw", "dev", QString("2nd")));
  EXPECT_EQ(last("POST", "/api/v1/auth/login").body,
            R"({"login":"alice","password":"pw","device":"dev","second_password":"2nd"})");
  run(api->setPrivacy(30));
  EXPECT_EQ(last("PATCH", "/api/v1/me/privacy").body, R"({"away_ttl_days":30})");
  OrderedJson fields = OrderedJson::object();
  fields.insert("text", "later");
  // The time is added to the caller's fields as send_at, after the keys already there.
  run(api->schedule(4, fields, 1'700'000'000'000));
  EXPECT_EQ(last("POST", "/api/v1/chats/4/scheduled").body, R"({"text":"later","send_at":1700000000000})");
  run(api->endCall(9));
  EXPECT_EQ(last("POST", "/api/v1/calls/9/end").body, R"({"reason":""})");
  run(api->leave(4, 12));
  // Leaving is the removal of one member, chat 4 and member 12 here, and must go out exactly once.
  EXPECT_EQ(server.requests("DELETE", "/api/v1/chats/4/members/12").size(), 1);
}

TEST_F(ApiTest, TypedAnswersNeedTheirKeys) {
  server.route("POST", "/api/v1/auth/login", [](const test::Request&) {
    return Response::json(QJsonObject{{"user", QJsonObject{{"id", 1}}}});
  });
  // The answer has a user but no token. A login without a token is refused, not returned half
  // filled.
  EXPECT_THROW(run(api->login("a", "b", "c")), JsonTypeError);
  server.route("POST", "/api/v1/auth/register", [](const test::Request&) {
    return Response::json(QJsonObject{{"pending", true}});
  });
  // The arguments run device, device id, display name, invite, login, password, while the body
  // starts with login and password; the distinct values would show a mix-up. A pending account has
  // neither token nor user, and here that is a valid answer.
  const RegisterResult pending = run(api->registerAccount("dev", "id1", "Al", "", "al", "pw"));
  EXPECT_TRUE(pending.pending);
  EXPECT_FALSE(pending.token || pending.user);
  EXPECT_EQ(
      last("POST", "/api/v1/auth/register").body,
      R"({"login":"al","password":"pw","display_name":"Al","invite":"","device":"dev","device_id":"id1"})");
  server.route("POST", "/api/v1/me/device-ticket", [](const test::Request&) {
    return Response::json(QJsonObject{{"expires_in", 59.9}, {"server", "https://a"}});
  });
  // The other two keys have defaults, but the ticket itself does not, so its absence is an error.
  EXPECT_THROW(run(api->deviceTicket()), JsonTypeError);
  server.route("GET", "/api/v1/chats/{id}", [](const test::Request&) {
    return Response::json(QJsonObject{
        {"chat", QJsonObject{{"id", 8}, {"type", "group"}}},
        {"members", QJsonArray{QJsonObject{{"user", QJsonObject{{"id", 2}}}, {"role", "admin"}}}}});
  });
  const ChatDetails details = run(api->chatDetails(8));
  EXPECT_EQ(details.chat.id, 8);
  ASSERT_EQ(details.members.size(), 1);
  // The member's user is an object nested beside the role, so the id has to be read one level
  // down.
  EXPECT_EQ(details.members[0].user.id, 2);
  EXPECT_EQ(details.members[0].role, "admin");
}

// Nothing listens: a GET is tried twice, a POST once, both end as unreachable.
TEST(ApiNetwork, RefusedPortIsUnreachable) {
  auto api = std::make_shared<Api>(closedPort(), QString("t"));
  // Held weakly: a renewed client may take the address of the one it replaced.
  const QPointer<HttpClient> first = api->client();
  test::expectApiError(api->get("/me"), 0, "Server is unreachable");
  // The failed attempt made the GET go on with a new client. If the old one is already destroyed
  // the weak pointer is null, and the comparison still holds.
  EXPECT_NE(api->client(), first.data());
  test::expectApiError(api->post("/chats/private"), 0, "Server is unreachable");
}

// A connection that never completes its TLS handshake counts as a failure to
// connect after 15 s: the GET goes out again on a new client, the POST does not.
TEST(ApiNetwork, ConnectLimitRetriesGetsOnly) {
  test::ScopedClock clk;
  test::SilentServer silent;
  // The address says https but the peer is a plain TCP listener that never writes. The connection
  // is accepted, then the TLS handshake waits for an answer that does not come.
  auto api = std::make_shared<Api>(QString("https://127.0.0.1:%1").arg(silent.port()), QString("t"));

  // Shared with the call, which outlives a test that stops at a failed assertion.
  struct Outcome {
    bool done = false;
    std::optional<ApiException> error;
  };
  // The lambda captures nothing and takes its arguments by value. They are copied into the
  // coroutine's own frame, so it can go on after the lambda and the test's locals are gone.
  auto call = [](QCoro::Task<QJsonValue> task, std::shared_ptr<Outcome> out) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const ApiException& e) {
      out->error = e;
    }
    out->done = true;
  };
  auto got = std::make_shared<Outcome>();
  auto started = call(api->get("/me"), got);
  ASSERT_TRUE(test::waitUntil([&] { return silent.accepted() == 1; }));
  // At 14,999 ms the limit has not passed. The 50 ms of real time after it would let a retry that
  // came too early reach the listener.
  clk.advance(15s - 1ms);  // the connect limit
  test::processEvents(50ms);
  EXPECT_EQ(silent.accepted(), 1);
  clk.advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return silent.accepted() == 2; }));
  // The first failure stays inside the client: the caller hears nothing while the second attempt
  // runs.
  EXPECT_FALSE(got->done);
  // The second attempt has a full 15 s of its own, so a GET that never connects ends after 30 s.
  clk.advance(15s);
  ASSERT_TRUE(test::waitUntil([&] { return got->done; }));
  ASSERT_TRUE(got->error);
  EXPECT_EQ(got->error->code(), 0);
  EXPECT_EQ(got->error->error(), "Server is unreachable");

  got = std::make_shared<Outcome>();
  auto posted = call(api->post("/chats/saved"), got);
  // The two attempts of the GET were connections 1 and 2, so the POST is the third. The count must
  // still be 3 after its limit has passed and events have run.
  ASSERT_TRUE(test::waitUntil([&] { return silent.accepted() == 3; }));
  clk.advance(15s);
  ASSERT_TRUE(test::waitUntil([&] { return got->done; }));
  test::processEvents(50ms);
  EXPECT_EQ(silent.accepted(), 3);
  ASSERT_TRUE(got->error);
  EXPECT_EQ(got->error->error(), "Server is unreachable");
}

// A request that is out but whose answer head does not come within 20 s.
TEST_F(ApiTest, StalledHeadDoesNotAnswerAndIsNotRetried) {
  test::ScopedClock clk;
  // The server takes the request and holds its answer back, so the connection itself works and the
  // limit for the answer's head applies.
  server.fault("/api/v1/me", Response::stall());
  bool done = false;
  std::optional<ApiException> error;
  // The captures live in the lambda object and not in the coroutine's frame, so call and the
  // locals it refers to must outlive the started task.
  auto call = [&]() -> QCoro::Task<> {
    try {
      co_await api->get("/me");
    } catch (const ApiException& e) {
      error = e;
    }
    done = true;
  };
  auto started = call();
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  // The server has the request, but this side must also hear that it went out. Until then the 15 s
  // connect limit still applies, and the advance below would end the call through that one.
  test::processEvents(20ms);
  // 1 ms short of 20 s the call must still be waiting; the next millisecond ends it.
  clk.advance(19'999ms);
  test::processEvents(50ms);
  EXPECT_FALSE(done);
  clk.advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->error(), "Server did not answer");
  test::processEvents(50ms);
  // Unlike a failure to connect, a request that reached the server is not repeated, even for a
  // GET, since the server may have acted on it.
  EXPECT_EQ(server.requests("GET", "/api/v1/me").size(), 1);
}

// Both time limits pass before the loop has seen anything of a request, as when the
// machine wakes from sleep: the call ends once, whatever the network thread still reports.
TEST_F(ApiTest, LimitsPassingBeforeTheLoopRunsEndTheCallOnce) {
  test::ScopedClock clk;
  int ends = 0;
  std::optional<ApiException> error;
  auto call = [&]() -> QCoro::Task<> {
    try {
      co_await api->post("/chats/saved");
    } catch (const ApiException& e) {
      error = e;
    }
    // A count and not a flag, so that a second end of the same call would show.
    ++ends;
  };
  auto started = call();
  // No events have run since the call started. The jump of 30 s passes the 15 s connect limit and
  // the 20 s head limit in one step.
  clk.advance(30'000ms);
  ASSERT_TRUE(test::waitUntil([&] { return ends >= 1; }));
  // Leaves real time for late reports from the network thread, which must not end the call again.
  test::processEvents(300ms);
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(error);
  // Either limit may be the one that ends the call, so the text is left open and just the code is
  // checked.
  EXPECT_EQ(error->code(), 0);
}

// A closed client fails the attempt at once: a GET goes on with a fresh client.
TEST_F(ApiTest, GetRetriesOnARenewedClientPostDoesNot) {
  // The Api still holds this client when the next call starts, so the first attempt fails without
  // reaching the server.
  pin_io::retireClient(api->client());
  EXPECT_EQ(run(api->get("/me")).toObject().value("login").toString(), "alice");
  pin_io::retireClient(api->client());
  test::expectApiError(api->post("/chats/saved"), 0, "Server is unreachable");
  // The failed POST never went out, so the server has nothing of it in its log.
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/saved").isEmpty());
  // The POST renewed the client too, so the next call goes through.
  EXPECT_EQ(run(api->get("/me")).toObject().value("login").toString(), "alice");
}

TEST_F(ApiTest, DroppedAndTruncatedAnswersAreUnreachable) {
  // The fault covers both calls below, the GET with its second attempt and the POST, until it is
  // cleared.
  server.fault("/api/v1/me", Response::drop());
  test::expectApiError(api->get("/me"), 0, "Server is unreachable");
  test::expectApiError(api->post("/me"), 0, "Server is unreachable");
  server.clearFaults();

  // A head that promises more body than comes before the connection closes.
  QTcpServer cut;
  // A server made by hand, since the fault needed here lies in the bytes themselves: the head
  // promises 400 bytes, 10 follow, and the connection closes.
  cut.listen(QHostAddress::LocalHost);
  QObject::connect(&cut, &QTcpServer::newConnection, &cut, [&] {
    // One signal may stand for several waiting connections, so they are taken until none is left.
    while (QTcpSocket* s = cut.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
        s->readAll();
        s->write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"id\": 1, ");
        s->flush();
        s->disconnectFromHost();
      });
    }
  });
  auto cutApi = std::make_shared<Api>(QString("http://127.0.0.1:%1").arg(cut.serverPort()));
  test::expectApiError(cutApi->get("/me"), 0, "Server is unreachable");
  // An upload cut off in this way reports the broken connection and not the "upload failed" it
  // uses for an unusable answer.
  test::expectApiError(cutApi->upload("x.bin", {.bytes = QByteArray(10, 'x')}), 0, "Server is unreachable");
}

TEST_F(ApiTest, UploadsTheFilePartAndReportsProgress) {
  QByteArray seen;
  // The handler keeps the body of the latest upload. The second upload below uses the same route
  // and replaces what the first one left in seen.
  server.route("POST", "/api/v1/files", [&](const test::Request& r) {
    seen = r.body;
    return Response::json(QJsonObject{{"id", 31}, {"size", 5000}, {"name", "p.png"}, {"mime", "image/png"}});
  });
  QList<double> progress;
  // With the bytes given, the path is not opened and only supplies a name: its last part, p.png,
  // becomes the file name, and the part is sent as image/png.
  const FileRef file =
      run(api->upload("/tmp/ignored/p.png",
                      {.bytes = QByteArray(5000, 'a'), .onProgress = [&](double p) { progress.append(p); }}));
  EXPECT_EQ(file.id, 31);
  EXPECT_EQ(file.mime, "image/png");
  const test::Request r = last("POST", "/api/v1/files");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token.toUtf8());
  EXPECT_TRUE(r.header("Content-Type").startsWith("multipart/form-data; boundary="));
  EXPECT_TRUE(seen.contains("Content-Disposition: form-data; name=\"file\"; filename=\"p.png\""));
  EXPECT_TRUE(seen.contains("Content-Type: image/png"));
  EXPECT_TRUE(seen.contains(QByteArray(5000, 'a')));
  ASSERT_FALSE(progress.isEmpty());
  // The last report must be exactly the whole. The loop below holds each report between 0 and 1,
  // so that the length of the form around the file cannot push it past the end.
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
  for (double p : progress)
    EXPECT_TRUE(p >= 0 && p <= 1);

  // Streamed from disk: the part is named after the path; a quote cannot break the header.
  QTemporaryDir dir;
  // Inside the header the file name stands between quotes, so a bare quote in it would end the
  // name early. It is sent as %22.
  const QString path = dir.filePath("say \"hi\".mp3");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("ID3data");
  // Closing writes out what is buffered, so the upload below finds the data on disk.
  f.close();
  run(api->upload(path));
  EXPECT_TRUE(seen.contains("filename=\"say %22hi%22.mp3\""));
  EXPECT_TRUE(seen.contains("Content-Type: audio/mpeg"));
  EXPECT_TRUE(seen.contains("ID3data"));
  // Without bytes the path must lead to a file that can be read; a missing one ends the call with
  // an exception.
  EXPECT_THROW(run(api->upload(dir.filePath("missing.bin"))), std::runtime_error);
}

TEST_F(ApiTest, UploadErrorsHaveTheirOwnTexts) {
  struct Case {
    const char* name;
    Response answer;
    int code;
    QString error;
  };
  // Uploads word their errors differently from other calls. The server's own text still comes
  // first, a 413 without one says the file is too large, and the rest say "upload failed", even
  // for an HTML page or an empty 200.
  const QList<Case> cases = {
      {"empty", Response::empty(200), 200, "upload failed"},
      {"413 page", Response::raw(413, "<h1>Too big</h1>", "text/html"), 413, "the file is too large"},
      {"500 page", Response::raw(500, "oops"), 500, "upload failed"},
      {"error text", Response::error(400, "bad kind"), 400, "bad kind"},
      {"error null", Response::raw(403, R"({"error": null})", "application/json"), 403, "upload failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/api/v1/files", [answer = c.answer](const test::Request&) { return answer; });
    const ApiException e =
        test::expectApiError(api->upload("a.txt", {.bytes = QByteArray("x")}), c.code, c.error);
    // No case keeps a body, not even the 400 whose answer is a JSON object and which would keep it
    // in a GET.
    EXPECT_FALSE(e.body());
  }
  server.route("POST", "/api/v1/files", [](const test::Request&) {
    return Response::json(QJsonArray{QJsonObject{{"id", 1}}});
  });
  // The list is valid JSON with status 200, so this is a wrong shape and not a failed upload.
  EXPECT_THROW(run(api->upload("a.txt", {.bytes = QByteArray("x")})), JsonTypeError);
  auto gone = std::make_shared<Api>(closedPort(), QString("t"));
  test::expectApiError(gone->upload("a.txt", {.bytes = QByteArray("x")}), 0, "Server is unreachable");
}

// An upload ends as not answered once no byte has moved for 30 s: stuck in the
// middle of its body on a peer that stops reading (more than the socket buffers
// hold), or sent whole and never answered.
TEST_F(ApiTest, StalledUploadFailsAfterThirtySecondsWithoutProgress) {
  ManualClock clk;
  // Installs a pointer to a local clock for the whole app, which is why the end of the test takes
  // it out again.
  clock::install(&clk);
  test::SilentServer silent;
  server.fault("/api/v1/files", Response::stall(), test::TestServer::kAlways, "POST");
  struct Case {
    const char* name;
    QString address;
    qsizetype size;
  };
  // 40 MiB is more than the socket buffers take in, so sending stops part-way at a peer that never
  // reads. The 5,000 bytes go out whole to a server that reads them and holds its answer back.
  const QList<Case> cases = {
      {"mid-body", QString("http://127.0.0.1:%1").arg(silent.port()), 40 * 1024 * 1024},
      {"no answer", server.url(), 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<Api>(c.address, token);
    QList<double> progress;
    auto upload = test::start(client->upload(
        "big.bin", {.bytes = QByteArray(c.size, 'u'), .onProgress = [&](double p) { progress.append(p); }}));
    ASSERT_TRUE(test::waitUntil([&] { return !progress.isEmpty(); }));
    // Until the bytes stop moving.
    qsizetype seen = -1;
    // Waits until 200 ms of real time bring no new progress report. The limit counts from the last
    // byte that moved, so the clock may advance only once the bytes have come to rest; starting at
    // -1 ensures at least one round.
    while (seen != progress.size()) {
      seen = progress.size();
      test::processEvents(200ms);
    }
    // Steps to 100 ms short of the limit, where the upload must still be open, and then over it.
    clk.advance(api::kStallLimit - 100ms);
    test::processEvents(50ms);
    EXPECT_FALSE(upload->done);
    clk.advance(100ms);
    ASSERT_TRUE(test::waitUntil([&] { return upload->done; }));
    ASSERT_TRUE(upload->error);
    test::expectApiError(upload->error, 0, "Server did not answer");
  }
  // Must come before clk goes out of scope, or the app would be left with a pointer to a destroyed
  // clock.
  clock::install(nullptr);
}

// Once its head is in, an answer fails as not answered when no byte comes for
// 30 s, whatever came before, or when fewer than 1 KB come in 30 s.
TEST_F(ApiTest, AnAnswerWhoseBodyStopsOrTricklesFailsAfterThirtySeconds) {
  using namespace std::chrono_literals;
  ManualClock clk;
  clock::install(&clk);
  // A body of over 4,000 bytes, so that none of the cases below can finish before its limit.
  const QJsonObject big{{"text", QString(4000, 'b')}};
  struct Case {
    const char* name;
    QByteArray method;
    Response answer;
  };
  // The first three stop dead after the head or after 300 bytes and end by the stall limit. In the
  // last one bytes keep coming: the 200 ms of real time spent below allow for about 10 of them,
  // far under the 1 KB asked for in 30 s on the clock.
  const QList<Case> cases = {
      {"head only", "GET", Response::json(big).stallAfter(0)},
      {"part of the body", "GET", Response::json(big).stallAfter(300)},
      {"post, head only", "POST", Response::json(big).stallAfter(0)},
      {"a byte each 20 ms", "GET", Response::json(big).trickleAfter(10, 20ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault serves one request of this method, so each case gets its own answer on the shared
    // path.
    server.fault("/api/v1/slow", c.answer, 1, c.method);
    // The log keeps the requests of earlier cases, so the wait below looks for one more than there
    // were and not for the first.
    const qsizetype before = server.requests(c.method, "/api/v1/slow").size();
    auto call = c.method == "GET" ? test::start(api->get("/slow")) : test::start(api->post("/slow"));
    ASSERT_TRUE(test::waitUntil([&] { return server.requests(c.method, "/api/v1/slow").size() > before; }));
    // Gives the head time to arrive, since the 30 s are meant to run from there and not from the
    // request.
    test::processEvents(100ms);
    clk.advance(29s);
    // Bytes of the trickle arrive meanwhile.
    test::processEvents(100ms);
    EXPECT_FALSE(call->done);
    clk.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return call->done; }));
    ASSERT_TRUE(call->error);
    test::expectApiError(call->error, 0, "Server did not answer");
  }
  clock::install(nullptr);
}

// A head that comes late on the app's clock moves the stall limit's end to 30 s
// after it: not before, and not later.
TEST_F(ApiTest, ALateHeadMovesTheStallLimitToThirtySecondsAfterIt) {
  using namespace std::chrono_literals;
  test::ScopedClock clk;
  // The answer is held back altogether at first; releasing it later lets the test choose when the
  // head comes.
  server.fault("/api/v1/late", Response::stall(), 1, "GET");
  auto call = test::start(api->get("/late"));
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  // Out once this side has heard so: the reply's one timer moves from the connect
  // limit (15 s) on to the head's (20 s).
  ASSERT_TRUE(test::waitUntil([&] { return clk.pending() == 1 && clk.lastDue() == clk.now() + 20'000; }));
  // 15 s on the clock is still inside the 20 s allowed for the head, so the call stays open.
  clk.advance(15s);
  // The result is the number of held requests that were let go. The head arrives with 300 bytes of
  // body, and then nothing more comes.
  ASSERT_EQ(server.releaseStalled(Response::json(QJsonObject{{"text", QString(4000, 'b')}}).stallAfter(300)), 1);
  // The head is in once the timer waits for the stall limit and the floor's first window, 30 s from it.
  ASSERT_TRUE(test::waitUntil([&] { return clk.pending() == 1 && clk.lastDue() == clk.now() + 30'000; }))
      << "the head is in: the stall limit and the floor";
  // The head came at 15 s, so the limit now ends at 45 s: the call is still open at 44 s and done
  // at 45 s.
  clk.advance(29s);
  test::processEvents(50ms);
  EXPECT_FALSE(call->done) << "30 s after the request, 29 s after the head";
  clk.advance(1s);
  ASSERT_TRUE(test::waitUntil([&] { return call->done; }));
  ASSERT_TRUE(call->error);
  test::expectApiError(call->error, 0, "Server did not answer");
}

TEST_F(ApiTest, ConnectSocketOpensTheEventSocketWithTheToken) {
  // connectSocket returns a raw pointer that the caller has to delete, hence the unique_ptr.
  std::unique_ptr<QWebSocket> socket(api->connectSocket());
  // The scheme follows the server's address, http becoming ws. The URL is compared whole, so a
  // token placed in it would fail the check.
  EXPECT_EQ(socket->requestUrl().toString(),
            "ws://127.0.0.1:" + QString::number(server.port()) + "/api/v1/ws");
  ASSERT_TRUE(test::waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
  // The client may count itself connected before the server has registered the socket, so the
  // server's side is waited for as well.
  EXPECT_TRUE(test::waitUntil([&] { return server.socketCount() == 1; }));
}

TEST(ApiFunctions, NormalizesServerAddresses) {
  // A bare host gets http and port 8470, while an address with a scheme gets no port added and
  // loses one that is the scheme's default. Blanks are trimmed, the host is put in lower case, and
  // one slash is taken off the end, so a second one stays as the path. Nothing but blanks or a
  // slash gives an empty address.
  const QList<std::pair<QString, QString>> cases = {
      {"  Chat.Example.ORG/ ", "http://chat.example.org:8470"},
      {"https://chat.example.org", "https://chat.example.org"},
      {"https://chat.example.org:443", "https://chat.example.org"},
      {"chat.example.org:9000", "http://chat.example.org:9000"},
      {"[::1]", "http://[::1]:8470"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"http://chat.example.org:80", "http://chat.example.org"},
      {"chat.example.org//", "http://chat.example.org:8470/"},
      {"10.0.0.5", "http://10.0.0.5:8470"},
      {"", ""},
      {" / ", ""},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(api::normalizeServer(input), expected) << input.toStdString();
}

TEST(ApiFunctions, EncodesQueriesAndSignInLinks) {
  EXPECT_EQ(api::encodeQuery("a b+c&d=e"), "a+b%2Bc%26d%3De");
  // These marks pass through unencoded, while é becomes its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(api::encodeQuery("-_.!~*'()é"), "-_.!~*'()%C3%A9");
  const QString link = api::signInLink("https://h.example:8470", "t+k n");
  // The address and the token are encoded separately, so the plus in the token is %2B and its
  // blank is +. The link itself then contains no blank.
  EXPECT_EQ(link, "larkspur://signin?s=https%3A%2F%2Fh.example%3A8470&t=t%2Bk+n");
  // The link is found inside other text and ends at the first blank, so " and go" does not become
  // part of the token.
  const auto parsed = api::parseSignIn("scan me: " + link + " and go");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "https://h.example:8470");
  EXPECT_EQ(parsed->second, "t+k n");

  // In turn: no token, an empty server, a blank inside the link, no link at all, an escape that is
  // not hexadecimal, and an escape cut short. Each gives no result and not a half-read pair.
  const QStringList none = {"larkspur://signin?s=a",       "larkspur://signin?s=&t=x",
                            "larkspur://signin? s=a&t=b",  "no link here",
                            "larkspur://signin?s=%zz&t=b", "larkspur://signin?s=a&t=%4"};
  for (const QString& text : none)
    EXPECT_FALSE(api::parseSignIn(text)) << text.toStdString();
}
