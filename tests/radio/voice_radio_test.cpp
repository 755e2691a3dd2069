// Voice clips over the radio: reading WAVs down to 8 kHz, the 20.36 s cut,
// the WAV and the level bars of a received clip, and files that cannot be used.

#include <gtest/gtest.h>

#include <QtEndian>

#include "communities/codec2_binding.h"
#include "communities/voice_codec_io.h"
#include "radio/synthetic_speech.h"
#include "radio/test_wav.h"

using namespace lk;
using namespace lk::test;
using voice_codec_io::_pcm8k;

namespace {

// Neither reader checks bounds, so the buffer must reach past the field: the header test asserts
// the size of the WAV before it reads any offset.
quint32 u32(const QByteArray& b, int at) {
  return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 u16(const QByteArray& b, int at) {
  return qFromLittleEndian<quint16>(b.constData() + at);
}

// A constant signal keeps its value under averaging, so a reader's first sample can be checked at
// any rate.
std::vector<int16_t> mono(int n, int16_t value = 1000) {
  return std::vector<int16_t>(size_t(n), value);
}

}  // namespace

// The first channel rises by 1 per frame and the second stays at 30000, so mixing them would shift
// every mean. Output sample k averages the frames from floor(5.5125 × k) up to the next such
// bound: frames 0 to 4 for k = 0, 5 to 10 for k = 1, and 44094 to 44099 for k = 7999.
TEST(VoicePcmTest, StereoAt44100IsTheFirstChannelAveragedDown) {
  std::vector<int16_t> stereo;
  for (int i = 0; i < 44100; ++i) {
    stereo.push_back(int16_t(i - 22050));
    stereo.push_back(30000);
  }
  const auto pcm = _pcm8k(wav(stereo, 2, 44100));
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 8000);
  EXPECT_EQ((*pcm)[0], -22048);    // mean of 5: -22050 … -22046
  EXPECT_EQ((*pcm)[1], -22042);    // mean of 6: -22045 … -22040 is -22042.5, truncated toward zero
  EXPECT_EQ((*pcm)[7999], 22046);  // mean of 6: 22044 … 22049
  // Blocks of 5 or 6: the means step by 5.5125 on average.
  for (int i = 1; i < 8000; ++i) {
    // A block used twice would give a step of 0, a block left out one of about 11.
    const int step = (*pcm)[i] - (*pcm)[i - 1];
    ASSERT_TRUE(step == 5 || step == 6) << i << ": " << step;
  }
}

TEST(VoicePcmTest, WavsThatCanAndCannotBeRead) {
  const QByteArray eight = pcm16(mono(100, 7));
  // A data chunk that claims too much is clamped to the bytes present, but any other chunk that
  // claims too much ends the walk before the data is found. Without the pad after "abc" the walk
  // lands one byte late: it takes "ata" and 0xC8 as an id, then 00 00 00 07 as the size
  // 0x07000000, far past the end. In the case of the short fmt, the 40 zero bytes pass as five
  // empty chunks of 8, which leads the walk to a fmt body of only two bytes.
  const struct Case {
    const char* what;
    QByteArray file;
    // A count of 0 is still a result: 100 samples at 0xFFFFFFFF Hz are too short for one sample at
    // 8 kHz, so the value check below must skip it.
    qsizetype samples;  // -1: none
  } cases[] = {
      {"8 kHz mono keeps its length", wav(mono(100, 7), 1, 8000), 100},
      {"8-bit", riff(fmtChunk(1, 8000, 8) + chunk("data", eight)), -1},
      {"24-bit", riff(fmtChunk(1, 8000, 24) + chunk("data", eight)), -1},
      {"7999 Hz", riff(fmtChunk(1, 7999, 16) + chunk("data", eight)), -1},
      {"rate 0", riff(fmtChunk(1, 0, 16) + chunk("data", eight)), -1},
      {"zero channels", riff(fmtChunk(0, 8000, 16) + chunk("data", eight)), -1},
      {"rate of 4 GHz", riff(fmtChunk(1, 0xFFFFFFFF, 16) + chunk("data", eight)), 0},
      {"data before fmt", riff(chunk("data", eight) + fmtChunk(1, 8000, 16)), -1},
      {"no data", riff(fmtChunk(1, 8000, 16) + chunk("LIST", QByteArray(40, 'l'))), -1},
      {"data longer than the file", riff(fmtChunk(1, 8000, 16) + chunk("data", eight, 1'000'000)), 100},
      {"an odd chunk skipped with its pad",
       riff(fmtChunk(1, 8000, 16) + chunk("LIST", "abc") + chunk("data", eight)), 100},
      {"an odd chunk without its pad misleads the walk",
       riff(fmtChunk(1, 8000, 16) + chunk("LIST", "abc", -1, false) + chunk("data", eight)), -1},
      {"a half sample at the end", riff(fmtChunk(1, 8000, 16) + chunk("data", eight + "x")), 100},
      {"a chunk size near 2^32",
       riff(fmtChunk(1, 8000, 16) + chunk("junk", QByteArray(8, 'j'), 0xFFFFFFF0) + chunk("data", eight)),
       -1},
      {"a data size near 2^32", riff(fmtChunk(1, 8000, 16) + chunk("data", eight, 0xFFFFFFFF)), 100},
      {"fmt fields past the end", riff(QByteArray(40, '\0').prepend(chunk("pad ", {})) + chunk("fmt ", "ab")),
       -1},
      {"43 bytes", wav(mono(100), 1, 8000).left(43), -1},
      {"not RIFF", QByteArray("RIFX") + wav(mono(100), 1, 8000).mid(4), -1},
      {"empty", QByteArray(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pcm = _pcm8k(c.file);
    if (c.samples < 0) {
      EXPECT_FALSE(pcm);
    } else {
      ASSERT_TRUE(pcm);
      EXPECT_EQ(pcm->size(), c.samples);
      if (c.samples > 0) {
        EXPECT_EQ((*pcm)[0], 7);
      }
    }
  }
}

TEST(VoicePcmTest, EveryCutOfAFileIsRefusedOrReadWithinIt) {
  // The 400 values are 200 stereo frames at 16 kHz, hence 100 samples at 8 kHz, the most that any
  // cut may give.
  const QByteArray file =
      riff(fmtChunk(2, 16000, 16) + chunk("LIST", "abc") + chunk("data", pcm16(mono(400, 9))));
  for (qsizetype n = 0; n <= file.size(); ++n) {
    // A shorter cut is a copy of its own, so the rest of the file does not lie behind it in
    // memory.
    const QByteArray cut = file.left(n);
    const auto pcm = _pcm8k(cut);
    if (pcm) {
      EXPECT_LE(pcm->size(), 100);
    }
  }
}

// A frame is 6 bytes for 40 ms, or 320 samples. The limit of 20.36 s is 509 frames, so 509 × 6 =
// 3054 bytes. Bytes short of a frame add no time: 5 bytes last 0 ms, and 13 bytes hold two frames,
// 80 ms.
TEST(RadioVoiceTest, ClipsAreCutTo2036SecondsAndLastByWholeFrames) {
  EXPECT_FALSE(radioVoice(QByteArray("RIFF")));
  EXPECT_FALSE(radioVoice(riff(fmtChunk(1, 8000, 16) + chunk("data", {}))));
  const std::vector<int16_t> speech = syntheticSpeech(25 * 8000);
  const auto long25 = radioVoice(wav(speech, 1, 8000));
  ASSERT_TRUE(long25);
  EXPECT_EQ(long25->size(), 3054);
  // At 8 kHz mono the samples must come through the WAV unchanged, or these bits would differ.
  EXPECT_EQ(*long25, Codec2::shared().encode(speech.data(), voice_codec_io::kMaxSamples));
  EXPECT_EQ(radioVoiceMs(*long25), 20360);
  EXPECT_EQ(radioVoiceMs(QByteArray(5, 'x')), 0);
  EXPECT_EQ(radioVoiceMs(QByteArray(13, 'x')), 80);
}

TEST(RadioVoiceTest, AReceivedClipBecomesAWavWithItsHeader) {
  const std::vector<int16_t> speech = syntheticSpeech(1920);
  const QByteArray bits = Codec2::shared().encode(speech.data(), qsizetype(speech.size()));
  ASSERT_EQ(bits.size(), 36);
  const RadioVoiceClip clip = radioVoiceWav(bits);
  const QByteArray& w = clip.wav;
  // 36 bytes are 6 frames, so 1920 samples or 3840 bytes after a 44-byte header. The RIFF size
  // leaves out its own first 8 bytes: 3884 - 8 = 3876.
  ASSERT_EQ(w.size(), 44 + 3840);
  EXPECT_EQ(w.left(4), "RIFF");
  EXPECT_EQ(u32(w, 4), 3876u);
  EXPECT_EQ(w.mid(8, 4), "WAVE");
  EXPECT_EQ(w.mid(12, 4), "fmt ");
  EXPECT_EQ(u32(w, 16), 16u);
  EXPECT_EQ(u16(w, 20), 1);
  EXPECT_EQ(u16(w, 22), 1);
  EXPECT_EQ(u32(w, 24), 8000u);
  EXPECT_EQ(u32(w, 28), 16000u);
  EXPECT_EQ(u16(w, 32), 2);
  EXPECT_EQ(u16(w, 34), 16);
  EXPECT_EQ(w.mid(36, 4), "data");
  EXPECT_EQ(u32(w, 40), 3840u);
  // The bars are those of the samples in the file (the decoder's noise differs per call).
  const auto samples = _pcm8k(w);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1920);
  EXPECT_EQ(clip.bars, voice_codec_io::bars(samples->constData(), samples->size()));
  // Two silent sets of bars would also compare equal, so one bar must rise above 0.
  EXPECT_GT(*std::max_element(clip.bars.begin(), clip.bars.end()), 0);

  // Less than one frame still gives a valid header, with an empty data chunk.
  const RadioVoiceClip tiny = radioVoiceWav(QByteArray(5, 'x'));
  EXPECT_EQ(tiny.wav.size(), 44);
  EXPECT_EQ(u32(tiny.wav, 40), 0u);
  EXPECT_TRUE(tiny.bars.isEmpty());
}

TEST(RadioVoiceTest, BarsArePeaksOfBlocksScaledTo255) {
  std::vector<int16_t> pcm(4800, 0);
  // Each peak sits on the last sample of its block of 100 and every other one is negative, so a
  // block cut short or a sign left in would show.
  for (int b = 0; b < 48; ++b)
    pcm[size_t(b * 100 + 99)] = int16_t(b % 2 ? -b * 600 : b * 600);
  const QList<int> bars = voice_codec_io::bars(pcm.data(), 4800);
  ASSERT_EQ(bars.size(), 48);
  EXPECT_EQ(bars[0], 0);
  EXPECT_EQ(bars[1], 5);     // 600 / 32768 × 255 = 4.67
  EXPECT_EQ(bars[47], 219);  // 28200 / 32768 × 255 = 219.45

  // One sample more than 48 × 100 rounds the block length up to 101. Samples 4746 and 4747 lie on
  // either side of the last boundary.
  std::vector<int16_t> longer(4801, 0);
  longer[4747] = 100;  // the last block starts at 47 × 101
  longer[4746] = 20000;
  const QList<int> uneven = voice_codec_io::bars(longer.data(), 4801);
  ASSERT_EQ(uneven.size(), 48);
  EXPECT_EQ(uneven[46], 156);  // 20000 / 32768 × 255 = 155.64
  EXPECT_EQ(uneven[47], 1);    // a block of 54 samples: 4801 - 4747

  // These values pin the rounding to nearest: 64 gives 0.498 and 65 gives 0.506. The magnitude of
  // -32768 does not fit in int16_t, so it has to be taken in a wider type.
  const struct {
    int16_t peak;
    int bar;
  } scale[] = {{-32768, 255}, {32767, 255}, {16384, 128}, {-16384, 128}, {64, 0}, {65, 1}, {193, 2}};
  for (const auto& s : scale) {
    const int16_t one[] = {s.peak};
    EXPECT_EQ(voice_codec_io::bars(one, 1), QList<int>{s.bar}) << s.peak;
  }
  EXPECT_TRUE(voice_codec_io::bars(nullptr, 0).isEmpty());
}
