#pragma once
// The shelf's failure times are process-wide: a test that leans on them starts
// on its manual clock an hour past the last such test, with an empty shelf.

#include "base/clock.h"
#include "common/test_support.h"
#include "core/shelf.h"

namespace lk::test {

inline void startShelfClock(ManualClock& clk) {
  static qint64 start = 1'700'000'000'000;
  start += 3'600'000;
  clk.set(start);
  clock::install(&clk);
  run(Shelf::clear());
}

}  // namespace lk::test
