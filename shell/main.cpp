#include <QApplication>
#include <QWidget>

#include "core/main.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Larkspur"));
  QApplication::setOrganizationName(QStringLiteral("Larkspur"));
  app.setQuitOnLastWindowClosed(true);

  QWidget window;
  window.setWindowTitle(QStringLiteral("Larkspur"));
  window.setMinimumSize(420, 560);
  window.resize(1180, 780);
  lk::appMain(&window);
  window.show();
  return app.exec();
}
