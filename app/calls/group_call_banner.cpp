#include "calls/group_call_banner.h"

#include "base/clock.h"
#include "base/i18n.h"

namespace lk {

GroupCallBanner::GroupCallBanner(AppState&, qint64, QWidget* parent)
    : StandIn(i18n::tr(QStringLiteral("Group call")), clock::now(), nullptr, parent) {
  setMinimumWidth(0);
  setMaximumWidth(QWIDGETSIZE_MAX);
  setFixedHeight(kHeight);
}

bool GroupCallBanner::shows(AppState&, qint64) {
  return false;
}

}  // namespace lk
