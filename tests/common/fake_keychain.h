#pragma once
// An in-memory keychain for tests that fails on demand. Every call first
// yields to the event loop, as a real keychain job would. A call that resumes
// after the keychain went fails as a platform error and touches nothing.

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QString>

#include <coroutine>
#include <deque>
#include <memory>
#include <stdexcept>

#include "base/keychain.h"
#include "base/platform.h"

namespace lk::test {

class FakeKeychain : public Keychain {
 public:
  FakeKeychain() = default;
  FakeKeychain(const FakeKeychain&) = delete;
  FakeKeychain& operator=(const FakeKeychain&) = delete;
  // Held calls are let go from the loop; they find the keychain gone.
  ~FakeKeychain() override {
    *_alive = false;
    for (const auto h : _held)
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
  }

  QHash<QString, QString> items;
  // The next `failures` calls throw a platform error; with failAlways every call does.
  int failures = 0;
  bool failAlways = false;
  // Calls on these keys always throw a platform error.
  QSet<QString> failingKeys;
  // The next call throws an error that is not the platform's.
  bool otherErrorNext = false;
  // While holding, calls wait until released, newest or all at once.
  bool holding = false;
  int reads = 0;
  int writes = 0;
  int removes = 0;

  int calls() const { return reads + writes + removes; }
  // Calls begun and not yet ended.
  int busy() const { return *_busy; }
  void failNext(int n = 1) { failures = n; }
  int heldCalls() const { return int(_held.size()); }
  void releaseNewest() {
    if (_held.empty()) return;
    const auto h = _held.back();
    _held.pop_back();
    h.resume();
  }
  void releaseAll() {
    while (!_held.empty())
      releaseNewest();
  }

  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    const Busy inCall{_busy};
    const std::shared_ptr<bool> alive = _alive;
    co_await YieldToLoop{};
    if (!*alive) throw gone();
    if (holding) co_await Hold{this};
    if (!*alive) throw gone();
    check(key);
    if (const auto it = items.constFind(key); it != items.constEnd()) co_return *it;
    co_return std::nullopt;
  }
  QCoro::Task<> write(QString key, QString value) override {
    ++writes;
    const Busy inCall{_busy};
    const std::shared_ptr<bool> alive = _alive;
    co_await YieldToLoop{};
    if (!*alive) throw gone();
    if (holding) co_await Hold{this};
    if (!*alive) throw gone();
    check(key);
    items.insert(key, value);
  }
  QCoro::Task<> remove(QString key) override {
    ++removes;
    const Busy inCall{_busy};
    const std::shared_ptr<bool> alive = _alive;
    co_await YieldToLoop{};
    if (!*alive) throw gone();
    if (holding) co_await Hold{this};
    if (!*alive) throw gone();
    check(key);
    items.remove(key);
  }

 private:
  struct Hold {
    FakeKeychain* self;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { self->_held.push_back(h); }
    void await_resume() const noexcept {}
  };
  std::deque<std::coroutine_handle<>> _held;

  struct YieldToLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
  };

  struct Busy {
    explicit Busy(std::shared_ptr<int> n) : count(std::move(n)) { ++*count; }
    ~Busy() { --*count; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    std::shared_ptr<int> count;
  };

  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::shared_ptr<int> _busy = std::make_shared<int>(0);
  static PlatformException gone() {
    return PlatformException(QStringLiteral("fake"), QStringLiteral("keychain gone"));
  }

  void check(const QString& key) {
    if (otherErrorNext) {
      otherErrorNext = false;
      throw std::logic_error("fake keychain: not a platform error");
    }
    bool fail = failAlways || failingKeys.contains(key);
    if (!fail && failures > 0) {
      --failures;
      fail = true;
    }
    if (fail) throw PlatformException(QStringLiteral("fake"), QStringLiteral("keychain refused"));
  }
};

}  // namespace lk::test
