#pragma once
// One-to-one calls: the controller AppState owns, the full-window call
// screen, and the wrapper that keeps the keyboard away from the screens below
// a call. The signalling and media come with the calls work.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/changes.h"
#include "core/models.h"

namespace lk {

class Api;
class AppState;
class Prefs;
class VoicePlayback;

enum class CallPhase { idle, outgoing, incoming, connecting, active, ended };

class CallController : public QObject {
  Q_OBJECT
 public:
  // What the call controller uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    virtual std::optional<User> me() const = 0;
    // The devices ("call.mic", "call.cam") and "notify.calls".
    virtual Prefs& prefs() = 0;
    // The one player, paused when a call starts or rings.
    virtual VoicePlayback& voice() = 0;
    virtual void notify(Changes what) = 0;
    // Whether the user is in a group call; none is joined until group calls run.
    virtual bool inGroupCall() const { return false; }
  };

  explicit CallController(Owner& owner, QObject* parent = nullptr);

  CallPhase phase() const { return _phase; }
  bool video() const { return _video; }
  const std::optional<User>& peer() const { return _peer; }
  // Idle or ended: no call is in progress.
  bool quiet() const { return _phase == CallPhase::idle || _phase == CallPhase::ended; }

  // Why the last call ended: "busy", "failed" or the peer's reason; empty before any.
  const QString& endReason() const { return _endReason; }

  // Rings the user (POST "/calls") while no call is in progress and no group
  // call is joined: the phase becomes outgoing at once. A failure logs
  // "call start failed: " and ends the call with "busy" or "failed". The
  // call screen and its media come with the calls work.
  QCoro::Task<> start(User user, bool video);

  void onIncoming(const QJsonObject& payload);
  void onAccepted(const QJsonObject& payload);
  void onSignal(const QJsonObject& payload);
  void onEnded(const QJsonObject& payload);
  void onHandled(const QJsonObject& payload);
  // Sets the call state and announces it (for the event handlers and tests).
  void _set(CallPhase phase, bool video, std::optional<User> peer);

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] Owner& _owner;
  CallPhase _phase = CallPhase::idle;
  bool _video = false;
  std::optional<User> _peer;
  QString _endReason;
};

// Covers the window while a one-to-one call is shown; hidden otherwise.
class CallOverlay : public QWidget {
  Q_OBJECT
 public:
  CallOverlay(CallController& calls, AppState& app, QWidget* parent = nullptr);

 private:
  void _refresh();
  CallController& _calls;
  [[maybe_unused]] AppState& _app;
};

// Wraps a view; whenever one of the sources announces a change and the test
// holds, the keyboard focus is taken away from the wrapped view.
class KeyboardAwayWhile : public QWidget {
  Q_OBJECT
 public:
  using Test = std::function<bool()>;
  // Each source announces its changes with a changed() signal.
  KeyboardAwayWhile(const QList<QObject*>& sources, Test test, QWidget* parent = nullptr);

  void setChild(QWidget* child);
  QWidget* child() const { return _child; }

 public Q_SLOTS:
  // Takes the focus away now when the test holds.
  void check();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  Test _test;
  QPointer<QWidget> _child;
};

}  // namespace lk
