#pragma once
// Helpers for tests that drive coroutines and the Qt event loop.

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace lk::test {

using namespace std::chrono_literals;

// The ids of a list of models, in order.
template <typename List>
QList<qint64> idsOf(const List& list) {
  QList<qint64> out;
  out.reserve(list.size());
  for (const auto& item : list)
    out.append(item.id);
  return out;
}

class TaskTimedOut : public std::runtime_error {
 public:
  TaskTimedOut() : std::runtime_error("task did not finish in time") {}
};

// The one limit of every wait in the suite: a condition that holds on a quiet
// machine holds well within it on one ten times slower.
inline constexpr std::chrono::milliseconds kWaitLimit = 30s;

namespace detail {

struct RunState {
  bool done = false;
  std::exception_ptr error;
  QEventLoop loop;
};

void spin(RunState& state, std::chrono::milliseconds timeout);

}  // namespace detail

// Runs a task to completion on a local event loop; rethrows what it threw.
template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds timeout = kWaitLimit) {
  auto state = std::make_shared<detail::RunState>();
  auto result = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<detail::RunState> s,
     std::shared_ptr<std::optional<T>> r) -> QCoro::Task<> {
    try {
      r->emplace(co_await std::move(t));
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
    s->loop.quit();
  }(std::move(task), state, result);
  detail::spin(*state, timeout);
  return std::move(**result);
}

void run(QCoro::Task<> task, std::chrono::milliseconds timeout = kWaitLimit);

// Processes events until pred() holds or the time runs out; returns pred().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitLimit);

// Processes pending events for a short while.
void processEvents(std::chrono::milliseconds forAtMost = 0ms);

// Turns the event loop, without waiting, until `quietTurns` turns in a row
// leave counter() as it was (at most `turns` turns); whether they did.
bool fallsQuiet(const std::function<int()>& counter, int quietTurns = 5, int turns = 200);

}  // namespace lk::test
