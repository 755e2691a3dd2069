/*
 * Derives one lifecycle state from the window, the application's activity and the system's sleep
 * signal. Window events, application state changes and setSleeping all lead to the same
 * recomputation, which emits changed only when the result differs. The starting state is computed
 * in the constructor without a signal, so listeners have to read state() first.
 */
#include "base/lifecycle.h"

#include <QDBusConnection>
#include <QEvent>
#include <QGuiApplication>

namespace lk {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

LifecycleWatcher::LifecycleWatcher(QWidget* view, QObject* parent)
    : QObject(parent), _window(view ? view->window() : nullptr) {
  if (_window) _window->installEventFilter(this);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this] { _update(); });
  _state = _compute();
}

bool LifecycleWatcher::watchSleep() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  // The slot is found by its name and signature at run time, so renaming setSleeping or changing
  // its parameter breaks this without a compile error.
  return bus.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(setSleeping(bool)));
}

void LifecycleWatcher::setSleeping(bool sleeping) {
  _sleeping = sleeping;
  _update();
}

bool LifecycleWatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window) {
    switch (event->type()) {
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WindowStateChange:
      case QEvent::WindowActivate:
      case QEvent::WindowDeactivate:
        _update();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

AppLifecycle LifecycleWatcher::_compute() const {
  // The order decides: sleep outranks everything, so even a visible, active window counts as
  // paused until the system wakes.
  if (_sleeping) return AppLifecycle::paused;
  if (!_window) return AppLifecycle::detached;
  if (!_window->isVisible() || _window->isMinimized()) return AppLifecycle::paused;
  const bool active =
      _window->isActiveWindow() || QGuiApplication::applicationState() == Qt::ApplicationActive;
  return active ? AppLifecycle::resumed : AppLifecycle::inactive;
}

void LifecycleWatcher::_update() {
  const AppLifecycle next = _compute();
  if (next == _state) return;
  _state = next;
  Q_EMIT changed(next);
}

}  // namespace lk
