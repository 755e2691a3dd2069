/*
 * Checks the colour code at three levels: single conversions against fixed numbers, a round trip
 * through the solver over a grid of sRGB colours, and the palettes and schemes built from a hue
 * and chroma. Colours go in as ARGB, are read as hue, chroma and tone, and where a colour comes
 * back out it is converted again before being compared. The tests share no state and can run in
 * any order.
 */
#include "kit/hct.h"

#include <gtest/gtest.h>

namespace lk::hct {
namespace {

TEST(Hct, KnownColours) {
  struct Row {
    QRgb argb;
    double hue, chroma, j, tone;
  };
  const Row rows[] = {
      {0xFFFF0000, 27.408, 113.357, 46.445, 53.233},
      {0xFF00FF00, 142.139, 108.410, 79.331, 87.737},
      {0xFF0000FF, 282.788, 87.230, 25.465, 32.302},
      {0xFFFFFFFF, 209.492, 2.869, 100.0, 100.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.argb);
    const Cam16 cam = Cam16::fromArgb(r.argb);
    EXPECT_NEAR(cam.hue, r.hue, 0.001);
    EXPECT_NEAR(cam.chroma, r.chroma, 0.001);
    EXPECT_NEAR(cam.j, r.j, 0.001);
    EXPECT_NEAR(Hct::fromArgb(r.argb).tone(), r.tone, 0.001);
  }
  // Black has no meaningful hue, so it stays out of the table and only its chroma is held to zero.
  EXPECT_NEAR(Cam16::fromArgb(0xFF000000).chroma, 0.0, 1e-9);
}

TEST(Hct, SolverReturnsEverySrgbColourItWasGiven) {
  // Steps of 15 land on both ends of a channel (17 × 15 = 255), so the 18 × 18 × 18 = 5832 colours
  // include the greys and the corners of the cube.
  for (int r = 0; r < 256; r += 15) {
    for (int g = 0; g < 256; g += 15) {
      for (int b = 0; b < 256; b += 15) {
        const QRgb argb = qRgb(r, g, b);
        const Hct h = Hct::fromArgb(argb);
        const QRgb back = solveToArgb(h.hue(), h.chroma(), h.tone());
        ASSERT_LE(std::abs(qRed(back) - r), 1) << std::hex << argb << " " << back;
        ASSERT_LE(std::abs(qGreen(back) - g), 1) << std::hex << argb << " " << back;
        ASSERT_LE(std::abs(qBlue(back) - b), 1) << std::hex << argb << " " << back;
      }
    }
  }
}

TEST(Hct, OutOfGamutChromaKeepsHueAndTone) {
  // Chroma 200 does not exist at tone 50; the solver gives the most colourful
  // colour of that hue and tone.
  const Hct h = Hct::from(120, 200, 50);
  EXPECT_NEAR(h.tone(), 50, 0.5);
  EXPECT_NEAR(h.hue(), 120, 2.0);
  EXPECT_LT(h.chroma(), 200);
  // A solver that fell back to grey would pass the tone check and the upper bound; this lower
  // bound rules that out.
  EXPECT_GT(h.chroma(), 40);
}

TEST(TonalPalette, TonesOfBlue) {
  const Hct blue = Hct::fromArgb(0xFF0000FF);
  const TonalPalette p(blue.hue(), blue.chroma());
  EXPECT_EQ(p.tone(100), 0xFFFFFFFFu);
  EXPECT_EQ(p.tone(95), 0xFFF1EFFFu);
  EXPECT_EQ(p.tone(90), 0xFFE0E0FFu);
  EXPECT_EQ(p.tone(80), 0xFFBEC2FFu);
  EXPECT_EQ(p.tone(70), 0xFF9DA3FFu);
  EXPECT_EQ(p.tone(60), 0xFF7C84FFu);
  EXPECT_EQ(p.tone(50), 0xFF5A64FFu);
  EXPECT_EQ(p.tone(40), 0xFF343DFFu);
  EXPECT_EQ(p.tone(30), 0xFF0000EFu);
  EXPECT_EQ(p.tone(20), 0xFF0001ACu);
  EXPECT_EQ(p.tone(10), 0xFF00006Eu);
  EXPECT_EQ(p.tone(0), 0xFF000000u);
}

TEST(Scheme, TonalSpotOfTheSeed) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ColorScheme s = schemeFromSeed(0xFF2B2FD9, dark);
    const double seedHue = Hct::fromArgb(0xFF2B2FD9).hue();
    // Roles sit on the documented tones of their palettes.
    EXPECT_NEAR(Hct::fromArgb(s.primary).tone(), dark ? 80 : 40, 0.6);
    EXPECT_NEAR(Hct::fromArgb(s.primary).hue(), seedHue, 2.0);
    EXPECT_NEAR(Hct::fromArgb(s.primary).chroma(), 36, 1.5);
    EXPECT_NEAR(Hct::fromArgb(s.surface).tone(), dark ? 6 : 98, 0.6);
    EXPECT_NEAR(Hct::fromArgb(s.surfaceContainerLowest).tone(), dark ? 4 : 100, 0.6);
    // The sum wraps round the colour circle: a seed hue of 320 would give 380, compared as 20.
    EXPECT_NEAR(Hct::fromArgb(s.tertiary).hue(), std::fmod(seedHue + 60, 360), 2.0);
    EXPECT_NEAR(Hct::fromArgb(s.error).hue(), 25, 2.0);
    // Text on its fill keeps the standard contrast.
    const auto contrast = [](QRgb a, QRgb b) { return contrastOfTones(lstarFromArgb(a), lstarFromArgb(b)); };
    EXPECT_GE(contrast(s.onPrimary, s.primary), 4.5);
    EXPECT_GE(contrast(s.onSurface, s.surface), 7.0);
    EXPECT_GE(contrast(s.onPrimaryContainer, s.primaryContainer), 7.0);
    EXPECT_GE(contrast(s.onError, s.error), 4.5);
    EXPECT_GE(contrast(s.onInverseSurface, s.inverseSurface), 7.0);
    EXPECT_EQ(s.surfaceTint, s.primary);
  }
  // Counts the QRgb values from primary to the end of the struct, so a colour added there but not
  // to colorRoles() fails here. It holds only while nothing but QRgb fields follows primary.
  EXPECT_EQ(colorRoles().size(), (sizeof(ColorScheme) - offsetof(ColorScheme, primary)) / sizeof(QRgb));
}

}  // namespace
}  // namespace lk::hct
