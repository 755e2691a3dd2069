#include "base/clock.h"

#include <QDateTime>
#include <QHash>
#include <QTimerEvent>

#include <coroutine>

namespace lk {

namespace {

// Ids are unique across clocks: a timer armed on one clock never cancels a
// timer of another that replaced it (tests install a fresh clock per case).
Clock::TimerId nextTimerId() {
  static Clock::TimerId next = 1;
  return next++;
}

// Timers of the real clock: plain timer ids on one object per thread, so that
// starting, stopping and restarting one allocates nothing and posts nothing
// (a QTimer per start was deleted through the event queue, one wake-up each).
class SystemClock : public Clock {
 public:
  qint64 now() const override { return QDateTime::currentMSecsSinceEpoch(); }

  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override {
    Host& host = hostHere();
    const TimerId id = nextTimerId();
    const int timer = host.startTimer(std::chrono::milliseconds(std::max<qint64>(0, ms)), Qt::PreciseTimer);
    if (timer == 0) return id;
    Entry& entry = host.entries[timer];
    entry.id = id;
    entry.fn = std::move(fn);
    if (context) {
      entry.context = context;
      entry.hadContext = true;
      entry.gone = QObject::connect(context, &QObject::destroyed, &host, [host = &host, timer] { host->drop(timer); });
    }
    host.byId.insert(id, timer);
    return id;
  }

  void cancel(TimerId id) override {
    Host& host = hostHere();
    const auto it = host.byId.constFind(id);
    if (it != host.byId.constEnd()) host.drop(*it);
  }

 private:
  struct Entry {
    TimerId id = 0;
    QPointer<QObject> context;
    bool hadContext = false;
    QMetaObject::Connection gone;
    std::function<void()> fn;
  };

  struct Host : QObject {
    QHash<int, Entry> entries;  // by Qt timer id
    QHash<TimerId, int> byId;

    // Stops the timer and forgets it; returns its callback.
    std::function<void()> drop(int timer) {
      const auto it = entries.find(timer);
      if (it == entries.end()) return {};
      killTimer(timer);
      Entry entry = std::move(*it);
      entries.erase(it);
      byId.remove(entry.id);
      QObject::disconnect(entry.gone);
      if (entry.hadContext && !entry.context) return {};
      return std::move(entry.fn);
    }

    void timerEvent(QTimerEvent* event) override {
      // Taken out first: the callback may start or stop timers, this one's id included.
      const std::function<void()> fn = drop(event->timerId());
      if (fn) fn();
    }
  };

  // Timers belong to the thread that starts them, as a QTimer would. Left at
  // exit with what is still due, as a QTimer without a parent was.
  static Host& hostHere() {
    static thread_local Host* host = new Host;
    return *host;
  }
};

SystemClock& systemClock() {
  static SystemClock c;
  return c;
}

Clock* installed = nullptr;

}  // namespace

ManualClock::ManualClock(qint64 startMs) : _now(startMs) {}

Clock::TimerId ManualClock::schedule(qint64 ms, QObject* context, std::function<void()> fn) {
  const TimerId id = nextTimerId();
  _due.emplace(std::pair{_now + std::max<qint64>(0, ms), id},
               Entry{QPointer<QObject>(context), context != nullptr, std::move(fn)});
  return id;
}

void ManualClock::cancel(TimerId id) {
  for (auto it = _due.begin(); it != _due.end(); ++it) {
    if (it->first.second == id) {
      _due.erase(it);
      return;
    }
  }
}

void ManualClock::advance(qint64 ms) {
  const qint64 target = _now + std::max<qint64>(0, ms);
  while (!_due.empty() && _due.begin()->first.first <= target) {
    auto node = _due.extract(_due.begin());
    _now = std::max(_now, node.key().first);
    Entry& e = node.mapped();
    if (e.hadContext && !e.context) continue;
    e.fn();
  }
  _now = target;
}

namespace clock {

Clock& current() {
  return installed ? *installed : systemClock();
}

void install(Clock* clock) {
  installed = clock;
}

namespace {

// Resumes the awaiting coroutine straight from the clock's callback.
struct SleepAwaiter {
  qint64 ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    current().schedule(ms, nullptr, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<> sleep(std::chrono::milliseconds ms) {
  co_await SleepAwaiter{qint64(ms.count())};
}

}  // namespace clock

void Timer::start(std::chrono::milliseconds interval) {
  stop();
  _interval = interval.count();
  arm();
}

void Timer::arm() {
  _id = clock::current().schedule(_interval, this, [this] {
    _id = 0;
    if (!_single) arm();
    Q_EMIT timeout();
  });
}

void Timer::stop() {
  if (_id) {
    clock::current().cancel(_id);
    _id = 0;
  }
}

void Timer::singleShot(std::chrono::milliseconds ms, QObject* context, std::function<void()> fn) {
  clock::current().schedule(ms.count(), context, std::move(fn));
}

}  // namespace lk
