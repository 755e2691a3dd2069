#pragma once
// Certificate pins: machines whose certificates ordinary verification refuses
// (standby servers, beacons) are reached when the certificate's SHA-256 equals
// the fingerprint pinned for their host and port.

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <functional>
#include <utility>

namespace lk {

// Asked only for a certificate that ordinary verification refused; true accepts it.
using CertificateCheck =
    std::function<bool(const QSslCertificate& certificate, const QString& host, int port)>;

class Pins {
 public:
  // Pins `fingerprint` (hex SHA-256 of the DER bytes) under the address's host and port
  // (443 when it has none). Ignored for an address without a host or an empty fingerprint.
  static void set(const QString& address, const QString& fingerprint);
  // Replaces the pins of one scope (an account) with these address and fingerprint pairs.
  static void setFor(const QString& scope, const QList<std::pair<QString, QString>>& pins);
  // The scope whose pins apply besides the process-wide ones; empty: none.
  static void useScope(const QString& scope);
  static bool accepts(const QSslCertificate& certificate, const QString& host, int port);
  // Lower-case hex SHA-256 of the certificate's DER bytes.
  static QString fingerprintOf(const QSslCertificate& certificate);
  // Grows with every change, so clients know when cached connections are stale.
  static quint64 generation();
};

// The process-wide HTTP override: once installed, every client and socket that the
// pin_io factory makes checks refused certificates with Pins::accepts.
class PinningOverrides {
 public:
  static void install();
  static bool installed();
  // The bad-certificate callback for a new client: Pins::accepts once installed, else none.
  static CertificateCheck createHttpClient();
};

}  // namespace lk
