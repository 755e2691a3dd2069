#pragma once
// The preferences store: a typed key-value file in the app's config folder.
// AppState holds one Prefs. The interface settings live under "ui.", the user
// preferences under "p." + key, and per-account values ("pts:", "dr:",
// "flock.…:") under their own keys. Memory is the truth after loading; every
// write changes memory at once and reaches the file in the next turn of the
// event loop, one atomic write for all changes made meanwhile.

#include <QHash>
#include <QObject>
#include <QThreadPool>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "base/clock.h"

namespace lk {

// Stored as its index: system 0, light 1, dark 2.
enum class ThemeMode { system = 0, light = 1, dark = 2 };

// The interface settings with their defaults; `lang` defaults to the device language.
struct InterfaceSettings {
  ThemeMode theme = ThemeMode::dark;
  double scale = 1.0;
  bool enterSends = true;
  bool callsTab = true;
  QString lang;
};

// The arguments of one setPrefs call; each is optional.
struct InterfaceChange {
  std::optional<ThemeMode> theme;
  std::optional<double> scale;
  std::optional<bool> enter;
  std::optional<bool> callsTab;
  std::optional<QString> lang;
};

// The file could not be written.
class PrefsError : public std::runtime_error {
 public:
  explicit PrefsError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

namespace prefs {

inline const QString kFileName = QStringLiteral("prefs.json");

// Interface settings.
inline const QString kTheme = QStringLiteral("ui.theme");
inline const QString kScale = QStringLiteral("ui.scale");
inline const QString kEnterSends = QStringLiteral("ui.enterSends");
inline const QString kCallsTab = QStringLiteral("ui.callsTab");
inline const QString kLang = QStringLiteral("ui.lang");

// Prefixes of stored keys.
inline const QString kPrefPrefix = QStringLiteral("p.");
inline const QString kPtsPrefix = QStringLiteral("pts:");
inline const QString kDraftPrefix = QStringLiteral("dr:");

// "pts:" + account key: the last event sequence number of the account.
inline QString ptsKey(const QString& account) {
  return kPtsPrefix + account;
}
// "dr:" + account key + ":" + chat id: a draft.
inline QString draftKey(const QString& account, qint64 chatId) {
  return kDraftPrefix + account + QLatin1Char(':') + QString::number(chatId);
}

// A user preference with its type and default.
template <typename T>
struct Key {
  QString name;
  T fallback;
};

// The preferences read by start-up, state and notification code.
inline const Key<int> accent{QStringLiteral("accent"), 0};
inline const Key<int> wallpaper{QStringLiteral("wallpaper"), 0};
inline const Key<bool> powerSave{QStringLiteral("powerSave"), false};
inline const Key<QString> passcode{QStringLiteral("passcode"), QString()};
inline const Key<QString> notifyWarned{QStringLiteral("notify.warned"), QString()};
inline const Key<QString> hapticsScheme{QStringLiteral("haptics.scheme"), QStringLiteral("crisp")};
inline const Key<bool> notifyOn{QStringLiteral("notify.on"), true};
inline const Key<bool> notifySound{QStringLiteral("notify.sound"), true};
inline const Key<bool> notifyVibrate{QStringLiteral("notify.vibrate"), true};
inline const Key<bool> notifyWhenActive{QStringLiteral("notify.whenActive"), true};
inline const Key<bool> notifyInChat{QStringLiteral("notify.inChat"), true};
inline const Key<bool> notifyPreview{QStringLiteral("notify.preview"), true};
inline const Key<bool> notifyCalls{QStringLiteral("notify.calls"), true};
inline const Key<bool> badgeOn{QStringLiteral("badge.on"), true};
inline const Key<bool> badgeGroups{QStringLiteral("badge.groups"), true};
inline const Key<bool> badgeMessages{QStringLiteral("badge.messages"), false};

// The value "notify.warned" takes once the notification warning was shown.
inline const QString kWarnedVersion = QStringLiteral("1.0.0");

// The stored form of a value: bool, qint64, double, QString or QStringList.
// Other values (and doubles that are not finite) are not stored: an invalid
// QVariant comes back.
QVariant storable(const QVariant& value);

}  // namespace prefs

class Prefs : public QObject {
  Q_OBJECT
 public:
  using LanguageLoader = std::function<QCoro::Task<QString>(QString code)>;

  // The file lies in the app's config folder unless a path is given.
  explicit Prefs(QObject* parent = nullptr);
  explicit Prefs(QString path, QObject* parent = nullptr);
  // Writes what is still pending.
  ~Prefs() override;

  QString path() const { return _path; }

  // Reads the file: the interface settings (missing ones take their defaults,
  // `lang` the device language), the user preferences, and every stored key.
  // A missing or unreadable file leaves everything at the defaults.
  void load(const QString& deviceLanguage);

  const InterfaceSettings& ui() const { return _ui; }
  // For changes that are not stored, such as a theme forced for one run.
  InterfaceSettings& ui() { return _ui; }

  // The user preferences by key (without "p."), stored or memory-only.
  const QHash<QString, QVariant>& prefs() const { return _prefs; }

  // The preference under key, or the fallback when it is missing. A value of
  // another type also gives the fallback and logs one line (once per key and
  // type); it never throws.
  template <typename T>
  T pref(const QString& key, const T& fallback) const {
    return _typed<T>(_prefs, key, fallback, kPrefWhat);
  }
  template <typename T>
  T pref(const prefs::Key<T>& key) const {
    return pref<T>(key.name, key.fallback);
  }

  // Sets the preference in memory at once (pref answers it right away), then
  // stores it under "p." + key; completes when the file holds it. Values that
  // are not storable stay in memory for the run.
  QCoro::Task<> setPref(QString key, QVariant value);

  // Sets and stores the given interface settings in the order theme, scale,
  // enter, callsTab, lang. For lang it waits for the loader, takes the language
  // it answers as `lang`, and stores the code it was given.
  QCoro::Task<> setPrefs(InterfaceChange change, LanguageLoader loadLanguage = {});

  // Keys stored directly by other parts ("pts:" + account, "dr:" + …, "flock.…:" + account).
  template <typename T>
  T stored(const QString& key, const T& fallback) const {
    return _typed<T>(_stored, key, fallback, kStoredWhat);
  }
  bool contains(const QString& key) const { return _stored.contains(key); }
  QStringList storedKeys(const QString& prefix = {}) const;
  // The non-empty drafts by their whole "dr:" key.
  QHash<QString, QString> drafts() const;
  // Stores a value under its own key (not storable: nothing is stored); completes when written.
  QCoro::Task<> store(QString key, QVariant value);
  QCoro::Task<> remove(QString key);
  // Stores a value that changes often (the event sequence number): memory at
  // once, the file on a worker thread, at most once per kSoonGap. Any other
  // write, writeSoonNow() and the destructor carry the latest value too.
  void storeSoon(const QString& key, const QVariant& value);
  // Writes what storeSoon holds back at once, on the worker (the app pauses).
  void writeSoonNow();
  static constexpr auto kSoonGap = std::chrono::milliseconds(1000);

  // Completes once every change made so far is in the file.
  QCoro::Task<> flushed();

 Q_SIGNALS:
  // setPref took a value; emitted at once, before the write ("haptics.scheme" follows it).
  void prefSet(const QString& key, const QVariant& value);

 private:
  struct Batch;
  class BatchAwaiter;

  static constexpr int kPrefWhat = 0;
  static constexpr int kStoredWhat = 1;

  template <typename T>
  T _typed(const QHash<QString, QVariant>& map, const QString& key, const T& fallback, int what) const;
  void _mismatch(const QString& key, const char* asked, int what) const;

  void _put(const QString& key, const QVariant& value);
  void _drop(const QString& key);
  std::shared_ptr<Batch> _schedule();
  void _flush();
  void _write();
  void _writeSoon();

  QString _path;
  InterfaceSettings _ui;
  QHash<QString, QVariant> _prefs;
  QHash<QString, QVariant> _stored;
  std::shared_ptr<Batch> _pending;
  // storeSoon's values not yet handed to a write, its timer, and the worker
  // (one thread: writes land in the order they were made).
  bool _soonDue = false;
  qint64 _soonWrittenAt = 0;
  Timer _soonTimer;
  QThreadPool _writer;
  mutable QHash<QString, int> _warned;
};

template <typename T>
T Prefs::_typed(const QHash<QString, QVariant>& map, const QString& key, const T& fallback, int what) const {
  const auto it = map.constFind(key);
  if (it == map.constEnd() || !it->isValid()) return fallback;
  const QVariant& v = *it;
  const int type = v.metaType().id();
  if constexpr (std::is_same_v<T, bool>) {
    if (type == QMetaType::Bool) return v.toBool();
    _mismatch(key, "bool", what);
  } else if constexpr (std::is_same_v<T, int>) {
    if (type == QMetaType::LongLong) {
      const qint64 n = v.toLongLong();
      if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return int(n);
    }
    _mismatch(key, "int", what);
  } else if constexpr (std::is_same_v<T, qint64>) {
    if (type == QMetaType::LongLong) return v.toLongLong();
    _mismatch(key, "int", what);
  } else if constexpr (std::is_same_v<T, double>) {
    if (type == QMetaType::Double) return v.toDouble();
    _mismatch(key, "double", what);
  } else if constexpr (std::is_same_v<T, QString>) {
    if (type == QMetaType::QString) return v.toString();
    _mismatch(key, "text", what);
  } else if constexpr (std::is_same_v<T, QStringList>) {
    if (type == QMetaType::QStringList) return v.toStringList();
    _mismatch(key, "text list", what);
  } else {
    static_assert(!sizeof(T*), "preferences hold bool, int, qint64, double, QString or QStringList");
  }
  return fallback;
}

}  // namespace lk
