#include "radio/radio.h"

namespace lk {

FlockRadio::FlockRadio(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> FlockRadio::restore() {
  co_return;
}

}  // namespace lk
