#include "base/pin_io.h"

#include "base/clock.h"
#include "base/net_thread.h"

#include <QCoreApplication>
#include <QHttpMultiPart>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace lk {

namespace {

constexpr int kHttpsPort = 443;
constexpr char kAbortProperty[] = "lk_abort_reason";
// Set on replies that carry their own certificate check.
constexpr char kGuardedProperty[] = "lk_guarded";

// The attributes a mirrored reply carries over.
constexpr QNetworkRequest::Attribute kMirrored[] = {
    QNetworkRequest::HttpStatusCodeAttribute,        QNetworkRequest::HttpReasonPhraseAttribute,
    QNetworkRequest::RedirectionTargetAttribute,     QNetworkRequest::ConnectionEncryptedAttribute,
    QNetworkRequest::SourceIsFromCacheAttribute,     QNetworkRequest::HttpPipeliningWasUsedAttribute,
    QNetworkRequest::Http2WasUsedAttribute,          QNetworkRequest::OriginalContentLengthAttribute,
};

// Clients made by apiClient, which retire gently.
QSet<const HttpClient*>& apiClients() {
  static QSet<const HttpClient*> set;
  return set;
}

// Calls to the network thread go through here: once that thread has finished,
// its objects are gone and nothing more is posted.
QMutex gGate;
QThread* gOpenThread = nullptr;  // the network thread while it takes calls

QThread* openNetThread() {
  QThread* thread = netThread();
  QMutexLocker lock(&gGate);
  if (gOpenThread != thread) {
    gOpenThread = thread;
    // Runs on that thread as it ends, before its deferred deletions.
    QObject::connect(
        thread, &QThread::finished, thread,
        [thread] {
          QMutexLocker closing(&gGate);
          if (gOpenThread == thread) gOpenThread = nullptr;
        },
        Qt::DirectConnection);
  }
  return thread;
}

template <typename Fn>
void toNet(QObject* target, Fn fn) {
  QMutexLocker lock(&gGate);
  if (gOpenThread) QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

// What the real reply did since the caller's thread last heard.
struct Batch {
  bool requestSent = false;
  QList<std::pair<qint64, qint64>> uploads;  // each as told: Qt may end with (0, 0)
  QList<QUrl> redirects;
  bool metaChanged = false;
  bool snapshot = false;  // headers and attributes below
  QList<QNetworkReply::RawHeaderPair> headers;
  QList<std::pair<QNetworkRequest::Attribute, QVariant>> attributes;
  QByteArray data;
  std::optional<std::pair<qint64, qint64>> download;
  bool finished = false;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString errorText;
  std::shared_ptr<void> digested;
};

class MirrorReply;

// The time limits of one reply, its child: one clock timer, armed for the earliest
// end. A move of the reply only pushes the stall limit's end, which the timer
// finds when it ends and waits out; a limit the reply is done with arms the timer
// for the next one, so that what is pending is what can still end it. A reply
// of ours tells it of its reports itself, and it moves the timer on once per
// batch of them; another reply does through its signals, each at once.
class ReplyLimits final : public QObject {
 public:
  static ReplyLimits* of(QNetworkReply* reply) {
    for (QObject* child : reply->children()) {
      if (auto* limits = dynamic_cast<ReplyLimits*>(child)) return limits;
    }
    return new ReplyLimits(reply);
  }

  ~ReplyLimits() override { disarm(); }

  void limitConnect(qint64 ms) {
    _connectEnd = clock::now() + ms;
    arm();
  }
  void limitHead(qint64 ms) {
    _headEnd = clock::now() + ms;
    arm();
  }
  void limitStall(qint64 window, qint64 floor) {
    _window = window;
    _floor = floor;
    _stallEnd = clock::now() + window;
    arm();
  }

  // The reply's reports.
  void requestSent() { clear({&_connectEnd}); }
  void uploaded(qint64 sent) {
    moved();
    if (sent > 0) clear({&_connectEnd});
  }
  void head() {
    moved();
    if (_window > 0 && _floorEnd == kOff) {
      _atWindow = _received;
      _floorEnd = clock::now() + _window;
    }
    clear({&_connectEnd, &_headEnd});
  }
  void downloaded(qint64 received) {
    _received = received;
    moved();
  }
  void ended() {
    _connectEnd = _headEnd = _stallEnd = _floorEnd = kOff;
    _moveOn = false;
    disarm();
  }
  // After a batch of reports: the timer moves on if a limit it was armed for ended.
  void settle() {
    if (std::exchange(_moveOn, false)) arm();
  }

 private:
  static constexpr qint64 kOff = std::numeric_limits<qint64>::max();

  explicit ReplyLimits(QNetworkReply* reply);

  void moved() {
    if (_stallEnd != kOff) _stallEnd = clock::now() + _window;
  }

  // Ends limits; the timer moves on when it was armed for one of them.
  void clear(std::initializer_list<qint64*> ends) {
    bool armedFor = false;
    for (qint64* end : ends) {
      if (*end != kOff && *end == _armedAt) armedFor = true;
      *end = kOff;
    }
    if (!armedFor) return;
    if (_batched) {
      _moveOn = true;
    } else {
      arm();
    }
  }

  qint64 earliest() const { return std::min({_connectEnd, _headEnd, _stallEnd, _floorEnd}); }

  // For the earliest end, unless armed for it already.
  void arm() {
    const qint64 at = earliest();
    if (_timer && at == _armedAt) return;
    disarm();
    if (at == kOff) return;
    _armedAt = at;
    // A timer left on a clock that was replaced meanwhile finds its turn gone.
    _timer = clock::current().schedule(at - clock::now(), nullptr,
                                       [self = QPointer<ReplyLimits>(this), turn = ++_turn] {
                                         if (!self || self->_turn != turn) return;
                                         self->_timer = 0;
                                         self->_armedAt = kOff;
                                         self->expired();
                                       });
  }

  void disarm() {
    ++_turn;
    if (_timer) clock::current().cancel(std::exchange(_timer, 0));
    _armedAt = kOff;
  }

  void expired() {
    if (_reply->isFinished()) return;
    const qint64 now = clock::now();
    AbortReason reason = AbortReason::None;
    if (_connectEnd <= now) {
      _connectEnd = kOff;
      // Out already, though not yet told here.
      if (!pin_io::requestOut(_reply)) reason = AbortReason::ConnectTimeout;
    }
    if (reason == AbortReason::None && _headEnd <= now) reason = AbortReason::HeadTimeout;
    if (reason == AbortReason::None && _stallEnd <= now) reason = AbortReason::Stalled;
    if (reason == AbortReason::None && _floorEnd <= now) {
      if (_received - _atWindow < _floor) {
        reason = AbortReason::Stalled;
      } else {
        _atWindow = _received;
        _floorEnd = now + _window;
      }
    }
    if (reason != AbortReason::None) {
      // Deletes this with the limits it held when a listener drops the reply.
      pin_io::abortWith(_reply, reason);
      return;
    }
    arm();
  }

  QNetworkReply* _reply;
  bool _batched = false;  // the reply tells its reports and settles after each batch
  bool _moveOn = false;   // settling arms the timer anew
  Clock::TimerId _timer = 0;
  quint64 _turn = 0;
  qint64 _armedAt = kOff;
  qint64 _connectEnd = kOff;
  qint64 _headEnd = kOff;
  qint64 _stallEnd = kOff;
  qint64 _floorEnd = kOff;
  qint64 _window = 0;
  qint64 _floor = 0;
  qint64 _received = 0;
  qint64 _atWindow = 0;  // received when the floor's window began
};

// One request between the two threads.
struct Link {
  QNetworkReply* real = nullptr;  // network thread only
  QObject* watch = nullptr;       // network thread only: the context of the reports
  HttpClient::Digest digest;      // network thread only once started
  QByteArray held;                // network thread only: the answer kept for the digest
  MirrorReply* mirror = nullptr;  // caller's thread only
  std::atomic<bool> out{false};  // the request went out, heard on the caller's thread or not yet
  QMutex mutex;
  Batch pending;
  // Where the next call to the caller's thread stands.
  enum class Due { none, later, soon, posted };
  Due due = Due::none;

  // How a report reaches the caller's thread.
  enum class Tell {
    later,  // within kSentGrace, with the answer if that comes first
    soon,   // after what else the network thread has queued now, in the same call
    now,    // the last report: nothing more comes to wait for
  };
  // On the network thread: adds to what the caller's thread hears next, in one call.
  template <typename Fill>
  void tell(const std::shared_ptr<Link>& self, Fill fill, Tell how);
  // On the network thread: the call to the caller's thread goes, if one is due.
  void flush(const std::shared_ptr<Link>& self);
  void post(const std::shared_ptr<Link>& self);
  void deliver();
};

void snapshot(QNetworkReply* real, Batch& batch) {
  batch.snapshot = true;
  batch.headers = real->rawHeaderPairs();
  batch.attributes.clear();
  for (const auto attribute : kMirrored) {
    QVariant value = real->attribute(attribute);
    if (value.isValid()) batch.attributes.append({attribute, std::move(value)});
  }
}

QNetworkAccessManager::Operation operationOf(const QByteArray& verb, bool multipart) {
  if (multipart || verb == "POST") return QNetworkAccessManager::PostOperation;
  if (verb == "GET") return QNetworkAccessManager::GetOperation;
  if (verb == "PUT") return QNetworkAccessManager::PutOperation;
  if (verb == "DELETE") return QNetworkAccessManager::DeleteOperation;
  if (verb == "HEAD") return QNetworkAccessManager::HeadOperation;
  return QNetworkAccessManager::CustomOperation;
}

// The reply a caller holds: it replays on the caller's thread what the real reply on
// the network thread reports. An abort ends it at once, as Qt's own replies do.
class MirrorReply final : public QNetworkReply {
 public:
  MirrorReply(std::shared_ptr<Link> link, QObject* side, const QNetworkRequest& request,
              QNetworkAccessManager::Operation operation, QObject* parent)
      : QNetworkReply(parent), _link(std::move(link)), _side(side) {
    _link->mirror = this;
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }

  ~MirrorReply() override {
    _link->mirror = nullptr;
    // The real reply that reported its end goes by itself on the network thread.
    if (_realEnded) return;
    // Else it goes too, and with it its use of the connection.
    toNet(_side, [link = _link] {
      if (QNetworkReply* real = std::exchange(link->real, nullptr)) {
        delete std::exchange(link->watch, nullptr);
        delete real;
      }
    });
  }

  void abort() override { stop(false); }
  void close() override { stop(true); }
  // The certificate check runs on the network thread, where the handshake is.
  void ignoreSslErrors() override {}
  qint64 bytesAvailable() const override {
    return qint64(_buffer.size()) - _offset + QNetworkReply::bytesAvailable();
  }

  void apply(Batch batch) {
    if (isFinished()) return;
    const QPointer<MirrorReply> alive(this);
    // A slot may abort or delete the reply: stop as soon as one did.
    const auto ended = [&] { return !alive || isFinished(); };
    for (const QUrl& url : batch.redirects) {
      setUrl(url);
      emit redirected(url);
      if (ended()) return;
    }
    if (batch.requestSent) {
      if (_limits) _limits->requestSent();
      emit requestSent();
      if (ended()) return;
    }
    for (const auto& [sent, total] : batch.uploads) {
      if (_limits) _limits->uploaded(sent);
      emit uploadProgress(sent, total);
      if (ended()) return;
    }
    if (batch.snapshot) {
      for (const auto& [name, value] : batch.headers) setRawHeader(name, value);
      for (const auto& [attribute, value] : batch.attributes) setAttribute(attribute, value);
    }
    if (batch.metaChanged) {
      if (_limits) _limits->head();
      emit metaDataChanged();
      if (ended()) return;
    }
    if (!batch.data.isEmpty()) {
      if (_buffer.isEmpty()) {
        _buffer = std::move(batch.data);
        _offset = 0;
      } else {
        _buffer.append(batch.data);
      }
      emit readyRead();
      if (ended()) return;
    }
    if (batch.download) {
      if (_limits) _limits->downloaded(batch.download->first);
      emit downloadProgress(batch.download->first, batch.download->second);
      if (ended()) return;
    }
    if (batch.finished) {
      _realEnded = true;
      _digested = std::move(batch.digested);
      finish(batch.error, batch.errorText);
      return;
    }
    if (_limits) _limits->settle();
  }

  // Told of the reports before the reply's listeners, as the first of them.
  void setLimits(ReplyLimits* limits) { _limits = limits; }

  const std::shared_ptr<void>& digested() const { return _digested; }
  bool requestOut() const { return _link->out; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    const qint64 left = qint64(_buffer.size()) - _offset;
    if (left <= 0) return isFinished() ? -1 : 0;
    const qint64 n = std::min(maxSize, left);
    std::memcpy(data, _buffer.constData() + _offset, size_t(n));
    _offset += n;
    if (_offset == _buffer.size()) {
      _buffer.clear();
      _offset = 0;
    }
    return n;
  }

 private:
  void stop(bool closing) {
    if (isFinished()) return;
    toNet(_side, [link = _link, closing] {
      if (!link->real) return;
      // Whatever it still reports would come too late.
      delete std::exchange(link->watch, nullptr);
      if (closing) {
        link->real->close();
      } else {
        link->real->abort();
      }
    });
    QNetworkReply::close();
    _buffer.clear();
    _offset = 0;
    finish(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
  }

  void finish(NetworkError error, const QString& text) {
    const QPointer<MirrorReply> alive(this);
    setFinished(true);
    if (_limits) _limits->ended();
    if (error != NoError) {
      setError(error, text);
      emit errorOccurred(error);
      if (!alive) return;
    }
    emit readChannelFinished();
    if (!alive) return;
    emit finished();
  }

  std::shared_ptr<Link> _link;
  QObject* _side;
  ReplyLimits* _limits = nullptr;  // a child, gone after this
  std::shared_ptr<void> _digested;
  bool _realEnded = false;  // told its end: the network thread lets go of it
  QByteArray _buffer;
  qint64 _offset = 0;
};

ReplyLimits::ReplyLimits(QNetworkReply* reply) : QObject(reply), _reply(reply) {
  if (auto* mirror = dynamic_cast<MirrorReply*>(reply)) {
    _batched = true;
    mirror->setLimits(this);
    return;
  }
  connect(reply, &QNetworkReply::requestSent, this, &ReplyLimits::requestSent);
  connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) { uploaded(sent); });
  connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyLimits::head);
  connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) { downloaded(received); });
  connect(reply, &QNetworkReply::finished, this, &ReplyLimits::ended);
}

// The request's going out matters here only to the connect limit, which asks
// the link itself when it ends (pin_io::requestOut): the report waits this long
// for the answer, so that both come in one call.
constexpr int kSentGrace = 50;  // ms

template <typename Fill>
void Link::tell(const std::shared_ptr<Link>& self, Fill fill, Tell how) {
  QMutexLocker lock(&mutex);
  fill(pending);
  if (due == Due::posted || due == Due::soon) return;
  if (how == Tell::now || !watch) {
    post(self);
    return;
  }
  if (how == Tell::later) {
    if (due == Due::later) return;
    due = Due::later;
    QTimer::singleShot(kSentGrace, watch, [self] { self->flush(self); });
    return;
  }
  // The reply's reports from the same read are queued here already (the head,
  // the data, the end): they go with this one, in one wake-up of that thread.
  due = Due::soon;
  QMetaObject::invokeMethod(watch, [self] { self->flush(self); }, Qt::QueuedConnection);
}

void Link::flush(const std::shared_ptr<Link>& self) {
  QMutexLocker lock(&mutex);
  if (due == Due::later || due == Due::soon) post(self);
}

// With the mutex held.
void Link::post(const std::shared_ptr<Link>& self) {
  due = Due::posted;
  // The application object outlives the network thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [self] { self->deliver(); }, Qt::QueuedConnection);
}

// At exit() the network thread stops before the globals Qt Network made for the
// first answer go, when the application object is a static that would go later.
void stopAtExit() {
  QThread* thread = nullptr;
  {
    QMutexLocker lock(&gGate);
    thread = gOpenThread;
  }
  if (!thread) return;
  thread->quit();
  thread->wait();
}

void Link::deliver() {
  Batch batch;
  {
    QMutexLocker lock(&mutex);
    batch = std::move(pending);
    pending = Batch();
    due = Due::none;
  }
  if (batch.finished) {
    static const bool registered = std::atexit(stopAtExit) == 0;
    (void)registered;
  }
  if (mirror) mirror->apply(std::move(batch));
}

}  // namespace

// The managers of one HttpClient, on the network thread.
class HttpSide : public QObject {
 public:
  explicit HttpSide(CertificateCheck check) : _check(std::move(check)) {}

  void start(int id, const std::shared_ptr<Link>& link, const QNetworkRequest& request, const QByteArray& verb,
             const QByteArray& body, QHttpMultiPart* multipart, HttpClient::Digest digest) {
    link->digest = std::move(digest);
    QNetworkAccessManager* manager = managerOf(id);
    QNetworkReply* real = nullptr;
    if (multipart) {
      real = manager->post(request, multipart);
      multipart->setParent(real);
    } else if (body.isEmpty()) {
      real = manager->sendCustomRequest(request, verb, static_cast<QIODevice*>(nullptr));
    } else {
      real = manager->sendCustomRequest(request, verb, body);
    }
    link->real = real;
    auto* watch = new QObject(real);
    link->watch = watch;
    pin_io::guard(real, _check);
    const std::weak_ptr<Link> weak = link;
    // Each report is handed on while the caller still holds the reply.
    const auto tell = [weak](auto fill, Link::Tell how = Link::Tell::soon) {
      if (const auto held = weak.lock()) held->tell(held, fill, how);
    };
    connect(real, &QNetworkReply::requestSent, watch, [tell, weak] {
      if (const auto link = weak.lock()) link->out = true;
      tell([](Batch& b) { b.requestSent = true; }, Link::Tell::later);
    });
    connect(real, &QNetworkReply::uploadProgress, watch, [tell](qint64 sent, qint64 total) {
      tell([sent, total](Batch& b) { b.uploads.append({sent, total}); });
    });
    connect(real, &QNetworkReply::redirected, watch, [tell](const QUrl& url) {
      tell([url](Batch& b) { b.redirects.append(url); });
    });
    connect(real, &QNetworkReply::metaDataChanged, watch, [tell, real] {
      tell([real](Batch& b) {
        b.metaChanged = true;
        snapshot(real, b);
      });
    });
    connect(real, &QNetworkReply::readyRead, watch, [tell, real, weak] {
      QByteArray data = real->readAll();
      const auto link = weak.lock();
      if (link && link->digest) {
        // Kept whole for the digest; the progress still tells that bytes move.
        link->held.append(data);
        return;
      }
      tell([&data](Batch& b) {
        if (b.data.isEmpty()) {
          b.data = std::move(data);
        } else {
          b.data.append(data);
        }
      });
    });
    connect(real, &QNetworkReply::downloadProgress, watch, [tell](qint64 received, qint64 total) {
      tell([received, total](Batch& b) { b.download = {received, total}; });
    });
    connect(real, &QNetworkReply::finished, watch, [tell, real, weak] {
      QByteArray rest = real->readAll();
      std::shared_ptr<void> digested;
      const auto link = weak.lock();
      if (link && link->digest) {
        if (!link->held.isEmpty()) {
          link->held.append(rest);
          rest = std::exchange(link->held, QByteArray());
        }
        if (real->error() == QNetworkReply::NoError) {
          try {
            digested = link->digest(rest, real->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
          } catch (...) {
            digested.reset();  // the caller reads the bytes itself
          }
        }
        link->digest = nullptr;
      }
      tell(
          [&](Batch& b) {
            b.digested = std::move(digested);
            b.data.append(rest);
            snapshot(real, b);
            b.finished = true;
            b.error = real->error();
            b.errorText = real->errorString();
          },
          Link::Tell::now);
      // Nothing more comes from it: it goes here, after this report, and the
      // caller's reply need not send for it.
      if (link && link->real == real) {
        link->real = nullptr;
        link->watch = nullptr;  // goes with it
      }
      real->deleteLater();
    });
  }

  void clear(int id) {
    if (const auto it = _managers.find(id); it != _managers.end()) it->second->clearConnectionCache();
  }

  void drop(int id) {
    if (const auto it = _managers.find(id); it != _managers.end()) {
      it->second->deleteLater();
      _managers.erase(it);
    }
  }

 private:
  QNetworkAccessManager* managerOf(int id) {
    QNetworkAccessManager*& manager = _managers[id];
    if (!manager) manager = new QNetworkAccessManager(this);
    return manager;
  }

  CertificateCheck _check;
  std::map<int, QNetworkAccessManager*> _managers;
};

HttpClient::HttpClient(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _pinGeneration(Pins::generation()) {
  _managers.push_back({_nextManager++, 0});
  if (_options.idleTimeout.count() > 0) {
    _idle = new Timer(this);
    _idle->setSingleShot(true);
    connect(_idle, &Timer::timeout, this, &HttpClient::onIdle);
  }
}

HttpClient::~HttpClient() {
  _closed = true;
  apiClients().remove(this);
  // Whoever waits on a reply hears that it ended before the managers go.
  const auto replies = _replies;
  for (const auto& reply : replies) {
    if (reply && reply->isRunning()) pin_io::abortWith(reply, AbortReason::Closed);
  }
  // The replies' own calls to the side go first.
  for (const auto& reply : replies) {
    if (!reply || reply->parent() != this) continue;
    QObject::disconnect(reply, nullptr, this, nullptr);
    delete reply.data();
  }
  if (_side) toNet(_side, [side = _side] { delete side; });
}

HttpSide* HttpClient::side() {
  if (_side) return _side;
  QThread* thread = openNetThread();
  _side = new HttpSide(_options.check);
  _side->moveToThread(thread);
  // Goes with the thread when that ends first.
  connect(thread, &QThread::finished, _side, &QObject::deleteLater);
  return _side;
}

int HttpClient::current() {
  if (_options.followsPins && _pinGeneration != Pins::generation()) {
    // A reused connection skips the certificate check: start on fresh connections.
    _pinGeneration = Pins::generation();
    auto& last = _managers.back();
    if (last.live == 0) {
      // Without a side yet there is no connection to drop.
      if (_side) toNet(_side, [side = _side, id = last.id] { side->clear(id); });
    } else {
      // Clearing would stall requests in flight; those drain on the old manager.
      _managers.push_back({_nextManager++, 0});
    }
  }
  return _managers.back().id;
}

QNetworkReply* HttpClient::start(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                                 QHttpMultiPart* multipart, Digest digest) {
  const int manager = current();
  side();
  auto link = std::make_shared<Link>();
  auto* reply = new MirrorReply(link, _side, request, operationOf(verb, multipart != nullptr), this);
  // Deleted with the call when that never runs; else the reply there takes it.
  struct Parts {
    QHttpMultiPart* parts = nullptr;
    ~Parts() { delete parts; }
  };
  auto owned = std::make_shared<Parts>();
  owned->parts = multipart;
  toNet(_side, [side = _side, manager, link, request, verb, body, owned, digest = std::move(digest)]() mutable {
    side->start(manager, link, request, verb, body, std::exchange(owned->parts, nullptr), std::move(digest));
  });
  return track(reply, manager);
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, const QByteArray& verb,
                                const QByteArray& body) {
  return send(request, verb, body, Digest());
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                                Digest digest) {
  if (_closed) return nullptr;
  return start(request, verb, body, nullptr, std::move(digest));
}

QNetworkReply* HttpClient::send(const QNetworkRequest& request, QHttpMultiPart* multipart) {
  if (_closed) {
    delete multipart;
    return nullptr;
  }
  // Read by the manager, on its thread; the reply there takes it.
  multipart->moveToThread(side()->thread());
  return start(request, "POST", {}, multipart, Digest());
}

QNetworkReply* HttpClient::track(QNetworkReply* reply, int manager) {
  ++_live;
  for (auto& m : _managers) {
    if (m.id == manager) ++m.live;
  }
  _replies.removeAll(nullptr);
  _replies.append(reply);

  // Ends once the request is out; an upload is connected when its first bytes leave.
  if (_options.connectTimeout.count() > 0) pin_io::limitConnect(reply, _options.connectTimeout);
  connect(reply, &QObject::destroyed, this, [this, manager] { released(manager); });
  return reply;
}

void HttpClient::released(int manager) {
  --_live;
  const auto it = std::find_if(_managers.begin(), _managers.end(),
                               [manager](const Manager& m) { return m.id == manager; });
  if (it != _managers.end()) {
    --it->live;
    // A drained manager that no longer takes requests goes.
    if (it->live == 0 && std::next(it) != _managers.end()) {
      toNet(_side, [side = _side, manager] { side->drop(manager); });
      _managers.erase(it);
    }
  }
  if (_live > 0) return;
  if (_closed) {
    ended();
  } else if (_idle) {
    // Armed once; ending early, it waits out what is left since the last reply went.
    _idleSince = clock::now();
    if (!_idle->isActive()) _idle->start(_options.idleTimeout);
  }
}

void HttpClient::ended() { deleteLater(); }

void HttpClient::onIdle() {
  // Busy again: the last reply to go arms the timer anew.
  if (_live > 0) return;
  const qint64 left = _idleSince + _options.idleTimeout.count() - clock::now();
  if (left > 0) {
    _idle->start(left);
    return;
  }
  toNet(_side, [side = _side, id = _managers.back().id] { side->clear(id); });
}

void HttpClient::close() {
  if (_closed) return;
  _closed = true;
  if (_idle) _idle->stop();
  if (_live == 0) ended();
}

void HttpClient::closeNow() {
  _closed = true;
  if (_idle) _idle->stop();
  const auto replies = _replies;
  for (const auto& reply : replies) {
    if (reply && reply->isRunning()) pin_io::abortWith(reply, AbortReason::Closed);
  }
  deleteLater();
}

namespace pin_io {

HttpClient* apiClient() {
  auto* client = new HttpClient({.connectTimeout = kApiConnectTimeout,
                                 .idleTimeout = kApiIdleTimeout,
                                 .check = PinningOverrides::createHttpClient(),
                                 .followsPins = true});
  apiClients().insert(client);
  return client;
}

void retireClient(HttpClient* client) {
  if (!client) return;
  if (apiClients().contains(client)) {
    client->close();
  } else {
    client->closeNow();
  }
}

HttpClient* pinnedClient(const QString& fingerprint, QObject* parent) {
  auto check = [fingerprint](const QSslCertificate& certificate, const QString&, int) {
    return !certificate.isNull() && Pins::fingerprintOf(certificate) == fingerprint;
  };
  return new HttpClient({.connectTimeout = kPinnedConnectTimeout, .check = check}, parent);
}

QNetworkAccessManager* networkManager(QObject* parent) {
  auto* manager = new QNetworkAccessManager(parent);
  if (auto check = PinningOverrides::createHttpClient()) {
    // Replies from an HttpClient carry their own check; the manager checks the others.
    QObject::connect(
        manager, &QNetworkAccessManager::sslErrors, manager,
        [check](QNetworkReply* reply, const QList<QSslError>& errors) {
          if (reply->property(kGuardedProperty).toBool()) return;
          const QUrl url = reply->url();
          if (check(reply->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
            reply->ignoreSslErrors(errors);
          }
        });
  }
  return manager;
}

QWebSocket* webSocket(QObject* parent) {
  return webSocket(parent, PinningOverrides::createHttpClient());
}

QWebSocket* webSocket(QObject* parent, CertificateCheck check) {
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent);
  if (check) {
    QObject::connect(socket, &QWebSocket::sslErrors, socket, [socket, check](const QList<QSslError>& errors) {
      const QUrl url = socket->requestUrl();
      if (check(socket->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
        socket->ignoreSslErrors(errors);
      }
    });
  }
  return socket;
}

void guard(QNetworkReply* reply, const CertificateCheck& check) {
  reply->setProperty(kGuardedProperty, true);
  if (!check) return;
  QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, check](const QList<QSslError>& errors) {
    const QUrl url = reply->url();
    if (check(reply->sslConfiguration().peerCertificate(), url.host(), url.port(kHttpsPort))) {
      reply->ignoreSslErrors(errors);
    }
  });
}

void limitConnect(QNetworkReply* reply, std::chrono::milliseconds limit) {
  if (!reply->isFinished()) ReplyLimits::of(reply)->limitConnect(limit.count());
}

void limitHead(QNetworkReply* reply, std::chrono::milliseconds limit) {
  if (!reply->isFinished()) ReplyLimits::of(reply)->limitHead(limit.count());
}

void limitStall(QNetworkReply* reply, std::chrono::milliseconds window, qint64 floor) {
  if (!reply->isFinished()) ReplyLimits::of(reply)->limitStall(window.count(), floor);
}

void abortWith(QNetworkReply* reply, AbortReason reason) {
  reply->setProperty(kAbortProperty, int(reason));
  reply->abort();
}

AbortReason abortReason(const QNetworkReply* reply) {
  return AbortReason(reply->property(kAbortProperty).toInt());
}

std::shared_ptr<void> digested(const QNetworkReply* reply) {
  const auto* mirror = dynamic_cast<const MirrorReply*>(reply);
  return mirror ? mirror->digested() : nullptr;
}

bool requestOut(const QNetworkReply* reply) {
  const auto* mirror = dynamic_cast<const MirrorReply*>(reply);
  return mirror && mirror->requestOut();
}

}  // namespace pin_io

}  // namespace lk
