// A bare Qt window of the app's size: the floor of the memory and cold-start drivers.

#include <QApplication>
#include <QWidget>

#include "first_paint.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(1180, 780);
  window.setWindowTitle(QStringLiteral("bare"));
  lk::shell::FirstPaintProbe::watch(&window);
  window.show();
  return app.exec();
}
