#pragma once
// Deterministic pseudo-random numbers, so every run reads the same data.

#include <QtGlobal>

struct Rng {
  quint32 state = 12345;
  quint32 next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  int below(int n) { return int(next() % quint32(n)); }
};
