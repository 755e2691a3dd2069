// media::clock: lengths on screen.

#include <gtest/gtest.h>

#include <cstdint>

#include "kit/media.h"

TEST(MediaClock, MinutesAndSeconds) {
  struct Case {
    qint64 ms;
    const char* text;
  };
  // Rounds to the nearest second, halves up; minutes never become hours and negatives give 0:00.
  // INT64_MAX ends in 55.807 s, so it must round to 56 without overflowing.
  for (const Case& c :
       {Case{0, "0:00"}, Case{1499, "0:01"}, Case{1500, "0:02"}, Case{59'500, "1:00"}, Case{65'000, "1:05"},
        Case{3'600'000, "60:00"}, Case{-1, "0:00"}, Case{-90'000, "0:00"}, Case{499, "0:00"},
        Case{500, "0:01"}, Case{INT64_MAX, "153722867280912:56"}})
    EXPECT_EQ(lk::media::clock(c.ms), QString::fromLatin1(c.text)) << c.ms;
}
