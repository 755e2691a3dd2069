// App opens OpenSSL's libcrypto and libsodium on the first call that needs
// each. This program links App alone: the test support library links OpenSSL
// itself, so a test there would always find it loaded.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "base/crypto.h"

namespace {

bool loaded(const char* library) {
  return dlopen(library, RTLD_NOLOAD | RTLD_NOW) != nullptr;
}

constexpr char kLibcrypto[] = "libcrypto.so.3";
constexpr char kLibsodium[] = "libsodium.so.23";

TEST(CryptoFirstUse, EachLibraryLoadsOnTheFirstCallThatNeedsItAndAnswersRight) {
  ASSERT_FALSE(loaded(kLibcrypto)) << "mapped before any crypto call";
  ASSERT_FALSE(loaded(kLibsodium)) << "mapped before any crypto call";
  // RFC 4231's test case 2.
  EXPECT_EQ(lk::crypto::hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(loaded(kLibcrypto));
  // AES-128-GCM's known answer for a zero key, nonce and block; opening a forged
  // one wipes what it decrypted, which needs no libsodium either.
  const QByteArray key(16, '\0'), nonce(12, '\0'), plain(16, '\0');
  const QByteArray sealed = lk::crypto::aesGcmSeal(key, nonce, plain);
  EXPECT_EQ(sealed.toHex(), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(lk::crypto::aesGcmOpen(key, nonce, sealed), plain);
  QByteArray forged = sealed;
  forged[0] = char(forged[0] ^ 1);
  EXPECT_FALSE(lk::crypto::aesGcmOpen(key, nonce, forged));
  EXPECT_FALSE(loaded(kLibsodium)) << "opened by an OpenSSL call";
  // RFC 7748 section 6.1: Alice's public key.
  const auto alice = lk::crypto::X25519KeyPair::fromSeed(
      *lk::crypto::toKey32(QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  EXPECT_EQ(lk::crypto::toByteArray(alice.publicKey()).toHex(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_TRUE(loaded(kLibsodium));
  // BLAKE2b-256 of "abc", through the same library once it is open.
  EXPECT_EQ(lk::crypto::blake2b("abc").toHex(), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

}  // namespace
