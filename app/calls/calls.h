#pragma once
// One-to-one calls: the controller AppState owns, the full-window call
// screen, and the wrapper that keeps the keyboard away from the screens below
// a call.

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "calls/call_ring.h"
#include "calls/rtc.h"
#include "core/changes.h"
#include "core/models.h"

class QLabel;

namespace lk {

class Animation;
class Api;
class AppState;
class Prefs;
class Timer;
class VideoView;

namespace call_engine {
// The process's WebRTC engine, made on first use: the devices, or the test
// sources under the developer switch LK_DEV_MEDIA=test.
rtc::Engine& shared();
// Replaces it; null makes a new default one on the next use.
void install(std::unique_ptr<rtc::Engine> engine);
}  // namespace call_engine

enum class CallPhase { idle, outgoing, incoming, connecting, active, ended };

class CallController : public QObject {
  Q_OBJECT
 public:
  static constexpr auto kEndedHold = std::chrono::milliseconds(1600);
  static constexpr auto kTick = std::chrono::seconds(1);
  // A call that is not connected this long after the answer fails.
  static constexpr auto kConnectLimit = std::chrono::seconds(30);

  // What the call controller uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    virtual std::optional<User> me() const = 0;
    // The devices ("call.mic", "call.cam") and "notify.calls", "notify.sound", "notify.vibrate".
    virtual Prefs& prefs() = 0;
    // Pauses the one player when a call starts or rings.
    virtual void pauseVoice() = 0;
    virtual void notify(Changes what) = 0;
    // Whether the user is in a group call; none is joined until group calls run.
    virtual bool inGroupCall() const { return false; }
    // The display-awake hold of the holder "call".
    virtual void keepAwake(bool on);
    // The WebRTC engine of the process.
    virtual rtc::Engine& engine() = 0;
    // The players and feels of the controller's own ring.
    virtual CallRing::Hooks ringHooks() { return {}; }
  };

  explicit CallController(Owner& owner, QObject* parent = nullptr);
  ~CallController() override;

  CallPhase phase() const { return _phase; }
  bool video() const { return _video; }
  const std::optional<User>& peer() const { return _peer; }
  bool micOn() const { return _micOn; }
  bool cameraOn() const { return _cameraOn; }
  bool frontCamera() const { return _frontCamera; }
  const std::optional<qint64>& callId() const { return _callId; }
  // The remote video shows no new frame for kRemoteStall (a camera turned off, a
  // stalled link): the screen shows the peer's avatar until frames come again.
  bool remoteStalled() const { return _remoteStalled; }
  static constexpr auto kRemoteStall = std::chrono::seconds(1);
  // When the connection first became connected (ms on the process clock).
  const std::optional<qint64>& started() const { return _started; }
  // Idle or ended: no call is in progress.
  bool quiet() const { return _phase == CallPhase::idle || _phase == CallPhase::ended; }
  // Why the last call ended: "busy", "declined", "missed", "failed", "hangup",
  // "answered elsewhere" or the server's own reason; empty before any.
  const QString& endReason() const { return _endReason; }

  rtc::VideoSurface& localSurface() { return *_localSurface; }
  rtc::VideoSurface& remoteSurface() { return *_remoteSurface; }
  bool surfacesReady() const { return _surfacesReady; }
  const rtc::StreamPtr& localStream() const { return _localStream; }
  const rtc::PeerPtr& peerConnection() const { return _pc; }
  const QList<QVariantMap>& iceServers() const { return _iceServers; }
  CallRing& ring() { return *_ring; }

  // Places a call while no call is in progress and no group call is joined.
  QCoro::Task<> start(User user, bool video);
  // Answers the ringing call, with video only when it has video and withVideo holds.
  QCoro::Task<> accept(bool withVideo = true);
  QCoro::Task<> decline();
  // Ends the call in any phase and tells the server with the reason as given.
  QCoro::Task<> hangUp(QString reason = {});
  void toggleMic();
  void toggleCamera();
  QCoro::Task<> switchCamera();
  // The running time: "04:07", "1:04:07"; empty before the connection.
  QString elapsed() const;

  // The server's events; none waits.
  void onIncoming(const QJsonObject& payload);
  void onAccepted(const QJsonObject& payload);
  void onSignal(const QJsonObject& payload);
  void onEnded(const QJsonObject& payload);
  void onHandled(const QJsonObject& payload);
  // The work of onAccepted and onSignal, for callers that wait.
  QCoro::Task<> accepted(QJsonObject payload);
  QCoro::Task<> signal(QJsonObject payload);

  // Updates the keep-awake hold, then announces the change.
  void notifyListeners();
  // Sets the call state and announces it (for the notifier's tests).
  void _set(CallPhase phase, bool video, std::optional<User> peer);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> _initRenderers();
  QCoro::Task<> _openMedia(Generation::Token generation);
  QCoro::Task<> _createPeer(Generation::Token generation);
  QCoro::Task<> _flushCandidates();
  QCoro::Task<> _addCandidate(rtc::PeerPtr pc, rtc::IceCandidate candidate);
  void _finish(const QString& reason, bool quiet = false);
  // Hangs up as "failed" when the connecting phase outlasts its limit.
  void _watchConnecting();
  // The call this step began for is still the current one.
  bool _current(Generation::Token generation) const { return _generation.current(generation); }
  // Stops and forgets a stream nobody will use.
  static void _drop(const rtc::StreamPtr& stream);
  void _sendSignal(OrderedJson data);
  // Follows the remote surface's frames for the stall mark.
  void _remoteFrame();
  // The answer refused video: no camera, no video sent, an audio call.
  QCoro::Task<> _dropVideo(Generation::Token generation);

  Owner& _owner;
  CallPhase _phase = CallPhase::idle;
  std::optional<qint64> _callId;
  std::optional<User> _peer;
  bool _video = false;
  bool _micOn = true;
  bool _cameraOn = true;
  QString _endReason;
  std::optional<qint64> _started;
  rtc::PeerPtr _pc;
  rtc::StreamPtr _localStream;
  rtc::VideoSurface* _localSurface;
  rtc::VideoSurface* _remoteSurface;
  bool _surfacesReady = false;
  QList<QVariantMap> _iceServers;
  QList<rtc::IceCandidate> _queued;
  bool _remoteSet = false;
  Timer* _tick = nullptr;
  Timer* _stall;
  bool _remoteStalled = false;
  CallRing* _ring;
  bool _frontCamera = true;
  // Moves on with every call and every ending; a step of an older call stops.
  Generation _generation;
};

// The pulse rings behind the avatar at an animation value: the growth of the
// diameter in points and the opacity of each ring.
struct PulseRing {
  double grow = 0;
  double opacity = 0;
};
std::array<PulseRing, 2> pulseRings(double value);

// A circle in a colour with an icon, its label below; a tap on it runs the action.
class CallRoundButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDiameter = 64;
  static constexpr int kIcon = 28;
  CallRoundButton(QString icon, QString label, QColor background, QColor iconColor,
                  std::function<void()> action, QWidget* parent = nullptr);
  const QString& icon() const { return _icon; }
  const QString& label() const { return _label; }
  QColor background() const { return _background; }
  QColor iconColor() const { return _iconColor; }
  // The circle, where taps count.
  QWidget* circle() const { return _circle; }

 private:
  QString _icon;
  QString _label;
  QColor _background;
  QColor _iconColor;
  QWidget* _circle;
};

// The avatar in the centre of its box, with two growing, fading rings while ringing.
class CallPulse : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(1600);
  static constexpr double kGrowth = 90;
  CallPulse(QWidget* avatar, bool ringing, QWidget* parent = nullptr);
  bool ringing() const { return _ringing; }
  Animation& animation() { return *_animation; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _avatar;
  bool _ringing;
  Animation* _animation;
};

// The full-window screen of a one-to-one call; an empty box of no size while idle.
class CallOverlay : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatar = 120;
  static constexpr QSize kPreview{112, 160};
  static constexpr QRgb kBackground = 0xFF0E1220;
  static constexpr QRgb kRed = 0xFFE5484D;
  static constexpr QRgb kGreen = 0xFF2FB36A;
  static constexpr auto kFade = std::chrono::milliseconds(250);

  CallOverlay(CallController& calls, AppState& app, QWidget* parent = nullptr);

  // What the screen shows now (for tests).
  QString statusText() const;
  QList<CallRoundButton*> buttons() const;
  VideoView* remoteView() const { return _remote; }
  VideoView* localView() const { return _local; }
  CallPulse* pulse() const { return _pulse; }
  QLabel* statusLine() const { return _status; }
  // The peer's avatar and name: 1 shown, 0 faded out under the remote video.
  double avatarOpacity() const;

  // The text of an ended call's reason.
  static QString endText(const QString& reason);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _rebuild();
  void _place();
  void _fadeTo(double opacity);
  bool _remoteFills() const;

  CallController& _calls;
  AppState& _app;
  QString _shape;
  QWidget* _content = nullptr;
  QWidget* _column = nullptr;
  QWidget* _avatarArea = nullptr;
  QLabel* _status = nullptr;
  CallPulse* _pulse = nullptr;
  VideoView* _remote = nullptr;
  VideoView* _local = nullptr;
  Animation* _fade;
};

// Wraps a view; whenever one of the sources announces a change and the
// answer of the test changes to true, the keyboard focus is taken away from
// the wrapped view, which takes no focus while the answer holds.
class KeyboardAwayWhile : public QWidget {
  Q_OBJECT
 public:
  using Test = std::function<bool()>;
  // Each source announces its changes with a changed() signal.
  KeyboardAwayWhile(const QList<QObject*>& sources, Test test, QWidget* parent = nullptr);

  void setChild(QWidget* child);
  QWidget* child() const { return _child; }
  // Moves the listener to other sources.
  void setSources(const QList<QObject*>& sources);
  bool away() const { return _away; }

 public Q_SLOTS:
  // Evaluates the test and acts when its answer changed.
  void check();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void _focusMoved(QWidget* now);
  Test _test;
  QPointer<QWidget> _child;
  QList<QMetaObject::Connection> _links;
  bool _away = false;
};

}  // namespace lk
