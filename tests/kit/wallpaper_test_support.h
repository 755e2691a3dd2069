#pragma once
// A preferences host over a real preferences file, for wallpaper tests.

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "common/test_support.h"
#include "core/prefs.h"
#include "kit/wallpapers.h"

namespace lk::test {

class PrefsFileHost : public PrefHost {
 public:
  explicit PrefsFileHost(const QString& path) : _prefs(path) { _prefs.load(QStringLiteral("en")); }
  const Prefs& prefStore() const override { return _prefs; }
  QCoro::Task<> setPref(QString key, QVariant value) override {
    co_await _prefs.setPref(std::move(key), std::move(value));
    ++writes;
    Q_EMIT changed();
  }
  Prefs& prefs() { return _prefs; }
  int writes = 0;

 private:
  Prefs _prefs;
};

class PrefFixture : public testing::Test {
 protected:
  PrefFixture() : _host(std::make_unique<PrefsFileHost>(_dir.filePath(QStringLiteral("prefs.json")))) {}

  PrefsFileHost& host() { return *_host; }
  void set(const QString& key, const QVariant& value) { run(_host->setPref(key, value)); }

  QTemporaryDir _dir;
  std::unique_ptr<PrefsFileHost> _host;
};

}  // namespace lk::test
