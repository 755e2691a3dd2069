#pragma once
// The HTTP clients and sockets of the app. Every QNetworkAccessManager and
// QWebSocket comes from here, so the certificate pins apply to all of them.

#include "base/pins.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkReply;
class QWebSocket;

namespace lk {

class Timer;
class HttpSide;

// Why a reply was aborted by us, if it was.
enum class AbortReason { None, ConnectTimeout, HeadTimeout, Closed, Stalled };

// An HTTP client: a QNetworkAccessManager with a connect limit, an idle limit and a
// bad-certificate check, which counts its replies so that it can be closed gently.
// The managers, their connections and the certificate check run on the network
// thread; the replies handed out live on the caller's thread and mirror the real
// ones, so time limits, aborts and reads stay with the caller.
class HttpClient : public QObject {
  Q_OBJECT
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{0};  // 0: no limit of ours
    std::chrono::milliseconds idleTimeout{0};     // 0: Qt's own
    CertificateCheck check;                       // asked for refused certificates
    bool followsPins = false;                     // check reads Pins: drop connections when they change
  };

  explicit HttpClient(Options options, QObject* parent = nullptr);
  ~HttpClient() override;

  // Starts a request, or returns nullptr once the client is closed. The caller owns the
  // reply (deleteLater it); its connection stays in use until the reply is destroyed.
  QNetworkReply* send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body = {});
  // The same; `digest` runs on the network thread with the whole answer of a reply that
  // ended without error, and what it gives comes with the reply (pin_io::digested).
  // The answer's bytes then come at its end, in one piece.
  using Digest = std::function<std::shared_ptr<void>(const QByteArray& body, int status)>;
  QNetworkReply* send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                      Digest digest);
  // A POST of a multipart body; the reply takes ownership of `multipart`.
  QNetworkReply* send(const QNetworkRequest& request, QHttpMultiPart* multipart);

  // No new requests; those in flight finish, then the client deletes itself.
  void close();
  // Aborts what is in flight and deletes the client.
  void closeNow();
  bool isClosed() const { return _closed; }
  int inFlight() const { return _live; }

 private:
  struct Manager {
    int id = 0;  // of the manager on the network thread
    int live = 0;
  };

  // Made on the first request, with the network thread if that is not running yet.
  HttpSide* side();
  int current();
  QNetworkReply* start(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                       QHttpMultiPart* multipart, Digest digest);
  QNetworkReply* track(QNetworkReply* reply, int manager);
  void released(int manager);
  // A closed client whose last reply went.
  void ended();
  void onIdle();

  Options _options;
  HttpSide* _side = nullptr;       // on the network thread; none before the first request
  std::vector<Manager> _managers;  // the last one takes new requests; earlier ones drain
  int _nextManager = 0;
  QList<QPointer<QNetworkReply>> _replies;
  quint64 _pinGeneration = 0;
  int _live = 0;
  bool _closed = false;
  Timer* _idle = nullptr;
  qint64 _idleSince = 0;  // when the last reply in flight went
};

namespace pin_io {

inline constexpr std::chrono::milliseconds kApiConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kApiIdleTimeout{55'000};
inline constexpr std::chrono::milliseconds kPinnedConnectTimeout{10'000};

// The client of an Api: the override's check, 15 s to connect, 55 s idle.
HttpClient* apiClient();
// Closes a client from apiClient gently (requests in flight finish); any other at once.
void retireClient(HttpClient* client);
// A client for one machine whose certificate has this lower-case fingerprint, on any host.
HttpClient* pinnedClient(const QString& fingerprint, QObject* parent = nullptr);

// A bare manager and a socket with the override's check, for everything else.
QNetworkAccessManager* networkManager(QObject* parent = nullptr);
QWebSocket* webSocket(QObject* parent = nullptr);
// A socket whose refused certificates go to check, which may run on any thread.
QWebSocket* webSocket(QObject* parent, CertificateCheck check);

// Accepts the reply's refused certificate when check says so.
void guard(QNetworkReply* reply, const CertificateCheck& check);

// Time limits of a reply on the process clock. All of one reply share one timer,
// armed for the earliest end; the reply's reports only note the time.
// ConnectTimeout unless the request is out within `limit` (requestSent, the head,
// or an upload's first bytes), or out on the network thread when the limit ends.
void limitConnect(QNetworkReply* reply, std::chrono::milliseconds limit);
// HeadTimeout unless the answer's head comes within `limit`.
void limitHead(QNetworkReply* reply, std::chrono::milliseconds limit);
// Stalled once no byte moves for `window` (from now on, each upload or download
// progress and the head restarting it); and, from the head on, when a window of
// that length brings fewer than `floor` bytes.
void limitStall(QNetworkReply* reply, std::chrono::milliseconds window, qint64 floor);

// Aborts the reply, remembering why.
void abortWith(QNetworkReply* reply, AbortReason reason);
AbortReason abortReason(const QNetworkReply* reply);

// What the digest given to HttpClient::send made of the reply's answer; null when none ran.
std::shared_ptr<void> digested(const QNetworkReply* reply);
// Whether the network thread has sent the request of a reply from HttpClient::send,
// whether requestSent has reached the reply's thread yet or not.
bool requestOut(const QNetworkReply* reply);

}  // namespace pin_io

}  // namespace lk
