#include <QApplication>

#include "app_host.h"
#include "base/links.h"
#include "first_paint.h"
#include "font_setup.h"
#include "haptics_channel.h"
#include "main_window.h"
#include "plugins.h"

int main(int argc, char** argv) {
  // The font configuration (its XML files and font caches) loads on a thread
  // of its own while Qt starts, then Qt's font database while the window is built.
  lk::shell::FontSetup fonts;
  // Qt Multimedia's FFmpeg backend crashes on play and record here; GStreamer does not.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
  QApplication app(argc, argv);
  fonts.qtReady();
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QApplication::setOrganizationName(QStringLiteral("Larkspur"));
  app.setQuitOnLastWindowClosed(true);
  // A second start hands its links to the running one and leaves.
  if (lk::links::startSingleInstance(app.arguments())) {
    fonts.wait();
    return 0;
  }

  lk::shell::MainWindow window;
  lk::shell::FirstPaintProbe::watch(&window);
  lk::shell::registerPlugins();
  lk::shell::HapticPerformer haptics;
  lk::shell::registerHapticsChannel(haptics);
  window.scheduleWindowSwitch(qEnvironmentVariable("LK_WINDOW"));

  fonts.waitForConfig();
  lk::shell::hostApp(window);
  fonts.wait();
  window.show();
  return app.exec();
}
