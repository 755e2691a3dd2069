#pragma once
// Holds work on its worker thread while closed, through a hook the code under
// test calls before each piece of work. Work that arrives on the UI thread is
// counted and let through, so a fault fails instead of hanging.

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/test_support.h"

namespace lk::test {

class WorkerGate {
 public:
  using Install = std::function<void(std::function<void()>)>;

  WorkerGate(Install install, bool closed) : _install(std::move(install)), _closed(closed) {
    QThread* ui = QThread::currentThread();
    _install([this, ui] {
      if (QThread::currentThread() == ui) {
        ++onUiThread;
        return;
      }
      ++entered;
      std::unique_lock<std::mutex> lock(_m);
      _cv.wait(lock, [this] { return !_closed; });
      ++left;
    });
  }
  ~WorkerGate() {
    set(false);
    waitUntil([this] { return left == entered; });
    _install(nullptr);
  }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  void set(bool close) {
    {
      const std::lock_guard<std::mutex> lock(_m);
      _closed = close;
    }
    _cv.notify_all();
  }

  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  std::atomic<int> onUiThread{0};

 private:
  Install _install;
  std::mutex _m;
  std::condition_variable _cv;
  bool _closed;
};

}  // namespace lk::test
