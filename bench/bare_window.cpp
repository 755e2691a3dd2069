// A bare Qt window of the app's size: the floor of the memory and start-up drivers.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(1180, 780);
  window.setWindowTitle(QStringLiteral("bare"));
  window.show();
  return app.exec();
}
