#include "base/clock.h"

#include <QDateTime>
#include <QHash>
#include <QTimer>

#include <coroutine>

namespace lk {

namespace {

// Ids are unique across clocks: a timer armed on one clock never cancels a
// timer of another that replaced it (tests install a fresh clock per case).
Clock::TimerId nextTimerId() {
  static Clock::TimerId next = 1;
  return next++;
}

class SystemClock : public Clock {
 public:
  qint64 now() const override { return QDateTime::currentMSecsSinceEpoch(); }

  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override {
    const TimerId id = nextTimerId();
    auto* t = new QTimer();
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    _timers.insert(id, t);
    QObject::connect(t, &QTimer::timeout, context ? context : t, [this, id, t, fn = std::move(fn)] {
      _timers.remove(id);
      t->deleteLater();
      fn();
    });
    if (context) {
      QObject::connect(context, &QObject::destroyed, t, [this, id, t] {
        _timers.remove(id);
        t->deleteLater();
      });
    }
    t->start(int(std::max<qint64>(0, ms)));
    return id;
  }

  void cancel(TimerId id) override {
    if (auto* t = _timers.take(id)) {
      t->stop();
      t->deleteLater();
    }
  }

 private:
  QHash<TimerId, QTimer*> _timers;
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
