/*
 * Drives the Qt event loop from plain synchronous test code. run() wraps a task in a coroutine
 * that records its outcome in a shared RunState and quits that state's loop, while spin() turns
 * the loop until then or until a guard timer fires. The remaining helpers turn the application's
 * own loop until a condition, a quiet counter or a deadline ends them.
 */
#include "common/test_support.h"

#include <QElapsedTimer>

namespace lk::test {

namespace detail {

void spin(RunState& state, std::chrono::milliseconds timeout) {
  // A task that finished without suspending has already called quit() on a loop not yet running,
  // so exec() would then sit out the whole timeout.
  if (!state.done) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &state.loop, &QEventLoop::quit);
    guard.start(timeout);
    state.loop.exec();
  }
  if (!state.done) throw TaskTimedOut();
  if (state.error) std::rethrow_exception(state.error);
}

}  // namespace detail

void run(QCoro::Task<> task, std::chrono::milliseconds timeout) {
  // The state is shared because a task that times out may resume after run() has thrown, and it
  // still writes here.
  auto state = std::make_shared<detail::RunState>();
  [](QCoro::Task<> t, std::shared_ptr<detail::RunState> s) -> QCoro::Task<> {
    try {
      co_await std::move(t);
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
    s->loop.quit();
  }(std::move(task), state);
  detail::spin(*state, timeout);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() >= timeout.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

bool fallsQuiet(const std::function<int()>& counter, int quietTurns, int turns) {
  int quiet = 0;
  for (int turn = 0; turn < turns && quiet < quietTurns; ++turn) {
    const int before = counter();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    quiet = counter() == before ? quiet + 1 : 0;
  }
  return quiet == quietTurns;
}

void processEvents(std::chrono::milliseconds forAtMost) {
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  } while (t.elapsed() < forAtMost.count());
}

}  // namespace lk::test
