#pragma once
// Small awaitables the radio links and drivers share: a one-shot completion
// with a time-out on the app clock, and a stream of frames with one reader.
// Both resume their waiter at once, from the call that completes them, and
// stay safe when the object that made them is gone.

#include <QByteArray>
#include <QList>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "base/clock.h"

namespace lk {

// Completed once with a value or a failure; one coroutine waits for it.
// Copies share one state, so a const copy can complete it.
class Completion {
 public:
  Completion();

  // The first of complete() and fail() counts; later calls do nothing.
  void complete(qint64 value = 0) const;
  void fail(std::exception_ptr error) const;
  bool done() const;

  // The value; none when ms (above 0) passed first; rethrows a failure.
  QCoro::Task<std::optional<qint64>> wait(qint64 ms = 0) const;

  bool operator==(const Completion& other) const { return _s == other._s; }

 private:
  struct State;
  std::shared_ptr<State> _s;
};

// Frames in arrival order for one reader; ends once.
class FrameStream {
 public:
  FrameStream();
  ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  void push(QByteArray frame);
  void end();
  bool ended() const;
  // The frames pushed and still to come; it finishes at the end. Independent of this object's life.
  QCoro::AsyncGenerator<QByteArray> stream() const;

  struct State;

 private:
  std::shared_ptr<State> _s;
};

}  // namespace lk
