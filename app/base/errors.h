#pragma once
// The error types that cross layers: server and local refusals, failures below
// HTTP, undecodable bodies and JSON of the wrong shape.

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace lk {

// The error of every server call and of local refusals: the HTTP status (0 when no
// answer came), the server's "error" text or a fixed English one, and the decoded
// error body when the server sent a JSON object.
class ApiException : public std::exception {
 public:
  ApiException(int code, QString error, std::optional<QJsonObject> body = std::nullopt);

  int code() const { return _code; }
  const QString& error() const { return _error; }
  const std::optional<QJsonObject>& body() const { return _body; }
  // The translated text that notices show.
  QString toString() const;
  const char* what() const noexcept override { return _what.constData(); }

 private:
  int _code;
  QString _error;
  std::optional<QJsonObject> _body;
  QByteArray _what;
};

// A failure below HTTP that is not a network failure (a refused certificate, for
// example); the REST client passes it on as it is.
class NetworkError : public std::runtime_error {
 public:
  NetworkError(QNetworkReply::NetworkError code, const QString& text)
      : std::runtime_error(text.toStdString()), _code(code) {}
  QNetworkReply::NetworkError code() const { return _code; }

 private:
  QNetworkReply::NetworkError _code;
};

// An answer body that is not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value of a type that a reader cannot take, or a required key that is missing.
class JsonTypeError : public std::runtime_error {
 public:
  explicit JsonTypeError(const QString& what) : std::runtime_error(what.toStdString()) {}
};

// The text a notice shows for an error: an ApiException's translated text,
// else the error's own text through the error-text lookup.
QString errorText(const std::exception& error);
// The same for a caught error; empty for one that is no exception.
QString errorText(std::exception_ptr error);

}  // namespace lk
