#include "calls/group_call_overlay.h"

#include "calls/group_calls.h"
#include "core/state.h"

namespace lk {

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
