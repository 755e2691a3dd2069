#pragma once
// A microphone for tests: it writes a few bytes where it records and answers
// the permission and the start when the test says so, on the app clock.

#include <QFile>

#include <stdexcept>

#include "base/clock.h"
#include "media/voice_recorder.h"

namespace lk::test {

// Answers the permission and the start when the test says so.
class FakeRecorder : public VoiceRecorder {
 public:
  QCoro::Task<bool> permission() override {
    if (permissionAfterMs > 0) co_await clock::sleep(std::chrono::milliseconds(permissionAfterMs));
    co_return allowed;
  }
  QCoro::Task<> start(QString at, RecordMode m) override {
    path = at;
    mode = m;
    if (startAfterMs > 0) co_await clock::sleep(std::chrono::milliseconds(startAfterMs));
    if (!startError.isEmpty()) throw std::runtime_error(startError.toStdString());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("audio");
    running = true;
  }
  QCoro::Task<std::optional<QString>> stop() override {
    ++stops;
    if (!running) co_return std::nullopt;
    running = false;
    co_return QString(path);
  }

  bool allowed = true;
  qint64 permissionAfterMs = 0;
  qint64 startAfterMs = 0;
  QString startError;
  QString path;
  RecordMode mode = RecordMode::normal;
  bool running = false;
  int stops = 0;
};

}  // namespace lk::test
