#pragma once
// The user's server-side music library. Browsing, editing and the player come
// with the music work.

#include <QObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/changes.h"

namespace lk {

class Api;
class VoicePlayback;

class MusicStore : public QObject {
  Q_OBJECT
 public:
  // What the music library uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // The current account's key, "" without one: an answer for another account is dropped.
    virtual QString accountKey() const = 0;
    // The one player, which takes the library's track names.
    virtual VoicePlayback& voice() = 0;
    virtual void notify(Changes what) = 0;
  };

  explicit MusicStore(Owner& owner, QObject* parent = nullptr);

  // GET "/music"; a failure sets `failed`.
  QCoro::Task<> load();
  // Empties the library; run at sign-out.
  QCoro::Task<> reset();
  bool failed() const { return _failed; }

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] Owner& _owner;
  bool _failed = false;
};

}  // namespace lk
