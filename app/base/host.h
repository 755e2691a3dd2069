#pragma once
// Platform services read from the host: the process environment with the
// developer switches, and the width of the window's own title-bar buttons.

#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace lk {

// A process-wide double that announces its changes.
class ObservableDouble : public QObject {
  Q_OBJECT
 public:
  explicit ObservableDouble(double value = 0.0, QObject* parent = nullptr) : QObject(parent), _value(value) {}
  double value() const { return _value; }
  void set(double value) {
    if (value == _value) return;
    _value = value;
    Q_EMIT changed(value);
  }

 Q_SIGNALS:
  void changed(double value);

 private:
  double _value;
};

namespace host {

// The process environment, name to value. Callers read LK_DEV_SERVER,
// LK_DEV_LOGIN, LK_DEV_PASSWORD, LK_DEV_THEME, LK_DEV_NO_ASK, LK_DEV_SCROLL,
// LK_DEV_TAB, LK_DEV_CHAT and LK_DEV_PAGE from it.
QCoro::Task<QHash<QString, QString>> devEnvironment();

// Width in logical pixels of the window's own title-bar buttons; 0.0 until
// the shell, which draws them, lays its title bar out.
ObservableDouble& windowControls();
// Re-measures windowControls; on this platform nothing changes.
QCoro::Task<> refreshWindowControls();

}  // namespace host

}  // namespace lk
