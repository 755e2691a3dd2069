#pragma once
// A result that one side completes and any number of coroutines await. The
// waiters resume from the event loop, never inside complete(), so the code
// that completes (often an input handler of a view that is going away) has
// returned before they run.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lk {

template <typename T>
class Completer {
  struct State {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
  };

 public:
  Completer() : _state(std::make_shared<State>()) {}

  bool isCompleted() const { return _state->value.has_value(); }
  // The value once completed, else nullptr.
  const T* peek() const { return _state->value ? &*_state->value : nullptr; }

  // The first completion wins; later ones are ignored.
  void complete(T value) const {
    if (_state->value) return;
    _state->value.emplace(std::move(value));
    auto waiters = std::exchange(_state->waiters, {});
    for (auto h : waiters) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    T await_resume() const { return *state->value; }
  };

  // co_await completer.wait() gives a copy of the value.
  Awaiter wait() const { return Awaiter{_state}; }
  Awaiter operator co_await() const { return wait(); }

 private:
  std::shared_ptr<State> _state;
};

}  // namespace lk
