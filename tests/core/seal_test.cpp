// Sealed texts and files: the byte layout checked chunk by chunk with the raw
// cipher, round trips, and bad input that must come back unchanged.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/seal.h"

#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

using namespace lk;

namespace {

// The registry is never emptied during a run: every test registers fresh ids.
QString freshId(const char* what) {
  // Counts up across all the tests in one run, so two calls never give the same id even for the
  // same word: "t1-sizes", then perhaps "t2-twice". A repeated id would replace the key another
  // test had registered.
  static int n = 0;
  return QStringLiteral("t%1-%2").arg(++n).arg(QLatin1String(what));
}

// Registers the key before returning it. No length is checked here, so the tests can pass 5 or 20
// bytes to get a registered key that AES refuses later, when it is used.
QByteArray freshKey(const QString& id, qsizetype size = 32) {
  const QByteArray key = crypto::randomBytes(size);
  Seal::keys().set(id, key);
  return key;
}

QByteArray pattern(qsizetype size) {
  QByteArray out(size, Qt::Uninitialized);
  // The i / 251 term keeps the pieces different. 131 * i alone repeats every 256 bytes, and 65536
  // is a multiple of 256, so every piece would hold the same bytes and a swap would not show in
  // the plain text. With it, piece 0 starts with 0 and piece 1 with 65536 / 251 = 261, which is 5
  // in one byte.
  for (qsizetype i = 0; i < size; ++i)
    out[i] = char((i * 131 + i / 251) & 0xff);
  return out;
}

// Blocks until the task is done and lets its exception through, which the tests of refused keys
// rely on.
QByteArray closeFile(const QString& id, const QByteArray& bytes) {
  return test::run(Seal::closeFileAsync(id, bytes));
}
QByteArray openFile(const QByteArray& bytes) {
  return test::run(Seal::openFileAsync(bytes));
}

// Opens a sealed file with the raw cipher, chunk by chunk, as the format lays it out.
std::optional<QByteArray> openByHand(const QByteArray& key, const QByteArray& sealed, int* chunkCount) {
  // The header is 16 bytes: 8 of magic, then the 8 byte nonce prefix shared by all chunks of the
  // file. Callers must pass at least a whole header, since nothing here checks the length.
  const QByteArray prefix = sealed.mid(8, 8);
  QByteArray plain;
  qsizetype at = 16;
  quint32 index = 0;
  while (true) {
    // A full chunk is 65536 bytes of ciphertext and a 16 byte tag, 65552 together. The last one
    // takes what remains.
    const qsizetype size = std::min<qsizetype>(65552, sealed.size() - at);
    // The last chunk is known only by reaching the end of the file. It is authenticated with the
    // byte 1 and the others with 0, so a file cut at a chunk boundary fails: its new last chunk
    // was sealed with 0.
    const bool last = at + size == sealed.size();
    // The 12 byte nonce is the prefix and the chunk's index, high byte first. Chunk 258 ends in 00
    // 00 01 02. The index ties each chunk to its place.
    QByteArray nonce = prefix;
    for (int shift : {24, 16, 8, 0})
      nonce.append(char(index >> shift));
    const auto piece =
        crypto::aesGcmOpen(key, nonce, QByteArrayView(sealed).sliced(at, size), QByteArray(1, last ? 1 : 0));
    if (!piece) return std::nullopt;
    plain += *piece;
    ++index;
    at += size;
    if (last) break;
  }
  *chunkCount = int(index);
  return plain;
}

}  // namespace

// ---- files

struct SizeCase {
  qsizetype plain;
  // 16 bytes of header, the plain size, and 16 bytes of tag for each chunk: 65537 bytes make two
  // chunks and 16 + 65537 + 32 = 65585.
  qsizetype sealed;
  int chunks;
};

class SealFileSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(SealFileSizes, SealsToTheLayoutAndOpensBack) {
  const SizeCase c = GetParam();
  const QString id = freshId("sizes");
  const QByteArray key = freshKey(id);
  const QByteArray plain = pattern(c.plain);

  const QByteArray sealed = closeFile(id, plain);
  // Must stop the test on a mismatch, because openByHand slices from byte 16 on without checking
  // the length.
  ASSERT_EQ(sealed.size(), c.sealed);
  EXPECT_TRUE(sealed.startsWith("LKSEAL01"));
  EXPECT_TRUE(Seal::isSealedFile(sealed));

  int chunks = 0;
  // Reads the layout without Seal's own opener, so a mistake made the same way in sealing and
  // opening would still be noticed.
  const auto byHand = openByHand(key, sealed, &chunks);
  ASSERT_TRUE(byHand.has_value()) << "a chunk does not open with its nonce and associated data";
  EXPECT_EQ(chunks, c.chunks);
  EXPECT_EQ(*byHand, plain);

  EXPECT_EQ(openFile(sealed), plain);
  EXPECT_EQ(Seal::openedSize(sealed.size()), std::optional<qint64>(c.plain)) << "from the sealed size alone";
}

// The sizes sit on both sides of a piece boundary. Empty input still gets one chunk, holding just
// a tag, for 32 bytes in all. An exact multiple gets no empty chunk after it: 131072 bytes make
// two chunks, not three.
INSTANTIATE_TEST_SUITE_P(Sizes, SealFileSizes,
                         testing::Values(SizeCase{0, 32, 1}, SizeCase{1, 33, 1}, SizeCase{65535, 65567, 1},
                                         SizeCase{65536, 65568, 1}, SizeCase{65537, 65585, 2},
                                         SizeCase{131072, 131120, 2},
                                         // from here on sealed and opened on a worker thread
                                         SizeCase{3 * 65536 + 7, 16 + 3 * 65536 + 7 + 4 * 16, 4},
                                         SizeCase{16 * 65536, 16 + 16 * 65536 + 16 * 16, 16},
                                         // and in slices side by side: three whole ones and a short last
                                         SizeCase{196 * 65536 + 100, 16 + 196 * 65536 + 100 + 197 * 16, 197}));

TEST(SealFile, TwoSealingsDifferAndANameOrIdWithoutKeyLeavesBytesAlone) {
  const QString id = freshId("twice");
  freshKey(id);
  const QByteArray plain = pattern(1000);
  const QByteArray a = closeFile(id, plain);
  const QByteArray b = closeFile(id, plain);
  // With the same key and the same prefix, chunk 0 of both files would run under one nonce, and
  // equal plain texts would give equal ciphertext. GCM must not meet a nonce twice under one key.
  EXPECT_NE(a.mid(8, 8), b.mid(8, 8)) << "each file gets its own nonce prefix";
  EXPECT_NE(a.mid(16), b.mid(16));
  EXPECT_EQ(openFile(a), plain);
  EXPECT_EQ(openFile(b), plain);

  // Without a key closeFile hands the plain bytes back and does not throw. Callers that must not
  // send in clear need the must forms, tested at the end.
  EXPECT_EQ(closeFile(freshId("nokey"), plain), plain);
  EXPECT_EQ(openFile(plain), plain);
}

// Lengths the opener refuses before any cipher work: no sealed file is that long.
TEST(SealFile, NoOpenedSizeForALengthNoSealedFileHas) {
  // After the 16 byte header each chunk needs at least its tag. Length 16 has no chunk at all, 31
  // leaves 15 bytes for the first, and 16 + 65552 + 1 leaves a single byte for the second.
  for (const qint64 size : {qint64(-1), qint64(0), qint64(15), qint64(16), qint64(31), qint64(16 + 65552 + 1),
                            qint64(16 + 65552 + 15), qint64(16 + 5 * 65552 + 15)})
    EXPECT_EQ(Seal::openedSize(size), std::nullopt) << size;
  // A sealed file of that length, cut to it, does not open either.
  const QString id = freshId("cut");
  freshKey(id);
  const QByteArray sealed = closeFile(id, pattern(2 * 65536));
  // Both cuts keep the magic and the prefix, so the file still looks sealed and is refused for its
  // length.
  for (const qsizetype cut : {qsizetype(31), qsizetype(16 + 65552 + 15)}) {
    ASSERT_EQ(Seal::openedSize(cut), std::nullopt);
    EXPECT_EQ(openFile(sealed.left(cut)), sealed.left(cut)) << cut;
  }
}

struct BadFile {
  const char* name;
  std::function<QByteArray(const QByteArray& sealed)> make;
};

TEST(SealFile, DamagedFilesComeBackUnchanged) {
  const QString id = freshId("bad");
  freshKey(id);
  // One byte more than a piece, so the second chunk is 17 bytes long: 1 of ciphertext and 16 of
  // tag. The cut to 16 + 65552 + 15 leaves 15 of them.
  const QByteArray twoChunks = closeFile(id, pattern(65537));
  const QByteArray threeChunks = closeFile(id, pattern(2 * 65536 + 100));
  const std::vector<BadFile> cases = {
      {"cut at the chunk boundary", [](const QByteArray& s) { return s.left(16 + 65552); }},
      {"cut inside the last chunk", [](const QByteArray& s) { return s.chopped(1); }},
      {"last chunk under a tag", [](const QByteArray& s) { return s.left(16 + 65552 + 15); }},
      {"magic and 4 bytes", [](const QByteArray&) { return QByteArray("LKSEAL01") + QByteArray(12, 'x'); }},
      {"magic and prefix only", [](const QByteArray& s) { return s.left(16); }},
      {"magic and prefix and 15 bytes", [](const QByteArray& s) { return s.left(31); }},
      {"under 16 bytes", [](const QByteArray& s) { return s.left(15); }},
      {"other magic", [](const QByteArray& s) { return QByteArray("LKSEAL02") + s.mid(8); }},
      {"one flipped bit",
       [](const QByteArray& s) {
         QByteArray t = s;
         // Byte 40000 lies in the first chunk, which spans bytes 16 to 65567. The second chunk is
         // still good, but nothing of it may be returned.
         t[40000] = char(t[40000] ^ 0x04);
         return t;
       }},
      {"other nonce prefix",
       [](const QByteArray& s) {
         QByteArray t = s;
         // Byte 9 is part of the nonce prefix in bytes 8 to 15, so this one change spoils the
         // nonce of every chunk.
         t[9] = char(t[9] ^ 0x01);
         return t;
       }},
      {"a chunk repeated", [](const QByteArray& s) { return s.left(16 + 65552) + s.mid(16); }},
  };
  EXPECT_FALSE(Seal::isSealedFile(twoChunks.left(15)));
  EXPECT_FALSE(Seal::isSealedFile("LKSEAL02" + twoChunks.mid(8)));
  // The check looks at the header alone: 16 bytes with the right magic pass, though such a file
  // has no chunk and does not open. A true answer is no promise that opening works.
  EXPECT_TRUE(Seal::isSealedFile(twoChunks.left(16)));
  for (const BadFile& c : cases) {
    const QByteArray bad = c.make(twoChunks);
    EXPECT_EQ(openFile(bad), bad) << c.name;
  }
  // Two full chunks swapped, the last one kept in place.
  const QByteArray swapped = threeChunks.left(16) + threeChunks.mid(16 + 65552, 65552) +
                             threeChunks.mid(16, 65552) + threeChunks.mid(16 + 2 * 65552);
  // Nothing was lost or added. Both moved chunks are full and were sealed as not last, so only the
  // index in the nonce can give the swap away.
  ASSERT_EQ(swapped.size(), threeChunks.size());
  EXPECT_EQ(openFile(swapped), swapped);
}

// A file sealed in slices opens only whole: damage in any slice, or chunks
// moved across slices, fails all of it.
TEST(SealFile, DamageInAnySliceOfALargeFileFailsTheWhole) {
  const QString id = freshId("slices");
  freshKey(id);
  // Counted in sealed bytes: kChunkSize includes the tag, while kPieceSize in the next line is the
  // plain part of a chunk. Mixing them up would put the damage below in the wrong slice.
  const qsizetype slice = Seal::kSliceChunks * Seal::kChunkSize;
  const QByteArray sealed = closeFile(id, pattern(3 * Seal::kSliceChunks * Seal::kPieceSize + 9));
  // The undamaged file has to open first, or the failures below would prove nothing.
  ASSERT_EQ(openFile(sealed).size(), 3 * Seal::kSliceChunks * Seal::kPieceSize + 9);
  const auto flipped = [&](qsizetype at) {
    QByteArray t = sealed;
    t[at] = char(t[at] ^ 0x10);
    return t;
  };
  // The last chunk holds 9 bytes and a tag, 25 in all, so size - 20 hits its ciphertext. The moved
  // chunk shows that the index runs on through the slices: if each slice counted from 0, the first
  // chunk of the second would open in the first one's place.
  const std::vector<std::pair<const char*, QByteArray>> cases = {
      {"a bit in the first slice", flipped(16 + 100)},
      {"a bit in a middle slice", flipped(16 + slice + 5000)},
      {"a bit in the short last chunk", flipped(sealed.size() - 20)},
      {"a tag at a slice's end", flipped(16 + 2 * slice - 1)},
      {"a chunk of the second slice in the first",
       sealed.left(16) + sealed.mid(16 + slice, Seal::kChunkSize) + sealed.mid(16 + Seal::kChunkSize)},
  };
  for (const auto& [name, bad] : cases) {
    ASSERT_EQ(bad.size(), sealed.size()) << name;
    EXPECT_EQ(openFile(bad), bad) << name;
  }
}

// A sealed file names no key, unlike a sealed text, so the opener has to try what is registered.
// k1 comes before k2, which means a file under k2 opens only after k1 has failed on it.
TEST(SealFile, EveryRegisteredKeyIsTriedInOrder) {
  const QString k1 = freshId("k1");
  const QString k2 = freshId("k2");
  const QString odd = freshId("odd");
  freshKey(k1);
  freshKey(k2);
  const QByteArray small = pattern(300);
  // Long enough to be handled on a worker thread, so both paths go through the search for the key.
  const QByteArray large = pattern(Seal::kOffThreadFrom + 5);

  EXPECT_EQ(openFile(closeFile(k2, small)), small);
  EXPECT_EQ(openFile(closeFile(k1, small)), small);
  EXPECT_EQ(openFile(closeFile(k2, large)), large);

  // A key of a size AES refuses fails sealing, and opening passes over it.
  freshKey(odd, 5);
  EXPECT_THROW(closeFile(odd, small), std::invalid_argument);
  EXPECT_THROW(closeFile(odd, large), std::invalid_argument) << "the worker's error arrives unwrapped";
  EXPECT_EQ(openFile(closeFile(k2, small)), small);
}

// Uses its own instance, because the shared registry may already hold keys of other tests and its
// exact order and size could not be checked.
TEST(SealKeys, InsertionOrderAndReplacementInPlace) {
  SealKeys keys;
  keys.set("a", "1");
  keys.set("b", "2");
  keys.set("c", "3");
  keys.set("a", "4");
  EXPECT_EQ(keys.ordered(), (QList<QByteArray>{"4", "2", "3"}));
  EXPECT_EQ(keys.size(), 3);
  EXPECT_EQ(keys.value("b"), "2");
  EXPECT_EQ(keys.value("z"), std::nullopt);
}

// ---- texts

TEST(SealText, ClosesFreshlyAndOpensBack) {
  const QString id = freshId("text");
  freshKey(id);
  // Each text is awkward in its own way: characters of several UTF-8 bytes, a colon and a line
  // break as in the sealed form's own syntax, and a leading U+FEFF that decoding must not drop as
  // a byte order mark.
  for (const QString& text :
       {QStringLiteral("hello"), QStringLiteral("Привет, мир 🌱👩‍👩‍👧"),
        QStringLiteral("line one\nline two: with a colon"), QString(QChar(0xFEFF)) + "x",
        QString(5000, QLatin1Char('z'))}) {
    const QString a = Seal::close(id, text);
    const QString b = Seal::close(id, text);
    EXPECT_TRUE(a.startsWith("lkenc1:" + id + ":"));
    EXPECT_TRUE(Seal::isSealed(a));
    EXPECT_NE(a, b);
    EXPECT_EQ(Seal::open(a), text);
    EXPECT_EQ(Seal::open(b), text);
    // nonce 12 + ciphertext + tag 16, Base64 with "=" fill
    const auto raw = crypto::fromBase64(QStringView(a).mid(id.size() + 8));
    ASSERT_TRUE(raw.has_value());
    // The length is counted in UTF-8 bytes, not in QChars: "hello" gives 28 + 5 = 33.
    EXPECT_EQ(raw->size(), 28 + text.toUtf8().size());
  }
  // Empty text stays empty even with a key, so an empty result does not mean that sealing failed.
  EXPECT_EQ(Seal::close(id, QString()), QString());
  EXPECT_EQ(Seal::close(freshId("nokey"), "plain"), "plain");
}

TEST(SealText, UrlSafeAlphabetOpensLikeTheStandardOne) {
  const QString id = freshId("url");
  freshKey(id);
  const QString text = QStringLiteral("a text long enough to need both signs somewhere in its Base64 form");
  QString sealed;
  // Each sealing draws a new nonce and so gives new Base64. Repeating it soon yields a text with
  // both signs, and the limit of 200 ends the loop if it does not.
  for (int i = 0; i < 200 && !(sealed.contains('+') && sealed.contains('/')); ++i)
    sealed = Seal::close(id, text);
  ASSERT_TRUE(sealed.contains('+') && sealed.contains('/'));
  QString urlSafe = sealed;
  urlSafe.replace('+', '-').replace('/', '_');
  EXPECT_EQ(Seal::open(urlSafe), text);

  const QString name = Seal::closeName(id, "holiday/photo+1.jpg");
  EXPECT_FALSE(name.contains('+'));
  // Skips the 7 characters of "lkenc1:". The slash of the plain name is inside the ciphertext, and
  // the Base64 must not bring in another, since the result serves as a file name.
  EXPECT_FALSE(name.mid(7).contains('/'));
  EXPECT_EQ(Seal::open(name), "holiday/photo+1.jpg");
  EXPECT_EQ(Seal::closeName(freshId("nokey"), "a+b/c"), "a+b/c");
}

TEST(SealText, AnythingThatDoesNotOpenComesBackUnchanged) {
  const QString id = freshId("broken");
  const QByteArray key = freshKey(id);
  const QString good = Seal::close(id, QStringLiteral("a secret worth keeping"));
  // 7 characters of "lkenc1:", the id, and one colon. Cases that use payloadAt - 1 take that colon
  // along with the payload.
  const qsizetype payloadAt = id.size() + 8;

  auto changed = [&](qsizetype at) {
    QString t = good;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // Seals bytes that are not valid UTF-8 under the right key. The tag is good, so only the check
  // of the decoded text can refuse them.
  auto sealRaw = [&](const QByteArray& plain) {
    const QByteArray nonce(12, '\x07');
    return "lkenc1:" + id + ":" +
           QString::fromLatin1(crypto::toBase64(nonce + crypto::aesGcmSeal(key, nonce, plain)));
  };
  // The text has 22 bytes, so the payload has 12 + 22 + 16 = 50. That is two over a multiple of
  // three, which needs one "=".
  QString noFill = good;
  while (noFill.endsWith('='))
    noFill.chop(1);
  ASSERT_NE(noFill, good) << "the fixture text needs fill";

  const QStringList cases = {
      "plain text",
      "lkenc1:",
      "lkenc1:no-second-colon",
      "lkenc1:" + freshId("unknown") + good.mid(payloadAt - 1),
      "lkenc1:" + id + ":" + QString::fromLatin1(crypto::toBase64(QByteArray(27, 'x'))),
      "lkenc1:" + id + ":",
      changed(payloadAt + 5),
      changed(good.size() - 6),
      good.left(good.size() - 4),
      noFill,
      good + "AAAA",
      good + " ",
      good.left(payloadAt + 4) + QChar(0x0410) + good.mid(payloadAt + 5),
      sealRaw(QByteArray("\xff\xfe bad utf-8")),
      sealRaw(QByteArray("cut \xe2\x82")),
      sealRaw(QByteArray("\xed\xa0\x80 a surrogate")),
  };
  for (const QString& text : cases)
    EXPECT_EQ(Seal::open(text), text) << text.toStdString();

  // Under a key of a size AES refuses: closing throws, opening leaves the text.
  const QString odd = freshId("odd");
  freshKey(odd, 20);
  EXPECT_THROW(Seal::close(odd, "x"), std::invalid_argument);
  const QString underOdd = "lkenc1:" + odd + good.mid(payloadAt - 1);
  EXPECT_EQ(Seal::open(underOdd), underOdd);
}

// ---- the forms that never send in clear

TEST(SealMust, RefusesWithoutAKeyAndSealsWithOne) {
  const QString id = freshId("must");
  freshKey(id);
  const QString missing = freshId("missing");

  // No id at all and an id without a registered key must be refused alike.
  for (const std::optional<QString>& absent : {std::optional<QString>(), std::optional<QString>(missing)}) {
    try {
      Seal::mustClose(absent, "hello");
      ADD_FAILURE() << "no refusal";
    } catch (const ApiException& e) {
      // Code 0 marks a refusal made on the device, as opposed to a status the server answered
      // with.
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.error(), "the key of this chat is not on this device");
    }
    EXPECT_THROW(Seal::mustCloseName(absent, "a.jpg"), ApiException);
    EXPECT_THROW(test::run(Seal::mustCloseFileAsync(absent, pattern(10))), ApiException);
  }

  EXPECT_EQ(Seal::open(Seal::mustClose(id, "hello")), "hello");
  const QString name = Seal::mustCloseName(id, "clip.MOV");
  EXPECT_TRUE(Seal::isSealed(name));
  EXPECT_EQ(Seal::open(name), "clip.MOV");
  const QByteArray file = test::run(Seal::mustCloseFileAsync(id, pattern(10)));
  EXPECT_TRUE(Seal::isSealedFile(file));
  EXPECT_EQ(openFile(file), pattern(10));
}
