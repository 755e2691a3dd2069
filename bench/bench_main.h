#pragma once
// The main() of the benchmarks that draw widgets: an offscreen QApplication
// around the benchmark run, and a last step for dropping shared worlds while
// the application still stands.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <functional>

inline int runWidgetBenchmarks(int argc, char** argv, const std::function<void()>& beforeQuit = {}) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (beforeQuit) beforeQuit();
  return 0;
}
