// One keystroke in the home search with 10,000 chats (the results page's
// chats section rebuilt) and in the new chat sheet with a 10,000-user
// directory (the filtered, sorted, lettered list rebuilt), each next to a
// plain lower-case filter plus std::sort of the same names. The keystroke
// benchmarks report that baseline and their ratio to it as counters.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "bench_state.h"
#include "core/state.h"
#include "home/chats_section.h"
#include "home/home_search.h"
#include "home/new_chat_sheet.h"
#include "kit/virtual_list.h"

namespace {

// Times a change of the search text in two live widgets, and sets it against a bare filter and
// sort of the same names. All benchmarks draw on one World, made on first use, which fills an
// offline state with generated chats and users and shows the chats section in a window. The
// keystroke benchmarks time each setText themselves, run the baseline after their loop and report
// both as counters, while the plain ones let the library time the baseline. World holds widgets,
// so main passes on a function that releases it.
constexpr int kChats = 10'000;
constexpr int kUsers = 10'000;
// Times count back from this fixed value, so every run sees the same data.
constexpr qint64 kEpoch = 1'718'000'000'000;
constexpr int kBaselineRuns = 30;

const QStringList kFirst = {"Anna", "Boris", "Clara", "Daniel", "Émile", "Fatima", "Georg", "Hanna",
                            "Ivan", "Józef", "Kim",   "Lena",   "Marta", "Nils",   "Olga",  "Pierre"};
const QStringList kLast = {"Andersen", "Brown",  "Chen",    "Dubois", "Evans",    "Fischer",
                           "García",   "Horvat", "Ivanova", "Jones",  "Kowalski", "Larsen",
                           "Müller",   "Nowak",  "Olsen",   "Petrov"};

// The first name changes with each step and the last name after every 16, which gives 256
// different names before they repeat. For example, 17 gives "Boris Brown", and 256 gives "Anna
// Andersen" again.
QString nameOf(int i) {
  return kFirst[i % kFirst.size()] + QLatin1Char(' ') + kLast[(i / kFirst.size()) % kLast.size()];
}

struct World {
  // Destruction runs in reverse order: the window and the section in it go first, then the state
  // the section refers to, then the directory the state was given.
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  std::unique_ptr<QWidget> root;
  lk::ChatsSection* section = nullptr;

  World() {
    app = offlineState(dir.path());
    for (int i = 1; i <= kChats; ++i) {
      lk::Chat c;
      c.id = i;
      // Every tenth chat is a group, which makes 1,000 of them. Chat 20 is titled "Group 20 of
      // Émile Brown".
      c.type = i % 10 == 0 ? "group" : "private";
      c.title = i % 10 == 0 ? QStringLiteral("Group %1 of %2").arg(i).arg(nameOf(i)) : nameOf(i);
      lk::Message m;
      m.id = i * 10;
      m.chatId = i;
      m.senderId = 2;
      // One minute older per chat, so the chats are appended newest first.
      m.createdAt = kEpoch - i * 60'000;
      m.text = QStringLiteral("Message %1").arg(i);
      c.lastMessage = m;
      app->chats.append(c);
    }
    // Ids run from 2 to 10,001, so the sender 2 of the messages above is among them.
    for (int i = 2; i < kUsers + 2; ++i) {
      lk::User u;
      u.id = i;
      u.login = QStringLiteral("user%1").arg(i);
      // Every 97th user has an empty name and only a login. The others are spread by the factor 7
      // and made unique by their id: user 2 becomes "Boris Brown 2".
      u.displayName = i % 97 == 0 ? QString() : nameOf(i * 7 + 3) + QStringLiteral(" %1").arg(i);
      u.lastSeen = kEpoch - i * 1000;
      u.online = i % 13 == 0;
      app->directory.append(u);
    }
    // Set before the section is built, so it starts from a loaded and connected state.
    app->chatsLoaded = true;
    app->link = lk::Link::online;
    root = std::make_unique<QWidget>();
    root->resize(360, 780);
    section = new lk::ChatsSection(*app, true, {}, root.get());
    section->setGeometry(root->rect());
    root->show();
    // Handles the events of the first showing here, so they do not fall into a timed keystroke.
    QApplication::processEvents();
  }
};

std::unique_ptr<World> shared;

// The library may call a benchmark function several times while it looks for an iteration count,
// so the 20,000 entries are built only once.
World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

// A plain lower-case filter of the names and std::sort of those kept.
void plainFilterSort(const QStringList& names, const QString& query) {
  const QString q = query.toLower();
  std::vector<QString> kept;
  kept.reserve(size_t(names.size()));
  for (const QString& n : names) {
    // The lowered copy is what gets kept and sorted, so the order is by character code and not by
    // language rules. An empty query is contained in every name, and then all of them are sorted.
    QString lower = n.toLower();
    if (lower.contains(q)) kept.push_back(std::move(lower));
  }
  std::sort(kept.begin(), kept.end());
  benchmark::DoNotOptimize(kept.data());
}

// The fastest of a few runs of the baseline, in ms.
double baselineMs(const QStringList& names, const QStringList& queries) {
  double best = 1e9;
  QElapsedTimer t;
  // The queries take turns, so 30 runs give each of the two 15, and the lowest time is taken over
  // both.
  for (int i = 0; i < kBaselineRuns; ++i) {
    t.start();
    plainFilterSort(names, queries[i % queries.size()]);
    best = std::min(best, t.nsecsElapsed() / 1e6);
  }
  return best;
}

QStringList chatNames(const World& w) {
  QStringList out;
  for (const lk::Chat& c : w.app->chats)
    out.append(c.title);
  return out;
}

QStringList userNames(const World& w) {
  QStringList out;
  for (const lk::User& u : w.app->directory)
    out.append(u.displayName);
  return out;
}

const QStringList kChatQueries = {"an", "and"};
const QStringList kSheetQueries = {"", "an"};

void BM_ResultsKeystroke(benchmark::State& state) {
  World& w = world();
  QLineEdit* field = w.section->searchField();
  int i = 0;
  QElapsedTimer t;
  double slowest = 0;
  double total = 0;
  for (auto _ : state) {
    t.start();
    // QLineEdit reports a change only when the text differs, so two queries alternate. The time
    // covers what happens before setText returns, not work left for the event loop.
    field->setText(kChatQueries[i++ % kChatQueries.size()]);
    const double ms = t.nsecsElapsed() / 1e6;
    slowest = std::max(slowest, ms);
    total += ms;
  }
  // Without the results page the times would not belong to a search.
  if (w.section->body() != lk::ChatsSection::Body::searchResults) state.SkipWithError("no results page");
  const double plain = baselineMs(chatNames(w), kChatQueries);
  state.counters["plain_ms"] = plain;
  state.counters["slowest_ms"] = slowest;
  state.counters["matches"] = double(w.section->searchResultsPage()->chatIds().size());
  state.counters["rows"] = double(w.section->searchResultsPage()->list()->realisedCount());
  // The mean keystroke over the fastest baseline: 60 ms in 20 iterations is 3 ms, and with a
  // baseline of 1.5 ms the ratio is 2.
  state.counters["ratio"] = total / double(std::max<qint64>(1, state.iterations())) / plain;
}

void BM_PlainChatFilterSort(benchmark::State& state) {
  World& w = world();
  const QStringList names = chatNames(w);
  int i = 0;
  for (auto _ : state)
    plainFilterSort(names, kChatQueries[i++ % kChatQueries.size()]);
}

void BM_SheetKeystroke(benchmark::State& state) {
  World& w = world();
  auto result = std::make_shared<std::optional<lk::Chat>>();
  auto* sheet = new lk::NewChatSheet(*w.app, false, false, false, result, w.root.get());
  sheet->setGeometry(0, 0, 360, 620);
  sheet->show();
  // Lets the sheet finish showing before the first timed keystroke.
  QApplication::processEvents();
  QLineEdit* field = sheet->searchEdit();
  int i = 0;
  QElapsedTimer t;
  double slowest = 0;
  double total = 0;
  for (auto _ : state) {
    t.start();
    field->setText(kSheetQueries[i++ % kSheetQueries.size()]);
    const double ms = t.nsecsElapsed() / 1e6;
    slowest = std::max(slowest, ms);
    total += ms;
  }
  const double plain = baselineMs(userNames(w), kSheetQueries);
  state.counters["plain_ms"] = plain;
  state.counters["slowest_ms"] = slowest;
  state.counters["keys"] = double(sheet->keys().size());
  state.counters["rows"] = double(sheet->list()->realisedCount());
  state.counters["ratio"] = total / double(std::max<qint64>(1, state.iterations())) / plain;
  // The sheet is a child of the shared window and would stay there after this call, one more for
  // each call. It goes last because the counters above still read from it.
  delete sheet;
}

void BM_PlainUserFilterSort(benchmark::State& state) {
  World& w = world();
  const QStringList names = userNames(w);
  int i = 0;
  for (auto _ : state)
    plainFilterSort(names, kSheetQueries[i++ % kSheetQueries.size()]);
}

}  // namespace

BENCHMARK(BM_ResultsKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainChatFilterSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SheetKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainUserFilterSort)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Widgets must be destroyed while the application object exists, and a global left alone would
  // live until after main.
  return runWidgetBenchmarks(argc, argv, [] { shared.reset(); });
}
