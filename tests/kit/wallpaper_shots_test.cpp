// Renders every drawn wallpaper at 400×700 in both themes to PNG files, one
// per style and one overview sheet per theme, for looking at.

#include <QDir>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/clock.h"
#include "common/scoped_clock.h"
#include "kit/theme.h"
#include "kit/wallpapers.h"

namespace lk {
namespace {

constexpr QSize kShot(400, 700);
constexpr int kSheetColumns = 6;
// Cells on the sheet are 200×350, so six columns make it 1200 pixels wide.
constexpr double kSheetScale = 0.5;

// The style's fill without doodles, drawn here from the table: a diagonal
// gradient through its colours, or the theme's plain wallpaper colour.
QImage fillOf(const WallpaperSpec& item, const QColor& base) {
  QImage img(kShot, QImage::Format_RGB32);
  QPainter p(&img);
  if (item.colors.isEmpty()) {
    p.fillRect(img.rect(), base);
    return img;
  }
  QLinearGradient g(QPointF(0, 0), QPointF(kShot.width(), kShot.height()));
  const int n = int(item.colors.size());
  // Spaces the stops evenly, so three colours sit at 0, 0.5 and 1. A single colour goes to 0,
  // which avoids dividing by zero.
  for (int i = 0; i < n; ++i)
    g.setColorAt(n == 1 ? 0 : double(i) / (n - 1), item.colors[i]);
  p.fillRect(img.rect(), g);
  return img;
}

// Pixels more than 3 away from the fill in some channel.
int offTheFill(const QImage& shot, const QImage& fill) {
  int n = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb a = shot.pixel(x, y);
      const QRgb b = fill.pixel(x, y);
      // The whole condition adds 0 or 1, so a pixel counts once even if several channels differ.
      // Both images must have the same size.
      n += std::abs(qRed(a) - qRed(b)) > 3 || std::abs(qGreen(a) - qGreen(b)) > 3 ||
           std::abs(qBlue(a) - qBlue(b)) > 3;
    }
  }
  return n;
}

TEST(WallpaperShots, AllStylesInBothThemes) {
  // The macro must expand to a string literal, the folder that receives the images.
  const QString dir = QStringLiteral(LK_WALLPAPER_SHOTS);
  ASSERT_TRUE(QDir().mkpath(dir));
  test::ScopedClock clock;

  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const QString name = b == Brightness::light ? "light" : "dark";
    ThemeController controller;
    const Theme t = theme::buildTheme(b, 0, 0);
    // Both slots get the same theme, so the colours compared below are those of t whichever slot
    // the mode selects.
    controller.setThemes(t, t);
    controller.setMode(b == Brightness::light ? ThemeMode::light : ThemeMode::dark);
    clock.advance(200);
    QWidget root;
    controller.attach(&root);
    root.resize(kShot);

    const QSize cell = (QSizeF(kShot) * kSheetScale).toSize();
    // Rounds up, so a last row that is only partly filled still gets its space: 12 styles in 6
    // columns give (12 + 5) / 6 = 2 rows.
    const int rows = (wallpapers::kStyleCount + kSheetColumns - 1) / kSheetColumns;
    QImage sheet(cell.width() * kSheetColumns, (cell.height() + 24) * rows, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the gaps around the captions need a fill.
    sheet.fill(t.chat.background);
    QPainter sp(&sheet);
    sp.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font = sp.font();
    font.setPixelSize(14);
    sp.setFont(font);
    sp.setPen(b == Brightness::light ? Qt::black : Qt::white);

    for (int style = 0; style < wallpapers::kStyleCount; ++style) {
      // Lives for one pass of the loop and is destroyed before its parent, which then drops it
      // from its children.
      ChatWallpaper w(style, QString(), &root);
      w.resize(kShot);
      const QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
      // offTheFill() reads both images by the same coordinates, so a grab of another size must
      // stop the test here.
      ASSERT_EQ(img.size(), kShot);
      const WallpaperSpec& item = WallpaperSpec::all()[style];
      const QString specName = item.name;
      // Each style shows its own colours, with doodles over them where the table says.
      SCOPED_TRACE(testing::Message() << name.toStdString() << " " << specName.toStdString());
      const int off = offTheFill(img, fillOf(item, t.chat.wallBase));
      const int area = kShot.width() * kShot.height();
      if (item.doodles) {
        // Of 280000 pixels, more than 2800 and fewer than 93333 may differ: the doodles must be
        // there, but leave most of the fill visible.
        EXPECT_GT(off, area / 100);
        EXPECT_LT(off, area / 3);
      } else {
        EXPECT_EQ(off, 0);
      }
      // The number is padded to two digits so that files sort in table order, as in
      // light-04-Night-sky.png.
      const QString file = QStringLiteral("%1/%2-%3-%4.png")
                               .arg(dir, name)
                               .arg(style, 2, 10, QChar('0'))
                               .arg(QString(specName).replace(' ', '-'));
      EXPECT_TRUE(img.save(file)) << file.toStdString();

      // Fills the sheet row by row, each row with a 24 pixel caption strip: style 8 lands in
      // column 2 of row 1, at (400, 374).
      const QPoint at((style % kSheetColumns) * cell.width(), (style / kSheetColumns) * (cell.height() + 24));
      sp.drawImage(QRect(at, cell), img);
      sp.drawText(QRect(at + QPoint(0, cell.height()), QSize(cell.width(), 24)), Qt::AlignCenter,
                  QString::number(style) + " " + specName);
    }
    // Painting has to be finished before the sheet is saved.
    sp.end();
    EXPECT_TRUE(sheet.save(dir + "/sheet-" + name + ".png"));
  }
}

}  // namespace
}  // namespace lk
