/*
 * Drives keepAwake with named holders and records what reaches the shell channel, then reads the
 * process environment and the window-controls value through the host functions. Holders form a
 * set: the channel hears true when the set gains its first name and false when it loses its last.
 * That set, the channel handler and the environment belong to the whole process, so each test puts
 * back what it changed.
 */
#include <gtest/gtest.h>

#include <QProcessEnvironment>

#include "base/awake.h"
#include "base/host.h"
#include "base/platform.h"
#include "common/test_support.h"

using namespace lk;

namespace {

// Registers a handler on "larkspur/env" that records every "awake" call.
class AwakeShell : public testing::Test {
 protected:
  void SetUp() override {
    // A holder left on by an earlier test would keep the first keepAwake from sending, so start
    // from none.
    ASSERT_TRUE(awake::holders().isEmpty());
    MethodChannel::setHandler(awake::kChannel,
                              [this](QString method, QVariant args) -> QCoro::Task<QVariant> {
                                calls << method + "(" + (args.toBool() ? "true" : "false") + ")";
                                co_return QVariant();
                              });
  }
  // The handler captures this, so it has to go before the fixture does;
  // FailsQuietlyWithoutAHandler also needs the channel bare.
  void TearDown() override { MethodChannel::setHandler(awake::kChannel, {}); }
  QStringList calls;
};

}  // namespace

TEST_F(AwakeShell, TellsTheShellOnlyWhenTheNeedChanges) {
  awake::keepAwake("call", true);
  awake::keepAwake("group", true);
  // The group still holds, so this release sends nothing; the false comes with the last holder.
  awake::keepAwake("call", false);
  EXPECT_EQ(calls, QStringList{"awake(true)"});
  awake::keepAwake("group", false);
  EXPECT_EQ(calls, (QStringList{"awake(true)", "awake(false)"}));

  // The same holder twice sends true once; an off for a holder never on sends nothing.
  awake::keepAwake("call", true);
  awake::keepAwake("call", true);
  awake::keepAwake("group", false);
  EXPECT_EQ(calls.size(), 3);
  awake::keepAwake("call", false);
  EXPECT_EQ(calls, (QStringList{"awake(true)", "awake(false)", "awake(true)", "awake(false)"}));
  EXPECT_FALSE(awake::lastSent());
}

TEST(Awake, FailsQuietlyWithoutAHandler) {
  ASSERT_FALSE(MethodChannel::hasHandler(awake::kChannel));
  int uncaught = 0;
  setUncaughtHandler([&](std::exception_ptr) { ++uncaught; });
  awake::keepAwake("call", true);
  // lastSent keeps the value that was asked for, though no handler took the call.
  EXPECT_TRUE(awake::lastSent());
  EXPECT_EQ(awake::holders(), QSet<QString>{"call"});
  awake::keepAwake("call", false);
  // A failed call may surface from the event loop, so let it run while the counting handler is
  // still in place.
  test::processEvents();
  setUncaughtHandler({});
  EXPECT_EQ(uncaught, 0);
  EXPECT_FALSE(awake::lastSent());
}

TEST(Host, EnvironmentAndWindowControls) {
  qputenv("LK_DEV_TAB", "chats");
  const auto env = test::run(host::devEnvironment());
  qunsetenv("LK_DEV_TAB");
  EXPECT_EQ(env.value("LK_DEV_TAB"), "chats");
  EXPECT_FALSE(env.contains("LK_DEV_SERVER"));
  // Every variable, with values holding '=' and empty ones, as the process has them.
  qputenv("LK_DEV_EQUALS", "a=b=c");
  qputenv("LK_DEV_EMPTY", "");
  qputenv("LK_DEV_WIDE", QStringLiteral("Grüße ✓").toLocal8Bit());
  const auto all = test::run(host::devEnvironment());
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  qunsetenv("LK_DEV_EQUALS");
  qunsetenv("LK_DEV_EMPTY");
  qunsetenv("LK_DEV_WIDE");
  EXPECT_EQ(all.value("LK_DEV_EQUALS"), "a=b=c");
  EXPECT_TRUE(all.contains("LK_DEV_EMPTY"));
  EXPECT_EQ(all.value("LK_DEV_EMPTY"), "");
  EXPECT_EQ(all.value("LK_DEV_WIDE"), QStringLiteral("Grüße ✓"));
  // Equal counts plus a match for each system name leave no room for extra entries.
  EXPECT_EQ(all.size(), system.keys().size());
  for (const QString& name : system.keys()) EXPECT_EQ(all.value(name), system.value(name)) << name.toStdString();

  EXPECT_EQ(host::windowControls().value(), 0.0);
  // A refresh that finds the same 0.0 must not emit changed.
  int changes = 0;
  QObject ctx;
  QObject::connect(&host::windowControls(), &ObservableDouble::changed, &ctx, [&] { ++changes; });
  test::run(host::refreshWindowControls());
  EXPECT_EQ(host::windowControls().value(), 0.0);
  EXPECT_EQ(changes, 0);
}
