#pragma once
// The media engine of one joined group call (a mesh of peer connections).

#include <QObject>

namespace lk {

class AppState;

class WebRtcGroupEngine : public QObject {
  Q_OBJECT
 public:
  explicit WebRtcGroupEngine(AppState& app, QObject* parent = nullptr) : QObject(parent), _app(app) {}

 private:
  [[maybe_unused]] AppState& _app;
};

}  // namespace lk
