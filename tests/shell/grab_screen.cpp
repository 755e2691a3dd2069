// Saves the whole X screen as a PNG and checks that the window's drawn
// close button (0xFF5F57) is on it. Exit 0 when it is.

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTextStream>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (argc < 2) return 2;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 3;
  const QImage shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  if (!shot.save(QString::fromLocal8Bit(argv[1]))) return 4;
  for (int y = 0; y < shot.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
    for (int x = 0; x < shot.width(); ++x) {
      if ((line[x] & 0xFFFFFF) == 0xFF5F57) {
        QTextStream(stdout) << "close button at " << x << "," << y << "\n";
        return 0;
      }
    }
  }
  QTextStream(stdout) << "no title bar on the screen\n";
  return 1;
}
