// AesGcm, the reusable AES-GCM context: it must agree with the one-shot calls
// across many messages, work in place and wipe what fails to open.

#include <gtest/gtest.h>

#include "base/crypto.h"

#include <stdexcept>

using namespace lk::crypto;

TEST(AesGcmContext, AgreesWithOneShotAcrossMessagesAndNonceSizes) {
  for (const int keySize : {16, 24, 32}) {
    const QByteArray key = randomBytes(keySize);
    // One context serves all 28 messages of a key size, seven lengths by four nonces, so state
    // left over from one message would show in the next.
    AesGcm aes(key);
    for (const int size : {0, 1, 15, 16, 17, 4096, 65536 + 3}) {
      // 12 comes back after 8, so the context must also return to a nonce length it used before.
      for (const int nonceSize : {12, 8, 12, 16}) {
        const QByteArray nonce = randomBytes(nonceSize);
        const QByteArray plain = randomBytes(size);
        // Gives lengths 0, 1, 2 and 4 over these sizes: 65539 % 5 = 4.
        const QByteArray aad = randomBytes(size % 5);
        QByteArray out(size + kTagSize, Qt::Uninitialized);
        aes.seal(nonce, plain, aad, reinterpret_cast<uint8_t*>(out.data()));
        ASSERT_EQ(out, aesGcmSeal(key, nonce, plain, aad)) << keySize << " " << size << " " << nonceSize;

        QByteArray back(size, Qt::Uninitialized);
        ASSERT_TRUE(aes.open(nonce, out, aad, reinterpret_cast<uint8_t*>(back.data())));
        EXPECT_EQ(back, plain);
      }
    }
  }
}

TEST(AesGcmContext, InPlaceAndRefusals) {
  const QByteArray key = randomBytes(32);
  const QByteArray nonce = randomBytes(12);
  AesGcm aes(key);
  const QByteArray plain = "attack at dawn, bring the spare trowel";
  QByteArray buffer = plain + QByteArray(kTagSize, '\0');
  auto* at = reinterpret_cast<uint8_t*>(buffer.data());
  aes.seal(nonce, QByteArrayView(buffer).first(plain.size()), "ad", at);
  EXPECT_EQ(buffer, aesGcmSeal(key, nonce, plain, "ad"));
  // A deep copy is needed: at writes through a raw pointer, which bypasses the detach of a shared
  // QByteArray, so a plain copy would change when open decrypts buffer below.
  const QByteArray sealed(buffer.constData(), buffer.size());

  ASSERT_TRUE(aes.open(nonce, buffer, "ad", at));
  EXPECT_EQ(buffer.first(plain.size()), plain);

  // Filled with x so that a wipe to zero can be told from bytes never written.
  QByteArray out(plain.size(), 'x');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  EXPECT_FALSE(aes.open(nonce, sealed, "other", o));
  EXPECT_EQ(out, QByteArray(plain.size(), '\0')) << "unauthenticated bytes are wiped";
  QByteArray flipped = sealed;
  flipped[3] = char(flipped[3] ^ 1);
  EXPECT_FALSE(aes.open(nonce, flipped, "ad", o));
  EXPECT_FALSE(aes.open(QByteArray(), sealed, "ad", o));
  EXPECT_FALSE(aes.open(nonce, sealed.first(kTagSize - 1), "ad", o));
  // A failure leaves the context usable.
  ASSERT_TRUE(aes.open(nonce, sealed, "ad", o));
  EXPECT_EQ(out, plain);

  // An empty nonce throws when sealing, while open above just returns false for it.
  EXPECT_THROW(aes.seal(QByteArray(), plain, {}, o), std::invalid_argument);
  EXPECT_THROW(AesGcm(randomBytes(20)), std::invalid_argument);
}
