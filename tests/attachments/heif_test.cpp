// HEIC recognition and reading through the engines library, against libheif's own answer.

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include "base/heif.h"
#include "common/picture_files.h"

namespace lk {
namespace {

// Shows libheif at most the first 64 bytes, and fewer when the input is shorter, so it never reads
// past the end. Only a clear "supported" counts: "maybe" and "unsupported" are both false here.
bool libheifReads(const QByteArray& bytes) {
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                             int(qMin<qsizetype>(bytes.size(), 64))) == heif_filetype_yes_supported;
}

TEST(Heif, RecognisesWhatLibheifReadsAndNothingElse) {
  const QByteArray picture = test::heic(test::scene(48, 32));
  if (picture.isEmpty()) GTEST_SKIP() << "no HEVC encoder";
  // The length field of a box, 0x18 or 24 bytes, which comes before the four letters of its type.
  // Each made-up row is 4 + 8 + 52 = 64 bytes, all that libheifReads looks at.
  const QByteArray box = QByteArray::fromHex("00000018");
  struct Row {
    const char* name;
    QByteArray bytes;
    bool heif;
  };
  // The "moov" row has the right brand in the wrong box, and the "mp4" row the right box with
  // another brand. Both parts must fit.
  const Row rows[] = {
      {"empty", {}, false},
      {"shorter than a box header", picture.left(7), false},
      {"box header only", picture.left(8), false},
      {"png", test::encoded(test::scene(8, 8), "PNG"), false},
      {"jpeg", test::encoded(test::scene(8, 8), "JPG"), false},
      {"another box first", box + "moovheic" + QByteArray(52, '\0'), false},
      {"mp4", box + "ftypisom" + QByteArray(52, '\0'), false},
      {"heic", picture, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(heif::isHeif(row.bytes), row.heif) << row.name;
    EXPECT_EQ(heif::isHeif(row.bytes), libheifReads(row.bytes)) << row.name;
  }
}

TEST(Heif, ReadsTheSizeAndDecodesWithinTheLimit) {
  const QByteArray picture = test::heic(test::scene(48, 32));
  if (picture.isEmpty()) GTEST_SKIP() << "no HEVC encoder";
  struct Row {
    bool decode;
    qint64 maxPixels;
    bool image;
  };
  // The limit is inclusive: 48 × 32 = 1536 pixels decode at a limit of 1536 but not at 1535. The
  // size is reported in all three rows, even where no image is made.
  for (const Row& row :
       {Row{false, 48 * 32, false}, Row{true, 48 * 32, true}, Row{true, 48 * 32 - 1, false}}) {
    const heif::Picture read = heif::read(picture, row.decode, row.maxPixels);
    EXPECT_EQ(read.size, QSize(48, 32));
    EXPECT_EQ(!read.image.isNull(), row.image) << row.decode << " " << row.maxPixels;
    if (row.image) {
      EXPECT_EQ(read.image.size(), QSize(48, 32));
    }
  }
  // Unreadable bytes give the default QSize, which is invalid, and not a size of zero by zero.
  EXPECT_EQ(heif::read(QByteArray("not a picture"), true, 1 << 20).size, QSize());
}

}  // namespace
}  // namespace lk
