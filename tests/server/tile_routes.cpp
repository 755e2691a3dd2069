/*
 * Answers map tile requests with pictures drawn on the spot. The route handler checks the address
 * from the path, tilePng paints it into an in-memory image and encodes that as PNG, and drawLabel
 * adds the address as line segments. No state is kept between requests, so an address gives the
 * same picture each time.
 */
#include "server/tile_routes.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "server/test_server.h"

namespace lk::test {

namespace {

constexpr int kTile = 256;
constexpr int kDigitWidth = 10;
constexpr int kDigitHeight = 18;
constexpr int kDigitGap = 4;

// Segments a-g of a seven-segment digit, as a bit set per digit 0-9.
constexpr unsigned char kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// Draws "z/x/y" with lines only: the server runs without a GUI application,
// and a text drawn there would need fonts, which abort the process.
void drawLabel(QPainter& p, const QString& label, QPoint centre) {
  // Each character takes 14 px but the last has no gap after it: "3/4/2" is 5 * 14 - 4 = 66 px
  // wide, so it starts 33 px left of the centre.
  const int width = int(label.size()) * (kDigitWidth + kDigitGap) - kDigitGap;
  int left = centre.x() - width / 2;
  const int top = centre.y() - kDigitHeight / 2;
  const int mid = top + kDigitHeight / 2;
  const int bottom = top + kDigitHeight;
  for (const QChar c : label) {
    const int right = left + kDigitWidth;
    if (c == QLatin1Char('/')) {
      p.drawLine(left, bottom, right, top);
    } else if (c.isDigit()) {
      const unsigned char s = kSegments[c.digitValue()];
      // The order must match the bits of kSegments: entry i is drawn when bit i is set.
      const QLine segments[7] = {{left, top, right, top},     {right, top, right, mid},
                                 {right, mid, right, bottom}, {left, bottom, right, bottom},
                                 {left, mid, left, bottom},   {left, top, left, mid},
                                 {left, mid, right, mid}};
      for (int i = 0; i < 7; ++i)
        if (s & (1u << i)) p.drawLine(segments[i]);
    }
    left = right + kDigitGap;
  }
}

QByteArray tilePng(int z, int x, int y) {
  QImage image(kTile, kTile, QImage::Format_RGB32);
  // Tiles that share an edge differ by one in x + y, so they get different colours and the seams
  // show.
  image.fill(QColor::fromRgb((x + y) % 2 ? 0xF2EFE9 : 0xE8F0E0));
  QPainter p(&image);
  p.setPen(QColor::fromRgb(0xC9C3B8));
  for (int i = 0; i <= kTile; i += 64) {
    p.drawLine(i, 0, i, kTile);
    p.drawLine(0, i, kTile, i);
  }
  p.setPen(QPen(QColor::fromRgb(0xF5C26B), 6));
  p.drawLine(0, kTile / 2, kTile, kTile / 2 + 40);
  p.setPen(QPen(QColor::fromRgb(0x6B6B6B), 2));
  drawLabel(p, QStringLiteral("%1/%2/%3").arg(z).arg(x).arg(y), QPoint(kTile / 2, kTile / 2));
  // The painter has to let go of the image before it is saved.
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
    // ok is reused for the number, so "7a.png" fails just as a missing suffix does.
    const int y = ok ? file.chopped(4).toInt(&ok) : 0;
    const int z = r.intParam(QStringLiteral("z"));
    const int x = r.intParam(QStringLiteral("x"));
    // Zoom z has 2^z tiles a side: at z = 3, x and y run from 0 to 7. The range of z is tested
    // first, which keeps the shifts within 0 to 19 bits.
    if (!ok || z < 0 || z > 19 || x < 0 || y < 0 || x >= (1 << z) || y >= (1 << z))
      return Response::error(404, QStringLiteral("no such tile"));
    return Response::raw(200, tilePng(z, x, y), "image/png");
  });
}

}  // namespace lk::test
