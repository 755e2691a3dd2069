// The TALV wire format: pack keys and the session values of fixed seeds
// (computed outside this code), session frames, over-air packets, message
// content, the assembler's rules and pack invitations.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "common/scoped_clock.h"
#include "radio/talv_labels.h"
#include "radio/talv_wire.h"

using namespace lk;
using namespace lk::test;

namespace {

// Characters that are not hexadecimal digits are skipped, so a typing error in an expected value
// shows up as a comparison that fails, not as an error here.
QByteArray hex(const char* text) {
  return QByteArray::fromHex(QByteArray(text));
}

// The result can be dereferenced because the array always has the 32 bytes a key needs.
crypto::Key32 filled(char byte) {
  return *crypto::toKey32(QByteArray(32, byte));
}

QByteArray bytesOf(const crypto::Key32& k) {
  return crypto::toByteArray(k);
}

// A 20-byte header: message number, sender, kind, part index and count.
QByteArray header(quint32 number, quint32 sender, int index, int count, char kind = 1) {
  // The fields nobody reads by name get the marks EE, 09 and DD, so a field taken from the wrong
  // place stands out. Kind, index and count sit at bytes 12, 14 and 15, which the tests below
  // change by position.
  QByteArray h = TalvWire::le32(number) + TalvWire::le32(sender) + QByteArray(4, '\xEE');
  h.append(kind);
  h.append('\x09');
  h.append(char(index));
  h.append(char(count));
  h.append(QByteArray(4, '\xDD'));
  return h;
}

// A one-part message from the zero pack, made with Python's BLAKE2b, ChaCha20 and
// ChaCha20-Poly1305: message 7 from node 0x01020304, plaintext 00 A7 B1.
const char* kZeroPackPacket =
    "10444444444444444460fa64e1880d97d3eb7eb16814681c0e8ce5395591ad226488f5ea6d49171f6962846cb7f49002677264a4"
    "8"
    "2f3519f6ae27b35c21b44f01839ded6";

}  // namespace

TEST(TalvWireTest, PackKeysOfFixedSecrets) {
  struct Case {
    QByteArray secret;
    const char* content;
    const char* outer;
    const char* mac;
    quint32 id;
  };
  // The bytes 1 to 32 all differ, so reading the secret in the wrong order would show. The secret
  // of zeros could not reveal that.
  QByteArray counting;
  for (int i = 1; i <= 32; ++i)
    counting.append(char(i));
  const Case cases[] = {
      {QByteArray(32, '\0'), "bb5413644151e26bebd60bc7c558f1432082b944200b02dc848d28c70a7c0c30",
       "7bc0a524f10bce7d9f93a3192b855355012dc3e1306e790570edd3c2fae4eace",
       "d1ad00be8b75f9f6a8fca8a7c7011f0c74892aa24a106c70ce553a08a3675c2c", 0x3B31DA4D},
      {counting, "f7910e1ff5d9d68ff0b9fe6bc25f5a46443325ba883563bde0b6691a3b6cee15",
       "a79bc2a49456d9d6003c7cd62645cda81279491420e95417bc5ff9af661cc858",
       "9a5675819ac2c0adb98ceec7d74cd0a1de03a3dcd34fb2bf60307c3ea69819a9", 0x0D68EE0C},
  };
  for (const Case& c : cases) {
    // One secret gives all four values: three separate keys and the short id that radios report
    // for a slot.
    const TalvPack p = TalvWire::pack(c.secret);
    EXPECT_EQ(bytesOf(p.contentKey), hex(c.content));
    EXPECT_EQ(bytesOf(p.outerKey), hex(c.outer));
    EXPECT_EQ(bytesOf(p.macKey), hex(c.mac));
    EXPECT_EQ(p.id, c.id);
  }
  // A secret of the wrong length throws, unlike pairKey, which returns nullopt. Callers must check
  // the length first, as invite does for text from outside.
  EXPECT_THROW(TalvWire::pack(QByteArray(31, '\0')), std::invalid_argument);
}

TEST(TalvWireTest, SessionValuesOfFixedSeeds) {
  const crypto::Key32 phone = filled('\x11');
  const crypto::Key32 radio = filled('\x22');
  // The public key comes from the private one, and the phone's id comes from the public key, so
  // the same stored secret always leads to the same id.
  const crypto::Key32 phonePublic = TalvWire::publicKey(phone);
  EXPECT_EQ(bytesOf(phonePublic), hex("7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13"));
  EXPECT_EQ(TalvWire::phoneId(phonePublic), hex("0c56bcb294e2bcf2"));
  const QByteArray radioPublic = bytesOf(TalvWire::publicKey(radio));
  EXPECT_EQ(radioPublic, hex("0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20"));
  // The phone's private key meets the radio's public key as raw bytes, just as they arrive in a
  // pairing answer. The result is optional because those bytes can be unusable.
  const std::optional<crypto::Key32> pair = TalvWire::pairKey(phone, radioPublic);
  ASSERT_TRUE(pair);
  EXPECT_EQ(bytesOf(*pair), hex("fcf4c79b5634043998e1fbf3842aedbc5e6ea1ba10b1dd0de290fcab826de2c0"));
  const QByteArray phoneNonce = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const QByteArray radioNonce = hex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  // The label is part of what is proved. With the same key and nonces the two sides still get
  // different proofs, so one side cannot answer by repeating the other's.
  EXPECT_EQ(TalvWire::proof(*pair, talv_labels::kDevice, phoneNonce, radioNonce),
            hex("c082a28be9aae958bbce34925cd2f409"));
  EXPECT_EQ(TalvWire::proof(*pair, talv_labels::kPhone, phoneNonce, radioNonce),
            hex("fe87416a21bd4e4bb524d3187d25e3c4"));
  // Both nonces go into the session key, so each session gets a new key although the pair key
  // stays the same.
  EXPECT_EQ(bytesOf(TalvWire::sessionKey(*pair, phoneNonce, radioNonce)),
            hex("7af4a17040b6112527241b4fa2bc19bb0a7f5bcef078b0201a6804b05fe5faf9"));
}

TEST(TalvWireTest, LowOrderRadioKeysGiveNoPairKey) {
  // Any valid private key would do: with such points the shared secret is all zeros whatever the
  // private key is.
  const crypto::Key32 phone = filled('\x11');
  // The identity and a point of order 8.
  EXPECT_FALSE(TalvWire::pairKey(phone, QByteArray(32, '\0')));
  EXPECT_FALSE(
      TalvWire::pairKey(phone, hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")));
  // A key of the wrong length is refused in the same way, so callers have a single failure to
  // handle.
  EXPECT_FALSE(TalvWire::pairKey(phone, QByteArray(31, '\x05')));
}

TEST(TalvWireTest, SealAndUnseal) {
  const crypto::Key32 k = filled('\x42');
  const QByteArray frame = TalvWire::seal(k, 1, "hi");
  // The head has five bytes, 10 and the counter with its low byte first, then comes the text at
  // its own length and a tag of 16.
  ASSERT_EQ(frame.size(), 5 + 2 + 16);
  EXPECT_EQ(frame.first(5), hex("1001000000"));
  // Opened with the plain cipher instead of unseal, which accepts only the radio's direction. The
  // nonce is 50 for the phone, seven zeros and the counter, and the head is the additional data.
  const auto opened =
      crypto::chachaPolyOpen(k, hex("500000000000000001000000"), frame.sliced(5), hex("1001000000"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "hi");

  // Frames from the radio use the direction byte 0x44.
  auto fromRadio = [&](quint32 counter, const QByteArray& msg) {
    const QByteArray head = QByteArray(1, '\x10') + TalvWire::le32(counter);
    // Twelve bytes: the direction, seven zeros and the counter. Since the direction is part of the
    // nonce, both sides can count from 0 under one key without ever using a nonce twice.
    const QByteArray nonce = QByteArray(1, '\x44') + QByteArray(7, '\0') + TalvWire::le32(counter);
    return head + crypto::chachaPolySeal(k, nonce, msg, head);
  };
  const auto back = TalvWire::unseal(k, fromRadio(0x01020304, "status"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->counter, 0x01020304u);
  EXPECT_EQ(back->msg, "status");

  const QByteArray empty = fromRadio(3, {});
  // 5 + 16 bytes is the shortest frame there is. An empty message is valid, and one byte less is
  // refused before any decryption could succeed.
  ASSERT_EQ(empty.size(), 21);
  const auto none = TalvWire::unseal(k, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->msg.isEmpty());
  EXPECT_FALSE(TalvWire::unseal(k, empty.first(20)));
  // Our own direction, a wrong key, a wrong first byte, a flipped bit.
  EXPECT_FALSE(TalvWire::unseal(k, TalvWire::seal(k, 3, "x")));
  EXPECT_FALSE(TalvWire::unseal(filled('\x43'), fromRadio(3, "x")));
  QByteArray wrongFirst = fromRadio(3, "x");
  wrongFirst[0] = '\x11';
  EXPECT_FALSE(TalvWire::unseal(k, wrongFirst));
  QByteArray flipped = fromRadio(3, "x");
  // Byte 2 belongs to the counter, which is sent in the clear. It goes into the nonce and the
  // additional data, so changing it makes the tag fail.
  flipped[2] = char(flipped[2] ^ 1);
  EXPECT_FALSE(TalvWire::unseal(k, flipped));
}

TEST(TalvWireTest, OpenAndTextOfAForeignPacket) {
  // The packet was made with other tools, so the test would also notice an error that this code
  // makes in both directions.
  const TalvPack p = TalvWire::pack(QByteArray(32, '\0'));
  const QByteArray packet = hex(kZeroPackPacket);
  const auto opened = TalvWire::open(p, packet);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header, header(7, 0x01020304, 0, 1));
  // Opening removes only the outer layer. The payload still holds its nonce of 12 bytes, the 3
  // bytes of text and the tag of 16.
  EXPECT_EQ(opened->payload.size(), 12 + 3 + 16);
  const auto plain = TalvWire::text(p, opened->header, opened->payload);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, hex("00a7b1"));

  // Byte 14 (the part index) does not count in the additional data; byte 12 does.
  QByteArray otherIndex = opened->header;
  // The index has to be left out because one tag covers the joined message, and its parts carry
  // different indexes. The header of any part can therefore serve to open the whole.
  otherIndex[14] = 5;
  EXPECT_TRUE(TalvWire::text(p, otherIndex, opened->payload));
  QByteArray otherKind = opened->header;
  otherKind[12] = 2;
  EXPECT_FALSE(TalvWire::text(p, otherKind, opened->payload));
  // 28 bytes are just a nonce and a tag with no text between them, so the length passes for an
  // empty message and the tag has to refuse it.
  EXPECT_FALSE(TalvWire::text(p, opened->header, QByteArray(28, '\x33')));
  EXPECT_FALSE(TalvWire::text(TalvWire::pack(QByteArray(32, '\x01')), opened->header, opened->payload));

  // Any one bit changed before the MAC, another pack's keys, a wrong first byte.
  for (qsizetype i = 0; i < packet.size() - 8; ++i) {
    // One bit is changed in each byte in turn. The loop stops eight bytes before the end, where
    // the MAC itself begins.
    QByteArray bad = packet;
    bad[i] = char(bad[i] ^ 0x20);
    EXPECT_FALSE(TalvWire::open(p, bad)) << i;
  }
  EXPECT_FALSE(TalvWire::open(TalvWire::pack(QByteArray(32, '\x01')), packet));
}

TEST(TalvWireTest, OpenChecksLengthAndFirstByte) {
  const TalvPack p = TalvWire::pack(QByteArray(32, '\x07'));
  // A packet with a good MAC of the given length.
  auto made = [&](qsizetype n, char first = '\x10') {
    // The MAC is computed over whatever first byte and length are asked for, so a refusal below
    // can only come from those two checks.
    QByteArray body(n - 8, '\x5A');
    body[0] = first;
    return body + crypto::blake2bMac(crypto::toByteArray(p.macKey), body, 8);
  };
  // 37 and 255 are the shortest and longest lengths accepted, and these two lie one outside. 255 −
  // 37 = 218 is the largest payload, the size of a full part in the assembler.
  EXPECT_FALSE(TalvWire::open(p, made(36)));
  EXPECT_FALSE(TalvWire::open(p, made(256)));
  EXPECT_FALSE(TalvWire::open(p, made(40, '\x11')));
  EXPECT_FALSE(TalvWire::open(p, QByteArray()));
  const auto shortest = TalvWire::open(p, made(37));
  ASSERT_TRUE(shortest);
  EXPECT_EQ(shortest->header.size(), 20);
  EXPECT_TRUE(shortest->payload.isEmpty());
  const auto longest = TalvWire::open(p, made(255));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->payload.size(), 218);

  // The assembler refuses the empty part.
  TalvAssembler a;
  // The header was decrypted from filler and means nothing, so index and count are set to a valid
  // 0 of 1. That leaves the empty payload as the only reason to refuse.
  QByteArray h = shortest->header;
  h[14] = 0;
  h[15] = 1;
  EXPECT_FALSE(a.add(h, shortest->payload));
}

TEST(TalvWireTest, AssemblerRules) {
  // The assembler dates its entries by the app clock, which must not move on its own here.
  ScopedClock clock;
  const QByteArray full(218, 'f');
  struct Case {
    const char* what;
    int index;
    int count;
    QByteArray part;
    bool whole;
  };
  // The count must be 1 to 8, the index below it, and every part but the last exactly 218 bytes. A
  // result of false does not tell a refused part from a stored one, which is why the size limit of
  // the last part gets its own test below.
  const Case cases[] = {
      {"count 0", 0, 0, "x", false},
      {"count 9", 8, 9, "x", false},
      {"index equal to the count", 3, 3, "x", false},
      {"a part that is not the last with 217 bytes", 0, 3, QByteArray(217, 'x'), false},
      {"an empty one-part message", 0, 1, {}, false},
      {"8 parts, last of 2 bytes", 7, 8, "ab", false},  // stored: other parts are missing
      {"8 parts, last of 3 bytes", 7, 8, "abc", false},
      {"one part", 0, 1, "whole", true},
  };
  for (const Case& c : cases) {
    // A new assembler for each case, so that no part of an earlier message with the same number
    // and sender is left over.
    TalvAssembler a;
    const auto out = a.add(header(1, 2, c.index, c.count), c.part);
    EXPECT_EQ(bool(out), c.whole) << c.what;
    if (c.whole) {
      EXPECT_EQ(out->content, c.part) << c.what;
      // A finished message leaves no entry behind.
      EXPECT_TRUE(a.entries().isEmpty()) << c.what;
    }
  }
  // The last part of eight: 2 bytes fit (7 × 218 + 2 = 1528), 3 do not.
  for (const auto& [last, whole] :
       {std::pair{QByteArray(2, 'z'), true}, std::pair{QByteArray(3, 'z'), false}}) {
    // Seven full parts hold 1526 bytes. Only the last part can show the limit on the whole
    // message, because it is the only one allowed to be shorter.
    TalvAssembler a;
    std::optional<TalvMessage> out;
    for (int i = 0; i < 7; ++i)
      EXPECT_FALSE(a.add(header(5, 6, i, 8), full));
    out = a.add(header(5, 6, 7, 8), last);
    EXPECT_EQ(bool(out), whole);
    if (out) {
      EXPECT_EQ(out->content.size(), 1528);
    }
  }
}

TEST(TalvWireTest, AssemblerJoinsInOrderKeepsFirstHeaderAndDropsOtherCounts) {
  ScopedClock clock;
  TalvAssembler a;
  const QByteArray p0(218, '0'), p1(218, '1'), p2("tail");
  // The last part comes first. Parts may arrive in any order and are joined by index.
  EXPECT_FALSE(a.add(header(9, 4, 2, 3), p2));
  // A part of the same message that claims another count is dropped; the entry stays.
  EXPECT_FALSE(a.add(header(9, 4, 0, 2), p0));
  EXPECT_EQ(a.entries().size(), 1);
  EXPECT_FALSE(a.add(header(9, 4, 0, 3), p0));
  // The same message number from another sender is another message.
  EXPECT_FALSE(a.add(header(9, 5, 1, 3), p1));
  // The missing middle part completes the message, although it was neither the first nor the last
  // to arrive.
  const auto out = a.add(header(9, 4, 1, 3), p1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content, p0 + p1 + p2);
  // The header kept is that of the part that came first, here the one with index 2. That does no
  // harm when the text is opened, as the index is not authenticated with it.
  EXPECT_EQ(out->header, header(9, 4, 2, 3));
  EXPECT_EQ(a.entries().size(), 1);
  // Entries are kept under sender and number in decimal, so only the unfinished message of sender
  // 5 remains.
  EXPECT_TRUE(a.entries().contains(QStringLiteral("5/9")));
}

TEST(TalvWireTest, AssemblerForgetsEntriesOlderThanFiveWholeMinutes) {
  ScopedClock clock;
  TalvAssembler a;
  const QByteArray full(218, 'p');
  EXPECT_FALSE(a.add(header(1, 1, 0, 2), full));
  // The age is counted in whole minutes: 5 minutes 59 seconds count as 5 and the entry stays.
  clock.advance(5 * 60'000 + 59'000);
  EXPECT_FALSE(a.add(header(2, 1, 0, 2), full));
  EXPECT_TRUE(a.entries().contains(QStringLiteral("1/1")));
  clock.advance(1'000);  // the first entry is now 6 minutes old
  // Adding a part of another message is enough to clear out the old entry. The second one is a
  // single second old and stays.
  EXPECT_FALSE(a.add(header(3, 1, 0, 2), full));
  EXPECT_FALSE(a.entries().contains(QStringLiteral("1/1")));
  EXPECT_TRUE(a.entries().contains(QStringLiteral("1/2")));
  // The lost message cannot complete from its last part alone.
  EXPECT_FALSE(a.add(header(1, 1, 1, 2), "end"));
}

TEST(TalvWireTest, Invitations) {
  // 43 letters of six bits hold 258 bits, which is 32 bytes and two spare bits: a secret of zeros
  // with no name.
  const QString zero = QStringLiteral("talv:1:") + QString(43, u'A');
  const QByteArray wolves = QByteArray(32, '\0') + "Wolves";
  const QString wolvesText =
      QStringLiteral("talv:1:") +
      QString::fromLatin1(crypto::toBase64(wolves, crypto::Base64Alphabet::Url, crypto::Base64Fill::Without));
  // Builds an invitation around any bytes, so the cases can choose lengths and padding that a
  // proper one would not have.
  auto encoded = [](const QByteArray& bytes, crypto::Base64Fill fill = crypto::Base64Fill::Without) {
    return QStringLiteral("talv:1:") +
           QString::fromLatin1(crypto::toBase64(bytes, crypto::Base64Alphabet::Url, fill));
  };
  struct Case {
    const char* what;
    QString text;
    std::optional<QString> name;  // none: refused
  };
  // The decoded bytes must number 32 to 64: the secret, then a name of up to 32 bytes that must be
  // valid UTF-8. Blanks are dropped at the ends but not inside, and padding is optional. 45
  // letters are 4 × 11 + 1, a length base64 cannot produce.
  const Case cases[] = {
      {"43 letters A", zero, QString()},
      {"with the closing =", zero + QLatin1Char('='), QString()},
      {"blanks and line breaks around", QStringLiteral("  \n") + zero + QStringLiteral(" \r\n\t"), QString()},
      {"a name", wolvesText, QStringLiteral("Wolves")},
      {"a name, padded", encoded(wolves, crypto::Base64Fill::With), QStringLiteral("Wolves")},
      {"64 bytes", encoded(QByteArray(32, '\x01') + QByteArray(32, 'n')), QString(32, u'n')},
      {"upper-case prefix", QStringLiteral("TALV:1:") + QString(43, u'A'), std::nullopt},
      {"another version", QStringLiteral("talv:2:") + QString(43, u'A'), std::nullopt},
      {"31 bytes", encoded(QByteArray(31, '\0')), std::nullopt},
      {"65 bytes", encoded(QByteArray(65, '\0')), std::nullopt},
      {"length 4k + 1", QStringLiteral("talv:1:") + QString(45, u'A'), std::nullopt},
      {"name FF FE", encoded(QByteArray(32, '\0') + "\xFF\xFE"), std::nullopt},
      {"standard alphabet", QStringLiteral("talv:1:") + QString(42, u'A') + QLatin1Char('+'), std::nullopt},
      {"blank inside", QStringLiteral("talv:1:AAAA AAAA") + QString(35, u'A'), std::nullopt},
      {"prefix only", QStringLiteral("talv:1:"), std::nullopt},
      {"empty", QString(), std::nullopt},
      {"a megabyte", QStringLiteral("talv:1:") + QString(1 << 20, u'A'), std::nullopt},
      {"not UTF-8 text of a QR code", QString::fromUtf8("talv:1:\xC3\x28") + QString(41, u'A'), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = TalvWire::invite(c.text);
    // An empty name is an accepted invitation, so this compares whether there is a result at all
    // before the name is looked at.
    ASSERT_EQ(bool(got), bool(c.name)) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name) << c.what;
    EXPECT_EQ(got->secret.size(), 32) << c.what;
  }
  // With or without a name, the secret is the same first 32 bytes.
  EXPECT_EQ(TalvWire::invite(zero)->secret, QByteArray(32, '\0'));
  EXPECT_EQ(TalvWire::invite(wolvesText)->secret, QByteArray(32, '\0'));
}

TEST(TalvWireTest, SameAndNumbers) {
  EXPECT_TRUE(TalvWire::same("abc", "abc"));
  EXPECT_FALSE(TalvWire::same("abc", "abd"));
  // A matching beginning is not enough; the lengths must agree as well.
  EXPECT_FALSE(TalvWire::same("abc", "ab"));
  EXPECT_TRUE(TalvWire::same({}, {}));
  EXPECT_EQ(TalvWire::u32(hex("0004030201"), 1), 0x01020304u);
  // 0 is also a possible value, so a caller that must tell the two apart has to check the length
  // itself.
  EXPECT_EQ(TalvWire::u32(hex("040302"), 0), 0u);  // not all there
  // Only the low 32 bits are written: the leading 1 is dropped and 0A0B0C0D goes out with its
  // lowest byte first.
  EXPECT_EQ(TalvWire::le32(0x1'0A0B0C0Dull), hex("0d0c0b0a"));
}
