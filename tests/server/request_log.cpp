/*
 * Builds a one-line text for a request and appends it to a file as the server reports requests.
 * lineOf() makes the method, path and cleaned body; userLineOf() reuses that line and puts the
 * login before it and the query into it. RequestLog picks one of the two for each request,
 * depending on how it was constructed.
 */
#include "server/request_log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

#include "server/test_server.h"

namespace lk::test {

namespace {

const QString kHidden = QStringLiteral("***");

// Matches parts of names in any case, so "push_token" and "refreshToken" both count as secret.
bool secretKey(const QString& key) {
  const QString k = key.toLower();
  return k.contains(QLatin1String("token")) || k.contains(QLatin1String("password")) ||
         k.contains(QLatin1String("passcode")) || k.contains(QLatin1String("secret"));
}

// Walks nested objects and arrays. The value under a secret key is replaced whole, even when it is
// an object or array, and other plain values pass unchanged.
QJsonValue scrubbed(const QJsonValue& value) {
  if (value.isObject()) {
    QJsonObject out;
    const QJsonObject in = value.toObject();
    for (auto it = in.begin(); it != in.end(); ++it)
      out.insert(it.key(), secretKey(it.key()) ? QJsonValue(kHidden) : scrubbed(it.value()));
    return out;
  }
  if (value.isArray()) {
    QJsonArray out;
    for (const QJsonValue& v : value.toArray())
      out.append(scrubbed(v));
    return out;
  }
  return value;
}

}  // namespace

namespace request_log {

QString lineOf(const Request& request) {
  QString line = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
  if (request.body.isEmpty()) return line;
  // Sign-in, registration, joining and device tickets: never their bodies.
  if (request.path.startsWith(QLatin1String("/api/v1/auth/"))) return line;
  // A body that does not parse gives a null document, which is neither object nor array and so
  // ends up as a byte count below.
  const QJsonDocument doc = QJsonDocument::fromJson(request.body);
  if (doc.isObject() || doc.isArray()) {
    const QJsonValue clean = scrubbed(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    const QJsonDocument out =
        clean.isObject() ? QJsonDocument(clean.toObject()) : QJsonDocument(clean.toArray());
    return line + QLatin1Char(' ') + QString::fromUtf8(out.toJson(QJsonDocument::Compact));
  }
  return line + QStringLiteral(" (%1 bytes)").arg(request.body.size());
}

QString userLineOf(const Request& request, const QString& login) {
  const QString plain = lineOf(request);
  // The place in the plain line where the path ends and the query belongs: for "GET /api/v1/chats"
  // it is 3 + 1 + 13 = 17.
  const qsizetype pathEnd = request.method.size() + 1 + request.path.size();
  QString query;
  for (const auto& [key, value] : request.query.queryItems(QUrl::FullyDecoded)) {
    query += (query.isEmpty() ? QLatin1Char('?') : QLatin1Char('&')) + key + QLatin1Char('=') +
             (secretKey(key) ? kHidden : value);
  }
  return (login.isEmpty() ? QStringLiteral("-") : login) + QLatin1Char(' ') + plain.left(pathEnd) + query +
         plain.mid(pathEnd);
}

}  // namespace request_log

RequestLog::RequestLog(TestServer& server, const QString& path, bool withUser)
    : QObject(&server), _file(path) {
  // Append keeps the lines of earlier runs.
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw std::runtime_error("cannot write the request log " + path.toStdString());
  connect(&server, &TestServer::requestReceived, this,
          [this, &server, withUser](const QByteArray&, const QString&) {
            // The line is built from the newest log entry, not from the signal's arguments, so the
            // server has to record a request before it emits the signal.
            if (server.log().isEmpty()) return;
            const Request& r = server.log().last();
            QString line = request_log::lineOf(r);
            if (withUser) {
              const User* user = server.store().user(r.userId);
              line = request_log::userLineOf(r, user ? user->login : QString());
            }
            _file.write(line.toUtf8() + '\n');
            // Flushing per line lets a reader follow the file while the server runs.
            _file.flush();
          });
}

}  // namespace lk::test
