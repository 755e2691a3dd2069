#include "communities/flock.h"

namespace lk {

Flock::Flock(AppState& app, QObject* parent) : QObject(parent), _app(app) {}

QCoro::Task<> Flock::_load() {
  co_return;
}

QCoro::Task<> Flock::sync() {
  co_return;
}

void Flock::serverLost() {}

void Flock::filed(QStringList ids) {
  Q_UNUSED(ids);
}

QCoro::Task<> Flock::forget(QString accountKey) {
  Q_UNUSED(accountKey);
  co_return;
}

}  // namespace lk
