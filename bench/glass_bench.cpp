// Glass panels over a scrolling message list at 1180 × 780: the frame time
// of a whole-window repaint with the backdrop blur, next to the same repaint
// with the blur off (the high-contrast form of the same panels). Each frame
// scrolls the list by 3 px first, so every blurred frame has new content
// under its glass. "Still" repaints only the panels over a list that does not
// move: the kept backdrop is used and nothing is blurred again. After the
// report both frames are printed as ratios of the plain frame of this run,
// and once more from the three frames taken in turn ("in turn"): a change of
// the machine's speed during the run then reaches all three alike.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kit/blur.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "ratio_reporter.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kMessages = 2000;
constexpr int kStep = 3;

const char* const kTexts[] = {
    "See you at the station at nine, the train leaves at 9:20",
    "ok",
    "Could you send me the photos from yesterday? The ones by the lake",
    "Sure, give me a minute",
    "Привет! Как дела?",
    "The meeting moved to Thursday afternoon, same room as last time, bring the slides",
};

// A message row: a rounded bubble with its text and time, left or right.
class Bubble : public QWidget {
 public:
  Bubble(int index, const lk::ChatColors& colors, QWidget* parent)
      : QWidget(parent), _index(index), _colors(colors) {
    setFixedHeight(index % 3 == 0 ? 74 : 52);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool mine = _index % 4 == 1;
    const QString text = QString::fromUtf8(kTexts[_index % 6]);
    QFont f = font();
    f.setPixelSize(15);
    p.setFont(f);
    const int w = std::min(520, 80 + int(text.size()) * 8);
    const QRectF box(mine ? width() - w - 16 : 16, 4, w, height() - 8);
    QPainterPath path;
    path.addRoundedRect(box, 18, 18);
    p.fillPath(path, mine ? _colors.mine : _colors.theirs);
    p.setPen(mine ? _colors.onMine : _colors.onTheirs);
    p.drawText(box.adjusted(14, 8, -14, -20), Qt::TextWordWrap, text);
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(mine ? _colors.mineMeta : _colors.subtle);
    p.drawText(box.adjusted(14, 0, -12, -6), Qt::AlignRight | Qt::AlignBottom,
               QStringLiteral("12:%1").arg(_index % 60, 2, 10, QLatin1Char('0')));
  }

 private:
  int _index;
  lk::ChatColors _colors;
};

struct Scene {
  explicit Scene(bool blur) {
    controller.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                         lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    controller.setMode(lk::ThemeMode::dark);
    window.resize(kWidth, kHeight);
    controller.attach(&window);
    window.setAutoFillBackground(true);
    lk::glass::setHighContrast(&window, !blur);
    const lk::ChatColors colors = controller.current().chat;

    list = new lk::VirtualList(&window);
    list->setGeometry(window.rect());
    list->setReversed(true);
    list->viewport()->setAutoFillBackground(false);
    list->setStyleSheet(QStringLiteral("background: transparent;"));
    list->setDelegate({[colors](int index, QWidget* parent) { return new Bubble(index, colors, parent); }});
    QList<QString> keys;
    for (int i = 0; i < kMessages; ++i)
      keys.append(QString::number(i));
    list->setKeys(keys);

    const QColor on = Qt::white;
    auto* headerContent = new QWidget;
    auto* hl = new QHBoxLayout(headerContent);
    hl->setContentsMargins(12, 0, 16, 0);
    hl->addWidget(new lk::LkIcon(QStringLiteral("back"), 22, on));
    auto* title = new QLabel(QStringLiteral("Anna Maria Smith"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: 700;"));
    hl->addWidget(title, 1);
    hl->addWidget(new lk::LkIcon(QStringLiteral("video"), 22, on));
    hl->addWidget(new lk::LkIcon(QStringLiteral("calls"), 22, on));
    header = new lk::Glass(headerContent, {lk::Radii(18)}, &window);
    header->setGeometry(12, 10, kWidth - 24, 54);

    auto* composerContent = new QWidget;
    auto* cl = new QHBoxLayout(composerContent);
    cl->setContentsMargins(14, 0, 14, 0);
    cl->addWidget(new lk::LkIcon(QStringLiteral("attach"), 22, on));
    cl->addStretch(1);
    cl->addWidget(new lk::LkIcon(QStringLiteral("mic"), 22, on));
    composer = lk::Glass::capsule(composerContent, 48, {}, &window);
    composer->setGeometry(12, kHeight - 12 - 48, kWidth - 24, 48);

    window.show();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
    window.repaint();
  }

  void scroll() {
    double next = list->offset() + kStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
  }

  lk::ThemeController controller;
  QWidget window;
  lk::VirtualList* list;
  lk::Glass* header;
  lk::Glass* composer;
};

void frames(benchmark::State& state, bool blur, bool moving) {
  Scene scene(blur);
  const int before = scene.header->captures() + scene.composer->captures();
  for (auto _ : state) {
    if (moving) {
      scene.scroll();
      scene.window.repaint();
    } else {
      scene.header->repaint();
      scene.composer->repaint();
    }
  }
  state.counters["blurs/frame"] =
      double(scene.header->captures() + scene.composer->captures() - before) / double(state.iterations());
}

void BM_ScrollFramePlain(benchmark::State& s) {
  frames(s, false, true);
}
void BM_ScrollFrameBlurred(benchmark::State& s) {
  frames(s, true, true);
}
void BM_StillPanelsBlurred(benchmark::State& s) {
  frames(s, true, false);
}

// One plain, one blurred and one still frame a round, each timed; the
// medians go out as counters.
void BM_FramesInTurn(benchmark::State& state) {
  Scene plain(false);
  Scene blurred(true);
  Scene still(true);
  std::vector<double> times[3];
  auto timed = [&times](int i, auto&& frame) {
    const auto start = std::chrono::steady_clock::now();
    frame();
    times[i].push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (auto _ : state) {
    timed(0, [&] {
      plain.scroll();
      plain.window.repaint();
    });
    timed(1, [&] {
      blurred.scroll();
      blurred.window.repaint();
    });
    timed(2, [&] {
      still.header->repaint();
      still.composer->repaint();
    });
  }
  const char* const names[] = {"plain_ms", "blurred_ms", "still_ms"};
  for (int i = 0; i < 3; ++i) {
    std::vector<double>& t = times[i];
    std::nth_element(t.begin(), t.begin() + std::ptrdiff_t(t.size() / 2), t.end());
    state.counters[names[i]] = t[t.size() / 2];
  }
}

// The blur alone, on the backdrop of a header (its box and the blur's reach).
void BM_BlurHeaderBackdrop(benchmark::State& state) {
  QImage img(kWidth - 24 + 132, 54 + 132, QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor(40, 60, 200));
  for (auto _ : state)
    benchmark::DoNotOptimize(lk::blur::gaussian(img, lk::glass::kBlurSigma));
}

}  // namespace

BENCHMARK(BM_BlurHeaderBackdrop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollFramePlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScrollFrameBlurred)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StillPanelsBlurred)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FramesInTurn)->Unit(benchmark::kMillisecond)->MinTime(3.0);

namespace {

// The ratios to the plain frame, from each frame's median (or only) time.
class GlassReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

  void ratios() const {
    inTurn();
    if (!has("BM_ScrollFramePlain")) return;
    const double wall = wallSeconds("BM_ScrollFramePlain");
    const double cpu = cpuSeconds("BM_ScrollFramePlain");
    std::printf("\n== ratios to the plain frame (%.2f ms wall, %.2f ms CPU), this run\n", wall * 1e3,
                cpu * 1e3);
    const std::pair<const char*, const char*> rows[] = {
        {"BM_ScrollFrameBlurred", "blurred frame (target <= 1.3)"},
        {"BM_StillPanelsBlurred", "still frame   (target <= 0.3)"},
    };
    for (const auto& [name, label] : rows) {
      if (!has(name)) continue;
      std::printf("%s: %.2f wall, %.2f CPU\n", label, wallSeconds(name) / wall, cpuSeconds(name) / cpu);
    }
  }

 protected:
  std::string key(const Run& run) const override { return run.run_name.function_name; }

 private:
  void inTurn() const {
    if (!has("BM_FramesInTurn")) return;
    const double plain = counter("BM_FramesInTurn.plain_ms");
    std::printf("\n== in turn: ratios of median frames to the plain one (%.2f ms wall), this run\n", plain);
    std::printf("blurred frame (target <= 1.3): %.2f\n", counter("BM_FramesInTurn.blurred_ms") / plain);
    std::printf("still frame   (target <= 0.3): %.2f\n", counter("BM_FramesInTurn.still_ms") / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GlassReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
