// The sticker library and the emoji panel at scale: 10,000 stickers in 100
// sets. What a rebuild's library, favourites and recent cost against building
// a new list of the records; suggestions for a word (every composer rebuild);
// a one-letter and a pasted-megabyte search; and scroll frames 3 px apart of
// either tab at 16 columns (the sticker tab with 40 sets of 120: built-in
// pictures, and distinct server pictures from the file cache), rendered.
// Each scroll reports the median, p99 and slowest frame against the 8 ms
// floor, with the UI thread's own CPU time of the slowest frame beside its
// wall time (a frame slow in wall time but not in CPU time waited for the
// loaded machine, not for work), the times the UI thread slept in a frame
// (each sleep waits to be woken and scheduled again) and how long a ready UI
// thread waited for a core, and checks that no sticker picture was decoded
// wider than its size.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_state.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/media_cache.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "ratio_reporter.h"
#include "stickers/emoji_cells.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_pictures.h"
#include "stickers/sticker_tab.h"

namespace {

constexpr int kSets = 100;
constexpr int kPerSet = 100;
constexpr double kFrameStep = 3;
constexpr double kFloorMs = 8;
constexpr int kBenchSets = 40;
constexpr int kBenchPerSet = 120;
// Distinct server pictures behind the server sets' 4,800 files.
constexpr int kServerPictures = 120;
constexpr int kServerPictureSide = 512;
// Targets the searches are held to.
constexpr double kOneLetterMs = 10;
constexpr double kMegabyteMs = 50;
constexpr double kSuggestWordNs = 1000;
// A rebuild's library, favourites and recent against a new list of the records.
constexpr double kRebuildRatio = 4;

const QStringList kEmoji = {"👍", "❤", "😂", "🎉", "🙂", "😢", "🔥", "👋", "🤔", "😡"};

struct World {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  QList<lk::EmojiGroup> groups;
  QList<lk::StickerPack> packs;
};

World& world() {
  static std::unique_ptr<World> w;
  if (w) return *w;
  w = std::make_unique<World>();
  w->app = offlineState(w->dir.path());
  QList<lk::SavedSticker> list;
  for (int s = 0; s < kSets; ++s) {
    for (int i = 0; i < kPerSet; ++i) {
      lk::SavedSticker r;
      r.id = s * kPerSet + i + 1;
      r.file.id = 100000 + r.id;
      r.file.mime = "image/webp";
      r.file.name = "s.webp";
      r.packId = "set" + QString::number(s);
      r.pack = "Set number " + QString::number(s);
      r.emoji = kEmoji[(s + i) % kEmoji.size()];
      r.fav = (i % 50 == 0) ? s + 1 : 0;
      list.append(r);
    }
  }
  w->app->stickers = list;
  QStringList recent;
  for (int i = 0; i < 20; ++i)
    recent << "f:" + QString::number(100001 + i * 37);
  lk::test::run(w->app->setPref("stickers.recent", recent.join('\n')));
  w->groups = lk::test::run(lk::EmojiCatalogue::groups());
  w->packs = lk::test::run(lk::EmojiCatalogue::packs());
  return *w;
}

void BM_LibraryRebuild(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const auto active = lk::sticker_tab::activeSets(lk::sticker_tab::stickerLibrary(*w.app, w.packs));
    benchmark::DoNotOptimize(lk::sticker_tab::favouriteStickers(*w.app, active));
    benchmark::DoNotOptimize(lk::sticker_tab::recentStickerItems(*w.app, active));
  }
}

// The yardstick: a new list of the same records.
void BM_NewRecordList(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    QList<lk::SavedSticker> out;
    out.reserve(w.app->stickers.size());
    for (const lk::SavedSticker& r : w.app->stickers)
      out.append(r);
    benchmark::DoNotOptimize(out);
  }
}

void BM_SuggestWord(benchmark::State& state) {
  World& w = world();
  const QString word = QStringLiteral("hello");
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::sticker_tab::stickersForEmoji(*w.app, word));
  state.counters["target_ns"] = kSuggestWordNs;
}

void BM_SuggestEmoji(benchmark::State& state) {
  World& w = world();
  const QString emoji = QStringLiteral("👍");
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::sticker_tab::stickersForEmoji(*w.app, emoji));
}

void BM_SearchOneLetter(benchmark::State& state) {
  World& w = world();
  const auto active = lk::sticker_tab::activeSets(lk::sticker_tab::stickerLibrary(*w.app, w.packs));
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::sticker_tab::searchStickers(active, "a", w.groups));
  state.counters["target_ms"] = kOneLetterMs;
}

QString megabyte() {
  QString paste;
  while (paste.size() < 1'000'000)
    paste += QStringLiteral("face 👍 ") + QString::number(paste.size()) + QLatin1Char(' ');
  return paste;
}

void BM_StickerSearchMegabyte(benchmark::State& state) {
  World& w = world();
  const auto active = lk::sticker_tab::activeSets(lk::sticker_tab::stickerLibrary(*w.app, w.packs));
  const QString paste = megabyte();
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::sticker_tab::searchStickers(active, paste, w.groups));
  state.counters["target_ms"] = kMegabyteMs;
}

void BM_EmojiSearchMegabyte(benchmark::State& state) {
  World& w = world();
  const QString paste = megabyte();
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::emoji_panel::searchEmoji(w.groups, paste));
  state.counters["target_ms"] = kMegabyteMs;
}

// Keeps the window from painting itself on the event loop's update requests:
// each frame is painted once, into the image below.
struct NoScreenPaint : QObject {
  bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::UpdateRequest; }
};

struct Screen {
  NoScreenPaint noScreenPaint;
  std::unique_ptr<QWidget> root;
  lk::ThemeController themes;
  lk::EmojiPanel* panel = nullptr;
};

std::unique_ptr<Screen> screen(lk::AppState& app, int width, lk::EmojiPanel::Tab tab) {
  auto s = std::make_unique<Screen>();
  s->root = std::make_unique<QWidget>();
  s->root->resize(width, 340);
  s->themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                      lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
  s->themes.attach(s->root.get());
  s->panel = new lk::EmojiPanel(
      app, 340, [](const QString&) {}, [] {}, [](const lk::StickerChoice&) {}, [](const lk::FileRef&) {},
      false, 0, s->root.get());
  s->panel->setGeometry(0, 0, width, 340);
  s->root->installEventFilter(&s->noScreenPaint);
  s->root->show();
  lk::test::waitUntil([&] { return !s->panel->groups().isEmpty(); });
  s->panel->switchTab(tab);
  QApplication::processEvents();
  return s;
}

// The UI thread's waits so far: the time it was ready but not running
// (/proc schedstat), and the times it slept or was put off a core.
struct Waits {
  double queuedNs = 0;
  long sleeps = 0;
  long preempted = 0;
};

Waits threadWaits() {
  static const int schedstat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  Waits w;
  char text[128] = {};
  unsigned long long ran = 0, queued = 0;
  if (schedstat >= 0 && pread(schedstat, text, sizeof text - 1, 0) > 0 &&
      std::sscanf(text, "%llu %llu", &ran, &queued) == 2)
    w.queuedNs = double(queued);
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  w.sleeps = use.ru_nvcsw;
  w.preempted = use.ru_nivcsw;
  return w;
}

double threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

void scrollFrames(benchmark::State& state, const char* name, Screen& s, lk::VirtualList* list) {
  QImage frame(s.root->size(), QImage::Format_ARGB32_Premultiplied);
  struct Frame {
    qint64 wall;
    double cpu;
    // The share spent moving the list and handling what came in, before the paint.
    qint64 events;
    double queued;
    long sleeps;
    long preempted;
  };
  std::vector<Frame> frames;
  QElapsedTimer timer;
  for (auto _ : state) {
    const Waits before = threadWaits();
    const double cpu = threadCpuNs();
    timer.start();
    double next = list->offset() + kFrameStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    QApplication::processEvents();
    const qint64 events = timer.nsecsElapsed();
    QPainter p(&frame);
    s.root->render(&p);
    p.end();
    benchmark::ClobberMemory();
    const qint64 wall = timer.nsecsElapsed();
    const double used = threadCpuNs() - cpu;
    const Waits after = threadWaits();
    frames.push_back({wall, used, events, after.queuedNs - before.queuedNs, after.sleeps - before.sleeps,
                      after.preempted - before.preempted});
  }
  // LK_BENCH_FRAMES=<file>: every frame's wall, CPU, event and queued time (ns),
  // sleeps and times put off a core, one a line.
  if (const QByteArray path = qgetenv("LK_BENCH_FRAMES"); !path.isEmpty()) {
    QFile out(QString::fromLocal8Bit(path) + QLatin1Char('.') + QString::fromLatin1(name));
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      for (const Frame& f : frames)
        out.write(QByteArray::number(f.wall) + ' ' + QByteArray::number(qint64(f.cpu)) + ' ' +
                  QByteArray::number(f.events) + ' ' + QByteArray::number(qint64(f.queued)) + ' ' +
                  QByteArray::number(qint64(f.sleeps)) + ' ' + QByteArray::number(qint64(f.preempted)) +
                  '\n');
    }
  }
  const Frame& slowest = *std::max_element(frames.begin(), frames.end(),
                                           [](const Frame& a, const Frame& b) { return a.wall < b.wall; });
  const double busiest = std::max_element(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
                           return a.cpu < b.cpu;
                         })->cpu;
  const auto over = std::count_if(frames.begin(), frames.end(),
                                  [](const Frame& f) { return double(f.wall) / 1e6 > kFloorMs; });
  const auto overCpu =
      std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.cpu / 1e6 > kFloorMs; });
  std::vector<qint64> walls;
  walls.reserve(frames.size());
  for (const Frame& f : frames)
    walls.push_back(f.wall);
  std::sort(walls.begin(), walls.end());
  std::vector<double> cpus;
  cpus.reserve(frames.size());
  for (const Frame& f : frames)
    cpus.push_back(f.cpu);
  std::sort(cpus.begin(), cpus.end());
  state.counters["floor_ms"] = kFloorMs;
  state.counters["median_ms"] = double(walls[walls.size() / 2]) / 1e6;
  state.counters["median_cpu_ms"] = cpus[cpus.size() / 2] / 1e6;
  state.counters["p99_ms"] = double(walls[walls.size() * 99 / 100]) / 1e6;
  state.counters["slowest_ms"] = double(slowest.wall) / 1e6;
  state.counters["slowest_cpu_ms"] = slowest.cpu / 1e6;
  state.counters["slowest_events_ms"] = double(slowest.events) / 1e6;
  state.counters["slowest_queued_ms"] = slowest.queued / 1e6;
  state.counters["slowest_sleeps"] = double(slowest.sleeps);
  double sleeps = 0;
  for (const Frame& f : frames)
    sleeps += double(f.sleeps);
  state.counters["sleeps_per_frame"] = sleeps / double(frames.size());
  state.counters["slowest_at"] = double(&slowest - frames.data());
  state.counters["busiest_cpu_ms"] = busiest / 1e6;
  state.counters["over_floor"] = double(over);
  state.counters["over_floor_cpu"] = double(overCpu);
}

// Sticker pictures decoded no wider than the size asked (nor than the cells draw them).
void checkDecodes(benchmark::State& state, lk::StickerTab* tab) {
  const int widest = lk::sticker_pictures::shelf().widestDecode();
  const int cellPx = tab->width() / tab->columns();
  state.counters["widest_decode_px"] = widest;
  state.counters["size_px"] = lk::sticker_tab::kCellDecode;
  if (widest > lk::sticker_tab::kCellDecode || widest > cellPx)
    state.SkipWithError("a sticker picture was decoded wider than its size");
}

// Lets the pictures asked for settle: before the first frame (the tab's
// first screen is drawn) and after the last (the next benchmark starts quiet).
void settlePictures() {
  QElapsedTimer waited;
  waited.start();
  while ((lk::sticker_pictures::shelf().pendingCount() > 0 || lk::emoji_cells::shelf().pendingCount() > 0) &&
         waited.elapsed() < 10'000)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_ScrollEmoji(benchmark::State& state) {
  World& w = world();
  auto s = screen(*w.app, 1000, lk::EmojiPanel::Tab::emoji);
  state.counters["columns"] = s->panel->columns();
  // Scrolling starts from a tab shown and settled, as a user's does.
  settlePictures();
  scrollFrames(state, "emoji", *s, s->panel->emojiList());
  settlePictures();
}

QList<lk::StickerPack> benchPacks() {
  QList<lk::StickerPack> packs;
  for (int i = 0; i < kBenchSets; ++i) {
    lk::StickerPack p;
    p.id = "bench" + QString::number(i);
    p.title = "Bench " + QString::number(i);
    for (int j = 0; j < kBenchPerSet; ++j)
      p.assets << (j % 2 ? "assets/stickers/basic/sun.png" : "assets/stickers/basic/heart.png");
    packs << p;
  }
  return packs;
}

// 40 built-in sets of 120 pictures.
void BM_ScrollStickers(benchmark::State& state) {
  QTemporaryDir dir;
  auto app = offlineState(dir.path());
  World& w = world();
  auto s = screen(*app, 1344, lk::EmojiPanel::Tab::stickers);
  lk::StickerTab* tab = s->panel->stickerTab();
  tab->setData(benchPacks(), w.groups);
  QApplication::processEvents();
  state.counters["columns"] = tab->columns();
  settlePictures();
  scrollFrames(state, "stickers", *s, tab->list());
  checkDecodes(state, tab);
  settlePictures();
}

// A sticker picture as servers hold them: 512 px WEBP, each one different.
QByteArray serverPicture(int i) {
  QImage image(kServerPictureSide, kServerPictureSide, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromHsv((i * 37) % 360, 200, 230));
  p.drawEllipse(QRectF(40 + i % 7 * 8, 40, 430 - i % 5 * 20, 430));
  p.setBrush(QColor::fromHsv((i * 91) % 360, 160, 120));
  p.drawRoundedRect(QRectF(150, 180 + i % 9 * 6, 212, 120), 40, 40);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "WEBP", 80);
  return bytes;
}

// 40 server sets of 120 distinct files, read from the file cache (a server
// nobody answers: nothing is downloaded while scrolling).
void BM_ScrollServerStickers(benchmark::State& state) {
  QTemporaryDir dir;
  const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", dir.filePath("cache").toUtf8());
  auto app = offlineState(dir.path());
  World& w = world();
  // Made before there is a client: the panel's own loads find no server.
  auto s = screen(*app, 1344, lk::EmojiPanel::Tab::stickers);
  app->api = std::make_shared<lk::Api>(app->account->server, QStringLiteral("token"));
  const QString files = lk::MediaCache::folder() + "/lk-files";
  QDir().mkpath(files);
  QDir().mkpath(dir.filePath("pictures"));
  for (int i = 0; i < kServerPictures; ++i) {
    QFile f(dir.filePath("pictures/" + QString::number(i) + ".webp"));
    f.open(QIODevice::WriteOnly);
    f.write(serverPicture(i));
  }
  const QString tag = lk::MediaCache::serverTag(app->account->server);
  QList<lk::SavedSticker> list;
  for (int s = 0; s < kBenchSets; ++s) {
    for (int i = 0; i < kBenchPerSet; ++i) {
      lk::SavedSticker r;
      r.id = s * kBenchPerSet + i + 1;
      r.file.id = 500000 + r.id;
      r.file.mime = "image/webp";
      r.file.name = "s.webp";
      r.packId = "server" + QString::number(s);
      r.pack = "Server set " + QString::number(s);
      r.emoji = kEmoji[(s + i) % kEmoji.size()];
      list.append(r);
      QFile::link(dir.filePath("pictures/" + QString::number((s * 7 + i) % kServerPictures) + ".webp"),
                  files + "/" + tag + "-" + QString::number(r.file.id));
    }
  }
  app->stickers = list;
  lk::StickerTab* tab = s->panel->stickerTab();
  tab->setData({}, w.groups);
  QApplication::processEvents();
  state.counters["columns"] = tab->columns();
  settlePictures();
  scrollFrames(state, "server", *s, tab->list());
  checkDecodes(state, tab);
  settlePictures();
  qputenv("XDG_CACHE_HOME", oldCache);
}

// One emoji glyph drawn at a cell's size, each time another one (nothing cached).
void BM_EmojiGlyph(benchmark::State& state) {
  World& w = world();
  QStringList all;
  for (const lk::EmojiGroup& g : w.groups)
    for (const lk::EmojiEntry& e : g.entries)
      all << e.emoji;
  QFont f;
  f.setFamilies({"Noto Color Emoji"});
  qsizetype i = 0;
  int px = int(state.range(0));
  for (auto _ : state) {
    f.setPixelSize(px + int(i / all.size()));
    QPixmap pm(62, 62);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setFont(f);
    p.drawText(QRect(0, 0, 62, 62), Qt::AlignCenter, all[i % all.size()]);
    ++i;
  }
}
BENCHMARK(BM_EmojiGlyph)->Arg(38)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK(BM_LibraryRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewRecordList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestWord)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SuggestEmoji)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchOneLetter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StickerSearchMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmojiSearchMegabyte)->Unit(benchmark::kMillisecond);

// The scrolls run 2 s each, or LK_BENCH_SCROLL_FRAMES frames (a fixed count for callgrind).
void registerScrolls() {
  const int frames = qEnvironmentVariableIntValue("LK_BENCH_SCROLL_FRAMES");
  for (const auto& [name, run] :
       {std::pair{"BM_ScrollEmoji", &BM_ScrollEmoji}, std::pair{"BM_ScrollStickers", &BM_ScrollStickers},
        std::pair{"BM_ScrollServerStickers", &BM_ScrollServerStickers}}) {
    auto* b = benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond);
    if (frames > 0) {
      b->Iterations(frames);
    } else {
      b->MinTime(2.0);
    }
  }
}

namespace {

// The console report, then the rebuild against its yardstick from the medians of this run.
class StickersReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ratios() const {
    const std::string rebuild = "BM_LibraryRebuild", list = "BM_NewRecordList";
    if (!has(rebuild) || !has(list)) return;
    std::printf(
        "\nlibrary rebuild / new record list: %.2f ms / %.2f ms = %.2fx (cpu %.2fx), target <= %.1fx\n",
        wallSeconds(rebuild) * 1e3, wallSeconds(list) * 1e3, wallSeconds(rebuild) / wallSeconds(list),
        cpuSeconds(rebuild) / cpuSeconds(list), kRebuildRatio);
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  registerScrolls();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StickersReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
