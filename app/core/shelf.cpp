#include "core/shelf.h"

#include "base/secrets.h"
#include "core/api.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>

#include <qcoro/qcorofuture.h>

namespace lk {

namespace {

constexpr char kFolder[] = "shelf";
constexpr auto kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Remembered from the first use in a run until clear(); touched on the worker only.
std::optional<QString> gFolder;
std::atomic<quint64> gGeneration = 0;

// Copies are written, read and cleared on this one thread, in the order asked for.
QThreadPool& worker() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(1);
    return p;
  }();
  return *pool;
}

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString folderPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') +
         QLatin1String(kFolder);
}

// On the worker.
bool haveFolder(const QString& path) {
  if (gFolder != path) {
    // Made owner-only from the start, the application folder above it too; an
    // older folder is narrowed.
    if (!makePrivateFolder(path)) return false;
    gFolder = path;
  }
  return true;
}

// JSON text of any value, bare scalars included.
QByteArray jsonText(const QJsonValue& value) {
  QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

}  // namespace

bool Shelf::keeps(const QString& path) {
  static const QRegularExpression kept(
      QStringLiteral("^/(me|chats|folders|users\\?q=|chats/\\d+/messages\\?limit=\\d+)$"));
  // None of them has a second parameter: an older page is turned away without the match.
  if (path.contains(QLatin1Char('&'))) return false;
  return kept.match(path).hasMatch();
}

QString Shelf::keyOf(const Api& api) {
  return api.address() + QLatin1Char('|') + sha256Hex(api.token().value_or(QString()));
}

QString Shelf::fileFor(const QString& key, const QString& path) {
  return folderPath() + QLatin1Char('/') + sha256Hex(key + QLatin1Char('|') + path) + QLatin1String(".json");
}

quint64 Shelf::generation() {
  return gGeneration;
}

QCoro::Task<> Shelf::put(QString key, QString path, QJsonValue value, std::optional<quint64> begun) {
  co_await put(std::move(key), std::move(path), jsonText(value), begun);
}

QCoro::Task<> Shelf::put(QString key, QString path, QByteArray text, std::optional<quint64> begun) {
  const quint64 generation = begun.value_or(gGeneration);
  if (generation != gGeneration) co_return;
  const auto write = [folder = folderPath(), file = fileFor(key, path), text = std::move(text), generation] {
    // Cleared since: the answer of a signed-out account.
    if (generation != gGeneration || !haveFolder(folder)) return;
    // Written beside and renamed, so a take never reads half a file.
    QSaveFile out(file);
    // Owner-only before the first byte lands.
    if (!out.open(QIODevice::WriteOnly) || !out.setPermissions(kFileMode)) return;
    out.write(text);
    out.commit();
  };
  QFuture<void> written = QtConcurrent::run(&worker(), write);
  co_await written;
}

QCoro::Task<std::optional<QJsonValue>> Shelf::take(QString key, QString path) {
  const auto read = [folder = folderPath(), file = fileFor(key, path)]() -> std::optional<QJsonValue> {
    if (!haveFolder(folder)) return std::nullopt;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    auto value = api::parseJson(in.readAll());
    if (!value || value->isNull()) return std::nullopt;
    return value;
  };
  QFuture<std::optional<QJsonValue>> reading = QtConcurrent::run(&worker(), read);
  std::optional<QJsonValue> copy = co_await reading;
  co_return copy;
}

QCoro::Task<> Shelf::clear() {
  ++gGeneration;
  const auto remove = [folder = folderPath()] {
    QDir dir(folder);
    if (dir.exists()) dir.removeRecursively();
    gFolder.reset();
  };
  QFuture<void> removed = QtConcurrent::run(&worker(), remove);
  co_await removed;
}

QHash<QString, qint64>& Shelf::_downSince() {
  static QHash<QString, qint64> map;
  return map;
}

}  // namespace lk
