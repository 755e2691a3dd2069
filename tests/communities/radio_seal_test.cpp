// Radio frames: bodies, sealing, slicing, opening, readers and acknowledgements,
// with damaged input of every kind.

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "base/crypto.h"
#include "common/test_support.h"
#include "communities/radio_seal.h"

using namespace lk;

namespace {

// The default of 32 bytes is the length of a whole key; other lengths give bodies, codec data and
// inputs of a wrong size.
QByteArray bytes(char c, qsizetype n = 32) {
  return QByteArray(n, c);
}
QByteArray id12() {
  return QByteArray::fromHex("0102030405060708090a0b0c");
}

// Each role has its own fill byte, so exchanging two of them changes what is derived and a
// mixed-up argument shows as a failed comparison.
struct Keys {
  QByteArray secret = bytes(0x11);
  QByteArray sender = bytes(0x22);
  QByteArray recipient = bytes(0x33);
};

// Puts the recipient before the sender, while RadioSeal::frameKey takes the sender first; keep the
// order when adding calls. The result is empty when the body is too long for its kind or the id
// has a wrong length.
std::optional<QList<QByteArray>> framesOf(const QByteArray& body, quint8 kind,
                                          const QByteArray& id = id12()) {
  const Keys k;
  return RadioSeal::framesNow(body, id, k.secret, k.recipient, k.sender, kind);
}

// Drops the head of each frame and joins the rest in frame order, which gives the ciphertext
// followed by its 16-byte tag, the form RadioSeal::open expects.
QByteArray payloadOf(const QList<QByteArray>& frames) {
  QByteArray out;
  for (const QByteArray& f : frames)
    out.append(f.mid(RadioSeal::kHead));
  return out;
}

}  // namespace

// A frame holds at most 224 bytes, 18 of them head, which leaves 206 for the payload. The tag
// counts as payload, so a text of 808 gives 808 + 16 = 824 = 4 × 206, and a voice or photo body of
// 3074 gives 3090 = 15 × 206.
TEST(RadioSealTest, FrameCountsAndSizesAtTheLimits) {
  struct Case {
    qsizetype body;
    quint8 kind;
    int frames;  // -1: none
    qsizetype last;
  };
  // Each limit stands beside the first size past it. 190 + 16 fills one frame exactly; 191 + 16 =
  // 207 leaves one byte for a second frame, which is then 18 + 1 = 19 long.
  const Case cases[] = {
      {808, RadioSeal::kText, 4, 224},
      {809, RadioSeal::kText, -1, 0},
      {3074, RadioSeal::kVoice, 15, 18 + 206},
      {3075, RadioSeal::kVoice, -1, 0},
      {3074, RadioSeal::kPhoto, 15, 224},
      {3075, RadioSeal::kPhoto, -1, 0},
      {3, RadioSeal::kText, 1, 37},
      {190, RadioSeal::kText, 1, 224},
      {191, RadioSeal::kText, 2, 19},
  };
  for (const Case& c : cases) {
    const auto frames = framesOf(bytes('a', c.body), c.kind);
    if (c.frames < 0) {
      EXPECT_FALSE(frames) << c.body;
      continue;
    }
    ASSERT_TRUE(frames) << c.body;
    ASSERT_EQ(frames->size(), c.frames) << c.body;
    // Only the last frame may be short.
    for (qsizetype i = 0; i + 1 < frames->size(); ++i)
      EXPECT_EQ(frames->at(i).size(), 224);
    EXPECT_EQ(frames->last().size(), c.last) << c.body;
    EXPECT_EQ(payloadOf(*frames).size(), c.body + 16);
  }
}

TEST(RadioSealTest, PartBytesHintAndIdOnEveryFrame) {
  const auto frames = framesOf(bytes('a', 808), RadioSeal::kText);
  ASSERT_TRUE(frames);
  const Keys k;
  const QByteArray hint = RadioSeal::hint(k.secret, k.recipient, id12());
  // The high half of the byte is the frame's index and the low half the number of frames, so 0x24
  // is index 2 of 4. Fifteen frames, the most seen above, still fit in four bits.
  const char parts[] = {0x04, 0x14, 0x24, 0x34};
  for (int i = 0; i < 4; ++i) {
    // The head is one marker byte, the part byte, four bytes of hint and twelve of id. The cast is
    // needed because at() gives a char, which may be signed.
    EXPECT_EQ(frames->at(i).at(0), char(0xB1));
    EXPECT_EQ(frames->at(i).at(1), parts[i]);
    EXPECT_EQ(frames->at(i).mid(2, 4), hint);
    EXPECT_EQ(frames->at(i).mid(6, 12), id12());
  }
}

TEST(RadioSealTest, TheIdMustBeTwelveBytes) {
  // Tries an empty id and the two lengths on either side of twelve. The body is small enough to
  // seal, so the id alone causes the refusal.
  for (const qsizetype n : {0, 11, 13}) {
    EXPECT_FALSE(framesOf(bytes('a', 10), RadioSeal::kText, bytes(0x01, n))) << n;
  }
}

TEST(RadioSealTest, FrozenFrameAndAck) {
  // Made with an independent HKDF, AES-256-GCM and SHA-256.
  const Keys k;
  // The time is cut to whole seconds: 5'999 ms is written as 5.
  const QByteArray body = RadioSeal::body(300, 0, QStringLiteral("hi"), 5'999);
  // Chat, seconds and reply come first, then the text. Numbers go out seven bits at a time, lowest
  // first, with the top bit set while more follow: 300 = 2 × 128 + 44 gives ac 02.
  EXPECT_EQ(body.toHex(),
            "ac02050068"
            "69");
  const auto frames = framesOf(body, RadioSeal::kText);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1);
  EXPECT_EQ(frames->at(0).toHex(),
            "b101bbe458f50102030405060708090a0b0c9fc794250689d5ab4456dfe915525721a2c364a368fe");
  // An acknowledgement is 21 bytes: a marker, the twelve bytes of the id and a code of eight. That
  // is why mid(13) below is the code alone.
  const QByteArray ack = test::run(RadioSeal::ackFrame(id12(), k.secret, k.recipient, k.sender));
  EXPECT_EQ(ack.toHex(), "b20102030405060708090a0b0caf35b546ff0724c6");
  EXPECT_TRUE(test::run(RadioSeal::ackOk(id12(), ack.mid(13), k.secret, k.recipient, k.sender)));
  QByteArray wrong = ack.mid(13);
  // Changes one bit in the last byte of the code, so a comparison that stops early would be
  // caught.
  wrong[7] = char(wrong[7] ^ 1);
  EXPECT_FALSE(test::run(RadioSeal::ackOk(id12(), wrong, k.secret, k.recipient, k.sender)));
  // Seven correct bytes must not pass as a match of the first part.
  EXPECT_FALSE(test::run(RadioSeal::ackOk(id12(), ack.mid(13, 7), k.secret, k.recipient, k.sender)));
  // The other direction is another code.
  EXPECT_FALSE(test::run(RadioSeal::ackOk(id12(), ack.mid(13), k.secret, k.sender, k.recipient)));
}

TEST(RadioSealTest, NumbersAndBodies) {
  EXPECT_EQ(RadioSeal::body(300, 0, QString(), 0).toHex(), "ac020000");
  // 127 is the largest number that fits in one byte.
  EXPECT_EQ(RadioSeal::body(1, 127, QString(), 0).toHex(), "01007f");
  // A negative reply is written as 0, the same as no reply.
  for (const qint64 reply : {qint64(0), qint64(-5), qint64(-1)})
    EXPECT_EQ(RadioSeal::body(1, reply, QString(), 0).toHex(), "010000") << reply;
  // The accented letter takes two bytes in UTF-8, and the odd milliseconds show that only whole
  // seconds come back: 1'234'567 reads as 1'234'000.
  const auto read = RadioSeal::parse(RadioSeal::body(300, 7, QStringLiteral("héllo"), 1'234'567));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->chat, 300);
  EXPECT_EQ(read->reply, 7);
  EXPECT_EQ(read->text, QStringLiteral("héllo"));
  EXPECT_EQ(read->ms, 1'234'000);

  // 0xff does not occur in valid UTF-8, so these bytes come back unchanged only if the image is
  // kept apart from the caption's text.
  const QByteArray image = bytes('\xff', 40);
  const auto photo = RadioSeal::parsePhoto(RadioSeal::photoBody(QStringLiteral("cap"), 9, image, 0, 2000));
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->chat, 9);
  EXPECT_EQ(photo->caption, "cap");
  EXPECT_EQ(photo->image, image);
  EXPECT_EQ(photo->reply, 0);
  EXPECT_EQ(photo->ms, 2000);

  const QByteArray codec = bytes('\x05', 12);
  const QByteArray voice = RadioSeal::voiceBody(9, 3, codec, 4000);
  // A voice body is a body with empty text and the codec bytes appended, so both share one
  // encoding of chat, time and reply.
  EXPECT_EQ(voice, RadioSeal::body(9, 3, QString(), 4000) + codec);
  const auto clip = RadioSeal::parseVoice(voice);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->codec2, codec);
  EXPECT_EQ(clip->reply, 3);

  EXPECT_EQ(RadioSeal::photoRoom(QString()), 3054);
  // The room shrinks by the caption's UTF-8 bytes, not by its characters: ten characters of two
  // bytes each take 20 from 3054.
  EXPECT_EQ(RadioSeal::photoRoom(QString(10, QChar(0x0436))), 3034);
}

TEST(RadioSealTest, ReadersRefuseWhatDoesNotRead) {
  struct Case {
    const char* name;
    QByteArray body;
    bool text;
    bool photo;
    bool voice;
  };
  // A number may take seven bytes at most. These two differ by a single continuation byte and mark
  // both sides of that limit.
  const QByteArray eightByteNumber = QByteArray::fromHex("8080808080808001");
  const QByteArray sevenByteNumber = QByteArray::fromHex("80808080808001");
  // The same bytes can satisfy several readers. In "6 codec bytes" the photo reader takes the
  // first 01 as a caption length, the next as the caption and the last four as the image, which is
  // the least it accepts. With five codec bytes only three are left, and voice needs six itself.
  const Case cases[] = {
      {"empty", QByteArray(), false, false, false},
      {"two numbers", QByteArray::fromHex("0101"), false, false, false},
      {"unfinished number", QByteArray::fromHex("0101ff"), false, false, false},
      {"bad utf-8", QByteArray::fromHex("010100c328"), false, false, false},
      {"cut utf-8", QByteArray::fromHex("010100e282"), false, false, false},
      {"8-byte chat", eightByteNumber + QByteArray::fromHex("0000") + bytes('x', 10), false, false, false},
      {"7-byte chat", sevenByteNumber + QByteArray::fromHex("0000") + bytes('x', 10), true, false, true},
      {"8-byte caption length", QByteArray::fromHex("010100") + eightByteNumber + bytes('x', 10), false,
       false, true},
      {"caption past the end", QByteArray::fromHex("01010020") + bytes('x', 10), true, false, true},
      {"3 image bytes", QByteArray::fromHex("01010001") + "c" + bytes('x', 3), true, false, false},
      {"4 image bytes", QByteArray::fromHex("01010001") + "c" + bytes('x', 4), true, true, true},
      {"bad caption", QByteArray::fromHex("01010001ff") + bytes('x', 4), false, false, true},
      {"5 codec bytes", QByteArray::fromHex("010100") + bytes('\x01', 5), true, false, false},
      {"6 codec bytes", QByteArray::fromHex("010100") + bytes('\x01', 6), true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RadioSeal::parse(c.body).has_value(), c.text) << c.name;
    EXPECT_EQ(RadioSeal::parsePhoto(c.body).has_value(), c.photo) << c.name;
    EXPECT_EQ(RadioSeal::parseVoice(c.body).has_value(), c.voice) << c.name;
  }
}

TEST(RadioSealTest, OpenTriesOnlyWholeTagsAndRefusesAnyChange) {
  const Keys k;
  const QByteArray body = RadioSeal::body(5, 0, QStringLiteral("abc"), 1000);
  const auto frames = framesOf(body, RadioSeal::kText);
  ASSERT_TRUE(frames);
  const QByteArray payload = payloadOf(*frames);
  // The recipient goes before the payload and the sender comes last. Only payload and id vary; the
  // keys stay those used for sealing.
  const auto open = [&](const QByteArray& p, const QByteArray& id = id12()) {
    return test::run(RadioSeal::open(id, k.secret, k.recipient, p, k.sender));
  };
  EXPECT_EQ(open(payload), body);
  EXPECT_FALSE(open(bytes(0, 15)));
  // Sixteen bytes are long enough to be a tag, so this one fails on its value, while the fifteen
  // above fail on length.
  EXPECT_FALSE(open(bytes(0, 16)));
  EXPECT_FALSE(open(QByteArray()));
  // Flips one bit in each byte in turn, through the six bytes of ciphertext and the sixteen of the
  // tag.
  for (qsizetype i = 0; i < payload.size(); ++i) {
    QByteArray changed = payload;
    changed[i] = char(changed[i] ^ 0x40);
    EXPECT_FALSE(open(changed)) << i;
  }
  for (qsizetype n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(open(payload.first(n))) << n;
  // This id has the right length, so the refusal comes from authentication and not from the length
  // check.
  EXPECT_FALSE(open(payload, bytes(0x09, 12)));
  EXPECT_FALSE(test::run(RadioSeal::open(id12(), bytes(0x12), k.recipient, payload, k.sender)));
  // An empty body still seals to a whole tag and opens.
  const auto empty = framesOf(QByteArray(), RadioSeal::kText);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at(0).size(), 18 + 16);
  // The result holds an empty array, which differs from the empty result of a refusal; a caller
  // has to test for presence, not for length.
  EXPECT_EQ(open(payloadOf(*empty)), QByteArray());
}

TEST(RadioSealTest, RandomBytesNeverCrashAReader) {
  // The fixed seed gives the same inputs on each run, so a crash can be repeated.
  QRandomGenerator random(7);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39, which covers empty input and payloads on both sides of the 16-byte
    // tag.
    QByteArray b(int(random.bounded(40)), '\0');
    for (char& c : b)
      c = char(random.bounded(256));
    (void)RadioSeal::parse(b);
    (void)RadioSeal::parsePhoto(b);
    (void)RadioSeal::parseVoice(b);
    (void)RadioSeal::openNow(id12(), bytes(0x11), bytes(0x33), b, bytes(0x22));
  }
  // No result is compared; getting this far is the whole check.
  SUCCEED();
}

TEST(RadioSealTest, ReusedContextsMatchTheOneShotFunctions) {
  // These objects live through all rounds, so state left over from an earlier key, salt or digest
  // would show as a difference from the one-shot result.
  crypto::HkdfSha256 kdf(RadioSeal::kFrameSalt);
  crypto::HkdfSha256 zeroSalt({});
  crypto::Sha256 sha;
  for (int round = 0; round < 3; ++round) {
    const QByteArray ikm = bytes(char(0x50 + round), 20 + round);
    const QByteArray a = bytes(char(0x60 + round), 7);
    // In round 0 this piece is empty, so a missing second part of the info is covered too.
    const QByteArray b = bytes(char(0x70 + round), round);
    // SHA-256 gives 32 bytes at a time: 33 needs a second block of HKDF output and 100 needs four,
    // the last one cut.
    for (const qsizetype length : {qsizetype(1), qsizetype(32), qsizetype(33), qsizetype(100)}) {
      QByteArray out(length, Qt::Uninitialized);
      // The info is passed in two pieces and must give the same result as their concatenation.
      kdf.derive(ikm, a, b, reinterpret_cast<uint8_t*>(out.data()), length);
      EXPECT_EQ(out, crypto::hkdfSha256(ikm, RadioSeal::kFrameSalt, a + b, length));
      zeroSalt.derive(ikm, a, b, reinterpret_cast<uint8_t*>(out.data()), length);
      EXPECT_EQ(out, crypto::hkdfSha256(ikm, {}, a + b, length));
    }
    QByteArray digest(32, Qt::Uninitialized);
    sha.reset();
    sha.update(ikm);
    sha.update(a);
    sha.finish(reinterpret_cast<uint8_t*>(digest.data()));
    EXPECT_EQ(digest, crypto::sha256(ikm + a));
  }
  uint8_t out[1];
  // Asking for no output is an error, not an empty success.
  EXPECT_THROW(kdf.derive("k", "i", {}, out, 0), std::invalid_argument);
}

TEST(RadioSealTest, AesGcmKeepsWorkingAfterANewKey) {
  const QByteArray plain = bytes('p', 300);
  crypto::AesGcm gcm(bytes(0x01));
  QByteArray sealed(plain.size() + crypto::kTagSize, Qt::Uninitialized);
  // Seals once with the first key, so that setKey below acts on a context already in use.
  gcm.seal(id12(), plain, {}, reinterpret_cast<uint8_t*>(sealed.data()));
  for (const char k : {0x02, 0x03}) {
    gcm.setKey(bytes(k));
    gcm.seal(id12(), plain, {}, reinterpret_cast<uint8_t*>(sealed.data()));
    // Compares with the one-shot function as well as opening again; a context that kept its old
    // key would still open its own output.
    EXPECT_EQ(sealed, crypto::aesGcmSeal(bytes(k), id12(), plain));
    QByteArray opened(plain.size(), Qt::Uninitialized);
    EXPECT_TRUE(gcm.open(id12(), sealed, {}, reinterpret_cast<uint8_t*>(opened.data())));
    EXPECT_EQ(opened, plain);
  }
  // A 16-byte key is refused and not taken as a shorter AES variant.
  EXPECT_THROW(gcm.setKey(bytes(0x04, 16)), std::invalid_argument);
}

TEST(RadioSealTest, FrameKeyAndHintAreTheDocumentedDerivations) {
  const Keys k;
  // The sender precedes the recipient in the info, so the two directions between the same people
  // have different frame keys.
  EXPECT_EQ(RadioSeal::frameKey(k.secret, k.sender, k.recipient),
            crypto::hkdfSha256(k.secret, RadioSeal::kFrameSalt, k.sender + k.recipient, 32));
  EXPECT_EQ(RadioSeal::hint(k.secret, k.recipient, id12()),
            crypto::sha256(RadioSeal::kHintPrefix + k.secret + k.recipient + id12()).first(4));
}
