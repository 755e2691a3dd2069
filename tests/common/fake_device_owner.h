#pragma once
// A device-owner check for tests: answers what the test sets, records the reasons.

#include <QStringList>

#include "core/device_owner.h"

namespace lk::test {

class FakeDeviceOwner : public DeviceOwner {
 public:
  bool isSupported = true;
  OwnerCheck answer = OwnerCheck::passed;
  QStringList reasons;

  QCoro::Task<bool> supported() override { co_return isSupported; }
  QCoro::Task<OwnerCheck> check(QString reason) override {
    reasons << reason;
    co_return answer;
  }
};

// Installs the fake for the scope of a test.
class OwnerScope {
 public:
  explicit OwnerScope(FakeDeviceOwner& owner) { device_owner::install(&owner); }
  ~OwnerScope() { device_owner::install(nullptr); }
};

}  // namespace lk::test
