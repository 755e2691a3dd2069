/*
 * Drives a QCoro task into a shared record: the value or the error is stored first and done is set
 * last, so a test waits for done and then reads the rest.
 */
#pragma once
// A task started now whose end a test awaits while it moves the clock.

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace lk::test {

template <typename T>
struct Started {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <>
struct Started<void> {
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
std::shared_ptr<Started<T>> start(QCoro::Task<T> task) {
  auto state = std::make_shared<Started<T>>();
  // Task and state are parameters, not captures: the closure is gone before a suspended coroutine
  // resumes.
  [](QCoro::Task<T> t, std::shared_ptr<Started<T>> s) -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
      } else {
        s->value = co_await std::move(t);
      }
    } catch (...) {
      s->error = std::current_exception();
    }
    s->done = true;
  }(std::move(task), state);
  return state;
}

}  // namespace lk::test
