// Asset icons: tinted pictures, whether rendered on the spot or ahead on a worker.

#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include <cmath>

#include "kit/icons.h"

namespace lk {
namespace {

// The icon as tinted() makes it, drawn here from the asset itself.
QImage expected(const QString& name, int px, const QColor& color) {
  QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QSvgRenderer svg(QStringLiteral(":/assets/icons/") + name + QStringLiteral(".svg"));
  {
    QPainter p(&img);
    svg.render(&p, QRectF(0, 0, px, px));
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), color);
  }
  return img;
}

TEST(Icons, PreparedOrNotAnIconIsTheAssetTintedInEachColour) {
  struct Case {
    const char* name;
    double size;
    double dpr;
    bool prepared;
  };
  // Sizes no other test draws these icons at, so nothing is cached before.
  const Case cases[] = {
      {"chats", 23, 1, true},     {"calls", 23, 2, true},     {"search", 19, 1.5, true},
      {"settings", 23, 1, false}, {"contacts", 17, 2, false},
  };
  for (const Case& c : cases) {
    if (c.prepared) icons::prepare(QString::fromLatin1(c.name), c.size, c.dpr);
    const int px = int(std::lround(c.size * c.dpr));
    for (const QColor color : {QColor(Qt::red), QColor(0x20, 0x80, 0xF0, 0xC0)}) {
      const QPixmap pm = icons::tinted(QString::fromLatin1(c.name), c.size, color, c.dpr);
      EXPECT_EQ(pm.devicePixelRatio(), c.dpr) << c.name;
      const QImage got = pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
      ASSERT_EQ(got.size(), QSize(px, px)) << c.name;
      EXPECT_EQ(got, expected(QString::fromLatin1(c.name), px, color))
          << c.name << " " << qPrintable(color.name(QColor::HexArgb));
    }
    // Asked again once drawn, it starts nothing and draws the same.
    icons::prepare(QString::fromLatin1(c.name), c.size, c.dpr);
    const QImage again = icons::tinted(QString::fromLatin1(c.name), c.size, Qt::green, c.dpr)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(again, expected(QString::fromLatin1(c.name), px, Qt::green)) << c.name;
  }
}

}  // namespace
}  // namespace lk
