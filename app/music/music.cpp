#include "music/music.h"

namespace lk {

MusicStore::MusicStore(AppState& app, QObject* parent) : QObject(parent), _app(app) {}

QCoro::Task<> MusicStore::load() {
  co_return;
}

QCoro::Task<> MusicStore::reset() {
  _failed = false;
  Q_EMIT changed();
  co_return;
}

}  // namespace lk
