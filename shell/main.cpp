#include <QApplication>

#include <thread>

#include <fontconfig/fontconfig.h>

#include "app_host.h"
#include "base/links.h"
#include "first_paint.h"
#include "haptics_channel.h"
#include "main_window.h"
#include "plugins.h"

int main(int argc, char** argv) {
  // The font configuration (its XML files and font caches) loads on a thread
  // of its own while Qt starts; the first text the app lays out finds it ready.
  std::jthread fontConfig([] { FcInit(); });
  // Qt Multimedia's FFmpeg backend crashes on play and record here; GStreamer does not.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QApplication::setOrganizationName(QStringLiteral("Larkspur"));
  app.setQuitOnLastWindowClosed(true);
  // A second start hands its links to the running one and leaves.
  if (lk::links::startSingleInstance(app.arguments())) return 0;

  lk::shell::MainWindow window;
  lk::shell::FirstPaintProbe::watch(&window);
  lk::shell::registerPlugins();
  lk::shell::HapticPerformer haptics;
  lk::shell::registerHapticsChannel(haptics);
  window.scheduleWindowSwitch(qEnvironmentVariable("LK_WINDOW"));

  fontConfig.join();
  lk::shell::hostApp(window);
  window.show();
  return app.exec();
}
