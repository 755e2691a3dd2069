#pragma once
// The client of one messaging server's REST API, bound to one address and, once
// signed in, one bearer token. Every server call goes through `_send`, which turns
// each failure into an ApiException with a fixed English text or the server's own.

#include "base/errors.h"
#include "base/json_writer.h"
#include "core/models.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <qcoro/qcorotask.h>

class QWebSocket;

namespace lk {

class HttpClient;

struct ChatDetails {
  Chat chat;
  QList<Member> members;
};

struct DeviceTicket {
  qint64 expiresIn = 120;  // seconds
  QString server;
  QString ticket;
};

struct LoginResult {
  QString token;
  User user;
};

struct RegisterResult {
  bool pending = false;
  std::optional<QString> token;
  std::optional<User> user;
};

struct UpdatesPage {
  QList<QJsonObject> events;
  qint64 latest = 0;
  bool more = false;
};

// What `send` posts besides the chat.
struct SendOptions {
  QString text;
  std::optional<qint64> replyTo;
  std::optional<qint64> fileId;
  std::optional<qint64> fwdFrom;
  std::optional<QString> kind;
  qint64 duration = 0;  // ms
  QString waveform;
  QString meta;
  QString flockId;
  bool silent = false;
};

struct UploadOptions {
  std::optional<QByteArray> bytes;  // else the file at the path is streamed
  std::optional<QString> name;      // defaults to the path's last segment
  std::function<void(double)> onProgress;
};

// Held by shared_ptr: calls in flight keep their Api alive.
class Api : public std::enable_shared_from_this<Api> {
 public:
  // Takes ownership of client (a fresh apiClient when none is given).
  explicit Api(QString address, std::optional<QString> token = std::nullopt, HttpClient* client = nullptr);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const QString& address() const { return _address; }
  const std::optional<QString>& token() const { return _token; }
  HttpClient* client() const { return _client; }

  // Generic verbs; each gives the decoded JSON answer, or null for an empty one.
  QCoro::Task<QJsonValue> get(QString path);
  QCoro::Task<QJsonValue> post(QString path, std::optional<OrderedJson> body = std::nullopt);
  QCoro::Task<QJsonValue> patch(QString path, OrderedJson body);
  QCoro::Task<QJsonValue> del(QString path);
  QCoro::Task<QJsonValue> put(QString path, OrderedJson body);

  // A fresh HTTP client; the old one lets its requests finish.
  void renew();
  // {"Authorization": "Bearer <token>"} with a token, else empty.
  QMap<QByteArray, QByteArray> authHeaders() const;
  QString fileUrl(qint64 fileId) const;
  // An event socket being opened to "<ws address>/api/v1/ws" with authHeaders.
  QWebSocket* connectSocket(QObject* parent = nullptr) const;
  // The request that opens it.
  QNetworkRequest socketRequest() const;
  // Uploads as the multipart part "file" to "/files".
  QCoro::Task<FileRef> upload(QString path, UploadOptions options = {});

  // Server operations.
  QCoro::Task<User> me();
  QCoro::Task<User> updateMe(OrderedJson fields);
  QCoro::Task<User> user(qint64 userId);
  QCoro::Task<QList<User>> searchUsers(QString query);
  QCoro::Task<User> setFavorite(qint64 userId, bool on);
  QCoro::Task<QList<User>> blocks();
  QCoro::Task<QJsonValue> block(qint64 userId);
  QCoro::Task<QJsonValue> unblock(qint64 userId);
  QCoro::Task<QList<Chat>> chats();
  QCoro::Task<ChatDetails> chatDetails(qint64 chatId);
  QCoro::Task<Chat> updateChat(qint64 chatId, OrderedJson fields);
  QCoro::Task<Chat> openPrivate(qint64 userId);
  QCoro::Task<Chat> openSaved();
  QCoro::Task<Chat> createGroup(QString title, QList<qint64> memberIds, bool broadcast = false);
  QCoro::Task<QJsonValue> addMembers(qint64 chatId, QList<qint64> userIds);
  QCoro::Task<QJsonValue> leave(qint64 chatId, qint64 userId);
  QCoro::Task<QJsonValue> deleteChat(qint64 chatId);
  QCoro::Task<QJsonValue> clearHistory(qint64 chatId);
  QCoro::Task<QJsonValue> typing(qint64 chatId);
  QCoro::Task<QJsonValue> markRead(qint64 chatId, qint64 messageId);
  // Newest first.
  QCoro::Task<QList<Message>> messages(qint64 chatId, int limit, std::optional<qint64> before = std::nullopt);
  QCoro::Task<Message> send(qint64 chatId, SendOptions options);
  QCoro::Task<Message> edit(qint64 messageId, QString text);
  QCoro::Task<Message> react(qint64 messageId, QString emoji);
  QCoro::Task<QJsonValue> deleteMessage(qint64 messageId);
  QCoro::Task<QJsonValue> hideMessage(qint64 messageId);
  QCoro::Task<QList<Message>> search(QString query, std::optional<qint64> chatId = std::nullopt);
  QCoro::Task<QJsonArray> scheduledList(qint64 chatId);
  QCoro::Task<QJsonObject> schedule(qint64 chatId, OrderedJson fields, qint64 sendAt);
  QCoro::Task<QJsonValue> reschedule(qint64 scheduledId, qint64 sendAt);
  QCoro::Task<QJsonValue> sendScheduledNow(qint64 scheduledId);
  QCoro::Task<QJsonValue> deleteScheduled(qint64 scheduledId);
  QCoro::Task<QList<QJsonObject>> folders();
  // POST "/folders" for a folder without an id, else PATCH "/folders/<id>".
  QCoro::Task<QJsonValue> saveFolder(OrderedJson folderJson);
  QCoro::Task<QJsonValue> deleteFolder(qint64 folderId);
  QCoro::Task<QList<QJsonObject>> sessions();
  QCoro::Task<QJsonValue> endSession(qint64 sessionId);
  QCoro::Task<QJsonValue> endOtherSessions();
  QCoro::Task<QJsonObject> privacy();
  QCoro::Task<QJsonObject> setPrivacy(std::optional<qint64> awayTtlDays = std::nullopt,
                                      std::optional<OrderedJson> rules = std::nullopt);
  QCoro::Task<QJsonValue> deleteAccount(QString password);
  QCoro::Task<DeviceTicket> deviceTicket();
  QCoro::Task<LoginResult> login(QString login, QString password, QString device,
                                 std::optional<QString> second = std::nullopt);
  QCoro::Task<RegisterResult> registerAccount(QString deviceName, QString deviceId, QString displayName,
                                              QString invite, QString login, QString password);
  QCoro::Task<QJsonValue> logout();
  QCoro::Task<ServerInfo> serverInfo();
  QCoro::Task<UpdatesPage> updates(qint64 since);
  QCoro::Task<QList<CallRecord>> calls();
  QCoro::Task<QJsonObject> startCall(qint64 userId, bool video);
  QCoro::Task<QJsonValue> acceptCall(qint64 callId);
  QCoro::Task<QJsonValue> signalCall(qint64 callId, OrderedJson data);
  QCoro::Task<QJsonValue> endCall(qint64 callId, QString reason = QString());
  QCoro::Task<QList<QJsonObject>> iceServers();
  QCoro::Task<QJsonObject> linkPreview(QString url);

 private:
  // Runs on the decoding thread with a large successful answer that holds no
  // sealed text; true when it took the value, which is then not handed back.
  using Aside = std::function<bool(const QJsonValue&)>;
  // With `received`, the body's bytes are moved there once they decoded.
  QCoro::Task<QJsonValue> _send(QByteArray method, QString path,
                                std::optional<OrderedJson> body = std::nullopt,
                                QByteArray* received = nullptr, Aside aside = {});
  QCoro::Task<QJsonValue> _get(QString path, Aside aside);

  QString _address;
  std::optional<QString> _token;
  HttpClient* _client = nullptr;
};

namespace api {

inline constexpr int kDefaultPort = 8470;
// A transfer fails once no byte has moved either way for this long.
inline constexpr std::chrono::milliseconds kStallLimit{30'000};
// After the answer head, fewer bytes than this in a kStallLimit window fail the transfer too.
inline constexpr qint64 kTrickleFloor = 1024;

// Aborts the reply with AbortReason::Stalled when no byte moves for kStallLimit:
// the limit runs from now and restarts on every upload or download progress. From
// the head on, a window of kStallLimit with fewer than kTrickleFloor bytes fails as well.
void limitStall(QNetworkReply* reply);
// Resumes once at the reply's first finished(); QCoro's own wait can resume twice
// when the reply is aborted while its answer is already queued.
QCoro::Task<> finished(QNetworkReply* reply);

// The value of a JSON text, bare scalars included; nothing when it is not one.
std::optional<QJsonValue> parseJson(const QByteArray& text);
// Fixes glibc's mmap and trim thresholds at their starting values. Left alone,
// each large block freed raises both, and the pages of a parsed large answer stay
// with the process for good. Once per process; later calls do nothing.
void keepHeapSmall();
// Gives the heap's free pages back to the system once the loop is idle again;
// called after a large answer was handled.
void releaseFreedMemory();

// A typed address as scheme, lower-case host, optional port and no trailing "/";
// a bare host gets "http://" and port 8470. Empty when it does not parse.
QString normalizeServer(const QString& text);
// A URL query component: blanks become "+", everything but [A-Za-z0-9-_.!~*'()] is %-encoded.
QString encodeQuery(const QString& text);
// "larkspur://signin?s=<server>&t=<ticket>".
QString signInLink(const QString& server, const QString& ticket);
// The first sign-in link in the text as (server, ticket), when both are present and not empty.
std::optional<std::pair<QString, QString>> parseSignIn(const QString& text);

}  // namespace api

}  // namespace lk
