#include "calls/call_mark.h"

#include <QPainter>

#include "base/i18n.h"
#include "calls/group_calls.h"
#include "core/state.h"

namespace lk {

CallMark::CallMark(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId) {
  setObjectName(QStringLiteral("callMark"));
  setAccessibleName(i18n::tr(QStringLiteral("Group call")));
  connect(&_app.groupCalls(), &GroupCallController::changed, this, [this] { _follow(); });
  _follow();
}

void CallMark::_follow() {
  // The controller keeps no running calls yet.
  _showing = false;
  setFixedSize(_showing ? QSize(kSize, kSize) : QSize(0, 0));
  setVisible(_showing);
}

void CallMark::paintEvent(QPaintEvent*) {
  if (!_showing) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kGreen));
  p.drawEllipse(QRectF(rect()));
}

}  // namespace lk
