// The chats section with 10,000 chats and 10 folders, inside the sidebar
// under its glass tab bar: one notify (visible set, folder counts, archive
// row, the tab bar's badge) next to a plain loop doing the same matches, and
// scroll frames 3 px apart, each rendered; the slowest frame is reported.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <memory>

#include "base/secrets.h"
#include "bench_main.h"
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
constexpr qint64 kEpoch = 1'718'000'000'000;
constexpr double kFrameStep = 3;

// Keeps the window from painting itself on the event loop's update requests.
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

  World() {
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
      lk::Message m;
      m.id = i * 10;
      m.chatId = i;
      m.senderId = i % 4 == 0 ? 1 : 2;
      m.createdAt = kEpoch - i * 60'000;
      m.text = QStringLiteral("Last message %1 about the allotment, the weather and tea").arg(i);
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
    // Painted only into the frames below, never a second time into the window.
    root->installEventFilter(&noScreenPaint);
    root->show();
    QApplication::processEvents();
    section = sidebar->chats();
  }
};

std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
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

void BM_ScrollFrame(benchmark::State& state) {
  World& w = world();
  QImage frame(w.root->size(), QImage::Format_ARGB32_Premultiplied);
  lk::VirtualList* list = w.section->list();
  qint64 slowest = 0;
  const auto backdrops = w.root->findChildren<lk::Backdrop*>();
  auto blurs = [&] {
    int n = 0;
    for (const lk::Backdrop* b : backdrops)
      n += b->captures();
    return n;
  };
  const int before = blurs();
  QElapsedTimer timer;
  for (auto _ : state) {
    timer.start();
    double next = list->offset() + kFrameStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    QApplication::processEvents();
    QPainter p(&frame);
    w.root->render(&p);
    p.end();
    benchmark::ClobberMemory();
    slowest = std::max(slowest, timer.nsecsElapsed());
  }
  state.counters["slowest_ms"] = double(slowest) / 1e6;
  state.counters["blurs/frame"] = double(blurs() - before) / double(state.iterations());
}

}  // namespace

BENCHMARK(BM_SectionNotify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv, [] { shared.reset(); });
}
