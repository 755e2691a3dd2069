#include "music/music.h"

namespace lk {

MusicStore::MusicStore(Owner& owner, QObject* parent) : QObject(parent), _owner(owner) {}

QCoro::Task<> MusicStore::load() {
  co_return;
}

QCoro::Task<> MusicStore::reset() {
  _failed = false;
  Q_EMIT changed();
  co_return;
}

}  // namespace lk
