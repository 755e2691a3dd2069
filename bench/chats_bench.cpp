// The chat list and a loaded history against the floor of copying them:
// a refresh of 10,000 chats (the answer taken in, peers recorded, community
// messages applied, the list sorted) next to a deep copy of the same list, and
// a live new message placed in a history of 100,000 messages next to a deep
// copy of that history.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "base/keychain.h"
#include "base/secrets.h"
#include "bench_rng.h"
#include "communities/flock.h"
#include "core/chat_order.h"
#include "core/state.h"
#include "core/state_peer.h"

namespace {

constexpr int kChats = 10'000;
constexpr int kHistory = 100'000;
constexpr int kPendingCopies = 2;
constexpr int kCommunityRecords = 40;
constexpr qint64 kEpoch = 1'718'000'000'000;

lk::User person(qint64 id) {
  lk::User u;
  u.id = id;
  u.login = QStringLiteral("user%1").arg(id);
  u.displayName = QStringLiteral("User Number %1").arg(id);
  u.bio = QStringLiteral("Seeds, soil and weather.");
  u.lastSeen = kEpoch - id;
  return u;
}

lk::Message line(qint64 id, qint64 chatId, qint64 at) {
  lk::Message m;
  m.id = id;
  m.chatId = chatId;
  m.senderId = 1 + id % 7;
  m.createdAt = at;
  m.text = QStringLiteral("Message %1 about the allotment, the weather and tea").arg(id);
  return m;
}

// Chats in no particular order: a tenth of them groups, twelve pinned, a few
// without messages.
QList<lk::Chat> chatList() {
  Rng rng;
  QList<lk::Chat> out;
  out.reserve(kChats);
  for (int i = 1; i <= kChats; ++i) {
    lk::Chat c;
    c.id = i;
    if (i % 10 == 0) {
      c.type = QStringLiteral("group");
      c.title = QStringLiteral("Group %1").arg(i);
      c.memberCount = 3 + rng.below(40);
    } else {
      c.peer = person(100'000 + i);
    }
    if (i % 97 != 0) c.lastMessage = line(i * 10, i, kEpoch + rng.below(100'000'000));
    c.unread = rng.below(4);
    if (i % 833 == 0) {
      c.pinned = true;
      c.pinOrder = rng.below(12);
    }
    out.append(c);
  }
  return out;
}

QList<lk::Message> history() {
  QList<lk::Message> out;
  out.reserve(kHistory + kPendingCopies + 1);
  for (int i = 1; i <= kHistory; ++i)
    out.append(line(i, 1, kEpoch + i * 1000));
  for (int i = 1; i <= kPendingCopies; ++i) {
    lk::Message m = line(-i, 1, kEpoch + (kHistory + i) * 1000);
    m.pending = true;
    out.append(m);
  }
  return out;
}

struct App {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> state;
  App() {
    state = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                           std::make_unique<lk::Prefs>(dir.path() + "/prefs.json"));
    state->flock();
  }
};

void BM_ChatListCopy(benchmark::State& st) {
  const QList<lk::Chat> answer = chatList();
  for (auto _ : st) {
    QList<lk::Chat> copy(answer.cbegin(), answer.cend());
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetItemsProcessed(st.iterations() * kChats);
}

// The refresh after the fetch: the answer (built outside the timing, as the
// parse would hand it over) replaces the list, peers go into the users, the
// community's messages become last messages, and the list is sorted when one
// of them touched it. Args: community records; 1 for a shuffled answer, 0 for
// one in list order as the server sends it.
void BM_ChatListRefresh(benchmark::State& st) {
  QList<lk::Chat> answer = chatList();
  if (st.range(1) == 0) lk::chat_order::sort(answer);
  App app;
  // Messages the community carried while the home server was away, spread over the list.
  for (int i = 0; i < st.range(0); ++i) {
    app.state->flock().local.append(
        QJsonObject{{"id", QStringLiteral("rec%1").arg(i, 13, 10, QLatin1Char('0'))},
                    {"chat", 1 + (i * 197) % kChats},
                    {"from", 7},
                    {"text", "sent through the community"},
                    {"ts", kEpoch + 100'000'000 + i}});
  }
  lk::test::StatePeer::takeChats(*app.state, QList<lk::Chat>(answer.cbegin(), answer.cend()));
  for (auto _ : st) {
    st.PauseTiming();
    QList<lk::Chat> fresh(answer.cbegin(), answer.cend());
    st.ResumeTiming();
    lk::test::StatePeer::takeChats(*app.state, std::move(fresh));
    benchmark::DoNotOptimize(app.state->chats);
  }
  st.SetItemsProcessed(st.iterations() * kChats);
}

void BM_HistoryCopy(benchmark::State& st) {
  const QList<lk::Message> list = history();
  for (auto _ : st) {
    QList<lk::Message> copy(list.cbegin(), list.cend());
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetItemsProcessed(st.iterations() * (kHistory + kPendingCopies));
}

// A new accepted message lands before the pending copies; it is taken out
// again so every round sees the same history.
void BM_HistoryLiveInsert(benchmark::State& st) {
  App app;
  app.state->messages.insert(1, history());
  QList<lk::Message>& list = app.state->messages[1];
  const lk::Message fresh = line(kHistory + 1, 1, kEpoch + (kHistory + 5) * 1000);
  for (auto _ : st) {
    lk::test::StatePeer::insertSorted(list, fresh);
    list.remove(kHistory);
    benchmark::DoNotOptimize(list.constData());
  }
}

}  // namespace

BENCHMARK(BM_ChatListCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatListRefresh)
    ->Args({0, 0})
    ->Args({kCommunityRecords, 0})
    ->Args({kCommunityRecords, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryLiveInsert)->Unit(benchmark::kNanosecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
