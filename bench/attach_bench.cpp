// The attachment panel's recent files over 20 loaded chats of 1,000 messages
// each (a third carry files), against one filtered copy of the same lists:
// the target is at most 3 times that copy.

#include <benchmark/benchmark.h>

#include <QHash>
#include <QList>

#include "attachments/attach_panel.h"
#include "bench_rng.h"
#include "core/models.h"

namespace {

// Times two ways of collecting messages with non-audio files from one shared set: a hand-written
// filter and lk::attach::sentFiles. Both use the same predicate, and both fetch the set before
// their timed loop, so building it is not counted. A fixed random seed keeps the input equal
// between runs.
constexpr int kChats = 20;
constexpr int kMessages = 1000;
constexpr qint64 kEpoch = 1718000000000;

const QHash<qint64, QList<lk::Message>>& loaded() {
  static const QHash<qint64, QList<lk::Message>> all = [] {
    Rng rng;
    QHash<qint64, QList<lk::Message>> out;
    qint64 id = 1;
    for (int c = 1; c <= kChats; ++c) {
      QList<lk::Message> list;
      for (int i = 0; i < kMessages; ++i) {
        lk::Message m;
        m.id = id++;
        m.chatId = c;
        // Ids rise through each list but times are random within about 28 hours (100,000,000 ms),
        // so list order is not time order.
        m.createdAt = kEpoch + rng.below(100000000);
        m.kind = "text";
        if (rng.below(3) == 0) {
          lk::FileRef f;
          // Message ids are unique across chats, so file ids are too, while the 500 possible names
          // repeat.
          f.id = m.id;
          f.name = QStringLiteral("file%1.pdf").arg(rng.below(500));
          f.size = rng.below(4);
          // Roughly half the files are audio, which documents() rejects whatever their name.
          f.mime = rng.below(2) ? QStringLiteral("application/pdf") : QStringLiteral("audio/mpeg");
          m.file = f;
          m.kind = "file";
        }
        list.append(m);
      }
      out.insert(c, list);
    }
    return out;
  }();
  return all;
}

bool documents(const lk::FileRef& f) {
  return !f.mime.startsWith(QLatin1String("audio/"));
}

void BM_FilteredCopy(benchmark::State& state) {
  const auto& all = loaded();
  for (auto _ : state) {
    QList<lk::Message> out;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
      for (const lk::Message& m : it.value())
        if (m.id > 0 && m.file && documents(*m.file)) out.append(m);
    // Keeps the otherwise unused result from being optimised away.
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FilteredCopy)->Unit(benchmark::kMicrosecond);

void BM_SentFiles(benchmark::State& state) {
  const auto& all = loaded();
  for (auto _ : state) {
    QList<lk::Message> out = lk::attach::sentFiles(all, true, documents);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SentFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
