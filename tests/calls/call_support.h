#pragma once
// One side of a one-to-one call in tests: a CallController with an owner of
// its own (its Api, prefs, ring players that log, the keep-awake answers),
// and the user's event socket feeding it the call events.

#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>

#include <memory>

#include "base/clock.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "calls/calls.h"
#include "calls/fake_engine.h"
#include "common/test_support.h"
#include "core/api.h"
#include "server/test_server.h"

namespace lk::test {

// The ring's players: each call as "load <tone>", "play", "stop".
struct ToneLog {
  QStringList lines;
  bool played(const QString& tone) const { return lines.contains("play " + tone); }
};

class LoggedPlayer : public RingPlayer {
 public:
  explicit LoggedPlayer(std::shared_ptr<ToneLog> log) : _log(std::move(log)) {}
  QCoro::Task<> load(QString asset) override {
    _tone = asset.section('/', -1).section('.', 0, 0);
    _log->lines.append("load " + _tone);
    co_return;
  }
  void setLoop(bool) override {}
  void play() override { _log->lines.append("play " + _tone); }
  void stop() override { _log->lines.append("stop " + _tone); }
  void dispose() override {}

 private:
  std::shared_ptr<ToneLog> _log;
  QString _tone;
};

// The tone names as the players log them.
inline const QString kRingTone = QStringLiteral("lk_ring");
inline const QString kRingback = QStringLiteral("lk_ringback_desktop");
inline const QString kBusyTone = QStringLiteral("lk_busy");

class TestCallOwner : public CallController::Owner {
 public:
  TestCallOwner(std::shared_ptr<Api> api, rtc::Engine& engine)
      : client(std::move(api)), rtcEngine(engine), settings(folder.path() + "/prefs.json") {}
  std::shared_ptr<Api> api() const override { return client; }
  std::optional<lk::User> me() const override { return std::nullopt; }
  Prefs& prefs() override { return settings; }
  void pauseVoice() override { ++paused; }
  void notify(Changes) override {}
  bool inGroupCall() const override { return group; }
  void keepAwake(bool on) override { awake = on; }
  rtc::Engine& engine() override { return rtcEngine; }
  CallRing::Hooks ringHooks() override {
    CallRing::Hooks h;
    h.player = [log = tones] { return std::make_unique<LoggedPlayer>(log); };
    h.freshSounds = []() -> QCoro::Task<> { co_return; };
    h.ringFeel = [this] { ++feels; };
    h.ambient = [] {};
    return h;
  }

  std::shared_ptr<Api> client;
  rtc::Engine& rtcEngine;
  QTemporaryDir folder;
  Prefs settings;
  std::shared_ptr<ToneLog> tones = std::make_shared<ToneLog>();
  int paused = 0;
  int feels = 0;
  bool group = false;
  bool awake = false;
};

// A user's event socket that hands the call events to a controller.
class CallSocket : public QObject {
 public:
  CallSocket(const Api& api, CallController& calls) : _calls(calls) {
    _ws = api.connectSocket(this);
    connect(_ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
      const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = event.value("type").toString();
      const QJsonObject payload = event.value("payload").toObject();
      events.append(type);
      if (type == "call.incoming") _calls.onIncoming(payload);
      if (type == "call.accepted") _calls.onAccepted(payload);
      if (type == "call.signal") _calls.onSignal(payload);
      if (type == "call.ended") _calls.onEnded(payload);
      if (type == "call.handled") _calls.onHandled(payload);
    });
  }
  bool open() const { return _ws->state() == QAbstractSocket::ConnectedState; }
  QStringList events;

 private:
  CallController& _calls;
  QWebSocket* _ws;
};

// The RTP bytes a connection received per stream (ssrc) so far.
inline QHash<qint64, qint64> receivedBytes(const rtc::PeerPtr& pc) {
  QHash<qint64, qint64> out;
  for (const rtc::StatsReport& r : run(pc->stats()))
    if (r.type == QLatin1String("inbound-rtp") && r.values.contains(QStringLiteral("ssrc")))
      out.insert(r.values.value(QStringLiteral("ssrc")).toLongLong(),
                 r.values.value(QStringLiteral("bytes-received")).toLongLong());
  return out;
}

// The bit rate of the busiest stream a connection receives over the window:
// its video (the stats label every stream "audio", and the audio is capped far lower).
inline double receivedVideoRate(const rtc::PeerPtr& pc, std::chrono::milliseconds window) {
  const QHash<qint64, qint64> before = receivedBytes(pc);
  QElapsedTimer timer;
  timer.start();
  processEvents(window);
  const QHash<qint64, qint64> after = receivedBytes(pc);
  const double seconds = timer.elapsed() / 1000.0;
  qint64 most = 0;
  for (auto it = after.begin(); it != after.end(); ++it)
    most = std::max(most, it.value() - before.value(it.key()));
  return seconds > 0 ? most * 8 / seconds : 0;
}

// A user of the test server as the app reads it.
inline lk::User appUser(const test::User& u) {
  return lk::User::fromJson(u.toJson());
}

}  // namespace lk::test
