#pragma once
// The secret store of AppState: accounts with their tokens, federation info,
// passkeys, radio pairing secrets and secret-chat keys. Values live in the
// keychain; after its first platform failure in a run, or from the start under
// the developer server switch, they live in a private JSON file instead.

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace lk {

class Keychain;

// A store operation that could not be completed as asked.
class StateError : public std::runtime_error {
 public:
  explicit StateError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The fallback file could not be read, decoded or written. Messages never hold values.
class SecretFileError : public std::runtime_error {
 public:
  explicit SecretFileError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class SecretStore {
 public:
  static inline const QString kFileName = QStringLiteral("secrets.json");
  static inline const QString kDevFileName = QStringLiteral("secrets-dev.json");
  static inline const QString kRadioPrefix = QStringLiteral("radio:");
  static inline const QString kNotKept = QStringLiteral("not kept on this device");

  // Uses the given keychain, or keychain::current() when none is given. The file
  // lies in the application-support folder unless a folder is given.
  explicit SecretStore(Keychain* keychain = nullptr, QString folder = {});

  // The text under key, or nothing. `strict` is accepted for the loading step
  // and changes nothing here.
  QCoro::Task<std::optional<QString>> secretRead(QString key, bool strict = false);
  // Stores the text, or removes the key for nothing.
  QCoro::Task<> secretWrite(QString key, std::optional<QString> value);
  // Writes, reads back, and throws StateError("not kept on this device") when
  // the read-back differs.
  QCoro::Task<> secretWriteSure(QString key, QString value);
  // No secret survives from an earlier installation on this platform.
  std::optional<QString> secretLeftBehind() const { return std::nullopt; }

  QCoro::Task<std::optional<QString>> radioSecret(QString item);
  QCoro::Task<> setRadioSecret(QString item, std::optional<QString> value);

  // The store uses its file for the rest of the run.
  bool secretsInFile() const { return _inFile; }
  // LK_DEV_SERVER is set and not empty (read on first use).
  bool devLaunch() const;
  QString filePath() const;

 private:
  Keychain& _keychain() const;
  void _checkDev();
  std::optional<QString> _fileRead(const QString& key) const;
  void _fileWrite(const QString& key, const std::optional<QString>& value);
  void _fileForget(const QString& key);
  QJsonObject _fileLoad() const;
  void _fileSave(const QJsonObject& object);

  Keychain* _given = nullptr;
  QString _folder;
  mutable std::optional<bool> _dev;
  bool _inFile = false;
  // Keys whose last write in this run went to the keychain, with the value
  // written. They never fall back to the file, which may hold an older value.
  QHash<QString, std::optional<QString>> _keychainWrites;
  quint64 _writes = 0;
  QHash<QString, quint64> _lastWrite;
};

// Makes the folder, and any missing folder above it, owner-only (0700)
// whatever the umask; an existing folder itself is narrowed too. False when
// it cannot be made.
bool makePrivateFolder(const QString& path);

}  // namespace lk
