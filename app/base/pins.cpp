#include "base/pins.h"

#include <QCryptographicHash>
#include <QHash>
#include <QUrl>

namespace lk {

namespace {

constexpr int kDefaultPort = 443;

QHash<QString, QString>& byHost() {
  static QHash<QString, QString> map;
  return map;
}

quint64 gGeneration = 0;
bool gInstalled = false;

QString hostKey(const QString& host, int port) {
  return host.toLower() + QLatin1Char(':') + QString::number(port);
}

}  // namespace

void Pins::set(const QString& address, const QString& fingerprint) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || fingerprint.isEmpty()) return;
  const QString key = hostKey(url.host(), url.port(kDefaultPort));
  const QString value = fingerprint.toLower();
  auto& map = byHost();
  if (map.value(key) == value) return;
  map.insert(key, value);
  ++gGeneration;
}

bool Pins::accepts(const QSslCertificate& certificate, const QString& host, int port) {
  const auto it = byHost().constFind(hostKey(host, port));
  if (it == byHost().constEnd() || certificate.isNull()) return false;
  return fingerprintOf(certificate) == *it;
}

QString Pins::fingerprintOf(const QSslCertificate& certificate) {
  return QString::fromLatin1(
      QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

quint64 Pins::generation() {
  return gGeneration;
}

void PinningOverrides::install() {
  gInstalled = true;
}

bool PinningOverrides::installed() {
  return gInstalled;
}

CertificateCheck PinningOverrides::createHttpClient() {
  if (!gInstalled) return {};
  return &Pins::accepts;
}

}  // namespace lk
