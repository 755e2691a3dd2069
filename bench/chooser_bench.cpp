// The forward chooser over 10,000 chats against the floor of copying them:
// its filter with no query, with a query that most titles hold, and with one
// that none holds, next to a deep copy of the same list.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "bench_rng.h"
#include "conversation/selection.h"
#include "core/models.h"

namespace {

constexpr int kChats = 10'000;
constexpr qint64 kEpoch = 1'718'000'000'000;

// A tenth of them groups (some channels), a few secret, one Saved chat.
QList<lk::Chat> chatList() {
  Rng rng;
  QList<lk::Chat> out;
  out.reserve(kChats);
  for (int i = 1; i <= kChats; ++i) {
    lk::Chat c;
    c.id = i;
    if (i == 1) {
      c.type = QStringLiteral("saved");
    } else if (i % 10 == 0) {
      c.type = QStringLiteral("group");
      c.title = QStringLiteral("Allotment group %1").arg(i);
      c.memberCount = 3 + rng.below(40);
      c.broadcast = i % 30 == 0;
      c.role = i % 60 == 0 ? QStringLiteral("admin") : QStringLiteral("member");
    } else {
      lk::User peer;
      peer.id = 100'000 + i;
      peer.login = QStringLiteral("user%1").arg(i);
      peer.displayName = QStringLiteral("Gardener Number %1").arg(i);
      peer.lastSeen = kEpoch - rng.below(1'000'000);
      c.peer = peer;
      c.title = peer.displayName;
      c.secret = i % 97 == 0;
    }
    lk::Message last;
    last.id = i * 10;
    last.chatId = i;
    last.createdAt = kEpoch - i * 1000;
    last.text = QStringLiteral("About the tomatoes and the rain, message %1").arg(i);
    c.lastMessage = last;
    out.append(c);
  }
  return out;
}

void BM_ChooserCopy(benchmark::State& st) {
  const QList<lk::Chat> chats = chatList();
  for (auto _ : st) {
    QList<lk::Chat> copy(chats.cbegin(), chats.cend());
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetItemsProcessed(st.iterations() * kChats);
}

// Arg 0: no query; 1: "number 1" (a ninth of the titles); 2: a query no title holds.
void BM_ChooserFilter(benchmark::State& st) {
  const QList<lk::Chat> chats = chatList();
  const QString queries[] = {QString(), QStringLiteral("number 1"), QStringLiteral("zucchini")};
  const QString query = queries[st.range(0)];
  for (auto _ : st) {
    lk::chat_picker::Rows rows = lk::chat_picker::filter(chats, query);
    benchmark::DoNotOptimize(rows.chats.data());
  }
  st.SetItemsProcessed(st.iterations() * kChats);
}

}  // namespace

BENCHMARK(BM_ChooserCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChooserFilter)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
