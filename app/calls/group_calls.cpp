#include "calls/group_calls.h"

#include "calls/group_webrtc.h"
#include "core/state.h"

namespace lk {

GroupCallController::GroupCallController(AppState& app, EngineFactory engines, QObject* parent)
    : QObject(parent), _app(app), _engines(std::move(engines)) {}

QCoro::Task<> GroupCallController::load() {
  co_return;
}

QCoro::Task<> GroupCallController::reset() {
  co_return;
}

void GroupCallController::onState(const QJsonObject&) {}
void GroupCallController::onRing(const QJsonObject&) {}
void GroupCallController::onSignal(const QJsonObject&) {}

GroupCallOverlay::GroupCallOverlay(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("groupCallOverlay"));
  connect(&_app.groupCalls(), &GroupCallController::changed, this, [this] { _refresh(); });
  _refresh();
}

bool GroupCallOverlay::covers(AppState& app) {
  return app.groupCalls().covering();
}

void GroupCallOverlay::_refresh() {
  setVisible(covers(_app));
}

}  // namespace lk
