/*
 * Implements the helpers a route handler uses: looking up request headers, building answers and
 * matching paths. Answers are plain values. A factory makes one, and the modifiers return changed
 * copies that can be chained, except for `withHeader`, which changes the answer it is called on.
 * The faults are only recorded as fields here; nothing in this code sends or delays anything.
 */
#include "server/http_types.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace lk::test {

// The first match wins when a header is repeated. An empty result may also be a header sent with
// no value; `hasHeader` tells the two apart.
QByteArray Request::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

bool Request::hasHeader(const QByteArray& name) const {
  for (const auto& h : headers) {
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

QByteArray jsonText(const QJsonValue& value) {
  if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
  // QJsonDocument holds only containers: write the scalar inside a list and unwrap it.
  const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Drops the two brackets: "[true]" has 6 characters, and the 4 after the first are "true".
  return list.mid(1, list.size() - 2);
}

Response Response::json(const QJsonValue& value, int status) {
  Response r;
  r.status = status;
  r.body = jsonText(value);
  return r;
}

Response Response::error(int status, const QString& text) {
  return json(QJsonObject{{"error", text}}, status);
}

Response Response::raw(int status, QByteArray body, QByteArray contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  // Clears the default JSON type, as there is no body for it to describe.
  r.contentType.clear();
  return r;
}

Response Response::stall() {
  Response r;
  r.kind = Kind::Stall;
  return r;
}

Response Response::drop() {
  Response r;
  r.kind = Kind::Drop;
  return r;
}

Response Response::after(std::chrono::milliseconds wait) const {
  Response r = *this;
  r.delay = wait;
  return r;
}

Response& Response::withHeader(const QByteArray& name, const QByteArray& value) {
  headers.append({name, value});
  return *this;
}

Response Response::cutAfter(qsizetype bytes) const {
  Response r = *this;
  r.sent = bytes;
  // Set explicitly so that a cut also works on an answer that was made to stall before.
  r.hold = false;
  return r;
}

Response Response::stallAfter(qsizetype bytes) const {
  Response r = *this;
  r.sent = bytes;
  r.hold = true;
  return r;
}

Response Response::trickleAfter(qsizetype bytes, std::chrono::milliseconds interval) const {
  // Trickling needs `hold`, so it builds on the stall and adds only the interval.
  Response r = stallAfter(bytes);
  r.trickle = interval;
  return r;
}

Response Response::withoutLength() const {
  Response r = *this;
  r.announceLength = false;
  return r;
}

PathPattern::PathPattern(const QString& pattern) : _text(pattern) {
  _any = pattern == QLatin1String("*");
  _segments = pattern.split(QLatin1Char('/'));
}

std::optional<QList<QPair<QString, QString>>> PathPattern::match(const QString& path) const {
  QList<QPair<QString, QString>> captures;
  if (_any) return captures;
  const QStringList parts = path.split(QLatin1Char('/'));
  // A capture never spans a slash. A trailing slash adds an empty part, so "/a/b/" does not match
  // "/a/b".
  if (parts.size() != _segments.size()) return std::nullopt;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QString& seg = _segments[i];
    // "{}" has no name and is compared as literal text.
    if (seg.size() > 2 && seg.startsWith(QLatin1Char('{')) && seg.endsWith(QLatin1Char('}'))) {
      // "/chats//messages" does not match "/chats/{id}/messages".
      if (parts[i].isEmpty()) return std::nullopt;
      captures.append({seg.mid(1, seg.size() - 2), parts[i]});
    } else if (seg != parts[i]) {
      return std::nullopt;
    }
  }
  return captures;
}

}  // namespace lk::test
