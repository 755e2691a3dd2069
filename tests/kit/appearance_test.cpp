/*
 * Checks how Appearance settles brightness, reduced motion and high contrast from environment
 * variables, a D-Bus settings portal and built-in defaults. The portal is a fake served on a
 * private bus under one named connection, while the Appearance under test reads it through a
 * second one. A test calls startBus() first, since client() and emitChange() depend on what it
 * sets up, then fills the fake's table and runs refresh(). Changes after that arrive as signals,
 * not through the table.
 */
#include "kit/appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>

#include "common/private_bus.h"
#include "common/test_support.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// A settings portal on a private bus: answers from a table, like an old
// portal without ReadOne, or not at all.
class FakePortal : public QDBusVirtualObject {
 public:
  // Keyed by namespace and key; a pair that is absent is answered with a NotFound error.
  std::map<std::pair<QString, QString>, QVariant> values;
  bool oldPortal = false;
  bool silent = false;
  // Counts each call on the Settings interface, including those left unanswered or refused.
  int calls = 0;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.portal.Settings")) return false;
    ++calls;
    // Returning true without a reply claims the message, so the caller is left waiting until its
    // own time limit.
    if (silent) return true;
    const bool readOne = message.member() == QLatin1String("ReadOne");
    if (readOne && oldPortal) {
      connection.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "no ReadOne"));
      return true;
    }
    const auto args = message.arguments();
    const auto it = values.find({args.value(0).toString(), args.value(1).toString()});
    if (it == values.end()) {
      connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "unknown key"));
      return true;
    }
    // ReadOne replies with the value in one variant, the older Read with a variant inside a
    // variant: 1u goes out as variant(1u) or variant(variant(1u)).
    QVariant v = QVariant::fromValue(QDBusVariant(it->second));
    if (!readOne) v = QVariant::fromValue(QDBusVariant(v));
    connection.send(message.createReply(v));
    return true;
  }
};

class AppearanceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Overrides inherited from the shell that runs the tests would otherwise win over the portal
    // and the defaults.
    for (const char* env :
         {Appearance::kSchemeEnv, Appearance::kReducedMotionEnv, Appearance::kHighContrastEnv})
      qunsetenv(env);
  }

  // A skip or failed assertion here returns from this helper only, so each test checks IsSkipped()
  // before it goes on.
  void startBus() {
    if (!_bus.start()) GTEST_SKIP() << "no dbus-daemon here";
    _address = _bus.address();
    ASSERT_TRUE(_address.contains(_bus.folder())) << "the socket is made in the bus's own folder";
    auto service = QDBusConnection::connectToBus(_address, "lk-fake-portal");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/portal/desktop", &portal));
    ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));
    _serviceUp = true;
  }

  QDBusConnection client() { return QDBusConnection::connectToBus(_address, "lk-appearance-client"); }

  // Sends the signal without touching portal.values, so a later read of the table still gives the
  // old value.
  void emitChange(const QString& ns, const QString& key, const QVariant& value) {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Settings", "SettingChanged");
    signal << ns << key << QVariant::fromValue(QDBusVariant(value));
    QDBusConnection(QStringLiteral("lk-fake-portal")).send(signal);
  }

  void TearDown() override {
    // Connection names are shared by the whole process; releasing them lets the next test connect
    // to its own new bus.
    if (_serviceUp) {
      QDBusConnection::disconnectFromBus("lk-appearance-client");
      QDBusConnection::disconnectFromBus("lk-fake-portal");
    }
    for (const char* env :
         {Appearance::kSchemeEnv, Appearance::kReducedMotionEnv, Appearance::kHighContrastEnv})
      qunsetenv(env);
    _bus.stop();
  }

  FakePortal portal;
  test::PrivateBus _bus;
  QString _address;
  bool _serviceUp = false;
};

TEST_F(AppearanceTest, DefaultsWithoutABus) {
  Appearance a;  // the session bus points at nothing in tests
  test::run(a.refresh());
  EXPECT_EQ(a.settings(), AppearanceSettings{});
  // The comparison above would hold whatever the defaults were, so these lines pin them down.
  EXPECT_EQ(a.settings().brightness, Brightness::light);
  EXPECT_FALSE(a.settings().reducedMotion);
  EXPECT_FALSE(a.settings().highContrast);
}

TEST_F(AppearanceTest, EnvironmentOverridesEachSetting) {
  qputenv(Appearance::kSchemeEnv, "dark");
  qputenv(Appearance::kReducedMotionEnv, "1");
  qputenv(Appearance::kHighContrastEnv, "true");
  Appearance a;
  // No refresh() has run yet: the constructor alone must pick up the overrides. Later changes to
  // the environment are read by refresh().
  EXPECT_EQ(a.settings(), (AppearanceSettings{Brightness::dark, true, true}));
  qputenv(Appearance::kSchemeEnv, "light");
  qputenv(Appearance::kReducedMotionEnv, "0");
  qunsetenv(Appearance::kHighContrastEnv);
  test::run(a.refresh());
  EXPECT_EQ(a.settings(), (AppearanceSettings{Brightness::light, false, false}));
}

TEST_F(AppearanceTest, ReadsThePortalAndFollowsItsChanges) {
  startBus();
  if (IsSkipped()) return;
  // The portal sends unsigned numbers, hence the u suffix; for color-scheme, 1 means dark and 2
  // means light.
  portal.values[{"org.freedesktop.appearance", "color-scheme"}] = 1u;
  portal.values[{"org.freedesktop.appearance", "contrast"}] = 1u;
  portal.values[{"org.freedesktop.appearance", "reduced-motion"}] = 1u;
  Appearance a(client());
  test::run(a.refresh());
  EXPECT_EQ(a.settings(), (AppearanceSettings{Brightness::dark, true, true}));

  a.watch();
  QSignalSpy changed(&a, &Appearance::changed);
  // The table still says 1 (dark), so light can only come from the value the signal carries. High
  // contrast must survive a change to another key.
  emitChange("org.freedesktop.appearance", "color-scheme", 2u);
  ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
  EXPECT_EQ(a.settings().brightness, Brightness::light);
  EXPECT_TRUE(a.settings().highContrast);

  // An override still wins over what the portal says.
  qputenv(Appearance::kReducedMotionEnv, "0");
  // No refresh() follows the new override, so handling this unrelated change must apply the
  // environment again: the portal's reduced-motion is 1, yet the result is false.
  emitChange("org.freedesktop.appearance", "contrast", 0u);
  ASSERT_TRUE(test::waitUntil([&] { return !a.settings().highContrast; }));
  EXPECT_FALSE(a.settings().reducedMotion);
}

TEST_F(AppearanceTest, OlderPortalAndDesktopKeys) {
  startBus();
  if (IsSkipped()) return;
  portal.oldPortal = true;
  portal.values[{"org.freedesktop.appearance", "color-scheme"}] = 1u;
  // The meaning is inverted: animations switched off give reducedMotion true. The two desktop keys
  // stand in for the contrast and reduced-motion keys the table lacks.
  portal.values[{"org.gnome.desktop.interface", "enable-animations"}] = false;
  portal.values[{"org.gnome.desktop.a11y.interface", "high-contrast"}] = true;
  Appearance a(client());
  test::run(a.refresh());
  EXPECT_EQ(a.settings(), (AppearanceSettings{Brightness::dark, true, true}));
}

TEST_F(AppearanceTest, WrongTypesAndMissingKeysGiveDefaults) {
  startBus();
  if (IsSkipped()) return;
  // A string where a number belongs, and below it a number where a bool belongs, must be ignored
  // rather than converted.
  portal.values[{"org.freedesktop.appearance", "color-scheme"}] = QStringLiteral("dark");
  portal.values[{"org.gnome.desktop.interface", "enable-animations"}] = 7u;
  Appearance a(client());
  test::run(a.refresh());
  EXPECT_EQ(a.settings(), AppearanceSettings{});
}

TEST_F(AppearanceTest, APortalThatNeverAnswersTimesOut) {
  startBus();
  if (IsSkipped()) return;
  portal.silent = true;
  // Dark differs from the default, so a value that got through would show in the last check.
  portal.values[{"org.freedesktop.appearance", "color-scheme"}] = 1u;
  Appearance a(client());
  QElapsedTimer t;
  t.start();
  test::run(a.refresh());
  // The call's own limit ended it, not the bus's 25 s default; then the defaults.
  EXPECT_LT(t.elapsed(), 20000);
  // After one time-out the remaining keys are not asked for, as each would add its own wait.
  EXPECT_EQ(portal.calls, 1);
  EXPECT_EQ(a.settings(), AppearanceSettings{});
}

}  // namespace
}  // namespace lk
