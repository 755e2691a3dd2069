#pragma once
// An AppState over a preferences file of its own, for wallpaper tests; counts
// the notifications that writes send.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/prefs.h"
#include "base/secrets.h"
#include "common/test_support.h"
#include "core/state.h"

namespace lk::test {

class PrefFixture : public testing::Test {
 protected:
  PrefFixture() {
    auto prefs = std::make_unique<Prefs>(_dir.filePath(QStringLiteral("prefs.json")));
    prefs->load(QStringLiteral("en"));
    _state =
        std::make_unique<AppState>(std::make_unique<SecretStore>(nullptr, _dir.path()), std::move(prefs));
    QObject::connect(_state.get(), &AppState::changed, _state.get(), [this] { ++_notified; });
  }

  AppState& host() { return *_state; }
  // Notifications so far.
  int writes() const { return _notified; }
  void set(const QString& key, const QVariant& value) { run(_state->setPref(key, value)); }
  // Writes through the state, which notifies once the value is stored.
  std::function<QCoro::Task<>(QString, QVariant)> throughState() {
    return [this](QString key, QVariant value) { return _state->setPref(std::move(key), std::move(value)); };
  }

  QTemporaryDir _dir;
  std::unique_ptr<AppState> _state;
  int _notified = 0;
};

}  // namespace lk::test
