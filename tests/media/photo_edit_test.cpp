// The photo edit value, its drawing, decoding with size limits, the JPEG
// render, saving and the composer's thumbnail.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <atomic>

#include "common/file_mode.h"
#include "common/picture_files.h"
#include "common/test_support.h"
#include "media/crop_tool.h"
#include "media/photo_editor.h"

namespace lk::photo_editor {
namespace {

using test::run;

// White is the default because the drawing tests look for dark marks on it. Format_RGB32 holds no
// alpha, so the picture is opaque whatever the top byte of c says.
QImage flat(int w, int h, QRgb c = 0xFFFFFFFF) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(c);
  return image;
}

// Paints the edit at one unit per pixel onto a white canvas. The caller picks a size that fits the
// cropped and turned picture, such as 160 × 240 for a 240 × 160 picture turned once. The painter
// is ended before the return so that the image is handed over with no painter still active on it.
QImage painted(const QImage& picture, const PhotoEdit& edit, QSize size) {
  QImage out(size, QImage::Format_RGB32);
  out.fill(Qt::white);
  QPainter p(&out);
  paintEdit(p, QSizeF(size), picture, edit);
  p.end();
  return out;
}

// Share of pixels that differ by more than tolerance in any channel.
double differing(const QImage& a, const QImage& b, int tolerance = 40) {
  // Pictures of different sizes count as wholly different, which fails the callers' upper bounds
  // and keeps b.pixel() from reading outside b.
  if (a.size() != b.size()) return 1;
  qint64 n = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      if (qAbs(qRed(p) - qRed(q)) > tolerance || qAbs(qGreen(p) - qGreen(q)) > tolerance ||
          qAbs(qBlue(p) - qBlue(q)) > tolerance)
        ++n;
    }
  }
  // The product is taken in 64 bits so that a large picture cannot overflow an int.
  return double(n) / (qint64(a.width()) * a.height());
}

// Bytes that do not decode give a null image, whose size is 0 × 0, so a failed render or save
// shows up as a size mismatch.
QSize sizeOf(const QByteArray& bytes) {
  return QImage::fromData(bytes).size();
}

// All three channels must be low: a strong red or blue mark is not dark, and neither is the
// half-blended grey at the outer rim of an antialiased black one.
bool dark(QRgb c) {
  return qRed(c) < 80 && qGreen(c) < 80 && qBlue(c) < 80;
}

// ---------------------------------------------------------------------------
// The value

TEST(PhotoEdit, TurnsWrapAndUntouched) {
  const PhotoEdit start;
  EXPECT_TRUE(start.untouched());
  // Turns are kept in 0 to 3. The −1 case matters because % in C++ gives −1 for −1 % 4, so a bare
  // remainder would not reach 3.
  EXPECT_EQ(start.copyWith({.turns = 4}).turns(), 0);
  EXPECT_EQ(start.copyWith({.turns = 7}).turns(), 3);
  EXPECT_EQ(start.copyWith({.turns = -1}).turns(), 3);
  PhotoEdit e = start;
  for (int i = 0; i < 4; ++i)
    e = e.copyWith({.turns = e.turns() + 1});
  // Untouched is judged by the value, not by whether anything was ever changed: four quarter turns
  // lead back to it.
  EXPECT_TRUE(e.untouched());
  EXPECT_FALSE(start.copyWith({.turns = 1}).untouched());
  // Even a thousandth cut off one side counts as an edit; the crop is compared without a generous
  // tolerance.
  EXPECT_FALSE(start.copyWith({.crop = EditRect{0, 0, 1, 0.999}}).untouched());
  const PhotoEdit dot =
      start.copyWith({.strokes = QList<EditStroke>{{{QPointF(0.5, 0.5)}, 0xFF000000, 0.1}}});
  EXPECT_FALSE(dot.untouched());
  // An odd number of quarter turns swaps the sides, an even number leaves them.
  EXPECT_EQ(start.copyWith({.turns = 1}).turned(QSizeF(4000, 3000)), QSizeF(3000, 4000));
  EXPECT_EQ(start.copyWith({.turns = 2}).turned(QSizeF(4000, 3000)), QSizeF(4000, 3000));
  // Omitted fields are taken over.
  const PhotoEdit cropped = dot.copyWith({.crop = EditRect{0.1, 0.2, 0.6, 0.9}});
  EXPECT_EQ(cropped.strokes(), dot.strokes());
  // The crop spans 0.5 of the width and 0.7 of the height: 100 × 0.5 = 50 and 50 × 0.7 = 35.
  // QSizeF compares fuzzily, so the rounding in 0.9 − 0.2 does no harm.
  EXPECT_EQ(cropped.result(QSizeF(100, 50)), QSizeF(50, 35));
}

TEST(PhotoEdit, TurnedCoordinatesFollowTheTableAndUndoEachOther) {
  // One turn is clockwise and takes (x, y) to (1 − y, x), so (0.2, 0.7) lands on (0.3, 0.2). The
  // last two rows show the wrap: 5 acts as 1, and −1 acts as 3.
  const struct {
    int turns;
    QPointF to;
  } table[] = {{0, {0.2, 0.7}}, {1, {0.3, 0.2}}, {2, {0.8, 0.3}},
               {3, {0.7, 0.8}}, {5, {0.3, 0.2}}, {-1, {0.7, 0.8}}};
  const QPointF p(0.2, 0.7);
  for (const auto& c : table) {
    const QPointF q = toTurned(p, c.turns);
    EXPECT_NEAR(q.x(), c.to.x(), 1e-12) << c.turns;
    EXPECT_NEAR(q.y(), c.to.y(), 1e-12) << c.turns;
  }
  for (int turns = 0; turns < 4; ++turns) {
    // The last point lies outside the picture. It has to survive the round trip too, so neither
    // direction may clamp to 0..1.
    for (const QPointF& pt : {QPointF(0, 0), QPointF(1, 0), QPointF(0.25, 0.9), QPointF(-0.3, 1.4)}) {
      const QPointF back = fromTurned(toTurned(pt, turns), turns);
      EXPECT_NEAR(back.x(), pt.x(), 1e-12) << turns;
      EXPECT_NEAR(back.y(), pt.y(), 1e-12) << turns;
    }
  }
}

// Light colours are answered with near-black 0xFF111111, the others with white. Orange and green
// belong to the second group, so moving the boundary between light and dark can flip them and fail
// here.
TEST(PhotoEdit, OppositeOfEachPaletteColour) {
  for (const QRgb light : {0xFFFFFFFFu, 0xFFFFD60Au, 0xFF64D2FFu})
    EXPECT_EQ(_opposite(light), 0xFF111111u) << std::hex << light;
  for (const QRgb darkOne : {0xFF000000u, 0xFFFF3B30u, 0xFFFF9500u, 0xFF34C759u, 0xFF0A84FFu})
    EXPECT_EQ(_opposite(darkOne), 0xFFFFFFFFu) << std::hex << darkOne;
}

// ---------------------------------------------------------------------------
// Drawing

TEST(PaintEdit, OnePointIsADotOfTheStrokeWidth) {
  const QImage picture = flat(200, 100);
  const PhotoEdit edit =
      PhotoEdit().copyWith({.strokes = QList<EditStroke>{{{QPointF(0.5, 0.5)}, 0xFF000000, 0.1}}});
  const QImage out = painted(picture, edit, {200, 100});
  // Diameter 0.1 × 200 = 20 px around (100, 50).
  EXPECT_TRUE(dark(out.pixel(100, 50)));
  // With a radius of 10, a distance of 8 is inside and 12 outside, which leaves the antialiased
  // rim out of the test. The vertical probe also pins what the width is a fraction of: taken from
  // the height, 0.1 × 100 would give a radius of 5 and miss it.
  EXPECT_TRUE(dark(out.pixel(100 + 8, 50)));
  EXPECT_TRUE(dark(out.pixel(100, 50 - 8)));
  EXPECT_FALSE(dark(out.pixel(100 + 12, 50)));
  EXPECT_FALSE(dark(out.pixel(100, 50 + 12)));
}

TEST(PaintEdit, StrokesCurveThroughTheMidpoints) {
  const QImage picture = flat(300, 200);
  // On 300 × 200 these are (30, 160), (150, 20) and (270, 160), and the width 0.02 × 300 is 6 px.
  // The curve's joint is the midpoint of the last two, (210, 90).
  const QList<QPointF> pts = {{0.1, 0.8}, {0.5, 0.1}, {0.9, 0.8}};
  const PhotoEdit edit = PhotoEdit().copyWith({.strokes = QList<EditStroke>{{pts, 0xFF0A84FF, 0.02}}});
  const QImage out = painted(picture, edit, {300, 200});
  // The same curve built by hand: p0, a quadratic on p1 to the midpoint of p1 and p2, a line to p2.
  QImage expected = flat(300, 200);
  {
    // The inner scope ends this painter before the picture is compared.
    QPainter p(&expected);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path(QPointF(30, 160));
    path.quadTo(QPointF(150, 20), QPointF(210, 90));
    path.lineTo(QPointF(270, 160));
    p.setPen(QPen(QColor::fromRgba(0xFF0A84FF), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
  }
  // Compared pixel for pixel, so the pen's round cap and join, the antialiasing and the path
  // itself all have to match what paintEdit uses.
  EXPECT_EQ(out, expected);
  // Two points are one straight line.
  const PhotoEdit line = PhotoEdit().copyWith(
      {.strokes = QList<EditStroke>{{{QPointF(0.1, 0.5), QPointF(0.9, 0.5)}, 0xFF000000, 0.02}}});
  const QImage straight = painted(picture, line, {300, 200});
  // The line is 6 px wide around y = 100 and so covers about 97 to 103; 108 is well clear of it.
  EXPECT_TRUE(dark(straight.pixel(150, 100)));
  EXPECT_FALSE(dark(straight.pixel(150, 108)));
}

TEST(PaintEdit, MarksStayOnTheirPixelsThroughTurns) {
  const QImage picture = test::scene(240, 160);
  EditLabel label;
  label.text = QStringLiteral("Hi there");
  label.center = QPointF(0.3, 0.4);
  label.size = 0.08;
  label.color = 0xFFFFD60A;
  label.plate = true;
  // Made while turned once: stored in source coordinates.
  const PhotoEdit once = PhotoEdit().copyWith(
      {.turns = 1,
       .strokes =
           QList<EditStroke>{{{QPointF(0.1, 0.1), QPointF(0.5, 0.6), QPointF(0.8, 0.3)}, 0xFFFF3B30, 0.03}},
       .labels = QList<EditLabel>{label}});
  const QImage turned = painted(picture, once, {160, 240});
  // 1 + 3 wraps to 0. Only the turns change, so the marks keep their stored coordinates and must
  // show up at the same places on the upright picture.
  const PhotoEdit back = once.copyWith({.turns = once.turns() + 3});
  ASSERT_EQ(back.turns(), 0);
  const QImage upright = painted(picture, back, {240, 160});
  // A further 270° clockwise completes the circle and makes the two paintings comparable. Edges of
  // strokes and letters are rasterised in another direction, so a small share of differing pixels
  // is allowed instead of asking for equality.
  const QImage unturned = turned.transformed(QTransform().rotate(270));
  EXPECT_LT(differing(unturned, upright), 0.01);
}

TEST(PaintEdit, CropScalesToTheArea) {
  // Left half black, right half white; the right half fills the output.
  QImage picture = flat(100, 50);
  // The temporary painter is gone at the end of this statement, so the picture is free to be read
  // afterwards.
  QPainter(&picture).fillRect(0, 0, 50, 50, Qt::black);
  const PhotoEdit edit = PhotoEdit().copyWith({.crop = EditRect{0.5, 0, 1, 1}});
  const QImage out = painted(picture, edit, {100, 100});
  // The cropped half is 50 × 50 and is drawn at twice its size, so x = 2 shows about x = 51 of the
  // source. Without the crop it would show the black half. Staying 2 px in avoids any blending at
  // the seam.
  EXPECT_FALSE(dark(out.pixel(2, 50)));
  EXPECT_FALSE(dark(out.pixel(97, 50)));
}

// ---------------------------------------------------------------------------
// Labels

TEST(LabelBox, TextAlonePlateAndWrapping) {
  const QSizeF source(1000, 500);
  EditLabel label;
  label.text = QStringLiteral("Sunset");
  label.size = 0.07;
  label.center = QPointF(0.5, 0.5);
  // The layout is in source pixels and the box in fractions of the source, so each side is scaled
  // back by its own dimension before comparing.
  const auto layout = _labelPainter(label, source.width());
  const EditRect box = labelBox(label, source);
  EXPECT_NEAR(box.width() * source.width(), layout->width(), 1e-9);
  EXPECT_NEAR(box.height() * source.height(), layout->height(), 1e-9);
  // The letter size is a fraction of the source width, 0.07 × 1000 = 70 px, and one line is 1.15
  // times that, 80.5 px.
  EXPECT_NEAR(layout->height(), 70 * 1.15, 1e-6);
  EXPECT_NEAR(box.center().x(), 0.5, 1e-12);
  EXPECT_TRUE(layout->shadow());
  EXPECT_EQ(layout->color(), 0xFFFFFFFFu);

  EditLabel plate = label;
  plate.plate = true;
  plate.color = 0xFFFFD60A;
  const EditRect plated = labelBox(plate, source);
  // The padding follows the letter size: 0.35 × 70 = 24.5 px. It is added once on each side but
  // only once in total to the height, half above and half below. The text itself measures the same
  // with and without a plate.
  const double pad = 0.35 * 0.07 * 1000;
  EXPECT_NEAR(plated.width() * 1000, layout->width() + 2 * pad, 1e-6);
  EXPECT_NEAR(plated.height() * 500, layout->height() + pad, 1e-6);
  // On a plate the label's colour goes to the plate and the text takes the opposite one, here
  // near-black on yellow. The plate also replaces the shadow.
  EXPECT_EQ(_labelPainter(plate, 1000)->color(), 0xFF111111u);
  EXPECT_FALSE(_labelPainter(plate, 1000)->shadow());

  EditLabel lines = label;
  lines.text =
      QStringLiteral("a long line of words that cannot fit in nine tenths of the width at this size");
  const auto wrapped = _labelPainter(lines, 1000);
  EXPECT_GT(wrapped->lineCount(), 1);
  // Text wraps at nine tenths of the source width, 900 px here, and every further line adds the
  // same 80.5 px.
  EXPECT_LE(wrapped->width(), 900 + 1e-9);
  EXPECT_NEAR(wrapped->height(), wrapped->lineCount() * 70 * 1.15, 1e-6);
  EditLabel breaks = label;
  breaks.text = QStringLiteral("one\ntwo\nthree");
  EXPECT_EQ(_labelPainter(breaks, 1000)->lineCount(), 3);
}

TEST(LabelBox, HostileTextsDrawWithoutFailing) {
  const QImage picture = test::scene(600, 400);
  const QString rtl = QStringLiteral("שלום עולם مرحبا");
  const QString zwj = QStringLiteral("👩‍👩‍👧‍👦 family 🏳️‍🌈");
  const QString longText = QString(QStringLiteral("word ")).repeated(2000);
  // A word with no place to break still has to stay within the wrapping width, so it must be split
  // between letters.
  const QString oneWord(10'000, QLatin1Char('x'));
  for (const QString& text : {rtl, zwj, longText, oneWord}) {
    for (const bool plate : {false, true}) {
      EditLabel label;
      label.text = text;
      label.size = 0.2;
      label.plate = plate;
      label.center = QPointF(0.5, 0.5);
      const EditRect box = labelBox(label, picture.size());
      // The text may take 0.9 of the width and a plate adds 0.35 × 0.2 on each side, 1.04 in all:
      // a plated label may be wider than the picture. The same bound serves the labels without a
      // plate.
      EXPECT_LE(box.width(), 0.9 + 2 * 0.35 * 0.2 + 1e-9);
      EXPECT_GT(box.height(), 0);
      const QImage out =
          painted(picture, PhotoEdit().copyWith({.labels = QList<EditLabel>{label}}), {300, 200});
      EXPECT_FALSE(out.isNull());
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding

class Decoding : public testing::Test {
 protected:
  void SetUp() override {
    // The hook holds a pointer to this fixture, so TearDown has to remove it before the fixture is
    // destroyed; a later decode would otherwise count into freed memory.
    _onDecode([this] { ++decodes; });
  }
  void TearDown() override { _onDecode(nullptr); }
  // Atomic, so the hook may be called from a thread other than the test's.
  std::atomic<int> decodes{0};
};

TEST_F(Decoding, LargePhotoIsCappedInOneDecodeAndTurnsIntoItsOutput) {
  const QByteArray jpg = test::encoded(test::scene(4000, 3000), "JPG", 85);
  const QImage picture = run(decodeForEdit(jpg));
  // The long side is capped at 3072: 3072 / 4000 = 0.768, and 3000 × 0.768 = 2304.
  EXPECT_EQ(picture.size(), QSize(3072, 2304));
  // Checked before the further decodes below, which raise the same counter.
  EXPECT_EQ(decodes.load(), 1);
  const QByteArray out = run(renderEditBytes(picture, PhotoEdit().copyWith({.turns = 1})));
  EXPECT_EQ(sizeOf(out), QSize(2304, 3072));
  // Small pictures keep their size; the long side rounds half away from zero.
  EXPECT_EQ(run(decodeForEdit(test::encoded(test::scene(640, 480), "PNG"))).size(), QSize(640, 480));
  EXPECT_EQ(run(decodeForEdit(test::encoded(test::scene(4001, 3001), "JPG"))).size(), QSize(3072, 2304));
  // Scaling by one half gives 500.5 for the short side, which goes up to 501. In the case before,
  // 3001 comes to about 2304.2 and goes down.
  EXPECT_EQ(run(decodeForEdit(test::encoded(test::scene(6144, 1001), "JPG"))).size(), QSize(3072, 501));
}

TEST_F(Decoding, FormatsAndShapes) {
  // Orientation 6: stored sideways, shown upright.
  QImage sideways = flat(60, 40, 0xFF0000FF);
  QPainter(&sideways).fillRect(0, 0, 10, 40, Qt::red);  // red on the stored left
  const QImage upright = run(decodeForEdit(test::withOrientation(test::encoded(sideways, "JPG", 95), 6)));
  ASSERT_EQ(upright.size(), QSize(40, 60));
  EXPECT_GT(qRed(upright.pixel(20, 2)), 180) << "the stored left edge is now on top";

  QImage deep(30, 20, QImage::Format_RGBA64);
  deep.fill(QColor(10, 200, 30));
  const QByteArray png16 = test::encoded(deep, "PNG");
  // Guards the test's own input: if the encoder had written 8 bits per channel, the checks below
  // would prove nothing about deep pictures.
  ASSERT_EQ(QImage::fromData(png16).depth(), 64) << "a 16-bit PNG";
  const QImage decoded16 = run(decodeForEdit(png16));
  EXPECT_EQ(decoded16.size(), QSize(30, 20));
  EXPECT_GT(qGreen(decoded16.pixel(5, 5)), 180);

  const QImage gif = run(decodeForEdit(test::animatedGif(16, 8, 3)));
  EXPECT_EQ(gif.size(), QSize(16, 8));
  EXPECT_TRUE(dark(gif.pixel(4, 4))) << "the first frame, not a later one";

  // Full magenta and yellow with no cyan or black is red. The bounds are loose because the exact
  // shade depends on the colour conversion and the JPEG loss.
  const QImage cmyk = run(decodeForEdit(test::cmykJpeg(32, 24, 0, 255, 255, 0)));
  EXPECT_EQ(cmyk.size(), QSize(32, 24));
  EXPECT_GT(qRed(cmyk.pixel(8, 8)), 180);
  EXPECT_LT(qGreen(cmyk.pixel(8, 8)), 90);

  const QByteArray heic = test::heic(test::scene(320, 200));
  // An empty result means no HEIC sample could be made here, and the format is then passed over
  // instead of failing.
  if (!heic.isEmpty()) {
    EXPECT_EQ(run(decodeForEdit(heic)).size(), QSize(320, 200));
  }
}

TEST_F(Decoding, BadInputIsALoadError) {
  const QByteArray jpg = test::encoded(test::scene(400, 300), "JPG");
  const struct {
    const char* name;
    QByteArray bytes;
    bool sizeRefused;  // refused from its header, before any pixels are decoded
  } cases[] = {
      {"empty", QByteArray(), false},
      {"not a picture", QByteArray("hello, this is text and not a picture at all"), false},
      {"truncated", jpg.left(40), false},
      {"JPEG claiming 60000 × 60000", test::claimingJpegSize(jpg, 60000, 60000), false},
      {"PNG claiming 60000 × 60000", test::blackPng(60000, 60000, false), true},
      {"20000 × 20000 PNG", test::blackPng(20000, 20000), true},
  };
  for (const auto& c : cases) {
    // The counter is shared by all cases, so each starts from zero.
    decodes = 0;
    try {
      const QImage image = run(decodeForEdit(c.bytes));
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run. An exception of another type than EditError is not caught here and fails the test.
      ADD_FAILURE() << c.name << " decoded as " << image.width() << "x" << image.height();
    } catch (const EditError& e) {
      EXPECT_FALSE(e.text().isEmpty()) << c.name;
    }
    // At 4 bytes a pixel, 20000 × 20000 would need 1.6 GB, so the refusal has to come before the
    // decode hook is reached. For the other cases the number of decodes is left open.
    if (c.sizeRefused) {
      EXPECT_EQ(decodes.load(), 0) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Rendering and saving

TEST(RenderEdit, OutputSizesAndWhiteUnderTransparency) {
  const QImage hundred = flat(100, 60, 0xFF336699);
  const struct {
    EditRect crop;
    QSize size;
  } cases[] = {{{0.2, 0, 0.3, 1}, {10, 60}}, {{0.5, 0.5, 0.504, 0.5041}, {1, 1}}, {kFullCrop, {100, 60}}};
  for (const auto& c : cases) {
    const QByteArray out = run(renderEditBytes(hundred, PhotoEdit().copyWith({.crop = c.crop})));
    EXPECT_EQ(sizeOf(out), c.size);
  }
  // JPEG has no alpha, so clear pixels need a white ground or they could come out black. The bound
  // of 245 leaves room for the encoder's loss.
  QImage clear(40, 40, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  const QImage picture = run(decodeForEdit(test::encoded(clear, "PNG")));
  const QImage out = QImage::fromData(run(renderEditBytes(picture, PhotoEdit().copyWith({.turns = 2}))));
  EXPECT_GT(qRed(out.pixel(0, 0)), 245);
  EXPECT_GT(qBlue(out.pixel(0, 0)), 245);
  // Quality 90: the encoder's first table is that of quality 90.
  const QByteArray jpg = run(renderEditBytes(hundred, PhotoEdit().copyWith({.turns = 1})));
  const QByteArray q90 = test::encoded(flat(16, 16), "JPG", 90);
  // After the two marker bytes come two of length and one of precision and table number, hence +
  // 5, then the 64 entries. They depend on the quality and not on the picture, so a blank 16 × 16
  // image can serve as the reference.
  EXPECT_EQ(jpg.mid(jpg.indexOf("\xFF\xDB") + 5, 64), q90.mid(q90.indexOf("\xFF\xDB") + 5, 64));
}

TEST(RenderEdit, BandsDrawWhatOnePainterDraws) {
  // Large enough to be drawn in bands; marks cross the band edges.
  const QImage picture = test::scene(1600, 1200);
  EditLabel label;
  label.text = QStringLiteral("Across the bands");
  label.center = {0.5, 0.5};
  label.size = 0.1;
  label.color = 0xFFFFFFFF;
  EditLabel plate = label;
  plate.center = {0.5, 0.75};
  plate.plate = true;
  plate.color = 0xFF0A84FF;
  const QList<EditStroke> strokes = {
      {{QPointF(0.1, 0.1), QPointF(0.4, 0.9), QPointF(0.9, 0.2)}, 0xFFFF3B30, 0.02},
      {{QPointF(0.3, 0.26)}, 0xFF000000, 0.05}};
  for (const int turns : {0, 1}) {
    // Without a turn the result is 0.9 × 1600 by 0.8 × 1200, that is 1440 × 960.
    const PhotoEdit edit(turns, EditRect{0.05, 0.1, 0.95, 0.9}, strokes, {label, plate});
    const QImage out = QImage::fromData(run(renderEditBytes(picture, edit)));
    const QSizeF size = edit.result(picture.size());
    const QImage one = painted(picture, edit, QSize(qRound(size.width()), qRound(size.height())));
    ASSERT_EQ(out.size(), one.size());
    // Both through the same encoder, so only the drawing can differ.
    const QImage oneJpeg = QImage::fromData(test::encoded(one, "JPG", kJpegQuality));
    // On 1440 × 960 the limit is about 690 pixels. A seam or a mark cut off at a band edge would
    // go past it, while small rounding differences stay under the tolerance of 24.
    EXPECT_LT(differing(out.convertToFormat(QImage::Format_RGB32),
                        oneJpeg.convertToFormat(QImage::Format_RGB32), 24),
              0.0005)
        << turns;
  }
}

TEST(RenderEdit, SquareFromTheMiddle) {
  // Three bands: the middle one is kept by a 1:1 crop of 3072 × 2304.
  QImage picture = flat(3072, 2304, 0xFF00FF00);
  {
    QPainter p(&picture);
    p.fillRect(0, 0, 384, 2304, Qt::red);
    p.fillRect(3072 - 384, 0, 384, 2304, Qt::blue);
  }
  // A square of 2304 px is 0.75 of the width, so the crop runs from 0.125 to 0.875, or from x =
  // 384 to 2688: exactly the green part between the red and blue strips.
  const EditRect square = _fitRatio(kFullCrop, QSizeF(3072, 2304), 1);
  const QImage out = QImage::fromData(run(renderEditBytes(picture, PhotoEdit().copyWith({.crop = square}))));
  ASSERT_EQ(out.size(), QSize(2304, 2304));
  // The probes sit 3 px from the left, right and top edges, so a crop shifted sideways by a few
  // pixels brings red or blue under one of them.
  for (const QPoint at : {QPoint(3, 1000), QPoint(2300, 1000), QPoint(1152, 3)})
    EXPECT_GT(qGreen(out.pixel(at)), 200) << at.x() << "," << at.y();
}

TEST(SaveEdited, NamesAndAPrivateFolder) {
  // The name is cut at its first dot, so "holiday.final.png" becomes "holiday". When nothing
  // stands before the dot, "photo" takes its place.
  const QStringList paths = {"/a/b/holiday.final.png", "/x/.jpg", "IMG_1.HEIC", "/tmp/x/.jpg", "plain"};
  const QStringList names = {"holiday.jpg", "photo.jpg", "IMG_1.jpg", "photo.jpg", "plain.jpg"};
  for (int i = 0; i < paths.size(); ++i)
    EXPECT_EQ(_stemOf(paths[i]) + ".jpg", names[i]) << paths[i].toStdString();

  const QString dir = QDir::homePath() + "/pictures";
  QDir().mkpath(dir);
  const QString source = dir + "/holiday.final.png";
  const QByteArray original = test::encoded(test::scene(320, 240), "PNG");
  ASSERT_TRUE(test::writeFile(source, original));
  const QImage picture = run(decodeForEdit(original));
  const PhotoEdit edit = PhotoEdit().copyWith({.turns = 1});
  // Has to be in force before the first save, since the modes are fixed when the folder and file
  // are made.
  const test::Umask open(0);  // the modes are the saver's own, not the umask's
  const QString first = run(saveEdited(picture, edit, source));
  const QString second = run(saveEdited(picture, edit, source));
  EXPECT_NE(QFileInfo(first).absolutePath(), QFileInfo(second).absolutePath()) << "a new folder each time";
  for (const QString& path : {first, second}) {
    const QFileInfo file(path);
    EXPECT_EQ(file.fileName(), "holiday.jpg");
    const QFileInfo folder(file.absolutePath());
    EXPECT_TRUE(folder.fileName().startsWith("lk-edit-"));
    EXPECT_EQ(folder.absolutePath(), QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    EXPECT_EQ(test::modeOf(folder.absoluteFilePath()), 0700u);
    EXPECT_EQ(test::modeOf(path), 0600u);
    // The 320 × 240 source was turned once, so the saved file has its sides swapped.
    EXPECT_EQ(sizeOf(test::readFile(path)), QSize(240, 320));
  }
  EXPECT_EQ(test::readFile(source), original) << "the source stays byte for byte";
}

TEST(SaveEdited, RefusedFolderIsAnError) {
  // The cache location is taken by a file: no folder can be made there.
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  // Only the parent is created. The cache path itself must still be free of a folder, or the file
  // cannot be written there and the assertion stops the test.
  QDir().mkpath(QFileInfo(cache).absolutePath());
  ASSERT_TRUE(test::writeFile(cache, "in the way"));
  EXPECT_THROW(run(saveEdited(flat(20, 20), PhotoEdit().copyWith({.turns = 1}), "/p/a.png")), EditError);
}

// ---------------------------------------------------------------------------
// The composer's thumbnail

TEST(EditThumb, TwoHundredFortyWide) {
  const QString dir = QDir::homePath();
  const struct {
    const char* name;
    QImage image;
    QSize size;
  } cases[] = {{"big.jpg", test::scene(1200, 900), {240, 180}},
               {"small.png", test::scene(60, 90), {240, 360}}};
  for (const auto& c : cases) {
    const QString path = dir + "/" + c.name;
    ASSERT_TRUE(c.image.save(path));
    const QByteArray png = run(editThumb(path));
    // The thumbnail is a PNG for a JPEG source too.
    EXPECT_TRUE(png.startsWith("\x89PNG")) << c.name;
    EXPECT_EQ(sizeOf(png), c.size) << c.name;
  }
  // A missing file and one whose content is not a picture end in the same error type; the .jpg
  // suffix alone is not enough.
  EXPECT_THROW(run(editThumb(dir + "/missing.jpg")), EditError);
  ASSERT_TRUE(test::writeFile(dir + "/text.jpg", "not a picture"));
  EXPECT_THROW(run(editThumb(dir + "/text.jpg")), EditError);
}

// ---------------------------------------------------------------------------
// Crop arithmetic

TEST(CropFrame, FitRatioKeepsTheCentre) {
  // At 16:9 the full width of 3000 needs a height of 1687.5, or 0.84375 of 2000; half of the
  // remaining 0.15625 goes above and half below. At 9:16 the height is kept and the width becomes
  // 1125, or 0.375. 1.5 is the picture's own ratio, so nothing is cut.
  const QSizeF picture(3000, 2000);
  const struct {
    double ratio;
    EditRect frame;
  } cases[] = {{16.0 / 9, {0, 0.078125, 1, 0.921875}}, {0.5625, {0.3125, 0, 0.6875, 1}}, {1.5, kFullCrop}};
  for (const auto& c : cases) {
    const EditRect r = _fitRatio(kFullCrop, picture, c.ratio);
    EXPECT_NEAR(r.left, c.frame.left, 1e-12) << c.ratio;
    EXPECT_NEAR(r.top, c.frame.top, 1e-12) << c.ratio;
    EXPECT_NEAR(r.right, c.frame.right, 1e-12) << c.ratio;
    EXPECT_NEAR(r.bottom, c.frame.bottom, 1e-12) << c.ratio;
  }
}

TEST(CropFrame, CornersMoverAndRatio) {
  // Drags are measured in pixels of this area and divided by its sides, while the ratio is worked
  // out from the turned picture's size.
  const QSizeF area(400, 300);
  const QSizeF turned(3000, 2000);
  const EditRect full = kFullCrop;
  // Each corner pulled far across the frame stops 0.08 short of the opposite sides.
  const EditRect frame{0.2, 0.1, 0.9, 0.8};
  struct Pull {
    int corner;
    // Corners 1 to 4 are top left, top right, bottom left and bottom right; 0 moves the whole
    // frame. Each pull points from its corner towards the opposite one.
    QPointF by;
  } pulls[] = {{1, {10000, 10000}}, {2, {-10000, 10000}}, {3, {10000, -10000}}, {4, {-10000, -10000}}};
  for (const Pull& p : pulls) {
    const auto shrunk = _dragFrame(frame, p.by, area, p.corner, std::nullopt, turned);
    ASSERT_TRUE(shrunk) << p.corner;
    EXPECT_NEAR(shrunk->width(), 0.08, 1e-12) << p.corner;
    EXPECT_NEAR(shrunk->height(), 0.08, 1e-12) << p.corner;
    // The sides away from the corner stay.
    EXPECT_DOUBLE_EQ(p.corner == 1 || p.corner == 3 ? shrunk->right : shrunk->left,
                     p.corner == 1 || p.corner == 3 ? frame.right : frame.left)
        << p.corner;
    EXPECT_DOUBLE_EQ(p.corner <= 2 ? shrunk->bottom : shrunk->top, p.corner <= 2 ? frame.bottom : frame.top)
        << p.corner;
  }
  // Corner 1 moves only its own sides.
  const auto moved = _dragFrame(full, {40, 30}, area, 1, std::nullopt, turned);
  // 40 / 400 and 30 / 300 are both 0.1.
  EXPECT_EQ(*moved, (EditRect{0.1, 0.1, 1, 1}));
  // The mover stops at the edges and keeps the size.
  const EditRect inner{0.2, 0.3, 0.6, 0.7};
  // The frame ends at 0.6..1 across and 0..0.4 down: the move is limited as a whole, so hitting an
  // edge does not shrink it.
  const auto pushed = _dragFrame(inner, {10000, -10000}, area, 0, std::nullopt, turned);
  EXPECT_DOUBLE_EQ(pushed->right, 1);
  EXPECT_DOUBLE_EQ(pushed->top, 0);
  EXPECT_NEAR(pushed->width(), inner.width(), 1e-12);
  EXPECT_NEAR(pushed->height(), inner.height(), 1e-12);
  // With a ratio the height follows the width; past the top or bottom nothing happens.
  const EditRect square = _fitRatio(full, turned, 1);
  // The square is 2/3 wide and already full height. 0.1 more width would need a height of about
  // 1.15, so the drag is refused with nullopt instead of being clamped.
  const auto wider = _dragFrame(square, {40, 0}, area, 4, 1.0, turned);
  EXPECT_EQ(wider, std::nullopt) << "the bottom would leave the picture";
  const auto narrower = _dragFrame(square, {-40, 0}, area, 2, 1.0, turned);
  ASSERT_TRUE(narrower);
  // Equal in picture pixels, not in fractions: about 0.567 × 3000 and 0.85 × 2000 are both 1700.
  // The bottom stays because corner 2 is at the top.
  EXPECT_NEAR(narrower->width() * 3000, narrower->height() * 2000, 1e-6);
  EXPECT_DOUBLE_EQ(narrower->bottom, square.bottom);
  const auto tiny = _dragFrame(_fitRatio(full, turned, 16.0 / 9), {-10000, 0}, area, 2, 16.0 / 9, turned);
  ASSERT_TRUE(tiny);
  // The minimum of 0.08 holds for the width; the height that follows is 0.08 × 3000 / (16 / 9) /
  // 2000 = 0.0675.
  EXPECT_LT(tiny->height(), 0.08) << "with a ratio the height may end below the minimum";
  // 80 px to the left is 0.2, so the width grows to 0.6. At the picture's own ratio the height is
  // 0.6 too, and measured up from the bottom at 0.5 the top would be −0.1.
  EXPECT_EQ(_dragFrame({0.2, 0.1, 0.6, 0.5}, {-80, 0}, area, 1, 1.5, turned), std::nullopt)
      << "the top would leave the picture";
}

}  // namespace
}  // namespace lk::photo_editor
