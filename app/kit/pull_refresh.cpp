/*
 * Turns wheel, touchpad and mouse movement over a scroll area into a pull distance and starts an
 * asynchronous refresh when enough of it is let go. Event filters feed onWheel and onMouse, which
 * add to the pull through _pullBy and finish it through _release. That either drops the pull to
 * zero or starts run(), which keeps _refreshing set until the awaited work ends. Meanwhile new
 * pulls and releases are ignored.
 */
#include "kit/pull_refresh.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "base/platform.h"
#include "kit/theme.h"

namespace lk {

PullToRefresh::PullToRefresh(QAbstractScrollArea* area, AtTop atTop, Refresh refresh)
    : QWidget(area),
      _area(area),
      _atTop(std::move(atTop)),
      _refresh(std::move(refresh)),
      _wheelIdle(this),
      _spin(kTurn, this) {
  setObjectName(QStringLiteral("pullToRefresh"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_TranslucentBackground);
  _wheelIdle.setSingleShot(true);
  connect(&_wheelIdle, &Timer::timeout, this, [this] { _release(); });
  connect(&_spin, &Animation::ticked, this, [this] { update(); });
  area->viewport()->installEventFilter(this);
  area->installEventFilter(this);
  // Presses on child widgets of the viewport never reach the viewport's own filter, so the mouse
  // is watched application-wide and insideArea sorts it out.
  qApp->installEventFilter(this);
  hide();
}

PullToRefresh::~PullToRefresh() {
  if (qApp) qApp->removeEventFilter(this);
}

bool PullToRefresh::insideArea(QObject* o) const {
  if (!_area || !o->isWidgetType()) return false;
  const QWidget* viewport = _area->viewport();
  for (auto* w = static_cast<QWidget*>(o); w; w = w->parentWidget()) {
    if (w == viewport) return true;
    // A dialog or popup parented to a row is a window of its own, so drags in it don't count.
    if (w->isWindow()) return false;
  }
  return false;
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (watched == _area) place();
      return false;
    case QEvent::Wheel:
      return watched == _area->viewport() && onWheel(event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      return insideArea(watched) && onMouse(watched, event);
    default:
      return false;
  }
}

bool PullToRefresh::onWheel(QEvent* event) {
  auto* wheel = static_cast<QWheelEvent*>(event);
  double dy = 0;
  if (!wheel->pixelDelta().isNull()) {
    dy = wheel->pixelDelta().y();
  } else {
    dy = double(wheel->angleDelta().y()) / kWheelNotch * kWheelStep;
  }
  // The fingers have left the touchpad: a pull ends here and momentum never adds to it.
  if (wheel->phase() == Qt::ScrollEnd || wheel->phase() == Qt::ScrollMomentum) {
    if (_pull > 0) {
      _release();
      return true;
    }
    return false;
  }
  if (_refreshing) return false;
  const bool pulling = _pull > 0;
  // A pull starts only upwards from the top, but once begun it also takes downward scrolling,
  // which shrinks it before the list moves again.
  if (!pulling && (dy <= 0 || !_atTop())) return false;
  _pullBy(dy);
  // A plain mouse wheel reports no end of scrolling, so 180 ms without a notch counts as letting
  // go. Each notch adds 60 * 0.5 = 30, so the third one arms the refresh.
  if (wheel->phase() == Qt::NoScrollPhase) _wheelIdle.start(kWheelIdle);
  return true;
}

bool PullToRefresh::onMouse(QObject*, QEvent* event) {
  auto* mouse = static_cast<QMouseEvent*>(event);
  const double y = mouse->globalPosition().y();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (mouse->button() != Qt::LeftButton) return false;
      _pressed = !_refreshing && _atTop();
      _dragging = false;
      _pressY = _lastY = y;
      return false;
    case QEvent::MouseMove:
      if (!_pressed) return false;
      if (!_dragging) {
        if (y - _pressY < kDragSlop) return false;
        _dragging = true;
        _lastY = _pressY;
      }
      // The first step is measured from the press, so the slop counts too: a 19 px move pulls 9.5.
      _pullBy(y - _lastY);
      _lastY = y;
      return false;
    case QEvent::MouseButtonRelease: {
      const bool dragged = _dragging;
      // One release can pass the filters several times on its way up the parents; with the flags
      // cleared first, only the first pass calls _release.
      _pressed = _dragging = false;
      if (dragged) _release();
      return false;
    }
    default:
      return false;
  }
}

void PullToRefresh::_pullBy(double dy) {
  if (_refreshing) return;
  setPull(std::clamp(_pull + dy * kResistance, 0.0, kMaxPull));
}

void PullToRefresh::_release() {
  _wheelIdle.stop();
  if (_refreshing) return;
  if (armed()) {
    detached(run());
    return;
  }
  setPull(0);
}

void PullToRefresh::setPull(double pull) {
  _pull = pull;
  setVisible(_pull > 0 || _refreshing);
  if (isVisible()) {
    place();
    raise();
  }
  update();
}

void PullToRefresh::place() {
  if (!_area) return;
  const int box = kSpinner + 12;
  const double travel = _refreshing ? kThreshold : std::min(_pull, kThreshold);
  // The 36 px box slides from y = 1 at no pull to y = 11 at the threshold, and stays there however
  // much further the pull goes.
  const int y = int(kTop + travel / kThreshold * kTop) - box / 4;
  setGeometry((_area->width() - box) / 2, std::max(0, y), box, box);
}

QCoro::Task<> PullToRefresh::run() {
  // The widget may be destroyed during the await, so members are touched afterwards only through
  // self.
  QPointer<PullToRefresh> self(this);
  _refreshing = true;
  _pull = kThreshold;
  _spin.repeat();
  setPull(_pull);
  Q_EMIT refreshStarted();
  std::exception_ptr failure;
  try {
    co_await _refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    // Cleared before setPull(0), which would otherwise keep the spinner visible.
    self->_refreshing = false;
    self->_spin.stop();
    self->setPull(0);
    Q_EMIT self->refreshFinished();
  }
  if (failure) std::rethrow_exception(failure);
}

void PullToRefresh::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& colors = ChatTheme::chat(this);
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(Qt::NoPen);
  p.setBrush(colors.surface);
  p.drawEllipse(box);
  const double progress = _refreshing ? 1.0 : std::min(1.0, _pull / kThreshold);
  QColor ink = colors.accent;
  ink.setAlphaF(float(0.35 + 0.65 * progress));
  p.setPen(QPen(ink, kStroke, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  const double r = kSpinner / 2.0 - kStroke;
  const QRectF ring(box.center().x() - r, box.center().y() - r, 2 * r, 2 * r);
  const double turn = _refreshing ? _spin.value() * 360 : progress * 270;
  // drawArc counts sixteenths of a degree, and a negative span runs clockwise. Half a pull draws
  // 150 degrees, or 2400 units.
  const int span = int((_refreshing ? 270 : std::max(20.0, progress * 300)) * 16);
  p.drawArc(ring, int((90 - turn) * 16), -span);
}

}  // namespace lk
