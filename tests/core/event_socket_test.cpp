// The event socket on the network thread, seen from the state: frames of a
// burst handled in their order, nothing of a closed or replaced socket handled
// after it went, the reconnect on the app's clock after the server drops it,
// and leaving with a socket open. Against the test server over loopback.

#include "core/socket_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdio>

#include "base/net_thread.h"
#include "base/pins.h"
#include "core/event_socket.h"

using namespace lk;
using namespace lk::test;

namespace {

constexpr int kBurst = 300;
constexpr qint64 kFirstUser = 5000;
constexpr char kChildVar[] = "LK_EVENT_SOCKET_CHILD";

class EventSocketTest : public SocketFixture {
 protected:
  // kBurst user events in one go, with sequence numbers after `after` if given.
  bool pushBurst(std::optional<qint64> after = std::nullopt) {
    for (int i = 1; i <= kBurst; ++i) {
      const std::optional<qint64> pts = after ? std::optional<qint64>(*after + i) : std::nullopt;
      const QJsonObject user = userJson(int(kFirstUser + i), QStringLiteral("U%1").arg(i));
      if (server.pushEvent("user.update", user, pts) != 1) return false;
    }
    return true;
  }
};

// The sequence number of every user event the state applied, in the order applied.
struct AppliedOrder : QObject {
  explicit AppliedOrder(AppState& s) {
    connect(&s, &AppState::updated, this, [this, &s](Changes what) {
      if (what & Change::Users) seen << s.pts;
    });
  }
  QList<qint64> seen;
};

}  // namespace

TEST_F(EventSocketTest, ABurstOfFramesIsHandledInItsOrder) {
  AppState& s = signIn();
  const qint64 base = s.pts;
  AppliedOrder order(s);
  QList<qint64> sent;
  for (int i = 1; i <= kBurst; ++i)
    sent << base + i;
  ASSERT_TRUE(pushBurst(base));
  // A frame handled after a later one would be dropped as seen already.
  ASSERT_TRUE(waitUntil([&] { return s.pts == base + kBurst; }));
  EXPECT_EQ(order.seen, sent);
  for (int i = 1; i <= kBurst; ++i)
    EXPECT_TRUE(s.users.contains(kFirstUser + i)) << i;
}

TEST_F(EventSocketTest, NothingOfAReplacedSocketIsHandledAfterItWent) {
  AppState& s = signIn();
  const int before = handshakes(server);
  QPointer<QWebSocket> old = StatePeer::socket(s);
  // The first frame of the burst replaces the socket while the rest of the
  // burst is read, queued or still on its way.
  bool replaced = false;
  QObject listening;
  QObject::connect(&s, &AppState::updated, &listening, [&](Changes what) {
    if (!(what & Change::Users) || replaced || !s.users.contains(kFirstUser + 1)) return;
    replaced = true;
    StatePeer::connect(s);
  });
  ASSERT_TRUE(pushBurst());
  ASSERT_TRUE(waitUntil([&] { return replaced; }));
  EXPECT_NE(StatePeer::socket(s), old);
  ASSERT_TRUE(waitUntil([&] {
    return s.link == Link::online && handshakes(server) == before + 1 && server.socketCount() == 1;
  }));
  // The new socket's own frame is handled; by then the old socket is closed.
  ASSERT_EQ(server.pushEvent("user.update", userJson(77, "Zed")), 1);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(77); }));
  ASSERT_TRUE(waitUntil([&] { return !old; })) << "the old socket is deleted once its close is over";
  for (int i = 2; i <= kBurst; ++i)
    EXPECT_FALSE(s.users.contains(kFirstUser + i)) << i;
}

TEST_F(EventSocketTest, ClosingDropsWhatTheSocketStillHadToSay) {
  AppState& s = signIn();
  ASSERT_TRUE(pushBurst());
  // The socket is closed inside the first frame's handling.
  QObject listening;
  bool closed = false;
  QObject::connect(&s, &AppState::updated, &listening, [&](Changes what) {
    if (closed || !(what & Change::Users) || !s.users.contains(kFirstUser + 1)) return;
    closed = true;
    StatePeer::disconnect(s);
  });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  ASSERT_TRUE(waitUntil([&] { return server.socketCount() == 0; }));
  processEvents(100ms);
  for (int i = 2; i <= kBurst; ++i)
    EXPECT_FALSE(s.users.contains(kFirstUser + i)) << i;
  EXPECT_EQ(s.link, Link::offline);
  Timer* retry = StatePeer::reconnectTimer(s);
  EXPECT_TRUE(!retry || !retry->isActive()) << "a close asked for is no failure";
}

TEST_F(EventSocketTest, TheServerDroppingTheSocketReconnectsOnTheAppsClock) {
  AppState& s = signIn();
  const int before = handshakes(server);
  server.dropSockets();
  ASSERT_TRUE(failed(s));
  // Without the clock moving, no time has passed for the state.
  processEvents(200ms);
  EXPECT_EQ(handshakes(server), before);
  EXPECT_EQ(s.link, Link::offline);

  EXPECT_EQ(nextAttempt(s, 100ms), 1000);
  ASSERT_TRUE(waitUntil([&] { return s.link == Link::online && server.socketCount() == 1; }));
  EXPECT_EQ(handshakes(server), before + 1);
  ASSERT_EQ(server.pushEvent("user.update", userJson(77, "Zed")), 1);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(77); }));
}

TEST_F(EventSocketTest, DestroyingTheStateWithTheSocketOpenClosesIt) {
  AppState& s = signIn();
  ASSERT_EQ(server.socketCount(), 1);
  // One socket closing in its grace, the next one still opening.
  StatePeer::connect(s);
  state.reset();
  EXPECT_TRUE(waitUntil([&] { return server.socketCount() == 0; }));
  // Frames to a socket whose state is gone reach nobody.
  server.pushEvent("user.update", userJson(77, "Zed"));
  processEvents(100ms);
}

namespace {

QPointer<QThread> gChildNet;

// Runs as the application object goes, after the network thread's own stop.
void sayWhetherTheNetworkThreadWent() {
  std::fputs(gChildNet ? "network thread left running\n" : "network thread gone\n", stderr);
}

}  // namespace

// Run by the next test in a process of its own: it leaves with sockets open.
TEST_F(EventSocketTest, ChildLeavesWithSocketsOpen) {
  if (qEnvironmentVariableIsEmpty(kChildVar)) GTEST_SKIP() << "run by QuittingWithSocketsOpenEndsCleanly";
  // Added before the thread starts, so called after its stop.
  qAddPostRoutine(sayWhetherTheNetworkThreadWent);
  AppState& s = signIn();
  gChildNet = netThread();
  ASSERT_EQ(server.pushEvent("user.update", userJson(77, "Zed")), 1);
  ASSERT_TRUE(waitUntil([&] { return s.users.contains(77); }));
  // A socket in its close grace and one opening, as the process ends.
  StatePeer::connect(s);
}

TEST_F(EventSocketTest, QuittingWithSocketsOpenEndsCleanly) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kChildVar), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=EventSocketTest.ChildLeavesWithSocketsOpen")});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(child.waitForFinished(int(std::chrono::milliseconds(kWaitLimit).count())));
  const QString out = QString::fromUtf8(child.readAllStandardOutput());
  const QString err = QString::fromUtf8(child.readAllStandardError());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << err.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("network thread gone"))) << err.toStdString();
  // What Qt says when an object is used or a thread left from the wrong side.
  for (const char* fault : {"Destroyed while thread", "another thread", "different thread", "QObject::"})
    EXPECT_FALSE(err.contains(QLatin1String(fault))) << fault << "\n" << err.toStdString();
}

namespace {

// What one socket reported until it opened or was lost.
struct Reports : QObject {
  explicit Reports(EventSocket& socket) {
    connect(&socket, &EventSocket::reported, this,
            [this](const EventSocket::Report& report) { kinds << report.kind; });
  }
  bool ended() const {
    return kinds.contains(EventSocket::Report::Opened) || kinds.contains(EventSocket::Report::Lost);
  }
  QList<EventSocket::Report::Kind> kinds;
};

}  // namespace

TEST(EventSocketPins, RefusedCertificatesAreCheckedOnTheNetworkThreadWithThePinsSetHere) {
  PinningOverrides::install();
  TestServer server{ServerOptions{.tls = true}};
  const test::User& alice = server.store().addUser("alice", "pw", "Alice");
  const Api api(server.url(), alice.token);
  const QString pinned = QString::fromLatin1(server.certificateSha256().toHex());
  const QString other(64, QLatin1Char('a'));

  struct Case {
    const char* name;
    QString pin;  // empty: none
    bool opens;
  };
  const Case cases[] = {{"no pin", {}, false}, {"its pin", pinned, true}, {"another pin", other, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pin.isEmpty()) Pins::set(server.url(), c.pin);
    QList<QThread*> askedOn;
    const CertificateCheck pins = PinningOverrides::createHttpClient();
    EventSocket socket(api.socketRequest(),
                       [&askedOn, pins](const QSslCertificate& cert, const QString& host, int port) {
                         askedOn << QThread::currentThread();
                         return pins(cert, host, port);
                       });
    Reports reports(socket);
    ASSERT_TRUE(waitUntil([&] { return reports.ended(); }));
    EXPECT_EQ(reports.kinds.first(), c.opens ? EventSocket::Report::Opened : EventSocket::Report::Lost);
    EXPECT_EQ(socket.isOpen(), c.opens);
    EXPECT_EQ(askedOn, QList<QThread*>{netThread()});
  }
}
