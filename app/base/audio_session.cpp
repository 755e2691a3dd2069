#include "base/audio_session.h"

namespace lk::audio_session {

namespace {
QString& current() {
  static QString category = kAmbient;
  return category;
}
}  // namespace

void set(const QString& category) {
  current() = category;
}

QString last() {
  return current();
}

}  // namespace lk::audio_session
