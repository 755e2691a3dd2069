// Photo shrinking before upload and the tiny radio pictures.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include "base/thumb.h"
#include "common/picture_files.h"
#include "common/test_support.h"

namespace lk {
namespace {

using test::animatedGif;
using test::heic;
using test::run;

// Heavier photos are shrunk whatever their size; pinned here, not read from thumb.h.
constexpr qsizetype kShrinkLimit = 614'400;

// A noisy picture (so that JPEG cannot squeeze it to nothing) with a gradient under it.
QImage noise(int w, int h, quint32 seed = 1) {
  QImage image(w, h, QImage::Format_RGB32);
  // A fixed seed gives the same picture on every run, so the checks on encoded sizes do not vary.
  QRandomGenerator rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const quint32 r = rng.generate();
      // Red grows across and green grows down, each with up to 63 of noise added; blue is noise
      // alone. The mask wraps sums that pass 255: at x = 3999 of 4000 the gradient gives 254, and
      // 254 + 63 = 317 becomes 61.
      row[x] = qRgb((x * 255 / w + (r & 63)) & 255, (y * 255 / h + ((r >> 8) & 63)) & 255, (r >> 16) & 255);
    }
  }
  return image;
}

// A gradient that JPEG squeezes well.
QImage smooth(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x)
      row[x] = qRgb(x * 255 / w, y * 255 / h, 128);
  }
  return image;
}

// A quality of -1 leaves the choice to Qt. A failed save marks the test as failed but still
// returns whatever was written.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format, quality));
  return out;
}

QImage decoded(const QByteArray& bytes) {
  return QImage::fromData(bytes);
}

// Asks the reader for the size without decoding the pixels. The copy is needed because QBuffer
// takes a pointer to a byte array that is not const.
QSize sizeOf(const QByteArray& bytes) {
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader(&buffer).size();
}

// The first quantisation table of a JPEG: tells its quality apart.
QByteArray quantTable(const QByteArray& jpg) {
  // After the two marker bytes come two bytes of length and one that describes the table, so its
  // 64 entries start 5 bytes in.
  const qsizetype at = jpg.indexOf(QByteArray("\xFF\xDB", 2));
  return at < 0 ? QByteArray() : jpg.mid(at + 5, 64);
}

// The table follows from the quality and not from the picture, so a small blank image is enough
// for comparison.
QByteArray quantOfQuality(int quality) {
  return quantTable(encoded(QImage(16, 16, QImage::Format_RGB32), "JPG", quality));
}

// The HEIC with its header (the "ispe" box) claiming another size; the coded pixels stay as they were.
QByteArray claimingSize(QByteArray heif, QSize claimed) {
  // Counted from the box name, width is at +8 and height at +12, four bytes each, which is why 16
  // bytes must be there. Both are written with the high byte first: 8192 becomes 00 00 20 00. An
  // empty result means that no such box was found.
  const qsizetype at = heif.indexOf("ispe");
  if (at < 0 || at + 16 > heif.size()) return {};
  const auto put = [&](qsizetype i, quint32 v) {
    for (int b = 0; b < 4; ++b)
      heif[i + b] = char((v >> (24 - 8 * b)) & 0xff);
  };
  put(at + 8, quint32(claimed.width()));
  put(at + 12, quint32(claimed.height()));
  return heif;
}

// ---- shrinkPhoto

TEST(ShrinkPhoto, LargePhotoBecomes1600AtQuality84) {
  const QByteArray input = encoded(noise(4000, 3000), "JPG", 60);
  ASSERT_GT(input.size(), 1'000'000);
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(input));
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), input.size());
  // The long side goes from 4000 to 1600, a factor of 0.4, so 3000 becomes 1200.
  EXPECT_EQ(sizeOf(*out), QSize(1600, 1200));
  EXPECT_EQ(quantTable(*out), quantOfQuality(84));
}

TEST(ShrinkPhoto, HeicIsDecodedToo) {
  const QByteArray input = heic(smooth(2000, 1000));
  if (input.isEmpty()) GTEST_SKIP() << "no HEVC encoder";
  ASSERT_LT(input.size(), kShrinkLimit);  // too large a side, light though
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(input));
  ASSERT_TRUE(out);
  // The file is under the byte limit, so it is the 2000-pixel side alone that gets it shrunk.
  EXPECT_EQ(sizeOf(*out), QSize(1600, 800));
  const std::optional<QByteArray> radio = run(thumb::radioThumb(input, 100'000));
  ASSERT_TRUE(radio);
  EXPECT_EQ(sizeOf(*radio), QSize(192, 96));
}

TEST(ShrinkPhoto, HeicClaimingTooManyPixelsIsNotDecoded) {
  const QByteArray small = heic(smooth(64, 64));
  if (small.isEmpty()) GTEST_SKIP() << "no HEVC encoder";
  struct Row {
    QSize claimed;
    bool decoded;
  };
  ASSERT_EQ(qint64(8192) * 4096, thumb::kMaxPixels);
  // The limit is on the area and is inclusive: 8192 x 4096 = 33,554,432 pixels still passes, and
  // one more row does not. 30000 x 2 passes despite its long side, being only 60,000 pixels.
  for (const Row& row : {Row{{64, 64}, true}, Row{{8192, 4096}, true}, Row{{8192, 4097}, false},
                         Row{{10000, 10000}, false}, Row{{30000, 2}, true}, Row{{30000, 30000}, false}}) {
    const QByteArray input = claimingSize(small, row.claimed);
    ASSERT_FALSE(input.isEmpty());
    EXPECT_EQ(run(thumb::radioThumb(input, 100'000)).has_value(), row.decoded)
        << row.claimed.width() << "x" << row.claimed.height();
    if (!row.decoded) {
      // The padding takes the input over the byte limit, so the empty answer cannot be put down to
      // a light file.
      EXPECT_FALSE(run(thumb::shrinkPhoto(input + QByteArray(thumb::kShrinkBytes, '\0'))));
    }
  }
}

TEST(ShrinkPhoto, SmallLightPhotoStays) {
  // Both sides are under 1600, so only the weight of the file decides here.
  const QImage picture = noise(1200, 900, 2);
  const QByteArray jpg = encoded(picture, "JPG", 50);
  ASSERT_LE(jpg.size(), kShrinkLimit);
  EXPECT_FALSE(run(thumb::shrinkPhoto(jpg)));

  // The same picture as a heavy PNG is re-encoded at its own size.
  const QByteArray png = encoded(picture, "PNG");
  ASSERT_GT(png.size(), kShrinkLimit);
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(png));
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), png.size());
  EXPECT_EQ(sizeOf(*out), QSize(1200, 900));
}

// Exactly 614,400 bytes is left alone; the single byte appended later makes 614,401 and gets the
// photo encoded again, at the same 1600 x 1000.
TEST(ShrinkPhoto, ByteLimitIsInclusive) {
  // Decoders ignore bytes after the end of the picture, so padding sets the size.
  QByteArray jpg = encoded(smooth(1600, 1000), "JPG", 95);
  ASSERT_LT(jpg.size(), kShrinkLimit);
  jpg.append(QByteArray(kShrinkLimit - jpg.size(), '\0'));
  ASSERT_EQ(sizeOf(jpg), QSize(1600, 1000));
  EXPECT_FALSE(run(thumb::shrinkPhoto(jpg)));
  jpg.append('\0');
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(jpg));
  ASSERT_TRUE(out);
  EXPECT_EQ(sizeOf(*out), QSize(1600, 1000));
}

TEST(ShrinkPhoto, NotSmallerAnswersNothing) {
  // A rough JPEG re-encoded at quality 84 grows.
  const QByteArray jpg = encoded(noise(1700, 120, 4), "JPG", 20);
  // Repeats the shrinking by hand (120 * 1600 / 1700 is 112.9, so 113) to prove that the result
  // really is no smaller than the input. Without this, the empty answer below could have another
  // cause.
  ASSERT_GE(encoded(decoded(jpg).scaled(1600, 113), "JPG", 84).size(), jpg.size());
  EXPECT_FALSE(run(thumb::shrinkPhoto(jpg)));
}

TEST(ShrinkPhoto, AnimatedGifStays) {
  const QByteArray gif = animatedGif(2000, 20, 2);
  QByteArray copy = gif;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  ASSERT_EQ(reader.size(), QSize(2000, 20));
  // Proves that the reader sees two frames. The picture is 2000 wide and would otherwise be due
  // for shrinking, so the frame count is what keeps it as it is.
  ASSERT_EQ(reader.imageCount(), 2);
  EXPECT_FALSE(run(thumb::shrinkPhoto(gif)));
  // One frame of the same size is shrunk.
  const std::optional<QByteArray> still = run(thumb::shrinkPhoto(animatedGif(2000, 400, 1)));
  ASSERT_TRUE(still);
  EXPECT_EQ(sizeOf(*still), QSize(1600, 320));
}

TEST(ShrinkPhoto, TransparencyBecomesWhite) {
  QImage clear(2400, 1200, QImage::Format_ARGB32);
  // If the alpha were simply dropped, these pixels would come out black, with a grey value of 0.
  clear.fill(Qt::transparent);  // transparent black
  const QByteArray png = encoded(clear, "PNG");
  // A blank PNG packs so small that its JPEG could be larger, and then the answer would be
  // nothing. The padding makes sure the JPEG is the smaller one.
  QByteArray heavy = png + QByteArray(kShrinkLimit, '\0');
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(heavy));
  ASSERT_TRUE(out);
  const QImage image = decoded(*out);
  EXPECT_EQ(image.size(), QSize(1600, 800));
  // Slightly under 255 to leave room for JPEG loss.
  EXPECT_GT(qGray(image.pixel(800, 400)), 245);
}

TEST(Thumbs, NotAPictureAnswersNothing) {
  // Empty input, light text, junk above the byte limit (700,000 bytes), and a JPEG cut off after
  // 300 bytes.
  for (const QByteArray& bytes : {QByteArray(), QByteArray("hello, not a picture"), QByteArray(700'000, 'x'),
                                  encoded(noise(2000, 100), "JPG").left(300)}) {
    EXPECT_FALSE(run(thumb::shrinkPhoto(bytes)));
    EXPECT_FALSE(run(thumb::radioThumb(bytes, 100'000)));
  }
}

// ---- radioThumb

TEST(RadioThumb, SizesInOrder) {
  // The long side steps through 192, 160, 128, 104 and 80, and the short side is rounded: 160 *
  // 2000 / 3000 = 106.7 gives 107, while 128 gives 85.3 and so 85.
  EXPECT_EQ(thumb::radioSizes(QSize(3000, 2000)),
            QList<QSize>({{192, 128}, {160, 107}, {128, 85}, {104, 69}, {80, 53}}));
  // Pictures are not enlarged, so 100 x 50 repeats until the step of 80 falls below it.
  EXPECT_EQ(thumb::radioSizes(QSize(100, 50)),
            QList<QSize>({{100, 50}, {100, 50}, {100, 50}, {100, 50}, {80, 40}}));
  EXPECT_EQ(thumb::radioSizes(QSize(2000, 3000)).first(), QSize(128, 192));
  // 80 / 5000 would round to a height of 0; a side is kept at 1 or more.
  EXPECT_EQ(thumb::radioSizes(QSize(5000, 1)).last(), QSize(80, 1));
  EXPECT_TRUE(thumb::radioSizes(QSize(0, 10)).isEmpty());
}

TEST(RadioThumb, FirstFitWins) {
  const QByteArray photo = encoded(noise(3000, 2000, 5), "JPG", 90);
  // A generous limit, so the very first attempt fits: largest size, quality 52.
  const std::optional<QByteArray> best = run(thumb::radioThumb(photo, 1'000'000));
  ASSERT_TRUE(best);
  EXPECT_EQ(sizeOf(*best), QSize(192, 128));
  EXPECT_EQ(quantTable(*best), quantOfQuality(52));

  // One byte less than that: the next quality at the same size.
  const std::optional<QByteArray> next = run(thumb::radioThumb(photo, best->size() - 1));
  ASSERT_TRUE(next);
  EXPECT_LT(next->size(), best->size());
  EXPECT_EQ(sizeOf(*next), QSize(192, 128));
  // Quality drops from 52 to 40 before the size does.
  EXPECT_EQ(quantTable(*next), quantOfQuality(40));

  // Nothing fits in 200 bytes, so the answer is empty and not a picture over the limit.
  EXPECT_FALSE(run(thumb::radioThumb(photo, 200)));
}

TEST(RadioThumb, SmallPictureKeepsItsSize) {
  const std::optional<QByteArray> out = run(thumb::radioThumb(encoded(noise(100, 50), "PNG"), 100'000));
  ASSERT_TRUE(out);
  // The first size step is 192, but a picture of 100 x 50 must not be scaled up to it.
  EXPECT_EQ(sizeOf(*out), QSize(100, 50));
}

TEST(RadioThumb, TransparencyBecomesWhite) {
  QImage clear(400, 200, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  const std::optional<QByteArray> out = run(thumb::radioThumb(encoded(clear, "PNG"), 100'000));
  ASSERT_TRUE(out);
  const QImage image = decoded(*out);
  EXPECT_EQ(image.size(), QSize(192, 96));
  EXPECT_GT(qGray(image.pixel(96, 48)), 245);
}

TEST(EncodeJpg, RefusesShortPixels) {
  // A 4 x 4 picture needs 64 bytes at four per pixel. Ten are too few and must be refused, not
  // read past their end; exactly 64 are accepted, and a 0 x 0 picture gives nothing.
  EXPECT_TRUE(thumb::_encodeJpg({QByteArray(10, '\0'), 4, 4, 84}).isEmpty());
  EXPECT_TRUE(thumb::_encodeJpg({QByteArray(), 0, 0, 84}).isEmpty());
  EXPECT_FALSE(thumb::_encodeJpg({QByteArray(64, '\x7F'), 4, 4, 84}).isEmpty());
}

}  // namespace
}  // namespace lk
