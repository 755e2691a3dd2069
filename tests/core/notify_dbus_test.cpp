// The desktop notification layer against a private session bus, with a small
// notification service of the test's own on it.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include "base/platform.h"
#include "common/private_bus.h"
#include "common/test_support.h"
#include "core/notify_dbus.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

constexpr auto kShortTimeout = 300ms;

// One call the service received.
struct Received {
  QString member;
  QVariantList args;

  QVariantMap hints() const { return qdbus_cast<QVariantMap>(args.value(6)); }
};

// Answers the notification interface: ids count from 1, a replaced id is kept.
// `holdNotify` keeps Notify calls unanswered until release(); `silent` never answers.
class FakeNotifications : public QDBusVirtualObject {
 public:
  QList<Received> calls;
  bool silent = false;
  bool holdNotify = false;
  QList<QDBusMessage> held;
  uint nextId = 1;

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String(DbusNotifications::kInterface)) return false;
    calls.append({message.member(), message.arguments()});
    if (silent) return true;
    const QString member = message.member();
    if (member == QLatin1String("Notify")) {
      if (holdNotify) {
        held.append(message);
        return true;
      }
      answerNotify(message, connection);
    } else if (member == QLatin1String("CloseNotification")) {
      connection.send(message.createReply());
      emitClosed(connection, message.arguments().value(0).toUInt(), 3);
    } else if (member == QLatin1String("GetServerInformation")) {
      connection.send(message.createReply(QVariantList{"fake", "lk", "1", "1.2"}));
    } else {
      connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                               QStringLiteral("no such method")));
    }
    return true;
  }

  void answerNotify(const QDBusMessage& message, const QDBusConnection& connection) {
    const uint replaces = message.arguments().value(1).toUInt();
    const uint id = replaces != 0 ? replaces : nextId++;
    connection.send(message.createReply(QVariant::fromValue(id)));
  }

  void release(const QDBusConnection& connection) {
    for (const QDBusMessage& m : std::exchange(held, {}))
      answerNotify(m, connection);
  }

  static void emitClosed(const QDBusConnection& connection, uint id, uint reason) {
    QDBusMessage signal = QDBusMessage::createSignal(DbusNotifications::kPath, DbusNotifications::kInterface,
                                                     QStringLiteral("NotificationClosed"));
    signal << id << reason;
    connection.send(signal);
  }

  static void emitAction(const QDBusConnection& connection, uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(DbusNotifications::kPath, DbusNotifications::kInterface,
                                                     QStringLiteral("ActionInvoked"));
    signal << id << action;
    connection.send(signal);
  }

  QList<Received> of(const QString& member) const {
    QList<Received> out;
    for (const Received& r : calls)
      if (r.member == member) out.append(r);
    return out;
  }
};

class PrivateBus : public testing::Test {
 protected:
  void SetUp() override {
    // Its own configuration: no service activation, so nothing real starts on this bus.
    ASSERT_FALSE(_bus.folder().isEmpty());
    if (!_bus.start()) GTEST_SKIP() << "no dbus-daemon here";
    _address = _bus.address();
    ASSERT_FALSE(_address.isEmpty());
    _client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(_address, "notify-client"));
    ASSERT_TRUE(_client->isConnected());
  }

  void TearDown() override {
    if (_server) {
      _server->unregisterObject(DbusNotifications::kPath);
      _server->unregisterService(DbusNotifications::kService);
      _server.reset();
      QDBusConnection::disconnectFromBus("notify-server");
    }
    _client.reset();
    QDBusConnection::disconnectFromBus("notify-client");
    _bus.stop();
  }

  void startService() {
    _server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(_address, "notify-server"));
    ASSERT_TRUE(_server->isConnected());
    ASSERT_TRUE(_server->registerVirtualObject(DbusNotifications::kPath, &_fake));
    ASSERT_TRUE(_server->registerService(DbusNotifications::kService));
  }

  std::unique_ptr<DbusNotifications> makeLayer(std::chrono::milliseconds timeout = kShortTimeout) {
    auto layer = std::make_unique<DbusNotifications>(*_client, timeout);
    EXPECT_TRUE(test::run(layer->initialize()));
    return layer;
  }

  static LocalNotification message(int id, QString payload, int badge = 2) {
    return {
        id,   "Team", "Ann: hello", std::move(payload), true, "/home/u/.local/share/sounds/lk_incoming.wav",
        badge};
  }

  test::PrivateBus _bus;
  QString _address;
  std::unique_ptr<QDBusConnection> _client;
  std::unique_ptr<QDBusConnection> _server;
  FakeNotifications _fake;
};

}  // namespace

TEST_F(PrivateBus, ShowReplacesByOurIdAndCancelClosesIt) {
  startService();
  auto layer = makeLayer();

  test::run(layer->show(message(42, "42", 3)));
  auto notifies = _fake.of("Notify");
  ASSERT_EQ(notifies.size(), 1);
  const QVariantList& a = notifies[0].args;
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a[0].toString(), "Larkspur");
  EXPECT_EQ(a[1].toUInt(), 0u);
  EXPECT_EQ(a[3].toString(), "Team");
  EXPECT_EQ(a[4].toString(), "Ann: hello");
  EXPECT_EQ(a[5].toStringList(), (QStringList{"default", ""}));
  EXPECT_EQ(a[7].toInt(), -1);
  QVariantMap hints = notifies[0].hints();
  EXPECT_EQ(hints.value("sound-file").toString(), "/home/u/.local/share/sounds/lk_incoming.wav");
  EXPECT_EQ(hints.value(DbusNotifications::kBadgeHint).toInt(), 3);
  EXPECT_FALSE(hints.contains("suppress-sound"));
  const uint first = layer->serverId(42);
  EXPECT_NE(first, 0u);

  // A newer message of the same chat replaces the shown one; another chat gets its own.
  LocalNotification quiet = message(42, "42");
  quiet.sound = false;
  test::run(layer->show(quiet));
  test::run(layer->show(message(7, "7")));
  notifies = _fake.of("Notify");
  ASSERT_EQ(notifies.size(), 3);
  EXPECT_EQ(notifies[1].args[1].toUInt(), first);
  hints = notifies[1].hints();
  EXPECT_TRUE(hints.value("suppress-sound").toBool());
  EXPECT_FALSE(hints.contains("sound-file"));
  EXPECT_EQ(notifies[2].args[1].toUInt(), 0u);
  EXPECT_NE(layer->serverId(7), first);

  // Sound on with no file of ours: the desktop's default message sound.
  LocalNotification plain = message(9, "9");
  plain.soundFile.clear();
  test::run(layer->show(plain));
  EXPECT_EQ(_fake.of("Notify").last().hints().value("sound-name").toString(), "message-new-instant");

  test::run(layer->cancel(42));
  const auto closes = _fake.of("CloseNotification");
  ASSERT_EQ(closes.size(), 1);
  EXPECT_EQ(closes[0].args.value(0).toUInt(), first);
  EXPECT_EQ(layer->serverId(42), 0u);
  // Nothing shown under the id: nothing to close.
  test::run(layer->cancel(42));
  EXPECT_EQ(_fake.of("CloseNotification").size(), 1);
}

TEST_F(PrivateBus, TheDefaultActionTapsWithThePayloadAndAClosedOneIsForgotten) {
  // The layer starts listening before the service is up, as with a service started on demand.
  auto layer = makeLayer();
  startService();
  QSignalSpy taps(layer.get(), &NotificationService::tapped);

  test::run(layer->show(message(42, "42")));
  const uint shown = layer->serverId(42);
  FakeNotifications::emitAction(*_server, shown, "other");
  FakeNotifications::emitAction(*_server, shown + 100, "default");
  FakeNotifications::emitAction(*_server, shown, "default");
  ASSERT_TRUE(test::waitUntil([&] { return taps.size() >= 1; }));
  test::processEvents(50ms);
  ASSERT_EQ(taps.size(), 1);
  EXPECT_EQ(taps[0][0].toString(), "42");

  // Dismissed on the desktop: the next message of the chat is a new notification.
  FakeNotifications::emitClosed(*_server, shown, 2);
  ASSERT_TRUE(test::waitUntil([&] { return layer->serverId(42) == 0; }));
  test::run(layer->show(message(42, "42")));
  EXPECT_EQ(_fake.of("Notify").last().args[1].toUInt(), 0u);
  FakeNotifications::emitAction(*_server, shown, "default");
  test::processEvents(100ms);
  EXPECT_EQ(taps.size(), 1);
}

TEST_F(PrivateBus, ACancelWhileTheShowWaitsLeavesNothingBehind) {
  startService();
  auto layer = makeLayer(2s);
  _fake.holdNotify = true;

  bool shown = false;
  detached([](DbusNotifications& l, bool& done) -> QCoro::Task<> {
    co_await l.show(message(2147483633, ""));
    done = true;
  }(*layer, shown));
  ASSERT_TRUE(test::waitUntil([&] { return _fake.held.size() == 1; }));
  test::run(layer->cancel(2147483633));  // nothing known yet to close
  EXPECT_TRUE(_fake.of("CloseNotification").isEmpty());

  _fake.release(*_server);
  ASSERT_TRUE(test::waitUntil([&] { return shown; }));
  ASSERT_TRUE(test::waitUntil([&] { return _fake.of("CloseNotification").size() == 1; }));
  EXPECT_EQ(_fake.of("CloseNotification")[0].args.value(0).toUInt(), 1u);
  EXPECT_EQ(layer->serverId(2147483633), 0u);
}

TEST_F(PrivateBus, PermissionsFollowWhetherTheServiceAnswers) {
  // The bus is there but the service is not: an answer at once (long before the
  // call's time-out, which outlasts the wait), and unknown.
  auto layer = makeLayer(2 * test::kWaitLimit);
  EXPECT_EQ(test::run(layer->permissions()), std::nullopt);
  EXPECT_THROW(test::run(layer->show(message(1, "1"))), NotifyError);

  layer = makeLayer();
  startService();
  EXPECT_EQ(test::run(layer->permissions()), (NotifyPermission{true, true}));
  EXPECT_NO_THROW(test::run(layer->requestPermission()));

  // A service that never answers is given up after the time-out.
  _fake.silent = true;
  EXPECT_EQ(test::run(layer->permissions()), std::nullopt);
  EXPECT_THROW(test::run(layer->show(message(1, "1"))), NotifyError);
}

TEST(DbusNotificationsWithoutBus, InitialisingFailsAndPermissionsAreUnknownAtOnce) {
  // The shared test main points the session bus at nothing; a call time-out
  // longer than the wait shows that nothing waits for it.
  DbusNotifications layer(QDBusConnection::sessionBus(), 2 * test::kWaitLimit);
  EXPECT_FALSE(test::run(layer.initialize()));
  EXPECT_EQ(test::run(layer.permissions()), std::nullopt);
  EXPECT_THROW(test::run(layer.show({1, "t", "b", "1", true, {}, 0})), NotifyError);
}
