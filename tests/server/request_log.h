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

}  // namespace request_log

class RequestLog : public QObject {
  Q_OBJECT
 public:
  // Throws std::runtime_error when the file cannot be opened.
  RequestLog(TestServer& server, const QString& path);

 private:
  QFile _file;
};

}  // namespace lk::test
