/*
 * Exercises certificate pins at three levels: the pin table by itself, requests and sockets made
 * through an Api, and a bare HttpClient bound to one fingerprint. The fixture tests run a TLS
 * server with a self-signed certificate, so a connection succeeds or fails by the pin set just
 * before it. Pins are set through calls that take no object, so an Api made earlier has to notice
 * a later change. The last two tests use no pins and check the client underneath: how it is
 * retired and when it drops idle connections.
 */
#include "core/api_support.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

#include <qcoro/qcoronetworkreply.h>

#include "base/clock.h"
#include "base/pin_io.h"
#include "base/pins.h"
#include "common/scoped_clock.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Response;
using test::run;

namespace {

class PinsTest : public testing::Test {
 protected:
  void SetUp() override {
    PinningOverrides::install();
    test::User& alice = server.store().addUser("alice", "pw", "Alice");
    token = alice.token;
  }

  // Lower-case hex of the 32-byte digest, 64 characters long.
  QString fingerprint() const { return QString::fromLatin1(server.certificateSha256().toHex()); }
  std::shared_ptr<Api> newApi() { return std::make_shared<Api>(server.url(), token); }

  // Whether GET "/server" gets through; a refused certificate is a NetworkError, not an ApiException.
  bool reaches(Api& api) {
    // Only NetworkError is turned into false, and its code must be the handshake failure, so a
    // refused port or a timeout cannot pass for a rejected certificate. An ApiException leaves
    // this method and fails the test.
    try {
      return run(api.get("/server")).toObject().contains("name");
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.code(), QNetworkReply::SslHandshakeFailedError) << e.what();
      return false;
    }
  }

  // Whether a socket made by connectSocket opens.
  bool socketOpens(Api& api) {
    std::unique_ptr<QWebSocket> socket(api.connectSocket());
    bool failed = false;
    QObject::connect(socket.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     socket.get(), [&] { failed = true; });
    // Waits for either outcome, so a refusal returns at once. If neither comes before the wait
    // ends, the state check below still gives false.
    test::waitUntil([&] { return failed || socket->state() == QAbstractSocket::ConnectedState; });
    return !failed && socket->state() == QAbstractSocket::ConnectedState;
  }

  test::TestServer server{test::ServerOptions{.tls = true}};
  QString token;
};

// Has the length and alphabet of a real SHA-256 fingerprint, so Pins::set stores it instead of
// ignoring it, yet it does not match the server's certificate.
QString otherFingerprint() {
  return QString(64, QLatin1Char('a'));
}

}  // namespace

TEST(Pins, StoresUnderHostAndPortAndIgnoresBadInput) {
  const test::TlsCert cert = test::TlsCert::selfSigned();
  // Upper case on purpose: the checks below pass only if the comparison ignores case.
  const QString upper = QString::fromLatin1(cert.sha256().toHex()).toUpper();
  Pins::set("https://pins-a.example", upper);
  EXPECT_TRUE(Pins::accepts(cert.certificate, "pins-a.example", 443));
  EXPECT_FALSE(Pins::accepts(cert.certificate, "pins-a.example", 8470));
  Pins::set("http://pins-b.example", upper);  // no port: 443 for http too
  EXPECT_TRUE(Pins::accepts(cert.certificate, "pins-b.example", 443));
  EXPECT_FALSE(Pins::accepts(cert.certificate, "pins-b.example", 80));

  // The generation moves when a pin is stored. An empty fingerprint, a string that is no URL and a
  // URL without a host must all leave it alone.
  const quint64 before = Pins::generation();
  Pins::set("https://pins-c.example:9000", "");
  Pins::set("not a url", upper);
  Pins::set("https://", upper);
  EXPECT_EQ(Pins::generation(), before);
  EXPECT_FALSE(Pins::accepts(cert.certificate, "pins-c.example", 9000));
  // A later pin replaces the earlier one.
  Pins::set("https://pins-a.example", otherFingerprint());
  EXPECT_GT(Pins::generation(), before);
  EXPECT_FALSE(Pins::accepts(cert.certificate, "pins-a.example", 443));
}

// Refused without a pin, accepted with the matching one, refused again once the
// pin changes, even on the same Api whose connection was open.
TEST_F(PinsTest, SelfSignedServerNeedsTheMatchingPin) {
  auto api = newApi();
  EXPECT_FALSE(reaches(*api));
  Pins::set("https://127.0.0.1", fingerprint());  // port 443, not the server's
  EXPECT_FALSE(reaches(*api));
  Pins::set(server.url(), fingerprint().toUpper());
  EXPECT_TRUE(reaches(*api));
  EXPECT_TRUE(reaches(*api));
  Pins::set(server.url(), otherFingerprint());
  EXPECT_FALSE(reaches(*api));
  // A new Api has no earlier connection or client, so this refusal comes from the pin alone.
  EXPECT_FALSE(reaches(*newApi()));
}

TEST_F(PinsTest, PinChangeWhileARequestRunsLetsItFinish) {
  Pins::set(server.url(), fingerprint());
  auto api = newApi();
  ASSERT_TRUE(reaches(*api));
  // The 300 ms delay keeps the answer outstanding while the pin is changed and another request is
  // refused.
  server.route("GET", "/api/v1/slow", [](const test::Request&) {
    return Response::json(QJsonObject{{"slow", true}}).after(300ms);
  });
  std::optional<QJsonValue> slow;
  // The coroutine reaches its captures through the lambda object, so the lambda is named and
  // outlives the suspended task. Calling a temporary here would leave dangling references.
  auto wait = [&]() -> QCoro::Task<> { slow = co_await api->get("/slow"); };
  auto started = wait();
  // The request must have reached the server before the pin changes; otherwise it could still be
  // waiting for its handshake and be refused under the new pin.
  ASSERT_TRUE(test::waitUntil([&] { return !server.requests("GET", "/api/v1/slow").isEmpty(); }));
  Pins::set(server.url(), otherFingerprint());
  EXPECT_FALSE(reaches(*api));
  ASSERT_TRUE(test::waitUntil([&] { return slow.has_value(); }));
  EXPECT_EQ(slow->toObject().value("slow"), true);
}

TEST_F(PinsTest, TrustedCertificateIsUsedWhateverThePins) {
  // The default configuration is shared by the whole process, so it is put back before the result
  // is checked.
  const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
  QSslConfiguration::setDefaultConfiguration(server.trustingConfiguration());
  Pins::set(server.url(), otherFingerprint());
  auto api = newApi();
  const bool reached = reaches(*api);
  QSslConfiguration::setDefaultConfiguration(saved);
  EXPECT_TRUE(reached);
}

TEST_F(PinsTest, SocketObeysTheSamePins) {
  auto api = newApi();
  EXPECT_FALSE(socketOpens(*api));
  Pins::set(server.url(), fingerprint());
  EXPECT_TRUE(socketOpens(*api));
  EXPECT_TRUE(test::waitUntil([&] { return server.socketCount() >= 1; }));
  Pins::set(server.url(), otherFingerprint());
  EXPECT_FALSE(socketOpens(*api));
}

// A pinned client trusts its one certificate on any host and port, and nothing else.
TEST_F(PinsTest, PinnedClientAcceptsItsCertificateAnywhere) {
  // The host is taken by reference, which holds only because run() finishes the task within the
  // same expression that creates the temporary string.
  auto fetch = [&](HttpClient* client, const QString& host) -> QCoro::Task<QNetworkReply::NetworkError> {
    QNetworkRequest request(QUrl(QString("https://%1:%2/api/v1/server").arg(host).arg(server.port())));
    QNetworkReply* reply = client->send(request, "GET");
    co_await reply;
    // deleteLater() only queues the deletion for the event loop, so reading the error on the next
    // line is still valid.
    reply->deleteLater();
    co_return reply->error();
  };
  std::unique_ptr<HttpClient> pinned(pin_io::pinnedClient(fingerprint()));
  EXPECT_EQ(run(fetch(pinned.get(), "127.0.0.1")), QNetworkReply::NoError);
  EXPECT_EQ(run(fetch(pinned.get(), "localhost")), QNetworkReply::NoError);
  std::unique_ptr<HttpClient> other(pin_io::pinnedClient(otherFingerprint()));
  EXPECT_EQ(run(fetch(other.get(), "127.0.0.1")), QNetworkReply::SslHandshakeFailedError);
}

// Renewing retires the old client gently: what runs on it finishes.
TEST(PinIo, RetiredClientFinishesItsRequests) {
  test::TestServer server;
  server.route("GET", "/api/v1/slow", [](const test::Request&) {
    return Response::json(QJsonObject{{"slow", true}}).after(200ms);
  });
  auto api = std::make_shared<Api>(server.url(), QString("t"));
  // QPointer does not own the client and turns null when it is deleted, which lets the test see
  // the moment it goes away.
  QPointer<HttpClient> old = api->client();
  std::optional<QJsonValue> slow;
  auto wait = [&]() -> QCoro::Task<> { slow = co_await api->get("/slow"); };
  auto started = wait();
  ASSERT_TRUE(test::waitUntil([&] { return !server.requests("GET", "/api/v1/slow").isEmpty(); }));
  api->renew();
  EXPECT_TRUE(old);
  EXPECT_TRUE(old->isClosed());
  // A closed client takes no new work: send() returns null instead of a reply, although the slow
  // request is still running on it.
  EXPECT_EQ(old->send(QNetworkRequest(server.api("/server")), "GET"), nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return slow.has_value(); }));
  EXPECT_EQ(slow->toObject().value("slow"), true);
  // Once drained, the old client goes away.
  EXPECT_TRUE(test::waitUntil([&] { return old.isNull(); }));
}

// Connections are kept between requests, and closed after 55 s without one.
TEST(PinIo, IdleConnectionsCloseAfterTheIdleLimit) {
  // The test moves this clock by hand, so the 55 s limit costs no real waiting.
  test::ScopedClock clk;
  test::KeepAliveServer server;
  auto api = std::make_shared<Api>(server.url(), QString("t"));
  run(api->get("/a"));
  run(api->get("/b"));
  EXPECT_EQ(server.accepted(), 1);
  // One millisecond short of the limit, so /c still travels over the first connection and the
  // accepted count stays at 1.
  clk.advance(55s - 1ms);  // the idle limit
  run(api->get("/c"));
  EXPECT_EQ(server.accepted(), 1);
  test::processEvents(20ms);
  // Counted from /c, this reaches the full limit, so /d has to open a second connection.
  clk.advance(55s);
  run(api->get("/d"));
  EXPECT_EQ(server.accepted(), 2);
}
