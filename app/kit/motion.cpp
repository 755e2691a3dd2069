/*
 * Implements the animation switch, the easing curves and a clock-driven animation. The switch is a
 * dynamic property searched for up the parent chain, so one widget turns off its whole subtree,
 * which is told by event. start records origin, target and start time; a single-shot timer then
 * calls onFrame, which computes the value from elapsed time, emits ticked and re-arms itself until
 * the target is reached. motionTime gives zero while animations are off, and start answers a zero
 * duration by jumping to the end within the call.
 */
#include "kit/motion.h"

#include <QCoreApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace lk {

namespace {

constexpr auto kFrame = std::chrono::milliseconds(16);
constexpr char kAnimationsOff[] = "lkAnimationsOff";

// A cubic Bézier easing from (0,0) to (1,1) through the two control points.
struct Cubic {
  double a, b, c, d;

  static double evaluate(double p1, double p2, double m) {
    return 3 * p1 * (1 - m) * (1 - m) * m + 3 * p2 * (1 - m) * m * m + m * m * m;
  }

  // Bisects for the curve parameter whose x is t, then answers the y there. This relies on x
  // growing with the parameter, which holds while a and c lie within 0..1; b and d may lie
  // outside.
  double transform(double t) const {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    double start = 0, end = 1;
    double mid = 0.5;
    for (int i = 0; i < 64; ++i) {
      mid = (start + end) / 2;
      const double x = evaluate(a, c, mid);
      if (std::abs(t - x) < 0.0001) break;
      if (x < t) {
        start = mid;
      } else {
        end = mid;
      }
    }
    return evaluate(b, d, mid);
  }
};

constexpr Cubic kEaseIn{0.42, 0.0, 1.0, 1.0};
constexpr Cubic kEaseOut{0.0, 0.0, 0.58, 1.0};
constexpr Cubic kEaseInCubic{0.55, 0.055, 0.675, 0.19};
constexpr Cubic kEaseOutCubic{0.215, 0.61, 0.355, 1.0};
// The control value 1.275 lifts the curve above 1 before it settles, so callers must cope with
// results over 1.
constexpr Cubic kEaseOutBack{0.175, 0.885, 0.32, 1.275};

// Delivery is synchronous and parents hear of the change before their children.
void tellAll(QWidget* w) {
  motion::MotionSwitchEvent e;
  QCoreApplication::sendEvent(w, &e);
  for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    tellAll(child);
}

}  // namespace

namespace motion {

bool animationsEnabled(const QWidget* context) {
  // An ancestor that is off wins: enabling a view below it has no effect here.
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (w->property(kAnimationsOff).toBool()) return false;
  }
  return true;
}

void setAnimationsEnabled(QWidget* scope, bool enabled) {
  if (!scope) return;
  if (scope->property(kAnimationsOff).toBool() == !enabled) return;
  scope->setProperty(kAnimationsOff, !enabled);
  tellAll(scope);
}

QEvent::Type MotionSwitchEvent::eventType() {
  static const auto type = QEvent::Type(QEvent::registerEventType());
  return type;
}

double linear(double t) {
  return std::clamp(t, 0.0, 1.0);
}
double easeIn(double t) {
  return kEaseIn.transform(t);
}
double easeOut(double t) {
  return kEaseOut.transform(t);
}
double easeInCubic(double t) {
  return kEaseInCubic.transform(t);
}
double easeOutCubic(double t) {
  return kEaseOutCubic.transform(t);
}
double easeOutBack(double t) {
  return kEaseOutBack.transform(t);
}

double interval(double t, double begin, double end, double (*curve)(double)) {
  const double local = std::clamp((t - begin) / (end - begin), 0.0, 1.0);
  return curve(local);
}

}  // namespace motion

std::chrono::milliseconds motionTime(const QWidget* context, int ms) {
  return motion::animationsEnabled(context) ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(0);
}

Animation::Animation(std::chrono::milliseconds duration, QObject* parent)
    : QObject(parent), _duration(duration), _frame(this) {
  _frame.setSingleShot(true);
  connect(&_frame, &Timer::timeout, this, &Animation::onFrame);
}

Animation::~Animation() = default;

// Emits ticked but not finished, even for 1.
void Animation::setValue(double v) {
  stop();
  _value = std::clamp(v, 0.0, 1.0);
  Q_EMIT ticked(_value);
}

void Animation::forward() {
  start(_value, 1.0, false);
}

void Animation::forward(double from) {
  start(from, 1.0, false);
}

void Animation::reverse() {
  start(_value, 0.0, false);
}

void Animation::repeat(double from) {
  // Keeps the fractional part, so 1.25 starts at 0.25.
  start(from - std::floor(from), 1.0, true);
}

void Animation::stop() {
  _running = false;
  _frame.stop();
}

void Animation::start(double from, double to, bool repeat) {
  _origin = std::clamp(from, 0.0, 1.0);
  _target = to;
  _repeat = repeat;
  _value = _origin;
  // Ends inside the call, with finished sent before forward or reverse returns; listeners must be
  // connected beforehand.
  if (_duration.count() <= 0 || (!repeat && _origin == _target)) {
    _running = false;
    _frame.stop();
    _value = _target;
    Q_EMIT ticked(_value);
    Q_EMIT finished();
    return;
  }
  _running = true;
  _startedAt = clock::now();
  // Shows the origin at once instead of a frame later.
  Q_EMIT ticked(_value);
  scheduleFrame();
}

void Animation::scheduleFrame() {
  if (_repeat) {
    _frame.start(kFrame);
    return;
  }
  // The last frame lands on the end, so a run takes exactly its duration.
  const qint64 total = qint64(std::lround(std::abs(_target - _origin) * double(_duration.count())));
  const qint64 left = _startedAt + total - clock::now();
  // With 5 ms left the timer waits 5 ms, not 16; the minimum of 1 covers a run already overdue.
  _frame.start(std::chrono::milliseconds(std::clamp<qint64>(left, 1, kFrame.count())));
}

void Animation::onFrame() {
  if (!_running) return;
  const double elapsed = double(clock::now() - _startedAt) / double(_duration.count());
  if (_repeat) {
    // From 0.25, after 1.9 durations, the sum 2.15 wraps to 0.15.
    const double v = _origin + elapsed;
    _value = v - std::floor(v);
    Q_EMIT ticked(_value);
    scheduleFrame();
    return;
  }
  // A full-length run from 0 to 1 takes the duration; shorter runs take their share.
  const double span = std::abs(_target - _origin);
  const qint64 total = qint64(std::lround(span * double(_duration.count())));
  // From 0.5 to 1 with a duration of 200 ms, total is 100; after 50 ms elapsed is 0.25, progress
  // 0.5 and the value 0.75.
  const double progress = clock::now() - _startedAt >= total ? 1.0 : std::min(1.0, elapsed / span);
  _value = _origin + (_target - _origin) * progress;
  if (progress >= 1.0) {
    _value = _target;
    // Cleared before the signals, so a listener already sees the animation as stopped.
    _running = false;
    Q_EMIT ticked(_value);
    Q_EMIT finished();
    return;
  }
  Q_EMIT ticked(_value);
  scheduleFrame();
}

}  // namespace lk
