// The chats section with 10,000 chats and 10 folders, inside the sidebar
// under its glass tab bar: one notify (visible set, folder counts, archive
// row, the tab bar's badge) next to a plain loop doing the same matches, and
// scroll frames 3 px apart: as the window repaints them on screen (the
// damaged area through its backing store), and rendered whole into an image
// (every widget of the window, an upper bound). Each reports the mean, the
// 99th percentile and the slowest frame, with the slowest frame's own CPU
// time beside its wall time: a slow frame that did not use the CPU waited for
// the machine. Beside them, what the frames did: widgets made, rows the list
// built or let go, and the mean wall time of the frames that made any.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChildEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "base/secrets.h"
#include "bench_main.h"
#include "bench_messages.h"
#include "bench_state.h"
#include "core/state.h"
#include "home/chat_row.h"
#include "home/chats_section.h"
#include "home/folder_tabs.h"
#include "home/sidebar.h"
#include "kit/glass.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kChats = 10'000;
constexpr int kFolders = 10;
constexpr double kFrameStep = 3;
constexpr qint64 kFrameBudgetNs = 8'000'000;

// Keeps a window from painting itself on the event loop's update requests.
struct NoScreenPaint : QObject {
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

struct World {
  NoScreenPaint noScreenPaint;
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  std::unique_ptr<QWidget> root;
  lk::Sidebar* sidebar = nullptr;
  lk::ChatsSection* section = nullptr;

  // A window painted only into images never paints on screen: its repaint
  // requests go unanswered, so it stays a world of its own.
  explicit World(bool paintedIntoImages) {
    app = offlineState(dir.path());
    for (int i = 1; i <= kChats; ++i) {
      lk::Chat c;
      c.id = i;
      c.type = i % 10 == 0 ? "group" : "private";
      c.title = QStringLiteral("Chat number %1 with a longer title").arg(i);
      c.unread = i % 3 == 0 ? i % 17 : 0;
      c.muted = i % 11 == 0;
      c.archived = i % 23 == 0;
      c.markedUnread = i % 29 == 0;
      c.pinned = i <= 5;
      lk::Message m = bench::lastMessage(i);
      c.lastMessage = m;
      app->chats.append(c);
    }
    for (int f = 0; f < kFolders; ++f) {
      lk::ChatFolder folder;
      folder.id = f + 1;
      folder.name = QStringLiteral("Folder %1").arg(f);
      folder.types = f % 2 ? QStringList{"groups"} : QStringList{"private"};
      if (f % 3 == 0) folder.exclude = {"archived", "read"};
      for (int k = 0; k < 50; ++k)
        folder.include.append(f * 50 + k + 1);
      app->folders.append(folder);
    }
    app->chatsLoaded = true;
    app->link = lk::Link::online;
    root = std::make_unique<QWidget>();
    root->resize(360, 780);
    sidebar = new lk::Sidebar(*app, lk::SideTab::chats, true, lk::SettingsPage::profile, {}, root.get());
    sidebar->setGeometry(root->rect());
    // As on the home screen, the focus is not in the search field.
    root->setFocusPolicy(Qt::StrongFocus);
    root->setFocus();
    if (paintedIntoImages) root->installEventFilter(&noScreenPaint);
    root->show();
    QApplication::processEvents();
    section = sidebar->chats();
  }
};

std::unique_ptr<World> shared;
std::unique_ptr<World> sharedForImages;

World& world() {
  if (!shared) shared = std::make_unique<World>(false);
  return *shared;
}

World& worldForImages() {
  if (!sharedForImages) sharedForImages = std::make_unique<World>(true);
  return *sharedForImages;
}

void BM_SectionNotify(benchmark::State& state) {
  World& w = world();
  if (w.section->body() != lk::ChatsSection::Body::list || !w.section->folderTabs()->isVisible()) {
    state.SkipWithError("the section does not show the list with its folder tabs");
    return;
  }
  for (auto _ : state) {
    w.app->notify(lk::Change::Chats);
  }
}

// The same matches: the visible set, every tab's count and the archived set.
void BM_PlainLoop(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    qint64 shown = 0;
    qint64 archived = 0;
    for (const lk::Chat& c : w.app->chats) {
      if (!c.archived && !(c.isBlank() && w.app->openChatId != c.id)) ++shown;
      if (c.archived) ++archived;
    }
    qint64 counts = lk::chats_section::tabCount(w.app->chats, nullptr);
    for (const lk::ChatFolder& f : w.app->folders)
      counts += lk::chats_section::tabCount(w.app->chats, &f);
    const qint64 badge = lk::sidebar::unreadCount(w.app->chats);
    benchmark::DoNotOptimize(badge);
    benchmark::DoNotOptimize(shown);
    benchmark::DoNotOptimize(archived);
    benchmark::DoNotOptimize(counts);
  }
}

// CPU time so far of the calling thread and of the whole process, in nanoseconds.
qint64 cpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Counts the paints a widget gets.
struct Paints : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// Counts the widgets made and deleted anywhere in the application, and the
// rows the list's viewport gains and loses.
struct Churn : QObject {
  QObject* viewport = nullptr;
  int made = 0;
  int gone = 0;
  int rowsMade = 0;
  int rowsGone = 0;
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::ChildAdded && type != QEvent::ChildRemoved) return false;
    auto* child = static_cast<QChildEvent*>(event)->child();
    if (!child->isWidgetType()) return false;
    const bool added = type == QEvent::ChildAdded;
    (added ? made : gone) += 1;
    if (watched == viewport) (added ? rowsMade : rowsGone) += 1;
    return false;
  }
  void reset() { made = gone = rowsMade = rowsGone = 0; }
};

struct Frame {
  qint64 wall = 0;
  qint64 cpu = 0;      // the UI thread's own
  qint64 process = 0;  // every thread's, helpers included
  int rowsIn = 0;      // rows that came on screen
  qint64 layout = 0;   // the wall time of the scroll itself, before any paint
  int made = 0;        // widgets made, rows and their children
  int gone = 0;        // widgets taken away
  int rowsMade = 0;    // rows the list gained (built, not reused)
  int rowsGone = 0;    // rows the list lost (deleted, not kept)
};

// Every frame's wall time next to its own CPU time: a frame much longer than
// its CPU time waited for the machine, one as long did the work itself.
void scroll(benchmark::State& state, bool wholeWindow) {
  World& w = wholeWindow ? worldForImages() : world();
  QImage frame(w.root->size(), QImage::Format_ARGB32_Premultiplied);
  lk::VirtualList* list = w.section->list();
  Paints paints;
  list->viewport()->installEventFilter(&paints);
  int unpainted = 0;
  const auto backdrops = w.root->findChildren<lk::Backdrop*>();
  auto blurs = [&] {
    int n = 0;
    for (const lk::Backdrop* b : backdrops)
      n += b->captures();
    return n;
  };
  const int before = blurs();
  Churn churn;
  churn.viewport = list->viewport();
  qApp->installEventFilter(&churn);
  std::vector<Frame> frames;
  frames.reserve(4096);
  QElapsedTimer timer;
  for (auto _ : state) {
    const auto [first, last] = list->visibleRange();
    churn.reset();
    const qint64 cpu = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    const qint64 process = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    timer.start();
    double next = list->offset() + kFrameStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    const qint64 laidOut = timer.nsecsElapsed();
    // On screen: the update request repaints the damaged area and flushes it.
    QApplication::processEvents();
    if (wholeWindow) {
      QPainter p(&frame);
      w.root->render(&p);
      p.end();
      benchmark::ClobberMemory();
    }
    Frame f;
    f.wall = timer.nsecsElapsed();
    f.cpu = cpuNs(CLOCK_THREAD_CPUTIME_ID) - cpu;
    f.process = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - process;
    const auto [nowFirst, nowLast] = list->visibleRange();
    f.rowsIn = nowFirst > last || nowLast < first
                   ? nowLast - nowFirst + 1
                   : std::max(0, first - nowFirst) + std::max(0, nowLast - last);
    f.layout = laidOut;
    f.made = churn.made;
    f.gone = churn.gone;
    f.rowsMade = churn.rowsMade;
    f.rowsGone = churn.rowsGone;
    frames.push_back(f);
    unpainted += paints.count == 0 ? 1 : 0;
    paints.count = 0;
  }
  list->viewport()->removeEventFilter(&paints);
  qApp->removeEventFilter(&churn);
  if (unpainted > 0) {
    state.SkipWithError("some frames did not repaint the list");
    return;
  }
  if (frames.empty()) return;
  const auto ms = [](qint64 ns) { return double(ns) / 1e6; };
  qint64 total = 0;
  qint64 maxCpu = 0;
  int over = 0;
  int overCpu = 0;
  int rowsIn = 0;
  // What the frames over the budget did, next to what all did.
  int made = 0;
  int rowsMade = 0;
  int rowsGone = 0;
  int overMade = 0;
  int overChurn = 0;
  qint64 churnWall = 0;
  int churnFrames = 0;
  std::vector<qint64> walls;
  walls.reserve(frames.size());
  for (const Frame& f : frames) {
    total += f.wall;
    maxCpu = std::max(maxCpu, f.cpu);
    over += f.wall > kFrameBudgetNs ? 1 : 0;
    overCpu += f.cpu > kFrameBudgetNs ? 1 : 0;
    rowsIn += f.rowsIn;
    made += f.made;
    rowsMade += f.rowsMade;
    rowsGone += f.rowsGone;
    const bool churned = f.made + f.gone > 0;
    if (churned) {
      churnWall += f.wall;
      ++churnFrames;
    }
    if (f.wall > kFrameBudgetNs) {
      overMade += f.made;
      overChurn += churned ? 1 : 0;
    }
    walls.push_back(f.wall);
  }
  // LK_FRAMES set: every slow frame and every frame that made a widget, one a line.
  if (qEnvironmentVariableIsSet("LK_FRAMES")) {
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      if (f.wall > 6'000'000 || f.made > 0)
        fprintf(stderr, "frame %zu wall %.2f layout %.2f cpu %.2f made %d gone %d rowsMade %d in %d\n", i,
                f.wall / 1e6, f.layout / 1e6, f.cpu / 1e6, f.made, f.gone, f.rowsMade, f.rowsIn);
    }
  }
  std::sort(walls.begin(), walls.end());
  // Nearest rank: 99 % of the frames are no slower.
  const size_t rank = std::max<size_t>(1, size_t(std::ceil(0.99 * double(walls.size()))));
  const Frame& slowest = *std::max_element(frames.begin(), frames.end(),
                                           [](const Frame& a, const Frame& b) { return a.wall < b.wall; });
  state.counters["frames"] = double(frames.size());
  state.counters["mean_ms"] = ms(total) / double(frames.size());
  state.counters["p99_ms"] = ms(walls[rank - 1]);
  state.counters["slowest_ms"] = ms(slowest.wall);
  state.counters["slowest_cpu_ms"] = ms(slowest.cpu);
  state.counters["slowest_proc_ms"] = ms(slowest.process);
  state.counters["max_cpu_ms"] = ms(maxCpu);
  state.counters["over_8ms"] = over;
  state.counters["over_8ms_cpu"] = overCpu;
  state.counters["rows_in/frame"] = double(rowsIn) / double(frames.size());
  const double n = double(frames.size());
  state.counters["made/frame"] = double(made) / n;
  state.counters["rows_made/frame"] = double(rowsMade) / n;
  state.counters["rows_gone/frame"] = double(rowsGone) / n;
  state.counters["over_8ms_made"] = overMade;
  state.counters["over_8ms_churned"] = overChurn;
  state.counters["churn_frames"] = churnFrames;
  state.counters["churn_mean_ms"] = churnFrames ? ms(churnWall) / churnFrames : 0.0;
  state.counters["blurs/frame"] = double(blurs() - before) / double(state.iterations());
  state.SetLabel(over == 0 ? "every frame <= 8 ms: met" : "every frame <= 8 ms: NOT met");
}

void BM_ScrollFrame(benchmark::State& state) {
  scroll(state, false);
}

void BM_ScrollFrameWholeWindow(benchmark::State& state) {
  scroll(state, true);
}

}  // namespace

BENCHMARK(BM_SectionNotify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrameWholeWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  // LK_SCROLL_FRAMES=N: also a run of exactly N frames, the same under a profiler as outside.
  if (const int n = qEnvironmentVariableIntValue("LK_SCROLL_FRAMES"); n > 0)
    benchmark::RegisterBenchmark("BM_ScrollFrameFixed", BM_ScrollFrame)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n);
  return runWidgetBenchmarks(argc, argv, [] {
    shared.reset();
    sharedForImages.reset();
  });
}
