// One rebuild of the contacts section on an AppState notify with a
// 10,000-user directory (the filter, the online-and-name sort, the split and
// the list's keys), next to a plain lower-case std::sort of the same names.
// It reports that baseline, the ratio to it and the rows realised.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "bench_state.h"
#include "core/state.h"
#include "home/contacts_section.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kUsers = 10'000;
constexpr int kBaselineRuns = 30;

const QStringList kFirst = {"Anna", "Boris", "Clara", "Daniel", "Émile", "Fatima", "Georg", "Hanna",
                            "Ivan", "Józef", "Kim",   "Lena",   "Marta", "Nils",   "Olga",  "Pierre"};
const QStringList kLast = {"Andersen", "Brown",  "Chen",    "Dubois", "Evans",    "Fischer",
                           "García",   "Horvat", "Ivanova", "Jones",  "Kowalski", "Larsen",
                           "Müller",   "Nowak",  "Olsen",   "Petrov"};

// The first name changes with every i and the last name with every 16th, and the number keeps the
// 256 repeating pairs distinct. For i = 17 both indexes are 1, giving "Boris Brown 17".
QString nameOf(int i) {
  return kFirst[i % kFirst.size()] + QLatin1Char(' ') + kLast[(i / kFirst.size()) % kLast.size()] +
         QStringLiteral(" %1").arg(i);
}

// The section is a bare pointer because the root widget owns it. The root is declared after the
// app state, so the section is destroyed while the state it refers to still exists.
struct World {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  std::unique_ptr<QWidget> root;
  lk::ContactsSection* section = nullptr;

  World() {
    app = offlineState(dir.path());
    // Ids run from 2 to 10,001. Each user goes into both the directory and the id map, as separate
    // copies.
    for (int i = 2; i < kUsers + 2; ++i) {
      lk::User u;
      u.id = i;
      u.login = QStringLiteral("user%1").arg(i);
      u.displayName = nameOf(i * 7 + 3);
      u.online = i % 13 == 0;
      u.favorite = i % 101 == 0;
      app->directory.append(u);
      app->users.insert(u.id, u);
    }
    root = std::make_unique<QWidget>();
    root->resize(360, 780);
    section = new lk::ContactsSection(*app, {}, root.get());
    section->setGeometry(root->rect());
    root->show();
    QApplication::processEvents();
  }
};

// Built on first use and kept between benchmark calls, so the 10,000 users are made once and
// presence flips carry over from one call to the next.
std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

// Works on a lowered copy, so the caller's list keeps its order and every run sorts the same
// unsorted input.
void plainSort(const QStringList& names) {
  std::vector<QString> lowered;
  lowered.reserve(size_t(names.size()));
  for (const QString& n : names)
    lowered.push_back(n.toLower());
  std::sort(lowered.begin(), lowered.end());
  benchmark::DoNotOptimize(lowered.data());
}

QStringList names(const World& w) {
  QStringList out;
  for (const lk::User& u : w.app->directory)
    out.append(u.displayName);
  return out;
}

// Takes the fastest of the 30 runs, since other load on the machine can only make a run slower.
double baselineMs(const QStringList& list) {
  double best = 1e9;
  QElapsedTimer t;
  for (int i = 0; i < kBaselineRuns; ++i) {
    t.start();
    plainSort(list);
    best = std::min(best, t.nsecsElapsed() / 1e6);
  }
  return best;
}

void BM_ContactsRebuild(benchmark::State& state) {
  World& w = world();
  QElapsedTimer t;
  double slowest = 0;
  double total = 0;
  // Walks through ids 2 to 10,001 and then starts over, switching the same users back. All of
  // these ids are in the map, so the lookup never inserts an empty user.
  int flip = 0;
  for (auto _ : state) {
    // A presence change, as an event brings it: the list reorders.
    w.app->users[2 + (flip++ % kUsers)].online ^= true;
    t.start();
    w.app->notify(lk::Change::Users);
    const double ms = t.nsecsElapsed() / 1e6;
    slowest = std::max(slowest, ms);
    total += ms;
  }
  // Measured after the loop, so the baseline runs stay out of the benchmark's time.
  const double plain = baselineMs(names(w));
  state.counters["plain_ms"] = plain;
  state.counters["slowest_ms"] = slowest;
  state.counters["keys"] = double(w.section->list()->count());
  state.counters["rows"] = double(w.section->list()->realisedCount());
  // Mean rebuild time over the baseline: 50 ms in 10 passes is 5 ms each, and with a 2 ms baseline
  // that gives 2.5.
  state.counters["ratio"] = total / double(std::max<qint64>(1, state.iterations())) / plain;
}

void BM_PlainLowerCaseSort(benchmark::State& state) {
  const QStringList list = names(world());
  for (auto _ : state)
    plainSort(list);
}

}  // namespace

BENCHMARK(BM_ContactsRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLowerCaseSort)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Drops the widgets from within the runner. Left to static destruction, they would outlive main,
  // and widgets need a living QApplication.
  return runWidgetBenchmarks(argc, argv, [] { shared.reset(); });
}
