#include "kit/wallpapers.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "common/test_support.h"
#include "common/worker_gate.h"
#include "kit/theme.h"
#include "kit/wallpaper_test_support.h"

namespace lk {
namespace {

using test::PrefFixture;

QImage render(const WallpaperPainter& painter, QSize size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  painter.paint(p, QSizeF(size));
  p.end();
  return img;
}

// Pixels that differ from the flat colour.
int inked(const QImage& img, QRgb flat, QRect area = {}) {
  if (area.isNull()) area = img.rect();
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      n += img.pixel(x, y) != flat;
  return n;
}

TEST(WallpaperSpec, TwelveStylesInTableOrder) {
  const auto& all = WallpaperSpec::all();
  ASSERT_EQ(all.size(), wallpapers::kStyleCount);
  const QStringList names = {"Doodles", "Plain",  "Indigo", "Deep sea", "Night sky", "Graphite",
                             "Forest",  "Sunset", "Ocean",  "Sand",     "Mint",      "Sky"};
  for (int i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i].name, names[i]) << i;
  // The first two follow the palette; the rest bring their gradient.
  EXPECT_TRUE(all[0].colors.isEmpty() && all[0].doodles && !all[0].doodleColor);
  EXPECT_TRUE(all[1].colors.isEmpty() && !all[1].doodles);
  for (int i = 2; i < all.size(); ++i)
    EXPECT_GE(all[i].colors.size(), 2) << i;
  EXPECT_EQ(all[4].doodleColor->rgba(), 0x1FFFFFFFu);
  EXPECT_EQ(all[11].colors[0].rgba(), 0xFFDCEBFCu);
  EXPECT_EQ(all[11].colors[1].rgba(), 0xFFBDD8F7u);
}

class DoodleCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    WallpaperPainter::clearCache();
    _before = WallpaperPainter::recordings();
  }
  void TearDown() override { WallpaperPainter::clearCache(); }
  int _before = 0;
};

TEST_F(DoodleCacheTest, KeyIsRoundedSizeAndUnsignedArgb) {
  EXPECT_EQ(WallpaperPainter::cacheKey({1280, 800}, QColor::fromRgba(0x14313A8F)), "1280x800/338770575");
  EXPECT_EQ(WallpaperPainter::cacheKey({1279.6, 799.5}, QColor::fromRgba(0x14313A8F)), "1280x800/338770575");
  // Colours above 0x7FFFFFFF stay positive.
  EXPECT_EQ(WallpaperPainter::cacheKey({10, 20}, QColor::fromRgba(0xFF17191F)), "10x20/4279703839");
}

TEST_F(DoodleCacheTest, SameSizeAndColourRecordOnce) {
  const WallpaperPainter light{QColor::fromRgba(0xFFDDE3F1), QColor::fromRgba(0x14313A8F), 0};
  const int before = WallpaperPainter::recordings();
  render(light, {320, 240});
  render(light, {320, 240});
  EXPECT_EQ(WallpaperPainter::recordings(), before + 1);
  EXPECT_EQ(WallpaperPainter::cachedKeys(), QStringList{"320x240/338770575"});

  // A style with its own doodle colour keys on that colour, not the ink.
  render({light.base, light.ink, 4}, {320, 240});
  render({Qt::black, Qt::white, 4}, {320, 240});
  EXPECT_EQ(WallpaperPainter::recordings(), before + 2);
  EXPECT_TRUE(WallpaperPainter::cachedKeys().contains("320x240/536870911"));

  // Styles without doodles record nothing.
  render({light.base, light.ink, 1}, {100, 100});
  render({light.base, light.ink, 7}, {100, 100});
  EXPECT_EQ(WallpaperPainter::recordings(), before + 2);
}

TEST_F(DoodleCacheTest, HiDpiAndTransformedPaintsReplayTheSameRecording) {
  const WallpaperPainter painter{Qt::white, Qt::black, 0};
  const QImage plain = render(painter, {200, 300});
  QImage sharp(QSize(400, 600), QImage::Format_ARGB32_Premultiplied);
  sharp.fill(Qt::transparent);
  sharp.setDevicePixelRatio(2);
  QPainter p(&sharp);
  painter.paint(p, QSizeF(200, 300));
  p.end();
  QImage turned(QSize(300, 200), QImage::Format_ARGB32_Premultiplied);
  turned.fill(Qt::transparent);
  QPainter t(&turned);
  t.translate(300, 0);
  t.rotate(90);
  painter.paint(t, QSizeF(200, 300));
  t.end();
  EXPECT_EQ(WallpaperPainter::recordings() - _before, 1);

  // Every quarter of the doubled image carries figures, as the plain one does.
  for (const QRect q :
       {QRect(0, 0, 200, 300), QRect(200, 0, 200, 300), QRect(0, 300, 200, 300), QRect(200, 300, 200, 300)}) {
    const QRect half(q.topLeft() / 2, q.size() / 2);
    EXPECT_GT(inked(sharp, 0xFFFFFFFF, q), 2 * inked(plain, 0xFFFFFFFF, half));
  }
  // The rotated paint puts the top-left corner at the top-right.
  EXPECT_EQ(inked(turned, 0xFFFFFFFF, QRect(280, 0, 20, 20)) > 0,
            inked(plain, 0xFFFFFFFF, QRect(0, 0, 20, 20)) > 0);
  EXPECT_NEAR(inked(turned, 0xFFFFFFFF), inked(plain, 0xFFFFFFFF), inked(plain, 0xFFFFFFFF) / 20);
}

TEST_F(DoodleCacheTest, TwentySixthKeyEmptiesTheCache) {
  const WallpaperPainter painter{Qt::white, Qt::black, 0};
  for (int i = 0; i < 25; ++i)
    render(painter, {40 + i, 30});
  EXPECT_EQ(WallpaperPainter::cachedKeys().size(), 25);
  render(painter, {40, 30});  // a hit changes nothing
  EXPECT_EQ(WallpaperPainter::cachedKeys().size(), 25);
  render(painter, {100, 30});
  EXPECT_EQ(WallpaperPainter::cachedKeys(), QStringList{"100x30/4278190080"});
}

// Paints onto a clear image of the area at a pixel ratio.
QImage renderAt(const WallpaperPainter& painter, QSize size, qreal dpr) {
  QImage img(size * dpr, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  img.setDevicePixelRatio(dpr);
  QPainter p(&img);
  painter.paint(p, QSizeF(size));
  p.end();
  return img;
}

TEST_F(DoodleCacheTest, APreparedFrameIsTheOneThePaintWouldDraw) {
  const QColor light = QColor::fromRgba(0xFFDDE3F1), ink = QColor::fromRgba(0x14313A8F);
  struct Case {
    const char* what;
    WallpaperPainter painter;
    qreal dpr;
    int recorded;
  };
  const Case cases[] = {
      {"doodles in the ink", {light, ink, 0}, 1, 1},
      {"doodles at twice the pixels", {light, ink, 0}, 2, 1},
      {"doodles at a ratio between whole pixels", {light, ink, 0}, 1.5, 1},
      {"doodles over a translucent base", {QColor::fromRgba(0x80DDE3F1), ink, 0}, 1, 1},
      {"gradient with its own doodles", {light, ink, 4}, 1, 1},
      {"gradient alone", {light, ink, 7}, 1, 0},
  };
  const QSize size(330, 250);
  for (const Case& c : cases) {
    WallpaperPainter::clearCache();
    const int before = WallpaperPainter::recordings();
    const QImage drawn = renderAt(c.painter, size, c.dpr);
    const QStringList keys = WallpaperPainter::cachedKeys();
    EXPECT_EQ(WallpaperPainter::recordings() - before, c.recorded) << c.what;

    // The worker strokes the doodles straight onto the frame, pixel for pixel
    // as the paint's replay of a recording, and records nothing.
    WallpaperPainter::clearCache();
    const int again = WallpaperPainter::recordings();
    c.painter.prepare(QSizeF(size), c.dpr);
    c.painter.prepare(QSizeF(size), c.dpr);  // the same frame is on its way: nothing new starts
    EXPECT_EQ(renderAt(c.painter, size, c.dpr), drawn) << c.what;
    EXPECT_TRUE(WallpaperPainter::cachedKeys().isEmpty()) << c.what;
    EXPECT_EQ(WallpaperPainter::recordings() - again, 0) << c.what;
    // A repaint draws the kept frame.
    EXPECT_EQ(renderAt(c.painter, size, c.dpr), drawn) << c.what;
    EXPECT_EQ(WallpaperPainter::recordings() - again, 0) << c.what;
    // A paint that has to replay the strokes records them then, once.
    renderAt(c.painter, size, c.dpr * 2);
    EXPECT_EQ(WallpaperPainter::cachedKeys(), keys) << c.what;
    EXPECT_EQ(WallpaperPainter::recordings() - again, c.recorded) << c.what;
  }
}

TEST_F(DoodleCacheTest, APreparedFrameServesOnlyItsOwnAreaAndRatio) {
  const WallpaperPainter painter{Qt::white, Qt::black, 0};
  const QImage small = renderAt(painter, {120, 90}, 1);
  const QImage plain = renderAt(painter, {200, 150}, 1);
  const QImage sharp = renderAt(painter, {200, 150}, 2);

  // Another area or ratio draws its own frame; the prepared one waits for its paint.
  WallpaperPainter::clearCache();
  int start = WallpaperPainter::recordings();
  painter.prepare(QSizeF(200, 150), 2);
  EXPECT_EQ(renderAt(painter, {120, 90}, 1), small);
  EXPECT_EQ(renderAt(painter, {200, 150}, 1), plain);
  EXPECT_EQ(WallpaperPainter::recordings() - start, 2);
  EXPECT_EQ(renderAt(painter, {200, 150}, 2), sharp);
  // The worker stroked its frame without a recording.
  EXPECT_EQ(WallpaperPainter::recordings() - start, 2);

  // With the picture kept, the worker replays a copy of it and records nothing.
  WallpaperPainter::clearCache();
  start = WallpaperPainter::recordings();
  EXPECT_EQ(renderAt(painter, {200, 150}, 1), plain);
  painter.prepare(QSizeF(200, 150), 2);
  EXPECT_EQ(renderAt(painter, {200, 150}, 2), sharp);
  EXPECT_EQ(renderAt(painter, {200, 150}, 1), plain);
  EXPECT_EQ(WallpaperPainter::recordings() - start, 1);
}

TEST(WallpaperPainter, StylesOutsideTheTablePaintBaseFlat) {
  const QRgb base = 0xFF336699;
  for (const int style : {12, -1, 100, 1}) {
    const QImage img = render({QColor::fromRgba(base), Qt::white, style}, {90, 160});
    EXPECT_EQ(inked(img, base), 0) << "style " << style;
  }
}

TEST(WallpaperPainter, DiagonalGradientFromTopLeftToBottomRight) {
  // Indigo: three colours, evenly spaced.
  const QImage img = render({Qt::white, Qt::black, 2}, {200, 200});
  auto near = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 4 && std::abs(qGreen(a) - qGreen(b)) <= 4 &&
           std::abs(qBlue(a) - qBlue(b)) <= 4;
  };
  EXPECT_TRUE(near(img.pixel(0, 0), 0xFF1E1B8F));
  EXPECT_TRUE(near(img.pixel(100, 100), 0xFF2B2FD9));
  EXPECT_TRUE(near(img.pixel(199, 199), 0xFF0E7490));
  // Along the other diagonal the colour stays that of the middle.
  EXPECT_TRUE(near(img.pixel(199, 0), 0xFF2B2FD9));
  EXPECT_TRUE(near(img.pixel(0, 199), 0xFF2B2FD9));
}

TEST(WallpaperPainter, DoodlesRunOverAllEdgesInTheSamePlacesForEitherTheme) {
  WallpaperPainter::clearCache();
  const QSize size(400, 700);
  const QImage light = render({Qt::white, Qt::black, 0}, size);
  const QImage dark = render({Qt::black, Qt::white, 0}, size);
  WallpaperPainter::clearCache();
  const QImage again = render({Qt::white, Qt::black, 0}, size);
  EXPECT_EQ(light, again);  // fixed seed: every recording draws the same pattern

  int differ = 0;
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      differ += (light.pixel(x, y) != 0xFFFFFFFF) != (dark.pixel(x, y) != 0xFF000000);
  EXPECT_EQ(differ, 0);

  const int all = inked(light, 0xFFFFFFFF);
  EXPECT_GT(all, size.width() * size.height() / 50);
  EXPECT_LT(all, size.width() * size.height() / 3);
  // Figures are cut by every edge: the staggered grid starts above and left of the area.
  for (const QRect edge :
       {QRect(0, 0, 400, 3), QRect(0, 680, 400, 20), QRect(0, 0, 3, 700), QRect(397, 0, 3, 700)})
    EXPECT_GT(inked(light, 0xFFFFFFFF, edge), 0) << edge.x() << "," << edge.y();
  WallpaperPainter::clearCache();
}

TEST(WallpaperPainter, RepaintsOnlyWhenAFieldChanges) {
  const WallpaperPainter a{Qt::white, Qt::black, 3};
  EXPECT_FALSE(a.shouldRepaint(a));
  EXPECT_TRUE((WallpaperPainter{Qt::gray, Qt::black, 3}).shouldRepaint(a));
  EXPECT_TRUE((WallpaperPainter{Qt::white, Qt::red, 3}).shouldRepaint(a));
  EXPECT_TRUE((WallpaperPainter{Qt::white, Qt::black, 4}).shouldRepaint(a));
}

class WallOfTest : public PrefFixture {};

TEST_F(WallOfTest, ChatChoiceOverGlobalChoice) {
  set("wallpaper", 7);
  set("wallphoto", QStringLiteral("/g.jpg"));
  EXPECT_EQ(wallOf(host().preferences(), 5), (Wall{"/g.jpg", 7}));  // nothing stored for the chat
  set("wall.5", -1);
  EXPECT_EQ(wallOf(host().preferences(), 5), (Wall{"/g.jpg", 7}));
  set("wall.5", 4);
  EXPECT_EQ(wallOf(host().preferences(), 5), (Wall{"", 4}));
  set("wall.5", 100);
  set("wallphoto.5", QStringLiteral("/c5.jpg"));
  EXPECT_EQ(wallOf(host().preferences(), 5), (Wall{"/c5.jpg", 100}));
  EXPECT_EQ(wallOf(host().preferences(), 6), (Wall{"/g.jpg", 7}));  // another chat follows the global choice
  // A value of the wrong type reads as the default.
  set("wall.6", QStringLiteral("4"));
  EXPECT_EQ(wallOf(host().preferences(), 6), (Wall{"/g.jpg", 7}));
}

TEST_F(WallOfTest, FreshInstallShowsDoodles) {
  EXPECT_EQ(wallOf(host().preferences(), 1), (Wall{"", 0}));
}

// A chat background in a theme that is already in place.
// Holds photo decodes on their worker while closed.
struct DecodeGate : test::WorkerGate {
  DecodeGate() : WorkerGate(wallpapers::_onDecode, false) {}
};

class ChatWallpaperTest : public testing::Test {
 protected:
  void SetUp() override {
    clock::install(&_clock);
    _theme.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    _theme.setMode(ThemeMode::light);
    _clock.advance(200);
    _theme.attach(&_root);
    _root.resize(120, 200);
    _dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(_dir);
    WallpaperPainter::clearCache();
  }
  void TearDown() override { clock::install(nullptr); }

  QString photo(const QString& name, QColor color, QSize size = {60, 40}) {
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    const QString path = _dir + "/" + name;
    EXPECT_TRUE(img.save(path, "PNG"));
    return path;
  }
  QImage shot(ChatWallpaper& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }
  QImage painted(int style) {
    const ChatColors& c = _theme.current().chat;
    QImage img(_root.size(), QImage::Format_RGB32);
    QPainter p(&img);
    WallpaperPainter{c.wallBase, c.wallInk, style}.paint(p, QSizeF(img.size()));
    return img;
  }
  static QRgb veiled(QRgb c) {
    // 25 % black over the colour.
    auto ch = [](int v) { return (v * 0xBF + 0x7F) / 0xFF; };
    return qRgb(ch(qRed(c)), ch(qGreen(c)), ch(qBlue(c)));
  }
  static bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
           std::abs(qBlue(a) - qBlue(b)) <= 2;
  }

  ManualClock _clock;
  ThemeController _theme;
  QWidget _root;
  QString _dir;
};

TEST_F(ChatWallpaperTest, PhotoCoversTheBoxUnderTheVeil) {
  // Wider than the box: the middle is shown, the sides are cut.
  QImage img(300, 100, QImage::Format_RGB32);
  img.fill(Qt::red);
  QPainter(&img).fillRect(100, 0, 100, 100, Qt::green);
  const QString path = _dir + "/wide.png";
  ASSERT_TRUE(img.save(path));

  auto* w = new ChatWallpaper(wallpapers::kPhoto, path, &_root);
  w->resize(_root.size());
  ASSERT_TRUE(test::waitUntil([&] { return w->shownPhoto() == path; }));
  const QImage s = shot(*w);
  for (const QPoint pt : {QPoint(0, 0), QPoint(60, 100), QPoint(119, 199)})
    EXPECT_TRUE(near(s.pixel(pt), veiled(0xFF00FF00))) << pt.x() << "," << pt.y();
}

TEST_F(ChatWallpaperTest, MissingOrEmptyPhotoFallsBackToDoodles) {
  const QImage doodles = painted(0);
  ChatWallpaper gone(wallpapers::kPhoto, _dir + "/nothing.jpg", &_root);
  gone.resize(_root.size());
  EXPECT_FALSE(gone.showsPhoto());
  EXPECT_EQ(shot(gone), doodles);

  ChatWallpaper empty(wallpapers::kPhoto, QString(), &_root);
  empty.resize(_root.size());
  EXPECT_EQ(shot(empty), doodles);

  // A drawn style is passed on as it is.
  ChatWallpaper sunset(7, QString(), &_root);
  sunset.resize(_root.size());
  EXPECT_EQ(shot(sunset), painted(7));

  // A photo deleted after it was shown is checked again on the next paint.
  const QString path = photo("later-gone.png", Qt::blue);
  ChatWallpaper w(wallpapers::kPhoto, path, &_root);
  w.resize(_root.size());
  ASSERT_TRUE(test::waitUntil([&] { return w.shownPhoto() == path; }));
  EXPECT_TRUE(near(shot(w).pixel(5, 5), veiled(0xFF0000FF)));
  QFile::remove(path);
  EXPECT_EQ(shot(w), doodles);
}

TEST_F(ChatWallpaperTest, OldPhotoStaysUntilTheNewOneDecodes) {
  const QString a = photo("a.png", Qt::red);
  const QString b = photo("b.png", Qt::blue);
  DecodeGate gate;
  ChatWallpaper w(wallpapers::kPhoto, a, &_root);
  w.resize(_root.size());
  ASSERT_TRUE(test::waitUntil([&] { return w.shownPhoto() == a; }));

  // The new photo's decode is held on its worker: the old one is still painted.
  gate.set(true);
  w.setPhoto(b);
  ASSERT_TRUE(test::waitUntil([&] { return gate.entered == 2; }));
  EXPECT_EQ(w.shownPhoto(), a);
  EXPECT_TRUE(near(shot(w).pixel(10, 10), veiled(0xFFFF0000)));
  gate.set(false);
  ASSERT_TRUE(test::waitUntil([&] { return w.shownPhoto() == b; }));
  EXPECT_TRUE(near(shot(w).pixel(10, 10), veiled(0xFF0000FF)));

  // A file that does not decode keeps the last good photo on screen.
  const QString bad = _dir + "/bad.jpg";
  QFile f(bad);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("\xFF\xD8\xFF\xE0 not really a jpeg");
  f.close();
  QSignalSpy spy(&w, &ChatWallpaper::photoDecoded);
  w.setPhoto(bad);
  ASSERT_TRUE(test::waitUntil([&] { return spy.count() > 0; }));
  EXPECT_EQ(w.shownPhoto(), b);
  EXPECT_TRUE(near(shot(w).pixel(10, 10), veiled(0xFF0000FF)));
}

TEST_F(ChatWallpaperTest, ALaterPathWinsOverAnEarlierDecode) {
  const QString a = photo("first.png", Qt::red, {2000, 1500});
  const QString b = photo("second.png", Qt::blue);
  ChatWallpaper w(wallpapers::kPhoto, a, &_root);
  w.setPhoto(b);
  ASSERT_TRUE(test::waitUntil([&] { return w.shownPhoto() == b; }));
  test::processEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(w.shownPhoto(), b);
}

}  // namespace
}  // namespace lk
