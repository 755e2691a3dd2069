/*
 * Checks how media::clock writes milliseconds: 1499 rounds down and 1500 up, minutes run on
 * without hours (3600000 gives 60:00), and negative times give 0:00.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include <utility>

#include "media/media.h"

namespace lk {
namespace {

TEST(MediaClock, MinutesAndRoundedSeconds) {
  const QList<std::pair<qint64, QString>> cases = {
      {0, "0:00"},      {1499, "0:01"},       {1500, "0:02"}, {59'500, "1:00"},
      {65'000, "1:05"}, {3'600'000, "60:00"}, {-1, "0:00"},   {-90'000, "0:00"},
  };
  for (const auto& [ms, want] : cases)
    EXPECT_EQ(media::clock(ms), want) << ms;
}

}  // namespace
}  // namespace lk
