#pragma once
// A file that the dev server appends one line to per request: the method, the
// path and the body. Sign-in bodies are left out, and no token or password
// reaches the file.

#include <QFile>
#include <QObject>
#include <QString>

#include "server/http_types.h"

namespace lk::test {

class TestServer;

namespace request_log {

// "POST /api/v1/chats/1/messages {…}"; the body is compact JSON with secrets
// replaced by "***", "(n bytes)" when it is no JSON, and left out for sign-in.
QString lineOf(const Request& request);
// The same led by the signed-in login ("-" for none) and with the query after
// the path (secret keys' values hidden): "bob GET /api/v1/chats/1/messages?limit=1".
QString userLineOf(const Request& request, const QString& login);

}  // namespace request_log

class RequestLog : public QObject {
  Q_OBJECT
 public:
  // Throws std::runtime_error when the file cannot be opened.
  // withUser: lines of userLineOf.
  RequestLog(TestServer& server, const QString& path, bool withUser = false);

 private:
  QFile _file;
};

}  // namespace lk::test
