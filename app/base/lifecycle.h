#pragma once
// The app's lifecycle on this desktop. "Resumed" is the main window shown and
// active; "inactive" is shown but not active; "paused" is the window hidden or
// minimised, or the system about to sleep (logind's PrepareForSleep on the
// system bus). Resuming is the reverse.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace lk {

enum class AppLifecycle { resumed, inactive, hidden, paused, detached };

class LifecycleWatcher : public QObject {
  Q_OBJECT
 public:
  // Watches the top-level window of `view`.
  explicit LifecycleWatcher(QWidget* view, QObject* parent = nullptr);

  AppLifecycle state() const { return _state; }
  // Listens to logind's PrepareForSleep; false when the system bus is not there.
  bool watchSleep();

 public Q_SLOTS:
  // logind: true before the system sleeps, false after it woke.
  void setSleeping(bool sleeping);

 Q_SIGNALS:
  void changed(lk::AppLifecycle state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppLifecycle _compute() const;
  void _update();

  QPointer<QWidget> _window;
  bool _sleeping = false;
  AppLifecycle _state = AppLifecycle::resumed;
};

}  // namespace lk
