#pragma once
// An in-memory keychain for tests that fails on demand. Every call first
// yields to the event loop, as a real keychain job would.

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QString>

#include <coroutine>
#include <deque>
#include <stdexcept>

#include "base/keychain.h"
#include "base/platform.h"

namespace lk::test {

class FakeKeychain : public Keychain {
 public:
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
    co_await YieldToLoop{};
    if (holding) co_await Hold{this};
    check(key);
    if (const auto it = items.constFind(key); it != items.constEnd()) co_return *it;
    co_return std::nullopt;
  }
  QCoro::Task<> write(QString key, QString value) override {
    ++writes;
    co_await YieldToLoop{};
    if (holding) co_await Hold{this};
    check(key);
    items.insert(key, value);
  }
  QCoro::Task<> remove(QString key) override {
    ++removes;
    co_await YieldToLoop{};
    if (holding) co_await Hold{this};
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
