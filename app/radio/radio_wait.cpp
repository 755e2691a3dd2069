/*
 * Lets one coroutine sleep until other code delivers a result or a frame. The sleeper leaves its
 * handle in a shared state; complete, fail, push, end or the timer takes the handle out and
 * resumes it inside its own call. The handle is taken out before resuming because the resumed code
 * may wait again at once. A state has room for one handle, so a second waiter would overwrite the
 * first.
 */
#include "radio/radio_wait.h"

#include <utility>

namespace lk {

// --- Completion ----------------------------------------------------------------------

struct Completion::State {
  bool done = false;
  bool timedOut = false;
  qint64 value = 0;
  std::exception_ptr error;
  std::coroutine_handle<> waiter;
  Clock::TimerId timer = 0;

  void wake() {
    if (timer) clock::current().cancel(timer);
    timer = 0;
    if (const auto h = std::exchange(waiter, {})) h.resume();
  }
};

namespace {

// The awaiter stays trivial: GCC 12 may destroy awaiter temporaries twice.
template <typename S>
struct Wake {
  S* s;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
  void await_resume() const noexcept {}
};

// A frame destroyed while waiting must not be resumed later: a local of the
// waiting coroutine unhooks it.
template <typename S>
struct Unhook {
  S* s;
  ~Unhook() { s->waiter = {}; }
};

}  // namespace

Completion::Completion() : _s(std::make_shared<State>()) {}

void Completion::complete(qint64 value) const {
  if (_s->done) return;
  _s->done = true;
  _s->value = value;
  // The resumed coroutine may drop the last Completion, so this copy keeps the state alive until
  // wake returns.
  const auto keep = _s;
  keep->wake();
}

void Completion::fail(std::exception_ptr error) const {
  if (_s->done) return;
  _s->done = true;
  _s->error = std::move(error);
  const auto keep = _s;
  keep->wake();
}

bool Completion::done() const {
  return _s->done;
}

QCoro::Task<std::optional<qint64>> Completion::wait(qint64 ms) const {
  const std::shared_ptr<State> s = _s;
  const Unhook<State> unhook{s.get()};
  if (!s->done) {
    if (ms > 0) {
      // The timer holds a weak pointer, so a pending time-out does not keep an abandoned state
      // alive.
      s->timer = clock::current().schedule(ms, nullptr, [weak = std::weak_ptr<State>(s)] {
        const auto held = weak.lock();
        if (!held || held->done) return;
        held->timer = 0;
        held->timedOut = true;
        if (const auto h = std::exchange(held->waiter, {})) h.resume();
      });
    }
    co_await Wake<State>{s.get()};
  }
  if (s->error) std::rethrow_exception(s->error);
  // A time-out leaves done false, so the completion stays usable: after wait(3000) gives none, a
  // later complete(5) makes the next wait return 5.
  if (!s->done) co_return std::nullopt;
  co_return s->value;
}

// --- FrameStream ---------------------------------------------------------------------

struct FrameStream::State {
  QList<QByteArray> queue;
  bool ended = false;
  std::coroutine_handle<> waiter;
};

FrameStream::FrameStream() : _s(std::make_shared<State>()) {}

FrameStream::~FrameStream() {
  end();
}

void FrameStream::push(QByteArray frame) {
  if (_s->ended) return;
  _s->queue.append(std::move(frame));
  const auto keep = _s;
  if (const auto h = std::exchange(keep->waiter, {})) h.resume();
}

void FrameStream::end() {
  if (_s->ended) return;
  _s->ended = true;
  const auto keep = _s;
  if (const auto h = std::exchange(keep->waiter, {})) h.resume();
}

bool FrameStream::ended() const {
  return _s->ended;
}

namespace {

QCoro::AsyncGenerator<QByteArray> frames(std::shared_ptr<FrameStream::State> s);

}  // namespace

QCoro::AsyncGenerator<QByteArray> FrameStream::stream() const {
  return frames(_s);
}

namespace {

QCoro::AsyncGenerator<QByteArray> frames(std::shared_ptr<FrameStream::State> s) {
  const Unhook<FrameStream::State> unhook{s.get()};
  for (;;) {
    while (s->queue.isEmpty() && !s->ended)
      co_await Wake<FrameStream::State>{s.get()};
    // The end counts once the queue is empty: with two frames queued when end() is called, the
    // reader still gets both before the stream finishes.
    if (s->queue.isEmpty()) co_return;
    QByteArray frame = s->queue.takeFirst();
    co_yield frame;
  }
}

}  // namespace

}  // namespace lk
