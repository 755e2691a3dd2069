#pragma once
// The device-owner check: asks the desktop to confirm that the person at the
// keyboard owns this account (their password or another factor the desktop
// offers). Passkeys and the app lock use it; tests swap in a fake.

#include <QDBusConnection>
#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace lk {

enum class OwnerCheck {
  passed,       // the owner confirmed
  refused,      // declined, cancelled, timed out or failed
  unsupported,  // this desktop offers no such check
};

class DeviceOwner {
 public:
  virtual ~DeviceOwner() = default;
  // Whether the desktop can run the check at all.
  virtual QCoro::Task<bool> supported() = 0;
  // Runs the check, showing the reason. Never passes without the desktop's yes.
  virtual QCoro::Task<OwnerCheck> check(QString reason) = 0;
};

// polkit over the system bus: CheckAuthorization of our own action, which asks
// the user for their own password (auth_self) through the session's agent.
// No bus, no polkit, no installed action or no agent counts as unsupported.
class PolkitDeviceOwner : public DeviceOwner {
 public:
  static constexpr auto kService = "org.freedesktop.PolicyKit1";
  static constexpr auto kPath = "/org/freedesktop/PolicyKit1/Authority";
  static constexpr auto kInterface = "org.freedesktop.PolicyKit1.Authority";
  static constexpr auto kAction = "org.larkspur.device-owner";
  // CheckAuthorization's flag: the agent may ask the user.
  static constexpr uint kAllowInteraction = 1;
  // The short questions: is polkit there, is the action installed.
  static constexpr std::chrono::milliseconds kProbeTimeout{3000};
  // The user's answer to the prompt.
  static constexpr std::chrono::milliseconds kCheckTimeout{120'000};

  // The system bus.
  PolkitDeviceOwner();
  PolkitDeviceOwner(const QDBusConnection& bus, std::chrono::milliseconds probeTimeout,
                    std::chrono::milliseconds checkTimeout);

  QCoro::Task<bool> supported() override;
  QCoro::Task<OwnerCheck> check(QString reason) override;

 private:
  QDBusConnection _bus;
  std::chrono::milliseconds _probeTimeout;
  std::chrono::milliseconds _checkTimeout;
  quint64 _checks = 0;
};

namespace device_owner {

// The check of the process: an installed replacement, else polkit.
DeviceOwner& current();
// Installs a replacement (nullptr restores polkit). The caller keeps ownership.
void install(DeviceOwner* owner);

}  // namespace device_owner

}  // namespace lk
