/*
 * Shows or hides a badge for one chat, depending on whether the group-call controller's calls
 * contain its id. The controller's changed signal leads to _follow(), which stores the answer in
 * _showing; _place() and paintEvent() go by that flag. Once an anchor is set, layout events of the
 * parent also lead to _place(), so the mark keeps up with the rectangle.
 */
#include "calls/call_mark.h"

#include <QEvent>
#include <QPainter>

#include "base/i18n.h"
#include "calls/group_calls.h"
#include "core/state.h"
#include "kit/icons.h"

namespace lk {

CallMark::CallMark(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId) {
  setObjectName(QStringLiteral("callMark"));
  setAccessibleName(i18n::tr(QStringLiteral("Group call")));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(&_app.groupCalls(), &GroupCallController::changed, this, [this] { _follow(); });
  _follow();
}

void CallMark::follow(std::function<QRect()> anchor, int out) {
  _anchor = std::move(anchor);
  _out = out;
  setFixedSize(kSize, kSize);
  if (parentWidget()) parentWidget()->installEventFilter(this);
  _place();
}

bool CallMark::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
       event->type() == QEvent::Show || event->type() == QEvent::ChildAdded))
    // After the parent has placed its children.
    QMetaObject::invokeMethod(
        this, [this] { _place(); }, Qt::QueuedConnection);
  return QWidget::eventFilter(watched, event);
}

void CallMark::_follow() {
  _showing = _app.groupCalls().calls().contains(_chatId);
  // Without an anchor a surrounding layout decides the position, and the zero size gives up the
  // room; with one, follow() has already fixed the size.
  if (!_anchor) setFixedSize(_showing ? QSize(kSize, kSize) : QSize(0, 0));
  setVisible(_showing);
  _place();
}

void CallMark::_place() {
  if (!_anchor || !_showing) return;
  const QRect box = _anchor();
  if (box.isEmpty()) return;
  // QRect::right() is the last column inside, hence the + 1: a 48-wide box at 0 with _out 2 gives
  // x = 47 + 1 + 2 - 22 = 28, so the mark ends 2 past the edge.
  setGeometry(box.right() + 1 + _out - kSize, box.bottom() + 1 + _out - kSize, kSize, kSize);
  raise();
}

void CallMark::paintEvent(QPaintEvent*) {
  if (!_showing) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kGreen));
  p.drawEllipse(QRectF(rect()));
  icons::paint(p, QRectF(rect()), QStringLiteral("sound_wave"), kSize * 0.6, Qt::white);
}

}  // namespace lk
