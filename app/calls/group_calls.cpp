#include "calls/group_calls.h"

#include "calls/group_webrtc.h"

namespace lk {

GroupCallController::GroupCallController(Owner& owner, EngineFactory engines, QObject* parent)
    : QObject(parent), _owner(owner), _engines(std::move(engines)) {}

QCoro::Task<> GroupCallController::load() {
  co_return;
}

QCoro::Task<> GroupCallController::reset() {
  co_return;
}

void GroupCallController::onState(const QJsonObject&) {}
void GroupCallController::onRing(const QJsonObject&) {}
void GroupCallController::onSignal(const QJsonObject&) {}

void GroupCallController::minimize(bool on) {
  if (!_callId || _minimized == on) return;
  _minimized = on;
  Q_EMIT changed();
}

}  // namespace lk
