#pragma once
// The offline answer cache: the last good answers of a few GET requests, kept on
// disk per server and sign-in, so the app can show them while the server is away
// and does not wait on a dead server again and again.

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class Api;

class Shelf {
 public:
  // While a server is down, cached GETs are answered from disk for this long.
  static constexpr std::chrono::milliseconds kDownWindow{20'000};

  Shelf() = delete;

  // Whether answers of this GET path are kept.
  static bool keeps(const QString& path);
  // "<address>|<hex SHA-256 of the token>": the copies of one server and sign-in.
  static QString keyOf(const Api& api);
  // The copy file of a key and path inside the "shelf" folder.
  static QString fileFor(const QString& key, const QString& path);

  // Counts the clear() calls: a request takes it when it begins.
  static quint64 generation();
  // Writes the copy, replacing the old one; errors are ignored. Dropped when
  // `begun` is given and clear() ran since (the answer of a signed-out account).
  static QCoro::Task<> put(QString key, QString path, QJsonValue value, std::optional<quint64> begun = {});
  // The same from the JSON text as received, written on a worker thread.
  static QCoro::Task<> put(QString key, QString path, QByteArray text, std::optional<quint64> begun = {});
  // The copy, or nothing when there is none or it does not read (a stored null included).
  static QCoro::Task<std::optional<QJsonValue>> take(QString key, QString path);
  // Deletes the copies of every account and starts a new generation.
  static QCoro::Task<> clear();

 private:
  friend class Api;
  // Server address → time of the last network failure of a cached GET there.
  static QHash<QString, qint64>& _downSince();
};

}  // namespace lk
