// The HTTP client's managers run on the network thread while its callers, their
// time limits and their replies stay on this one.
#include "core/api_support.h"

#include <QDeadlineTimer>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>

#include "base/clock.h"
#include "base/net_thread.h"
#include "base/pin_io.h"
#include "base/pins.h"
#include "common/scoped_clock.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Response;
using test::run;

namespace {

// What one reply told its caller, in order.
struct Heard {
  QStringList order;
  QByteArray body;
  int finished = 0;
};

void listen(QNetworkReply* reply, Heard& heard, QObject* context) {
  QObject::connect(reply, &QNetworkReply::metaDataChanged, context, [&heard] { heard.order << "meta"; });
  QObject::connect(reply, &QNetworkReply::readyRead, context, [&heard, reply] {
    if (heard.order.isEmpty() || heard.order.last() != "data") heard.order << "data";
    heard.body += reply->readAll();
  });
  QObject::connect(reply, &QNetworkReply::finished, context, [&heard, reply] {
    heard.order << "finished";
    if (reply->isOpen()) heard.body += reply->readAll();
    ++heard.finished;
  });
}

}  // namespace

TEST(NetThread, IsOneRunningThreadBesidesThisOne) {
  QThread* thread = netThread();
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(netThread(), thread);
  EXPECT_TRUE(thread->isRunning());
  EXPECT_NE(thread, QThread::currentThread());
}

// A limit on the app's clock ends the reply at once, here, and the abort reaches
// the connection on the network thread; the reply ends once.
TEST(HttpThread, ALimitOnTheAppClockAbortsARequestTheNetworkThreadHolds) {
  struct Case {
    const char* name;
    QString scheme;  // https: the handshake never ends; http: the head never comes
    AbortReason reason;
    std::chrono::milliseconds limit;
    bool closes;  // the aborted request's connection is closed
  };
  const Case cases[] = {
      {"connect limit", "https", AbortReason::ConnectTimeout, 15s, false},
      {"head limit", "http", AbortReason::HeadTimeout, 20s, true},
      {"stall limit", "http", AbortReason::Stalled, api::kStallLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedClock clk;
    test::SilentServer server;
    HttpClient client({.connectTimeout = 15s});
    const QUrl url(QStringLiteral("%1://127.0.0.1:%2/x").arg(c.scheme).arg(server.port()));
    QNetworkReply* reply = client.send(QNetworkRequest(url), "GET");
    ASSERT_NE(reply, nullptr);
    if (c.reason == AbortReason::Stalled) api::limitStall(reply);
    if (c.reason == AbortReason::HeadTimeout) pin_io::limitHead(reply, c.limit);
    QObject context;
    Heard heard;
    listen(reply, heard, &context);
    ASSERT_TRUE(test::waitUntil([&] { return server.accepted() == 1; }));
    if (c.reason != AbortReason::ConnectTimeout) {
      // The request is out once the network thread says so: the reply's one
      // timer moves from the connect limit on to the one left.
      ASSERT_TRUE(test::waitUntil(
          [&] { return clk.pending() == 1 && clk.lastDue() == clk.now() + c.limit.count(); }));
    }
    clk.advance(c.limit - 1ms);
    test::processEvents(20ms);
    EXPECT_FALSE(reply->isFinished());
    clk.advance(1ms);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(heard.finished, 1);
    EXPECT_EQ(pin_io::abortReason(reply), c.reason);
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    if (c.closes) {
      EXPECT_TRUE(test::waitUntil([&] { return server.closed() == 1; }));
    }
    test::processEvents(50ms);
    EXPECT_EQ(heard.finished, 1);
    EXPECT_EQ(client.inFlight(), 1);
    delete reply;
    EXPECT_EQ(client.inFlight(), 0);
  }
}

// The connect limit ends on the app's clock with the request already out, its
// report not yet here (it waits a while to come with the answer): the request
// goes on, and the report still comes.
TEST(HttpThread, TheConnectLimitSparesARequestThatIsOutBeforeItsReportComes) {
  test::ScopedClock clk;
  test::SilentServer server;
  HttpClient client({.connectTimeout = 15s});
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port()));
  QNetworkReply* reply = client.send(QNetworkRequest(url), "GET");
  ASSERT_NE(reply, nullptr);
  QObject context;
  int sent = 0;
  QObject::connect(reply, &QNetworkReply::requestSent, &context, [&sent] { ++sent; });
  // Nothing runs here meanwhile: the report cannot have come.
  const QDeadlineTimer deadline(30s);
  while (!pin_io::requestOut(reply) && !deadline.hasExpired())
    QThread::yieldCurrentThread();
  ASSERT_TRUE(pin_io::requestOut(reply));
  ASSERT_EQ(sent, 0);
  clk.advance(15s);
  EXPECT_FALSE(reply->isFinished());
  EXPECT_EQ(pin_io::abortReason(reply), AbortReason::None);
  EXPECT_TRUE(test::waitUntil([&] { return sent == 1; }));
  EXPECT_FALSE(reply->isFinished());
  delete reply;
}

// A caller may drop its reply at any point of the request; nothing reaches it
// afterwards and the client goes on serving.
TEST(HttpThread, ACallerThatDropsItsReplyHearsNothingMore) {
  test::TestServer server;
  server.route("GET", "/api/v1/fast", [](const test::Request&) {
    return Response::json(QJsonObject{{"fast", QString(40'000, QLatin1Char('x'))}});
  });
  std::unique_ptr<HttpClient> client(pin_io::apiClient());
  struct Case {
    const char* name;
    bool deleteLater;
    int logged;  // dropped once the server logged this many of the requests
  };
  const Case cases[] = {
      {"at once", false, 0},
      {"at once, later", true, 0},
      {"with the answer on its way", false, 1},
      {"with the answer on its way, later", true, 1},
  };
  constexpr int kRequests = 8;
  QObject context;
  int heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = int(server.requests("GET", "/api/v1/fast").size());
    QList<QNetworkReply*> replies;
    for (int i = 0; i < kRequests; ++i) {
      QNetworkReply* reply = client->send(QNetworkRequest(server.api("/fast")), "GET");
      QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, [&heard] { ++heard; });
      QObject::connect(reply, &QNetworkReply::readyRead, &context, [&heard] { ++heard; });
      QObject::connect(reply, &QNetworkReply::finished, &context, [&heard] { ++heard; });
      replies << reply;
    }
    if (c.logged > 0) {
      ASSERT_TRUE(test::waitUntil(
          [&] { return server.requests("GET", "/api/v1/fast").size() >= before + c.logged; }));
    }
    heard = 0;  // what came before the drop may come
    for (QNetworkReply* reply : replies) {
      if (c.deleteLater) {
        reply->deleteLater();
      } else {
        delete reply;
      }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(test::waitUntil([&] { return client->inFlight() == 0; }));
    test::processEvents(100ms);
    EXPECT_EQ(heard, 0);
  }
  Heard after;
  QNetworkReply* reply = client->send(QNetworkRequest(server.api("/fast")), "GET");
  listen(reply, after, &context);
  ASSERT_TRUE(test::waitUntil([&] { return after.finished == 1; }));
  EXPECT_EQ(reply->error(), QNetworkReply::NoError);
  EXPECT_EQ(QJsonDocument::fromJson(after.body).object().value("fast").toString().size(), 40'000);
  delete reply;
}

// The network thread lets go of a request once it has ended, the caller's reply
// kept or not; one dropped before its end still goes there, with its connection,
// and its time limits leave the clock.
TEST(HttpThread, ARequestGoesWithItsEndOrWithItsDroppedReply) {
  {
    SCOPED_TRACE("ended, the replies kept");
    test::KeepAliveServer server;
    HttpClient client({});
    QObject context;
    std::vector<std::unique_ptr<QNetworkReply>> kept;
    for (int i = 0; i < 3; ++i) {
      Heard heard;
      kept.emplace_back(client.send(QNetworkRequest(QUrl(server.url() + "/x")), "GET"));
      listen(kept.back().get(), heard, &context);
      ASSERT_TRUE(test::waitUntil([&] { return heard.finished == 1; }));
      EXPECT_EQ(heard.body, "{}");
      EXPECT_EQ(kept.back()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
      EXPECT_EQ(kept.back()->rawHeader("Content-Type"), "application/json");
    }
    // Each went out on the one connection the last left free.
    EXPECT_EQ(server.accepted(), 1);
    kept.clear();
    EXPECT_EQ(client.inFlight(), 0);
  }
  {
    SCOPED_TRACE("dropped with no answer");
    test::ScopedClock clk;
    test::SilentServer server;
    HttpClient client({.connectTimeout = 15s});
    QNetworkReply* reply =
        client.send(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(server.port()))), "GET");
    api::limitStall(reply);
    ASSERT_TRUE(test::waitUntil([&] { return server.accepted() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return pin_io::requestOut(reply); }));
    ASSERT_EQ(clk.pending(), 1);
    delete reply;
    EXPECT_EQ(clk.pending(), 0) << "its time limits go with it";
    EXPECT_TRUE(test::waitUntil([&] { return server.closed() == 1; }));
  }
}

// A pin change sends the next request over a fresh connection; without one the
// connection is kept.
TEST(HttpThread, APinChangeDropsThePooledConnections) {
  test::KeepAliveServer server;
  auto api = std::make_shared<Api>(server.url(), QString("t"));
  run(api->get("/a"));
  run(api->get("/b"));
  EXPECT_EQ(server.accepted(), 1);
  static int changes = 0;  // a new pin on each run
  Pins::set("https://pool-drop.example", QString::number(++changes).rightJustified(64, QLatin1Char('b')));
  run(api->get("/c"));
  EXPECT_EQ(server.accepted(), 2);
  run(api->get("/d"));
  EXPECT_EQ(server.accepted(), 2);
}

// A client drops its pooled connections once no request has been in flight for
// its idle limit; each request's end starts the wait again.
TEST(HttpThread, AnIdleClientDropsItsConnectionsAfterItsIdleLimit) {
  test::ScopedClock clk;
  test::KeepAliveServer server;
  HttpClient client({.idleTimeout = 55s});
  const auto get = [&] {
    std::unique_ptr<QNetworkReply> reply(client.send(QNetworkRequest(QUrl(server.url() + "/x")), "GET"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  };
  get();
  clk.advance(54s);
  get();
  EXPECT_EQ(server.accepted(), 1) << "54 s after the first";
  clk.advance(55s);
  get();
  EXPECT_EQ(server.accepted(), 2) << "109 s after the first, 55 s after the last";
  clk.advance(54s);
  get();
  clk.advance(54s);
  get();
  EXPECT_EQ(server.accepted(), 2) << "108 s after the last drop, 54 s after the last request";
}

// Many calls in flight at once, small and large answers mixed: each caller gets its
// own answer whole, its reply's signals in Qt's order.
TEST(HttpThread, ManyRequestsInFlightEachGetTheirOwnAnswer) {
  test::TestServer server;
  server.route("GET", "/api/v1/echo", [](const test::Request& request) {
    const int n = request.query.queryItemValue("n").toInt();
    const int size = request.query.queryItemValue("size").toInt();
    return Response::json(QJsonObject{{"n", n}, {"pad", QString(size, QLatin1Char('a' + n % 26))}});
  });
  constexpr int kCalls = 60;
  const int sizes[] = {0, 3'000, 20'000, 300'000};
  auto api = std::make_shared<Api>(server.url(), QString("t"));
  struct Outcome {
    int n = -1;
    qsizetype pad = -1;
    QChar fill;
    bool done = false;
  };
  std::vector<Outcome> outcomes(kCalls);
  auto call = [](std::shared_ptr<Api> api, QString path, Outcome* out) -> QCoro::Task<> {
    const QJsonValue value = co_await api->get(path);
    out->n = value.toObject().value("n").toInt();
    const QString pad = value.toObject().value("pad").toString();
    out->pad = pad.size();
    out->fill = pad.isEmpty() ? QChar() : pad.front();
    out->done = true;
  };
  std::vector<QCoro::Task<>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const QString path = QStringLiteral("/echo?n=%1&size=%2").arg(i).arg(sizes[i % 4]);
    calls.push_back(call(api, path, &outcomes[size_t(i)]));
  }
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.done; });
  }));
  for (int i = 0; i < kCalls; ++i) {
    const Outcome& o = outcomes[size_t(i)];
    EXPECT_EQ(o.n, i);
    EXPECT_EQ(o.pad, sizes[i % 4]) << i;
    if (o.pad > 0) {
      EXPECT_EQ(o.fill, QChar('a' + i % 26)) << i;
    }
  }

  // The same through bare replies: metaDataChanged, then the data, then finished.
  std::unique_ptr<HttpClient> client(pin_io::apiClient());
  QObject context;
  std::vector<Heard> heard(kCalls);
  QList<QNetworkReply*> replies;
  for (int i = 0; i < kCalls; ++i) {
    const QUrl url = server.api(QStringLiteral("/echo?n=%1&size=%2").arg(i).arg(sizes[i % 4]));
    QNetworkReply* reply = client->send(QNetworkRequest(url), "GET");
    listen(reply, heard[size_t(i)], &context);
    replies << reply;
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return std::all_of(heard.begin(), heard.end(), [](const Heard& h) { return h.finished == 1; }); }));
  for (int i = 0; i < kCalls; ++i) {
    const Heard& h = heard[size_t(i)];
    EXPECT_EQ(h.order, QStringList({"meta", "data", "finished"})) << i;
    const QJsonObject answer = QJsonDocument::fromJson(h.body).object();
    EXPECT_EQ(answer.value("n").toInt(), i);
    EXPECT_EQ(answer.value("pad").toString().size(), sizes[i % 4]) << i;
    EXPECT_EQ(replies[i]->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(replies[i]->header(QNetworkRequest::ContentTypeHeader).toString().startsWith("application/json"),
              true);
  }
  qDeleteAll(replies);
}

// Run by the test below in a process of its own: requests stay in flight, the
// client outlives the application object.
TEST(HttpThread, QuitChild) {
  if (!qEnvironmentVariableIsSet("LK_QUIT_CHILD")) GTEST_SKIP() << "run by QuitsCleanlyWithRequestsInFlight";
  static test::TestServer* server = new test::TestServer;  // left running as the app is
  server->fault("/api/v1/me", Response::stall());
  static std::shared_ptr<Api> api;  // goes after the application object
  api = std::make_shared<Api>(server->url(), QString("t"));
  static std::vector<QCoro::Task<>> calls;
  auto call = [](std::shared_ptr<Api> a) -> QCoro::Task<> {
    try {
      co_await a->get("/me");
    } catch (...) {
    }
  };
  for (int i = 0; i < 4; ++i) calls.push_back(call(api));
  ASSERT_TRUE(test::waitUntil([&] { return server->stalledCount() == 4; }));
  std::printf("requests in flight\n");
  // Said as the application object goes.
  QThread* thread = netThread();
  QObject::connect(
      thread, &QThread::finished, thread, [] { std::printf("network thread finished\n"); }, Qt::DirectConnection);
  auto* resident = new QObject;
  resident->moveToThread(thread);
  QObject::connect(thread, &QThread::finished, resident, &QObject::deleteLater);
  QObject::connect(
      resident, &QObject::destroyed, resident,
      [thread] {
        if (QThread::currentThread() == thread) std::printf("deleted on the network thread\n");
      },
      Qt::DirectConnection);
  std::fflush(stdout);
}

// Run in a fresh process, where no client has started the network thread yet:
// a client made then, its pins changed and a second client gone before any
// request, still sends what it is asked, each request its own answer.
TEST(HttpThread, FirstRequestChild) {
  const QByteArray first = qgetenv("LK_FIRST_REQUEST");
  if (first.isEmpty()) GTEST_SKIP() << "run by TheFirstRequestsOfAFreshProcessGo";
  test::TestServer server;
  server.route("GET", "/api/v1/echo", [](const test::Request& request) {
    return Response::json(QJsonObject{{"n", request.query.queryItemValue("n").toInt()}});
  });
  server.route("POST", "/api/v1/echo", [](const test::Request& request) {
    return Response::json(QJsonObject{{"posted", QString::fromUtf8(request.body)}});
  });
  HttpClient client({.followsPins = true});
  { HttpClient unused({}); }
  Pins::set("https://first-request.example", QString(64, QLatin1Char('c')));
  std::vector<std::unique_ptr<QNetworkReply>> replies;
  const QUrl url(server.url() + "/api/v1/echo");
  if (first == "multipart") {
    auto* parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"note\""));
    part.setBody("first part");
    parts->append(part);
    replies.emplace_back(client.send(QNetworkRequest(url), parts));
  } else {
    replies.emplace_back(client.send(QNetworkRequest(QUrl(url.toString() + "?n=0")), "GET"));
  }
  for (int n = 1; n <= 3; ++n)
    replies.emplace_back(
        client.send(QNetworkRequest(QUrl(url.toString() + "?n=" + QString::number(n))), "GET"));
  for (const auto& reply : replies)
    ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->isFinished(); });
  }));
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]->error(), QNetworkReply::NoError);
    const QJsonObject answer = QJsonDocument::fromJson(replies[i]->readAll()).object();
    if (i == 0 && first == "multipart") {
      EXPECT_TRUE(answer.value("posted").toString().contains("first part"));
    } else {
      EXPECT_EQ(answer.value("n").toInt(-1), int(i));
    }
  }
  if (!testing::Test::HasFailure()) std::printf("answered\n");
  std::fflush(stdout);
}

TEST(HttpThread, TheFirstRequestsOfAFreshProcessGo) {
  for (const char* first : {"get", "multipart"}) {
    SCOPED_TRACE(first);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LK_FIRST_REQUEST", first);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=HttpThread.FirstRequestChild"});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s));
    const QByteArray out = child.readAllStandardOutput();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("answered")) << out.toStdString();
  }
}

// Quitting with requests in flight stops the network thread cleanly.
TEST(HttpThread, QuitsCleanlyWithRequestsInFlight) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LK_QUIT_CHILD", "1");
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=HttpThread.QuitChild"});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(test::waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s));
  const QByteArray out = child.readAllStandardOutput();
  const QByteArray err = child.readAllStandardError();
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(out.contains("requests in flight")) << out.toStdString();
  EXPECT_TRUE(out.contains("network thread finished")) << out.toStdString();
  EXPECT_TRUE(out.contains("deleted on the network thread")) << out.toStdString();
  EXPECT_FALSE(err.contains("Destroyed while thread")) << err.toStdString();
  EXPECT_FALSE(err.contains("ERROR")) << err.toStdString();
}
