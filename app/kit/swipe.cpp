/*
 * Slides a row's content sideways with a drag and paints action buttons in the strip it uncovers.
 * An event filter on the content's widget tree passes mouse and wheel input to handleMouse and
 * handleWheel, which both drive _start, then _update for the movement, then _end. The offset lives
 * in _dx and changes through setDx, either straight from the drag or from the animation that _to
 * starts. Painting and hit testing both take their rectangles from buttons(), so they agree at any
 * offset. gOpen is shared by all rows and lets a new drag close the row opened before.
 */
#include "kit/swipe.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "kit/icons.h"
#include "kit/virtual_list.h"

namespace lk {

namespace {

// Set when a drag starts and cleared as soon as that row heads back to 0, not when it arrives.
QPointer<SwipeActions> gOpen;
// A pause this long before the release means the finger had stopped.
constexpr qint64 kStillMs = 100;
// A release sent here falls outside the pressed widget, so a tap area that checks its own rect
// does not fire.
constexpr QPointF kFarAway(-100000, -100000);

// Identifies one input event while it travels up the parents: Qt hands the
// same event object to each parent in turn, with only its local position changed.
struct Seen {
  const QEvent* event = nullptr;
  QEvent::Type type = QEvent::None;
  quint64 stamp = 0;
  QPointF global;
};
Seen gSeen;

bool firstSight(const QSinglePointEvent* e) {
  // The address alone can recur, since a later event may be created in the same place; type, time
  // and position tell the two apart.
  const Seen now{e, e->type(), e->timestamp(), e->globalPosition()};
  if (gSeen.event == now.event && gSeen.type == now.type && gSeen.stamp == now.stamp &&
      gSeen.global == now.global) {
    return false;
  }
  gSeen = now;
  return true;
}

}  // namespace

SwipeActions::SwipeActions(QWidget* child, QList<SwipeAction> start, QList<SwipeAction> end, QWidget* parent)
    : QWidget(parent),
      _child(child),
      _startActions(std::move(start)),
      _endActions(std::move(end)),
      _c(kMove, this) {
  if (_child) _child->setParent(this);
  connect(&_c, &Animation::ticked, this,
          [this](double t) { setDx(_from + (_target - _from) * motion::easeOutCubic(t)); });
  if (_startActions.isEmpty() && _endActions.isEmpty()) return;
  // The row filters itself too: presses on the uncovered strip reach it and not the child.
  installEventFilter(this);
  if (_child) watch(_child);
}

SwipeActions::~SwipeActions() {
  if (gOpen == this) gOpen = nullptr;
}

SwipeActions* SwipeActions::openRow() {
  return gOpen;
}

// For two actions the buttons and reach need 148 + 64 = 212 px. A row 300 wide takes 212, as 0.6 *
// 300 is just 180; a row 400 wide takes 240.
double SwipeActions::threshold(int actions, double width) {
  return std::max(double(actions * kButton + kReach), kShare * width);
}

QSize SwipeActions::sizeHint() const {
  return _child ? _child->sizeHint() : QSize();
}

QSize SwipeActions::minimumSizeHint() const {
  return _child ? _child->minimumSizeHint() : QSize();
}

// Mouse events go first to the deepest widget under the pointer, so the whole tree is filtered.
// Installing the same filter twice on a widget still calls it once.
void SwipeActions::watch(QWidget* w) {
  w->installEventFilter(this);
  for (QWidget* c : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    watch(c);
}

void SwipeActions::resizeEvent(QResizeEvent*) {
  setDx(_dx);
}

void SwipeActions::setDx(double dx) {
  _dx = dx;
  // The child keeps the full row size and moves by whole pixels, while _dx keeps the fraction so
  // that small steps add up.
  if (_child) _child->setGeometry(QRect(int(std::lround(dx)), 0, width(), height()));
  update();
}

void SwipeActions::close() {
  _to(0);
}

void SwipeActions::_start() {
  // The other row is sent back before gOpen changes hands. Stopping this row's own animation keeps
  // its ticks from overwriting the dragged offset.
  if (gOpen && gOpen != this) gOpen->_to(0);
  gOpen = this;
  _c.stop();
}

void SwipeActions::_update(double delta) {
  double b = _dx + delta;
  // A side without actions is held at 0. Its threshold is still at least 64, so an offset of 0
  // cannot arm it.
  if (_startActions.isEmpty()) b = std::min(b, 0.0);
  if (_endActions.isEmpty()) b = std::max(b, 0.0);
  bool armed;
  if (b > 0) {
    armed = b >= threshold(int(_startActions.size()), width());
  } else {
    armed = -b >= threshold(int(_endActions.size()), width());
  }
  // Acting on the change alone gives one haptic per crossing, not one per move.
  if (armed != _armed) {
    _armed = armed;
    detached(Haptics::play(armed ? Feel::armed : Feel::release));
  }
  setDx(b);
}

// Unarmed, the row opens past half its strip or on a fling outward, else it shuts. With two
// actions (148 px), a release at 80 opens; at 60 it takes more than 400 px/s.
void SwipeActions::_end(double v) {
  if (_armed) {
    _armed = false;
    const bool start = _dx > 0;
    _to(0);
    // The outermost button is the first of the start list but the last of the end list, matching
    // the left-to-right order in buttons().
    fire(start, start ? 0 : int(_endActions.size()) - 1);
    return;
  }
  if (_dx > 0) {
    _to(_dx > startWidth() / 2.0 || v > kFling ? startWidth() : 0);
  } else if (_dx < 0) {
    _to(-_dx > endWidth() / 2.0 || v < -kFling ? -endWidth() : 0);
  }
}

void SwipeActions::_to(double x) {
  if (!isVisible()) return;
  if (x == 0 && gOpen == this) gOpen = nullptr;
  // Starting from the present offset lets a new move take over from a running one without a jump.
  _from = _dx;
  _target = x;
  _c.setDuration(motionTime(this, int(kMove.count())));
  _c.forward(0);
}

void SwipeActions::fire(bool start, int index) {
  const auto& list = start ? _startActions : _endActions;
  if (index < 0 || index >= list.size()) return;
  if (list[index].onTap) list[index].onTap();
}

// Shares the uncovered strip equally, or gives all of it to the outermost action when armed. Two
// end actions at _dx = -148 in a row 400 wide get 252 to 326 and 326 to 400.
QList<SwipeActions::Button> SwipeActions::buttons() const {
  QList<Button> out;
  const double revealed = std::abs(_dx);
  if (revealed <= 0) return out;
  const bool start = _dx > 0;
  const auto& list = start ? _startActions : _endActions;
  if (list.isEmpty()) return out;
  QList<int> shown;
  if (_armed) {
    shown.append(start ? 0 : int(list.size()) - 1);
  } else {
    for (int i = 0; i < list.size(); ++i)
      shown.append(i);
  }
  const double each = revealed / double(shown.size());
  const double left = start ? 0 : width() - revealed;
  for (int k = 0; k < shown.size(); ++k) {
    out.append({QRectF(left + k * each, 0, each, height()), shown[k], start});
  }
  return out;
}

void SwipeActions::_actions(QPainter& p, bool start) const {
  const auto& list = start ? _startActions : _endActions;
  QFont f = font();
  f.setPixelSize(kLabelSize);
  f.setWeight(QFont::DemiBold);
  const QFontMetricsF fm(f);
  for (const Button& b : buttons()) {
    if (b.start != start) continue;
    const SwipeAction& a = list[b.action];
    p.fillRect(b.rect, a.color);
    p.save();
    // The icon and label column stays 74 px wide around the button's centre, so a narrower button
    // cuts it off instead of squeezing it.
    p.setClipRect(b.rect);
    const QRectF column(b.rect.center().x() - kButton / 2.0, 0, kButton, height());
    const double labelH = fm.height();
    const double block = kIcon + kIconGap + labelH;
    const double top = (height() - block) / 2;
    icons::paint(p, QRectF(column.left(), top, kButton, kIcon), a.icon, kIcon, Qt::white);
    const double textW = fm.horizontalAdvance(a.label);
    // Long labels shrink to fit: a text 88 px wide is scaled by 66 / 88 = 0.75. Shorter ones keep
    // their size.
    const double scale = textW > kLabelRoom ? kLabelRoom / textW : 1.0;
    p.setPen(Qt::white);
    p.translate(column.center().x(), top + kIcon + kIconGap + labelH / 2);
    p.scale(scale, scale);
    p.setFont(f);
    p.drawText(QRectF(-textW / 2 - 1, -labelH / 2, textW + 2, labelH), Qt::AlignCenter, a.label);
    p.restore();
  }
}

void SwipeActions::paintEvent(QPaintEvent*) {
  if (_dx == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  _actions(p, _dx > 0);
}

bool SwipeActions::event(QEvent* e) {
  // The ancestors may differ after either event, so the scroller is looked up again.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) _scrolled();
  return QWidget::event(e);
}

void SwipeActions::_scrolled() {
  QObject* found = nullptr;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (qobject_cast<VirtualList*>(w) || qobject_cast<QAbstractScrollArea*>(w)) {
      found = w;
      break;
    }
  }
  // With the same scroller the existing connection stays; connecting again would run the handler
  // twice per scroll.
  if (found == _scroller) return;
  if (_scrollConnection) disconnect(_scrollConnection);
  _scroller = found;
  if (auto* list = qobject_cast<VirtualList*>(found)) {
    _scrollConnection = connect(list, &VirtualList::scrollingChanged, this, [this](bool scrolling) {
      if (scrolling && _dx != 0) _to(0);
    });
  } else if (auto* area = qobject_cast<QAbstractScrollArea*>(found)) {
    _scrollConnection = connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
      if (_dx != 0) _to(0);
    });
  }
}

bool SwipeActions::eventFilter(QObject* watched, QEvent* event) {
  // The release that handleMouse sends itself must reach the content, so the filter lets it
  // through.
  if (_sendingCancel || !watched->isWidgetType()) return false;
  switch (event->type()) {
    case QEvent::ChildAdded: {
      auto* ce = static_cast<QChildEvent*>(event);
      if (watched != this && ce->child()->isWidgetType()) watch(static_cast<QWidget*>(ce->child()));
      return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      return handleMouse(static_cast<QWidget*>(watched), event);
    case QEvent::Wheel:
      return handleWheel(event);
    default:
      return false;
  }
}

bool SwipeActions::handleMouse(QWidget* target, QEvent* event) {
  auto* e = static_cast<QMouseEvent*>(event);
  // The same event climbing to a parent was already counted; the answer comes from the present
  // state without moving the row again.
  if (!firstSight(e)) return _eatRelease || _dragging;
  const QPointF at = e->globalPosition();
  const qint64 now = clock::now();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      if (e->button() != Qt::LeftButton) return _dx != 0;
      _pressTarget = target;
      _pressAt = at;
      _lastAt = at;
      _lastAtMs = now;
      _velocity = 0;
      _tracking = true;
      _dragging = false;
      // While the row is open its content takes no input: a tap closes it.
      _eatRelease = _dx != 0;
      return _eatRelease;
    }
    case QEvent::MouseMove: {
      if (!_tracking || !(e->buttons() & Qt::LeftButton)) return false;
      const QPointF d = at - _pressAt;
      if (!_dragging) {
        // The first direction to pass the slop decides: (8, 3) starts a drag, while (3, 8) ends
        // tracking until the next press and leaves the movement to the list.
        if (std::abs(d.x()) > kSlop && std::abs(d.x()) > std::abs(d.y())) {
          if (!_eatRelease && _pressTarget) {
            // The content saw the press; tell it the press went elsewhere.
            QMouseEvent cancel(QEvent::MouseButtonRelease, kFarAway, kFarAway, kFarAway, Qt::LeftButton,
                               Qt::NoButton, e->modifiers());
            // sendEvent returns after delivery, so the flag covers just this one event, which
            // passes through this same filter.
            _sendingCancel = true;
            QCoreApplication::sendEvent(_pressTarget, &cancel);
            _sendingCancel = false;
          }
          _dragging = true;
          _start();
          // The first update includes the slop distance, so the content catches up with the
          // pointer; later updates add just the step since _lastAt.
          _update(d.x());
          _lastAt = at;
          _lastAtMs = now;
          return true;
        }
        if (std::abs(d.y()) > kSlop) _tracking = false;
        return _eatRelease;
      }
      const double step = at.x() - _lastAt.x();
      // Two moves in the same millisecond would divide by zero. Otherwise the new speed weighs
      // 0.6: steady 8 px per 16 ms is 500 px/s and gives 300, then 420.
      if (now > _lastAtMs) {
        const double v = step * 1000.0 / double(now - _lastAtMs);
        _velocity = 0.6 * v + 0.4 * _velocity;
      }
      _lastAt = at;
      _lastAtMs = now;
      _update(step);
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (e->button() != Qt::LeftButton) return _dx != 0;
      const bool dragging = _dragging;
      const bool eat = _eatRelease;
      // The state is reset before _end or fire can run an action's own code.
      _tracking = false;
      _dragging = false;
      _eatRelease = false;
      if (dragging) {
        _end(now - _lastAtMs > kStillMs ? 0 : _velocity);
        return true;
      }
      if (eat) {
        const QPointF local = mapFromGlobal(at);
        const QPointF pressLocal = mapFromGlobal(_pressAt);
        for (const Button& b : buttons()) {
          // Press and release must hit the same button; a tap anywhere else just closes the row.
          if (b.rect.contains(local) && b.rect.contains(pressLocal)) {
            _to(0);
            fire(b.start, b.action);
            return true;
          }
        }
        _to(0);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool SwipeActions::handleWheel(QEvent* event) {
  auto* e = static_cast<QWheelEvent*>(event);
  if (!firstSight(e)) return _dragging;
  // A plain mouse wheel reports no phase and goes on to the list.
  if (e->phase() == Qt::NoScrollPhase) return false;
  const QPoint d = e->pixelDelta();
  const qint64 now = clock::now();
  switch (e->phase()) {
    case Qt::ScrollBegin:
      _velocity = 0;
      return false;
    case Qt::ScrollUpdate:
    case Qt::ScrollMomentum:
      if (!_dragging) {
        // Momentum may continue a drag but not start one, and a mostly vertical or exactly
        // diagonal scroll stays with the list.
        if (e->phase() == Qt::ScrollMomentum || std::abs(d.x()) <= std::abs(d.y())) return false;
        _dragging = true;
        // Starting the clock here keeps the first speed from being measured against an old event.
        _lastAtMs = now;
        _start();
      }
      if (now > _lastAtMs) _velocity = 0.6 * (d.x() * 1000.0 / double(now - _lastAtMs)) + 0.4 * _velocity;
      _lastAtMs = now;
      _update(d.x());
      return true;
    case Qt::ScrollEnd:
      if (!_dragging) return false;
      _dragging = false;
      _end(now - _lastAtMs > kStillMs ? 0 : _velocity);
      return true;
    default:
      return false;
  }
}

}  // namespace lk
