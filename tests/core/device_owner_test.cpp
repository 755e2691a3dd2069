// The polkit device-owner check against a private bus with a small polkit
// authority of the test's own on it.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>

#include <unistd.h>

#include "common/private_bus.h"
#include "common/test_support.h"
#include "core/device_owner.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// One entry of EnumerateActions: (ssssssuuua{ss}).
struct ActionDescription {
  QString id, description, message, vendor, vendorUrl, icon;
  uint any = 0, inactive = 0, active = 0;
  QMap<QString, QString> annotations;
};

// Writes six strings, three uints and the map in the order of the signature. D-Bus matches fields
// by position, so this order and the reader's below have to change together.
QDBusArgument& operator<<(QDBusArgument& a, const ActionDescription& d) {
  a.beginStructure();
  a << d.id << d.description << d.message << d.vendor << d.vendorUrl << d.icon << d.any << d.inactive
    << d.active << d.annotations;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ActionDescription& d) {
  a.beginStructure();
  a >> d.id >> d.description >> d.message >> d.vendor >> d.vendorUrl >> d.icon >> d.any >> d.inactive >>
      d.active >> d.annotations;
  a.endStructure();
  return a;
}

}  // namespace

// Lets the entry travel inside a QVariant. The macro specialises a Qt template and has to stand at
// global scope, so the unnamed namespace is closed before it and opened again after.
Q_DECLARE_METATYPE(ActionDescription)

namespace {

struct Verdict {
  bool authorized = false;
  bool challenge = false;
};

QDBusArgument verdict(const Verdict& v) {
  QDBusArgument a;
  a.beginStructure();
  a << v.authorized << v.challenge << QMap<QString, QString>();
  a.endStructure();
  return a;
}

class FakeAuthority : public QDBusVirtualObject {
 public:
  QStringList actions{QString::fromLatin1(PolkitDeviceOwner::kAction)};
  std::optional<Verdict> answer = Verdict{true, false};  // none: never answers
  QString errorName;                                     // answers CheckAuthorization with this error
  QList<QDBusMessage> checks;
  QStringList cancelled;

  QString introspect(const QString&) const override { return {}; }
  // Returning true tells Qt the message is dealt with, even when no reply was sent. That is how a
  // CheckAuthorization stays unanswered and the caller is left to its own timeout; returning false
  // would make Qt reply with an error.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.interface() != QLatin1String(PolkitDeviceOwner::kInterface)) return false;
    if (m.member() == QLatin1String("EnumerateActions")) {
      QList<ActionDescription> list;
      for (const QString& id : actions)
        list.append(ActionDescription{id, "d", "m", "v", "", "", 1, 1, 1, {}});
      c.send(m.createReply(QVariant::fromValue(list)));
    } else if (m.member() == QLatin1String("CheckAuthorization")) {
      checks.append(m);
      // An error name goes before any verdict. With no name and an empty answer nothing is sent;
      // the call was recorded above either way.
      if (!errorName.isEmpty()) {
        c.send(m.createErrorReply(errorName, "no"));
      } else if (answer) {
        c.send(m.createReply(QVariant::fromValue(verdict(*answer))));
      }
    } else if (m.member() == QLatin1String("CancelCheckAuthorization")) {
      cancelled << m.arguments().value(0).toString();
      c.send(m.createReply());
    }
    return true;
  }
};

class PolkitBus : public testing::Test {
 protected:
  void SetUp() override {
    // Innermost type first: the entry holds the map and the list holds the entries, and
    // marshalling either needs the types inside it to be known.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    qDBusRegisterMetaType<ActionDescription>();
    qDBusRegisterMetaType<QList<ActionDescription>>();
    // Its own configuration: no service activation, so nothing real starts on this bus.
    ASSERT_FALSE(_bus.folder().isEmpty());
    if (!_bus.start()) GTEST_SKIP() << "no dbus-daemon here";
    _address = _bus.address();
    _client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(_address, "owner-client"));
    ASSERT_TRUE(_client->isConnected());
  }
  void TearDown() override {
    if (_server) {
      _server->unregisterObject(PolkitDeviceOwner::kPath);
      _server->unregisterService(PolkitDeviceOwner::kService);
      // The handle is dropped before the name is disconnected, as a QDBusConnection still held
      // would keep the connection alive past disconnectFromBus.
      _server.reset();
      QDBusConnection::disconnectFromBus("owner-server");
    }
    _client.reset();
    QDBusConnection::disconnectFromBus("owner-client");
    _bus.stop();
  }
  void startAuthority() {
    _server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(_address, "owner-server"));
    // The object is in place before the service name is taken, so a client that finds the name
    // also finds the authority behind it.
    ASSERT_TRUE(_server->registerVirtualObject(PolkitDeviceOwner::kPath, &_fake));
    ASSERT_TRUE(_server->registerService(PolkitDeviceOwner::kService));
  }
  PolkitDeviceOwner owner(std::chrono::milliseconds check = 2s) {
    return PolkitDeviceOwner(*_client, 1s, check);
  }

  test::PrivateBus _bus;
  QString _address;
  std::unique_ptr<QDBusConnection> _client;
  std::unique_ptr<QDBusConnection> _server;
  FakeAuthority _fake;
};

TEST(DeviceOwner, NoBusIsNotSupportedAndNeverPasses) {
  PolkitDeviceOwner none(QDBusConnection(QStringLiteral("lk-no-such-bus")), 200ms, 200ms);
  EXPECT_FALSE(test::run(none.supported()));
  EXPECT_EQ(test::run(none.check("x")), OwnerCheck::unsupported);
}

TEST_F(PolkitBus, WithoutPolkitOrOurActionItIsNotSupported) {
  // A new owner for each question keeps a result held in one object from answering for the next
  // stage: no service, then a service without the action, then one with it.
  EXPECT_FALSE(test::run(owner().supported()));
  EXPECT_EQ(test::run(owner().check("x")), OwnerCheck::unsupported);
  _fake.actions = {"org.other.action"};
  startAuthority();
  EXPECT_FALSE(test::run(owner().supported()));
  _fake.actions << PolkitDeviceOwner::kAction;
  EXPECT_TRUE(test::run(owner().supported()));
}

TEST_F(PolkitBus, TheVerdictMapsToTheCheck) {
  startAuthority();
  // An authorization wins even with a challenge set; a challenge alone counts as unsupported, and
  // the reply with neither flag is the refusal.
  struct Case {
    Verdict verdict;
    OwnerCheck expected;
  };
  for (const Case& c :
       {Case{{true, false}, OwnerCheck::passed}, Case{{false, false}, OwnerCheck::refused},
        Case{{false, true}, OwnerCheck::unsupported}, Case{{true, true}, OwnerCheck::passed}}) {
    _fake.answer = c.verdict;
    EXPECT_EQ(test::run(owner().check("Sign in to Larkspur as @a")), c.expected);
  }
  // The call: this process as subject, our action, the reason, interaction allowed.
  const QDBusMessage m = _fake.checks.last();
  EXPECT_EQ(m.signature(), "(sa{sv})sa{ss}us");
  const QList<QVariant> args = m.arguments();
  // A D-Bus structure reaches the test undecoded. The const matters: on a const QDBusArgument
  // beginStructure and endStructure read, on a non-const one they write.
  const QDBusArgument subject = args[0].value<QDBusArgument>();
  QString kind;
  QVariantMap details;
  subject.beginStructure();
  subject >> kind >> details;
  subject.endStructure();
  EXPECT_EQ(kind, "unix-process");
  EXPECT_EQ(details.value("pid").toUInt(), uint(::getpid()));
  // Process ids are reused, so polkit tells processes apart by id and start time together; the
  // test only asks that a time was found.
  EXPECT_GT(details.value("start-time").toULongLong(), 0u);
  EXPECT_EQ(args[1].toString(), PolkitDeviceOwner::kAction);
  using Details = QMap<QString, QString>;
  EXPECT_EQ(qdbus_cast<Details>(args[2]).value("reason"), "Sign in to Larkspur as @a");
  EXPECT_EQ(args[3].toUInt(), PolkitDeviceOwner::kAllowInteraction);
}

TEST_F(PolkitBus, AnErrorOrNoAnswerInTimeIsARefusalAndTheCheckIsCancelled) {
  startAuthority();
  _fake.errorName = "org.freedesktop.PolicyKit1.Error.Failed";
  EXPECT_EQ(test::run(owner().check("x")), OwnerCheck::refused);
  // Has to be cleared first, since the fake prefers an error name to its answer and would
  // otherwise not fall silent.
  _fake.errorName.clear();
  _fake.answer.reset();
  EXPECT_EQ(test::run(owner(300ms).check("x")), OwnerCheck::refused);
  // The check may return before its cancellation has reached the authority, hence the wait.
  // Argument 4 is the last string of the call's signature, the id by which the cancel names the
  // call it gives up.
  ASSERT_TRUE(test::waitUntil([&] { return !_fake.cancelled.isEmpty(); }));
  EXPECT_EQ(_fake.cancelled.last(), _fake.checks.last().arguments().value(4).toString());
}

}  // namespace
