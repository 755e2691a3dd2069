#include "radio/radio.h"

namespace lk {

FlockRadio::FlockRadio(AppState& app, QObject* parent) : QObject(parent), _app(app) {}

QCoro::Task<> FlockRadio::restore() {
  co_return;
}

}  // namespace lk
