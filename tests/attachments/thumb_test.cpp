// Photo shrinking before upload and the tiny radio pictures.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QRandomGenerator>

#include <libheif/heif.h>

#include "attachments/thumb.h"
#include "common/test_support.h"

namespace lk {
namespace {

using test::run;

// Heavier photos are shrunk whatever their size; pinned here, not read from thumb.h.
constexpr qsizetype kShrinkLimit = 614'400;

// A noisy picture (so that JPEG cannot squeeze it to nothing) with a gradient under it.
QImage noise(int w, int h, quint32 seed = 1) {
  QImage image(w, h, QImage::Format_RGB32);
  // A fixed seed gives the same picture on each run, so the size comparisons in the tests are
  // repeatable.
  QRandomGenerator rng(seed);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const quint32 r = rng.generate();
      // Red and green are a gradient plus noise of 0 to 63, blue is noise alone. Sums past 255
      // wrap round: 250 + 10 becomes 4, which adds sharp edges that JPEG finds hard to compress.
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

// Reads the size from the header without decoding the pixels. The copy is there because QBuffer
// needs an array it may write to.
QSize sizeOf(const QByteArray& bytes) {
  QByteArray copy = bytes;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  return QImageReader(&buffer).size();
}

// The first quantisation table of a JPEG: tells its quality apart.
QByteArray quantTable(const QByteArray& jpg) {
  // The marker takes two bytes, the segment length two more and the table's number one, so its 64
  // values start five bytes in. A JPEG does not store its quality as a number, so the tests
  // compare these tables instead.
  const qsizetype at = jpg.indexOf(QByteArray("\xFF\xDB", 2));
  return at < 0 ? QByteArray() : jpg.mid(at + 5, 64);
}

// The table depends on the quality and not on the picture, so a tiny image of any content will do.
QByteArray quantOfQuality(int quality) {
  return quantTable(encoded(QImage(16, 16, QImage::Format_RGB32), "JPG", quality));
}

// A GIF of `frames` frames of one colour each, LZW-coded with a clear code
// every two pixels so that every code stays three bits wide.
QByteArray animatedGif(int w, int h, int frames) {
  QByteArray gif("GIF89a");
  auto u16 = [&gif](int v) {
    gif.append(char(v & 0xFF));
    gif.append(char((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  gif.append(char(0xF0)).append(char(0)).append(char(0));
  gif.append(QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6));
  gif.append(QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
  for (int f = 0; f < frames; ++f) {
    gif.append(QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8));
    gif.append(char(0x2C));
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    gif.append(char(0));
    gif.append(char(2));  // minimum code size
    QByteArray data;
    quint32 acc = 0;
    int bits = 0;
    // Packs three-bit codes starting from the lowest bit and writes a byte whenever eight bits are
    // ready. Codes 4, 1, 1 add up to 4 + 8 + 64 = 76 in nine bits: byte 76 goes out and one bit
    // waits for the next code.
    auto code = [&](int c) {
      acc |= quint32(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.append(char(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    };
    // The colour changes from frame to frame, so neighbouring frames really differ.
    const int colour = f % 2;
    // Two pixels a round; for an odd count the last round writes a single one. A 2000x20 frame
    // takes 20,000 rounds, or 60,000 codes. The product is 64-bit so that a large size does not
    // overflow.
    for (qint64 left = qint64(w) * h; left > 0; left -= 2) {
      code(4);
      code(colour);
      if (left > 1) code(colour);
    }
    code(5);
    // Up to seven bits can be left over after the last code, and the end code may be among them.
    if (bits > 0) data.append(char(acc & 0xFF));
    // A block's length is stored in one byte, so the data is cut into pieces of at most 255 bytes.
    // The zero length written after the loop ends the frame's data.
    for (qsizetype i = 0; i < data.size(); i += 255) {
      const QByteArray block = data.mid(i, 255);
      gif.append(char(block.size())).append(block);
    }
    gif.append(char(0));
  }
  gif.append(char(0x3B));
  return gif;
}

// A HEIC picture of the image, or empty when this libheif cannot encode HEVC.
QByteArray heic(const QImage& source) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
  const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  QByteArray out;
  // The steps run in order and stop at the first that fails. The result then stays empty, and the
  // pointers that were not filled are still null for the clean-up below.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
      heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
              .code == heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code ==
          heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 60);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copied row by row because the plane's rows may be padded: its stride can be larger than
    // width times three.
    for (int y = 0; y < rgb.height(); ++y)
      memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok) {
      heif_writer writer{};
      writer.writer_api_version = 1;
      // The library takes a plain function pointer, so the lambda cannot capture anything; the
      // output array comes in through the user pointer.
      writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        static_cast<QByteArray*>(user)->append(static_cast<const char*>(data), qsizetype(size));
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
      };
      heif_context_write(ctx, &writer, &out);
    }
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

// The HEIC with its header (the "ispe" box) claiming another size; the coded pixels stay as they were.
QByteArray claimingSize(QByteArray heif, QSize claimed) {
  // After the box name come four bytes of version and flags, then width and height with four bytes
  // each, highest byte first. That puts them at 8 and 12, and the box must reach at least to 16.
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
  // The longer side goes from 4000 to 1600, a factor of 0.4, so 3000 becomes 1200.
  EXPECT_EQ(sizeOf(*out), QSize(1600, 1200));
  EXPECT_EQ(quantTable(*out), quantOfQuality(84));
}

TEST(ShrinkPhoto, HeicIsDecodedToo) {
  const QByteArray input = heic(smooth(2000, 1000));
  if (input.isEmpty()) GTEST_SKIP() << "no HEVC encoder";
  ASSERT_LT(input.size(), kShrinkLimit);  // too large a side, light though
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(input));
  ASSERT_TRUE(out);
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
  // The limit is on the number of pixels, not on a side. 8192x4096 is exactly the limit and
  // passes, one more row is 8,192 pixels over it, and 30000x2 passes despite its width.
  ASSERT_EQ(qint64(8192) * 4096, thumb::kMaxPixels);
  for (const Row& row : {Row{{64, 64}, true}, Row{{8192, 4096}, true}, Row{{8192, 4097}, false},
                         Row{{10000, 10000}, false}, Row{{30000, 2}, true}, Row{{30000, 30000}, false}}) {
    const QByteArray input = claimingSize(small, row.claimed);
    ASSERT_FALSE(input.isEmpty());
    EXPECT_EQ(run(thumb::radioThumb(input, 100'000)).has_value(), row.decoded)
        << row.claimed.width() << "x" << row.claimed.height();
    // The padding puts the file over the byte limit, so the missing result cannot come from the
    // photo being light enough to leave alone.
    if (!row.decoded) {
      EXPECT_FALSE(run(thumb::shrinkPhoto(input + QByteArray(thumb::kShrinkBytes, '\0'))));
    }
  }
}

TEST(ShrinkPhoto, SmallLightPhotoStays) {
  const QImage picture = noise(1200, 900, 2);
  const QByteArray jpg = encoded(picture, "JPG", 50);
  ASSERT_LE(jpg.size(), kShrinkLimit);
  EXPECT_FALSE(run(thumb::shrinkPhoto(jpg)));

  // The same picture as a heavy PNG is re-encoded at its own size.
  const QByteArray png = encoded(picture, "PNG");
  // Neither side is over 1600, so the weight alone causes the new encoding, and the size stays.
  ASSERT_GT(png.size(), kShrinkLimit);
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(png));
  ASSERT_TRUE(out);
  EXPECT_LT(out->size(), png.size());
  EXPECT_EQ(sizeOf(*out), QSize(1200, 900));
}

TEST(ShrinkPhoto, ByteLimitIsInclusive) {
  // Decoders ignore bytes after the end of the picture, so padding sets the size.
  QByteArray jpg = encoded(smooth(1600, 1000), "JPG", 95);
  ASSERT_LT(jpg.size(), kShrinkLimit);
  // Pads to exactly 614,400 bytes, which is still allowed; the single byte added further down tips
  // it over. The width is right at 1600, so the side does not trigger shrinking either.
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
  // Repeats by hand what shrinking would do, to prove the case is real: 1700x120 scaled to a width
  // of 1600 is 112.9 high, so 113, and the result is no smaller than the input.
  ASSERT_GE(encoded(decoded(jpg).scaled(1600, 113), "JPG", 84).size(), jpg.size());
  EXPECT_FALSE(run(thumb::shrinkPhoto(jpg)));
}

TEST(ShrinkPhoto, AnimatedGifStays) {
  // At 2000 wide a still picture would be shrunk, so it is the second frame that keeps this one as
  // it is.
  const QByteArray gif = animatedGif(2000, 20, 2);
  QByteArray copy = gif;
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  ASSERT_EQ(reader.size(), QSize(2000, 20));
  ASSERT_EQ(reader.imageCount(), 2);
  EXPECT_FALSE(run(thumb::shrinkPhoto(gif)));
  // One frame of the same size is shrunk.
  const std::optional<QByteArray> still = run(thumb::shrinkPhoto(animatedGif(2000, 400, 1)));
  // At four and a half bits a pixel this file is about 450,000 bytes, under the byte limit, so it
  // is shrunk for its width alone.
  ASSERT_TRUE(still);
  EXPECT_EQ(sizeOf(*still), QSize(1600, 320));
}

TEST(ShrinkPhoto, TransparencyBecomesWhite) {
  QImage clear(2400, 1200, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);  // transparent black
  const QByteArray png = encoded(clear, "PNG");
  // An empty picture makes a tiny PNG, and a result that is not smaller than its input is dropped.
  // The padding makes sure that the JPEG counts as smaller.
  QByteArray heavy = png + QByteArray(kShrinkLimit, '\0');
  const std::optional<QByteArray> out = run(thumb::shrinkPhoto(heavy));
  ASSERT_TRUE(out);
  const QImage image = decoded(*out);
  EXPECT_EQ(image.size(), QSize(1600, 800));
  // The pixels are black under full transparency, so merely dropping the alpha would give 0. The
  // check stops at 245 because JPEG does not keep white exactly.
  EXPECT_GT(qGray(image.pixel(800, 400)), 245);
}

TEST(Thumbs, NotAPictureAnswersNothing) {
  // The 700,000 bytes are over the weight limit, so shrinkPhoto cannot pass them by as a light
  // photo. The last entry starts as a real JPEG but is cut after 300 bytes.
  for (const QByteArray& bytes : {QByteArray(), QByteArray("hello, not a picture"), QByteArray(700'000, 'x'),
                                  encoded(noise(2000, 100), "JPG").left(300)}) {
    EXPECT_FALSE(run(thumb::shrinkPhoto(bytes)));
    EXPECT_FALSE(run(thumb::radioThumb(bytes, 100'000)));
  }
}

// ---- radioThumb

TEST(RadioThumb, SizesInOrder) {
  // The longer side steps through 192, 160, 128, 104 and 80, and the other follows with rounding:
  // 160 x 2/3 is 106.7, so 107.
  EXPECT_EQ(thumb::radioSizes(QSize(3000, 2000)),
            QList<QSize>({{192, 128}, {160, 107}, {128, 85}, {104, 69}, {80, 53}}));
  // Pictures are not enlarged, so steps above 100 repeat the picture's own size and the list keeps
  // its five entries.
  EXPECT_EQ(thumb::radioSizes(QSize(100, 50)),
            QList<QSize>({{100, 50}, {100, 50}, {100, 50}, {100, 50}, {80, 40}}));
  EXPECT_EQ(thumb::radioSizes(QSize(2000, 3000)).first(), QSize(128, 192));
  // The short side would come out as 0.016 and is raised to 1, since a picture cannot have a side
  // of 0.
  EXPECT_EQ(thumb::radioSizes(QSize(5000, 1)).last(), QSize(80, 1));
  EXPECT_TRUE(thumb::radioSizes(QSize(0, 10)).isEmpty());
}

TEST(RadioThumb, FirstFitWins) {
  const QByteArray photo = encoded(noise(3000, 2000, 5), "JPG", 90);
  const std::optional<QByteArray> best = run(thumb::radioThumb(photo, 1'000'000));
  ASSERT_TRUE(best);
  EXPECT_EQ(sizeOf(*best), QSize(192, 128));
  EXPECT_EQ(quantTable(*best), quantOfQuality(52));

  // One byte less than that: the next quality at the same size.
  const std::optional<QByteArray> next = run(thumb::radioThumb(photo, best->size() - 1));
  ASSERT_TRUE(next);
  EXPECT_LT(next->size(), best->size());
  EXPECT_EQ(sizeOf(*next), QSize(192, 128));
  // The quality drops from 52 to 40 before the size does, so a slightly smaller budget costs
  // detail first.
  EXPECT_EQ(quantTable(*next), quantOfQuality(40));

  // The tables in a JPEG's header alone take more than 200 bytes, so no size or quality can fit.
  EXPECT_FALSE(run(thumb::radioThumb(photo, 200)));
}

TEST(RadioThumb, SmallPictureKeepsItsSize) {
  const std::optional<QByteArray> out = run(thumb::radioThumb(encoded(noise(100, 50), "PNG"), 100'000));
  ASSERT_TRUE(out);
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
  // Four bytes are needed for a pixel, so 4x4 takes 64: ten bytes are refused and the full 64
  // below are accepted.
  EXPECT_TRUE(thumb::_encodeJpg({QByteArray(10, '\0'), 4, 4, 84}).isEmpty());
  // Here the length does match the size, zero for zero, so an empty picture has to be refused for
  // its dimensions.
  EXPECT_TRUE(thumb::_encodeJpg({QByteArray(), 0, 0, 84}).isEmpty());
  EXPECT_FALSE(thumb::_encodeJpg({QByteArray(64, '\x7F'), 4, 4, 84}).isEmpty());
}

}  // namespace
}  // namespace lk
