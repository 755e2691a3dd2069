// The running app's window (1180 × 780, home screen in two panes) signed in to
// the test server on a thread of its own: a live message arriving as a socket
// frame with "pts", with no chat open and with one open (a message in another
// chat and in the open one), at 1,000 and 10,000 chats; and an older page of
// the open chat (at its newest end, and asked for by the view itself with the
// reader at the top of what is loaded), and one into a long history. Each
// event's UI-thread CPU time is taken in two parts: the frame's handling
// (paints held back) and then the repaint it asked for; a socket frame's
// handling is also split where the socket's report of it reaches the UI
// thread (the socket reads and decodes on the network thread). The older page is set
// beside the bare parse of the same page and beside the REST client's fetch
// of it alone; the one the view asks for also beside building, laying out and
// painting again the page's rows it brought on screen. Aims follow as "AIM"
// lines.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_host.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "common/test_support.h"
#include "conversation/chat.h"
#include "core/api.h"
#include "core/event_socket.h"
#include "core/models.h"
#include "core/state.h"
#include "core/state_peer.h"
#include "kit/virtual_list.h"
#include "main_window.h"
#include "server/chat_routes.h"
#include "server/test_server.h"
#include "server_thread.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr qint64 kEpoch = 1'718'000'000'000;
constexpr int kPage = 60;
constexpr int kMovers = 64;          // chats the live messages go to in turn
constexpr int kOpenMessages = 1000;  // loaded in the open chat
constexpr double kHandlerAimUs = 50;
constexpr double kFlatAim = 1.5;   // 10k chats against 1k
constexpr double kOlderAim = 2.0;  // older page against its bare parse
constexpr double kLongAim = 1.5;   // older page into a long history against a short one

qint64 threadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The UI thread's user and kernel CPU time so far, in µs.
std::pair<qint64, qint64> threadUserSysUs() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return {qint64(r.ru_utime.tv_sec) * 1'000'000 + r.ru_utime.tv_usec,
          qint64(r.ru_stime.tv_sec) * 1'000'000 + r.ru_stime.tv_usec};
}

// Holds the window's paints back while an event is handled.
struct HoldPaints : QObject {
  bool on = false;
  bool held = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (!on || event->type() != QEvent::UpdateRequest) return false;
    held = true;
    return true;
  }
};

// Notes when the first queued call reaches the object it watches.
struct MarkArrival : QObject {
  explicit MarkArrival(qint64& at) : at(at) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall && !at) at = threadCpuNs();
    return false;
  }
  qint64& at;
};

QJsonObject messageJson(qint64 id, qint64 chatId, qint64 from, qint64 at) {
  return QJsonObject{{"id", id},
                     {"chat_id", chatId},
                     {"sender_id", from},
                     {"kind", "text"},
                     {"text", QStringLiteral("Message %1 about the allotment, the weather and tea").arg(id)},
                     {"created_at", double(at)}};
}

// The "/chats" answer: n chats, newest first, each with a peer and a last message.
QByteArray chatsAnswer(int n, int me, int other) {
  QJsonArray out;
  for (int i = 1; i <= n; ++i) {
    const bool group = i % 10 == 0;
    QJsonObject peer{{"id", other}, {"login", "anna"}, {"display_name", "Anna"}};
    out.append(QJsonObject{{"id", i},
                           {"type", group ? "group" : "private"},
                           {"title", group ? QStringLiteral("Group %1").arg(i) : QStringLiteral("Anna")},
                           {"peer", group ? QJsonValue(QJsonValue::Null) : QJsonValue(peer)},
                           {"member_count", group ? 12 : 2},
                           {"role", "member"},
                           {"last_message", messageJson(i * 10, i, i % 3 ? other : me, kEpoch - i * 60'000)},
                           {"unread", i % 4},
                           {"last_read", i * 10 - i % 4},
                           {"muted", i % 13 == 0},
                           {"pinned", i <= 3},
                           {"archived", i % 37 == 0}});
  }
  return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

// A page of messages below `before`, newest first as the server sends it.
QByteArray pageBelow(qint64 chatId, qint64 before, int me, int other) {
  QJsonArray out;
  for (int i = 1; i <= kPage; ++i) {
    const qint64 id = before - i;
    if (id <= 0) break;
    out.append(messageJson(id, chatId, id % 3 ? other : me, kEpoch - (1'000'000 - id) * 1000));
  }
  return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

struct World {
  QTemporaryDir dir;
  ServerThread server;
  std::unique_ptr<lk::AppState> app;
  std::unique_ptr<lk::shell::MainWindow> window;
  HoldPaints hold;
  int chats = 0;
  int me = 0;
  int other = 0;
  qint64 nextId = 10'000'000;
  int turn = 0;
  // A socket frame's UI CPU in three parts, in ns, one entry per event: the
  // bench's own call to the server's thread (not the app's, so not counted);
  // then until the socket's report of the frame reaches the UI thread (the
  // wake-up and the queued call); then its handling.
  std::vector<qint64> hops, wakes, frames;

  explicit World(int n) : chats(n) {
    QString token;
    server.on([&](lk::test::TestServer& s) {
      lk::test::installChatRoutes(s);
      lk::test::User& u = s.store().addUser("me", "pw", "Me");
      me = u.id;
      token = u.token;
      other = s.store().addUser("anna", "pw", "Anna").id;
    });
    server.answer(QStringLiteral("/api/v1/chats"), chatsAnswer(n, me, other));
    server.on([&](lk::test::TestServer& s) {
      const int self = me;
      const int peer = other;
      s.route("GET", "/api/v1/chats/{id}/messages", [self, peer](const lk::test::Request& r) {
        const qint64 chat = r.params.value("id").toLongLong();
        const QString before = r.query.queryItemValue("before");
        const qint64 below = before.isEmpty() ? 1'000'000 : before.toLongLong();
        return lk::test::Response::raw(200, pageBelow(chat, below, self, peer), "application/json");
      });
    });
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    lk::test::run(app->load());
    lk::User self;
    self.id = me;
    self.displayName = "Me";
    lk::test::run(app->addAccount(server.url(), token, self, "Bench"));
    app->locked = false;
    window = std::make_unique<lk::shell::MainWindow>();
    lk::shell::hostApp(*window, app.get());
    window->resize(kWidth, kHeight);
    window->installEventFilter(&hold);
    window->show();
    if (!lk::test::waitUntil([&] { return app->link == lk::Link::online && app->chats.size() == n; },
                             std::chrono::seconds(60)))
      std::fprintf(stderr, "the app did not come online with %d chats\n", n);
    settle();
  }

  ~World() {
    window.reset();
    app.reset();
    lk::test::processEvents();
  }

  void settle() { lk::test::processEvents(std::chrono::milliseconds(300)); }

  // Paints what was held back; returns the UI thread's CPU time for it.
  qint64 paint() {
    hold.on = false;
    const qint64 start = threadCpuNs();
    QEvent request(QEvent::UpdateRequest);
    QApplication::sendEvent(window.get(), &request);
    hold.held = false;
    return threadCpuNs() - start;
  }

  // The next chat a live message goes to: one from further down each time.
  qint64 nextMover(qint64 skip) {
    for (;;) {
      const qint64 id = 1 + qint64(turn++ % kMovers) * (chats / kMovers);
      if (id != skip) return id;
    }
  }

  // One live message as a socket frame with pts; the handling's and the
  // repaint's UI CPU time in ns. The handling counts all the UI thread did
  // from the server's send on, the work the events left for later included
  // (the cached copies refreshed, read marks sent).
  std::pair<qint64, qint64> live(qint64 chatId) {
    const qint64 id = ++nextId;
    const qint64 wanted = app->pts + 1;
    const QJsonObject payload = messageJson(id, chatId, other, kEpoch + id);
    hold.on = true;
    // The socket reads and decodes on the network thread; the frame reaches
    // the UI thread with the queued call to its handle.
    // A slow run (valgrind) can find the link between two sockets: wait for an open one.
    lk::EventSocket* socket = nullptr;
    lk::test::waitUntil([&] {
      socket = app->findChild<lk::EventSocket*>();
      return socket && socket->isOpen();
    });
    if (!socket || !socket->isOpen()) {
      std::fprintf(stderr, "the event socket did not open\n");
      std::_Exit(1);
    }
    qint64 arrived = 0;
    MarkArrival mark(arrived);
    socket->installEventFilter(&mark);
    const qint64 start = threadCpuNs();
    server.on([&](lk::test::TestServer& s) { s.publish("message.new", payload); });
    const qint64 asked = threadCpuNs();
    while (app->pts < wanted)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 end = threadCpuNs();
    socket->removeEventFilter(&mark);
    if (arrived) {
      hops.push_back(asked - start);
      wakes.push_back(arrived - asked);
      frames.push_back(end - arrived);
    }
    return {end - asked, paint()};
  }

  // The same event handed to the state's handler as the socket's frame
  // decodes to: the state's step and every screen listening, alone.
  std::pair<qint64, qint64> direct(qint64 chatId) {
    const qint64 id = ++nextId;
    const QJsonObject event{{"type", "message.new"},
                            {"payload", messageJson(id, chatId, other, kEpoch + id)},
                            {"pts", double(app->pts + 1)}};
    hold.on = true;
    const qint64 start = threadCpuNs();
    lk::test::StatePeer::handleEvent(*app, event);
    const qint64 handled = threadCpuNs() - start;
    const qint64 painted = paint();
    // What the event left for later runs outside the figures.
    QCoreApplication::processEvents();
    return {handled, painted};
  }

  void open(qint64 chatId) {
    app->openChat(chatId);
    lk::test::waitUntil([&] { return app->messages.value(chatId).size() >= kPage; });
    // A long history, as a chat read for a while holds.
    QList<lk::Message> list = app->messages.value(chatId);
    while (list.size() < kOpenMessages) {
      QList<lk::Message> older;
      const qint64 first = list.first().id;
      for (int i = kPage; i >= 1; --i)
        older.append(lk::Message::fromJson(
            messageJson(first - i, chatId, i % 3 ? other : me, kEpoch - (1'000'000 - (first - i)) * 1000)));
      older.append(list);
      list = older;
    }
    app->messages.insert(chatId, list);
    app->notify(lk::Change::History, chatId);
    settle();
  }
};

std::map<int, std::unique_ptr<World>> worlds;

World& world(int chats) {
  // Each world stays until the end: the cases take them in turn.
  auto& w = worlds[chats];
  if (!w) w = std::make_unique<World>(chats);
  return *w;
}

// Medians by case, for the aims.
std::map<std::string, double> medians;

double median(std::vector<qint64> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[v.size() / 2]);
}
double percentile(std::vector<qint64> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]);
}

// The medians and 99th percentiles of an event's two parts, in µs.
void countHandledAndPainted(benchmark::State& state, const std::vector<qint64>& handled,
                            const std::vector<qint64>& painted) {
  state.counters["handler_us"] = median(handled) / 1000;
  state.counters["handler_p99_us"] = percentile(handled, 0.99) / 1000;
  state.counters["paint_us"] = median(painted) / 1000;
  state.counters["paint_p99_us"] = percentile(painted, 0.99) / 1000;
}

enum Where { kClosed = 0, kOpenOther = 1, kOpenOwn = 2 };
const char* const kWhere[] = {"no chat open", "chat open, another chat", "chat open, that chat"};

// Args: chats; where the message goes; 0: a socket frame, 1: handed to the handler.
void BM_LiveMessage(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  const Where where = Where(state.range(1));
  const qint64 openId = w.chats / 2 + 1;
  if (where == kClosed) {
    w.app->openChat(std::nullopt);
    w.settle();
  } else if (w.app->openChatId != openId) {
    w.open(openId);
  }
  std::vector<qint64> handled;
  std::vector<qint64> painted;
  for (auto _ : state) {
    const qint64 chat = where == kOpenOwn ? openId : w.nextMover(openId);
    const auto [h, p] = state.range(2) ? w.direct(chat) : w.live(chat);
    handled.push_back(h);
    painted.push_back(p);
    state.SetIterationTime(double(h + p) / 1e9);
  }
  countHandledAndPainted(state, handled, painted);
  if (!state.range(2) && !w.frames.empty()) {
    state.counters["hop_us"] = median(w.hops) / 1000;
    state.counters["wake_us"] = median(w.wakes) / 1000;
    state.counters["frame_us"] = median(w.frames) / 1000;
  }
  w.hops.clear();
  w.wakes.clear();
  w.frames.clear();
  const std::string key = std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)) +
                          (state.range(2) ? " direct" : "");
  medians["handler " + key] = median(handled) / 1000;
  medians["paint " + key] = median(painted) / 1000;
  if (!state.range(2) && state.counters.count("frame_us")) {
    medians["hop " + key] = state.counters["hop_us"];
    medians["wake " + key] = state.counters["wake_us"];
    medians["frame " + key] = state.counters["frame_us"];
  }
}

// The first live message after each reload of the chat list (as after the
// socket reconnects), no chat open: handed to the handler, as the direct cases.
// The reload and its repaint are not counted.
void BM_LiveMessageAfterReload(benchmark::State& state) {
  World& w = world(int(state.range(0)));
  w.app->openChat(std::nullopt);
  w.settle();
  std::vector<qint64> handled;
  std::vector<qint64> painted;
  for (auto _ : state) {
    // A slow run (valgrind) takes long over 10k chats.
    lk::test::run(w.app->refreshChats(), std::chrono::minutes(5));
    QCoreApplication::processEvents();
    const auto [h, p] = w.direct(w.nextMover(0));
    handled.push_back(h);
    painted.push_back(p);
    state.SetIterationTime(double(h + p) / 1e9);
  }
  countHandledAndPainted(state, handled, painted);
  medians["after reload " + std::to_string(state.range(0))] = median(handled) / 1000;
}

// The kernel's share of an older page's UI CPU time: the request's and the
// answer's hops between threads. The kernel splits the two at its ticks: a
// rough share, steadier over more pages.
void countUserSys(benchmark::State& state, std::pair<qint64, qint64> start, size_t pages) {
  const auto [user, sys] = threadUserSysUs();
  if (pages == 0) return;
  state.counters["user_us"] = double(user - start.first) / double(pages);
  state.counters["sys_us"] = double(sys - start.second) / double(pages);
}

// An older page of the open chat, through the REST client, with the view open at its newest end.
void BM_OlderPageViewOpen(benchmark::State& state) {
  World& w = world(1000);
  const qint64 openId = w.chats / 2 + 1;
  if (w.app->openChatId != openId) w.open(openId);
  std::vector<qint64> handled;
  std::vector<qint64> painted;
  // Counted over the whole loop, the paints and the bench's own steps included.
  const auto cpu = threadUserSysUs();
  for (auto _ : state) {
    const qsizetype before = w.app->messages.value(openId).size();
    w.app->historyDone.insert(openId, false);
    w.hold.on = true;
    const qint64 start = threadCpuNs();
    lk::test::run(w.app->loadHistory(openId, true));
    const qint64 h = threadCpuNs() - start;
    const qint64 p = w.paint();
    if (w.app->messages.value(openId).size() != before + kPage) state.SkipWithError("the page did not land");
    handled.push_back(h);
    painted.push_back(p);
    state.SetIterationTime(double(h + p) / 1e9);
  }
  countUserSys(state, cpu, handled.size());
  state.counters["handler_us"] = median(handled) / 1000;
  state.counters["paint_us"] = median(painted) / 1000;
  medians["older"] = median(handled) / 1000;
  medians["older paint"] = median(painted) / 1000;
}

// The two steps of BM_OlderPageReadingTop below, apart so that callgrind can
// count each alone (--toggle-collect='*olderTopAsked*' or '*olderTopPainted*'):
// the count is written out after each, one file a page.
[[gnu::noinline]] qint64 olderTopAsked(World& w, lk::VirtualList* list, qint64 openId, qsizetype before) {
  const qint64 start = threadCpuNs();
  // What a scroll there tells the view, without a scroll.
  Q_EMIT list->offsetChanged(list->offset());
  // Waits as the app's own loop does, asleep until an event comes (a wait
  // with a time limit never sleeps: it would spin through the answer's trip).
  const QDeadlineTimer deadline(std::chrono::seconds(30));
  QTimer wake;
  wake.start(std::chrono::seconds(30));
  while (w.app->messages.value(openId).size() < before + kPage && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const qint64 spent = threadCpuNs() - start;
  CALLGRIND_DUMP_STATS_AT("older top asked");
  return spent;
}

[[gnu::noinline]] qint64 olderTopPainted(World& w) {
  const qint64 spent = w.paint();
  CALLGRIND_DUMP_STATS_AT("older top painted");
  return spent;
}

// An older page the view asks for itself, the reader at the top of what is
// loaded. The row read stays, the page lands above it.
void BM_OlderPageReadingTop(benchmark::State& state) {
  World& w = world(1000);
  const qint64 openId = w.chats / 2 + 1;
  if (w.app->openChatId != openId) w.open(openId);
  auto* view = w.window->findChild<lk::ChatView*>();
  if (!view || !view->list()->isVisible()) {
    state.SkipWithError("no chat view shown");
    return;
  }
  lk::VirtualList* list = view->list();
  std::vector<qint64> handled;
  std::vector<qint64> painted;
  std::vector<qint64> newRows;
  std::vector<qint64> layout;
  for (auto _ : state) {
    // Up to the top with nothing left to load: the long scroll there is not counted.
    w.app->historyDone.insert(openId, true);
    list->setOffset(list->maxOffset());
    w.settle();
    const qsizetype before = w.app->messages.value(openId).size();
    w.app->historyDone.insert(openId, false);
    // Bubbles that repaint on every move of the list are not told of this
    // one, which moves nothing: in a real scroll they repaint with the scroll.
    QList<QWidget*> movers;
    for (QWidget* frame : list->findChildren<QWidget*>(QStringLiteral("bubble-frame"))) {
      if (QObject::disconnect(list, &lk::VirtualList::offsetChanged, frame, nullptr)) movers.append(frame);
    }
    w.hold.on = true;
    const qint64 h = olderTopAsked(w, list, openId, before);
    for (QWidget* frame : std::as_const(movers))
      QObject::connect(list, &lk::VirtualList::offsetChanged, frame, qOverload<>(&QWidget::update));
    const qint64 p = olderTopPainted(w);
    if (w.app->messages.value(openId).size() != before + kPage) {
      state.SkipWithError("the page did not land");
      break;
    }
    handled.push_back(h);
    painted.push_back(p);
    state.SetIterationTime(double(h + p) / 1e9);
    // The page's rows that came on screen (under the header's glass), built
    // and laid out again with their repaint: what showing them costs.
    QList<lk::VirtualList::Key> shown;
    for (int i = list->visibleRange().first; i <= list->visibleRange().second; ++i) {
      const lk::VirtualList::Key key = list->keyAt(i);
      if (i > list->count() - 2 - kPage && i < list->count() - 1) shown.append(key);
    }
    newRows.push_back(qint64(shown.size()));
    w.hold.on = true;
    const qint64 again = threadCpuNs();
    for (const lk::VirtualList::Key& key : std::as_const(shown))
      list->refresh(key);
    const qint64 built = threadCpuNs() - again;
    layout.push_back(built + w.paint());
  }
  state.counters["handler_us"] = median(handled) / 1000;
  state.counters["paint_us"] = median(painted) / 1000;
  state.counters["new_rows_shown"] = median(newRows);
  state.counters["their_layout_us"] = median(layout) / 1000;
  medians["older top"] = median(handled) / 1000;
  medians["older top paint"] = median(painted) / 1000;
  medians["older top layout"] = median(layout) / 1000;
}

// The same page through the REST client alone: the UI thread's share of the
// request and its answer, which the state's step builds on.
void BM_OlderPageFetch(benchmark::State& state) {
  World& w = world(1000);
  const qint64 openId = w.chats / 2 + 1;
  std::vector<qint64> cpu;
  for (auto _ : state) {
    const std::shared_ptr<lk::Api> api = w.app->api;
    const qint64 start = threadCpuNs();
    QList<lk::Message> page;
    lk::test::run([](std::shared_ptr<lk::Api> client, qint64 chat, QList<lk::Message>& out) -> QCoro::Task<> {
      out = co_await client->messages(chat, kPage, 500'000);
    }(api, openId, page));
    cpu.push_back(threadCpuNs() - start);
    if (page.size() != kPage) state.SkipWithError("no page");
    state.SetIterationTime(double(cpu.back()) / 1e9);
  }
  medians["fetch"] = median(cpu) / 1000;
}

// The same page's bare parse: its bytes to messages.
void BM_OlderPageParse(benchmark::State& state) {
  const QByteArray bytes = pageBelow(501, 500'000, 1, 2);
  std::vector<qint64> cpu;
  for (auto _ : state) {
    const qint64 start = threadCpuNs();
    const QJsonArray items = QJsonDocument::fromJson(bytes).array();
    QList<lk::Message> page;
    page.reserve(items.size());
    for (const QJsonValue& item : items)
      page.append(lk::Message::fromJson(item.toObject()));
    benchmark::DoNotOptimize(page);
    cpu.push_back(threadCpuNs() - start);
    state.SetIterationTime(double(cpu.back()) / 1e9);
  }
  medians["parse"] = median(cpu) / 1000;
}

// An older page into a long history, without the view: the state's own step.
// Args: messages loaded; 0: the history took them one by one at its end, as
// live messages come (the state's own step for them), 1: a list with no room
// at either end, as a copy squeezed to its size would be.
void BM_OlderPageIntoFullList(benchmark::State& state) {
  World& w = world(1000);
  const int n = int(state.range(0));
  const bool squeezed = state.range(1) != 0;
  const qint64 chatId = 2;  // not the open one
  std::vector<qint64> cpu;
  for (auto _ : state) {
    state.PauseTiming();
    // Filled where the state keeps it: no other copy shares it.
    w.app->messages.remove(chatId);
    QList<lk::Message>& list = w.app->messages[chatId];
    for (int i = 0; i < n; ++i) {
      const lk::Message m =
          lk::Message::fromJson(messageJson(1'000'000 - n + i, chatId, w.other, kEpoch + i));
      if (squeezed)
        list.append(m);
      else
        lk::test::StatePeer::insertMessage(*w.app, list, m);
    }
    if (squeezed) list.squeeze();
    w.app->historyDone.insert(chatId, false);
    state.ResumeTiming();
    const qint64 start = threadCpuNs();
    lk::test::run(w.app->loadHistory(chatId, true));
    cpu.push_back(threadCpuNs() - start);
    state.SetIterationTime(double(cpu.back()) / 1e9);
  }
  w.app->messages.remove(chatId);
  medians["full " + std::to_string(n) + (squeezed ? " squeezed" : "")] = median(cpu) / 1000;
}

void aim(const std::string& what, double figure, const char* unit, double target, bool lowerIsBetter = true) {
  const bool met = lowerIsBetter ? figure <= target : figure >= target;
  std::printf("AIM %s: %.2f%s (aim %.2f%s) %s\n", what.c_str(), figure, unit, target, unit,
              met ? "met" : "not met");
}

}  // namespace

BENCHMARK(BM_LiveMessage)
    ->ArgsProduct({{1000, 10000}, {kClosed, kOpenOther, kOpenOwn}, {0, 1}})
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveMessageAfterReload)
    ->Arg(10000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OlderPageParse)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OlderPageFetch)->Iterations(60)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OlderPageViewOpen)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OlderPageReadingTop)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OlderPageIntoFullList)
    ->Args({1000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lk-no-bus");
  QStandardPaths::setTestModeEnabled(true);
  QApplication qapp(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* how : {"", " direct"}) {
    for (const int where : {kClosed, kOpenOther, kOpenOwn}) {
      const std::string at = "/" + std::to_string(where) + how;
      if (!medians.contains("handler 10000" + at)) continue;
      const std::string what = std::string(*how ? "handler" : "socket frame") + ", " + kWhere[where];
      aim("live message UI CPU, 10k chats, " + what, medians["handler 10000" + at], " µs", kHandlerAimUs);
      std::printf("    repaint after it: %.1f µs (1k chats: %.1f µs)\n", medians["paint 10000" + at],
                  medians["paint 1000" + at]);
      if (medians.contains("frame 10000" + at))
        std::printf(
            "    of it: the wake-up until the socket's report of the frame is on the UI thread %.1f µs, "
            "the frame handled %.1f µs; besides it, the bench's own call to the server's thread "
            "%.1f µs\n",
            medians["wake 10000" + at], medians["frame 10000" + at], medians["hop 10000" + at]);
      if (medians["handler 1000" + at] > 0)
        aim("live message flat in chats (10k / 1k), " + what,
            medians["handler 10000" + at] / medians["handler 1000" + at], "×", kFlatAim);
    }
  }
  if (medians.contains("after reload 10000"))
    aim("live message UI CPU, 10k chats, the first after a reload of the list, handler",
        medians["after reload 10000"], " µs", kHandlerAimUs);
  if (medians.contains("older") && medians["parse"] > 0) {
    // At the newest end the page shows no new row: nothing to lay out.
    aim("older page with the view open (handling and repaint) / its bare parse",
        (medians["older"] + medians["older paint"]) / medians["parse"], "×", kOlderAim);
    std::printf(
        "    older page %.1f µs, repaint %.1f µs, parse %.1f µs; the REST client's fetch alone %.1f µs\n",
        medians["older"], medians["older paint"], medians["parse"], medians["fetch"]);
  }
  if (medians.contains("older top") && medians["parse"] > 0) {
    // The row read stays; the page's rows that come on screen are those under the header's glass.
    const double rest = medians["older top"] + medians["older top paint"] - medians["older top layout"];
    aim("older page the view asks for, reader at the top (handling and repaint less the layout of the new "
        "rows "
        "shown) / its bare parse",
        rest / medians["parse"], "×", kOlderAim);
    std::printf(
        "    older page %.1f µs, repaint %.1f µs; the new rows shown built, laid out and painted again %.1f "
        "µs\n",
        medians["older top"], medians["older top paint"], medians["older top layout"]);
  }
  if (medians.contains("full 100000") && medians["full 1000"] > 0) {
    aim("older page into a 100,000-message history filled at its end / into a 1,000-message one",
        medians["full 100000"] / medians["full 1000"], "×", kLongAim);
    std::printf("    %.1f µs against %.1f µs; into a list with no room at its front: %.1f µs\n",
                medians["full 100000"], medians["full 1000"], medians["full 100000 squeezed"]);
  }
  // The worlds' teardown is not measured: leave without it.
  std::fflush(nullptr);
  std::_Exit(0);
}
