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

namespace lk {

namespace {

constexpr char kFolder[] = "shelf";
constexpr auto kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Remembered from the first use in a run until clear().
std::optional<QString> gFolder;
quint64 gGeneration = 0;

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString folderPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/') +
         QLatin1String(kFolder);
}

std::optional<QString> folder() {
  if (!gFolder) {
    const QString path = folderPath();
    // Made owner-only from the start, the application folder above it too; an
    // older folder is narrowed.
    if (!makePrivateFolder(path)) return std::nullopt;
    gFolder = path;
  }
  return gFolder;
}

// JSON text of any value, bare scalars included.
QByteArray jsonText(const QJsonValue& value) {
  QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return wrapped.mid(1, wrapped.size() - 2);
}

std::optional<QJsonValue> parseJson(const QByteArray& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
    return std::nullopt;
  }
  return doc.array().at(0);
}

}  // namespace

bool Shelf::keeps(const QString& path) {
  static const QRegularExpression kept(
      QStringLiteral("^/(me|chats|folders|users\\?q=|chats/\\d+/messages\\?limit=\\d+)$"));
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
  if (begun && *begun != gGeneration) co_return;
  if (!folder()) co_return;
  // Written beside and renamed, so a take never reads half a file.
  QSaveFile file(fileFor(key, path));
  // Owner-only before the first byte lands.
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kFileMode)) co_return;
  file.write(jsonText(value));
  file.commit();
}

QCoro::Task<std::optional<QJsonValue>> Shelf::take(QString key, QString path) {
  if (!folder()) co_return std::nullopt;
  QFile file(fileFor(key, path));
  if (!file.open(QIODevice::ReadOnly)) co_return std::nullopt;
  auto value = parseJson(file.readAll());
  if (!value || value->isNull()) co_return std::nullopt;
  co_return value;
}

QCoro::Task<> Shelf::clear() {
  QDir dir(folderPath());
  if (dir.exists()) dir.removeRecursively();
  gFolder.reset();
  ++gGeneration;
  co_return;
}

QHash<QString, qint64>& Shelf::_downSince() {
  static QHash<QString, qint64> map;
  return map;
}

}  // namespace lk
