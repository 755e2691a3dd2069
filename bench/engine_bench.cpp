// The engine's paths end to end at the sizes users reach, each next to its
// floor in the same run. The server answers canned bytes from a thread of its
// own over loopback, so the CPU column is the UI thread's work alone:
//  - a live "message.new" through the event handler with 1k/10k/100k loaded in
//    its chat, next to decoding the same event;
//  - an older page of 60 with 1k/10k/100k loaded, next to fetching and
//    parsing the same page without the state;
//  - refreshChats of 100/1k/10k chats, next to a bare parse of the answer;
//  - a live message moving one chat to the top of a list of 1k/10k/100k chats;
//  - a community message not yet held arriving with 1k/10k/100k loaded.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/prefs.h"
#include "base/secrets.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/events.h"
#include "core/state.h"
#include "core/state_peer.h"
#include "ratio_reporter.h"
#include "server/test_server.h"
#include "server_thread.h"

namespace {

using lk::test::Request;
using lk::test::Response;
using lk::test::StatePeer;

constexpr qint64 kEpoch = 1'718'000'000'000;
constexpr int kMe = 1;
constexpr int kOther = 2;
constexpr qint64 kChat = 7;
constexpr int kPage = 60;
constexpr qint64 kFirstLoaded = 10'000'000;  // ids of the loaded history start here
const char kToken[] = "bench-token";
const char kLongText[] =
    "Morning! Are you coming to the allotment today? Bring the spare trowel, the seed tray and the "
    "twine, the frost warning is on for tonight and the beds want covering before dark. ";

lk::test::Message serverMessage(int id, int chatId, int from, qint64 at) {
  lk::test::Message m;
  m.id = id;
  m.chatId = chatId;
  m.senderId = from;
  m.createdAt = at;
  m.text = QStringLiteral("Message %1 about the allotment, the weather and tea").arg(id);
  return m;
}

lk::Message line(qint64 id, qint64 chatId, qint64 at, qint64 from = kOther) {
  lk::Message m;
  m.id = id;
  m.chatId = chatId;
  m.senderId = from;
  m.createdAt = at;
  m.text = QStringLiteral("Message %1 about the allotment, the weather and tea").arg(id);
  return m;
}

// n accepted messages and two pending copies, as a long-open chat holds them.
QList<lk::Message> history(int n) {
  QList<lk::Message> out;
  out.reserve(n + 2);
  for (int i = 0; i < n; ++i)
    out.append(line(kFirstLoaded + i, kChat, kEpoch + i * 1000, i % 3 ? kOther : kMe));
  for (int i = 1; i <= 2; ++i) {
    lk::Message m = line(-i, kChat, kEpoch + (n + i) * 1000, kMe);
    m.pending = true;
    m.text = QStringLiteral("on its way %1").arg(i);
    out.append(m);
  }
  return out;
}

// The "/chats" answer as the server writes it: n chats, each with a last message,
// most of them private with a peer, newest first.
QByteArray chatsAnswer(int n) {
  QJsonArray out;
  for (int i = 1; i <= n; ++i) {
    const bool group = i % 10 == 0;
    lk::test::User peer;
    peer.id = 1000 + i;
    peer.login = QStringLiteral("user%1").arg(i);
    peer.name = QStringLiteral("User Number %1").arg(i);
    peer.bio = QStringLiteral("Seeds, soil and weather.");
    peer.lastSeen = kEpoch - i;
    lk::test::Message last = serverMessage(i * 10, i, group ? kOther : peer.id, kEpoch - i * 60'000);
    last.text = QString::fromUtf8(kLongText) + QString::number(i);
    QJsonObject chat{{"id", i},
                     {"type", group ? "group" : "private"},
                     {"title", group ? QStringLiteral("Group %1").arg(i) : peer.name},
                     {"avatar_file", QJsonValue::Null},
                     {"peer", group ? QJsonValue(QJsonValue::Null) : QJsonValue(peer.toJson())},
                     {"member_count", group ? 12 : 2},
                     {"role", "member"},
                     {"last_message", last.toJson()},
                     {"unread", i % 4},
                     {"last_read", i * 10 - i % 4},
                     {"muted", i % 13 == 0},
                     {"pinned", false}};
    out.append(chat);
  }
  return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

// A page of 60 below the loaded history, newest first as the server sends it.
QByteArray olderPage() {
  QJsonArray out;
  for (int i = 0; i < kPage; ++i) {
    const int id = int(kFirstLoaded) - 1 - i;
    out.append(serverMessage(id, kChat, i % 3 ? kOther : kMe, kEpoch - (i + 1) * 1000).toJson());
  }
  return QJsonDocument(out).toJson(QJsonDocument::Compact);
}

// A signed-in AppState against the server, on a manual clock.
struct World {
  QTemporaryDir dir;
  lk::test::ScopedClock clock{kEpoch + 100'000'000};
  ServerThread server;
  std::unique_ptr<lk::AppState> app;

  World() {
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    lk::User me;
    me.id = kMe;
    me.displayName = "Me";
    lk::User other;
    other.id = kOther;
    other.displayName = "Other";
    lk::Account account;
    account.server = server.url();
    account.token = QString::fromLatin1(kToken);
    account.user = me;
    account.serverName = "Bench";
    app->account = account;
    app->api = std::make_shared<lk::Api>(account.server, account.token);
    app->users.insert(kMe, me);
    app->users.insert(kOther, other);
    lk::test::run(app->secrets().load());
  }

  // A chat list of n chats in order, the bench chat among them.
  void listOf(int n) {
    QList<lk::Chat> chats;
    chats.reserve(n);
    for (int i = 0; i < n; ++i) {
      lk::Chat c;
      c.id = i == n / 2 ? kChat : 100 + i;
      c.title = QStringLiteral("Chat %1").arg(i);
      c.lastMessage = line(i + 1, c.id, kEpoch - qint64(i) * 60'000);
      chats.append(std::move(c));
    }
    StatePeer::takeChats(*app, std::move(chats));
  }
};

World& world() {
  static World w;
  return w;
}

QJsonObject newEvent(qint64 id, qint64 chatId, qint64 from, const QString& text) {
  lk::test::Message m = serverMessage(int(id), int(chatId), int(from), kEpoch + id);
  m.text = text;
  return QJsonObject{{"type", "message.new"}, {"payload", m.toJson()}};
}

// ---- message.new

// Args: loaded messages; 1 when the message is the user's own. The new messages
// are taken out again in batches, so the history stays near its size.
void BM_MessageNew(benchmark::State& st) {
  constexpr int kBatch = 1024;
  World& w = world();
  w.listOf(100);
  const int n = int(st.range(0));
  const bool mine = st.range(1) != 0;
  w.app->messages.insert(kChat, history(n));
  QList<QJsonObject> events;
  for (int i = 0; i < kBatch; ++i)
    events.append(newEvent(kFirstLoaded + n + i, kChat, mine ? kMe : kOther, "fresh news"));
  int round = 0;
  for (auto _ : st) {
    StatePeer::handleEvent(*w.app, events[round]);
    if (++round == kBatch) {
      st.PauseTiming();
      round = 0;
      QList<lk::Message>& list = w.app->messages[kChat];
      if (list.size() != n + 2 + kBatch) st.SkipWithError("the messages did not land");
      list.remove(n, kBatch);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      st.ResumeTiming();
    }
  }
  w.app->messages.remove(kChat);
}

void BM_MessageNewDecode(benchmark::State& st) {
  const QJsonObject event = newEvent(kFirstLoaded + 1, kChat, kOther, "fresh news");
  for (auto _ : st) {
    const lk::ServerEvent e = lk::ServerEvent::fromJson(event);
    benchmark::DoNotOptimize(lk::Message::fromJson(e.payload.toObject()));
  }
}

// ---- a community message

// A community copy the history does not hold yet (each with a community id of
// its own), the newest of the chat. Taken out again in batches, as message.new does.
void BM_FlockArrived(benchmark::State& st) {
  constexpr int kBatch = 1024;
  World& w = world();
  w.listOf(100);
  const int n = int(st.range(0));
  // One copy held from long ago; arriving again after the batches are taken out,
  // it has the history read again outside the timing, as the live paths keep it.
  QList<lk::Message> loaded = history(n);
  lk::Message held = line(-999'999'999, kChat, kEpoch + 500);
  held.flockId = QStringLiteral("bench-held");
  loaded.insert(1, held);
  // Moved in: a copy kept here would share the list, and the first arrival would
  // copy the whole history inside the timing.
  w.app->messages.insert(kChat, std::move(loaded));
  static qint64 made = 0;  // community ids are never used twice
  QList<lk::Message> arriving;
  const auto nextBatch = [&] {
    arriving.clear();
    for (int i = 0; i < kBatch; ++i) {
      lk::Message m = line(-1'000'000'000 - i, kChat, kEpoch + (n + 10 + i) * 1000);
      m.flockId = QStringLiteral("bench-community-%1").arg(made++);
      arriving.append(m);
    }
  };
  nextBatch();
  int round = 0;
  for (auto _ : st) {
    w.app->flockArrived(arriving[round]);
    if (++round == kBatch) {
      st.PauseTiming();
      round = 0;
      QList<lk::Message>& list = w.app->messages[kChat];
      if (list.size() != n + 3 + kBatch) st.SkipWithError("the copies did not land");
      list.remove(n + 1, kBatch);
      w.app->flockArrived(held);
      nextBatch();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      st.ResumeTiming();
    }
  }
  w.app->messages.remove(kChat);
}

// ---- an older page

void BM_LoadOlder(benchmark::State& st) {
  World& w = world();
  w.listOf(100);
  w.server.answer(QStringLiteral("/api/v1/chats/{id}/messages"), olderPage());
  const int n = int(st.range(0));
  w.app->messages.insert(kChat, history(n));
  for (auto _ : st) {
    w.app->historyDone.insert(kChat, false);
    lk::test::run(w.app->loadHistory(kChat, true));
    st.PauseTiming();
    if (w.app->messages[kChat].size() != n + 2 + kPage) st.SkipWithError("the page did not land");
    w.app->messages[kChat].remove(0, kPage);
    st.ResumeTiming();
  }
  w.app->messages.remove(kChat);
}

// The same request and models without the state.
void BM_LoadOlderFetch(benchmark::State& st) {
  World& w = world();
  w.server.answer(QStringLiteral("/api/v1/chats/{id}/messages"), olderPage());
  for (auto _ : st)
    benchmark::DoNotOptimize(lk::test::run(w.app->api->messages(kChat, kPage, kFirstLoaded)));
}

void BM_LoadOlderParse(benchmark::State& st) {
  const QByteArray bytes = olderPage();
  for (auto _ : st) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    benchmark::DoNotOptimize(lk::models::listOf<lk::Message>(doc.array()));
  }
}

// ---- refreshChats

void BM_RefreshChats(benchmark::State& st) {
  World& w = world();
  const int n = int(st.range(0));
  const QByteArray bytes = chatsAnswer(n);
  w.server.answer(QStringLiteral("/api/v1/chats"), bytes);
  for (auto _ : st) {
    lk::test::run(w.app->refreshChats());
    if (w.app->chats.size() != n) st.SkipWithError("the list did not land");
  }
  st.counters["answer_kB"] = double(bytes.size()) / 1024;
  lk::test::processEvents(std::chrono::milliseconds(200));
}

void BM_RefreshChatsParse(benchmark::State& st) {
  const QByteArray bytes = chatsAnswer(int(st.range(0)));
  for (auto _ : st) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    benchmark::DoNotOptimize(lk::models::listOf<lk::Chat>(doc.array()));
  }
}

// ---- the chat list on a live message

// A message in a chat moves it to the top; the chat's history is not loaded.
// Args: chats; where the chat was: 0 at the bottom of the list, 1 in its middle,
// 2 among the first twenty, as the chats people talk in are.
void BM_ChatMove(benchmark::State& st) {
  World& w = world();
  const int n = int(st.range(0));
  w.listOf(n);
  w.app->messages.clear();
  // Each message starts its chat's keep timer; their wait passes now and then
  // (offline, nothing is fetched), so that runs moving many chats do not pile them up.
  const auto keepWaitPassed = [&w] {
    w.clock.advance(lk::AppState::kKeepDelay);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  keepWaitPassed();
  qint64 id = 1'000'000'000;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const qsizetype at = st.range(1) == 0 ? n - 1 : st.range(1) == 1 ? n / 2 : 10;
    const qint64 chatId = w.app->chats.at(at).id;
    const QJsonObject event = newEvent(++id, chatId, kOther, "moves up");
    st.ResumeTiming();
    StatePeer::handleEvent(*w.app, event);
    st.PauseTiming();
    if (w.app->chats.first().id != chatId) st.SkipWithError("the chat did not move");
    if (++round % 256 == 0) keepWaitPassed();
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_MessageNewDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MessageNew)->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlockArrived)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadOlderParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadOlderFetch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadOlder)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshChatsParse)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshChats)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatMove)->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

namespace {

// The console report, and each path's CPU time noted for the ratios after it:
// the median when repetitions are asked for, else the one run.
class PathReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  // One row per path: its time at each size, the growth from one size to the
  // next (10x the size each), and its ratio to the floor where it has one.
  void ratios() const {
    struct Row {
      const char* label;
      std::string names[3];
      std::string floors[3];
      const char* target;
    };
    const auto sized = [](const std::string& prefix, const char* suffix = "") {
      return std::array<std::string, 3>{prefix + "1000" + suffix, prefix + "10000" + suffix,
                                        prefix + "100000" + suffix};
    };
    const auto row = [](const char* label, std::array<std::string, 3> names,
                        std::array<std::string, 3> floors, const char* target) {
      return Row{label, {names[0], names[1], names[2]}, {floors[0], floors[1], floors[2]}, target};
    };
    const std::array<std::string, 3> decode{"BM_MessageNewDecode", "BM_MessageNewDecode",
                                            "BM_MessageNewDecode"};
    const std::array<std::string, 3> parse{"BM_LoadOlderParse", "BM_LoadOlderParse", "BM_LoadOlderParse"};
    const std::array<std::string, 3> none{};
    const std::vector<Row> rows = {
        row("message.new", sized("BM_MessageNew/", "/0"), decode, "<= 5 us"),
        row("own message.new", sized("BM_MessageNew/", "/1"), decode, "<= 5 us"),
        row("community copy", sized("BM_FlockArrived/"), none, "<= 5 us"),
        row("older page of 60", sized("BM_LoadOlder/"), parse, "<= 2x parse"),
        row("chat move, bottom", sized("BM_ChatMove/", "/0"), none, "growth <= 10x"),
        row("chat move, middle", sized("BM_ChatMove/", "/1"), none, "growth <= 10x"),
        row("chat move, top 20", sized("BM_ChatMove/", "/2"), none, "growth <= 10x"),
        row("refreshChats", {"BM_RefreshChats/100", "BM_RefreshChats/1000", "BM_RefreshChats/10000"},
            {"BM_RefreshChatsParse/100", "BM_RefreshChatsParse/1000", "BM_RefreshChatsParse/10000"},
            "<= 2x parse"),
    };
    std::printf(
        "\n== paths by size (CPU time of the UI thread, this run; refreshChats at 100/1k/10k chats,\n"
        "   the others at 1k/10k/100k loaded; growth is the cost at 10x the size; floor: message.new\n"
        "   over decoding the event, older page and refreshChats over a bare parse)\n");
    std::printf("%-18s %11s %11s %11s  %7s %7s   %-22s %s\n", "path", "small", "middle", "large", "growth",
                "growth", "x floor", "target");
    for (const Row& r : rows) {
      if (!has(r.names[0]) && !has(r.names[1]) && !has(r.names[2])) continue;
      std::printf("%-18s", r.label);
      for (const std::string& name : r.names) {
        if (has(name)) {
          std::printf(" %8.1f us", cpuSeconds(name) * 1e6);
        } else {
          std::printf(" %11s", "-");
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (has(r.names[i]) && has(r.names[i + 1])) {
          std::printf(" %6.1fx", cpuSeconds(r.names[i + 1]) / cpuSeconds(r.names[i]));
        } else {
          std::printf(" %7s", "-");
        }
      }
      std::string floors;
      for (int i = 0; i < 3; ++i) {
        if (r.floors[i].empty() || !has(r.names[i]) || !has(r.floors[i])) continue;
        char cell[16];
        std::snprintf(cell, sizeof cell, "%s%.2f", floors.empty() ? "" : " / ",
                      cpuSeconds(r.names[i]) / cpuSeconds(r.floors[i]));
        floors += cell;
      }
      std::printf("   %-22s %s\n", floors.empty() ? "-" : floors.c_str(), r.target);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/share").toUtf8());
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lk-no-bus");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PathReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
