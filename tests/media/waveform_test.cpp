// The waveform code: 64 levels of 0 to 31 in Base64.

#include <gtest/gtest.h>

#include <QByteArray>

#include <limits>

#include "media/voice.h"

using namespace lk;

namespace {

// Decoding lets a case state its 64 levels as raw bytes.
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
  // Each bucket takes 200 / 64 = 3.125 levels with its start rounded down, so bucket 63 starts at
  // 196 (196.875).
  QList<double> twoHundred(200, 0.0);
  twoHundred[2] = 1.0;    // bucket 0 covers 0..2
  twoHundred[3] = 0.5;    // bucket 1 starts at 3
  twoHundred[196] = 1.0;  // bucket 63 covers 196..199
  QByteArray twoHundredBytes(64, '\0');
  twoHundredBytes[0] = 31;
  // 0.5 * 31 is 15.5, which rounds up to 16.
  twoHundredBytes[1] = 16;
  twoHundredBytes[63] = 31;
  // Each bucket gets one 1.0 and one 0.0; an average would give 16, not 31.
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
    // 64 bytes make 22 groups of three, the last one padded, at four characters each: 88.
    EXPECT_EQ(code.size(), 88) << c.name;
    EXPECT_EQ(bytesOf(code), c.bytes) << c.name;
  }
  EXPECT_EQ(encodeWaveform({}), QString());
}
