// The chat view at 1180 × 780 with its header, composer and blurs: a frame of
// a 10,000- and a 100,000-message chat of mixed bubbles scrolled 3 px (compare
// with glass_bench's blurred frame), opening a 1,000-, a 10,000- and a
// 100,000-message chat to its first painted frame, and TextTail on 500
// characters next to one bare QTextLayout pass over the same text. Frames are
// rendered into an image, so every one is painted whole whatever the
// platform's exposure. The three opens are also timed in turn, one after the
// other, for ratios that the machine's changing load leaves alone. The ratios
// of the run follow the table.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTextLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "base/secrets.h"
#include "bench_messages.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "conversation/text_tail.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "ratio_reporter.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kLong = 10'000;
constexpr int kOpen = 1'000;
constexpr int kHuge = 100'000;
// The world's chats: id and messages.
constexpr std::pair<qint64, int> kChats[] = {{1, kLong}, {2, kOpen}, {3, kHuge}};
constexpr double kOpenFloorMs = 16;
constexpr double kOpenRatio = 1.5;
constexpr double kScrollHugeRatio = 1.2;
constexpr double kTailRatio = 1.3;

qint64 chatWith(int64_t messages) {
  for (const auto& [id, count] : kChats)
    if (count == messages) return id;
  return 0;
}
using bench::kEpoch;
using bench::kTexts;
constexpr double kStep = 3;
constexpr int kTailChars = 500;
constexpr int kTailWidth = 400;


struct World {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<lk::ChatView> view;
  QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

  World() {
    app = offlineState(dir.path());
    // A client, as a signed-in user has: the view shows the loaded messages
    // while it asks for the first page again, which nobody answers.
    app->api = std::make_shared<lk::Api>(app->account->server, QStringLiteral("token"));
    lk::User other;
    other.id = 2;
    other.displayName = "Anna";
    app->users.insert(2, other);
    for (const auto& [id, count] : kChats) {
      lk::Chat c;
      c.id = id;
      c.peer = other;
      c.title = other.displayName;
      c.peerRead = count / 2;
      QList<lk::Message> list;
      list.reserve(count);
      for (int i = 0; i < count; ++i)
        list.append(bench::messageAt(id, i, kHuge));
      c.lastMessage = list.last();
      app->chats.append(c);
      app->messages.insert(id, list);
    }
    app->chatsLoaded = true;
    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->show();
  }

  // Not inlined, so that a profile can be taken of these two alone.
  [[gnu::noinline]] lk::ChatView* open(qint64 chatId) {
    view.reset();
    view = std::make_unique<lk::ChatView>(*app, chatId, true, root.get());
    view->setGeometry(root->rect());
    view->show();
    return view.get();
  }

  [[gnu::noinline]] void paint() { root->render(&frame); }
};

std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

void BM_ScrollFrame(benchmark::State& state) {
  World& w = world();
  lk::ChatView* view = w.open(chatWith(state.range(0)));
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
  w.paint();
  lk::VirtualList* list = view->list();
  for (auto _ : state) {
    double next = list->offset() + kStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    w.paint();
  }
  state.counters["realised"] = double(list->realisedCount());
}

void BM_OpenToFirstFrame(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.open(chatWith(state.range(0)));
    w.paint();
    state.PauseTiming();
    w.view.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

// The three sizes opened in turn, each open timed on its own: the machine's
// load drifts alike for all of them, so their ratios hold on a shared machine.
void BM_OpenInTurn(benchmark::State& state) {
  World& w = world();
  constexpr int kSizes[] = {kOpen, kLong, kHuge};
  std::map<int, std::vector<double>> wall;
  std::map<int, std::vector<double>> cpu;
  const auto cpuNow = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      // Each size in each place of the turn as often as the others.
      const int n = kSizes[(turn + k) % 3];
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = cpuNow();
      w.open(chatWith(n));
      w.paint();
      cpu[n].push_back(cpuNow() - cpuStart);
      wall[n].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      state.PauseTiming();
      w.view.reset();
      QApplication::processEvents();
      state.ResumeTiming();
    }
    ++turn;
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  for (const int n : kSizes) {
    state.counters["ms_" + std::to_string(n)] = median(wall[n]);
    state.counters["cpu_" + std::to_string(n)] = median(cpu[n]);
  }
}

QString tailText(int variant) {
  QString s;
  int i = variant;
  while (s.size() < kTailChars)
    s += QString::fromUtf8(kTexts[i++ % 6]) + QLatin1Char(' ');
  s.truncate(kTailChars);
  return s;
}

QFont tailFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(15.5);
  return f;
}

// Two texts in turn, so that every pass lays out anew.
void BM_TextTail500(benchmark::State& state) {
  const QString texts[] = {tailText(0), tailText(1)};
  const QFont font = tailFont();
  auto* time = new QWidget;
  time->setFixedSize(50, 16);
  lk::TextTail tail(time);
  int k = 0;
  for (auto _ : state) {
    tail.set(texts[k++ & 1], font, Qt::LeftToRight, 1.0);
    benchmark::DoNotOptimize(tail.measureAt(kTailWidth));
    benchmark::DoNotOptimize(tail.heightForWidth(kTailWidth));
  }
  state.counters["layouts/iter"] = double(tail.layouts()) / double(state.iterations());
}

// One pass over the same texts, font, width and wrapping as TextTail's.
void BM_BareTextLayout500(benchmark::State& state) {
  const QString texts[] = {tailText(0), tailText(1)};
  const QFont font = tailFont();
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(Qt::LeftToRight);
  int k = 0;
  for (auto _ : state) {
    QTextLayout layout(texts[k++ & 1], font);
    layout.setTextOption(option);
    layout.beginLayout();
    double h = 0;
    double longest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(kTailWidth);
      line.setPosition(QPointF(0, h));
      h += line.height();
      longest = std::max(longest, line.naturalTextWidth());
    }
    layout.endLayout();
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(longest);
  }
}

}  // namespace

BENCHMARK(BM_ScrollFrame)
    ->ArgName("messages")
    ->Arg(kLong)
    ->Arg(kHuge)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_OpenToFirstFrame)
    ->ArgName("messages")
    ->Arg(kOpen)
    ->Arg(kLong)
    ->Arg(kHuge)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_OpenInTurn)->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_TextTail500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTextLayout500)->Unit(benchmark::kMicrosecond);

namespace {

// The console report, and each case's median (or only) wall and CPU time kept
// for the ratios after it.
class ChatReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ratios() const {
    std::printf("\n== ratios (medians of this run; wall time, CPU time of the UI thread in brackets)\n");
    const auto line = [this](const char* what, const std::string& a, const std::string& b, double target) {
      if (!has(a) || !has(b)) return;
      std::printf("%-44s %6.2f ms / %6.2f ms = %4.2fx (cpu %4.2fx), target <= %.1fx\n", what, wall(a),
                  wall(b), wall(a) / wall(b), cpu(a) / cpu(b), target);
    };
    for (const int n : {kOpen, kLong, kHuge}) {
      const std::string name = "BM_OpenToFirstFrame/" + std::to_string(n);
      if (has(name))
        std::printf("open %6d messages to the first frame        %6.2f ms (cpu %6.2f ms)\n", n, wall(name),
                    cpu(name));
    }
    const std::string small = "BM_OpenToFirstFrame/" + std::to_string(kOpen);
    if (has(small)) std::printf("open 1,000 messages: target <= %.0f ms\n", kOpenFloorMs);
    line("open 10,000 / 1,000 messages", "BM_OpenToFirstFrame/" + std::to_string(kLong), small, kOpenRatio);
    line("open 100,000 / 1,000 messages", "BM_OpenToFirstFrame/" + std::to_string(kHuge), small, kOpenRatio);
    const auto turn = [this](const char* what, int n) {
      return counter("BM_OpenInTurn." + std::string(what) + "_" + std::to_string(n));
    };
    if (!std::isnan(turn("ms", kOpen))) {
      std::printf("opened in turn: 1,000 %.2f ms, 10,000 %.2f ms, 100,000 %.2f ms (cpu %.2f, %.2f, %.2f)\n",
                  turn("ms", kOpen), turn("ms", kLong), turn("ms", kHuge), turn("cpu", kOpen),
                  turn("cpu", kLong), turn("cpu", kHuge));
      for (const int n : {kLong, kHuge})
        std::printf("opened in turn, %7d / 1,000 messages: %4.2fx (cpu %4.2fx), target <= %.1fx\n", n,
                    turn("ms", n) / turn("ms", kOpen), turn("cpu", n) / turn("cpu", kOpen), kOpenRatio);
    }
    line("scrolled frame 100,000 / 10,000 messages", "BM_ScrollFrame/" + std::to_string(kHuge),
         "BM_ScrollFrame/" + std::to_string(kLong), kScrollHugeRatio);
    line("TextTail / bare QTextLayout, 500 characters", "BM_TextTail500", "BM_BareTextLayout500", kTailRatio);
    std::printf(
        "scrolled frame 10,000 messages: compare with glass_bench's BM_ScrollFrameBlurred (<= 1.5x)\n");
  }

 protected:
  // "BM_Open/messages:1000/min_time:2.000/repeats:3" → "BM_Open/1000".
  std::string key(const Run& run) const override {
    std::string name = run.run_name.function_name;
    const std::string args = run.run_name.args;
    if (!args.empty()) name += "/" + args.substr(args.find(':') + 1);
    return name;
  }

 private:
  double wall(const std::string& name) const { return wallSeconds(name) * 1e3; }  // ms
  double cpu(const std::string& name) const { return cpuSeconds(name) * 1e3; }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ChatReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  shared.reset();
  return 0;
}
