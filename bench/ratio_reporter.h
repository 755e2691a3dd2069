#pragma once
// A console report that also keeps each case's median (or only) wall and CPU
// time and its counters, for the ratios a benchmark prints after its run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = key(run);
      if (!median && _fromMedian.contains(name)) continue;
      const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      _times[name] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
      for (const auto& [counter, value] : run.counters)
        _counters[name + "." + counter] = value;
      if (median) _fromMedian.insert(name);
    }
  }

 protected:
  // The name a case is kept under.
  virtual std::string key(const Run& run) const { return run.run_name.str(); }

  bool has(const std::string& name) const { return _times.contains(name); }
  double wallSeconds(const std::string& name) const {
    return has(name) ? _times.at(name).wall : std::nan("");
  }
  double cpuSeconds(const std::string& name) const { return has(name) ? _times.at(name).cpu : std::nan(""); }
  double counter(const std::string& name) const {
    const auto it = _counters.find(name);
    return it == _counters.end() ? std::nan("") : it->second;
  }

 private:
  struct Times {
    double wall;  // seconds
    double cpu;
  };
  std::map<std::string, Times> _times;
  std::map<std::string, double> _counters;
  std::set<std::string> _fromMedian;
};
