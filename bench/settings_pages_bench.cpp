// Settings pages at scale: the chat export of 20 chats × 5,000 messages from
// the test server against fetching and parsing the same pages alone, with the
// heap the export takes at its peak against the file it writes; and opening
// the folder editor over 10,000 chats to its first frame.

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <thread>

#include <qcoro/qcorotask.h>

#include "bench_main.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/state.h"
#include "server/test_server.h"
#include "settings/data_page.h"
#include "settings/folders_page.h"

using namespace lk;

namespace {

constexpr int kChats = 20;
constexpr int kPerChat = 5000;
constexpr int kEditorChats = 10'000;

// Both benchmarks that use the server share this data. The store is filled directly and the client
// is handed the matching account, token and chat list, so no sign-in or chat loading takes part in
// what is measured.
struct World {
  World() {
    test::User& alice = server.store().addUser("alice", "secret", "Alice");
    for (int c = 0; c < kChats; ++c) {
      test::Chat& chat = server.store().addChat("group", {alice.id}, QString("Chat %1").arg(c));
      for (int i = 0; i < kPerChat; ++i) {
        test::Message& m = server.store().addMessage(
            chat.id, alice.id, QString("Message %1 of chat %2, a line of text").arg(i).arg(c));
        m.createdAt = 1'700'000'000'000 + i;
      }
      lk::Chat local;
      local.id = chat.id;
      local.type = "group";
      local.title = chat.title;
      chats.append(local);
    }
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(nullptr, dir.path()),
                                     std::make_unique<Prefs>(dir.path() + "/prefs.json"));
    Account account;
    account.server = server.url();
    account.token = alice.token;
    account.user.id = alice.id;
    account.user.displayName = "Alice";
    account.user.address = "alice@bench";
    app->account = account;
    app->api = std::make_shared<Api>(account.server, account.token);
    app->users.insert(alice.id, account.user);
    app->chats = chats;
  }

  // Members are destroyed in reverse order, so the app goes before the server it talks to and the
  // folder that holds its prefs.json.
  QTemporaryDir dir;
  test::TestServer server;
  std::unique_ptr<AppState> app;
  QList<lk::Chat> chats;
};

// The heap in use, mapped blocks included.
qint64 heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  // Large blocks are mapped on their own and show only in hblkhd; without it a long export text
  // could go uncounted.
  return qint64(m.uordblks + m.hblkhd);
}

World& world() {
  static World w;
  return w;
}

// Both arguments are taken by value: the coroutine's frame keeps its own copies across each
// co_await, where references could dangle.
QCoro::Task<qint64> fetchAll(std::shared_ptr<Api> api, QList<lk::Chat> chats) {
  qint64 count = 0;
  for (const lk::Chat& chat : chats) {
    std::optional<qint64> before;
    for (;;) {
      QCoro::Task<QList<Message>> asked = api->messages(chat.id, data_page::kExportPage, before);
      const QList<Message> page = co_await std::move(asked);
      count += page.size();
      // A short page ends the chat. If a chat's length is an exact multiple of the page size, one
      // more request brings an empty page, and leaving here keeps last() from being called on it.
      if (page.size() < data_page::kExportPage) break;
      before = page.last().id;
    }
  }
  co_return count;
}

// The floor: the same pages fetched and parsed into messages, nothing kept.
void BM_FetchAndParsePages(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const qint64 n = test::run(fetchAll(w.app->api, w.chats), std::chrono::minutes(5));
    benchmark::DoNotOptimize(n);
  }
  state.counters["messages"] = double(kChats * kPerChat);
}
BENCHMARK(BM_FetchAndParsePages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole export: pages, text and the file; the heap's peak over its start against the file.
void BM_ExportChats(benchmark::State& state) {
  World& w = world();
  QTemporaryDir out;
  double peakRatio = 0;
  qint64 fileBytes = 0;
  for (auto _ : state) {
    // World is already built, so its 100,000 stored messages are part of the base. The test server
    // shares this process, so what it allocates while answering counts towards the peak.
    const qint64 start = heapInUse();
    std::atomic<qint64> peak{start};
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      // Samples about every half millisecond, so a shorter spike can be missed. Only this thread
      // writes peak while it runs, so the separate compare and store lose no update.
      while (running) {
        const qint64 now = heapInUse();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    std::optional<data_page::Export> doc =
        test::run(data_page::exportDocument(*w.app), std::chrono::minutes(5));
    const QString path = data_page::writeExport(out.path(), doc->at, doc->text);
    fileBytes = doc->text.size();
    doc.reset();
    running = false;
    // The join must come before the final read of peak and before the locals the thread refers to
    // go out of scope.
    sampler.join();
    // A rise of 30 million over a size of 15 million gives 2.0. Each iteration overwrites the
    // ratio, so the last one is reported.
    peakRatio = double(peak - start) / double(fileBytes);
    benchmark::DoNotOptimize(path);
  }
  state.counters["file_MB"] = double(fileBytes) / 1e6;
  state.counters["peak_heap_per_file"] = peakRatio;
}
BENCHMARK(BM_ExportChats)->Unit(benchmark::kMillisecond)->Iterations(3);

// The folder editor over 10,000 chats: made, laid out and drawn once.
void BM_FolderEditorOpen(benchmark::State& state) {
  QTemporaryDir dir;
  AppState app(std::make_unique<SecretStore>(nullptr, dir.path()),
               std::make_unique<Prefs>(dir.path() + "/prefs.json"));
  for (int i = 0; i < kEditorChats; ++i) {
    lk::Chat c;
    c.id = i + 1;
    // Chats 0, 3, 6 and so on are private. Ids are i + 1, so the folder's 5, 9 and 400 are two
    // groups and one private chat.
    c.type = i % 3 ? "group" : "private";
    c.title = QString("Chat number %1").arg(i);
    app.chats.append(c);
  }
  QWidget window;
  window.resize(560, 700);
  window.show();
  QImage frame(window.size(), QImage::Format_ARGB32_Premultiplied);
  ChatFolder folder;
  folder.include = {5, 9, 400};
  for (auto _ : state) {
    auto* editor = new FolderEditor(app, folder, false, &window);
    editor->setGeometry(window.rect());
    editor->show();
    QPainter p(&frame);
    window.render(&p);
    p.end();
    benchmark::DoNotOptimize(frame.bits());
    // Deleting the editor and handling the events it left behind stay out of the measured time.
    state.PauseTiming();
    delete editor;
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FolderEditorOpen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  // World is a static, so without this reset its AppState would live on until after main returns.
  return runWidgetBenchmarks(argc, argv, [] { world().app.reset(); });
}
