// The waveform code: 64 levels of 0 to 31 in Base64.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/media.h"

using namespace lk;
using lk::media::encodeWaveform;

namespace {

// Checks the path from levels to code, back to levels and on to painted bars. Encoding is compared
// on raw bytes, unpacked from the text, so an expectation reads as one byte per bucket. Decoding
// is fed both the encoder's output and hand-made bytes. The painting tests draw a wave directly
// and through a cache, compare the two pixel by pixel, and count how often the cache had to make
// its pictures.
QByteArray bytesOf(const QString& code) {
  return QByteArray::fromBase64(code.toLatin1());
}

}  // namespace

TEST(Waveform, EncodesLevelsIntoSixtyFourBuckets) {
  struct Case {
    const char* name;
    QList<double> levels;
    QByteArray bytes;
  };
  // 200 levels over 64 buckets is 3.125 a bucket, with the bounds rounded down: bucket 63 starts
  // at 63 × 3.125 = 196.875, so at 196.
  QList<double> twoHundred(200, 0.0);
  twoHundred[2] = 1.0;    // bucket 0 covers 0..2
  twoHundred[3] = 0.5;    // bucket 1 starts at 3
  twoHundred[196] = 1.0;  // bucket 63 covers 196..199
  QByteArray twoHundredBytes(64, '\0');
  twoHundredBytes[0] = 31;
  twoHundredBytes[1] = 16;
  twoHundredBytes[63] = 31;
  QList<double> ramp;
  for (int i = 0; i < 128; ++i)
    ramp << (i % 2 ? 0.0 : 1.0);

  const QList<Case> cases = {
      {"one level of 0.5", {0.5}, QByteArray(64, 16)},
      {"one level above 1", {1.2}, QByteArray(64, 31)},
      {"negative", {-0.3}, QByteArray(64, 0)},
      {"not a number", {std::numeric_limits<double>::quiet_NaN()}, QByteArray(64, 0)},
      {"two hundred", twoHundred, twoHundredBytes},
      {"pairs take the larger", ramp, QByteArray(64, 31)},
  };
  for (const Case& c : cases) {
    const QString code = encodeWaveform(c.levels);
    // Base64 turns 3 bytes into 4 characters, so 64 bytes take 22 groups, the last one filled up
    // with "==".
    EXPECT_EQ(code.size(), 88) << c.name;
    EXPECT_EQ(bytesOf(code), c.bytes) << c.name;
  }
  EXPECT_EQ(encodeWaveform({}), QString());
}

TEST(Waveform, DecodesCodesBackIntoLevels) {
  // 0.5 × 31 = 15.5 rounds up to 16. Three bytes of 16 read "EBAQ"; 21 such groups hold 63 bytes
  // and "EA==" holds the last.
  EXPECT_EQ(encodeWaveform({0.5}), QString("EBAQ").repeated(21) + "EA==");
  const QList<double> round = lk::media::decodeWaveform(encodeWaveform({0.0, 0.5, 1.0}));
  ASSERT_EQ(round.size(), 64);
  // A decoded level is a byte divided by 31, so multiplying it back must give a whole number.
  for (const double level : round)
    EXPECT_DOUBLE_EQ(level * 31, std::round(level * 31));
  EXPECT_DOUBLE_EQ(round.last(), 1.0);

  struct Case {
    const char* name;
    QString code;
    QList<double> levels;
  };
  // Bad text gives an empty list, not a partial one: "KAA" lacks its closing "=". Byte 40 is above
  // 31 and is held to 1.0.
  const QList<Case> cases = {
      {"empty", "", {}},
      {"not Base64", "%%%", {}},
      {"missing fill", "KAA", {}},
      {"byte 40 and 31", QString::fromLatin1(QByteArray("\x28\x1f\x00", 3).toBase64()), {1.0, 1.0, 0.0}},
      {"fewer than 64", QString::fromLatin1(QByteArray(2, 31).toBase64()), {1.0, 1.0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lk::media::decodeWaveform(c.code), c.levels) << c.name;
  // A megabyte of code decodes without trouble, one level a byte.
  EXPECT_EQ(lk::media::decodeWaveform(QString::fromLatin1(QByteArray(750'000, 'A').toBase64())).size(),
            750'000);
}

TEST(Wave, BarsPitchAndColours) {
  using lk::media::Wave;
  EXPECT_DOUBLE_EQ(Wave::pitch(180, 40), 4.5);
  // The line takes 55% of the pitch. With 200 bars that would be 0.9 × 0.55 = 0.495, so the least
  // width of 2 applies.
  EXPECT_DOUBLE_EQ(Wave::lineWidth(180, 40), 2.475);
  EXPECT_DOUBLE_EQ(Wave::lineWidth(180, 200), 2.0);

  const Wave wave({0.0, 1.0, 0.5, 0.2}, 0.25, Qt::red, Qt::blue);
  // Four bars across 40 stand 10 apart, each centred in its share, so the first is at x 5.
  const auto bars = wave.bars(QSizeF(40, 20));
  ASSERT_EQ(bars.size(), 4);
  EXPECT_DOUBLE_EQ(bars[0].line.x1(), 5);
  EXPECT_DOUBLE_EQ(bars[0].line.length(), 3);  // silence still shows
  EXPECT_DOUBLE_EQ(bars[1].line.length(), 20);
  EXPECT_DOUBLE_EQ(bars[2].line.center().y(), 10);
  EXPECT_TRUE(bars[0].played);
  EXPECT_TRUE(bars[1].played);  // 1/4 is at most the progress
  EXPECT_FALSE(bars[2].played);
  EXPECT_TRUE(Wave({}, 0, Qt::red, Qt::blue).bars(QSizeF(40, 20)).isEmpty());
  EXPECT_TRUE(Wave({1.0}, 0, Qt::red, Qt::blue).bars(QSizeF(40, 20))[0].played);

  const QList<double> levels{0.1, 0.2};
  const Wave a(levels, 0.5, Qt::red, Qt::blue);
  EXPECT_FALSE(Wave(levels, 0.5, Qt::red, Qt::blue).needsRepaint(a));
  EXPECT_TRUE(Wave(levels, 0.6, Qt::red, Qt::blue).needsRepaint(a));
  // Equal values in a separately built list still ask for a repaint; only a list sharing the same
  // data counts as unchanged.
  EXPECT_TRUE(Wave(QList<double>{0.1, 0.2}, 0.5, Qt::red, Qt::blue).needsRepaint(a));
}

// The kept pictures cut at the progress paint what the wave paints itself,
// and a new progress reuses them.
TEST(Waveform, KeptPicturesPaintWhatTheWavePaints) {
  QList<double> levels;
  for (int i = 0; i < 40; ++i)
    levels << std::abs(std::sin(i * 0.7));
  const QSizeF size(180, 28);
  const QColor played(10, 132, 255);
  QColor unplayed(20, 20, 20);
  // Translucent bars reveal a spot painted twice, which an opaque colour would hide.
  unplayed.setAlphaF(0.35);
  for (const double dpr : {1.0, 2.0}) {
    media::WaveCache cache;
    for (const double progress : {-1.0, 0.0, 0.26, 0.5, 0.999, 1.0}) {
      SCOPED_TRACE(testing::Message() << "dpr " << dpr << " progress " << progress);
      const media::Wave wave(levels, progress, played, unplayed);
      const auto render = [&](bool kept) {
        QImage image(QSize(200, 40) * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(QColor(240, 230, 200));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(7, 5);
        if (kept)
          cache.paint(p, size, wave);
        else
          wave.paint(p, size);
        return image;
      };
      const QImage direct = render(false);
      const QImage kept = render(true);
      int worst = 0;
      for (int y = 0; y < direct.height(); ++y)
        for (int x = 0; x < direct.width(); ++x) {
          const QRgb a = direct.pixel(x, y);
          const QRgb b = kept.pixel(x, y);
          const int d = std::max(
              {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
          worst = std::max(worst, d);
        }
      EXPECT_LE(worst, 2);
    }
    // Six progress values, one making: the progress only moves the cut between the kept pictures.
    EXPECT_EQ(cache.made(), 1);
  }
  // Other colours make the pictures again; bars too close to cut between are painted directly.
  media::WaveCache cache;
  QImage image(QSize(200, 40), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  cache.paint(p, size, media::Wave(levels, 0.5, played, unplayed));
  cache.paint(p, size, media::Wave(levels, 0.5, Qt::white, unplayed));
  EXPECT_EQ(cache.made(), 2);
  // 40 bars across 60 have a pitch of 1.5, less than the least line width of 2, so no gap is left
  // to cut in.
  cache.paint(p, QSizeF(60, 28), media::Wave(levels, 0.5, Qt::white, unplayed));
  EXPECT_EQ(cache.made(), 2);
}
