/*
 * Plays the token's side of U2F in memory. exchange unpacks an APDU, handle registers a key or
 * signs with one, and the status word is put at the end of the answer. Both commands share the key
 * table, so signing works only with a handle that the same object registered before, for the same
 * application. The USB channel object passes its exchange calls to a token it holds by reference,
 * which must outlive it.
 */
#include "common/soft_u2f.h"

#include <QCryptographicHash>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/crypto.h"
#include "base/platform.h"

namespace lk::test {

namespace {

constexpr uint16_t kOk = 0x9000;
// Stands for two cases: a missing touch, and a check-only request whose handle is known.
constexpr uint16_t kPresence = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kBadIns = 0x6D00;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey newKey() {
  return Pkey(EVP_EC_gen("P-256"));
}

QByteArray pointOf(EVP_PKEY* key) {
  // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes, which fills the buffer exactly.
  unsigned char buf[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", buf, sizeof buf, &len);
  return QByteArray(reinterpret_cast<const char*>(buf), qsizetype(len));
}

QByteArray sign(EVP_PKEY* key, const QByteArray& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // The first call only asks for the largest possible size. A DER signature of an EC key varies in
  // length, so the second call reports the real size and the array is cut to it.
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()),
                 size_t(data.size()));
  QByteArray out(qsizetype(len), '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()));
  EVP_MD_CTX_free(ctx);
  out.resize(qsizetype(len));
  return out;
}

// The same signature with r's length written in long form: 30 L 02 81 20 r 02 20 s.
QByteArray longForm(const QByteArray& der) {
  // r starts at offset 4, so with rl = 33 the length of s is at 38 and s itself at 39.
  const int rl = uint8_t(der[3]);
  QByteArray r = der.mid(4, rl);
  const int sl = uint8_t(der[4 + rl + 1]);
  QByteArray s = der.mid(4 + rl + 2, sl);
  // A DER integer has 33 bytes when its top bit is set and fewer than 32 when it begins with zero
  // bytes. Both numbers are brought to 32 bytes, since the lengths written below are fixed.
  while (r.size() > 32 && r[0] == '\0')
    r.remove(0, 1);
  while (s.size() > 32 && s[0] == '\0')
    s.remove(0, 1);
  r = QByteArray(32 - r.size(), '\0') + r;
  s = QByteArray(32 - s.size(), '\0') + s;
  // The body is 3 + 32 + 2 + 32 = 69 bytes, so its own length still fits the single byte after
  // 0x30.
  QByteArray body = QByteArray::fromHex("028120") + r + QByteArray::fromHex("0220") + s;
  return QByteArray(1, char(0x30)) + char(body.size()) + body;
}

QByteArray selfSigned(EVP_PKEY* key) {
  X509* x = X509_new();
  // Version numbers are stored from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("soft u2f"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, so it is copied and then released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  QByteArray out(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

QByteArray withStatus(const QByteArray& data, uint16_t status) {
  // High byte first: 0x6985 goes out as 69 85.
  return data + char(status >> 8) + char(status & 0xFF);
}

}  // namespace

struct SoftU2f::Impl {
  // Must stay declared before the certificate, whose initializer signs with this key.
  Pkey attestation = newKey();
  QByteArray certificate = selfSigned(attestation.get());
  // Key handle → (application parameter, key).
  QHash<QByteArray, std::pair<QByteArray, std::shared_ptr<EVP_PKEY>>> keys;
};

SoftU2f::SoftU2f() : _d(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
SoftU2f::~SoftU2f() = default;

QByteArray SoftU2f::handle(uint8_t ins, uint8_t p1, const QByteArray& data, uint16_t& status) {
  if (ins == 0x01) {
    // A register request is a 32-byte challenge followed by a 32-byte application parameter.
    if (data.size() != 64) {
      status = kWrongLength;
      return {};
    }
    if (!touched) {
      ++presenceRefusals;
      status = kPresence;
      return {};
    }
    const QByteArray challenge = data.left(32);
    const QByteArray app = data.mid(32, 32);
    std::shared_ptr<EVP_PKEY> key(newKey().release(), EVP_PKEY_free);
    const QByteArray kh = crypto::randomBytes(48);
    _d->keys.insert(kh, {app, key});
    const QByteArray pub = pointOf(key.get());
    _lastPub = pub;
    // The signature covers the application before the challenge, the reverse of their order in the
    // request.
    const QByteArray signedBytes = QByteArray(1, '\0') + app + challenge + kh + pub;
    // With a 65-byte point and a 48-byte handle the certificate begins at 1 + 65 + 1 + 48 = 115.
    // It needs no length field, as its DER carries one.
    QByteArray answer = QByteArray(1, char(0x05)) + pub + char(kh.size()) + kh + _d->certificate +
                        sign(_d->attestation.get(), signedBytes);
    // Only the answer is cut: the key is already stored, and the status is still 90 00.
    if (registerCut) answer = answer.left(*registerCut);
    status = kOk;
    return answer;
  }
  if (ins == 0x02) {
    // Challenge, application, one length byte and the handle: a 48-byte handle makes 113 bytes. A
    // length byte that does not match the rest is refused.
    if (data.size() < 65 || data.size() != 65 + uint8_t(data[64])) {
      status = kWrongLength;
      return {};
    }
    const QByteArray challenge = data.left(32);
    const QByteArray app = data.mid(32, 32);
    const QByteArray kh = data.mid(65);
    const auto it = _d->keys.find(kh);
    // Tested before the touch, so a handle that is unknown or belongs to another application is
    // reported even when nobody touches the token.
    if (it == _d->keys.end() || it->first != app) {
      status = kWrongData;
      return {};
    }
    // Returns before the counter moves, and is not counted as a presence refusal.
    if (p1 == 0x07) {  // check only: the handle is ours
      status = kPresence;
      return {};
    }
    if (!touched) {
      ++presenceRefusals;
      status = kPresence;
      return {};
    }
    // The signature carries the value from before the step. With counter 5 and step -1 it carries
    // 5 and the next one 4, as the unsigned addition wraps; step 0 repeats the value.
    const uint32_t n = counter;
    counter += uint32_t(step);
    const char flags = presenceBit ? 0x01 : 0x00;
    QByteArray head(1, flags);
    // The counter goes out high byte first. These five bytes are both signed and sent, so the
    // other side can rebuild the signed data.
    head.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    QByteArray sig = sign(it->second.get(), app + head + challenge);
    if (longFormDer) sig = longForm(sig);
    status = kOk;
    return head + sig;
  }
  status = kBadIns;
  return {};
}

QByteArray SoftU2f::exchange(const QByteArray& apdu) {
  apdus << apdu;
  // A scripted answer goes out as it stands, so it must bring its own status word. The request is
  // recorded, but keys and counter stay as they were.
  if (!scripted.isEmpty()) return scripted.takeFirst();
  if (apdu.size() < 4) return withStatus({}, kWrongLength);
  const uint8_t ins = uint8_t(apdu[1]);
  const uint8_t p1 = uint8_t(apdu[2]);
  QByteArray data;
  // A zero at offset 4 marks the extended form: 00 00 40 there means 64 bytes of data from offset
  // 7. In the short form offset 4 is the length itself and the data starts at 5.
  if (apdu.size() >= 7 && apdu[4] == '\0') {
    const int length = (uint8_t(apdu[5]) << 8) | uint8_t(apdu[6]);
    data = apdu.mid(7, length);
  } else if (apdu.size() > 5) {
    data = apdu.mid(5, uint8_t(apdu[4]));
  }
  uint16_t status = 0;
  const QByteArray answer = handle(ins, p1, data, status);
  return withStatus(answer, status);
}

SoftUsbChannel::SoftUsbChannel(SoftU2f& token) : _token(token) {
  MethodChannel::setHandler(QStringLiteral("larkspur/usbkey"),
                            [this](QString method, QVariant args) -> QCoro::Task<QVariant> {
                              calls << method;
                              if (method == QLatin1String("attached")) co_return QVariant(attached);
                              if (method == QLatin1String("open")) co_return QVariant(opens);
                              if (method == QLatin1String("close")) co_return QVariant();
                              if (method == QLatin1String("exchange")) {
                                // Thrown before the token sees the APDU, so its list of received
                                // APDUs does not grow.
                                if (exchangeError)
                                  throw PlatformException(QStringLiteral("usb"), *exchangeError);
                                co_return QVariant(_token.exchange(args.toByteArray()));
                              }
                              throw PlatformException(QStringLiteral("not implemented"), method);
                            });
}

SoftUsbChannel::~SoftUsbChannel() {
  // The handler holds a pointer to this object, so it has to go before the object does.
  MethodChannel::setHandler(QStringLiteral("larkspur/usbkey"), {});
}

}  // namespace lk::test
