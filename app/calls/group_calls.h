#pragma once
// Group calls: the calls known per chat, the one this device joined, the one
// that rings, and the mesh of peer links of the joined call.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "calls/call_ring.h"
#include "core/changes.h"
#include "core/models.h"

namespace lk {

class Api;
class GroupLink;
class OrderedJson;
class Prefs;
class Timer;
class WebRtcGroupEngine;
enum class CallPhase;

struct GroupPerson {
  qint64 userId = 0;
  QString name;
  std::optional<qint64> avatarFile;
  bool mic = false;
  bool cam = false;
  // Throws on a missing "user_id".
  static GroupPerson fromJson(const QJsonObject& json);
};

struct GroupCallInfo {
  qint64 id = 0;
  qint64 chatId = 0;
  qint64 startedBy = 0;
  bool video = false;
  QList<GroupPerson> people;
  // Throws on a missing "id" or "chat_id", or "participants" that is not a list of objects.
  static GroupCallInfo fromJson(const QJsonObject& json);
  bool has(qint64 userId) const;
};

// A refusal of the controller itself ("busy").
class GroupCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GroupCallController : public QObject {
  Q_OBJECT
 public:
  static constexpr auto kPingPeriod = std::chrono::seconds(10);
  static constexpr auto kSpeakingPeriod = std::chrono::milliseconds(700);
  static constexpr auto kRingFor = std::chrono::seconds(30);
  static constexpr auto kLostFor = std::chrono::seconds(8);
  static constexpr int kReoffers = 3;
  static inline const QString kAwakeHolder = QStringLiteral("group");
  static inline const QString kLost = QStringLiteral("out");

  // What the group-call controller uses of the application state that owns it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server, or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    virtual std::optional<User> me() const = 0;
    // "notify.calls", "notify.sound", "notify.vibrate".
    virtual Prefs& prefs() = 0;
    // The one-to-one call's phase, for the busy test.
    virtual CallPhase callPhase() const = 0;
    // Pauses the one player on a join or a ring.
    virtual void pauseVoice() = 0;
    virtual void notify(Changes what) = 0;
    // The display-awake hold of the holder "group".
    virtual void keepAwake(bool on);
    // A new media engine for one join.
    virtual std::shared_ptr<WebRtcGroupEngine> makeEngine() = 0;
    // The players and feels of the controller's ring.
    virtual CallRing::Hooks ringHooks() { return {}; }
  };

  explicit GroupCallController(Owner& owner, QObject* parent = nullptr);
  ~GroupCallController() override;

  // GET "/group-calls", errors ignored; run when the event socket opens.
  QCoro::Task<> load();
  // Joins the chat's call or starts one; throws the failed step's error.
  QCoro::Task<> join(qint64 chatId, bool video);
  QCoro::Task<> leave();
  QCoro::Task<> ping();
  // Leaves and forgets every group call; run at sign-out.
  QCoro::Task<> reset();
  void onState(const QJsonObject& payload);
  void onRing(const QJsonObject& payload);
  void onSignal(const QJsonObject& payload);
  void minimize(bool on);
  void clearLost();
  void stopRinging();
  QCoro::Task<> toggleMic();
  QCoro::Task<> toggleCamera();
  QCoro::Task<> toggleSpeaker();
  QCoro::Task<> switchCamera();

  const QMap<qint64, GroupCallInfo>& calls() const { return _calls; }
  const std::optional<qint64>& callId() const { return _callId; }
  const std::optional<qint64>& chatId() const { return _chatId; }
  bool joining() const { return _joining; }
  bool mic() const { return _mic; }
  bool camera() const { return _camera; }
  bool speaker() const { return _speaker; }
  bool minimized() const { return _minimized; }
  const std::optional<qint64>& joinedAt() const { return _joinedAt; }
  // Someone else has been listed in the joined call since this user joined it.
  bool othersCame() const { return _othersCame; }
  const QSet<qint64>& speaking() const { return _speaking; }
  const QString& lost() const { return _lost; }
  const std::optional<GroupCallInfo>& ringing() const { return _ringing; }
  const QString& ringTitle() const { return _ringTitle; }
  const std::shared_ptr<WebRtcGroupEngine>& engine() const { return _engine; }
  const QList<QVariantMap>& iceServers() const { return _iceServers; }
  bool hasLink(qint64 peer) const { return _links.contains(peer); }
  QList<qint64> linked() const { return _links.keys(); }
  const QSet<qint64>& offered() const { return _offered; }
  int retries(qint64 peer) const { return _retries.value(peer); }
  CallRing& ring() { return *_ring; }
  // No signal is waiting or being handled.
  bool signalsSettled() const { return !_pumping && _signals.isEmpty(); }
  // The entry of the joined or joining chat.
  std::optional<GroupCallInfo> current() const;
  qint64 _me() const;
  // A ring is pending, or the user is in or joining a call that is not put away.
  bool covering() const;

  // Holds or releases the keep-awake "group", then announces the change.
  void notifyListeners();

 Q_SIGNALS:
  void changed();

 private:
  // Tests of the views that read the call set its state by hand.
  friend struct GroupCallPeer;
  using LinkPtr = std::shared_ptr<GroupLink>;
  struct Pending {
    Generation::Token generation;
    QJsonObject payload;
  };
  QCoro::Task<> _pump();
  QCoro::Task<> _signal(qint64 from, QJsonObject data);
  QCoro::Task<> _offer(qint64 peer);
  QCoro::Task<LinkPtr> _newLink(qint64 peer);
  QCoro::Task<> _opened(qint64 peer);
  // A link whose remote description was refused: an own offer is made again
  // within the re-offer count, any other link is closed and forgotten.
  QCoro::Task<> _linkFailed(qint64 peer, LinkPtr link);
  QCoro::Task<> _drop();
  QCoro::Task<> _listen();
  QCoro::Task<> _send(qint64 peer, OrderedJson data);
  void _forget(qint64 peer);
  bool _busy() const;

  Owner& _owner;
  QMap<qint64, GroupCallInfo> _calls;
  std::optional<qint64> _callId;
  std::optional<qint64> _chatId;
  bool _joining = false;
  bool _mic = true;
  bool _camera = false;
  bool _speaker = true;
  bool _minimized = false;
  std::optional<qint64> _joinedAt;
  bool _othersCame = false;
  QSet<qint64> _speaking;
  QString _lost;
  std::optional<GroupCallInfo> _ringing;
  QString _ringTitle;
  std::shared_ptr<WebRtcGroupEngine> _engine;
  QList<QVariantMap> _iceServers;
  QHash<qint64, LinkPtr> _links;
  QHash<qint64, QList<QJsonObject>> _queued;
  QSet<qint64> _opened_;
  Timer* _pingTimer;
  Timer* _speakingTimer;
  Timer* _ringTimer;
  Timer* _lostTimer;
  CallRing* _ring;
  QList<Pending> _signals;
  bool _pumping = false;
  bool _listening = false;
  Generation _generation;
  QSet<qint64> _offered;
  QHash<qint64, int> _retries;
};

}  // namespace lk
