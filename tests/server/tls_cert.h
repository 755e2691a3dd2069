#pragma once
// A self-signed certificate made at run time, for the test server's TLS.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace lk::test {

struct TlsCert {
  QSslCertificate certificate;
  QSslKey key;

  // A fresh P-256 key and a certificate for host (an IP address or a DNS
  // name; CN and subjectAltName), valid from an hour ago for 30 days.
  // Throws std::runtime_error when OpenSSL fails.
  static TlsCert selfSigned(const QString& host = QStringLiteral("127.0.0.1"));

  QByteArray der() const { return certificate.toDer(); }
  // SHA-256 of the DER form: what certificate pins compare.
  QByteArray sha256() const;
  // A client configuration that trusts this certificate and nothing else.
  QSslConfiguration trustingConfiguration() const;
};

}  // namespace lk::test
