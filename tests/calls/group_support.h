#pragma once
// One member of a group call in tests: a GroupCallController and its engines
// with an owner of their own (its Api, prefs, the one-to-one phase, the ring
// players that log), and the member's event socket feeding the group events.

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QWebSocket>

#include <functional>
#include <memory>

#include "base/prefs.h"
#include "calls/call_support.h"
#include "calls/calls.h"
#include "calls/group_calls.h"
#include "calls/group_webrtc.h"
#include "core/api.h"

namespace lk::test {

class TestGroupOwner : public GroupCallController::Owner, public WebRtcGroupEngine::Owner {
 public:
  using RtcMaker = std::function<std::shared_ptr<rtc::Engine>()>;
  TestGroupOwner(std::shared_ptr<Api> api, RtcMaker rtc, std::optional<lk::User> user)
      : client(std::move(api)),
        maker(std::move(rtc)),
        user(std::move(user)),
        settings(folder.path() + "/prefs.json") {}
  std::shared_ptr<Api> api() const override { return client; }
  std::optional<lk::User> me() const override { return user; }
  Prefs& prefs() override { return settings; }
  CallPhase callPhase() const override { return phase; }
  void pauseVoice() override { ++paused; }
  void notify(Changes) override {}
  void keepAwake(bool on) override { awake = on; }
  std::shared_ptr<WebRtcGroupEngine> makeEngine() override {
    auto engine = std::make_shared<WebRtcGroupEngine>(*this);
    engines.append(engine);
    return engine;
  }
  std::shared_ptr<rtc::Engine> rtcEngine() override { return maker(); }
  CallRing::Hooks ringHooks() override {
    CallRing::Hooks h;
    h.player = [log = tones] { return std::make_unique<LoggedPlayer>(log); };
    h.freshSounds = []() -> QCoro::Task<> { co_return; };
    h.ringFeel = [this] { ++feels; };
    h.ambient = [] {};
    return h;
  }

  std::shared_ptr<Api> client;
  RtcMaker maker;
  std::optional<lk::User> user;
  QTemporaryDir folder;
  Prefs settings;
  CallPhase phase = CallPhase::idle;
  std::shared_ptr<ToneLog> tones = std::make_shared<ToneLog>();
  QList<std::weak_ptr<WebRtcGroupEngine>> engines;
  int paused = 0;
  int feels = 0;
  bool awake = false;
};

// A fake engine shared without being owned.
inline TestGroupOwner::RtcMaker borrow(rtc::Engine& engine) {
  return [&engine] { return std::shared_ptr<rtc::Engine>(&engine, [](rtc::Engine*) {}); };
}

// A member's event socket that hands the group events to a controller.
class GroupSocket : public QObject {
 public:
  GroupSocket(const Api& api, GroupCallController& calls) : _calls(calls) {
    _ws = api.connectSocket(this);
    connect(_ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
      const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
      const QString type = event.value("type").toString();
      const QJsonObject payload = event.value("payload").toObject();
      events.append(type);
      if (type == "group.call") _calls.onState(payload);
      if (type == "group.ring") _calls.onRing(payload);
      if (type == "group.signal") _calls.onSignal(payload);
    });
  }
  bool open() const { return _ws->state() == QAbstractSocket::ConnectedState; }
  QStringList events;

 private:
  GroupCallController& _calls;
  QWebSocket* _ws;
};

}  // namespace lk::test
