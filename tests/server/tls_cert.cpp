/*
 * Makes a key and a self-signed certificate with OpenSSL and hands both to Qt. selfSigned fills in
 * the certificate, signs it last, writes it and the key as PEM into memory and parses that text
 * into Qt's types. The OpenSSL objects sit in owning pointers, so when fail throws, whatever was
 * made so far is freed. The other methods read the finished certificate.
 */
#include "server/tls_cert.h"

#include <QCryptographicHash>
#include <QHostAddress>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace lk::test {

namespace {

constexpr long kValidBeforeSeconds = 3600;
constexpr long kValidDays = 30;

// The free function is a template argument, so the deleter holds no state and the owning pointers
// stay the size of a plain one.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

// The certificate is passed as both issuer and subject, since it signs itself. X509_add_ext stores
// a copy, so ext still owns its object and frees it here; -1 appends.
void addExtension(X509* cert, int nid, const QByteArray& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData()));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("extension");
}

QByteArray bioBytes(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
  return QByteArray(data, int(size));
}

}  // namespace

TlsCert TlsCert::selfSigned(const QString& host) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key");
  CertPtr cert(X509_new());
  if (!cert) fail("certificate");

  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  serial[0] &= 0x7f;  // positive
  quint64 serialValue = 0;
  // The first byte ends up highest: 0x01 then 0x02 gives 0x0102.
  for (unsigned char b : serial)
    serialValue = (serialValue << 8) | b;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serialValue);
  // Starting in the past lets a peer whose clock runs up to an hour behind accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600);
  if (!X509_set_pubkey(cert.get(), key.get())) fail("public key");

  const QByteArray cn = host.toUtf8();
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  const bool isIp = !QHostAddress(host).isNull();
  addExtension(cert.get(), NID_subject_alt_name, (isIp ? "IP:" : "DNS:") + cn);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  // "hash" is computed from the public key, so the key must be set before this.
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers all fields above; a change after this point would make it invalid.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) fail("signature");

  BioPtr certPem(BIO_new(BIO_s_mem()));
  BioPtr keyPem(BIO_new(BIO_s_mem()));
  if (!certPem || !keyPem || !PEM_write_bio_X509(certPem.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    fail("PEM");
  }

  TlsCert out;
  out.certificate = QSslCertificate(bioBytes(certPem.get()), QSsl::Pem);
  out.key = QSslKey(bioBytes(keyPem.get()), QSsl::Ec, QSsl::Pem);
  // Qt's constructors report unreadable PEM by a null object, not by an exception.
  if (out.certificate.isNull() || out.key.isNull()) fail("Qt could not load it");
  return out;
}

QByteArray TlsCert::sha256() const {
  return QCryptographicHash::hash(der(), QCryptographicHash::Sha256);
}

QSslConfiguration TlsCert::trustingConfiguration() const {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setCaCertificates({certificate});
  return config;
}

}  // namespace lk::test
