// The chat view at 1180 × 780 with its header, composer and blurs: a frame of
// a 10,000- and a 100,000-message chat of mixed bubbles scrolled 3 px (compare
// with glass_bench's blurred frame), opening a 1,000- and a 100,000-message
// chat to its first painted frame, and TextTail on 500 characters next to one
// bare QTextLayout pass over the same text. Frames are rendered into an image,
// so every one is painted whole whatever the platform's exposure.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTextLayout>

#include <memory>

#include "base/secrets.h"
#include "bench_main.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "conversation/text_tail.h"
#include "core/state.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kLong = 10'000;
constexpr int kOpen = 1'000;
constexpr int kHuge = 100'000;
// The world's chats: id and messages.
constexpr std::pair<qint64, int> kChats[] = {{1, kLong}, {2, kOpen}, {3, kHuge}};

qint64 chatWith(int64_t messages) {
  for (const auto& [id, count] : kChats)
    if (count == messages) return id;
  return 0;
}
constexpr qint64 kEpoch = 1'718'000'000'000;
constexpr double kStep = 3;
constexpr int kTailChars = 500;
constexpr int kTailWidth = 400;

const char* const kTexts[] = {
    "See you at the station at nine, the train leaves at 9:20",
    "ok",
    "Could you send me the photos from yesterday? The ones by the lake",
    "😀😀",
    "Привет! Как дела?",
    "The meeting moved to Thursday afternoon, same room as last time, bring the slides and the notes "
    "from the last two weeks so we can go through them together",
};

// A mix of the kinds the bubble draws: texts, replies, reactions, edits, files, cards.
lk::Message messageAt(qint64 chatId, int i) {
  lk::Message m;
  m.id = i + 1;
  m.chatId = chatId;
  m.senderId = i % 3 == 0 ? 1 : 2;
  m.createdAt = kEpoch - qint64(kHuge - i) * 97'000;
  m.text = QString::fromUtf8(kTexts[i % 6]);
  switch (i % 11) {
    case 1:
      m.reactions = {{QStringLiteral("👍"), 2, false}, {QStringLiteral("🔥"), 1, true}};
      break;
    case 3:
      if (i > 2) m.replyTo = i - 1;
      break;
    case 5:
      m.editedAt = m.createdAt + 1000;
      break;
    case 7:
      m.kind = QStringLiteral("file");
      m.text.clear();
      m.file = lk::FileRef{i, 123'456, QStringLiteral("report.pdf"), QStringLiteral("application/pdf")};
      break;
    case 9:
      m.kind = QStringLiteral("location");
      m.text.clear();
      m.meta = QStringLiteral("52.520000,13.405000");
      break;
    default:
      break;
  }
  return m;
}

struct World {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<lk::ChatView> view;
  QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

  World() {
    app = offlineState(dir.path());
    lk::User other;
    other.id = 2;
    other.displayName = "Anna";
    app->users.insert(2, other);
    for (const auto& [id, count] : kChats) {
      lk::Chat c;
      c.id = id;
      c.peer = other;
      c.title = other.displayName;
      c.peerRead = count / 2;
      QList<lk::Message> list;
      list.reserve(count);
      for (int i = 0; i < count; ++i)
        list.append(messageAt(id, i));
      c.lastMessage = list.last();
      app->chats.append(c);
      app->messages.insert(id, list);
    }
    app->chatsLoaded = true;
    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->show();
  }

  lk::ChatView* open(qint64 chatId) {
    view.reset();
    view = std::make_unique<lk::ChatView>(*app, chatId, true, root.get());
    view->setGeometry(root->rect());
    view->show();
    return view.get();
  }

  void paint() { root->render(&frame); }
};

std::unique_ptr<World> shared;

World& world() {
  if (!shared) shared = std::make_unique<World>();
  return *shared;
}

void BM_ScrollFrame(benchmark::State& state) {
  World& w = world();
  lk::ChatView* view = w.open(chatWith(state.range(0)));
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
  w.paint();
  lk::VirtualList* list = view->list();
  for (auto _ : state) {
    double next = list->offset() + kStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
    w.paint();
  }
  state.counters["realised"] = double(list->realisedCount());
}

void BM_OpenToFirstFrame(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.open(chatWith(state.range(0)));
    w.paint();
    state.PauseTiming();
    w.view.reset();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

QString tailText(int variant) {
  QString s;
  int i = variant;
  while (s.size() < kTailChars)
    s += QString::fromUtf8(kTexts[i++ % 6]) + QLatin1Char(' ');
  s.truncate(kTailChars);
  return s;
}

QFont tailFont() {
  QFont f = QApplication::font();
  f.setPointSizeF(15.5);
  return f;
}

// Two texts in turn, so that every pass lays out anew.
void BM_TextTail500(benchmark::State& state) {
  const QString texts[] = {tailText(0), tailText(1)};
  const QFont font = tailFont();
  auto* time = new QWidget;
  time->setFixedSize(50, 16);
  lk::TextTail tail(time);
  int k = 0;
  for (auto _ : state) {
    tail.set(texts[k++ & 1], font, Qt::LeftToRight, 1.0);
    benchmark::DoNotOptimize(tail.measureAt(kTailWidth));
    benchmark::DoNotOptimize(tail.heightForWidth(kTailWidth));
  }
  state.counters["layouts/iter"] = double(tail.layouts()) / double(state.iterations());
}

void BM_BareTextLayout500(benchmark::State& state) {
  const QString texts[] = {tailText(0), tailText(1)};
  const QFont font = tailFont();
  int k = 0;
  for (auto _ : state) {
    QTextLayout layout(texts[k++ & 1], font);
    layout.beginLayout();
    double h = 0;
    double longest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(kTailWidth);
      line.setPosition(QPointF(0, h));
      h += line.height();
      longest = std::max(longest, line.naturalTextWidth());
    }
    layout.endLayout();
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(longest);
  }
}

}  // namespace

BENCHMARK(BM_ScrollFrame)
    ->ArgName("messages")
    ->Arg(kLong)
    ->Arg(kHuge)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_OpenToFirstFrame)
    ->ArgName("messages")
    ->Arg(kOpen)
    ->Arg(kHuge)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_TextTail500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTextLayout500)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv, [] { shared.reset(); });
}
