// App opens OpenSSL's libcrypto on the first call that needs it. This program
// links App alone: the test support library links OpenSSL itself, so a test
// there would always find it loaded.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "base/crypto.h"

namespace {

bool libcryptoLoaded() {
  return dlopen("libcrypto.so.3", RTLD_NOLOAD | RTLD_NOW) != nullptr;
}

TEST(CryptoFirstUse, OpenSslLoadsOnTheFirstCallAndAnswersRight) {
  ASSERT_FALSE(libcryptoLoaded()) << "mapped before any crypto call";
  // RFC 4231's test case 2.
  EXPECT_EQ(lk::crypto::hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(libcryptoLoaded());
  // AES-128-GCM's known answer for a zero key, nonce and block.
  const QByteArray key(16, '\0'), nonce(12, '\0'), plain(16, '\0');
  const QByteArray sealed = lk::crypto::aesGcmSeal(key, nonce, plain);
  EXPECT_EQ(sealed.toHex(), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(lk::crypto::aesGcmOpen(key, nonce, sealed), plain);
}

}  // namespace
