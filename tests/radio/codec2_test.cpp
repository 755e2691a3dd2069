/*
 * Checks the speech codec on two levels against libcodec2 itself: first the C exports lk_c2_encode
 * and lk_c2_decode, then the Codec2 class that finds and loads them at run time. Synthetic speech
 * goes through the code under test and through referenceEncode or referenceDecode, and the results
 * must be equal. Encoded bytes are compared directly, while decoding depends on a process-wide
 * random sequence, so those comparisons run through fromSameRandomState. The binding tests steer
 * the library search with LK_CODEC2_PATH or with a list given to the constructor.
 */
#include "communities/codec2_binding.h"
#include "radio/synthetic_speech.h"

#include <lk_codec2.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

#include <codec2/codec2.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace lk::radio {
namespace {

// A frame is 320 samples, 40 ms at 8000 samples a second, and packs into 6 bytes. The plain
// numbers in the case tables below rest on these two sizes.
constexpr int kSpf = Codec2::kFrameSamples;
constexpr int kBpf = Codec2::kFrameBytes;
// Buffers are filled with these before a call, so that a write past the reported count shows up as
// a changed value.
constexpr uint8_t kByteSentinel = 0xA5;
constexpr int16_t kSampleSentinel = 0x5A5A;

// libcodec2 called directly, one instance for the whole stream, last frame zero-padded.
std::vector<uint8_t> referenceEncode(const int16_t* pcm, int n) {
  CODEC2* c2 = codec2_create(CODEC2_MODE_1200);
  std::vector<uint8_t> out;
  std::vector<short> frame(kSpf);
  for (int start = 0; start < n; start += kSpf) {
    // Cleared on each round, because a short last frame overwrites only its start. With 321
    // samples the second round copies one, and the other 319 would otherwise be left from the
    // first frame.
    std::fill(frame.begin(), frame.end(), 0);
    std::copy(pcm + start, pcm + std::min(n, start + kSpf), frame.begin());
    // The buffer grows before its address is taken, since resize may move it; the new frame is
    // then the last 6 bytes.
    out.resize(out.size() + kBpf);
    codec2_encode(c2, out.data() + out.size() - kBpf, frame.data());
  }
  codec2_destroy(c2);
  return out;
}

// Takes the number of whole frames, so bits must hold at least 6 bytes for each. One decoder
// serves them all, because it carries state from frame to frame.
std::vector<int16_t> referenceDecode(const uint8_t* bits, int frames) {
  CODEC2* c2 = codec2_create(CODEC2_MODE_1200);
  std::vector<int16_t> out(size_t(frames) * kSpf);
  for (int f = 0; f < frames; ++f)
    codec2_decode(c2, out.data() + size_t(f) * kSpf, bits + size_t(f) * kBpf);
  codec2_destroy(c2);
  return out;
}

using Samples = std::vector<int16_t>;

// libcodec2's decoder takes the phases of unvoiced harmonics from one
// process-wide random sequence, so two decodes agree sample for sample only
// from the same point of it. Runs `child` in a forked copy of this process and
// then `parent` here, both from the current point; gives {child, parent}.
std::pair<Samples, Samples> fromSameRandomState(const std::function<Samples()>& child,
                                                const std::function<Samples()>& parent) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    // Stays 1 until everything has been written, so an exception or a broken pipe reaches the
    // parent as a failure.
    int status = 1;
    // Nothing may be thrown out of this block, or the copy would return into the test runner and
    // go on running tests as a second process.
    try {
      const Samples out = child();
      // The length goes first, so the parent knows how much to read.
      const uint64_t n = out.size();
      const auto* bytes = reinterpret_cast<const char*>(out.data());
      bool ok = write(fds[1], &n, sizeof n) == ssize_t(sizeof n);
      // A write may take only part of the data. The longest case sends about 326 kB, more than a
      // pipe usually holds, so the child also waits here for the parent to read.
      for (size_t done = 0, total = n * sizeof(int16_t); ok && done < total;) {
        const ssize_t w = write(fds[1], bytes + done, total - done);
        ok = w > 0;
        done += ok ? size_t(w) : 0;
      }
      status = ok ? 0 : 1;
    } catch (...) {
    }
    // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
    // which would otherwise be printed twice.
    _exit(status);
  }
  // While the parent kept its own write end open, a read would never see the end of the data if
  // the child died early.
  close(fds[1]);
  Samples fromChild;
  uint64_t n = 0;
  if (read(fds[0], &n, sizeof n) == ssize_t(sizeof n)) {
    fromChild.resize(n);
    auto* bytes = reinterpret_cast<char*>(fromChild.data());
    for (size_t done = 0, total = n * sizeof(int16_t); done < total;) {
      const ssize_t r = read(fds[0], bytes + done, total - done);
      // If the data ends early the rest stays zero, but the child's status then makes this
      // function throw below.
      if (r <= 0) break;
      done += size_t(r);
    }
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: the other way round, a child blocked on a full pipe and a parent
  // waiting for it would hang.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  // The child's decoding moved only its own copy of the random sequence, so parent() still starts
  // from the point of the fork.
  return {fromChild, parent()};
}

// Asks the loader which file holds zlibVersion. That gives the path of a real shared library
// without the codec's functions, as the missing symbol test needs.
QString zlibPath() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&zlibVersion), &info);
  return QString::fromLocal8Bit(info.dli_fname);
}

QVector<int16_t> speech(int n) {
  const std::vector<int16_t> pcm = test::syntheticSpeech(n);
  return QVector<int16_t>(pcm.begin(), pcm.end());
}

// Points LK_CODEC2_PATH somewhere for one test and puts it back after.
class CodecPath {
 public:
  // Without a path the variable is removed rather than set empty. The old value is read in the
  // initializer list, before the body changes anything.
  explicit CodecPath(std::optional<QString> path) : _saved(qgetenv("LK_CODEC2_PATH")) {
    if (path) {
      qputenv("LK_CODEC2_PATH", path->toLocal8Bit());
    } else {
      qunsetenv("LK_CODEC2_PATH");
    }
  }
  ~CodecPath() { qputenv("LK_CODEC2_PATH", _saved); }

 private:
  QByteArray _saved;
};

// What the first call of each binding function throws, or "" when it does not.
template <typename F>
std::string thrown(F&& call) {
  // Only Codec2Error is turned into text; another type of exception passes through and fails the
  // test.
  try {
    call();
  } catch (const Codec2Error& e) {
    return e.what();
  }
  return {};
}

// --- the exports, called directly ---

struct EncodeCase {
  const char* name;
  int nSamples;
  int capBytes;
  // Bytes written: the smaller of the frames needed, rounded up, and the frames that fit, rounded
  // down, times 6. For 321 samples and 11 bytes of room that is min(2, 1) * 6 = 6. A negative
  // count or room gives 0.
  int expected;
};

class EncodeEdges : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeEdges, WritesWholeFramesThatFit) {
  const EncodeCase& c = GetParam();
  // Samples past nSamples are loud, so a read beyond the count would change the last frame.
  std::vector<int16_t> pcm = test::syntheticSpeech(4 * kSpf);
  // Sixteen bytes more than the room that is reported, to catch writes beyond it. The room is
  // clamped first, as -6 turned into size_t would ask for a huge buffer.
  std::vector<uint8_t> out(size_t(std::max(c.capBytes, 0)) + 16, kByteSentinel);

  const int written = lk_c2_encode(pcm.data(), c.nSamples, out.data(), c.capBytes);

  ASSERT_EQ(written, c.expected);
  // The reference knows nothing of the room and encodes every sample, so the output must be the
  // start of it. With 1280 samples and 18 bytes of room, 18 of the 24 reference bytes are
  // compared.
  const std::vector<uint8_t> reference = referenceEncode(pcm.data(), std::max(c.nSamples, 0));
  ASSERT_LE(size_t(written), reference.size());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + written, reference.begin()));
  // Covers the unused part of the room as well as the spare bytes after it.
  EXPECT_TRUE(std::all_of(out.begin() + written, out.end(), [](uint8_t b) { return b == kByteSentinel; }));
}

// The names become part of the test names, so they must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Codec2, EncodeEdges,
    testing::Values(EncodeCase{"OneFrame", 320, 6, 6}, EncodeCase{"PaddedSecondFrame", 321, 12, 12},
                    EncodeCase{"SecondFrameDoesNotFit", 321, 11, 6}, EncodeCase{"NoSamples", 0, 12, 0},
                    EncodeCase{"NegativeCount", -320, 12, 0}, EncodeCase{"NoRoom", 320, 0, 0},
                    EncodeCase{"RoomBelowOneFrame", 320, 5, 0}, EncodeCase{"NegativeRoom", 320, -6, 0},
                    EncodeCase{"RoomForMoreThanNeeded", 640, 60, 12},
                    EncodeCase{"StopsAtRoom", 1280, 18, 18}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec2Exports, SecondFrameOfOneSampleIsThatSampleAndSilence) {
  std::vector<int16_t> pcm = test::syntheticSpeech(2 * kSpf);
  std::vector<uint8_t> out(12);
  ASSERT_EQ(lk_c2_encode(pcm.data(), 321, out.data(), 12), 12);

  // The same padding done by hand: one sample of the second frame and 319 zeros.
  std::vector<int16_t> padded(pcm.begin(), pcm.begin() + 321);
  padded.resize(2 * kSpf, 0);
  EXPECT_EQ(out, referenceEncode(padded.data(), 2 * kSpf));
  // And not what the full, unpadded second frame gives.
  EXPECT_NE(out, referenceEncode(pcm.data(), 2 * kSpf));
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bits;  // the input, exactly this long
  int nBytes;
  int capSamples;
  // Samples written: whole frames in the input or whole frames of room, whichever is fewer, times
  // 320. For 12 bytes and room for 400 samples that is min(2, 1) * 320 = 320.
  int expected;
};

class DecodeEdges : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeEdges, DecodesWholeFramesThatFit) {
  const DecodeCase& c = GetParam();
  // The export decodes in the forked child and libcodec2 in this process. The checks come after,
  // in the parent, because a failure noted in the child would be lost with it.
  const auto [out, reference] = fromSameRandomState(
      [&] {
        Samples out(size_t(std::max(c.capSamples, 0)) + 16, kSampleSentinel);
        const int written = lk_c2_decode(c.bits.data(), c.nBytes, out.data(), c.capSamples);
        // The count travels ahead of the samples, as two 16-bit halves.
        out.insert(out.begin(), {int16_t(written & 0xFFFF), int16_t(written >> 16)});
        return out;
      },
      [&] { return referenceDecode(c.bits.data(), c.expected / kSpf); });

  // The low half goes through uint16_t, or a value above 32767 would come back negative and fill
  // the upper bits with ones. The count 162880 travels as 31808 and 2.
  const int written = int(uint16_t(out.at(0))) | int(out.at(1)) << 16;
  ASSERT_EQ(written, c.expected);
  // The two halves of the count are skipped, here and in the check of the sentinels.
  EXPECT_TRUE(std::equal(out.begin() + 2, out.begin() + 2 + written, reference.begin()));
  EXPECT_TRUE(
      std::all_of(out.begin() + 2 + written, out.end(), [](int16_t s) { return s == kSampleSentinel; }));
}

// Encoded by libcodec2 directly, so the decode cases do not depend on lk_c2_encode being right.
std::vector<uint8_t> encodedSpeech(int frames) {
  const std::vector<int16_t> pcm = test::syntheticSpeech(frames * kSpf);
  return referenceEncode(pcm.data(), frames * kSpf);
}

// Works on its own copy. n should not exceed the length, since resize would then add zero bytes
// instead of cutting.
std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// Damaged input is not refused: 18 bytes of 0xFF are three frames and give 960 samples. The last
// case is 509 frames, 3054 bytes in and 162880 samples out, a count that no longer fits in 16
// bits.
INSTANTIATE_TEST_SUITE_P(
    Codec2, DecodeEdges,
    testing::Values(DecodeCase{"ThirteenthByteIgnored", prefix(encodedSpeech(3), 13), 13, 640, 640},
                    DecodeCase{"FiveBytes", prefix(encodedSpeech(1), 5), 5, 640, 0},
                    DecodeCase{"RoomBelowOneFrame", encodedSpeech(2), 12, 319, 0},
                    DecodeCase{"RoomForOneOfTwo", encodedSpeech(2), 12, 400, 320},
                    DecodeCase{"NoBytes", {}, 0, 640, 0},
                    DecodeCase{"NegativeCount", encodedSpeech(1), -6, 640, 0},
                    DecodeCase{"NegativeRoom", encodedSpeech(1), 6, -320, 0},
                    DecodeCase{"CorruptFrames", std::vector<uint8_t>(18, 0xFF), 18, 960, 960},
                    DecodeCase{"WholeClip", encodedSpeech(509), 3054, 162880, 162880}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec2Exports, BytesAfterTheLastWholeFrameChangeNothing) {
  std::vector<uint8_t> bits = prefix(encodedSpeech(3), 13);
  std::vector<uint8_t> flipped = bits;
  // Index 12 is the first byte after two whole frames of 6.
  flipped[12] ^= 0xFF;
  auto decode = [](const std::vector<uint8_t>& in) {
    Samples out(640);
    return lk_c2_decode(in.data(), 13, out.data(), 640) == 640 ? out : Samples{};
  };
  const auto [a, b] = fromSameRandomState([&] { return decode(bits); }, [&] { return decode(flipped); });
  // Checked first because a wrong count gives an empty result, and two empty results would be
  // equal.
  ASSERT_EQ(a.size(), 640u);
  EXPECT_EQ(a, b);
}

TEST(Codec2Exports, CallsAreIndependent) {
  const std::vector<int16_t> pcm = test::syntheticSpeech(10 * kSpf);
  std::vector<uint8_t> first(60), again(60);
  ASSERT_EQ(lk_c2_encode(pcm.data(), 10 * kSpf, first.data(), 60), 60);
  std::vector<uint8_t> other(60);
  // Another stream is encoded between the two equal calls. If any codec state outlived a call, the
  // third result would differ from the first. Nine frames fill 54 of the 60 bytes.
  ASSERT_EQ(lk_c2_encode(pcm.data() + kSpf, 9 * kSpf, other.data(), 60), 54);
  ASSERT_EQ(lk_c2_encode(pcm.data(), 10 * kSpf, again.data(), 60), 60);
  EXPECT_EQ(first, again);
}

TEST(Codec2Exports, BothNamesResolveFromTheBuiltLibrary) {
  // LK_CODEC2_PATH has to name the built library when the test program starts. Resolving by plain
  // name also shows that the exports have C linkage.
  QLibrary library(qEnvironmentVariable("LK_CODEC2_PATH"));
  ASSERT_TRUE(library.load()) << library.errorString().toStdString();
  EXPECT_NE(library.resolve("lk_c2_encode"), nullptr);
  EXPECT_NE(library.resolve("lk_c2_decode"), nullptr);
}

// --- the run-time binding ---

TEST(Codec2Binding, RoundTripMatchesLibcodec2) {
  // 24100 samples are 75 frames and 100 samples, so 76 frames are encoded and 24320 samples come
  // back.
  constexpr int kSamples = 3 * 8000 + 100;  // 3 s and a partial frame
  const std::vector<int16_t> pcm = test::syntheticSpeech(kSamples);
  Codec2 codec;

  const QByteArray bits = codec.encode(pcm.data(), kSamples);
  const std::vector<uint8_t> expectedBits = referenceEncode(pcm.data(), kSamples);
  ASSERT_EQ(bits.size(), 76 * kBpf);
  EXPECT_TRUE(
      std::equal(expectedBits.begin(), expectedBits.end(), reinterpret_cast<const uint8_t*>(bits.data())));

  codec.decode(bits.left(kBpf));  // resolve before forking
  // The warm-up call above also draws from the random sequence, but it ran before the fork, so
  // both sides still start level.
  const auto [samples, expectedSamples] = fromSameRandomState(
      [&] {
        const QVector<int16_t> out = codec.decode(bits);
        return Samples(out.begin(), out.end());
      },
      [&] { return referenceDecode(expectedBits.data(), 76); });
  ASSERT_EQ(samples.size(), size_t(76 * kSpf));
  EXPECT_EQ(samples, expectedSamples);

  // The codec really carried the speech: comparable loudness comes back.
  auto rms = [](const int16_t* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
      sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(n));
  };
  const double in = rms(pcm.data(), pcm.size());
  // Only the first 24100 samples are measured, which leaves out the padding that was added to fill
  // the last frame.
  const double out = rms(samples.data(), size_t(kSamples));
  // The codec is lossy, so the bounds are wide: between a quarter of the loudness and four times
  // it.
  EXPECT_GT(out, in * 0.25);
  EXPECT_LT(out, in * 4);
}

TEST(Codec2Binding, SizesOutputByWholeFrames) {
  Codec2 codec;
  const std::vector<int16_t> pcm = test::syntheticSpeech(641);
  EXPECT_EQ(codec.encode(pcm.data(), 1).size(), 6);
  EXPECT_EQ(codec.encode(pcm.data(), 320).size(), 6);
  // Encoding rounds up and decoding rounds down: 641 samples need three frames, 18 bytes, while 13
  // bytes hold only two frames and 11 bytes only one.
  EXPECT_EQ(codec.encode(pcm.data(), 641).size(), 18);
  const QByteArray bits = codec.encode(pcm.data(), 641);
  EXPECT_EQ(codec.decode(bits.left(13)).size(), 640);
  EXPECT_EQ(codec.decode(bits.left(11)).size(), 320);
  EXPECT_EQ(codec.decode(bits).size(), 960);
}

TEST(Codec2Binding, TruncatedOrEmptyInputGivesNothing) {
  Codec2 codec;
  EXPECT_TRUE(codec.encode(QVector<int16_t>{}).isEmpty());
  // With a negative count the null pointer must never be read.
  EXPECT_TRUE(codec.encode(nullptr, -5).isEmpty());
  EXPECT_TRUE(codec.decode(QByteArray()).isEmpty());
  EXPECT_TRUE(codec.decode(QByteArray(5, '\x7f')).isEmpty());
  EXPECT_EQ(codec.decode(QByteArray(13, '\xff')).size(), 640);
}

TEST(Codec2Binding, EmptyInputNeverLooksForTheLibrary) {
  // No library can be loaded from this path, so a call that gets through proves that it never
  // tried. The last check, with one whole frame, shows that the path does fail once it is needed.
  Codec2 codec({QStringLiteral("/nonexistent/liblk_codec2.so")});
  EXPECT_TRUE(codec.encode(QVector<int16_t>{}).isEmpty());
  EXPECT_TRUE(codec.decode(QByteArray(5, '\0')).isEmpty());
  EXPECT_NE(thrown([&] { codec.decode(QByteArray(6, '\0')); }), "");
}

TEST(Codec2Binding, SearchOrder) {
  {
    CodecPath path(QStringLiteral("/opt/codec/liblk_codec2.so"));
    // A path in the variable replaces the whole search; nothing else is tried after it.
    EXPECT_EQ(Codec2::codec2SearchPaths(), QStringList{"/opt/codec/liblk_codec2.so"});
  }
  {
    CodecPath path(std::nullopt);
    const QString besideApp = QDir(QCoreApplication::applicationDirPath()).filePath("liblk_codec2.so");
    // Without the variable the folder of the program comes first, then the bare name, which is
    // left to the system's own search.
    EXPECT_EQ(Codec2::codec2SearchPaths(), (QStringList{besideApp, "lk_codec2"}));
    // The test binary sits next to the built library, as the app does.
    Codec2 codec;
    EXPECT_EQ(codec.encode(speech(320)).size(), 6);
  }
}

TEST(Codec2Binding, MissingLibraryIsAClearError) {
  QTemporaryDir dir;
  const QString notALibrary = dir.filePath("liblk_codec2.so");
  QFile file(notALibrary);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a shared object\n");
  file.close();

  // Two ways to fail with the same error: a file that exists but is no library, and one that is
  // not there.
  for (const QString& path : {notALibrary, dir.filePath("absent.so")}) {
    CodecPath env(path);
    Codec2 codec;
    const std::string encodeError = thrown([&] { codec.encode(speech(320)); });
    // rfind with position 0 tests whether the message begins with this text. The path must be in
    // it too, so the reader learns where the codec was looked for.
    EXPECT_EQ(encodeError.rfind("codec library not found: ", 0), 0u) << encodeError;
    EXPECT_NE(encodeError.find(path.toStdString()), std::string::npos) << encodeError;
    // The same object is used again after its first failure, so a failed load must throw on later
    // calls as well.
    EXPECT_EQ(thrown([&] { codec.decode(QByteArray(6, '\0')); }).rfind("codec library not found: ", 0), 0u);
  }
}

TEST(Codec2Binding, MissingSymbolIsAClearError) {
  // zlib loads without trouble but has neither function, so the search succeeds and the lookup of
  // the name fails.
  CodecPath env(zlibPath());
  Codec2 codec;
  EXPECT_EQ(thrown([&] { codec.encode(speech(320)); }).rfind("codec symbol missing: lk_c2_encode", 0), 0u);
  // Each call names the function it needs itself, even on an object whose encode has already
  // failed.
  EXPECT_EQ(thrown([&] { codec.decode(QByteArray(6, '\0')); }).rfind("codec symbol missing: lk_c2_decode", 0),
            0u);
}

TEST(Codec2Binding, RefusalOfTheCodecIsAnError) {
  // The path comes from the build and names a library that loads and has both functions, as
  // neither of the two earlier messages appears. The failure comes from the call itself and is
  // reported as plain "codec2".
  Codec2 codec({QStringLiteral(LK_REFUSING_CODEC2)});
  EXPECT_EQ(thrown([&] { codec.encode(speech(320)); }), "codec2");
  EXPECT_EQ(thrown([&] { codec.decode(QByteArray(6, '\0')); }), "codec2");
}

}  // namespace
}  // namespace lk::radio
