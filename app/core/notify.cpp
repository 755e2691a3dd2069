#include "core/notify.h"

namespace lk {

Notifier::Notifier(AppState& app, QObject* parent) : QObject(parent), _app(app) {}

QCoro::Task<> Notifier::init() {
  co_return;
}

QCoro::Task<> Notifier::askPermission() {
  if (!_ready || _asked) co_return;
  _asked = true;
}

QCoro::Task<std::optional<Notifier::Allowed>> Notifier::systemAllows() {
  if (!_ready || !_permissionKnown) co_return std::nullopt;
  co_return Allowed{true, true};
}

QCoro::Task<bool> Notifier::askAgain() {
  _asked = false;
  co_await askPermission();
  const auto allowed = co_await systemAllows();
  co_return allowed ? allowed->on : true;
}

}  // namespace lk
