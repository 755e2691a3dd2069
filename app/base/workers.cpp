/*
 * Hands out the app's thread pool and runs single pieces of work on it, bringing either their
 * bytes or their exception back to the awaiting coroutine.
 */
#include "base/workers.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <utility>

namespace lk {

namespace {
// Built on first use, whichever thread comes first.
Q_GLOBAL_STATIC(QThreadPool, pool)
}  // namespace

QThreadPool* workers() {
  return pool();
}

QThreadPool* paintPool() {
  QThreadPool* qt = QThreadPool::globalInstance();
  // Where Qt's pool has few threads, they stay free for the UI thread's own fills.
  return qt->maxThreadCount() > 4 ? qt : workers();
}

QCoro::Task<QByteArray> offThread(std::function<QByteArray()> work) {
  struct Result {
    QByteArray bytes;
    std::exception_ptr error;
  };
  QFuture<Result> future = QtConcurrent::run(workers(), [work = std::move(work)]() -> Result {
    try {
      return Result{work(), nullptr};
    } catch (...) {
      // Caught here and carried as a value, so the future itself finishes normally and the rethrow
      // happens after the co_await.
      return Result{{}, std::current_exception()};
    }
  });
  Result result = co_await future;
  if (result.error) std::rethrow_exception(result.error);
  co_return std::move(result.bytes);
}

}  // namespace lk
