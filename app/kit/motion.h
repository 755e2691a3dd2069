#pragma once
// The app's animation vocabulary: the one switch that turns animations off,
// motionTime, the standard curves, and an animation controller that runs on
// the process clock so tests can move it by hand.

#include <QEvent>
#include <QObject>

#include <chrono>

#include "base/clock.h"

class QWidget;

namespace lk {

namespace motion {

// Whether animations run below a view: off when any ancestor (or the view
// itself) was switched off with setAnimationsEnabled.
bool animationsEnabled(const QWidget* context);
// Switches animations for the views below scope and tells every one of them
// at once through a MotionSwitchEvent.
void setAnimationsEnabled(QWidget* scope, bool enabled);
// The root view's rule: off when the platform asks for reduced motion or the
// preference "powerSave" is on.
inline bool animationsWanted(bool platformReducedMotion, bool powerSave) {
  return !platformReducedMotion && !powerSave;
}

// The event a view receives when the animation switch above it changes.
class MotionSwitchEvent : public QEvent {
 public:
  static QEvent::Type eventType();
  MotionSwitchEvent() : QEvent(eventType()) {}
};

// The standard curves.
double linear(double t);
double easeIn(double t);
double easeOut(double t);
double easeInCubic(double t);
double easeOutCubic(double t);
double easeOutBack(double t);
// t mapped through curve over the interval [begin, end] of the animation.
double interval(double t, double begin, double end, double (*curve)(double) = linear);

}  // namespace motion

// Zero when animations are disabled for the context, else ms milliseconds.
std::chrono::milliseconds motionTime(const QWidget* context, int ms);

// An animation controller: a value from 0 to 1 moved over a duration on the
// process clock, once forward, once backward, or repeating.
class Animation : public QObject {
  Q_OBJECT
 public:
  explicit Animation(std::chrono::milliseconds duration, QObject* parent = nullptr);
  ~Animation() override;

  double value() const { return _value; }
  void setValue(double v);
  std::chrono::milliseconds duration() const { return _duration; }
  void setDuration(std::chrono::milliseconds d) { _duration = d; }
  bool isAnimating() const { return _running; }
  bool isRepeating() const { return _running && _repeat; }
  bool isReversing() const { return _target < _origin; }

  // Runs from the current value (or from) up to 1 once.
  void forward();
  void forward(double from);
  // Runs from the current value down to 0 once.
  void reverse();
  // Runs 0..1 for ever, starting at from.
  void repeat(double from = 0);
  // Stops where it is.
  void stop();

 Q_SIGNALS:
  void ticked(double value);
  void finished();

 private:
  void start(double from, double to, bool repeat);
  void onFrame();
  void scheduleFrame();

  std::chrono::milliseconds _duration;
  double _value = 0;
  double _origin = 0;
  double _target = 1;
  qint64 _startedAt = 0;
  bool _running = false;
  bool _repeat = false;
  Timer _frame;
};

}  // namespace lk
