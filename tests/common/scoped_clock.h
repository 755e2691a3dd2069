#pragma once
// A manual clock that is the process clock for as long as it lives: a test that
// stops at a failed assertion still leaves the system clock to the next one.

#include "base/clock.h"

namespace lk::test {

class ScopedClock : public ManualClock {
 public:
  explicit ScopedClock(qint64 startMs = 1'700'000'000'000) : ManualClock(startMs) { clock::install(this); }
  ~ScopedClock() override { clock::install(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace lk::test
