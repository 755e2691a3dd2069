/*
 * Keeps the portal's last answers in _portal and the values in force, after the environment
 * variables are applied, in _settings. A refresh asks for the keys in turn, while
 * onSettingChanged, once watch has connected it, patches a single one. Both store the raw result
 * and pass it through withOverrides to set, which emits changed only on a real difference. Two
 * copies are kept so that an override is never mistaken for something the desktop said.
 */
#include "kit/appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>

#include <qcoro/qcorodbuspendingcall.h>

namespace lk {

namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceNs[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr char kContrast[] = "contrast";
constexpr char kReducedMotion[] = "reduced-motion";
// Older desktops publish their own settings through the same portal.
constexpr char kGnomeInterfaceNs[] = "org.gnome.desktop.interface";
constexpr char kGnomeAnimations[] = "enable-animations";
constexpr char kGnomeA11yNs[] = "org.gnome.desktop.a11y.interface";
constexpr char kGnomeHighContrast[] = "high-contrast";

constexpr uint kPreferDark = 1;
constexpr uint kHigher = 1;

// Unwraps to the plain value however deep the nesting; a value that is not wrapped comes back as
// it is.
QVariant unwrap(QVariant v) {
  // Read wraps the value in one more variant than ReadOne does.
  while (v.metaType() == QMetaType::fromType<QDBusVariant>())
    v = v.value<QDBusVariant>().variant();
  return v;
}

// Empty for an unset variable or an unlisted word, so the caller keeps the portal's value. Case
// and outer spaces do not matter: " Yes " gives true.
std::optional<bool> flag(const char* name) {
  const QByteArray v = qgetenv(name).trimmed().toLower();
  if (v == "1" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "no") return false;
  return std::nullopt;
}

// Signed integers pass too. A bool, a string or an invalid variant fails, and refresh then tries
// its fallback or keeps the default.
bool isUnsignedNumber(const QVariant& v) {
  const int t = v.metaType().id();
  return t == QMetaType::UInt || t == QMetaType::Int || t == QMetaType::UChar || t == QMetaType::ULongLong ||
         t == QMetaType::LongLong;
}

// A portal that is missing or does not answer in time.
struct PortalGone {};

}  // namespace

namespace appearance {

Brightness brightnessOf(uint colorScheme) {
  return colorScheme == kPreferDark ? Brightness::dark : Brightness::light;
}

}  // namespace appearance

Appearance::Appearance(QObject* parent) : Appearance(QDBusConnection::sessionBus(), parent) {}

// Applies the overrides to the defaults, so settings() honours the environment even before the
// first refresh.
Appearance::Appearance(const QDBusConnection& bus, QObject* parent) : QObject(parent), _bus(bus) {
  _settings = withOverrides(_portal);
}

Appearance::~Appearance() {
  if (_watching && _bus.isConnected()) {
    _bus.disconnect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  }
}

// Gives the unwrapped value, or nothing when the portal answered without one. PortalGone is thrown
// when the portal cannot be reached, so that refresh stops at once instead of waiting up to 800 ms
// for each further key.
QCoro::Task<std::optional<QVariant>> Appearance::read(QString ns, QString key) {
  if (!_bus.isConnected()) throw PortalGone{};
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
    call << ns << key;
    const QDBusMessage reply = co_await _bus.asyncCall(call, int(kCallTimeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage) {
      if (reply.arguments().isEmpty()) co_return std::nullopt;
      co_return unwrap(reply.arguments().first());
    }
    const QString error = reply.errorName();
    // An older portal without ReadOne: ask with Read.
    if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") && qstrcmp(method, "ReadOne") == 0)
      continue;
    if (error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
        error == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
      throw PortalGone{};
    co_return std::nullopt;  // the key is unknown to this desktop
  }
  co_return std::nullopt;
}

QCoro::Task<> Appearance::refresh() {
  // The object can be destroyed while a reply is awaited, so this function tests self before it
  // goes on to use members.
  QPointer<Appearance> self(this);
  // Starts from the defaults, not from _portal: when the portal goes away halfway, the values read
  // so far count and the others return to their defaults.
  AppearanceSettings s;
  try {
    if (auto v = co_await read(kAppearanceNs, kColorScheme); v && isUnsignedNumber(*v)) {
      s.brightness = appearance::brightnessOf(v->toUInt());
    }
    if (!self) co_return;
    if (auto v = co_await read(kAppearanceNs, kContrast); v && isUnsignedNumber(*v)) {
      s.highContrast = v->toUInt() == kHigher;
    } else if (self) {
      // The GNOME key is asked only when the common one gave no usable number.
      if (auto g = co_await read(kGnomeA11yNs, kGnomeHighContrast);
          g && g->metaType().id() == QMetaType::Bool)
        s.highContrast = g->toBool();
    }
    if (!self) co_return;
    if (auto v = co_await read(kAppearanceNs, kReducedMotion); v && isUnsignedNumber(*v)) {
      s.reducedMotion = v->toUInt() == 1;
    } else if (self) {
      // This key has the opposite sense: animations disabled means reduced motion.
      if (auto g = co_await read(kGnomeInterfaceNs, kGnomeAnimations);
          g && g->metaType().id() == QMetaType::Bool)
        s.reducedMotion = !g->toBool();
    }
  } catch (const PortalGone&) {
    // Defaults for whatever the portal did not say.
  }
  if (!self) co_return;
  _portal = s;
  set(withOverrides(_portal));
}

void Appearance::watch() {
  if (_watching || !_bus.isConnected()) return;
  // A failed connect leaves _watching false, so a later call can try again; after a success,
  // further calls do nothing.
  _watching = _bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                           SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void Appearance::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  const QVariant v = unwrap(value.variant());
  // An unknown key or a value of the wrong type leaves this copy as it was.
  AppearanceSettings s = _portal;
  if (ns == QLatin1String(kAppearanceNs)) {
    if (!isUnsignedNumber(v)) return;
    if (key == QLatin1String(kColorScheme))
      s.brightness = appearance::brightnessOf(v.toUInt());
    else if (key == QLatin1String(kContrast))
      s.highContrast = v.toUInt() == kHigher;
    else if (key == QLatin1String(kReducedMotion))
      s.reducedMotion = v.toUInt() == 1;
  } else if (ns == QLatin1String(kGnomeA11yNs) && key == QLatin1String(kGnomeHighContrast)) {
    if (v.metaType().id() == QMetaType::Bool) s.highContrast = v.toBool();
  } else if (ns == QLatin1String(kGnomeInterfaceNs) && key == QLatin1String(kGnomeAnimations)) {
    if (v.metaType().id() == QMetaType::Bool) s.reducedMotion = !v.toBool();
  }
  _portal = s;
  set(withOverrides(_portal));
}

// The variables are read anew at each call. With the scheme variable at "dark", a portal value of
// 2 (light) still gives dark.
AppearanceSettings Appearance::withOverrides(AppearanceSettings s) const {
  const QByteArray scheme = qgetenv(kSchemeEnv).trimmed().toLower();
  if (scheme == "dark") s.brightness = Brightness::dark;
  if (scheme == "light") s.brightness = Brightness::light;
  if (auto r = flag(kReducedMotionEnv)) s.reducedMotion = *r;
  if (auto h = flag(kHighContrastEnv)) s.highContrast = *h;
  return s;
}

void Appearance::set(const AppearanceSettings& s) {
  if (s == _settings) return;
  // Stored before the signal, so a slot that calls settings() sees the new values.
  _settings = s;
  Q_EMIT changed();
}

}  // namespace lk
