#pragma once
// The platform keychain behind a small interface. The secret store falls back
// to its file when the keychain fails; the device id uses it directly, without
// that fallback.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

// One item per key. A failure of the platform keychain (no service, locked,
// refused, no answer in time) is thrown as PlatformException.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored text, or nothing when the key is absent.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  // Removing an absent key succeeds.
  virtual QCoro::Task<> remove(QString key) = 0;
};

// The desktop keychain through QtKeychain (Secret Service or KWallet). Every job
// that has not finished after the time-out counts as a platform error: a locked
// keyring may show an unlock prompt that nobody answers.
class SystemKeychain : public Keychain {
 public:
  static constexpr std::chrono::milliseconds kJobTimeout{4000};

  explicit SystemKeychain(QString service = QStringLiteral("Larkspur"),
                          std::chrono::milliseconds timeout = kJobTimeout);
  ~SystemKeychain() override;

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  // Jobs that timed out and have not finished yet. QtKeychain runs its jobs one
  // at a time, so while one hangs every later job fails at once.
  int hungJobs() const;

 private:
  struct Shared;
  QString _service;
  std::chrono::milliseconds _timeout;
  std::shared_ptr<Shared> _shared;
};

namespace keychain {

// The keychain of the process: an installed replacement, else the system one.
Keychain& current();
// Installs a replacement (nullptr restores the system keychain). The caller keeps ownership.
void install(Keychain* keychain);

}  // namespace keychain

}  // namespace lk
