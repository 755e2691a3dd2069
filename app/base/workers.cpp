#include "base/workers.h"

#include <QThreadPool>

namespace lk {

namespace {
Q_GLOBAL_STATIC(QThreadPool, pool)
}  // namespace

QThreadPool* workers() {
  return pool();
}

}  // namespace lk
