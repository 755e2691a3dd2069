#pragma once
// An in-memory keychain for tests that fails on demand. Every call first
// yields to the event loop, as a real keychain job would.

#include <QCoreApplication>
#include <QHash>
#include <QString>

#include <coroutine>
#include <stdexcept>

#include "core/keychain.h"
#include "core/platform.h"

namespace lk::test {

class FakeKeychain : public Keychain {
 public:
  QHash<QString, QString> items;
  // The next `failures` calls throw a platform error; with failAlways every call does.
  int failures = 0;
  bool failAlways = false;
  // The next call throws an error that is not the platform's.
  bool otherErrorNext = false;
  int reads = 0;
  int writes = 0;
  int removes = 0;

  int calls() const { return reads + writes + removes; }
  void failNext(int n = 1) { failures = n; }

  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    co_await YieldToLoop{};
    check();
    if (const auto it = items.constFind(key); it != items.constEnd()) co_return *it;
    co_return std::nullopt;
  }
  QCoro::Task<> write(QString key, QString value) override {
    ++writes;
    co_await YieldToLoop{};
    check();
    items.insert(key, value);
  }
  QCoro::Task<> remove(QString key) override {
    ++removes;
    co_await YieldToLoop{};
    check();
    items.remove(key);
  }

 private:
  struct YieldToLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
  };

  void check() {
    if (otherErrorNext) {
      otherErrorNext = false;
      throw std::logic_error("fake keychain: not a platform error");
    }
    if (failAlways || failures > 0) {
      if (failures > 0) --failures;
      throw PlatformException(QStringLiteral("fake"), QStringLiteral("keychain refused"));
    }
  }
};

}  // namespace lk::test
