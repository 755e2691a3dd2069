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
  return QThreadPool::globalInstance();
}

}  // namespace lk
