// The dev server's request log: what one request's line holds.

#include <gtest/gtest.h>

#include "server/request_log.h"

namespace lk::test {
namespace {

// Each request carries a bearer token, so that the tests can check that it stays out of the line.
Request requestOf(const QByteArray& method, const QString& path, const QByteArray& body) {
  Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  r.token = "bearer-token-1";
  return r;
}

// The expected bodies list their keys alphabetically because QJsonObject sorts them: "reply_to"
// comes before "text" although it was posted after it. The nested "refreshToken" shows that
// cleaning reaches objects inside arrays.
TEST(RequestLog, LinesHoldMethodPathAndASafeBody) {
  struct Case {
    const char* name;
    QByteArray method;
    QString path;
    QByteArray body;
    QString line;
  } cases[] = {
      {"a message", "POST", "/api/v1/chats/3/messages", R"({"text":"hi","reply_to":null})",
       R"(POST /api/v1/chats/3/messages {"reply_to":null,"text":"hi"})"},
      {"no body", "GET", "/api/v1/chats", "", "GET /api/v1/chats"},
      {"sign-in", "POST", "/api/v1/auth/login", R"({"login":"alice","password":"larkspur"})",
       "POST /api/v1/auth/login"},
      {"a join", "POST", "/api/v1/auth/join", R"({"code":"X","name":"Ann"})", "POST /api/v1/auth/join"},
      {"secrets inside", "POST", "/api/v1/devices", R"({"push_token":"t","a":[{"refreshToken":"r"}]})",
       R"(POST /api/v1/devices {"a":[{"refreshToken":"***"}],"push_token":"***"})"},
      {"binary", "POST", "/api/v1/files", QByteArray("\x00\x01\x02", 3), "POST /api/v1/files (3 bytes)"},
  };
  for (const Case& c : cases) {
    const QString line = request_log::lineOf(requestOf(c.method, c.path, c.body));
    EXPECT_EQ(line, c.line) << c.name;
    // These two checks hold for every case, whatever its expected line says, so a wrongly written
    // expectation cannot let the token or the password through.
    EXPECT_FALSE(line.contains("bearer-token-1")) << c.name;
    EXPECT_FALSE(line.contains("larkspur")) << c.name;
  }
}

TEST(RequestLog, UserLinesLeadWithTheLoginAndKeepTheQueryWithoutSecrets) {
  Request r = requestOf("GET", "/api/v1/chats/1/messages", "");
  // The query keeps its order, and just the value of the secret key is hidden.
  r.query = QUrlQuery(QStringLiteral("limit=1&before=8&access_token=abc"));
  EXPECT_EQ(request_log::userLineOf(r, "bob"),
            "bob GET /api/v1/chats/1/messages?limit=1&before=8&access_token=***");
  // With no login and no query, the line starts with "-" and the body follows the path directly.
  const Request post = requestOf("POST", "/api/v1/chats/1/read", R"({"message_id":7})");
  EXPECT_EQ(request_log::userLineOf(post, {}), R"(- POST /api/v1/chats/1/read {"message_id":7})");
}

}  // namespace
}  // namespace lk::test
