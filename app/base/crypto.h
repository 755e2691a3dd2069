#pragma once
// Every cryptographic primitive the app uses, behind one small interface.
// OpenSSL 3 does the hashes, MACs, HKDF, AES-GCM, keyed BLAKE2b and ECDSA;
// libsodium does X25519, Ed25519, ChaCha20(-Poly1305) and random bytes.
//
// Conventions:
// - Bytes cross the interface as QByteArray; fixed-size keys as Key32.
// - A caller's mistake (a key or parameter of the wrong size) throws
//   std::invalid_argument. Data from outside (ciphertext, signatures,
//   encoded text) never throws: opening or decoding answers an empty
//   std::optional and verifying answers false.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace lk::crypto {

using Key32 = std::array<uint8_t, 32>;

inline constexpr qsizetype kSha256Size = 32;
inline constexpr qsizetype kTagSize = 16;  // AES-GCM and Poly1305 tags
inline constexpr qsizetype kChaChaNonceSize = 12;
inline constexpr qsizetype kEd25519SignatureSize = 64;
inline constexpr qsizetype kHkdfMaxLength = 255 * kSha256Size;

// Opens and initialises libsodium (thread-safe, idempotent). Every function
// here that uses it calls this first: nothing opens it before.
void init();

// Key32 from exactly 32 bytes, else empty.
std::optional<Key32> toKey32(QByteArrayView bytes);
QByteArray toByteArray(const Key32& key);

// ---- hashes, MACs, key derivation

QByteArray sha256(QByteArrayView data);
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

// HKDF-SHA-256. An empty salt stands for 32 zero bytes. length is 1 to
// kHkdfMaxLength, else std::invalid_argument.
QByteArray hkdfExtract(QByteArrayView salt, QByteArrayView ikm);
QByteArray hkdfExpand(QByteArrayView prk, QByteArrayView info, qsizetype length);
QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, qsizetype length);

// SHA-256 with one context kept for many messages (no set-up or allocation
// per message). One object serves one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts a new message.
  void reset();
  void update(QByteArrayView data);
  // Writes the 32-byte digest at out; reset() before the next message.
  void finish(uint8_t* out);

 private:
  struct Context;
  std::unique_ptr<Context> _ctx;
};

// HKDF-SHA-256 under one salt that is set up once, for many input keys and
// infos. The result is the same as hkdfSha256. One object serves one thread
// at a time.
class HkdfSha256 {
 public:
  // An empty salt stands for 32 zero bytes.
  explicit HkdfSha256(QByteArrayView salt);
  ~HkdfSha256();
  HkdfSha256(const HkdfSha256&) = delete;
  HkdfSha256& operator=(const HkdfSha256&) = delete;

  // Writes length bytes (1 to kHkdfMaxLength, else std::invalid_argument) at
  // out. info is given in up to two pieces, joined.
  void derive(QByteArrayView ikm, QByteArrayView info, QByteArrayView info2, uint8_t* out, qsizetype length);

 private:
  struct Context;
  std::unique_ptr<Context> _ctx;
};

// Keyed BLAKE2b (used as a MAC) with an outLen-byte result; key 1 to 64
// bytes, outLen 1 to 64 (8, 16 and 32 in practice).
QByteArray blake2bMac(QByteArrayView key, QByteArrayView data, qsizetype outLen);
// Unkeyed BLAKE2b with an outLen-byte result, outLen 16 to 64.
QByteArray blake2b(QByteArrayView data, qsizetype outLen = 32);

// ---- authenticated encryption
// seal answers ciphertext | 16-byte tag; open takes the same layout.

// AES-GCM with a 16, 24 or 32-byte key (else std::invalid_argument, also on
// open). The nonce is normally 12 bytes; any non-empty length is accepted.
// seal throws std::invalid_argument on an empty nonce; open answers empty.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plain,
                      QByteArrayView aad = {});
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                                     QByteArrayView aad = {});

// AES-GCM under one key that is set up once, for many messages with their
// own nonces, writing into the caller's buffer (no allocation per message).
// One object serves one thread at a time.
class AesGcm {
 public:
  // A 16, 24 or 32-byte key, else std::invalid_argument.
  explicit AesGcm(QByteArrayView key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Writes ciphertext | tag, plain.size() + kTagSize bytes, at out (which may
  // be plain.data()). Throws std::invalid_argument on an empty nonce.
  void seal(QByteArrayView nonce, QByteArrayView plain, QByteArrayView aad, uint8_t* out);
  // Writes the sealed.size() - kTagSize plaintext bytes at out (which may be
  // sealed.data()). False, with those bytes wiped, when the tag does not
  // match, the nonce is empty or sealed is shorter than a tag.
  bool open(QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad, uint8_t* out);
  // Replaces the key with another of the same size (else
  // std::invalid_argument), keeping the contexts already set up.
  void setKey(QByteArrayView key);

 private:
  struct Context;
  std::unique_ptr<Context> _seal;
  std::unique_ptr<Context> _open;
  QByteArray _key;
};

// ChaCha20-Poly1305, IETF form. The nonce must be 12 bytes: seal throws
// std::invalid_argument otherwise, open answers empty.
QByteArray chachaPolySeal(const Key32& key, QByteArrayView nonce, QByteArrayView plain,
                          QByteArrayView aad = {});
std::optional<QByteArray> chachaPolyOpen(const Key32& key, QByteArrayView nonce, QByteArrayView sealed,
                                         QByteArrayView aad = {});

// Raw ChaCha20 (IETF: 32-bit block counter, 12-byte nonce): data XOR the key
// stream from block `counter`. Throws std::invalid_argument on another nonce
// size or when the counter would wrap.
QByteArray chacha20(const Key32& key, QByteArrayView nonce, QByteArrayView data, uint32_t counter = 0);

// ---- X25519

// The private key is the seed with the RFC 7748 clamping applied (so it is a
// valid scalar as stored); the public key is that scalar times the base point.
class X25519KeyPair {
 public:
  static X25519KeyPair fromSeed(const Key32& seed);
  const Key32& secretKey() const { return _secret; }
  const Key32& publicKey() const { return _public; }

 private:
  X25519KeyPair() = default;
  Key32 _secret{};
  Key32 _public{};
};

// The shared secret, or empty when it comes out all zero (a low-order peer key).
std::optional<Key32> x25519(const Key32& secretKey, const Key32& peerPublicKey);

// ---- Ed25519

// Made only from a seed, so the public key always belongs to the secret.
class Ed25519KeyPair {
 public:
  static Ed25519KeyPair fromSeed(const Key32& seed);
  Key32 seed() const;
  const Key32& publicKey() const { return _public; }
  // A 64-byte signature.
  QByteArray sign(QByteArrayView message) const;

 private:
  Ed25519KeyPair() = default;
  std::array<uint8_t, 64> _secret{};  // seed | public key, as libsodium keeps it
  Key32 _public{};
};

// False for a bad signature, a signature that is not 64 bytes or a key that
// is not 32 bytes.
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// ---- ECDSA P-256 with SHA-256

// publicKey: a 65-byte uncompressed point (0x04 | X | Y) or a DER
// SubjectPublicKeyInfo of a P-256 key. signature: DER (strict, as OpenSSL
// requires) or raw r | s of 32 bytes each. A 64-byte signature is read as
// r | s first and, failing that, as DER. Any error answers false.
bool ecdsaP256Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// ---- password hashing

// An Argon2id verifier of the secret (libsodium's crypto_pwhash_str with the
// interactive limits and a fresh salt): "$argon2id$v=19$m=…". Throws
// std::runtime_error when the memory cannot be had.
QString argon2idVerifier(QByteArrayView secret);
// Whether the secret matches an Argon2id verifier; false for anything that
// is not one.
bool argon2idVerify(QStringView verifier, QByteArrayView secret);
// True when verifier has the "$argon2id$" form.
bool isArgon2idVerifier(QStringView verifier);

// Compares in time that depends only on the length.
bool constantTimeEqual(QByteArrayView a, QByteArrayView b);

// ---- random bytes

// Fills out with size secure random bytes (libsodium unless replaced).
using RandomSource = std::function<void(uint8_t* out, size_t size)>;
// For tests: route random bytes through source; nullptr restores libsodium.
void setRandomSource(RandomSource source);
void randomFill(uint8_t* out, size_t size);
QByteArray randomBytes(qsizetype size);
Key32 randomKey();

// ---- memory

// Overwrites size bytes at data with zeros, in a way the compiler keeps.
void wipe(void* data, size_t size);

// ---- Base64 and hex

enum class Base64Alphabet { Standard, Url };  // "+/" or "-_"
enum class Base64Fill { With, Without };      // "=" at the end, or none

QByteArray toBase64(QByteArrayView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                    Base64Fill fill = Base64Fill::With);
// Strict: only the chosen alphabet; with fill, the length is a multiple of 4
// with exactly the needed "="; without fill, no "=" at all; no whitespace;
// the unused low bits of the last character must be zero.
std::optional<QByteArray> fromBase64(QByteArrayView text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                     Base64Fill fill = Base64Fill::With);
std::optional<QByteArray> fromBase64(QStringView text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                     Base64Fill fill = Base64Fill::With);

// Lower-case hex.
QByteArray toHex(QByteArrayView data);
// Even length, digits 0-9, a-f, A-F only; anything else answers empty.
std::optional<QByteArray> fromHex(QByteArrayView text);
std::optional<QByteArray> fromHex(QStringView text);

}  // namespace lk::crypto
