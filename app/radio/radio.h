#pragma once
// The radio manager: the off-grid radio the community passes messages through.
// Drivers and pairing come with the radio work.

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;
class RadioDriver;

enum class RadioState { off, connecting, ready, failed };

class FlockRadio : public QObject {
  Q_OBJECT
 public:
  explicit FlockRadio(AppState& app, QObject* parent = nullptr);

  RadioState state() const { return _state; }
  const QString& name() const { return _name; }
  RadioDriver* driver() const { return _driver; }
  // Ready with a driver.
  bool up() const { return _state == RadioState::ready && _driver; }
  // Reconnects to the radio chosen in the preferences, if any.
  QCoro::Task<> restore();

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] AppState& _app;
  RadioState _state = RadioState::off;
  QString _name;
  RadioDriver* _driver = nullptr;
};

}  // namespace lk
