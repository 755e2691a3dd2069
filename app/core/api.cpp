#include "core/api.h"

#include "base/clock.h"
#include "base/i18n.h"
#include "base/pin_io.h"
#include "base/platform.h"
#include "core/seal.h"
#include "core/shelf.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QWebSocket>

#include <coroutine>

#include <algorithm>
#include <cctype>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lk {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeadTimeout = 20s;
constexpr char kApiRoot[] = "/api/v1";
constexpr char kUnreachable[] = "Server is unreachable";
constexpr char kNoAnswer[] = "Server did not answer";
constexpr char kNotOurs[] = "This is not a Larkspur server";
constexpr char kTooLarge[] = "the file is too large";
constexpr char kNotUtf8[] = "the answer is not valid UTF-8";
constexpr char kUploadFailed[] = "upload failed";
constexpr char kOctetStream[] = "application/octet-stream";

// How an attempt ended below HTTP.
enum class Failure {
  None,
  Socket,     // connecting or the socket failed
  HttpLayer,  // another client error: a broken connection, a closed client, a bad answer
  Timeout,    // no answer head in time, or no byte moved for too long
  Foreign,    // anything else (a refused certificate): passed on as it is
};

Failure classify(const QNetworkReply& reply) {
  switch (pin_io::abortReason(&reply)) {
    case AbortReason::ConnectTimeout:
      return Failure::Socket;
    case AbortReason::HeadTimeout:
    case AbortReason::Stalled:
      return Failure::Timeout;
    case AbortReason::Closed:
      return Failure::HttpLayer;
    case AbortReason::None:
      break;
  }
  const auto error = reply.error();
  if (error == QNetworkReply::NoError) return Failure::None;
  // Qt turns HTTP error statuses into errors too; those are answers, unless the
  // connection broke after the head.
  const bool answered = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  const bool transport =
      error < QNetworkReply::ContentAccessDenied || error == QNetworkReply::ProtocolFailure;
  if (answered && !transport) return Failure::None;
  switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
      return Failure::Foreign;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
      return Failure::Socket;
    default:
      return Failure::HttpLayer;
  }
}

// An answer this large leaves the parse's pages behind in the heap.
constexpr qsizetype kLargeAnswer = 1 << 20;
// From this size on an answer is checked and parsed off this thread: the parse
// then outweighs the hop there and back.
constexpr qsizetype kDecodeAside = 8 << 10;
// glibc's own starting mmap and trim thresholds.
constexpr int kHeapThreshold = 128 * 1024;

// The whole body as JSON: nothing for empty text, throws when it is not valid UTF-8;
// `ok` is false when it is not JSON.
QJsonValue decodeBody(const QByteArray& bytes, bool& ok) {
  ok = true;
  if (bytes.isEmpty()) return QJsonValue::Null;
  if (!QByteArrayView(bytes).isValidUtf8()) throw DecodeError(kNotUtf8);
  std::optional<QJsonValue> value = api::parseJson(bytes);
  ok = value.has_value();
  return value.value_or(QJsonValue::Null);
}

// All but a small answer is checked and parsed on a thread of its own, so this
// thread is free meanwhile; the document's many small pieces then lie in that
// thread's heap, which goes back whole once the answer is dropped, rather than
// among the models that this thread keeps.
struct Decoded {
  bool utf8 = true;
  std::optional<QJsonValue> value;
  bool taken = false;  // by the caller's step on that thread
};

// Whether the answer may hold a sealed text: opening one reads keys that the UI
// thread writes. An escape may hide the mark, so any escape counts too.
bool maySeal(const QByteArray& bytes) {
  static const QByteArray mark = Seal::kTextPrefix.toUtf8();
  const std::string_view text(bytes.constData(), size_t(bytes.size()));
  return text.find(std::string_view(mark.constData(), size_t(mark.size()))) != text.npos ||
         text.find("\\u") != text.npos;
}

// The step runs only on an answer that holds no sealed text.
Decoded decodeAside(const QByteArray& bytes, const std::function<bool(const QJsonValue&)>& step) {
  if (!QByteArrayView(bytes).isValidUtf8()) return {false, std::nullopt};
  Decoded decoded{true, api::parseJson(bytes)};
  if (decoded.value && step && !maySeal(bytes) && step(*decoded.value)) {
    decoded.value.reset();
    decoded.taken = true;
  }
  return decoded;
}

QThreadPool& decoder() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(1);
    return p;
  }();
  return *pool;
}

// Decodes on the decoding thread and resumes the awaiting coroutine here through
// one queued call: a single wake-up of this thread, and no watcher object.
class DecodeAwaiter {
 public:
  DecodeAwaiter(QByteArray bytes, std::function<bool(const QJsonValue&)> step)
      : _bytes(std::move(bytes)), _step(std::move(step)) {}
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    QObject* home = QCoreApplication::instance();
    decoder().start([this, waiting, home] {
      try {
        _decoded = decodeAside(_bytes, _step);
      } catch (...) {
        _failure = std::current_exception();
      }
      _step = nullptr;
      QMetaObject::invokeMethod(
          home, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
    });
  }
  Decoded await_resume() {
    if (_failure) std::rethrow_exception(_failure);
    return std::move(_decoded);
  }

 private:
  QByteArray _bytes;
  std::function<bool(const QJsonValue&)> _step;
  Decoded _decoded;
  std::exception_ptr _failure;
};

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    if (reply) reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Resumes once at the reply's first finished(). QCoro's own wait stays connected, and a
// reply aborted while its answer was already queued reports finished() twice: the second
// would resume a finished coroutine. This connection dies with the wait.
class FinishedAwaiter {
 public:
  explicit FinishedAwaiter(QNetworkReply* reply) : _reply(reply) {}
  bool await_ready() const { return _reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    QObject::connect(
        _reply, &QNetworkReply::finished, _context.get(), [waiting] { waiting.resume(); },
        Qt::SingleShotConnection);
  }
  void await_resume() const {}

 private:
  QNetworkReply* _reply;
  std::unique_ptr<QObject> _context = std::make_unique<QObject>();
};

// The file name as a quoted multipart parameter: quotes and line breaks escaped.
QByteArray quotedName(const QString& name) {
  QByteArray out = name.toUtf8();
  out.replace("\r\n", "%0D%0A").replace('\r', "%0D").replace('\n', "%0A").replace('"', "%22");
  return '"' + out + '"';
}

// How one attempt of a request ended.
struct Outcome {
  Failure failure = Failure::None;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString errorText;
  int status = 0;
  QByteArray body;
  std::shared_ptr<Decoded> decoded;  // on the network thread, with the answer
};

// One attempt on the client. An answer of middle size is decoded where it arrived
// and comes with its reply, its bytes only when `keepBytes`; a small one is
// decoded here, a large one on the decoding thread.
QCoro::Task<Outcome> attemptOn(HttpClient* client, std::optional<QString> token, QByteArray method, QUrl url,
                               std::optional<QByteArray> body, std::function<bool(const QJsonValue&)> aside,
                               bool keepBytes) {
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", body ? "application/json; charset=utf-8" : "application/json");
  if (token) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

  HttpClient::Digest digest = [aside = std::move(aside)](const QByteArray& bytes,
                                                         int status) -> std::shared_ptr<void> {
    if (bytes.size() < kDecodeAside || bytes.size() >= kLargeAnswer) return nullptr;
    return std::make_shared<Decoded>(decodeAside(bytes, status < 300 ? aside : nullptr));
  };
  Outcome answer;
  ReplyPtr reply(client->send(request, method, body.value_or(QByteArray()), std::move(digest)));
  if (!reply) {
    answer.failure = Failure::HttpLayer;
    answer.errorText = QStringLiteral("the client is closed");
    co_return answer;
  }
  // The head has kHeadTimeout; then the body moves, and fast enough (limitStall).
  QNetworkReply* raw = reply.get();
  api::limitStall(raw);
  pin_io::limitHead(raw, kHeadTimeout);

  co_await api::finished(raw);
  answer.failure = classify(*raw);
  answer.error = raw->error();
  answer.errorText = raw->errorString();
  answer.status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (answer.failure == Failure::None) {
    answer.decoded = std::static_pointer_cast<Decoded>(pin_io::digested(raw));
    if (!answer.decoded || keepBytes) answer.body = raw->readAll();
  }
  co_return answer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Api

Api::Api(QString address, std::optional<QString> token, HttpClient* client)
    : _address(std::move(address)),
      _token(std::move(token)),
      _client(client ? client : pin_io::apiClient()) {}

Api::~Api() {
  pin_io::retireClient(_client);
}

void Api::renew() {
  HttpClient* old = _client;
  _client = pin_io::apiClient();
  pin_io::retireClient(old);
}

QMap<QByteArray, QByteArray> Api::authHeaders() const {
  QMap<QByteArray, QByteArray> headers;
  if (_token) headers.insert("Authorization", "Bearer " + _token->toUtf8());
  return headers;
}

QString Api::fileUrl(qint64 fileId) const {
  return _address + QLatin1String(kApiRoot) + QLatin1String("/files/") + QString::number(fileId);
}

QWebSocket* Api::connectSocket(QObject* parent) const {
  QWebSocket* socket = pin_io::webSocket(parent);
  socket->open(socketRequest());
  return socket;
}

QNetworkRequest Api::socketRequest() const {
  QString address = _address;
  const auto at = address.indexOf(QLatin1String("http"));
  if (at >= 0) address.replace(at, 4, QLatin1String("ws"));
  QNetworkRequest request(QUrl(address + QLatin1String(kApiRoot) + QLatin1String("/ws")));
  const auto headers = authHeaders();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request.setRawHeader(it.key(), it.value());
  return request;
}

QCoro::Task<QJsonValue> Api::_send(QByteArray method, QString path, std::optional<OrderedJson> body,
                                   QByteArray* received, Aside aside) {
  const auto keep = weak_from_this().lock();
  const QUrl url(_address + QLatin1String(kApiRoot) + path);
  std::optional<QByteArray> payload;
  if (body) payload = body->toBytes();

  Outcome answer = co_await attemptOn(_client, _token, method, url, payload, aside, received != nullptr);
  if (answer.failure == Failure::Socket || answer.failure == Failure::HttpLayer) {
    renew();
    if (method == "GET")
      answer = co_await attemptOn(_client, _token, method, url, payload, aside, received != nullptr);
  }
  switch (answer.failure) {
    case Failure::None:
      break;
    case Failure::Socket:
      renew();
      throw ApiException(0, QLatin1String(kUnreachable));
    case Failure::Timeout:
      renew();
      throw ApiException(0, QLatin1String(kNoAnswer));
    case Failure::HttpLayer:
      throw ApiException(0, QLatin1String(kUnreachable));
    case Failure::Foreign:
      throw NetworkError(answer.error, answer.errorText);
  }

  bool ok = true;
  QJsonValue value;
  if (answer.decoded) {
    Decoded decoded = std::move(*answer.decoded);
    if (!decoded.utf8) throw DecodeError(kNotUtf8);
    ok = decoded.taken || decoded.value.has_value();
    if (decoded.value) value = std::move(*decoded.value);
  } else if (answer.body.size() >= kDecodeAside) {
    Aside step;
    if (aside && answer.status < 300) step = std::move(aside);
    DecodeAwaiter decoding(answer.body, std::move(step));
    Decoded decoded = co_await decoding;
    if (!decoded.utf8) throw DecodeError(kNotUtf8);
    ok = decoded.taken || decoded.value.has_value();
    if (decoded.value) value = std::move(*decoded.value);
  } else {
    value = decodeBody(answer.body, ok);
  }
  if (!ok) throw ApiException(answer.status, QLatin1String(kNotOurs));
  if (answer.status < 300) {
    if (received) {
      *received = std::move(answer.body);
    } else if (answer.body.size() >= kLargeAnswer) {
      api::releaseFreedMemory();
    }
    co_return value;
  }

  QString error = QLatin1String("HTTP ") + QString::number(answer.status);
  std::optional<QJsonObject> errorBody;
  if (value.isObject()) {
    errorBody = value.toObject();
    const QJsonValue text = errorBody->value(QLatin1String("error"));
    if (!text.isUndefined() && !text.isNull()) {
      if (!text.isString()) throw JsonTypeError(QStringLiteral("\"error\" is not a text"));
      error = text.toString();
    }
  }
  throw ApiException(answer.status, error, errorBody);
}

QCoro::Task<QJsonValue> Api::get(QString path) {
  return _get(std::move(path), {});
}

QCoro::Task<QJsonValue> Api::_get(QString path, Aside aside) {
  const auto keep = weak_from_this().lock();
  if (!_token || !Shelf::keeps(path))
    co_return co_await _send("GET", path, std::nullopt, nullptr, std::move(aside));

  const QString key = Shelf::keyOf(*this);
  const quint64 generation = Shelf::generation();
  auto& down = Shelf::_downSince();
  const auto since = down.constFind(_address);
  if (since != down.constEnd() && clock::now() - *since < Shelf::kDownWindow.count()) {
    // Read on the shelf's worker: awaited into a local first.
    std::optional<QJsonValue> copy = co_await Shelf::take(key, path);
    if (copy) co_return *copy;
  }

  std::optional<ApiException> offline;
  try {
    QByteArray received;
    QJsonValue value = co_await _send("GET", path, std::nullopt, &received, std::move(aside));
    Shelf::_downSince().remove(_address);
    const bool large = received.size() >= kLargeAnswer;
    // The copy is the answer's own bytes, written off this thread.
    QCoro::Task<> keeping = Shelf::put(key, path, std::move(received), generation);
    co_await std::move(keeping);
    if (large) api::releaseFreedMemory();
    co_return value;
  } catch (const ApiException& e) {
    if (e.code() != 0) throw;
    offline = e;
  }
  Shelf::_downSince().insert(_address, clock::now());
  std::optional<QJsonValue> copy = co_await Shelf::take(key, path);
  if (copy) co_return *copy;
  throw *offline;
}

QCoro::Task<QJsonValue> Api::post(QString path, std::optional<OrderedJson> body) {
  return _send("POST", std::move(path), body.value_or(OrderedJson::object()));
}

QCoro::Task<QJsonValue> Api::patch(QString path, OrderedJson body) {
  return _send("PATCH", std::move(path), std::move(body));
}

QCoro::Task<QJsonValue> Api::del(QString path) {
  return _send("DELETE", std::move(path));
}

QCoro::Task<QJsonValue> Api::put(QString path, OrderedJson body) {
  return _send("PUT", std::move(path), std::move(body));
}

QCoro::Task<FileRef> Api::upload(QString path, UploadOptions options) {
  const auto keep = weak_from_this().lock();
  const QString lastSegment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const QString name = options.name.value_or(lastSegment);

  auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  QHttpPart part;
  part.setRawHeader("Content-Type", models::mimeForName(name, QLatin1String(kOctetStream)).toUtf8());
  const QString fileName = options.bytes ? name : QFileInfo(path).fileName();
  part.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=" + quotedName(fileName));
  if (options.bytes) {
    part.setBody(*options.bytes);
  } else {
    auto* file = new QFile(path, multipart);
    if (!file->open(QIODevice::ReadOnly)) {
      delete multipart;
      throw std::runtime_error(("cannot read " + path).toStdString());
    }
    part.setBodyDevice(file);
  }
  multipart->append(part);

  QNetworkRequest request(QUrl(_address + QLatin1String(kApiRoot) + QLatin1String("/files")));
  const auto headers = authHeaders();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request.setRawHeader(it.key(), it.value());

  ReplyPtr reply(_client->send(request, multipart));
  if (!reply) throw ApiException(0, QLatin1String(kUnreachable));
  api::limitStall(reply.get());
  if (options.onProgress) {
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(),
                     [progress = options.onProgress](qint64 sent, qint64 total) {
                       if (total > 0) progress(std::clamp(double(sent) / double(total), 0.0, 1.0));
                     });
  }
  co_await api::finished(reply.get());

  switch (classify(*reply)) {
    case Failure::None:
      break;
    case Failure::Foreign:
      throw NetworkError(reply->error(), reply->errorString());
    case Failure::Timeout:
      throw ApiException(0, QLatin1String(kNoAnswer));
    default:
      throw ApiException(0, QLatin1String(kUnreachable));
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  bool ok = true;
  const QJsonValue value = decodeBody(reply->readAll(), ok);
  if (!ok || value.isNull()) {
    throw ApiException(status, QLatin1String(status == 413 ? kTooLarge : kUploadFailed));
  }
  if (status < 300) {
    if (!value.isObject()) throw JsonTypeError(QStringLiteral("the upload answer is not an object"));
    co_return FileRef::fromJson(value.toObject());
  }
  QString error = QLatin1String(kUploadFailed);
  if (value.isObject()) {
    const QJsonValue text = value.toObject().value(QLatin1String("error"));
    if (!text.isUndefined() && !text.isNull()) {
      if (!text.isString()) throw JsonTypeError(QStringLiteral("\"error\" is not a text"));
      error = text.toString();
    }
  }
  throw ApiException(status, error);
}

// ---------------------------------------------------------------------------
// Free functions

namespace api {

void limitStall(QNetworkReply* reply) {
  pin_io::limitStall(reply, kStallLimit, kTrickleFloor);
}

QCoro::Task<> finished(QNetworkReply* reply) {
  co_await FinishedAwaiter(reply);
}

std::optional<QJsonValue> parseJson(const QByteArray& text) {
  QJsonParseError error;
  const auto first = std::find_if_not(text.cbegin(), text.cend(),
                                      [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (first != text.cend() && (*first == '{' || *first == '[')) {
    // A document as it stands.
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    if (doc.isArray()) return doc.array();
    return doc.object();
  }
  // Wrapped so that bare scalars parse too.
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
    return std::nullopt;
  }
  return doc.array().at(0);
}

void keepHeapSmall() {
#ifdef __GLIBC__
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
    mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
    return true;
  }();
  (void)done;
#endif
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  // Queued, so that it runs once the caller has dropped the parse.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { malloc_trim(0); }, Qt::QueuedConnection);
#endif
}

QString normalizeServer(const QString& input) {
  QString text = input.trimmed();
  if (text.endsWith(QLatin1Char('/'))) text.chop(1);
  const bool schemeGiven =
      text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
  if (!schemeGiven) text.prepend(QLatin1String("http://"));
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return QString();
  const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
  if (url.port() == defaultPort) url.setPort(-1);
  static const QRegularExpression explicitPort(QStringLiteral("^https?://(\\[[^\\]]+\\]|[^/:]+):\\d+"));
  if (!schemeGiven && !explicitPort.match(text).hasMatch()) url.setPort(kDefaultPort);
  return url.toString(QUrl::FullyEncoded);
}

QString encodeQuery(const QString& text) {
  static const QByteArray kUnreserved = "-_.!~*'()";
  const QByteArray utf8 = text.toUtf8();
  QString out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kUnreserved.contains(c)) {
      out.append(QLatin1Char(c));
    } else if (c == ' ') {
      out.append(QLatin1Char('+'));
    } else {
      out.append(QLatin1Char('%'));
      out.append(QString::number(u, 16).toUpper().rightJustified(2, QLatin1Char('0')));
    }
  }
  return out;
}

QString signInLink(const QString& server, const QString& ticket) {
  return QLatin1String("larkspur://signin?s=") + encodeQuery(server) + QLatin1String("&t=") +
         encodeQuery(ticket);
}

namespace {

// Decodes a query component ("+" is a blank); nothing when an escape is broken.
std::optional<QString> decodeQuery(QStringView text) {
  QByteArray bytes = text.toUtf8();
  bytes.replace('+', ' ');
  QByteArray out;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') {
      out.append(bytes[i]);
      continue;
    }
    const QByteArray hex = bytes.mid(i + 1, 2);
    if (hex.size() != 2 || !isxdigit(uchar(hex[0])) || !isxdigit(uchar(hex[1]))) return std::nullopt;
    const int v = hex.toInt(nullptr, 16);
    out.append(char(v));
    i += 2;
  }
  return QString::fromUtf8(out);
}

}  // namespace

std::optional<std::pair<QString, QString>> parseSignIn(const QString& text) {
  static const QRegularExpression link(QStringLiteral("larkspur://signin\\?\\S+"));
  const auto match = link.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const QString found = match.captured(0);
  QStringView query = QStringView(found).mid(found.indexOf(QLatin1Char('?')) + 1);
  const auto hash = query.indexOf(QLatin1Char('#'));
  if (hash >= 0) query = query.left(hash);
  std::optional<QString> server;
  std::optional<QString> ticket;
  for (const auto item : query.split(QLatin1Char('&'))) {
    const auto eq = item.indexOf(QLatin1Char('='));
    const auto name = decodeQuery(eq < 0 ? item : item.left(eq));
    const auto value = decodeQuery(eq < 0 ? QStringView() : item.mid(eq + 1));
    if (!name || !value) return std::nullopt;
    // The last value of a repeated parameter counts.
    if (*name == QLatin1String("s")) server = *value;
    if (*name == QLatin1String("t")) ticket = *value;
  }
  if (!server || !ticket || server->isEmpty() || ticket->isEmpty()) return std::nullopt;
  return std::make_pair(*server, *ticket);
}

}  // namespace api

}  // namespace lk
