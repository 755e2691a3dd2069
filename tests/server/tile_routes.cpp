#include "server/tile_routes.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "server/test_server.h"

namespace lk::test {

namespace {

constexpr int kTile = 256;

QByteArray tilePng(int z, int x, int y) {
  QImage image(kTile, kTile, QImage::Format_RGB32);
  image.fill(QColor::fromRgb((x + y) % 2 ? 0xF2EFE9 : 0xE8F0E0));
  QPainter p(&image);
  p.setPen(QColor::fromRgb(0xC9C3B8));
  for (int i = 0; i <= kTile; i += 64) {
    p.drawLine(i, 0, i, kTile);
    p.drawLine(0, i, kTile, i);
  }
  p.setPen(QPen(QColor::fromRgb(0xF5C26B), 6));
  p.drawLine(0, kTile / 2, kTile, kTile / 2 + 40);
  p.setPen(QColor::fromRgb(0x6B6B6B));
  p.drawText(QRect(0, 0, kTile, kTile), Qt::AlignCenter, QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y));
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

void installTileRoutes(TestServer& server) {
  server.route("GET", "/tiles/{z}/{x}/{file}", [](const Request& r) {
    const QString file = r.param(QStringLiteral("file"));
    bool ok = file.endsWith(QLatin1String(".png"));
    const int y = ok ? file.chopped(4).toInt(&ok) : 0;
    const int z = r.intParam(QStringLiteral("z"));
    const int x = r.intParam(QStringLiteral("x"));
    if (!ok || z < 0 || z > 19 || x < 0 || y < 0 || x >= (1 << z) || y >= (1 << z))
      return Response::error(404, QStringLiteral("no such tile"));
    return Response::raw(200, tilePng(z, x, y), "image/png");
  });
}

}  // namespace lk::test
