// Known-answer vectors from the published standards, plus refusal of bad input.

#include <gtest/gtest.h>

#include "base/crypto.h"

#include <QString>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace lk;
using namespace lk::crypto;

namespace {

// Turns a hex fixture into bytes. A typo in one throws logic_error and ends the test, where an
// empty result could pass for a real input.
QByteArray h(const char* hex) {
  const auto bytes = fromHex(QByteArrayView(hex));
  if (!bytes) throw std::logic_error(std::string("bad hex fixture: ") + hex);
  return *bytes;
}

Key32 k32(const char* hex) {
  return toKey32(h(hex)).value();
}

// The character comes first here and the count second, the reverse of the QByteArray constructor.
QByteArray repeat(char c, int n) {
  return QByteArray(n, c);
}

// The end is left out: range(0xf0, 0xfa) gives the ten bytes f0 to f9. Both bounds are int so that
// 0x100 can stand as the end and include ff, which a char couldn't hold.
QByteArray range(int from, int to) {
  QByteArray out;
  for (int i = from; i < to; ++i)
    out.append(char(i));
  return out;
}

// Results are compared as hex std::string so that a mismatch prints readable text in the gtest
// message.
std::string hex(QByteArrayView b) {
  return toHex(b).toStdString();
}
std::string hex(const Key32& k) {
  return hex(toByteArray(k));
}

// 114 bytes, so ChaCha20 uses one full 64-byte block and 50 bytes of a second.
const QByteArray kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
    "would be "
    "it.";

// Variants of a sealed message that an AEAD open must refuse.
struct Tamper {
  const char* name;
  // Edits its arguments in place, so it must be given copies. The nonce and the sealed bytes must
  // not be empty, since some entries index into them.
  std::function<void(QByteArray& nonce, QByteArray& sealed, QByteArray& aad)> apply;
};

// Built once, on first use. The entries also work for an empty message: sealed is then just the
// tag, and the ciphertext flip changes the tag's first byte instead.
const std::vector<Tamper>& tampers() {
  static const std::vector<Tamper> list = {
      {"flipped tag byte", [](auto&, auto& s, auto&) { s[s.size() - 1] = char(s[s.size() - 1] ^ 0x01); }},
      {"flipped ciphertext byte", [](auto&, auto& s, auto&) { s[0] = char(s[0] ^ 0x80); }},
      {"other aad",
       [](auto&, auto&, auto& a) {
         // With no associated data there is no byte to flip, so one is added; either way the data
         // differs from what was sealed.
         if (a.isEmpty()) {
           a = "x";
         } else {
           a[0] = char(a[0] ^ 1);
         }
       }},
      {"other nonce", [](auto& n, auto&, auto&) { n[0] = char(n[0] ^ 1); }},
      {"last byte dropped", [](auto&, auto& s, auto&) { s.chop(1); }},
      {"byte appended", [](auto&, auto& s, auto&) { s.append('\0'); }},
      {"shorter than a tag", [](auto&, auto& s, auto&) { s.truncate(kTagSize - 1); }},
      {"first byte dropped", [](auto&, auto& s, auto&) { s.remove(0, 1); }},
      {"empty", [](auto&, auto& s, auto&) { s.clear(); }},
  };
  return list;
}

using OpenFn =
    std::function<std::optional<QByteArray>(QByteArrayView nonce, QByteArrayView sealed, QByteArrayView aad)>;

void expectTampersRefused(const OpenFn& open, const QByteArray& nonce, const QByteArray& sealed,
                          const QByteArray& aad) {
  for (const auto& t : tampers()) {
    // Each entry starts from fresh copies, so one change never carries into the next.
    QByteArray n = nonce, s = sealed, a = aad;
    t.apply(n, s, a);
    EXPECT_FALSE(open(n, s, a).has_value()) << t.name;
  }
}

}  // namespace

// ---- SHA-256, HMAC (RFC 4231), HKDF (RFC 5869)

TEST(Crypto, Sha256KnownAnswers) {
  // The 56-byte input needs a second block: with the one marker byte and the 8-byte length of the
  // padding it takes 65 bytes, one more than a block holds.
  const struct {
    QByteArray in;
    const char* out;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(sha256(c.in)), c.out) << c.in.constData();
}

TEST(Crypto, HmacSha256Rfc4231) {
  const struct {
    // Cases 6 and 7 use 131-byte keys, longer than the 64-byte block, which HMAC hashes first. In
    // case 4, range(1, 26) is the 25 bytes 01 to 19 hex.
    int tc;
    QByteArray key, data;
    const char* mac;  // test case 5 publishes only the first 16 bytes
  } cases[] = {
      {1, repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeat(char(0xaa), 20), repeat(char(0xdd), 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, range(1, 26), repeat(char(0xcd), 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {6, repeat(char(0xaa), 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeat(char(0xaa), 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const QByteArray mac = hmacSha256(c.key, c.data);
    // The full length is checked apart from the bytes, because a shortened expected value would
    // not notice a wrong size.
    ASSERT_EQ(mac.size(), kSha256Size);
    // Two hex digits make a byte, so the length of the expected text sets how much is compared: 32
    // digits in case 5 give 16 bytes, 64 in the others give all 32.
    EXPECT_EQ(hex(mac.left(qsizetype(strlen(c.mac) / 2))), c.mac) << "test case " << c.tc;
  }
  // An empty key is the all-zero block key.
  EXPECT_EQ(hmacSha256("", "x"), hmacSha256(QByteArray(64, '\0'), "x"));
}

TEST(Crypto, HkdfSha256Rfc5869) {
  const struct {
    int tc;
    QByteArray ikm, salt, info;
    // 82 bytes take two full 32-byte blocks and 18 bytes of a third; 42 take one block and 10
    // bytes of the next.
    int length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {1, repeat(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {2, range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {3, repeat(0x0b, 22), "", "", 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Mind the order: hkdfExtract takes the salt first, hkdfSha256 the key material. Swapped
    // arguments would still compile, as both are byte arrays.
    EXPECT_EQ(hex(hkdfExtract(c.salt, c.ikm)), c.prk) << "test case " << c.tc;
    EXPECT_EQ(hex(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm) << "test case " << c.tc;
  }
}

TEST(Crypto, HkdfLengthLimits) {
  const QByteArray prk(32, 'p');
  // RFC 5869 counts blocks in a single byte, which ends the output at 255 blocks of 32 bytes, 8160
  // in all.
  EXPECT_EQ(hkdfExpand(prk, "i", kHkdfMaxLength).size(), kHkdfMaxLength);
  // Byte 33 opens a second block; the first must stay as it is, since the length asked for isn't
  // part of the hashed input.
  EXPECT_EQ(hkdfExpand(prk, "i", 33).left(32), hkdfExpand(prk, "i", 32));
  EXPECT_THROW(hkdfExpand(prk, "i", 0), std::invalid_argument);
  EXPECT_THROW(hkdfExpand(prk, "i", kHkdfMaxLength + 1), std::invalid_argument);
}

// ---- BLAKE2b

TEST(Crypto, Blake2bKeyedReferenceAndShortOutputs) {
  const QByteArray katKey = range(0, 64);
  const struct {
    QByteArray key, data;
    int size;
    const char* out;
  } cases[] = {
      // blake2b-kat.txt (keyed, 64-byte output)
      {katKey, "", 64,
       "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786b5e996e8f0f4eb981fc214b005f42d2ff4233"
       "499391653d"
       "f7aefcbc13fc51568"},
      {katKey, h("00"), 64,
       "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4187b0bc9fe30492b16b0d0bc4ef9b0f34c700"
       "3fac09a5ef"
       "1532e69430234cebd"},
      {katKey, range(0, 255), 64,
       "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e92484be1c1e73ba10906d5d1853db6a4106e0a7bf"
       "9800d373d6"
       "dee2d46d62ef2a461"},
      // shorter outputs set the digest length in the parameter block: not truncations
      {katKey, range(0, 255), 8, "82c952725243473d"},
      {katKey, range(0, 255), 16, "5a867fe7ef93d24a0509b446ce554530"},
      {katKey, range(0, 255), 32, "fe7b76a61787c089141f9e10fca1e5092488d89c62ea793fb2c5b1f849b4f2cb"},
      {"TALV pack secret 0123456789abcde", "TALV v1 content", 8, "adbf9ee9f0886eb7"},
      {"TALV pack secret 0123456789abcde", "TALV v1 content", 16, "2835a742e9884ffa60dfbb8949029bb2"},
      {"TALV pack secret 0123456789abcde", "TALV v1 content", 32,
       "d0210343cd1f6fd1db2c6a846d4d5678c125036954ff17e85bb7771e5818805f"},
      {"k", "", 8, "2111189c0e723b49"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(blake2bMac(c.key, c.data, c.size)), c.out) << c.size << "-byte output, key " << hex(c.key);
  }
}

TEST(Crypto, Blake2bUnkeyed) {
  // RFC 7693 appendix A, then 32-byte outputs.
  EXPECT_EQ(hex(blake2b("abc", 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf"
            "1925ab92386edd4009923");
  EXPECT_EQ(hex(blake2b("abc")), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(hex(blake2b("")), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

TEST(Crypto, Blake2bRefusesBadParameters) {
  // In BLAKE2b a key length of zero means no key, so a MAC with an empty key would be no more than
  // a plain hash.
  EXPECT_THROW(blake2bMac("", "x", 32), std::invalid_argument);
  EXPECT_THROW(blake2bMac(QByteArray(65, 'k'), "x", 32), std::invalid_argument);
  EXPECT_THROW(blake2bMac("k", "x", 0), std::invalid_argument);
  EXPECT_THROW(blake2bMac("k", "x", 65), std::invalid_argument);
  // The unkeyed call refuses the 8-byte size that blake2bMac accepts above, so the two don't share
  // a lower limit.
  EXPECT_THROW(blake2b("x", 8), std::invalid_argument);
  EXPECT_THROW(blake2b("x", 65), std::invalid_argument);
}

// ---- AES-GCM (McGrew & Viega test cases)

TEST(Crypto, AesGcmPublishedVectors) {
  // The 24- and 32-byte keys below are made from this one, as k + k.left(8) and k + k.
  const QByteArray k = h("feffe9928665731c6d6a8f9467308308");
  const QByteArray p =
      h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5aa0de"
        "657ba637b391aafd255");
  // 60 bytes are three full AES blocks and 12 bytes, so the last block is partial; p itself is
  // exactly four blocks.
  const QByteArray p60 = p.left(60);
  const QByteArray a = h("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const QByteArray iv = h("cafebabefacedbaddecaf888");
  const struct {
    int tc;
    QByteArray key, nonce, plain, aad;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {1, QByteArray(16, 0), QByteArray(12, 0), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {2, QByteArray(16, 0), QByteArray(12, 0), QByteArray(16, 0), "", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {3, k, iv, p, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30"
       "b396a0aa"
       "c973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {4, k, iv, p60, a,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30"
       "b396a0aa"
       "c973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      // an 8-byte nonce
      {5, k, h("cafebabefacedbad"), p60, a,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b"
       "5e1ebac0"
       "f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {8, QByteArray(24, 0), QByteArray(12, 0), QByteArray(16, 0), "", "98e7247c07f0fe411c267e4384b0f600",
       "2ff58d80033927ab8ef4d4587514f0fb"},
      {9, k + k.left(8), iv, p, "",
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e24"
       "48b2fe32"
       "4d9ccda2710acade256",
       "9924a7c8587336bfb118024db8674a14"},
      {10, k + k.left(8), iv, p60, a,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e24"
       "48b2fe32"
       "4d9ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {14, QByteArray(32, 0), QByteArray(12, 0), QByteArray(16, 0), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k + k, iv, p, "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba7"
       "a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k + k, iv, p60, a,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba7"
       "a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const QByteArray sealed = aesGcmSeal(c.key, c.nonce, c.plain, c.aad);
    // Sealed output is the ciphertext with the 16-byte tag right behind it; the nonce is not
    // included.
    EXPECT_EQ(hex(sealed), std::string(c.cipher) + c.tag) << "test case " << c.tc;
    EXPECT_EQ(aesGcmOpen(c.key, c.nonce, sealed, c.aad), c.plain) << "test case " << c.tc;
    const QByteArray key = c.key;
    // Case 1 has neither plaintext nor associated data, so there the tampering falls on a bare
    // tag, the nonce and an aad that gains a byte.
    expectTampersRefused([&](auto n, auto s, auto ad) { return aesGcmOpen(key, n, s, ad); }, c.nonce, sealed,
                         c.aad);
  }
}

TEST(Crypto, AesGcmRefusesWrongKeyLengthAndEmptyNonce) {
  const QByteArray nonce(12, 'n');
  const QByteArray sealed = aesGcmSeal(QByteArray(32, 'k'), nonce, "hello");
  // Lengths next to 16, 24 and 32, which AES accepts, along with 0, 1 and 64.
  for (int len : {0, 1, 15, 17, 23, 31, 33, 64}) {
    const QByteArray key(len, 'k');
    EXPECT_THROW(aesGcmSeal(key, nonce, "hello"), std::invalid_argument) << len;
    // A wrong key length throws when opening too, unlike an empty nonce or a changed message,
    // which give an empty optional.
    EXPECT_THROW(aesGcmOpen(key, nonce, sealed), std::invalid_argument) << len;
  }
  EXPECT_THROW(aesGcmSeal(QByteArray(32, 'k'), "", "hello"), std::invalid_argument);
  EXPECT_FALSE(aesGcmOpen(QByteArray(32, 'k'), "", sealed));
  // A key of another accepted length does not open it either.
  EXPECT_FALSE(aesGcmOpen(QByteArray(16, 'k'), nonce, sealed));
}

// ---- ChaCha20 and ChaCha20-Poly1305 (RFC 8439)

TEST(Crypto, ChaCha20Rfc8439) {
  const Key32 key = toKey32(range(0, 32)).value();
  const struct {
    const char* what;
    Key32 key;
    QByteArray nonce;
    // Number of the first 64-byte block. Example 2.4.2 starts at 1, and its 114 bytes use blocks 1
    // and 2.
    uint32_t counter;
    // Input of zeros makes the output the bare keystream, which is how the block function can be
    // checked through the cipher call.
    QByteArray in;
    const char* out;
  } cases[] = {
      {"2.3.2 block function", key, h("000000090000004a00000000"), 1, QByteArray(64, 0),
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129"
       "cd1de164"
       "eb9cbd083e8a2503c4e"},
      {"2.4.2 encryption", key, h("000000000000004a00000000"), 1, kSunscreen,
       "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d"
       "624e6515"
       "2ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b4"
       "0b8eedf27"
       "85e42874d"},
      {"A.1 #1, counter 0", Key32{}, QByteArray(12, 0), 0, QByteArray(64, 0),
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b"
       "8f41518a"
       "11cc387b669b2ee6586"},
  };
  for (const auto& c : cases) {
    const QByteArray out = chacha20(c.key, c.nonce, c.in, c.counter);
    EXPECT_EQ(hex(out), c.out) << c.what;
    // The cipher XORs with the keystream, so the same call with the same counter restores the
    // input.
    EXPECT_EQ(chacha20(c.key, c.nonce, out, c.counter), c.in) << c.what;
  }
}

TEST(Crypto, ChaCha20RefusesBadNonceAndCounterWrap) {
  const Key32 key{};
  EXPECT_THROW(chacha20(key, QByteArray(8, 0), "x"), std::invalid_argument);
  EXPECT_THROW(chacha20(key, QByteArray(16, 0), "x"), std::invalid_argument);
  // The last block of the counter space is usable; one more byte would wrap.
  EXPECT_EQ(chacha20(key, QByteArray(12, 0), QByteArray(64, 0), 0xffffffffu).size(), 64);
  EXPECT_THROW(chacha20(key, QByteArray(12, 0), QByteArray(65, 0), 0xffffffffu), std::invalid_argument);
}

TEST(Crypto, ChaChaPolyRfc8439Aead) {
  const Key32 key = toKey32(range(0x80, 0xa0)).value();
  const QByteArray nonce = h("070000004041424344454647");
  const QByteArray aad = h("50515253c0c1c2c3c4c5c6c7");
  // The result is 130 bytes: 114 of ciphertext and then the 16-byte tag, the last piece of the
  // expected hex.
  const QByteArray sealed = chachaPolySeal(key, nonce, kSunscreen, aad);
  EXPECT_EQ(hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4"
            "b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(chachaPolyOpen(key, nonce, sealed, aad), kSunscreen);
  expectTampersRefused([&](auto n, auto s, auto a) { return chachaPolyOpen(key, n, s, a); }, nonce, sealed,
                       aad);

  Key32 otherKey = key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(chachaPolyOpen(otherKey, nonce, sealed, aad));
  // A nonce of the wrong length makes open return nothing but makes seal throw, the same split as
  // AES-GCM has for an empty nonce.
  EXPECT_FALSE(chachaPolyOpen(key, nonce.left(11), sealed, aad));
  EXPECT_THROW(chachaPolySeal(key, nonce.left(11), "x"), std::invalid_argument);
  // An empty message seals to just the tag, so it is still authenticated.
  EXPECT_EQ(chachaPolySeal(key, nonce, "").size(), kTagSize);
}

// ---- X25519 (RFC 7748)

TEST(Crypto, X25519Rfc7748Function) {
  const struct {
    // These scalars are not clamped, so x25519 must do it: the first byte a5 becomes a0 once its
    // low three bits are cleared.
    const char* scalar;
    // The second u ends in 93 hex, with the top bit set. RFC 7748 ignores that bit, so the byte
    // counts as 13; refusing the key or using the bit would miss the expected output.
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(x25519(k32(c.scalar), k32(c.u)).value()), c.out);

  // Iterated: k, u = X25519(k, u), k, starting from the base point.
  Key32 k{9}, u{9};
  // Key32 is little-endian here, so {9} is the number 9, the u of the base point.
  for (int i = 1; i <= 1000; ++i) {
    // Computed into next first, because u takes the old k before k is overwritten.
    const Key32 next = x25519(k, u).value();
    u = k;
    k = next;
    // The value after one round is checked as well as the one after 1000, so an error in the first
    // step shows apart from one that builds up.
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Crypto, X25519Rfc7748DiffieHellman) {
  const Key32 aliceSeed = k32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 bobSeed = k32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice = X25519KeyPair::fromSeed(aliceSeed);
  const auto bob = X25519KeyPair::fromSeed(bobSeed);
  EXPECT_EQ(hex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side joins its own secret with the other's public key, and both must reach the same
  // value.
  EXPECT_EQ(hex(x25519(alice.secretKey(), bob.publicKey()).value()), shared);
  EXPECT_EQ(hex(x25519(bob.secretKey(), alice.publicKey()).value()), shared);

  // The stored private key is the clamped seed.
  Key32 clamped = aliceSeed;
  // Clears the low three bits, 77 to 70 hex in the first byte. The next line clears the top bit
  // and sets the one below it, 2a to 6a in the last byte.
  clamped[0] &= 248;
  clamped[31] = uint8_t((clamped[31] & 127) | 64);
  EXPECT_EQ(alice.secretKey(), clamped);
}

TEST(Crypto, X25519RefusesLowOrderPeerKeys) {
  // The seed's value doesn't matter: clamping makes the secret a multiple of 8, which takes such
  // points to zero, and x25519 then returns an empty optional.
  const auto pair = X25519KeyPair::fromSeed(Key32{1, 2, 3});
  // u = 0 and u = 1 are of low order: the shared secret would be all zero.
  EXPECT_FALSE(x25519(pair.secretKey(), Key32{}));
  EXPECT_FALSE(x25519(pair.secretKey(), Key32{1}));
}

// ---- Ed25519 (RFC 8032)

TEST(Crypto, Ed25519Rfc8032) {
  const struct {
    int test;
    const char* seed;
    const char* pub;
    QByteArray message;
    const char* sig;
  } cases[] = {
      {1, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe"
       "24655141438e7a100b"},
      {2, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", h("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302a"
       "eeb00d291612bb0c00"},
      {3, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", h("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto pair = Ed25519KeyPair::fromSeed(k32(c.seed));
    EXPECT_EQ(hex(pair.publicKey()), c.pub) << "test " << c.test;
    // The seed comes back as it went in, whereas X25519KeyPair gives out the clamped form.
    EXPECT_EQ(hex(pair.seed()), c.seed) << "test " << c.test;
    const QByteArray sig = pair.sign(c.message);
    // Ed25519 signing uses no random input, so the signature can be compared byte for byte.
    EXPECT_EQ(hex(sig), c.sig) << "test " << c.test;
    // ed25519Verify is given byte arrays, not a Key32, so wrong lengths can reach it; the checks
    // below expect false for a 31-byte key and a 63-byte signature.
    const QByteArray pub = toByteArray(pair.publicKey());
    EXPECT_TRUE(ed25519Verify(pub, c.message, sig)) << "test " << c.test;

    QByteArray badSig = sig;
    // Byte 10 lies in the first half of the signature, the R point; S is the second half.
    badSig[10] = char(badSig[10] ^ 0x04);
    QByteArray badPub = pub;
    badPub[0] = char(badPub[0] ^ 0x01);
    EXPECT_FALSE(ed25519Verify(pub, c.message + "x", sig)) << "test " << c.test;
    EXPECT_FALSE(ed25519Verify(pub, c.message, badSig)) << "test " << c.test;
    EXPECT_FALSE(ed25519Verify(badPub, c.message, sig)) << "test " << c.test;
    EXPECT_FALSE(ed25519Verify(pub, c.message, sig.left(63))) << "test " << c.test;
    // A trailing byte must be refused, not ignored, or one signature would have many accepted
    // forms.
    EXPECT_FALSE(ed25519Verify(pub, c.message, sig + '\0')) << "test " << c.test;
    EXPECT_FALSE(ed25519Verify(pub.left(31), c.message, sig)) << "test " << c.test;
    EXPECT_FALSE(ed25519Verify("", c.message, "")) << "test " << c.test;
  }
}

// ---- ECDSA P-256 (RFC 6979 A.2.5 key and its deterministic signature over "sample")

TEST(Crypto, EcdsaP256Verify) {
  // Uncompressed form: a 04 prefix byte, then 32 bytes each of x and y, 65 in total.
  const QByteArray point =
      h("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2"
        "f1b20c2d7e9"
        "f5177a3c294d4462299");
  // The 27-byte header already ends in the 04 prefix, so the point is added without its own.
  const QByteArray spki = h("3059301306072a8648ce3d020106082a8648ce3d03010703420004") + point.mid(1);
  const QByteArray raw =
      h("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e9"
        "00dbb9aff40"
        "64dc4ab2f843acda8");
  // DER integers are signed. r starts with ef and s with f7, so each needs a 00 in front, making
  // 33 bytes (21 hex). The sequence holds 2 * (2 + 33) = 70 bytes, or 46 hex.
  const QByteArray der = h("3046022100") + raw.left(32) + h("022100") + raw.mid(32);
  const QByteArray message = "sample";

  // Either key form goes with either signature form, four pairs in all, without the caller saying
  // which is which.
  for (const auto& key : {point, spki}) {
    for (const auto& sig : {raw, der}) {
      EXPECT_TRUE(ecdsaP256Verify(key, message, sig)) << hex(key) << " / " << hex(sig);
    }
  }

  auto flip = [](QByteArray b, qsizetype i) {
    b[i] = char(b[i] ^ 0x01);
    return b;
  };
  const QByteArray p384Spki =
      h("3076301006072a8648ce3d020106052b81040022036200049862cd4f4cdcef7ffa110c131c9d628bd71f2d1e60233f5f92cd"
        "29d73ba7579"
        "6aec54e737ee80d93f59c2035be8d09caa261cca411a7c745dfd546a48ddd05972ce297f73380a70dcf7aeda4bf7a2008768"
        "16780e279b5"
        "39f5e326415aa498bf");
  const QByteArray ed25519Spki =
      h("302a300506032b65700321003b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
  const struct {
    // Positions follow the layouts above: in raw, 5 falls in r and 40 in s; in der, 1 is the
    // sequence length, which goes from 46 to 47 hex; in point, 64 is the last byte of y.
    const char* what;
    QByteArray key, message, sig;
  } refused[] = {
      {"other message", point, "samplf", raw},
      {"flipped byte in r", point, message, flip(raw, 5)},
      {"flipped byte in s", point, message, flip(raw, 40)},
      {"flipped byte in DER s", point, message, flip(der, der.size() - 1)},
      {"flipped point byte (off the curve)", flip(point, 64), message, raw},
      {"flipped SPKI byte", flip(spki, spki.size() - 1), message, der},
      {"point with the wrong prefix", QByteArray("\x05") + point.mid(1), message, raw},
      {"compressed point", QByteArray("\x02") + point.mid(1, 32), message, raw},
      {"point cut short", point.left(64), message, raw},
      {"P-384 key", p384Spki, message, der},
      {"Ed25519 key", ed25519Spki, message, der},
      {"SPKI with a byte appended", spki + '\0', message, der},
      {"empty key", "", message, raw},
      {"DER cut short", point, message, der.left(der.size() - 1)},
      {"DER with a byte appended", point, message, der + '\0'},
      {"DER with a wrong sequence length", point, message, flip(der, 1)},
      {"r | s cut short", point, message, raw.left(63)},
      {"zero r and s", point, message, QByteArray(64, 0)},
      {"empty signature", point, message, ""},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(ecdsaP256Verify(r.key, r.message, r.sig)) << r.what;
}

// ---- random bytes

TEST(Crypto, RandomSourceCanBeReplacedAndRestored) {
  int calls = 0;
  // The source is process-wide and this lambda refers to a local, so it has to be replaced again
  // before the test returns.
  setRandomSource([&](uint8_t* out, size_t size) {
    ++calls;
    for (size_t i = 0; i < size; ++i)
      out[i] = uint8_t(i);
  });
  EXPECT_EQ(randomBytes(4), h("00010203"));
  // Each call fills from 0 up, so bytes 0 to 31 show that randomKey asked for its 32 bytes in one
  // go.
  EXPECT_EQ(toByteArray(randomKey()), range(0, 32));
  EXPECT_EQ(calls, 2);

  // Null brings back the built-in source; calls staying at 2 shows that the lambda is no longer
  // used.
  setRandomSource(nullptr);
  const QByteArray a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32);
  EXPECT_NE(a, b);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(randomBytes(0).isEmpty());
  EXPECT_THROW(randomBytes(-1), std::invalid_argument);
}

// ---- Base64 and hex

TEST(Crypto, Base64EncodesEveryVariant) {
  const struct {
    QByteArray data;
    // In the last two rows, fbff splits into 62, 63 and 60, giving "+/8" or "-_8", and all four
    // groups of fbefbe are 62.
    const char *standard, *standardBare, *url, *urlBare;
  } cases[] = {
      // RFC 4648 section 10
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // the two alphabets differ in 62 and 63
      {h("fbff"), "+/8=", "+/8", "-_8=", "-_8"},
      {h("fbefbe"), "++++", "++++", "----", "----"},
  };
  using A = Base64Alphabet;
  using F = Base64Fill;
  for (const auto& c : cases) {
    const std::pair<std::pair<A, F>, const char*> variants[] = {
        {{A::Standard, F::With}, c.standard},
        {{A::Standard, F::Without}, c.standardBare},
        {{A::Url, F::With}, c.url},
        {{A::Url, F::Without}, c.urlBare},
    };
    for (const auto& [v, text] : variants) {
      EXPECT_EQ(toBase64(c.data, v.first, v.second), text);
      EXPECT_EQ(fromBase64(QByteArrayView(text), v.first, v.second), c.data) << text;
      EXPECT_EQ(fromBase64(QString::fromLatin1(text), v.first, v.second), c.data) << text;
    }
  }
  for (int n = 0; n < 40; ++n) {
    // Repeatable data: the 32-byte digest doubled to 64 covers lengths up to 39, and n runs
    // through each remainder of 3, which decides the fill.
    const QByteArray data = sha256(QByteArray::number(n)).repeated(2).left(n);
    for (A a : {A::Standard, A::Url}) {
      for (F f : {F::With, F::Without})
        EXPECT_EQ(fromBase64(toBase64(data, a, f), a, f), data) << n;
    }
  }
}

TEST(Crypto, Base64RefusesMalformedText) {
  using A = Base64Alphabet;
  using F = Base64Fill;
  const struct {
    // Strict decoding refuses a second spelling of the same bytes. "Zg" stands for 25 and 32, and
    // the low four bits of 32 are zero. "Zh" ends in 33, whose low bit would be dropped to give
    // "f" again.
    const char* text;
    A alphabet;
    F fill;
    const char* why;
  } cases[] = {
      {"Zg", A::Standard, F::With, "fill missing"},
      {"Zg=", A::Standard, F::With, "fill short"},
      {"Zg===", A::Standard, F::With, "fill too long"},
      {"Zm9v=", A::Standard, F::With, "fill after a full group"},
      {"Zm9v====", A::Standard, F::With, "a group of fill only"},
      {"A===", A::Standard, F::With, "three fill characters"},
      {"====", A::Standard, F::With, "only fill"},
      {"Zg==Zg==", A::Standard, F::With, "fill inside"},
      {"Zm=v", A::Standard, F::With, "fill inside a group"},
      {"Zg==", A::Standard, F::Without, "fill where none is allowed"},
      {"Zm8=", A::Url, F::Without, "fill where none is allowed"},
      {"Z", A::Standard, F::Without, "one character left over"},
      {"Zm9vY", A::Url, F::Without, "one character left over"},
      {"Zh==", A::Standard, F::With, "non-zero bits after the last byte"},
      {"Zm9=", A::Standard, F::With, "non-zero bits after the last byte"},
      {"Zh", A::Url, F::Without, "non-zero bits after the last byte"},
      {"-_8=", A::Standard, F::With, "URL alphabet in standard text"},
      {"+/8=", A::Url, F::With, "standard alphabet in URL text"},
      {"+/8", A::Url, F::Without, "standard alphabet in URL text"},
      {" Zg==", A::Standard, F::With, "leading space"},
      {"Zm9v\n", A::Standard, F::Without, "line break"},
      {"Zm 9v", A::Standard, F::Without, "space inside"},
      {"Zm9*", A::Standard, F::With, "foreign character"},
      {"Zm9.", A::Url, F::Without, "foreign character"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fromBase64(QByteArrayView(c.text), c.alphabet, c.fill)) << c.text << ": " << c.why;
  }
  // Bytes outside ASCII, and their text form.
  EXPECT_FALSE(fromBase64(QByteArrayView("Zm9\xff")));
  // The explicit size 8 keeps the four NUL bytes in the view; a C string would end before them and
  // decode as "foo".
  EXPECT_FALSE(fromBase64(QByteArrayView("Zm9v\0\0\0\0", 8)));
  EXPECT_FALSE(fromBase64(QStringView(u"Zm9\u00e9")));
  // Its low byte is 56 hex, a "V", so cutting each character to eight bits would let it through.
  EXPECT_FALSE(fromBase64(QStringView(u"Zm9\uff56")));  // a full-width "v"
}

TEST(Crypto, HexIsStrict) {
  const struct {
    const char* text;
    // An empty text is valid and gives an empty array, which is why failure needs nullopt of its
    // own.
    std::optional<QByteArray> bytes;
  } cases[] = {
      {"", QByteArray()},
      {"00ff10", QByteArray("\x00\xff\x10", 3)},
      {"DEADbeef", QByteArray("\xde\xad\xbe\xef")},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"zz", std::nullopt},
      {" 00", std::nullopt},
      {"00 ", std::nullopt},
      {"0x00", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromHex(QByteArrayView(c.text)), c.bytes) << c.text;
    EXPECT_EQ(fromHex(QString::fromLatin1(c.text)), c.bytes) << c.text;
  }
  // A Unicode digit test would take it as 1, and its low byte, 61 hex, is an "a"; neither may
  // count.
  EXPECT_FALSE(fromHex(QStringView(u"0\u0661")));  // an Arabic-Indic digit one
  // b1 without its top bit is 31 hex, the digit 1, so masking to ASCII would accept it.
  EXPECT_FALSE(fromHex(QByteArrayView("0\xb1")));
  // Output is lowercase, though fromHex also reads capitals. The size is given because the data
  // starts with a NUL.
  EXPECT_EQ(toHex(QByteArray("\x00\xab\xff", 3)), "00abff");
}

TEST(Crypto, Key32FromBytes) {
  // Byte 31 of the input lands at index 31, so the order is kept and not reversed.
  EXPECT_EQ(toKey32(range(0, 32)).value()[31], 31);
  // No padding and no cutting: 31 and 33 bytes both give an empty optional.
  EXPECT_FALSE(toKey32(range(0, 31)));
  EXPECT_FALSE(toKey32(range(0, 33)));
  EXPECT_EQ(toByteArray(toKey32(range(0, 32)).value()), range(0, 32));
}
