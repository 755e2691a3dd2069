#pragma once
// The desktop's appearance settings: light or dark, reduced motion and high
// contrast, read from the freedesktop settings portal over D-Bus where it
// answers, else the defaults. Environment variables override each one.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/theme.h"

namespace lk {

struct AppearanceSettings {
  Brightness brightness = Brightness::light;
  bool reducedMotion = false;
  bool highContrast = false;
  bool operator==(const AppearanceSettings&) const = default;
};

class Appearance : public QObject {
  Q_OBJECT
 public:
  // Each portal call gives up after this long; a portal that never answers counts as absent.
  static constexpr auto kCallTimeout = std::chrono::milliseconds(800);
  // "dark" or "light"; "1" or "0".
  static constexpr const char* kSchemeEnv = "LK_APPEARANCE_SCHEME";
  static constexpr const char* kReducedMotionEnv = "LK_APPEARANCE_REDUCED_MOTION";
  static constexpr const char* kHighContrastEnv = "LK_APPEARANCE_HIGH_CONTRAST";

  // Reads the session bus.
  explicit Appearance(QObject* parent = nullptr);
  Appearance(const QDBusConnection& bus, QObject* parent = nullptr);
  ~Appearance() override;

  const AppearanceSettings& settings() const { return _settings; }

  // Asks the portal again; the environment overrides what it says.
  QCoro::Task<> refresh();
  // Follows the portal's change signal from now on.
  void watch();

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  QCoro::Task<std::optional<QVariant>> read(QString ns, QString key);
  void set(const AppearanceSettings& s);
  AppearanceSettings withOverrides(AppearanceSettings s) const;

  QDBusConnection _bus;
  AppearanceSettings _portal;
  AppearanceSettings _settings;
  bool _watching = false;
};

namespace appearance {

// The portal's values: color-scheme 1 is dark, 2 light, 0 no preference (light here).
Brightness brightnessOf(uint colorScheme);

}  // namespace appearance

}  // namespace lk
