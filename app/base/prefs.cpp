/*
 * Keeps settings in memory and writes the whole set to one JSON file. _stored mirrors the file by
 * full key, while _prefs and _ui are filled from it in load and updated by the setters. A change
 * updates memory, then _schedule queues one _flush, and the coroutines waiting on that batch
 * resume after _write. Frequent values go through storeSoon, whose timer hands a snapshot to a
 * single worker thread. _write waits for that thread first, so an older snapshot cannot replace
 * newer data.
 */
#include "base/prefs.h"

#include <QCoreApplication>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <vector>

#include "base/secrets.h"

namespace lk {

namespace {

// File layout: {"version": 1, "values": {key: {"type": …, "value": …}}}.
constexpr int kFormatVersion = 1;
const QString kVersionField = QStringLiteral("version");
const QString kValuesField = QStringLiteral("values");
const QString kTypeField = QStringLiteral("type");
const QString kValueField = QStringLiteral("value");
const QString kBool = QStringLiteral("bool");
const QString kInt = QStringLiteral("int");
const QString kDouble = QStringLiteral("double");
const QString kString = QStringLiteral("string");
const QString kStrings = QStringLiteral("strings");

// Covers exactly the five types storable returns: a qint64 5 becomes {"type":"int","value":5}. The
// type tag is needed because JSON has a single number type, so 1 alone could be an int or a
// double.
QJsonObject encode(const QVariant& v) {
  switch (v.metaType().id()) {
    case QMetaType::Bool:
      return {{kTypeField, kBool}, {kValueField, v.toBool()}};
    case QMetaType::LongLong:
      return {{kTypeField, kInt}, {kValueField, v.toLongLong()}};
    case QMetaType::Double:
      return {{kTypeField, kDouble}, {kValueField, v.toDouble()}};
    case QMetaType::QString:
      return {{kTypeField, kString}, {kValueField, v.toString()}};
    case QMetaType::QStringList:
      return {{kTypeField, kStrings}, {kValueField, QJsonArray::fromStringList(v.toStringList())}};
    default:
      return {};
  }
}

// The stored value, or an invalid QVariant when the entry has no known shape.
QVariant decode(const QJsonValue& entry) {
  if (!entry.isObject()) return {};
  const QJsonObject o = entry.toObject();
  const QString type = o.value(kTypeField).toString();
  const QJsonValue v = o.value(kValueField);
  if (type == kBool && v.isBool()) return v.toBool();
  if (type == kInt && v.isDouble()) {
    const QVariant n = v.toVariant();
    if (n.metaType().id() == QMetaType::LongLong) return n;
    // A number held as a double still counts as an int when it is whole and within 2^53, the range
    // where doubles represent every integer: 3.0 gives 3, while 3.5 is refused.
    const double d = v.toDouble();
    if (std::floor(d) == d && std::abs(d) <= 9007199254740992.0) return qint64(d);
    return {};
  }
  if (type == kDouble && v.isDouble()) return v.toDouble();
  if (type == kString && v.isString()) return v.toString();
  if (type == kStrings && v.isArray()) {
    QStringList list;
    for (const QJsonValue& item : v.toArray()) {
      // One item that is not a string makes the whole list invalid, so load skips the entry
      // instead of keeping part of it.
      if (!item.isString()) return {};
      list << item.toString();
    }
    return list;
  }
  return {};
}

// The whole store as the file holds it, written atomically (and synced) under path.
void writeValues(const QString& path, const QHash<QString, QVariant>& stored) {
  QJsonObject values;
  for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
    values.insert(it.key(), encode(*it));
  const QJsonObject root{{kVersionField, kFormatVersion}, {kValuesField, values}};

  if (!makePrivateFolder(QFileInfo(path).absolutePath())) {
    throw PrefsError(QStringLiteral("prefs: cannot create the folder"));
  }
  // QSaveFile writes to a temporary file and replaces the target only in commit. If a step in the
  // chain below fails, the rest is skipped and the previous file stays as it was.
  QSaveFile file(path);
  const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
  // Owner-only before the first byte lands: the file holds account keys.
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(bytes) != bytes.size() || !file.commit()) {
    throw PrefsError(QStringLiteral("prefs: cannot write ") + path);
  }
}

QString defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') +
         prefs::kFileName;
}

}  // namespace

namespace prefs {

// Folds the integer types into qint64 and float into double, so encode and _typed have one type to
// check for each kind: a preference set as int 3 is held, written and read back as qint64 3.
QVariant storable(const QVariant& value) {
  switch (value.metaType().id()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong n = value.toULongLong();
      // A larger unsigned value would turn negative in qint64, so it is refused.
      if (n > qulonglong(std::numeric_limits<qint64>::max())) return {};
      return qint64(n);
    }
    case QMetaType::Float:
    case QMetaType::Double: {
      const double d = value.toDouble();
      // JSON has no form for infinity or NaN.
      if (!std::isfinite(d)) return {};
      return d;
    }
    case QMetaType::QString:
      return value.toString();
    case QMetaType::QStringList:
      return value.toStringList();
    default:
      return {};
  }
}

}  // namespace prefs

// One coming write and the coroutines that wait for it. It is shared, because awaiters still read
// done and error after _pending has let go of it.
struct Prefs::Batch {
  std::vector<std::coroutine_handle<>> waiting;
  bool done = false;
  std::exception_ptr error;
};

class Prefs::BatchAwaiter {
 public:
  explicit BatchAwaiter(std::shared_ptr<Batch> batch) : _batch(std::move(batch)) {}
  // A batch that is already done does not suspend; a handle added after the waiting list was taken
  // would never be resumed.
  bool await_ready() const noexcept { return _batch->done; }
  void await_suspend(std::coroutine_handle<> h) { _batch->waiting.push_back(h); }
  void await_resume() const {
    // Every waiter of a failed batch gets the same exception.
    if (_batch->error) std::rethrow_exception(_batch->error);
  }

 private:
  std::shared_ptr<Batch> _batch;
};

Prefs::Prefs(QObject* parent) : Prefs(defaultPath(), parent) {}

Prefs::Prefs(QString path, QObject* parent) : QObject(parent), _path(std::move(path)), _soonTimer(this) {
  _writer.setMaxThreadCount(1);
  // A negative expiry keeps the idle thread alive, so delayed writes do not start a new one each
  // time.
  _writer.setExpiryTimeout(-1);
  _soonTimer.setSingleShot(true);
  connect(&_soonTimer, &Timer::timeout, this, [this] { _writeSoon(); });
}

Prefs::~Prefs() {
  _soonTimer.stop();
  _writer.waitForDone();
  // A _flush still queued for this object is dropped with it, so the destructor takes over the
  // batch and writes it here.
  const auto batch = std::move(_pending);
  if (!batch && !_soonDue) return;
  try {
    _write();
  } catch (const std::exception& e) {
    // An exception must not leave a destructor; it is logged and handed to the waiters through the
    // batch.
    qWarning().noquote().nospace() << "prefs: " << e.what();
    if (batch) batch->error = std::current_exception();
  }
  if (!batch) return;
  // The stores that wait for this write end once it is done, from the loop:
  // nothing of theirs runs inside the destructor, and none reads this after.
  batch->done = true;
  QCoreApplication* const app = QCoreApplication::instance();
  for (const auto h : std::exchange(batch->waiting, {})) {
    if (app) QMetaObject::invokeMethod(app, [h] { h.resume(); }, Qt::QueuedConnection);
  }
}

void Prefs::load(const QString& deviceLanguage) {
  // Memory is reset before the file is opened, so each failure below ends with the defaults and
  // not with values of an earlier load.
  _stored.clear();
  _prefs.clear();
  _ui = InterfaceSettings{};
  _ui.lang = deviceLanguage;

  QFile file(_path);
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) {
      qWarning().noquote().nospace() << "prefs: cannot read " << _path;
    } else {
      QJsonParseError error;
      const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
      const QJsonValue values = doc.object().value(kValuesField);
      if (error.error != QJsonParseError::NoError || !values.isObject()) {
        qWarning().noquote().nospace() << "prefs: the file is not readable; starting from the defaults";
      } else {
        const QJsonObject all = values.toObject();
        for (auto it = all.begin(); it != all.end(); ++it) {
          const QVariant v = decode(it.value());
          // A bad entry costs only itself. As later writes are made from _stored alone, a skipped
          // entry disappears from the file with the next one.
          if (v.isValid()) {
            _stored.insert(it.key(), v);
          } else {
            qWarning().noquote().nospace() << "prefs: skipped " << it.key() << ", a value of unknown shape";
          }
        }
      }
    }
  }

  const qint64 theme = stored<qint64>(prefs::kTheme, qint64(ThemeMode::dark));
  // An index outside the enum, such as 7, falls back to dark.
  _ui.theme = theme >= 0 && theme <= 2 ? ThemeMode(theme) : ThemeMode::dark;
  _ui.scale = stored<double>(prefs::kScale, 1.0);
  _ui.enterSends = stored<bool>(prefs::kEnterSends, true);
  _ui.callsTab = stored<bool>(prefs::kCallsTab, true);
  _ui.lang = stored<QString>(prefs::kLang, deviceLanguage);

  // Copies the user preferences out under their short names: "p.accent" becomes "accent".
  for (auto it = _stored.constBegin(); it != _stored.constEnd(); ++it) {
    if (it.key().startsWith(prefs::kPrefPrefix)) _prefs.insert(it.key().mid(prefs::kPrefPrefix.size()), *it);
  }
}

QCoro::Task<> Prefs::setPref(QString key, QVariant value) {
  const QVariant v = prefs::storable(value);
  // Keeps the normalised form when there is one, since _typed looks for qint64 and would report a
  // raw int as a mismatch. The map is updated before the signal, so a slot that calls pref sees
  // the new value.
  _prefs.insert(key, v.isValid() ? v : value);
  Q_EMIT prefSet(key, _prefs.value(key));
  if (!v.isValid()) co_return;
  _stored.insert(prefs::kPrefPrefix + key, v);
  co_await BatchAwaiter(_schedule());
}

QCoro::Task<> Prefs::setPrefs(InterfaceChange change, LanguageLoader loadLanguage) {
  std::shared_ptr<Batch> batch;
  auto keep = [&](const QString& key, const QVariant& value) {
    const QVariant v = prefs::storable(value);
    if (!v.isValid()) return;
    _stored.insert(key, v);
    // Changes made in the same turn get the same batch. If the language loader suspends, that
    // batch may be flushed meanwhile and the language gets a new one; awaiting only the last is
    // enough, because each write holds the whole store.
    batch = _schedule();
  };
  if (change.theme) {
    _ui.theme = *change.theme;
    keep(prefs::kTheme, qint64(*change.theme));
  }
  if (change.scale) {
    _ui.scale = *change.scale;
    keep(prefs::kScale, *change.scale);
  }
  if (change.enter) {
    _ui.enterSends = *change.enter;
    keep(prefs::kEnterSends, *change.enter);
  }
  if (change.callsTab) {
    _ui.callsTab = *change.callsTab;
    keep(prefs::kCallsTab, *change.callsTab);
  }
  if (change.lang) {
    const QString code = *change.lang;
    QString taken = code;
    // If the loader throws, the language stays unchanged in memory and in _stored, while the
    // settings above are already scheduled.
    if (loadLanguage) taken = co_await loadLanguage(code);
    _ui.lang = taken;
    keep(prefs::kLang, code);
  }
  if (batch) co_await BatchAwaiter(batch);
}

QStringList Prefs::storedKeys(const QString& prefix) const {
  QStringList keys;
  for (auto it = _stored.constBegin(); it != _stored.constEnd(); ++it) {
    if (it.key().startsWith(prefix)) keys << it.key();
  }
  // QHash has no stable order, so sorting makes the result repeatable.
  keys.sort();
  return keys;
}

QHash<QString, QString> Prefs::drafts() const {
  QHash<QString, QString> out;
  for (auto it = _stored.constBegin(); it != _stored.constEnd(); ++it) {
    if (!it.key().startsWith(prefs::kDraftPrefix) || it->metaType().id() != QMetaType::QString) continue;
    const QString text = it->toString();
    if (!text.isEmpty()) out.insert(it.key(), text);
  }
  return out;
}

// Values under "p." live in both maps; _put and _drop change them together so that pref and stored
// agree.
void Prefs::_put(const QString& key, const QVariant& value) {
  _stored.insert(key, value);
  if (key.startsWith(prefs::kPrefPrefix)) _prefs.insert(key.mid(prefs::kPrefPrefix.size()), value);
}

void Prefs::_drop(const QString& key) {
  _stored.remove(key);
  if (key.startsWith(prefs::kPrefPrefix)) _prefs.remove(key.mid(prefs::kPrefPrefix.size()));
}

QCoro::Task<> Prefs::store(QString key, QVariant value) {
  const QVariant v = prefs::storable(value);
  if (!v.isValid()) co_return;
  _put(key, v);
  co_await BatchAwaiter(_schedule());
}

QCoro::Task<> Prefs::remove(QString key) {
  // An unknown key completes at once without causing a write.
  if (!_stored.contains(key)) co_return;
  _drop(key);
  co_await BatchAwaiter(_schedule());
}

QCoro::Task<> Prefs::flushed() {
  // A value held back by storeSoon has no batch to await, so one is scheduled to carry it.
  if (_soonDue) _schedule();
  if (_pending) co_await BatchAwaiter(_pending);
}

void Prefs::storeSoon(const QString& key, const QVariant& value) {
  const QVariant v = prefs::storable(value);
  if (!v.isValid()) return;
  _put(key, v);
  _soonDue = true;
  // A running timer is left alone: restarting it on each call would let a steady stream of changes
  // postpone the write forever. The value written is whatever _stored holds when it fires.
  if (_soonTimer.isActive()) return;
  const qint64 since = clock::now() - _soonWrittenAt;
  // With the last hand-over 300 ms ago the timer gets 700; after 5000 ms it gets 0 and fires in
  // the next loop turn. If the clock has gone back, the negative difference is capped at the full
  // gap.
  _soonTimer.start(std::clamp<qint64>(kSoonGap.count() - since, 0, kSoonGap.count()));
}

void Prefs::writeSoonNow() {
  if (!_soonDue) return;
  _soonTimer.stop();
  _writeSoon();
}

void Prefs::_writeSoon() {
  if (!_soonDue) return;
  _soonDue = false;
  // The gap counts from the hand-over to the worker, not from the end of its write.
  _soonWrittenAt = clock::now();
  // A copy of the values (shared, not copied): the worker reads it while memory moves on.
  _writer.start([path = _path, stored = _stored] {
    // Nobody awaits this write, so an error is only logged. The value remains in _stored and goes
    // out with the next write.
    try {
      writeValues(path, stored);
    } catch (const std::exception& e) {
      qWarning().noquote().nospace() << e.what();
    }
  });
}

void Prefs::_mismatch(const QString& key, const char* asked, int what) const {
  const QString full = what == kPrefWhat ? prefs::kPrefPrefix + key : key;
  // A new entry starts at 0, so the first mismatch logs and later ones return. The key joins name
  // and type, as in "p.accent|int", so asking for another type logs again.
  int& seen = _warned[full + QLatin1Char('|') + QLatin1String(asked)];
  if (seen++) return;
  qWarning().noquote().nospace() << "prefs: " << full << " is not of type " << asked << "; using the default";
}

// Change _stored before calling this. The queued call runs _flush in a later loop turn, so changes
// made until then join the same batch and cost one write.
std::shared_ptr<Prefs::Batch> Prefs::_schedule() {
  if (!_pending) {
    _pending = std::make_shared<Batch>();
    QMetaObject::invokeMethod(
        this, [this] { _flush(); }, Qt::QueuedConnection);
  }
  return _pending;
}

void Prefs::_flush() {
  // The batch is detached before writing, so a change made by a resumed coroutine starts a new
  // batch instead of joining one already written.
  const auto batch = std::move(_pending);
  _pending.reset();
  if (!batch) return;
  try {
    _write();
  } catch (...) {
    batch->error = std::current_exception();
  }
  // done is set before anyone resumes, and the loop works on a local list because resumed
  // coroutines can call back into the store.
  batch->done = true;
  const auto waiting = std::move(batch->waiting);
  for (const auto h : waiting)
    h.resume();
}

void Prefs::_write() {
  // A write on the worker holds older values: it lands first.
  _writer.waitForDone();
  // _stored already contains what storeSoon held back, so this write covers it and the timer has
  // nothing left to do.
  _soonDue = false;
  _soonTimer.stop();
  writeValues(_path, _stored);
}

}  // namespace lk
