// Saves the whole X screen as a PNG and checks that the window's drawn
// close button (0xFF5F57) is on it. Exit 0 when it is. Further arguments
// "x,y" print the colour at each point as "x,y RRGGBB", one a line.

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
  for (int i = 2; i < argc; ++i) {
    const QStringList xy = QString::fromLocal8Bit(argv[i]).split(QLatin1Char(','));
    if (xy.size() != 2) return 2;
    const int x = xy[0].toInt(), y = xy[1].toInt();
    if (!shot.valid(x, y)) return 5;
    QTextStream(stdout) << argv[i] << " "
                        << QString::number(shot.pixel(x, y) & 0xFFFFFF, 16).rightJustified(6, '0') << "\n";
  }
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
