// The sticker library and the emoji panel at scale: 10,000 stickers in 100
// sets. What a rebuild's library, favourites and recent cost against building
// a new list of the records; suggestions for a word (every composer rebuild);
// a one-letter and a pasted-megabyte search; and scroll frames 3 px apart of
// either tab at 16 columns (the sticker tab with 40 sets of 120), rendered,
// the slowest reported.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "bench_state.h"
#include "common/test_support.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "stickers/emoji_panel.h"
#include "stickers/sticker_tab.h"

namespace {

constexpr int kSets = 100;
constexpr int kPerSet = 100;
constexpr double kFrameStep = 3;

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
}

void BM_EmojiSearchMegabyte(benchmark::State& state) {
  World& w = world();
  const QString paste = megabyte();
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::emoji_panel::searchEmoji(w.groups, paste));
}

struct Screen {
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
  s->root->show();
  lk::test::waitUntil([&] { return !s->panel->groups().isEmpty(); });
  s->panel->switchTab(tab);
  QApplication::processEvents();
  return s;
}

void scrollFrames(benchmark::State& state, Screen& s, lk::VirtualList* list) {
  QImage frame(s.root->size(), QImage::Format_ARGB32_Premultiplied);
  qint64 slowest = 0;
  std::vector<qint64> frames;
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    double next = list->offset() + kFrameStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    QApplication::processEvents();
    QPainter p(&frame);
    s.root->render(&p);
    p.end();
    benchmark::ClobberMemory();
    frames.push_back(timer.nsecsElapsed());
    slowest = std::max(slowest, frames.back());
  }
  std::sort(frames.begin(), frames.end());
  state.counters["slowest_ms"] = double(slowest) / 1e6;
  state.counters["p99_ms"] = double(frames[frames.size() * 99 / 100]) / 1e6;
  state.counters["median_ms"] = double(frames[frames.size() / 2]) / 1e6;
}

void BM_ScrollEmoji(benchmark::State& state) {
  World& w = world();
  auto s = screen(*w.app, 1000, lk::EmojiPanel::Tab::emoji);
  state.counters["columns"] = s->panel->columns();
  scrollFrames(state, *s, s->panel->emojiList());
}

void BM_ScrollStickers(benchmark::State& state) {
  QTemporaryDir dir;
  auto app = offlineState(dir.path());
  World& w = world();
  auto s = screen(*app, 1344, lk::EmojiPanel::Tab::stickers);
  // 40 built-in sets of 120 pictures.
  QList<lk::StickerPack> packs;
  for (int i = 0; i < 40; ++i) {
    lk::StickerPack p;
    p.id = "bench" + QString::number(i);
    p.title = "Bench " + QString::number(i);
    for (int j = 0; j < 120; ++j)
      p.assets << (j % 2 ? "assets/stickers/basic/sun.png" : "assets/stickers/basic/heart.png");
    packs << p;
  }
  lk::StickerTab* tab = s->panel->stickerTab();
  tab->setData(packs, w.groups);
  QApplication::processEvents();
  state.counters["columns"] = tab->columns();
  scrollFrames(state, *s, tab->list());
  int widest = 0;
  for (lk::StickerImage* image : tab->findChildren<lk::StickerImage*>())
    widest = std::max(widest, image->picture().width());
  state.counters["widest_decode_px"] = widest;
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
BENCHMARK(BM_ScrollEmoji)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScrollStickers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv);
}
