#pragma once
// What a test-server route sees of a request and what it answers.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <optional>

namespace lk::test {

// Root of every REST path the client calls.
inline constexpr char kApiRoot[] = "/api/v1";

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct Request {
  QByteArray method;  // upper case: "GET", "POST", …
  QString path;       // decoded, without the query: "/api/v1/me"
  QString rawPath;    // the same as sent, still percent-encoded
  QUrlQuery query;
  HeaderList headers;  // as received
  QByteArray body;
  QJsonValue json;                 // the parsed body; Undefined when empty or not JSON
  QString token;                   // from "Authorization: Bearer <token>"; empty when absent
  int userId = 0;                  // user of the token's session; 0 without a valid one
  QStringList captures;            // values of the route's {name} segments, in order
  QHash<QString, QString> params;  // the same by name

  // Case-insensitive header lookup; empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool hasHeader(const QByteArray& name) const;
  QJsonObject object() const { return json.toObject(); }
  QString param(const QString& name) const { return params.value(name); }
  // A capture as an integer; 0 when absent or not a number.
  int intParam(const QString& name) const { return params.value(name).toInt(); }
  // A query value as a form decodes it: "+" is a blank, then percent-decoding.
  QString queryValue(const QString& key) const {
    QString raw = query.queryItemValue(key, QUrl::FullyEncoded);
    raw.replace(QLatin1Char('+'), QLatin1String("%20"));
    return QUrl::fromPercentEncoding(raw.toUtf8());
  }
};

struct Response {
  enum class Kind {
    Answer,  // write status, headers and body
    Stall,   // never answer (until TestServer::releaseStalled)
    Drop,    // close the connection without an answer
  };

  int status = 200;
  QByteArray body;
  QByteArray contentType = "application/json";
  HeaderList headers;  // extra headers
  Kind kind = Kind::Answer;
  std::chrono::milliseconds delay{0};  // real time before the answer (or the drop) goes out
  // Body faults of an answer: the head announces the whole body, but only the
  // first `sent` bytes go out; then the connection is cut, or with `hold` it
  // stays open and silent.
  std::optional<qsizetype> sent;
  bool hold = false;
  // With `hold`: after the first `sent` bytes, one more byte each interval (real time).
  std::chrono::milliseconds trickle{0};
  // false: no Content-Length; the body ends when the connection closes.
  bool announceLength = true;

  static Response json(const QJsonValue& value, int status = 200);
  // {"error": text}, the shape of every error answer of the server.
  static Response error(int status, const QString& text);
  static Response raw(int status, QByteArray body, QByteArray contentType = "text/plain");
  static Response empty(int status = 204);
  static Response stall();
  static Response drop();

  // The same answer, sent after a delay.
  Response after(std::chrono::milliseconds wait) const;
  Response& withHeader(const QByteArray& name, const QByteArray& value);
  // The same answer with only the first `bytes` of its body, then a cut connection.
  Response cutAfter(qsizetype bytes) const;
  // The same answer with only the first `bytes` of its body, then silence.
  Response stallAfter(qsizetype bytes) const;
  // The same answer with only the first `bytes` of its body, then one byte each `interval`.
  Response trickleAfter(qsizetype bytes, std::chrono::milliseconds interval) const;
  // The same answer without a Content-Length.
  Response withoutLength() const;
};

using Handler = std::function<Response(const Request&)>;

// A path pattern: literal segments and {name} captures of one segment each,
// e.g. "/api/v1/chats/{id}/messages". "*" alone matches every path.
class PathPattern {
 public:
  explicit PathPattern(const QString& pattern);
  // The captures when path matches, in order; nothing otherwise.
  std::optional<QList<QPair<QString, QString>>> match(const QString& path) const;
  const QString& text() const { return _text; }

 private:
  QString _text;
  QStringList _segments;
  bool _any = false;
};

// Compact JSON text of any value, including bare scalars and null.
QByteArray jsonText(const QJsonValue& value);

}  // namespace lk::test
