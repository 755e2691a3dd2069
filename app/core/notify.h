#pragma once
// Local notifications for arriving messages and ringing calls. AppState makes
// one on first use and `load` starts it; showing notifications comes with the
// notifier work.

#include <QObject>

#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

class Notifier : public QObject {
  Q_OBJECT
 public:
  struct Allowed {
    bool on = false;
    bool sound = false;
  };

  explicit Notifier(AppState& app, QObject* parent = nullptr);

  QCoro::Task<> init();
  // Asks the system once per run.
  QCoro::Task<> askPermission();
  // What the system allows, or nothing while that is unknown.
  QCoro::Task<std::optional<Allowed>> systemAllows();
  // Asks again; whether notifications are on (true when unknown).
  QCoro::Task<bool> askAgain();
  bool ready() const { return _ready; }

 private:
  [[maybe_unused]] AppState& _app;
  bool _ready = false;
  bool _asked = false;
  bool _permissionKnown = false;
};

}  // namespace lk
