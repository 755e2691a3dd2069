// The community's side of sending, until the community engine carries messages.

#include "communities/flock.h"

namespace lk {

bool Flock::canCarry(qint64 chatId) const {
  Q_UNUSED(chatId);
  return false;
}

QCoro::Task<Flock::Carried> Flock::carry(Message copy, bool radioOnly) {
  Q_UNUSED(copy);
  Q_UNUSED(radioOnly);
  co_return Carried{};
}

bool Flock::canCarryPhoto(qint64 chatId) const {
  Q_UNUSED(chatId);
  return false;
}

QCoro::Task<Flock::Carried> Flock::carryPhoto(Message copy, QByteArray bytes, QString name) {
  Q_UNUSED(copy);
  Q_UNUSED(bytes);
  Q_UNUSED(name);
  co_return Carried{};
}

QCoro::Task<Flock::Carried> Flock::carryVoice(Message copy, QByteArray bytes, qint64 duration,
                                              QString waveform) {
  Q_UNUSED(copy);
  Q_UNUSED(bytes);
  Q_UNUSED(duration);
  Q_UNUSED(waveform);
  co_return Carried{};
}

QCoro::Task<> Flock::_handInPhotos() {
  co_return;
}

}  // namespace lk
