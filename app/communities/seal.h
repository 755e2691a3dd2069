#pragma once
// Sealed texts ("lkenc1:") and files, and the process-wide registry of seal keys.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace lk {

// Seal keys by seal id, in insertion order. Entries are added or replaced (a
// replaced one keeps its place), never removed.
class SealKeys {
 public:
  void set(const QString& id, const QByteArray& key);
  std::optional<QByteArray> value(const QString& id) const;
  bool contains(const QString& id) const { return _keys.contains(id); }
  QList<QByteArray> ordered() const;
  qsizetype size() const { return _ids.size(); }

 private:
  QStringList _ids;
  QHash<QString, QByteArray> _keys;
};

class Seal {
 public:
  // The process-wide registry.
  static SealKeys& keys();
  // The opened text, or the input unchanged when it is not sealed or no key opens it.
  static QString open(const QString& text);
  static bool isSealed(const QString& text);
};

}  // namespace lk
