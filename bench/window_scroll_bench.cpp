// Scrolling in the app's real window at 1180 × 780 (the shell's main window
// with the home screen, signed in, offscreen): a 10,000-message chat of mixed
// bubbles and the chat list at 10,000 chats, each scrolled 3 px a frame and
// repainted through the window's backing store, next to a plain QListView of
// the same rows at the same size (and, for the chat, one without the scroll
// bar, as the chat shows none). Rounds alternate the order of the drivers,
// so a change of the machine's speed reaches them alike, and each driver
// starts once the one before has settled (its kept blurs blurred anew);
// each frame is timed from the scroll to the end of its paint, with
// whatever else the event loop ran in it (timers, other windows' paints),
// and the UI thread's own CPU time and waits are counted beside. Prints the
// median, p95 and p99 of every driver, the ratios to its list view (the
// median of the rounds' own ratios, with their range) and one AIM line per
// aim. LK_SCROLL_ROUNDS and LK_SCROLL_FRAMES set the rounds (12) and the
// frames a round (120); LK_SCROLL_ONLY=N runs driver N (0-4) alone, for a
// profile; LK_SCROLL_SHOT=prefix saves the window after 60 steps of both
// lists in the dark and the light theme (prefix-dark.png, prefix-light.png)
// and ends, for comparing the look of two builds (with LK_SCROLL_AGAINST=
// another build's prefix, it prints the worst difference to its shots,
// animated emoji left out); LK_SCROLL_LOOK=1 scrolls
// the chat frame by frame in both themes, grabs each frame as it is shown
// and again once the edges' kept blurs have settled to what lies below, and
// prints the worst difference between the two. LK_SCROLL_TRACE=1 also
// times every event by its receiver's class and type (own time, the events
// it sent inside left out) and prints, for each driver, what its slowest
// frames spent beyond what its median frames did.

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app_host.h"
#include "bench_messages.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "conversation/message_list.h"
#include "core/api.h"
#include "core/state.h"
#include "home/chats_section.h"
#include "home/home.h"
#include "kit/glass.h"
#include "kit/virtual_list.h"
#include "main_window.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kMessages = 10'000;
constexpr int kChats = 10'000;
constexpr qint64 kLongChat = 1;
constexpr double kStep = 3;
constexpr double kAimP99Ms = 8;
constexpr double kAimRatio = 2;
constexpr int kWarmFrames = 30;

QString rowText(const lk::Message& m) {
  if (m.kind == QStringLiteral("file")) return m.file ? m.file->name : QString();
  if (m.kind == QStringLiteral("location")) return QStringLiteral("Location");
  return m.text;
}

void processEvents() {
  QApplication::processEvents();
  QApplication::sendPostedEvents();
  QApplication::processEvents();
}

// Times each event by its receiver's class and type while tracing: the own
// time of a handler, without the events sent from inside it.
class TracingApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool tracing = false;
  std::map<std::string, double> spent;  // ms, this frame
  std::map<std::string, double> counts;  // events, this frame

  bool notify(QObject* receiver, QEvent* event) override {
    // Other threads' events are left out.
    if (!tracing || QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
    // Named first: a deferred delete ends the receiver.
    std::string key = receiver->metaObject()->className();
    // A plain widget by its name or its parent's class.
    if (key == "QWidget") {
      key += '/';
      key += receiver->objectName().isEmpty() && receiver->parent()
                 ? receiver->parent()->metaObject()->className()
                 : qPrintable(receiver->objectName());
    }
    key += ' ';
    key += std::to_string(int(event->type()));
    QElapsedTimer timer;
    timer.start();
    _inner.push_back(0);
    const bool done = QApplication::notify(receiver, event);
    const qint64 total = timer.nsecsElapsed();
    const qint64 own = total - _inner.back();
    _inner.pop_back();
    if (!_inner.empty()) _inner.back() += total;
    spent[key] += double(own) / 1e6;
    counts[key] += 1;
    return done;
  }

 private:
  std::vector<qint64> _inner;
};

TracingApp* tracer() { return static_cast<TracingApp*>(qApp); }

// Counts a widget's paints.
struct Paints : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

// One scrolled view: a step and the widget whose paint ends a frame.
struct Driver {
  std::string name;
  std::function<void()> step;
  QWidget* painted = nullptr;
  std::vector<double> frames;  // ms
  std::vector<double> cpu;     // ms of the UI thread's CPU a frame
  std::vector<double> waits;   // the UI thread's voluntary switches a frame (waits for workers, I/O)
  std::vector<double> preempted;  // its involuntary ones (another process took the core)
  std::vector<double> faults;     // its minor page faults a frame
  std::vector<double> systemMs;   // its CPU time in the kernel a frame
  std::vector<double> roundMedians;
  int unpainted = 0;
  std::vector<std::map<std::string, double>> traces;  // one a frame while tracing
  std::vector<std::map<std::string, double>> traceCounts;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const size_t rank = std::max<size_t>(1, size_t(std::ceil(q * double(v.size()))));
  return v[std::min(rank, v.size()) - 1];
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Switches {
  long waits = 0, preempted = 0;
  long faults = 0;     // minor page faults: fresh memory touched
  double systemMs = 0;  // CPU time in the kernel
};

Switches switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {u.ru_nvcsw, u.ru_nivcsw, u.ru_minflt, double(u.ru_stime.tv_sec) * 1e3 + double(u.ru_stime.tv_usec) / 1e3};
}

void runFrames(Driver& d, int frames, bool keep) {
  Paints paints;
  d.painted->installEventFilter(&paints);
  std::vector<double> round;
  round.reserve(size_t(frames));
  QElapsedTimer timer;
  for (int i = 0; i < frames; ++i) {
    paints.count = 0;
    tracer()->spent.clear();
    tracer()->counts.clear();
    const double cpu0 = threadCpuMs();
    const Switches s0 = switches();
    timer.start();
    d.step();
    processEvents();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (keep) {
      d.cpu.push_back(threadCpuMs() - cpu0);
      const Switches s1 = switches();
      d.waits.push_back(double(s1.waits - s0.waits));
      d.preempted.push_back(double(s1.preempted - s0.preempted));
      d.faults.push_back(double(s1.faults - s0.faults));
      d.systemMs.push_back(s1.systemMs - s0.systemMs);
    }
    if (paints.count == 0) ++d.unpainted;
    round.push_back(ms);
    if (keep && tracer()->tracing) {
      auto& spent = tracer()->spent;
      // What ran outside any event: the step and the loop itself.
      double inEvents = 0;
      for (const auto& [key, t] : spent)
        inEvents += t;
      spent["(outside events)"] = ms - inEvents;
      d.traces.push_back(std::move(spent));
      d.traceCounts.push_back(std::move(tracer()->counts));
    }
  }
  d.painted->removeEventFilter(&paints);
  if (!keep) return;
  d.frames.insert(d.frames.end(), round.begin(), round.end());
  d.roundMedians.push_back(quantile(round, 0.5));
}

// The worst difference of two pictures over an area, in levels of 255, and
// the pixels 8 levels or more off.
struct LookDiff {
  int worst = 0;
  qint64 off = 0, pixels = 0;
};

void compareLook(const QImage& a, const QImage& b, const QRegion& area, LookDiff& diff) {
  for (const QRect& r : area & QRect(QPoint(0, 0), a.size().boundedTo(b.size()))) {
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
      const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
      for (int x = r.left(); x <= r.right(); ++x) {
        const int d = std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                                std::abs(qBlue(pa[x]) - qBlue(pb[x]))});
        diff.worst = std::max(diff.worst, d);
        if (d >= 8) ++diff.off;
        ++diff.pixels;
      }
    }
  }
}

// Scrolls a virtual list down 3 px, back to the top at its end.
std::function<void()> scrollList(lk::VirtualList* list) {
  return [list] {
    double next = list->offset() + kStep;
    if (next > list->maxOffset()) next = 0;
    list->setOffset(next);
  };
}

std::function<void()> scrollListView(QListView* view) {
  return [view] {
    QScrollBar* bar = view->verticalScrollBar();
    const int next = bar->value() + int(kStep);
    bar->setValue(next > bar->maximum() ? 0 : next);
  };
}

// A plain list view of the rows, with a scroll bar where the list it stands
// for shows one.
std::unique_ptr<QListView> plainList(const QStringList& rows, QSize size, bool scrollBar) {
  auto view = std::make_unique<QListView>();
  if (!scrollBar) view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setModel(new QStringListModel(rows, view.get()));
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->setUniformItemSizes(false);
  view->setWordWrap(true);
  view->resize(size);
  view->show();
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TracingApp qapp(argc, argv);
  qapp.tracing = qEnvironmentVariableIntValue("LK_SCROLL_TRACE") > 0;
  const int rounds = std::max(2, qEnvironmentVariableIntValue("LK_SCROLL_ROUNDS") ?: 12);
  const int frames = std::max(10, qEnvironmentVariableIntValue("LK_SCROLL_FRAMES") ?: 120);

  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app = offlineState(dir.path());
  app->api = std::make_shared<lk::Api>(app->account->server, QStringLiteral("token"));
  lk::User other;
  other.id = 2;
  other.displayName = "Anna";
  app->users.insert(2, other);
  QStringList chatRows;
  QStringList messageRows;
  for (int i = 1; i <= kChats; ++i) {
    lk::Chat c;
    c.id = i;
    c.type = i % 10 == 0 ? "group" : "private";
    c.title =
        i == kLongChat ? other.displayName : QStringLiteral("Chat number %1 with a longer title").arg(i);
    if (i == kLongChat) c.peer = other;
    c.unread = i % 3 == 0 ? i % 17 : 0;
    c.muted = i % 11 == 0;
    lk::Message m = bench::lastMessage(i);
    if (i == kLongChat) {
      QList<lk::Message> list;
      list.reserve(kMessages);
      for (int k = 0; k < kMessages; ++k) {
        list.append(bench::messageAt(i, k, kMessages));
        messageRows.append(rowText(list.last()));
      }
      c.peerRead = kMessages / 2;
      m = list.last();
      app->messages.insert(i, list);
    }
    c.lastMessage = m;
    app->chats.append(c);
    chatRows.append(c.title + QLatin1Char('\n') + m.text);
  }
  app->chatsLoaded = true;
  app->loaded = true;

  lk::shell::MainWindow window;
  lk::shell::hostApp(window, app.get());
  window.resize(kWidth, kHeight);
  window.show();
  for (int i = 0; i < 20 && !window.findChild<lk::HomeScreen*>(); ++i)
    processEvents();
  app->openChat(kLongChat);
  lk::ChatView* chat = nullptr;
  for (int i = 0; i < 200 && !(chat = window.findChild<lk::ChatView*>()); ++i)
    processEvents();
  lk::ChatsSection* section = window.findChild<lk::ChatsSection*>();
  if (!chat || !section) {
    std::fprintf(stderr, "the home screen did not show the chat and the chat list\n");
    return 1;
  }
  for (int i = 0; i < 20; ++i)
    processEvents();
  lk::VirtualList* messages = chat->list();
  lk::VirtualList* chats = section->list();

  const auto shown = [](const lk::VirtualList* list) {
    return list->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
  };
  // The list views the aims name have their scroll bar, as a plain one does.
  // The chat shows none: the list view without it scrolls by moving its
  // pixels and paints the rows coming in alone, and is reported beside.
  const auto listView = plainList(messageRows, messages->size(), true);
  const auto chatListView = plainList(chatRows, chats->size(), true);
  const auto bareListView = plainList(messageRows, messages->size(), shown(messages));
  processEvents();

  std::vector<Driver> drivers(5);
  drivers[0] = {"chat, 10,000 messages", scrollList(messages), messages->viewport()};
  drivers[1] = {"QListView, its rows", scrollListView(listView.get()), listView->viewport()};
  drivers[2] = {"chat list, 10,000 chats", scrollList(chats), chats->viewport()};
  drivers[3] = {"QListView, the chats' rows", scrollListView(chatListView.get()), chatListView->viewport()};
  drivers[4] = {"QListView, its rows, bare", scrollListView(bareListView.get()), bareListView->viewport()};
  // The theme switched, and its blend let finish.
  const auto setTheme = [&](lk::ThemeMode mode) {
    lk::InterfaceChange change;
    change.theme = mode;
    QCoro::waitFor(app->setPrefs(change));
    QElapsedTimer blend;
    blend.start();
    while (blend.elapsed() < 600)
      processEvents();
  };
  if (const QString prefix = qEnvironmentVariable("LK_SCROLL_SHOT"); !prefix.isEmpty()) {
    for (const lk::ThemeMode mode : {lk::ThemeMode::dark, lk::ThemeMode::light}) {
      setTheme(mode);
      messages->setOffset(600);
      chats->setOffset(900);
      processEvents();
      for (int i = 0; i < 60; ++i) {
        drivers[0].step();
        drivers[2].step();
        processEvents();
      }
      const char* suffix = mode == lk::ThemeMode::dark ? "-dark.png" : "-light.png";
      const QImage shot = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
      shot.save(prefix + QLatin1String(suffix));
      // Against another build's shot of the same frame, animated emoji left out.
      const QString against = qEnvironmentVariable("LK_SCROLL_AGAINST");
      if (against.isEmpty()) continue;
      const QImage other = QImage(against + QLatin1String(suffix)).convertToFormat(QImage::Format_RGB32);
      if (other.size() != shot.size()) {
        std::printf("look %s: no shot of the same size at %s\n", suffix + 1, qPrintable(against));
        continue;
      }
      QRegion area(shot.rect());
      for (const QWidget* w : window.findChildren<QWidget*>()) {
        if (w->isVisible() && std::strcmp(w->metaObject()->className(), "lk::LiveEmoji") == 0)
          area -= QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
      }
      LookDiff diff;
      compareLook(shot, other, area, diff);
      std::printf("look %s against %s: worst %d levels of 255, %lld of %lld pixels 8 levels or more off\n",
                  suffix + 1, qPrintable(against), diff.worst, diff.off, diff.pixels);
    }
    return 0;
  }
  if (qEnvironmentVariableIntValue("LK_SCROLL_LOOK") > 0) {
    const auto edges = chat->findChildren<lk::EdgeBlur*>();
    // The edges and every glass panel that may keep its blur across a step.
    const auto drifting = [&] {
      const auto views = chat->findChildren<lk::Backdrop*>();
      return std::any_of(views.begin(), views.end(), [](const lk::Backdrop* b) { return b->drift() != 0; });
    };
    // Of the edges with the panels over them, and of the jump-down button.
    LookDiff edgeDiff, jumpDiff;
    int drifted = 0;
    for (const lk::ThemeMode mode : {lk::ThemeMode::dark, lk::ThemeMode::light}) {
      setTheme(mode);
      const auto settled = [&] {
        QElapsedTimer settle;
        settle.start();
        // The edges and the panels blur what lies below anew once still.
        while (settle.elapsed() < 5000 && drifting())
          processEvents();
        for (int k = 0; k < 5; ++k)
          processEvents();
        // The jump-down button's fade at its end.
        const auto* jump = chat->findChild<QWidget*>(QStringLiteral("jumpDown"));
        const auto jumpShot = [&] {
          return jump && jump->isVisible()
                     ? window.screen()->grabWindow(window.winId()).toImage().copy(
                           QRect(jump->mapTo(&window, QPoint(0, 0)), jump->size()))
                     : QImage();
        };
        for (QImage last = jumpShot(), now; settle.elapsed() < 5000; last = now) {
          for (int k = 0; k < 5; ++k)
            processEvents();
          now = jumpShot();
          if (now == last) break;
        }
      };
      // Each number of steps since the last blur, from several places in the chat.
      for (const double start : {600.0, 1900.0, 3300.0, 5200.0}) {
        for (int steps = 1; steps <= int(lk::EdgeBlur::kDrift / kStep) + 1; ++steps) {
          messages->setOffset(start);
          processEvents();
          settled();
          // The button is compared only where it stood, faded in, all along.
          const auto* jump = chat->findChild<QWidget*>(QStringLiteral("jumpDown"));
          bool jumpStood = jump && jump->isVisible();
          for (int i = 0; i < steps; ++i) {
            drivers[0].step();
            processEvents();
          }
          const QImage shown = window.screen()->grabWindow(window.winId()).toImage();
          jumpStood = jumpStood && jump->isVisible();
          if (drifting()) ++drifted;
          settled();
          const QImage exact = window.screen()->grabWindow(window.winId()).toImage();
          // The edges and the panels over them; the day chip and the jump-down button
          // (with its shadow) come and go with the scroll and are left out, the
          // button compared on its own.
          constexpr int kAround = lk::GlassShadow::kMargin + 2;
          QRegion area;
          for (const lk::EdgeBlur* e : edges)
            area += QRect(e->mapTo(&window, QPoint(0, 0)), e->size());
          QRegion jumpArea;
          if (jumpStood && jump->isVisible()) jumpArea = QRect(jump->mapTo(&window, QPoint(0, 0)), jump->size());
          for (const char* name : {"stickyDay", "jumpDown", "jumpBadge"}) {
            if (const auto* w = chat->findChild<QWidget*>(QString::fromLatin1(name))) {
              const QRect box(w->mapTo(&window, QPoint(0, 0)), w->size());
              area -= box.adjusted(-kAround, -kAround, kAround, kAround);
              // The badge over the button is left out; the chip with its shadow.
              if (std::strcmp(name, "jumpBadge") == 0) jumpArea -= box;
              if (std::strcmp(name, "stickyDay") == 0)
                jumpArea -= box.adjusted(-kAround, -kAround, kAround, kAround);
            }
          }
          // Animated emoji show another frame by then.
          for (const QWidget* w : chat->findChildren<QWidget*>()) {
            if (w->isVisible() && std::strcmp(w->metaObject()->className(), "lk::LiveEmoji") == 0) {
              area -= QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
              jumpArea -= QRect(w->mapTo(&window, QPoint(0, 0)), w->size());
            }
          }
          compareLook(shown, exact, area, edgeDiff);
          compareLook(shown, exact, jumpArea, jumpDiff);
        }
      }
    }
    std::printf(
        "look: %d frames drawn with a kept blur; the edges and the panels over them: worst %d levels of "
        "255 against the blur of what lies below, %lld of %lld pixels 8 levels or more off; the jump-down "
        "button: worst %d, %lld of %lld pixels\n",
        drifted, edgeDiff.worst, edgeDiff.off, edgeDiff.pixels, jumpDiff.worst, jumpDiff.off,
        jumpDiff.pixels);
    return 0;
  }
  if (const QByteArray only = qgetenv("LK_SCROLL_ONLY"); !only.isEmpty()) {
    Driver& d = drivers[size_t(std::clamp(only.toInt(), 0, int(drivers.size()) - 1))];
    const auto backdrops = window.findChildren<lk::Backdrop*>();
    std::vector<int> before;
    for (const lk::Backdrop* b : backdrops)
      before.push_back(b->captures());
    runFrames(d, rounds * frames, true);
    // Which backdrops blurred again, and how often a frame.
    for (size_t i = 0; i < size_t(backdrops.size()); ++i) {
      const lk::Backdrop* b = backdrops[qsizetype(i)];
      const int n = b->captures() - before[i];
      if (n == 0) continue;
      const QRect g(b->mapTo(&window, QPoint(0, 0)), b->size());
      std::printf("  %-14s %-12s %4d,%-4d %4dx%-4d blurs/frame %.2f\n", b->metaObject()->className(),
                  qPrintable(b->objectName()), g.x(), g.y(), g.width(), g.height(),
                  double(n) / double(rounds * frames));
    }
    std::printf("%-28s median %6.2f   p95 %6.2f   p99 %6.2f\n", d.name.c_str(), quantile(d.frames, 0.5),
                quantile(d.frames, 0.95), quantile(d.frames, 0.99));
    return 0;
  }
  // Once a list stops, its kept blurs are blurred anew (Backdrop::kSettle
  // later): that belongs to no driver's frames, so it is let run out
  // before the next one starts.
  const auto allBackdrops = window.findChildren<lk::Backdrop*>();
  const auto settle = [&] {
    QElapsedTimer waited;
    waited.start();
    const auto drifting = [&] {
      return std::any_of(allBackdrops.begin(), allBackdrops.end(),
                         [](const lk::Backdrop* b) { return b->drift() != 0; });
    };
    while (waited.elapsed() < 5000 && drifting())
      processEvents();
    processEvents();
  };
  for (Driver& d : drivers) {
    runFrames(d, kWarmFrames, false);
    settle();
  }
  // Each driver in each place of a round as often as the others.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < drivers.size(); ++k) {
      runFrames(drivers[(size_t(r) + k) % drivers.size()], frames, true);
      settle();
    }
  }

  std::printf("window %dx%d, %d rounds of %d frames, %g px a frame (wall ms a frame)\n", kWidth, kHeight,
              rounds, frames, kStep);
  for (const Driver& d : drivers) {
    std::printf("%-28s median %6.2f   p95 %6.2f   p99 %6.2f   max %6.2f%s\n", d.name.c_str(),
                quantile(d.frames, 0.5), quantile(d.frames, 0.95), quantile(d.frames, 0.99),
                quantile(d.frames, 1.0), d.unpainted ? "   (some frames did not paint)" : "");
  }
  // The UI thread's own CPU time: a frame's wall time less its waits (for
  // the CPU on a loaded machine, or for workers).
  for (const Driver& d : drivers) {
    std::printf("%-28s UI thread CPU ms a frame: median %6.2f   p95 %6.2f   p99 %6.2f   max %6.2f\n",
                d.name.c_str(), quantile(d.cpu, 0.5), quantile(d.cpu, 0.95), quantile(d.cpu, 0.99),
                quantile(d.cpu, 1.0));
  }
  // The slowest 1 % of frames against all: how often the UI thread waited
  // (a worker, a lock) or was put off its core.
  for (const Driver& d : drivers) {
    std::vector<size_t> order(d.frames.size());
    for (size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.frames[a] < d.frames[b]; });
    const size_t slow = std::max<size_t>(1, order.size() / 100);
    double waits = 0, preempted = 0, cpu = 0, wall = 0, allWaits = 0, allPreempted = 0;
    for (size_t i = order.size() - slow; i < order.size(); ++i) {
      waits += d.waits[order[i]] / double(slow);
      preempted += d.preempted[order[i]] / double(slow);
      cpu += d.cpu[order[i]] / double(slow);
      wall += d.frames[order[i]] / double(slow);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      allWaits += d.waits[i] / double(order.size());
      allPreempted += d.preempted[i] / double(order.size());
    }
    std::printf("%-28s slowest 1 %%: wall %6.2f ms, UI CPU %6.2f ms, waits %4.1f, preempted %4.1f a frame "
                "(all frames: waits %4.1f, preempted %4.1f; page faults median %.0f, kernel CPU median %.2f ms)\n",
                d.name.c_str(), wall, cpu, waits, preempted, allWaits, allPreempted, quantile(d.faults, 0.5),
                quantile(d.systemMs, 0.5));
  }
  // The slowest 2 % of each driver's frames against its middle ones: the mean
  // time a frame by receiver and event type, largest excess first.
  if (qapp.tracing) {
    for (const Driver& d : drivers) {
      std::vector<size_t> order(d.frames.size());
      for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.frames[a] < d.frames[b]; });
      const size_t n = order.size();
      const size_t slow = std::max<size_t>(1, n / 50);
      std::map<std::string, std::pair<double, double>> by;  // slow, middle
      std::map<std::string, std::pair<double, double>> times;  // events a frame
      double slowMs = 0, midMs = 0;
      for (size_t i = n - slow; i < n; ++i) {
        slowMs += d.frames[order[i]] / double(slow);
        for (const auto& [key, t] : d.traces[order[i]])
          by[key].first += t / double(slow);
        for (const auto& [key, c] : d.traceCounts[order[i]])
          times[key].first += c / double(slow);
      }
      const size_t mid0 = n * 2 / 5, mid1 = n * 3 / 5;
      for (size_t i = mid0; i < mid1; ++i) {
        midMs += d.frames[order[i]] / double(mid1 - mid0);
        for (const auto& [key, t] : d.traces[order[i]])
          by[key].second += t / double(mid1 - mid0);
        for (const auto& [key, c] : d.traceCounts[order[i]])
          times[key].second += c / double(mid1 - mid0);
      }
      std::vector<std::pair<std::string, std::pair<double, double>>> rows(by.begin(), by.end());
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.first - a.second.second > b.second.first - b.second.second;
      });
      double slowEvents = 0, midEvents = 0;
      for (const auto& [key, c] : times) {
        slowEvents += c.first;
        midEvents += c.second;
      }
      std::printf("trace %s: events a frame: slowest %.1f, middle %.1f\n", d.name.c_str(), slowEvents, midEvents);
      std::printf("trace %s: slowest %zu frames %.2f ms, middle frames %.2f ms (receiver event-type: slow / middle ms, events a frame)\n",
                  d.name.c_str(), slow, slowMs, midMs);
      for (size_t i = 0; i < rows.size() && i < 14; ++i) {
        const auto& [slowN, midN] = times[rows[i].first];
        std::printf("  %-44s %7.3f %7.3f   %5.1f %5.1f\n", rows[i].first.c_str(), rows[i].second.first,
                    rows[i].second.second, slowN, midN);
      }
    }
  }
  const auto aims = [&](const Driver& d, const Driver& ref, const char* what) {
    std::vector<double> ratios;
    for (size_t i = 0; i < d.roundMedians.size() && i < ref.roundMedians.size(); ++i)
      ratios.push_back(d.roundMedians[i] / ref.roundMedians[i]);
    const double ratio = quantile(ratios, 0.5);
    const double p99 = quantile(d.frames, 0.99);
    const double p99Ratio = p99 / quantile(ref.frames, 0.99);
    std::printf("%s / its QListView: median %.2fx [rounds %.2f-%.2f], p95 %.2fx, p99 %.2fx\n", what, ratio,
                quantile(ratios, 0.0), quantile(ratios, 1.0),
                quantile(d.frames, 0.95) / quantile(ref.frames, 0.95), p99Ratio);
    std::printf("AIM %s scrolled 3 px a frame, p99: %.2f ms (aim <= %.0f ms) %s\n", what, p99, kAimP99Ms,
                p99 <= kAimP99Ms && !d.unpainted ? "met" : "not met");
    std::printf("AIM %s scrolled 3 px a frame, median / plain QListView: %.2fx (aim <= %.0fx) %s\n", what,
                ratio, kAimRatio, ratio <= kAimRatio && !d.unpainted ? "met" : "not met");
  };
  aims(drivers[0], drivers[1], "chat of 10,000 messages");
  aims(drivers[2], drivers[3], "chat list of 10,000 chats");
  {
    std::vector<double> ratios;
    for (size_t i = 0; i < drivers[0].roundMedians.size() && i < drivers[4].roundMedians.size(); ++i)
      ratios.push_back(drivers[0].roundMedians[i] / drivers[4].roundMedians[i]);
    std::printf("chat of 10,000 messages / its QListView with no scroll bar, as the chat shows none: "
                "median %.2fx [rounds %.2f-%.2f], p99 %.2fx\n",
                quantile(ratios, 0.5), quantile(ratios, 0.0), quantile(ratios, 1.0),
                quantile(drivers[0].frames, 0.99) / quantile(drivers[4].frames, 0.99));
  }
  return 0;
}
