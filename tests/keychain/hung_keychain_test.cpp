// The real QtKeychain backend against a wallet that never answers, as a locked
// desktop keyring does while its unlock prompt waits. Its own executable: the
// backend is chosen once per process, on the first job.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <atomic>

#include "base/clock.h"
#include "base/keychain.h"
#include "base/platform.h"
#include "base/secrets.h"
#include "common/private_bus.h"
#include "common/test_support.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// Answers which wallet to use, then swallows every other call without a reply.
class SilentWallet : public QDBusVirtualObject {
 public:
  std::atomic<int> unanswered{0};
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("networkWallet")) {
      connection.send(message.createReply(QStringLiteral("kdewallet")));
    } else {
      ++unanswered;
    }
    return true;
  }
};

class HungKeychain : public testing::Test {
 protected:
  void SetUp() override {
    if (!_bus.start()) GTEST_SKIP() << "no dbus-daemon here";
    const QString address = _bus.address();
    ASSERT_TRUE(address.contains(_bus.folder())) << "the socket is made in the bus's own folder";
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    // The wallet answers from its own thread: QtKeychain probes it with a blocking call.
    _connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "silent-wallet"));
    ASSERT_TRUE(_connection->isConnected());
    ASSERT_TRUE(_connection->registerVirtualObject("/modules/kwalletd5", &_wallet, QDBusConnection::SubPath));
    ASSERT_TRUE(_connection->registerService("org.kde.kwalletd5"));
    _thread.start();
    _wallet.moveToThread(&_thread);
    clock::install(&_clock);
  }

  void TearDown() override {
    clock::install(nullptr);
    if (_connection) {
      _connection->unregisterObject("/modules/kwalletd5", QDBusConnection::UnregisterTree);
      QDBusConnection::disconnectFromBus("silent-wallet");
    }
    _thread.quit();
    _thread.wait();
    _bus.stop();
  }

  test::PrivateBus _bus;
  std::unique_ptr<QDBusConnection> _connection;
  QThread _thread;
  SilentWallet _wallet;
  ManualClock _clock;
};

}  // namespace

TEST_F(HungKeychain, AJobWithoutAnAnswerTimesOutAndTheStoreUsesTheFile) {
  SystemKeychain system;
  bool failed = false;
  QString code;
  detached([](SystemKeychain& k, bool& failed, QString& code) -> QCoro::Task<> {
    try {
      co_await k.read(QStringLiteral("accounts"));
    } catch (const PlatformException& e) {
      failed = true;
      code = e.code();
    }
  }(system, failed, code));

  // The job reaches the wallet and waits there for an answer that never comes.
  ASSERT_TRUE(test::waitUntil([&] { return _wallet.unanswered > 0; }));
  test::processEvents(50ms);
  EXPECT_FALSE(failed);
  _clock.advance(4s - 1ms);  // the job time-out
  EXPECT_FALSE(failed);
  _clock.advance(1ms);
  EXPECT_TRUE(failed);
  EXPECT_EQ(code, "keychain timeout");
  EXPECT_EQ(system.hungJobs(), 1);

  // Later jobs would queue behind the hung one: they fail at once, and the store moves to its file.
  SecretStore store(&system);
  test::run(store.secretWrite(QStringLiteral("accounts"), QStringLiteral("[]")));
  EXPECT_TRUE(store.secretsInFile());
  EXPECT_EQ(test::run(store.secretRead(QStringLiteral("accounts"))), "[]");
  QFile file(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/secrets.json");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object().value("accounts").toString(), "[]");
}
