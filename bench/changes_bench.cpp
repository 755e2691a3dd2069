// What a change costs its listeners: setKeys with an unchanged 100,000-key
// list, a typing event for chat 2 while chat 1's 100,000 messages are shown
// in a VirtualList whose owner listens for chat 1's history, and a newest row
// into lists of 1,000 to 100,000 measured rows.

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "core/state.h"
#include "core/state_peer.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kRows = 100'000;
constexpr qint64 kShownChat = 1;
constexpr qint64 kTypingChat = 2;

QList<QString> keysOf(const QList<lk::Message>& list) {
  QList<QString> out;
  out.reserve(list.size());
  for (const lk::Message& m : list)
    out.append(QString::number(m.id));
  return out;
}

QList<lk::Message> history(int n) {
  QList<lk::Message> out;
  out.reserve(n);
  for (int i = 1; i <= n; ++i) {
    lk::Message m;
    m.id = i;
    m.chatId = kShownChat;
    m.senderId = 7;
    m.text = QStringLiteral("message %1").arg(i);
    out.append(std::move(m));
  }
  return out;
}

std::unique_ptr<lk::VirtualList> shownList(const QList<QString>& keys) {
  auto list = std::make_unique<lk::VirtualList>();
  list->resize(360, 640);
  list->setReversed(true);
  list->setDelegate({[](int index, QWidget* parent) {
    auto* row = new QLabel(QString::number(index), parent);
    row->setFixedHeight(48);
    return static_cast<QWidget*>(row);
  }});
  list->setKeys(keys);
  list->show();
  QApplication::processEvents();
  return list;
}

void BM_SetKeysUnchangedShared(benchmark::State& state) {
  const QList<QString> keys = keysOf(history(kRows));
  auto list = shownList(keys);
  for (auto _ : state)
    list->setKeys(keys);
}

// An equal list built anew: one pass over the keys.
void BM_SetKeysUnchangedCopy(benchmark::State& state) {
  auto list = shownList(keysOf(history(kRows)));
  const QList<QString> again = keysOf(history(kRows));
  for (auto _ : state)
    list->setKeys(again);
}

enum class Listener { none, historyOfShown, anyChange };

// A typing event for chat 2 through the same path _handleEvent takes for the socket.
void typingWith(benchmark::State& state, Listener listener) {
  lk::AppState app;
  app.messages.insert(kShownChat, history(kRows));
  auto list = shownList(keysOf(app.messages.value(kShownChat)));
  QObject owner;
  if (listener == Listener::historyOfShown) {
    QObject::connect(&app, &lk::AppState::updated, &owner, [&](lk::Changes what, qint64 chatId) {
      if (what & lk::Change::History && chatId == kShownChat)
        list->setKeys(keysOf(app.messages.value(kShownChat)));
    });
  } else if (listener == Listener::anyChange) {
    // What a listener on changed() did: rebuild on everything.
    QObject::connect(&app, &lk::AppState::changed, &owner,
                     [&] { list->setKeys(keysOf(app.messages.value(kShownChat))); });
  }
  const QJsonObject event{{QStringLiteral("type"), QStringLiteral("typing")},
                          {QStringLiteral("payload"), QJsonObject{{QStringLiteral("chat_id"), kTypingChat},
                                                                  {QStringLiteral("user_id"), 9}}}};
  for (auto _ : state)
    lk::test::StatePeer::handleEvent(app, event);
}

void BM_TypingNoListener(benchmark::State& state) {
  typingWith(state, Listener::none);
}
void BM_TypingHistoryListener(benchmark::State& state) {
  typingWith(state, Listener::historyOfShown);
}
void BM_TypingRebuildOnAnyChange(benchmark::State& state) {
  typingWith(state, Listener::anyChange);
}

// A newest row into a reversed list of n rows, all measured, read at its
// newest end, as a live message comes into an open chat: the list's part
// stays the same whatever n. The list is not painted: the figure is the
// list's own work, the new row's build and the leaving row's deletion.
struct MeasuredRows {
  explicit MeasuredRows(int n) : total(n) {
    list.resize(360, 640);
    list.setAttribute(Qt::WA_DontShowOnScreen);
    list.setReversed(true);
    list.setDelegate({[this](int index, QWidget* parent) {
      const int number = numberOf(index);
      auto* row = new QLabel(QString::number(number), parent);
      row->setFixedHeight(number == 0 ? 20 : 40 + number % 3 * 8);
      return static_cast<QWidget*>(row);
    }});
    list.setKeys(n + 1, [this](int index) { return QString::number(numberOf(index)); });
    list.show();
    settle();
    // Every row read once, so that every one is measured.
    for (double at = 0; at < list.maxOffset(); at += 600) {
      list.setOffset(at);
      settle();
    }
    list.setOffset(0);
    settle();
  }
  // Index 0 is a pad, as under a message list's newest row; then the rows, newest first.
  int numberOf(int index) const { return index == 0 ? 0 : total - index + 1; }
  static void settle() {
    QCoreApplication::processEvents();
    // Outside a running loop, rows that left are deleted only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  int total;
  lk::VirtualList list;
};

// Made once for each n (the bench calls a case more than once), gone before the application.
std::map<int, std::unique_ptr<MeasuredRows>> measuredRows;

void BM_NewestRowIntoMeasuredRows(benchmark::State& state) {
  auto& rows = measuredRows[int(state.range(0))];
  if (!rows) rows = std::make_unique<MeasuredRows>(int(state.range(0)));
  for (auto _ : state) {
    ++rows->total;
    rows->list.insertRows(1, 1);
    MeasuredRows::settle();
  }
  state.counters["rows"] = double(rows->list.count());
}

}  // namespace

BENCHMARK(BM_NewestRowIntoMeasuredRows)->Arg(1000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeysUnchangedShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetKeysUnchangedCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingNoListener)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingHistoryListener)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingRebuildOnAnyChange)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measuredRows.clear();
  return 0;
}
