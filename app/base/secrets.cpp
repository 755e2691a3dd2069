/*
 * Keeps text values by key in the keychain, or in one JSON file once _inFile is set by a
 * PlatformException or the developer switch; nothing here clears that flag again. _keychainWrites
 * remembers what this run put into the keychain, so that an older copy in the file is not answered
 * instead. _lastWrite numbers the writes of each key, so that one overtaken while suspended leaves
 * the newer state alone. File trouble leaves as SecretFileError.
 */
#include "base/secrets.h"

#include "base/keychain.h"
#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>

namespace lk {

namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

}  // namespace

bool makePrivateFolder(const QString& path) {
  const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  QStringList missing;
  for (QString at = target; !QFileInfo::exists(at);) {
    // Prepended so that parents come first: with only /a there, /a/b/c gives /a/b, then /a/b/c.
    missing.prepend(at);
    const QString up = QFileInfo(at).path();
    // A root is its own parent; without this the walk would not end when even the root is absent.
    if (up == at) break;
    at = up;
  }
  // Each made alone and then set, as mkdir's mode goes through the umask.
  for (const QString& dir : missing) {
    // A failed mkdir does not matter when the folder has appeared in the meantime.
    if (!QDir().mkdir(dir) && !QFileInfo(dir).isDir()) return false;
    QFile::setPermissions(dir, kFolderMode);
  }
  if (!QFileInfo(target).isDir()) return false;
  // Covers a target that existed before and so was not in the list.
  return QFile::setPermissions(target, kFolderMode);
}

SecretStore::SecretStore(Keychain* keychain, QString folder) : _given(keychain), _folder(std::move(folder)) {}

Keychain& SecretStore::_keychain() const {
  return _given ? *_given : keychain::current();
}

bool SecretStore::devLaunch() const {
  // Kept after the first look, so a later change of the environment cannot switch files in
  // mid-run.
  if (!_dev) _dev = !qEnvironmentVariable("LK_DEV_SERVER").isEmpty();
  return *_dev;
}

// Runs at the start of each read and write, not in the constructor, so secretsInFile() stays false
// under the switch until the first of them.
void SecretStore::_checkDev() {
  if (devLaunch()) _inFile = true;
}

QString SecretStore::filePath() const {
  const QString folder =
      _folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : _folder;
  return folder + QLatin1Char('/') + (devLaunch() ? kDevFileName : kFileName);
}

QCoro::Task<std::optional<QString>> SecretStore::secretRead(QString key, bool strict) {
  Q_UNUSED(strict);
  _checkDev();
  if (!_inFile) {
    try {
      auto value = co_await _keychain().read(key);
      // An empty answer goes on to the file, which may hold a value from a run in which the
      // keychain failed.
      if (value) co_return value;
      // Removed from the keychain in this run: an older copy in the file stays buried.
      if (_keychainWrites.contains(key)) co_return std::nullopt;
    } catch (const PlatformException&) {
      _inFile = true;
    }
  }
  // With the keychain given up, a value written to it earlier in this run is still newer than the
  // file's, so it is answered from memory. A recorded removal answers nothing.
  if (const auto it = _keychainWrites.constFind(key); it != _keychainWrites.constEnd()) co_return *it;
  co_return _fileRead(key);
}

QCoro::Task<> SecretStore::secretWrite(QString key, std::optional<QString> value) {
  _checkDev();
  // Taken before any co_await, so the numbers follow the order of the calls. If write 1 of a key
  // finishes after write 2, it finds 2 in _lastWrite and stops.
  const quint64 turn = ++_writes;
  _lastWrite.insert(key, turn);
  if (!_inFile) {
    try {
      if (value) {
        co_await _keychain().write(key, *value);
      } else {
        co_await _keychain().remove(key);
      }
      // A later write of the key, finished first, stays the one that answers.
      if (_lastWrite.value(key) != turn) co_return;
      _keychainWrites.insert(key, value);
      // The file's copy is out of date now; left there, a later run could read it when the
      // keychain fails or has nothing.
      _fileForget(key);
      co_return;
    } catch (const PlatformException&) {
      _inFile = true;
      if (_lastWrite.value(key) != turn) co_return;
    }
  }
  // The file answers for this key from here on. The record has to go, or secretRead would keep
  // returning the older value.
  _keychainWrites.remove(key);
  _fileWrite(key, value);
}

QCoro::Task<> SecretStore::secretWriteSure(QString key, QString value) {
  co_await secretWrite(key, value);
  // An absent value compares unequal to any text, so a lost write throws just like a changed one.
  const auto back = co_await secretRead(key, true);
  if (back != value) throw StateError(kNotKept);
}

QCoro::Task<std::optional<QString>> SecretStore::radioSecret(QString item) {
  co_return co_await secretRead(kRadioPrefix + item);
}

QCoro::Task<> SecretStore::setRadioSecret(QString item, std::optional<QString> value) {
  co_await secretWrite(kRadioPrefix + item, std::move(value));
}

// The file is read, changed and written without a suspension point, so writes
// started together on the event loop take their turns and all survive.

QJsonObject SecretStore::_fileLoad() const {
  QFile file(filePath());
  // No file means an empty store. An unreadable one throws instead, which keeps _fileWrite from
  // replacing it with a file of one key.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) throw SecretFileError(QStringLiteral("secrets: cannot read the file"));
  QJsonParseError error;
  const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    throw SecretFileError(QStringLiteral("secrets: the file is not a JSON object"));
  }
  return doc.object();
}

void SecretStore::_fileSave(const QJsonObject& object) {
  const QString path = filePath();
  if (!makePrivateFolder(QFileInfo(path).absolutePath())) {
    throw SecretFileError(QStringLiteral("secrets: cannot create the folder"));
  }
  // QSaveFile writes to a temporary file that commit() renames over the path, so a failure before
  // that leaves the old file whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw SecretFileError(QStringLiteral("secrets: cannot write the file"));
  // Owner-only before the first byte lands.
  if (!file.setPermissions(kOwnerOnly)) {
    file.cancelWriting();
    throw SecretFileError(QStringLiteral("secrets: cannot make the file private"));
  }
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    throw SecretFileError(QStringLiteral("secrets: cannot write the file"));
  }
}

std::optional<QString> SecretStore::_fileRead(const QString& key) const {
  const QJsonObject object = _fileLoad();
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (!value.isString()) throw SecretFileError(QStringLiteral("secrets: a value of the wrong type"));
  return value.toString();
}

void SecretStore::_fileWrite(const QString& key, const std::optional<QString>& value) {
  QJsonObject object = _fileLoad();
  // A removal is stored as null; _fileRead answers nothing for null and for a missing key alike.
  object.insert(key, value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null));
  _fileSave(object);
}

void SecretStore::_fileForget(const QString& key) {
  if (!QFile::exists(filePath())) return;
  QJsonObject object;
  try {
    object = _fileLoad();
  } catch (const SecretFileError&) {
    // A broken file answers no reads either; leave it as it is.
    return;
  }
  // Spares rewriting the file when it does not hold the key.
  if (!object.contains(key)) return;
  object.remove(key);
  _fileSave(object);
}

}  // namespace lk
