/*
 * Wraps OpenSSL, libsodium and Qt into hashing, MACs, key derivation, authenticated encryption,
 * key agreement, signatures, random bytes and strict Base64 and hex. Calls into the first two
 * libraries pass through Late objects, which find the real function on first use. One-shot
 * functions build their context for each call, while the Sha256, HkdfSha256 and AesGcm classes
 * keep contexts between messages to save set-up. Refused ciphertexts, signatures and encoded texts
 * come back as false or an empty optional, whereas misuse such as an AES key of the wrong size
 * throws. The replaceable random source is process-wide and guarded by a mutex.
 */
#include "base/crypto.h"

#include <QCryptographicHash>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <dlfcn.h>

namespace lk::crypto {

namespace {

constexpr qsizetype kBlake2bMaxSize = 64;
// An uncompressed point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr qsizetype kP256PointSize = 65;
constexpr qsizetype kP256ScalarSize = 32;
constexpr uint64_t kChaChaBlockSize = 64;
// OpenSSL takes int lengths; feed it in pieces no larger than this.
constexpr qsizetype kOpenSslChunk = 1 << 30;

// OpenSSL's libcrypto and libsodium are opened on the first call that needs
// them, not when App loads: the start does not map them, relocate them or bind
// their symbols. Each of their functions below is a stand-in of the same name,
// which hides the declaration of the headers here and binds the real one on
// its first call.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");
static_assert(SODIUM_LIBRARY_VERSION_MAJOR == 10, "the library name below is libsodium 23's");
constexpr char kOpenSsl[] = "OpenSSL";
constexpr char kSodium[] = "libsodium";

// The local static opens the library once, even when threads race here. Nothing closes the handle,
// so the addresses kept by the Late objects stay valid.
void* libcrypto() {
  static void* const handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("OpenSSL cannot be loaded: ") + dlerror());
  return handle;
}

void* libsodium() {
  static void* const handle = dlopen("libsodium.so.23", RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("libsodium cannot be loaded: ") + dlerror());
  return handle;
}

template <typename Fn, void* (*Library)(), const char* Label>
class Late {
 public:
  // Being constexpr, this lets the objects below be constinit: they are ready before any dynamic
  // initialiser runs, and their creation costs nothing at start-up.
  constexpr explicit Late(const char* name) : _name(name) {}

  template <typename... Args>
  auto operator()(Args&&... args) const {
    return bound()(std::forward<Args>(args)...);
  }

  // The real function; throws when its library or the function is missing.
  Fn* bound() const {
    Fn* fn = _fn.load(std::memory_order_acquire);
    if (fn) return fn;
    // Threads may get here together and both look the name up. They find the same address, so
    // whichever store comes last changes nothing, and no lock is needed.
    fn = reinterpret_cast<Fn*>(dlsym(Library(), _name));
    if (!fn) throw std::runtime_error(std::string(Label) + " has no " + _name);
    _fn.store(fn, std::memory_order_release);
    return fn;
  }

 private:
  const char* _name;
  mutable std::atomic<Fn*> _fn{nullptr};
};

// Within this namespace the object hides the header's function of the same name, while
// decltype(::name) still reads the real type from the global one. A function used below but not
// listed here would resolve to the header's declaration and need the library at link time.
#define LK_OPENSSL(name) constinit const Late<decltype(::name), libcrypto, kOpenSsl> name{#name};
LK_OPENSSL(BN_bin2bn)
LK_OPENSSL(BN_free)
LK_OPENSSL(ECDSA_SIG_free)
LK_OPENSSL(ECDSA_SIG_new)
LK_OPENSSL(ECDSA_SIG_set0)
LK_OPENSSL(ERR_clear_error)
LK_OPENSSL(EVP_CIPHER_CTX_ctrl)
LK_OPENSSL(EVP_CIPHER_CTX_free)
LK_OPENSSL(EVP_CIPHER_CTX_new)
LK_OPENSSL(EVP_CipherFinal_ex)
LK_OPENSSL(EVP_CipherInit_ex)
LK_OPENSSL(EVP_CipherUpdate)
LK_OPENSSL(EVP_DigestFinal_ex)
LK_OPENSSL(EVP_DigestInit_ex2)
LK_OPENSSL(EVP_DigestUpdate)
LK_OPENSSL(EVP_DigestVerify)
LK_OPENSSL(EVP_DigestVerifyInit)
LK_OPENSSL(EVP_MAC_CTX_free)
LK_OPENSSL(EVP_MAC_CTX_new)
LK_OPENSSL(EVP_MAC_CTX_set_params)
LK_OPENSSL(EVP_MAC_fetch)
LK_OPENSSL(EVP_MAC_final)
LK_OPENSSL(EVP_MAC_free)
LK_OPENSSL(EVP_MAC_init)
LK_OPENSSL(EVP_MAC_update)
LK_OPENSSL(EVP_MD_CTX_free)
LK_OPENSSL(EVP_MD_CTX_new)
LK_OPENSSL(EVP_MD_fetch)
LK_OPENSSL(EVP_MD_free)
LK_OPENSSL(EVP_PKEY_CTX_free)
LK_OPENSSL(EVP_PKEY_CTX_new_from_name)
LK_OPENSSL(EVP_PKEY_free)
LK_OPENSSL(EVP_PKEY_fromdata)
LK_OPENSSL(EVP_PKEY_fromdata_init)
LK_OPENSSL(EVP_PKEY_get_utf8_string_param)
LK_OPENSSL(EVP_PKEY_is_a)
LK_OPENSSL(EVP_aes_128_gcm)
LK_OPENSSL(EVP_aes_192_gcm)
LK_OPENSSL(EVP_aes_256_gcm)
LK_OPENSSL(EVP_sha256)
LK_OPENSSL(OSSL_PARAM_construct_end)
LK_OPENSSL(OSSL_PARAM_construct_octet_string)
LK_OPENSSL(OSSL_PARAM_construct_size_t)
LK_OPENSSL(OSSL_PARAM_construct_utf8_string)
LK_OPENSSL(d2i_PUBKEY)
LK_OPENSSL(i2d_ECDSA_SIG)
#undef LK_OPENSSL
// libsodium marks its functions nonnull and warn_unused_result; the stand-ins'
// types drop those marks, which is all the warning says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define LK_SODIUM(name) constinit const Late<decltype(::name), libsodium, kSodium> name{#name};
LK_SODIUM(crypto_aead_chacha20poly1305_ietf_decrypt)
LK_SODIUM(crypto_aead_chacha20poly1305_ietf_encrypt)
LK_SODIUM(crypto_generichash)
LK_SODIUM(crypto_pwhash_str_alg)
LK_SODIUM(crypto_pwhash_str_verify)
LK_SODIUM(crypto_scalarmult)
LK_SODIUM(crypto_scalarmult_base)
LK_SODIUM(crypto_sign_detached)
LK_SODIUM(crypto_sign_ed25519_sk_to_seed)
LK_SODIUM(crypto_sign_seed_keypair)
LK_SODIUM(crypto_sign_verify_detached)
LK_SODIUM(crypto_stream_chacha20_ietf_xor_ic)
LK_SODIUM(randombytes_buf)
LK_SODIUM(sodium_init)
LK_SODIUM(sodium_memcmp)
#undef LK_SODIUM
#pragma GCC diagnostic pop

template <typename T, const auto& Free>
struct Deleter {
  // unique_ptr calls this only for a non-null pointer, so an empty one never opens a library just
  // to free nothing.
  void operator()(T* p) const { Free(p); }
};
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Clears what a refused input left on OpenSSL's per-thread error queue, so
// that later OpenSSL users (Qt's TLS among them) do not see stale errors.
struct ErrorQueueGuard {
  // Bound here, where a missing OpenSSL may throw; the destructor must not.
  ErrorQueueGuard() : _clear(ERR_clear_error.bound()) {}
  ~ErrorQueueGuard() { _clear(); }

 private:
  decltype(::ERR_clear_error)* _clear;
};

const unsigned char* bytes(QByteArrayView v) {
  return reinterpret_cast<const unsigned char*>(v.data());
}
// The non-const data() detaches a shared QByteArray, so writes through this pointer cannot show up
// in another copy.
unsigned char* bytes(QByteArray& v) {
  return reinterpret_cast<unsigned char*>(v.data());
}

// A MAC over data with OpenSSL's EVP_MAC; throws when OpenSSL refuses, which
// only a parameter outside the documented ranges can cause.
QByteArray evpMac(const char* name, OSSL_PARAM* params, QByteArrayView key, QByteArrayView data,
                  qsizetype outLen) {
  MacPtr mac(EVP_MAC_fetch(nullptr, name, nullptr));
  if (!mac) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  // The parameters go in together with the key because the MAC needs its digest or output size
  // before it can start.
  if (!ctx || EVP_MAC_init(ctx.get(), bytes(key), size_t(key.size()), params) != 1) {
    throw std::runtime_error(std::string(name) + " init failed");
  }
  if (EVP_MAC_update(ctx.get(), bytes(data), size_t(data.size())) != 1) {
    throw std::runtime_error(std::string(name) + " update failed");
  }
  QByteArray out(outLen, Qt::Uninitialized);
  size_t written = 0;
  // The buffer starts uninitialised, so a MAC of any other length than asked for is treated as a
  // failure rather than returned with stray bytes.
  if (EVP_MAC_final(ctx.get(), bytes(out), &written, size_t(out.size())) != 1 ||
      qsizetype(written) != outLen) {
    throw std::runtime_error(std::string(name) + " final failed");
  }
  return out;
}

// The key length alone picks the AES variant. A wrong length throws here, even when the caller is
// opening a message and would otherwise answer with an empty result.
const EVP_CIPHER* gcmCipher(qsizetype keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw std::invalid_argument("AES-GCM key must be 16, 24 or 32 bytes");
  }
}

// Runs EVP_CipherUpdate over in (in pieces), writing to out; out may be null for AAD.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, QByteArrayView in) {
  // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB. GCM gives one output byte for each
  // input byte, so done is the right offset on both sides. Empty input makes no call and succeeds.
  for (qsizetype done = 0; done < in.size();) {
    const int piece = int(std::min(in.size() - done, kOpenSslChunk));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, bytes(in) + done, piece) != 1)
      return false;
    done += piece;
  }
  return true;
}

// Sets up an AES-GCM context for sealing (enc) or opening with key and nonce.
CipherCtxPtr gcmContext(bool enc, QByteArrayView key, QByteArrayView nonce) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // An unusable nonce gives an empty pointer, which aesGcmSeal turns into an exception and
  // aesGcmOpen into an empty result.
  if (!ctx || nonce.isEmpty() || nonce.size() > INT_MAX) return {};
  // The order matters: the cipher must be chosen before its nonce length can be set, and the
  // length must be set before the nonce is read, or OpenSSL would read its default of 12 bytes.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) != 1) {
    return {};
  }
  return ctx;
}

std::mutex& randomMutex() {
  static std::mutex m;
  return m;
}
// Holds the source set by setRandomSource, or null for libsodium's generator. Read or replace it
// only with randomMutex held.
std::shared_ptr<RandomSource>& randomSourceSlot() {
  static std::shared_ptr<RandomSource> source;
  return source;
}

// Decoded value of a Base64 character, or -1.
int base64Value(char c, Base64Alphabet alphabet) {
  // The three ranges take values 0 to 25, 26 to 51 and 52 to 61, so '9' gives 61. The last two
  // values depend on the alphabet, and a character of the other alphabet is refused, as is "=".
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Latin-1 bytes of an ASCII-only text, else empty (so a decoder refuses it).
std::optional<QByteArray> asciiOnly(QStringView text) {
  QByteArray out(text.size(), Qt::Uninitialized);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    // Without this check the narrowing below would turn U+0141 into 0x41, the letter A, and a
    // decoder would accept a text that was never valid.
    if (c >= 0x80) return std::nullopt;
    out[i] = char(c);
  }
  return out;
}

// An EC P-256 public key from a raw uncompressed point or an SPKI DER.
PkeyPtr p256Key(QByteArrayView publicKey) {
  // A DER key starts with a SEQUENCE tag, 0x30, so the leading 0x04 together with the size tells a
  // raw point from DER.
  if (publicKey.size() == kP256PointSize && uint8_t(publicKey[0]) == 0x04) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return {};
    char group[] = "prime256v1";
    // The parameters hold pointers, not copies, so group and publicKey must outlive the fromdata
    // call. The const_cast only satisfies the struct's type; OpenSSL reads the point and does not
    // write to it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(bytes(publicKey)), size_t(publicKey.size())),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return {};
    return PkeyPtr(key);
  }
  if (publicKey.size() > LONG_MAX) return {};
  const unsigned char* p = bytes(publicKey);
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, long(publicKey.size())));
  // d2i_PUBKEY moves p past what it parsed. Requiring p to stand at the end refuses a key with
  // trailing bytes, and the type check refuses keys such as RSA ones.
  if (!key || p != bytes(publicKey) + publicKey.size() || !EVP_PKEY_is_a(key.get(), "EC")) return {};
  char group[32] = {};
  size_t groupLen = 0;
  // An EC key may lie on another curve; only P-256, under OpenSSL's name prime256v1, is let
  // through.
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) !=
          1 ||
      std::strcmp(group, "prime256v1") != 0) {
    return {};
  }
  return key;
}

bool digestVerify(EVP_PKEY* key, QByteArrayView message, QByteArrayView derSignature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative number for an error
  // such as malformed DER. Comparing with 1 makes the last two both false.
  return EVP_DigestVerify(ctx.get(), bytes(derSignature), size_t(derSignature.size()), bytes(message),
                          size_t(message.size())) == 1;
}

// DER of a raw r | s signature, or empty.
QByteArray rawToDer(QByteArrayView raw) {
  SigPtr sig(ECDSA_SIG_new());
  if (!sig) return {};
  BIGNUM* r = BN_bin2bn(bytes(raw), int(kP256ScalarSize), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw) + kP256ScalarSize, int(kP256ScalarSize), nullptr);
  // On success set0 takes ownership of r and s, and SigPtr frees them with the signature. Until
  // then they belong to this function, which is why only the failure branch frees them; BN_free
  // accepts null.
  if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // The first call only measures, since DER integers vary in length with their leading bytes. The
  // second writes and moves the pointer it is given, hence the separate p.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return {};
  QByteArray der(len, Qt::Uninitialized);
  unsigned char* p = bytes(der);
  if (i2d_ECDSA_SIG(sig.get(), &p) != len) return {};
  return der;
}

}  // namespace

void init() {
  // sodium_init answers 0 the first time and 1 when already done, so only a negative result is a
  // failure. The static keeps the answer, and later calls cost just a check.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

// Any length but 32 gives an empty result; nothing is padded or cut.
std::optional<Key32> toKey32(QByteArrayView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 key;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

QByteArray toByteArray(const Key32& key) {
  return QByteArray(reinterpret_cast<const char*>(key.data()), 32);
}

// ---- hashes, MACs, key derivation

QByteArray sha256(QByteArrayView data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data) {
  char digest[] = "SHA256";
  // OpenSSL keeps a pointer to digest, so the array must live until evpMac returns. The size 0
  // tells it to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC pads the key with zeros, so an empty key is the same as one zero byte
  // (OpenSSL refuses an empty one).
  static const char zero = 0;
  return evpMac("HMAC", params, key.isEmpty() ? QByteArrayView(&zero, 1) : key, data, kSha256Size);
}

// The salt is the HMAC key and the input key material is the message. An empty salt works because
// hmacSha256 replaces an empty key.
QByteArray hkdfExtract(QByteArrayView salt, QByteArrayView ikm) {
  return hmacSha256(salt, ikm);
}

QByteArray hkdfExpand(QByteArrayView prk, QByteArrayView info, qsizetype length) {
  if (length < 1 || length > kHkdfMaxLength) throw std::invalid_argument("HKDF length out of range");
  QByteArray out;
  out.reserve(length);
  QByteArray block;
  // Each block is the HMAC of the previous block, info and a one-byte counter starting at 1; the
  // first has no previous block. For length 42, two blocks give 64 bytes and the truncation below
  // keeps 42. The counter allows at most 255 blocks of 32 bytes, 8160 in all, which is why the
  // length is bounded.
  for (uint8_t i = 1; out.size() < length; ++i) {
    QByteArray input = block;
    input.append(info.data(), info.size());
    input.append(char(i));
    block = hmacSha256(prk, input);
    out.append(block);
  }
  out.truncate(length);
  return out;
}

QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length) {
  return hkdfExpand(hkdfExtract(salt, ikm), info, length);
}

using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;

// The digest is fetched once and reused by reset(), which spares a lookup for each new hash.
struct Sha256::Context {
  MdPtr md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : _ctx(std::make_unique<Context>()) {
  if (!_ctx->md || !_ctx->ctx) throw std::runtime_error("SHA-256 set-up failed");
  reset();
}

Sha256::~Sha256() = default;

// Starts a new hash and drops whatever was fed before. Needed after finish(), since a finished
// context takes no more data; the constructor calls it, so a new object is ready at once.
void Sha256::reset() {
  if (EVP_DigestInit_ex2(_ctx->ctx.get(), _ctx->md.get(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init failed");
}

void Sha256::update(QByteArrayView data) {
  if (EVP_DigestUpdate(_ctx->ctx.get(), data.data(), size_t(data.size())) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

// Writes 32 bytes to out, which must have room for them.
void Sha256::finish(uint8_t* out) {
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(_ctx->ctx.get(), out, &written) != 1 || written != unsigned(kSha256Size))
    throw std::runtime_error("SHA-256 final failed");
}

// extract stays keyed with the salt; expand is keyed anew with each PRK.
struct HkdfSha256::Context {
  MacPtr mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  MacCtxPtr extract;
  MacCtxPtr expand;
};

HkdfSha256::HkdfSha256(QByteArrayView salt) : _ctx(std::make_unique<Context>()) {
  if (!_ctx->mac) throw std::runtime_error("OpenSSL has no HMAC");
  _ctx->extract.reset(EVP_MAC_CTX_new(_ctx->mac.get()));
  _ctx->expand.reset(EVP_MAC_CTX_new(_ctx->mac.get()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC pads a short key with zeros up to its 64-byte block, so these 32 zero bytes act the same
  // as an empty salt, which OpenSSL would not accept as a key.
  static const unsigned char zero[kSha256Size] = {};
  const unsigned char* key = salt.isEmpty() ? zero : bytes(salt);
  const size_t keySize = salt.isEmpty() ? sizeof(zero) : size_t(salt.size());
  // extract gets its key here, once. expand gets only the digest, because its key, the PRK,
  // differs for each derive().
  if (!_ctx->extract || !_ctx->expand || EVP_MAC_init(_ctx->extract.get(), key, keySize, params) != 1 ||
      EVP_MAC_CTX_set_params(_ctx->expand.get(), params) != 1) {
    throw std::runtime_error("HKDF set-up failed");
  }
}

HkdfSha256::~HkdfSha256() = default;

// Gives the same bytes as hkdfSha256 with info and info2 joined, without building the joined
// array. out must hold length bytes. The calls share both contexts, so one object must not derive
// on two threads at once.
void HkdfSha256::derive(QByteArrayView ikm, QByteArrayView info, QByteArrayView info2, uint8_t* out,
                        qsizetype length) {
  if (length < 1 || length > kHkdfMaxLength) throw std::invalid_argument("HKDF length out of range");
  unsigned char prk[kSha256Size];
  unsigned char block[kSha256Size];
  size_t written = 0;
  EVP_MAC_CTX* extract = _ctx->extract.get();
  EVP_MAC_CTX* expand = _ctx->expand.get();
  // An init with a null key restarts the MAC under the key already set, here the salt from the
  // constructor.
  bool ok = EVP_MAC_init(extract, nullptr, 0, nullptr) == 1 &&
            EVP_MAC_update(extract, bytes(ikm), size_t(ikm.size())) == 1 &&
            EVP_MAC_final(extract, prk, &written, sizeof(prk)) == 1 && written == sizeof(prk);
  qsizetype done = 0;
  for (uint8_t i = 1; ok && done < length; ++i) {
    const unsigned char counter = i;
    // The PRK is set again for every block, which also restarts the MAC. At i == 1 there is no
    // previous block and the buffer is still uninitialised, so it must be skipped.
    ok = EVP_MAC_init(expand, prk, sizeof(prk), nullptr) == 1 &&
         (i == 1 || EVP_MAC_update(expand, block, sizeof(block)) == 1) &&
         EVP_MAC_update(expand, bytes(info), size_t(info.size())) == 1 &&
         EVP_MAC_update(expand, bytes(info2), size_t(info2.size())) == 1 &&
         EVP_MAC_update(expand, &counter, 1) == 1 &&
         EVP_MAC_final(expand, block, &written, sizeof(block)) == 1;
    // For length 40 the first round copies 32 bytes and the second 8, so out is never written past
    // its end.
    const qsizetype take = std::min(kSha256Size, length - done);
    if (ok) std::memcpy(out + done, block, size_t(take));
    done += take;
  }
  // The wipes come before the throw so that the PRK and the last block leave the stack on failure
  // too.
  wipe(prk, sizeof(prk));
  wipe(block, sizeof(block));
  if (!ok) throw std::runtime_error("HKDF failed");
}

QByteArray blake2bMac(QByteArrayView key, QByteArrayView data, qsizetype outLen) {
  if (key.isEmpty() || key.size() > kBlake2bMaxSize)
    throw std::invalid_argument("BLAKE2b key must be 1 to 64 bytes");
  if (outLen < 1 || outLen > kBlake2bMaxSize)
    throw std::invalid_argument("BLAKE2b output must be 1 to 64 bytes");
  // The parameter points at this variable, so it must live until evpMac has returned. BLAKE2b
  // mixes the output size into its start state, so a 32-byte MAC is not the first half of a
  // 64-byte one.
  size_t size = size_t(outLen);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return evpMac("BLAKE2BMAC", params, key, data, outLen);
}

// The unkeyed hash, by libsodium; a null key of length 0 selects that mode. Its lower limit of 16
// bytes is stricter than the 1 byte blake2bMac allows.
QByteArray blake2b(QByteArrayView data, qsizetype outLen) {
  if (outLen < qsizetype(crypto_generichash_BYTES_MIN) || outLen > qsizetype(crypto_generichash_BYTES_MAX)) {
    throw std::invalid_argument("unkeyed BLAKE2b output must be 16 to 64 bytes");
  }
  init();
  QByteArray out(outLen, Qt::Uninitialized);
  crypto_generichash(bytes(out), size_t(outLen), bytes(data), size_t(data.size()), nullptr, 0);
  return out;
}

// ---- authenticated encryption

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad) {
  CipherCtxPtr ctx = gcmContext(true, key, nonce);
  if (!ctx) throw std::invalid_argument("AES-GCM refused the nonce");
  QByteArray out(plain.size() + kTagSize, Qt::Uninitialized);
  int finalLen = 0;
  // GCM needs all associated data before the first plaintext byte, and gives out the tag only
  // after the final step. The final step itself writes nothing in GCM, so pointing it at the tag's
  // place is harmless. The result is the ciphertext followed by the tag.
  if (!cipherUpdate(ctx.get(), nullptr, aad) || !cipherUpdate(ctx.get(), bytes(out), plain) ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + plain.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes(out) + plain.size()) != 1) {
    throw std::runtime_error("AES-GCM seal failed");
  }
  return out;
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView aad) {
  const ErrorQueueGuard clearErrors;
  CipherCtxPtr ctx = gcmContext(false, key, nonce);
  // Anything shorter than a tag cannot have been sealed. This must come before the split below,
  // whose length would otherwise be negative.
  if (!ctx || sealed.size() < kTagSize) return std::nullopt;
  const QByteArrayView cipherText = sealed.first(sealed.size() - kTagSize);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
  QByteArray tag = sealed.last(kTagSize).toByteArray();
  QByteArray out(cipherText.size(), Qt::Uninitialized);
  int finalLen = 0;
  // The plaintext is written before the tag is checked; only the final step compares the tag, so
  // out means nothing until that has returned 1.
  if (!cipherUpdate(ctx.get(), nullptr, aad) || !cipherUpdate(ctx.get(), bytes(out), cipherText) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), bytes(out) + cipherText.size(), &finalLen) != 1) {
    // Never hand back unauthenticated plaintext, not even in a dropped buffer.
    wipe(out.data(), size_t(out.size()));
    return std::nullopt;
  }
  return out;
}

// One direction of an AesGcm: a context with the key set, and the nonce
// length it was last given.
struct AesGcm::Context {
  CipherCtxPtr ctx;
  // Starts at 0, a length begin() refuses, so the first message always sets the nonce length.
  qsizetype nonceSize = 0;

  Context(bool enc, QByteArrayView key) : ctx(EVP_CIPHER_CTX_new()) {
    if (!ctx || EVP_CipherInit_ex(ctx.get(), gcmCipher(key.size()), nullptr, bytes(key), nullptr, enc) != 1) {
      throw std::runtime_error("AES-GCM set-up failed");
    }
  }

  // Starts a message: a new nonce under the key already set.
  bool begin(QByteArrayView nonce) {
    if (nonce.isEmpty() || nonce.size() > INT_MAX) return false;
    if (nonce.size() != nonceSize) {
      if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1)
        return false;
      nonceSize = nonce.size();
    }
    // Null cipher and key keep what is already set, and -1 keeps the direction, so only the nonce
    // changes. This spares the key schedule for each message.
    return EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, bytes(nonce), -1) == 1;
  }
};

// Keeps a copy of the key because each direction's context is made only when first used, possibly
// long after the caller's key is gone.
AesGcm::AesGcm(QByteArrayView key) : _key(key.toByteArray()) {
  gcmCipher(key.size());  // refuses a bad key size up front
}

AesGcm::~AesGcm() {
  wipe(_key.data(), size_t(_key.size()));
}

// Writes plain.size() + kTagSize bytes to out, ciphertext first and then the tag. The caller must
// give a new nonce for every message under one key, since GCM loses its protection when a nonce
// repeats.
void AesGcm::seal(QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad, uint8_t* out) {
  if (!_seal) _seal = std::make_unique<Context>(true, _key);
  if (!_seal->begin(nonce)) throw std::invalid_argument("AES-GCM refused the nonce");
  EVP_CIPHER_CTX* ctx = _seal->ctx.get();
  int finalLen = 0;
  if (!cipherUpdate(ctx, nullptr, aad) || !cipherUpdate(ctx, out, plain) ||
      EVP_CipherFinal_ex(ctx, out + plain.size(), &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + plain.size()) != 1) {
    throw std::runtime_error("AES-GCM seal failed");
  }
}

void AesGcm::setKey(QByteArrayView key) {
  // The contexts were set up with an AES variant chosen by key size, and the new key goes in
  // without choosing again, so the size has to stay the same.
  if (key.size() != _key.size()) throw std::invalid_argument("AES-GCM key size differs");
  std::memcpy(_key.data(), key.data(), size_t(key.size()));
  // A direction not used yet has no context; it will pick up the new key from _key when it is
  // made. Existing contexts keep their nonce length, so nonceSize remains right.
  for (Context* c : {_seal.get(), _open.get()}) {
    if (c && EVP_CipherInit_ex(c->ctx.get(), nullptr, nullptr, bytes(key), nullptr, -1) != 1)
      throw std::runtime_error("AES-GCM set-up failed");
  }
}

// out needs room for the ciphertext without its tag. Input shorter than a tag returns false with
// out untouched; a later refusal wipes that whole range, so the caller's former contents are gone
// as well.
bool AesGcm::open(QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad, uint8_t* out) {
  const ErrorQueueGuard clearErrors;
  if (sealed.size() < kTagSize) return false;
  const QByteArrayView cipherText = sealed.first(sealed.size() - kTagSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + cipherText.size(), size_t(kTagSize));
  if (!_open) _open = std::make_unique<Context>(false, _key);
  EVP_CIPHER_CTX* ctx = _open->ctx.get();
  int finalLen = 0;
  if (!_open->begin(nonce) || !cipherUpdate(ctx, nullptr, aad) || !cipherUpdate(ctx, out, cipherText) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) != 1 ||
      EVP_CipherFinal_ex(ctx, out + cipherText.size(), &finalLen) != 1) {
    wipe(out, size_t(cipherText.size()));
    return false;
  }
  return true;
}

QByteArray chachaPolySeal(const Key32& key, QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad) {
  if (nonce.size() != kChaChaNonceSize)
    throw std::invalid_argument("ChaCha20-Poly1305 nonce must be 12 bytes");
  init();
  QByteArray out(plain.size() + kTagSize, Qt::Uninitialized);
  unsigned long long written = 0;
  // The null argument is a secret nonce, which this construction does not use. The tag is appended
  // to the ciphertext, as in aesGcmSeal.
  crypto_aead_chacha20poly1305_ietf_encrypt(bytes(out), &written, bytes(plain), size_t(plain.size()),
                                            bytes(aad), size_t(aad.size()), nullptr, bytes(nonce),
                                            key.data());
  return out;
}

std::optional<QByteArray> chachaPolyOpen(const Key32& key, QByteArrayView nonce, QByteArrayView sealed,
                                         QByteArrayView aad) {
  if (nonce.size() != kChaChaNonceSize || sealed.size() < kTagSize) return std::nullopt;
  init();
  QByteArray out(sealed.size() - kTagSize, Qt::Uninitialized);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(bytes(out), &written, nullptr, bytes(sealed),
                                                size_t(sealed.size()), bytes(aad), size_t(aad.size()),
                                                bytes(nonce), key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

// XORs data with the key stream from block counter on, so the same call encrypts and decrypts.
// There is no tag: changed input goes unnoticed here.
QByteArray chacha20(const Key32& key, QByteArrayView nonce, QByteArrayView data, uint32_t counter) {
  if (nonce.size() != kChaChaNonceSize) throw std::invalid_argument("ChaCha20 nonce must be 12 bytes");
  // Rounds up to whole blocks: 65 bytes give (65 + 63) / 64 = 2. With the counter at its highest
  // value, 64 bytes still fit, but 65 would need a block past the 32-bit range and are refused.
  const uint64_t blocks = (uint64_t(data.size()) + kChaChaBlockSize - 1) / kChaChaBlockSize;
  if (uint64_t(counter) + blocks > (uint64_t(1) << 32))
    throw std::invalid_argument("ChaCha20 counter would wrap");
  init();
  QByteArray out(data.size(), Qt::Uninitialized);
  crypto_stream_chacha20_ietf_xor_ic(bytes(out), bytes(data), size_t(data.size()), bytes(nonce), counter,
                                     key.data());
  return out;
}

// ---- X25519

X25519KeyPair X25519KeyPair::fromSeed(const Key32& seed) {
  init();
  X25519KeyPair pair;
  pair._secret = seed;
  // X25519 clamping: 248 clears the three lowest bits, 127 clears the top bit and 64 sets the one
  // below it. The pair therefore stores the clamped scalar, which can differ from the seed.
  pair._secret[0] &= 248;
  pair._secret[31] &= 127;
  pair._secret[31] |= 64;
  crypto_scalarmult_base(pair._public.data(), pair._secret.data());
  return pair;
}

std::optional<Key32> x25519(const Key32& secretKey, const Key32& peerPublicKey) {
  init();
  Key32 shared;
  // libsodium reports failure when the result is all zeros, as it is for a peer key of small
  // order. Such a secret would not depend on our key, so no value is returned.
  if (crypto_scalarmult(shared.data(), secretKey.data(), peerPublicKey.data()) != 0) return std::nullopt;
  return shared;
}

// ---- Ed25519

Ed25519KeyPair Ed25519KeyPair::fromSeed(const Key32& seed) {
  init();
  Ed25519KeyPair pair;
  // libsodium's 64-byte secret key is the seed followed by the public key, which is why seed() can
  // read the seed back without storing it separately.
  crypto_sign_seed_keypair(pair._public.data(), pair._secret.data(), seed.data());
  return pair;
}

Key32 Ed25519KeyPair::seed() const {
  Key32 out;
  crypto_sign_ed25519_sk_to_seed(out.data(), _secret.data());
  return out;
}

QByteArray Ed25519KeyPair::sign(QByteArrayView message) const {
  init();
  QByteArray signature(kEd25519SignatureSize, Qt::Uninitialized);
  crypto_sign_detached(bytes(signature), nullptr, bytes(message), size_t(message.size()), _secret.data());
  return signature;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
  // libsodium reads a fixed number of bytes from both pointers, so the sizes must be checked
  // before the call. A wrong size counts as a failed check, not as misuse.
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != kEd25519SignatureSize)
    return false;
  init();
  return crypto_sign_verify_detached(bytes(signature), bytes(message), size_t(message.size()),
                                     bytes(publicKey)) == 0;
}

// ---- ECDSA P-256

bool ecdsaP256Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
  const ErrorQueueGuard clearErrors;
  const PkeyPtr key = p256Key(publicKey);
  if (!key || signature.isEmpty()) return false;
  // A 64-byte signature is normally raw r | s, but DER can have that length too: integers of 29
  // bytes each give 2 + 2 * (2 + 29) = 64. So the raw reading is tried first and a failure falls
  // through to DER.
  if (signature.size() == 2 * kP256ScalarSize) {
    const QByteArray der = rawToDer(signature);
    if (!der.isEmpty() && digestVerify(key.get(), message, der)) return true;
  }
  return digestVerify(key.get(), message, signature);
}

// ---- random bytes

void setRandomSource(RandomSource source) {
  std::lock_guard lock(randomMutex());
  // An empty function stores null, which returns randomFill to libsodium. A replaced source may be
  // destroyed here with the mutex held, so its destructor must not call back into these functions.
  randomSourceSlot() = source ? std::make_shared<RandomSource>(std::move(source)) : nullptr;
}

void randomFill(uint8_t* out, size_t size) {
  std::shared_ptr<RandomSource> source;
  {
    // Only the pointer is copied under the lock. The source then runs unlocked and stays alive
    // through the copy even if it is replaced meanwhile, but several threads may be inside it at
    // once.
    std::lock_guard lock(randomMutex());
    source = randomSourceSlot();
  }
  if (source) {
    (*source)(out, size);
    return;
  }
  init();
  randombytes_buf(out, size);
}

QByteArray randomBytes(qsizetype size) {
  if (size < 0) throw std::invalid_argument("negative random size");
  QByteArray out(size, Qt::Uninitialized);
  randomFill(bytes(out), size_t(size));
  return out;
}

Key32 randomKey() {
  Key32 key;
  randomFill(key.data(), key.size());
  return key;
}

// ---- memory

QString argon2idVerifier(QByteArrayView secret) {
  init();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, secret.data(), quint64(secret.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("argon2id: out of memory");
  }
  return QString::fromLatin1(out);
}

// Looks at the prefix only; a text that passes may still be malformed and fail in argon2idVerify.
bool isArgon2idVerifier(QStringView verifier) {
  return verifier.startsWith(QLatin1String("$argon2id$"));
}

bool argon2idVerify(QStringView verifier, QByteArrayView secret) {
  // A verifier must fit libsodium's buffer together with its closing NUL, hence >= rather than >.
  if (!isArgon2idVerifier(verifier) || verifier.size() >= qsizetype(crypto_pwhash_STRBYTES)) return false;
  init();
  const QByteArray text = verifier.toLatin1();  // NUL-terminated copy
  // Salt and cost limits are read from the verifier itself, so verifiers made with other limits
  // still check.
  return crypto_pwhash_str_verify(text.constData(), secret.data(), quint64(secret.size())) == 0;
}

bool constantTimeEqual(QByteArrayView a, QByteArrayView b) {
  // Returns early on different lengths, so the time taken can reveal the length but not where the
  // contents differ.
  if (a.size() != b.size()) return false;
  init();
  return a.isEmpty() || sodium_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

void wipe(void* data, size_t size) {
  // Kept by the compiler as libsodium's own wipe is, with no library to open.
  explicit_bzero(data, size);
}

// ---- Base64 and hex

QByteArray toBase64(QByteArrayView data, Base64Alphabet alphabet, Base64Fill fill) {
  QByteArray::Base64Options options =
      alphabet == Base64Alphabet::Url ? QByteArray::Base64UrlEncoding : QByteArray::Base64Encoding;
  if (fill == Base64Fill::Without) options |= QByteArray::OmitTrailingEquals;
  return data.toByteArray().toBase64(options);
}

// Accepts just one spelling for each value: padding must be exactly as fill says, no whitespace is
// skipped and the spare bits must be zero. Thus two different texts cannot decode to the same
// bytes under the same options.
std::optional<QByteArray> fromBase64(QByteArrayView text, Base64Alphabet alphabet, Base64Fill fill) {
  qsizetype n = text.size();
  if (fill == Base64Fill::With) {
    if (n % 4 != 0) return std::nullopt;
    // At most two "=", and only at the very end.
    qsizetype pad = 0;
    while (pad < 2 && pad < n && text[n - 1 - pad] == '=')
      ++pad;
    n -= pad;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  // What remains is the data characters; a stray "=" fails the alphabet check.
  QByteArray out;
  // Seven characters carry 42 bits, or 5 bytes, and 7 / 4 * 3 + 2 gives 5, so the append below
  // need not grow the array.
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const int v = base64Value(text[i], alphabet);
    if (v < 0) return std::nullopt;
    // At most 12 bits are waiting at any time, so older ones may fall off the top of acc without
    // harm. For "TQ==" the values 19 and 16 make 1232; shifted right by 4 that is 77, the letter
    // M.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.append(char((acc >> bits) & 0xff));
    }
  }
  // The unused low bits of the last character must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<QByteArray> fromBase64(QStringView text, Base64Alphabet alphabet, Base64Fill fill) {
  const auto ascii = asciiOnly(text);
  if (!ascii) return std::nullopt;
  return fromBase64(QByteArrayView(*ascii), alphabet, fill);
}

QByteArray toHex(QByteArrayView data) {
  return data.toByteArray().toHex();
}

// Takes both letter cases, while toHex writes lower case, so a decoded text may not come back with
// the same spelling. Empty text gives an empty array, not a refusal.
std::optional<QByteArray> fromHex(QByteArrayView text) {
  if (text.size() % 2 != 0) return std::nullopt;
  QByteArray out(text.size() / 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
    out[i] = char((hi << 4) | lo);
  }
  return out;
}

std::optional<QByteArray> fromHex(QStringView text) {
  const auto ascii = asciiOnly(text);
  if (!ascii) return std::nullopt;
  return fromHex(QByteArrayView(*ascii));
}

}  // namespace lk::crypto
