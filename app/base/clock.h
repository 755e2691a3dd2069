#pragma once
// The process clock. Logic code reads the time and starts timers here, never
// through QDateTime or a bare QTimer, so tests can move time by hand.

#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

namespace lk {

class Clock {
 public:
  using TimerId = quint64;
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual qint64 now() const = 0;
  // Calls fn once after ms, unless context dies first or the id is cancelled.
  virtual TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

// A clock that tests advance by hand; callbacks run in due order during advance().
class ManualClock : public Clock {
 public:
  explicit ManualClock(qint64 startMs = 1'700'000'000'000);
  qint64 now() const override { return _now; }
  TimerId schedule(qint64 ms, QObject* context, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  void advance(qint64 ms);
  void advance(std::chrono::milliseconds ms) { advance(qint64(ms.count())); }
  void set(qint64 ms) { _now = ms; }
  int pending() const { return int(_due.size()); }
  // When the last callback pending is due (now when none is).
  qint64 lastDue() const { return _due.empty() ? _now : _due.rbegin()->first.first; }

 private:
  struct Entry {
    QPointer<QObject> context;
    bool hadContext = false;
    std::function<void()> fn;
  };
  qint64 _now;
  std::map<std::pair<qint64, TimerId>, Entry> _due;
};

namespace clock {

Clock& current();
// Installs a replacement clock (nullptr restores the system clock). The caller keeps ownership.
void install(Clock* clock);
inline qint64 now() {
  return current().now();
}
// Resumes after ms on the process clock.
QCoro::Task<> sleep(std::chrono::milliseconds ms);

}  // namespace clock

// A timer on the process clock, single-shot or repeating, with a timeout() signal.
class Timer : public QObject {
  Q_OBJECT
 public:
  explicit Timer(QObject* parent = nullptr) : QObject(parent) {}
  ~Timer() override { stop(); }

  void setSingleShot(bool single) { _single = single; }
  bool isSingleShot() const { return _single; }
  void start(std::chrono::milliseconds interval);
  void start(qint64 ms) { start(std::chrono::milliseconds(ms)); }
  void stop();
  bool isActive() const { return _id != 0; }
  qint64 interval() const { return _interval; }

  // Runs fn once after ms, bound to context's lifetime.
  static void singleShot(std::chrono::milliseconds ms, QObject* context, std::function<void()> fn);

 Q_SIGNALS:
  void timeout();

 private:
  void arm();
  Clock::TimerId _id = 0;
  qint64 _interval = 0;
  bool _single = true;
};

}  // namespace lk
