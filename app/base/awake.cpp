#include "base/awake.h"

#include "base/platform.h"

namespace lk::awake {

namespace {

QSet<QString> _holders;
bool _sent = false;

QCoro::Task<> tell(bool need) {
  try {
    co_await MethodChannel(kChannel).invoke(kMethod, need);
  } catch (...) {
    // No handler in this shell, or a refusal: the system's rules apply.
  }
}

}  // namespace

void keepAwake(const QString& holder, bool on) {
  if (on) {
    _holders.insert(holder);
  } else {
    _holders.remove(holder);
  }
  const bool need = !_holders.isEmpty();
  if (need == _sent) return;
  _sent = need;
  detached(tell(need));
}

QSet<QString> holders() {
  return _holders;
}

bool lastSent() {
  return _sent;
}

}  // namespace lk::awake
