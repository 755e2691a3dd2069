/*
 * Keeps SHA-256 certificate fingerprints by host and port in two tables, one process-wide and one
 * per scope, and decides whether a certificate matches a pin. set and setFor bring addresses and
 * fingerprints into the same lower-case form that accepts builds, so string equality is enough.
 * One mutex guards both tables, the active scope and the generation counter.
 */
#include "base/pins.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QUrl>

#include <optional>

namespace lk {

namespace {

constexpr int kDefaultPort = 443;

QHash<QString, QString>& byHost() {
  static QHash<QString, QString> map;
  return map;
}

// Pins of one scope by host key.
QHash<QString, QHash<QString, QString>>& byScope() {
  static QHash<QString, QHash<QString, QString>> map;
  return map;
}

// Pins are set on the UI thread and read on the network thread too.
QMutex gMutex;
QString gScope;
quint64 gGeneration = 0;
bool gInstalled = false;

// Example.org with port 8443 becomes "example.org:8443", so letter case never separates a pin from
// its lookup.
QString hostKey(const QString& host, int port) {
  return host.toLower() + QLatin1Char(':') + QString::number(port);
}

// The host key of an address, or nothing for one without a host.
std::optional<QString> keyOf(const QString& address) {
  // A bare "example.org" parses as a path without a host and yields no key.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return hostKey(url.host(), url.port(kDefaultPort));
}

bool matches(const QHash<QString, QString>& map, const QString& key, const QString& fingerprint) {
  const auto it = map.constFind(key);
  return it != map.constEnd() && *it == fingerprint;
}

}  // namespace

void Pins::set(const QString& address, const QString& fingerprint) {
  const std::optional<QString> key = keyOf(address);
  if (!key || fingerprint.isEmpty()) return;
  const QString value = fingerprint.toLower();
  QMutexLocker lock(&gMutex);
  auto& map = byHost();
  // Pinning the same value again must not raise the generation, or cached connections would look
  // stale for nothing.
  if (map.value(*key) == value) return;
  map.insert(*key, value);
  ++gGeneration;
}

void Pins::setFor(const QString& scope, const QList<std::pair<QString, QString>>& pins) {
  // Built before locking, so readers wait only for the swap; a later pair for the same key
  // replaces an earlier one.
  QHash<QString, QString> next;
  for (const auto& [address, fingerprint] : pins) {
    const std::optional<QString> key = keyOf(address);
    if (key && !fingerprint.isEmpty()) next.insert(*key, fingerprint.toLower());
  }
  QMutexLocker lock(&gMutex);
  auto& scopes = byScope();
  if (scopes.value(scope) == next) return;
  if (next.isEmpty()) {
    scopes.remove(scope);
  } else {
    scopes.insert(scope, next);
  }
  if (scope == gScope) ++gGeneration;
}

void Pins::useScope(const QString& scope) {
  QMutexLocker lock(&gMutex);
  if (scope == gScope) return;
  // Compares the pins, not the names, and must run before gScope changes.
  const bool differs = byScope().value(scope) != byScope().value(gScope);
  gScope = scope;
  if (differs) ++gGeneration;
}

bool Pins::accepts(const QSslCertificate& certificate, const QString& host, int port) {
  if (certificate.isNull()) return false;
  const QString key = hostKey(host, port);
  const QString fingerprint = fingerprintOf(certificate);
  QMutexLocker lock(&gMutex);
  if (matches(byHost(), key, fingerprint)) return true;
  // Scoped pins add to the process-wide ones: either fingerprint is accepted.
  if (gScope.isEmpty()) return false;
  const auto scoped = byScope().constFind(gScope);
  return scoped != byScope().constEnd() && matches(*scoped, key, fingerprint);
}

QString Pins::fingerprintOf(const QSslCertificate& certificate) {
  return QString::fromLatin1(
      QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

quint64 Pins::generation() {
  QMutexLocker lock(&gMutex);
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
