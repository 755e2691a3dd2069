// Shared main of every test executable: offscreen Qt, test-mode standard
// paths, no desktop session bus, and a fresh HOME for each test.

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/clock.h"
#include "root/main.h"
#include "stickers/tgs_view.h"

namespace {

void pointHomeAt(const QString& dir) {
  qputenv("HOME", dir.toUtf8());
  qputenv("XDG_CONFIG_HOME", (dir + "/.config").toUtf8());
  qputenv("XDG_DATA_HOME", (dir + "/.local/share").toUtf8());
  qputenv("XDG_CACHE_HOME", (dir + "/.cache").toUtf8());
  qputenv("XDG_RUNTIME_DIR", (dir + "/.run").toUtf8());
  QDir().mkpath(dir + "/.run");
  QFile::setPermissions(dir + "/.run",
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

class FreshHome : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    _home = std::make_unique<QTemporaryDir>();
    pointHomeAt(_home->path());
  }
  void OnTestEnd(const testing::TestInfo&) override {}

 private:
  std::unique_ptr<QTemporaryDir> _home;
};

// A test that ends with its manual clock still installed would hand a dead clock
// to the next one: it is put back, and the run fails.
class ClockLeftBehind : public testing::EmptyTestEventListener {
 public:
  ClockLeftBehind() : _system(&lk::clock::current()) {}
  void OnTestEnd(const testing::TestInfo& info) override {
    if (&lk::clock::current() == _system) return;
    lk::clock::install(nullptr);
    std::fprintf(stderr, "%s.%s left its manual clock installed\n", info.test_suite_name(), info.name());
    leaked = true;
  }
  bool leaked = false;

 private:
  const lk::Clock* _system;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_MEDIA_BACKEND", "gstreamer");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lk-no-bus");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  for (const char* dev : {"LK_DEV_SERVER", "LK_DEV_LOGIN", "LK_DEV_PASSWORD", "LK_DEV_THEME", "LK_DEV_NO_ASK",
                          "LK_DEV_SCROLL", "LK_DEV_TAB", "LK_DEV_CHAT", "LK_DEV_PAGE", "LK_WINDOW"}) {
    qunsetenv(dev);
  }
  QTemporaryDir startHome;
  pointHomeAt(startHome.path());
  QStandardPaths::setTestModeEnabled(true);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QApplication::setOrganizationName(QStringLiteral("Larkspur"));
  // As the app does at start-up.
  lk::tgs_view::registerStickerView();
  lk::main::installRoutes();

  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
  auto* clockCheck = new ClockLeftBehind;
  testing::UnitTest::GetInstance()->listeners().Append(clockCheck);
  const int failed = RUN_ALL_TESTS();
  return failed != 0 || clockCheck->leaked ? 1 : 0;
}
