#pragma once
// The media engine of one joined group call (a mesh of peer connections).

#include <QObject>

#include <memory>

namespace lk {

class Api;
class Prefs;

class WebRtcGroupEngine : public QObject {
  Q_OBJECT
 public:
  // What an engine uses of the application state.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The client of the current server (for the ICE servers), or null without an account.
    virtual std::shared_ptr<Api> api() const = 0;
    // The devices: "call.mic" and "call.cam".
    virtual Prefs& prefs() = 0;
  };

  explicit WebRtcGroupEngine(Owner& owner, QObject* parent = nullptr) : QObject(parent), _owner(owner) {}

 private:
  [[maybe_unused]] Owner& _owner;
};

}  // namespace lk
