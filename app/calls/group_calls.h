#pragma once
// Group calls: the controller AppState owns. Joining, ringing and signalling
// come with the calls work.

#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/changes.h"
#include "core/models.h"

namespace lk {

class Api;
class CallController;
class Prefs;
class VoicePlayback;
class WebRtcGroupEngine;

class GroupCallController : public QObject {
  Q_OBJECT
 public:
  // Makes a new engine for each joined call.
  using EngineFactory = std::function<std::unique_ptr<WebRtcGroupEngine>()>;

  // What the group-call controller uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    virtual std::optional<User> me() const = 0;
    // "notify.calls", "notify.sound", "notify.vibrate" and the devices.
    virtual Prefs& prefs() = 0;
    // The one-to-one call, for the busy test.
    virtual const CallController& calls() = 0;
    // The one player, paused on a join or a ring.
    virtual VoicePlayback& voice() = 0;
    virtual void notify(Changes what) = 0;
  };

  GroupCallController(Owner& owner, EngineFactory engines, QObject* parent = nullptr);

  // GET "/group-calls", errors ignored; run when the event socket opens.
  QCoro::Task<> load();
  // Leaves and forgets every group call; run at sign-out.
  QCoro::Task<> reset();
  void onState(const QJsonObject& payload);
  void onRing(const QJsonObject& payload);
  void onSignal(const QJsonObject& payload);

  // A ring is pending, or the user is in or joining a call that is not put away.
  bool covering() const { return false; }

  // The call the user is in or joining; none outside one.
  std::optional<qint64> callId() const { return _callId; }
  // The call's screen is put away.
  bool minimized() const { return _minimized; }
  // Puts the call's screen away or brings it back.
  void minimize(bool on);

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] Owner& _owner;
  EngineFactory _engines;
  std::optional<qint64> _callId;
  bool _minimized = false;
  friend struct GroupCallPeer;
};

}  // namespace lk
