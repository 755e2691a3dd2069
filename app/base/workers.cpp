#include "base/workers.h"

#include <QThreadPool>

namespace lk {

namespace {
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

}  // namespace lk
