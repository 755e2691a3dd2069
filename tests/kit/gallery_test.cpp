// Renders the kit gallery in both themes to build/screenshots/.

#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "common/scoped_clock.h"
#include "common/shots.h"
#include "common/test_support.h"
#include "gallery/gallery.h"
#include "kit/file_image.h"
#include "kit/widgets.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// Built from the executable's folder, so the working directory of the test run doesn't matter.
QString shotDir() {
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
  QDir().mkpath(dir);
  return QDir(dir).absolutePath();
}

// How many distinct colours a picture holds (on a coarse grid).
int colourCount(const QImage& img) {
  // Sampling each seventh pixel both ways keeps this quick; a blank picture gives 1.
  QSet<QRgb> seen;
  for (int y = 0; y < img.height(); y += 7) {
    for (int x = 0; x < img.width(); x += 7)
      seen.insert(img.pixel(x, y));
  }
  return int(seen.size());
}

TEST(Gallery, ScreenshotsInLightAndDark) {
  // Installed before any page is built, so that time in the gallery moves only when the loop below
  // advances it.
  test::ScopedClock clock;
  const auto media = gallery::sampleMedia();
  for (const auto brightness : {Brightness::light, Brightness::dark}) {
    std::unique_ptr<QWidget> page(gallery::build(brightness, media.get()));
    page->resize(page->sizeHint());
    page->show();
    widgets::toast(page.get(), QStringLiteral("Link copied to the clipboard"));
    // Forty steps of 50 ms give 2000 ms of app time. Events run between the steps, so transitions
    // and layout progress together instead of in one jump.
    for (int i = 0; i < 40; ++i) {
      test::processEvents(5ms);
      clock.advance(50);
    }
    // The server picture decodes on a worker.
    ASSERT_TRUE(test::waitUntil([&] {
      // The manual clock can't hurry real decoding, so this polls until a view of file 1 has its
      // picture; a grab before that would miss it.
      for (auto* v : page->findChildren<FileImageView*>()) {
        if (v->file().id == 1 && !v->picture().isNull()) return true;
      }
      return false;
    }));
    test::processEvents(20ms);
    const QImage shot = page->grab().toImage();
    const QString name = brightness == Brightness::dark ? QStringLiteral("gallery_dark.png")
                                                        : QStringLiteral("gallery_light.png");
    ASSERT_TRUE(shot.save(shotDir() + QLatin1Char('/') + name));
    test::expectReadable(page.get(), shot, name);
    EXPECT_EQ(shot.width(), gallery::kWidth);
    // Guards against a page that rendered blank or nearly so, which would still save and have the
    // right width.
    EXPECT_GT(colourCount(shot), 200);
    // The page background follows the theme.
    const QColor corner = shot.pixelColor(4, 4);
    // The gap between 0.3 and 0.7 leaves room for palette changes while still catching a page
    // drawn in the wrong theme.
    if (brightness == Brightness::dark) {
      EXPECT_LT(corner.lightnessF(), 0.3);
    } else {
      EXPECT_GT(corner.lightnessF(), 0.7);
    }
  }
}

}  // namespace
}  // namespace lk
