#pragma once
// Group calls: the controller AppState owns and the overlay above the screens.
// Joining, ringing and signalling come with the calls work.

#include <QJsonObject>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;
class WebRtcGroupEngine;

class GroupCallController : public QObject {
  Q_OBJECT
 public:
  // Makes a new engine for each joined call.
  using EngineFactory = std::function<std::unique_ptr<WebRtcGroupEngine>()>;

  GroupCallController(AppState& app, EngineFactory engines, QObject* parent = nullptr);

  // GET "/group-calls", errors ignored; run when the event socket opens.
  QCoro::Task<> load();
  // Leaves and forgets every group call; run at sign-out.
  QCoro::Task<> reset();
  void onState(const QJsonObject& payload);
  void onRing(const QJsonObject& payload);
  void onSignal(const QJsonObject& payload);

  // A ring is pending, or the user is in or joining a call that is not put away.
  bool covering() const { return false; }

 Q_SIGNALS:
  void changed();

 private:
  [[maybe_unused]] AppState& _app;
  EngineFactory _engines;
};

// The group-call layer: the ring, the lost-call note and the call screen.
class GroupCallOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit GroupCallOverlay(AppState& app, QWidget* parent = nullptr);
  // True while the overlay covers the screens below.
  static bool covers(AppState& app);

 private:
  void _refresh();
  AppState& _app;
};

}  // namespace lk
