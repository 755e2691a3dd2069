#pragma once
// The radio manager: the off-grid radio the community passes messages through.
// Drivers and pairing come with the radio work.

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/changes.h"

namespace lk {

class Flock;
class MsgSound;
class Prefs;
class RadioDriver;

enum class RadioState { off, connecting, ready, failed };

class FlockRadio : public QObject {
  Q_OBJECT
 public:
  // What the radio manager uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The store of the chosen radio ("radio.chosen").
    virtual Prefs& prefs() = 0;
    // The community, which the radio hands what it hears.
    virtual Flock& flock() = 0;
    // The sounds of the radio's relays.
    virtual MsgSound& sounds() = 0;
    virtual void notify(Changes what) = 0;
  };

  explicit FlockRadio(Owner& owner, QObject* parent = nullptr);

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
  [[maybe_unused]] Owner& _owner;
  RadioState _state = RadioState::off;
  QString _name;
  RadioDriver* _driver = nullptr;
};

}  // namespace lk
