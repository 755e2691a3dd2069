/*
 * Checks theme building, colour contrast, theme switching and page transition frames. The builder
 * tests compare buildTheme's results with literal colours, with the base palettes or with a
 * contrast limit, and need no clock. The controller tests run on a manual clock that their fixture
 * installs, so a blend can be stopped at a chosen moment or run to its end. Attaching a controller
 * changes process-wide state, namely the theme that lookups fall back to and the application
 * palette, and destroying it restores them. Controllers are therefore locals of each test, so that
 * nothing leaks into the next one.
 */
#include "kit/theme.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>

#include "base/clock.h"

namespace lk {
namespace {

using theme::buildTheme;

// Keeps the alpha and reduces each channel to 8 bits, so expected literals need all eight digits,
// with FF in front for an opaque colour.
QRgb rgb(const QColor& c) {
  return c.rgba();
}

// The colours expected for one brightness and accent index. Literals are used so that an error in
// the theme's own formulas cannot also shift the expectation.
struct PaletteRow {
  Brightness brightness;
  int accent;
  QRgb accentBase;
  // Also expected as the scheme's primary role. Light rows repeat accentBase, while dark rows
  // other than accent 0 lighten it: for accent 1 the red 0x3B is 59, and 59 + 196 × 0.22 = 102.12
  // gives 102, or 0x66.
  QRgb controls;  // `accent`
  // Equals accentBase in each row but the dark one with accent 0, which has a blue of its own and
  // a gradient.
  QRgb mine;
  // Zero can stand for no gradient because an opaque colour has FF as its alpha and is never 0.
  // mineBottom is not read in that case.
  QRgb mineTop;  // 0: none
  QRgb mineBottom;
};

// Lightened accents: v + (255 − v) × 0.22 per channel, halves rounded up.
const PaletteRow kPalettes[] = {
    {Brightness::dark, 0, 0xFF5286EF, 0xFF5286EF, 0xFF4A82F0, 0xFF5A90F4, 0xFF3F78EE},
    {Brightness::dark, 1, 0xFF3B44E6, 0xFF666DEC, 0xFF3B44E6, 0, 0},
    {Brightness::dark, 2, 0xFF8B5CF6, 0xFFA580F8, 0xFF8B5CF6, 0, 0},
    {Brightness::dark, 3, 0xFFEC4899, 0xFFF070AF, 0xFFEC4899, 0, 0},
    {Brightness::dark, 4, 0xFFEF4444, 0xFFF36D6D, 0xFFEF4444, 0, 0},
    {Brightness::dark, 5, 0xFFF97316, 0xFFFA9249, 0xFFF97316, 0, 0},
    {Brightness::dark, 6, 0xFF10B981, 0xFF45C89D, 0xFF10B981, 0, 0},
    {Brightness::dark, 7, 0xFF06B6D4, 0xFF3DC6DD, 0xFF06B6D4, 0, 0},
    {Brightness::light, 0, 0xFF5286EF, 0xFF5286EF, 0xFF5286EF, 0, 0},
    {Brightness::light, 1, 0xFF3B44E6, 0xFF3B44E6, 0xFF3B44E6, 0, 0},
    {Brightness::light, 2, 0xFF8B5CF6, 0xFF8B5CF6, 0xFF8B5CF6, 0, 0},
    {Brightness::light, 3, 0xFFEC4899, 0xFFEC4899, 0xFFEC4899, 0, 0},
    {Brightness::light, 4, 0xFFEF4444, 0xFFEF4444, 0xFFEF4444, 0, 0},
    {Brightness::light, 5, 0xFFF97316, 0xFFF97316, 0xFFF97316, 0, 0},
    {Brightness::light, 6, 0xFF10B981, 0xFF10B981, 0xFF10B981, 0, 0},
    {Brightness::light, 7, 0xFF06B6D4, 0xFF06B6D4, 0xFF06B6D4, 0, 0},
};

TEST(Theme, PaletteForEveryBrightnessAndAccent) {
  for (const PaletteRow& row : kPalettes) {
    SCOPED_TRACE(testing::Message() << (row.brightness == Brightness::dark ? "dark" : "light") << " accent "
                                    << row.accent);
    // The wallpaper number 3 differs from the accent in most rows, so a mix-up of the two
    // arguments would show.
    const Theme t = buildTheme(row.brightness, row.accent, 3);
    const ChatColors& c = t.chat;
    EXPECT_EQ(rgb(c.accentBase), row.accentBase);
    EXPECT_EQ(rgb(c.accent), row.controls);
    EXPECT_EQ(rgb(c.mine), row.mine);
    EXPECT_EQ(rgb(c.onMine), 0xFFFFFFFFu);
    EXPECT_EQ(c.wallpaper, 3);
    if (row.mineTop) {
      // Asserted rather than expected, since the next lines dereference the optionals and would be
      // undefined on empty ones.
      ASSERT_TRUE(c.hasGradient());
      EXPECT_EQ(rgb(*c.mineTop), row.mineTop);
      EXPECT_EQ(rgb(*c.mineBottom), row.mineBottom);
    } else {
      EXPECT_FALSE(c.mineTop.has_value());
      EXPECT_FALSE(c.mineBottom.has_value());
    }
    // The replaced roles of the generated scheme.
    EXPECT_EQ(t.scheme.primary, row.controls);
    EXPECT_EQ(t.scheme.surface, rgb(c.surface));
    EXPECT_EQ(t.scheme.surfaceContainerLowest, rgb(c.background));
    EXPECT_EQ(t.scheme.dark, row.brightness == Brightness::dark);
    // Fields the accent does not touch come from the base.
    const ChatColors& base =
        row.brightness == Brightness::dark ? ChatColors::darkBase() : ChatColors::lightBase();
    // From here whole QColor values are compared, because these fields must be carried over from
    // the base unchanged.
    EXPECT_EQ(c.background, base.background);
    EXPECT_EQ(c.surface, base.surface);
    EXPECT_EQ(c.border, base.border);
    EXPECT_EQ(c.bar, base.bar);
    EXPECT_EQ(c.mineMeta, base.mineMeta);
    EXPECT_EQ(c.theirs, base.theirs);
    EXPECT_EQ(c.onTheirs, base.onTheirs);
    EXPECT_EQ(c.subtle, base.subtle);
    EXPECT_EQ(c.wallBase, base.wallBase);
    EXPECT_EQ(c.wallInk, base.wallInk);
    EXPECT_EQ(c.chip, base.chip);
    EXPECT_EQ(c.online, base.online);
  }
}

// The accent indices in kPalettes run from 0 to 7, so -3 becomes 0 and 12 becomes 7. The gradient
// at -3 shows that the clamped index, not the raw one, decides whether the accent is the default.
// The wallpaper number is passed on as given, even 100.
TEST(Theme, AccentIndexIsClampedAndWallpaperCarried) {
  EXPECT_EQ(rgb(buildTheme(Brightness::dark, -3, 0).chat.accentBase), 0xFF5286EFu);
  EXPECT_TRUE(buildTheme(Brightness::dark, -3, 0).chat.hasGradient());
  EXPECT_EQ(rgb(buildTheme(Brightness::light, 12, 0).chat.accentBase), 0xFF06B6D4u);
  EXPECT_EQ(rgb(buildTheme(Brightness::dark, 12, 0).chat.mine), 0xFF06B6D4u);
  EXPECT_EQ(buildTheme(Brightness::light, 0, 100).chat.wallpaper, 100);
}

TEST(Theme, WithAccentLeavesTheBaseAlone) {
  // A copy taken before the call; comparing it with a fresh darkBase() afterwards would reveal a
  // change to the shared base.
  const ChatColors before = ChatColors::darkBase();
  const ChatColors mixed = before.withAccent(QColor::fromRgba(0xFFEF4444), 5, false);
  EXPECT_EQ(ChatColors::darkBase(), before);
  EXPECT_EQ(rgb(mixed.mine), 0xFFEF4444u);
  EXPECT_FALSE(mixed.hasGradient());
  // A default accent on a base without gradient still colours own bubbles with the accent.
  const ChatColors light = ChatColors::lightBase().withAccent(QColor::fromRgba(0xFF5286EF), 0, true);
  EXPECT_EQ(rgb(light.mine), 0xFF5286EFu);
}

TEST(Theme, TowardWhiteRoundsHalvesUp) {
  // 230 + 25 × 0.22 = 235.5 → 236; 255 and 0 are fixed points of the formula's ends.
  EXPECT_EQ(theme::towardWhite(QColor(230, 0, 255), 0.22), QColor(236, 56, 255));
  // An amount of 0 adds nothing to any channel, so the colour must come back exactly.
  EXPECT_EQ(theme::towardWhite(QColor(10, 20, 30), 0.0), QColor(10, 20, 30));
}

// Accent 2 is used because in dark it is lightened, so chat.accent differs from the raw accent and
// the comparisons below tell which of the two a component takes. Values tied to the palette are
// compared with its fields, fixed ones with literals.
TEST(Theme, ComponentSettingsPerBrightness) {
  const Theme dark = buildTheme(Brightness::dark, 2, 0);
  const Theme light = buildTheme(Brightness::light, 2, 0);
  EXPECT_EQ(dark.scaffold, dark.chat.background);
  EXPECT_EQ(light.scaffold, light.chat.surface);
  // In dark the switch that is on has a fixed green whatever the accent; in light it follows the
  // accent.
  EXPECT_EQ(rgb(dark.components.switchTrackOn), 0xFF34C759u);
  EXPECT_EQ(light.components.switchTrackOn, light.chat.accent);
  EXPECT_EQ(rgb(dark.components.switchTrackOff), 0xFF39393Du);
  EXPECT_EQ(rgb(light.components.switchTrackOff), 0xFFD5DAE6u);
  EXPECT_EQ(dark.components.appBarBackground, dark.chat.background);
  EXPECT_EQ(light.components.appBarBackground, light.chat.surface);
  EXPECT_EQ(rgb(dark.components.fieldFill), 0xFF1C1C1Eu);
  EXPECT_EQ(rgb(light.components.fieldFill), 0xFFF0F2F8u);
  EXPECT_EQ(dark.components.menuSide, QColor(255, 255, 255, 23));
  EXPECT_EQ(light.components.menuSide, QColor(0, 0, 0, 15));
  EXPECT_TRUE(dark.components.dialogSide.has_value());
  EXPECT_FALSE(light.components.dialogSide.has_value());
  EXPECT_EQ(dark.components.textButton, dark.chat.accent);
  EXPECT_EQ(dark.components.filledBackground, dark.chat.accent);
  EXPECT_EQ(dark.components.divider, dark.chat.border);
  // The first two digits are the alpha: 0x3D is 61 of 255, about 24 % white, and 0x1F is 31, about
  // 12 % black.
  EXPECT_EQ(rgb(dark.components.sheetHandle), 0x3DFFFFFFu);
  EXPECT_EQ(rgb(light.components.sheetHandle), 0x1F000000u);
  // The Qt palette follows the theme.
  EXPECT_EQ(dark.palette().color(QPalette::Window), dark.scaffold);
  EXPECT_EQ(light.palette().color(QPalette::Highlight), light.chat.accent);
  EXPECT_TRUE(light.styleSheet().contains("border-radius: 14px"));
}

// Text in a palette colour reads at 3:1 on every surface it is set on; a
// colour that already does is kept, and one that does not moves the least.
TEST(Theme, TextShadesReadOnTheSurfacesAndKeepColoursThatAlreadyDo) {
  for (const Brightness b : {Brightness::light, Brightness::dark})
    for (int accent = 0; accent < int(theme::kAccents.size()); ++accent) {
      SCOPED_TRACE((b == Brightness::light ? "light " : "dark ") + std::to_string(accent));
      const Theme t = buildTheme(b, accent, 0);
      const ChatColors& c = t.chat;
      const ThemeComponents& k = t.components;
      QColor tint = c.accent;
      tint.setAlphaF(0.18);
      // The opaque colour that results when the accent at 18 % lies over the background. For a
      // background channel of 1.0 and an accent channel of 0.0 it gives 0.82. Accent text must
      // read on this mix too.
      const QColor tinted = QColor::fromRgbF(
          float(c.background.redF() * 0.82 + c.accent.redF() * 0.18),
          float(c.background.greenF() * 0.82 + c.accent.greenF() * 0.18),
          float(c.background.blueF() * 0.82 + c.accent.blueF() * 0.18));
      // Each role pairs a palette colour with its text shade and the surfaces it has to read on. A
      // surface that starts carrying such text belongs in this list. Without a gradient,
      // mineMeta's second surface just repeats the bubble colour.
      const struct {
        const char* role;
        QColor palette;
        QColor text;
        QList<QColor> backs;
      } roles[] = {
          {"accent", c.accent, t.text.accent,
           {c.surface, c.background, k.fieldFill, k.menuColor, k.sheetBackground, tinted}},
          {"subtle", c.subtle, t.text.subtle, {c.surface, c.background, k.fieldFill, c.theirs, k.menuColor}},
          {"mineMeta", c.mineMeta, t.text.mineMeta, {c.mine, c.mineBottom.value_or(c.mine)}},
      };
      for (const auto& r : roles) {
        SCOPED_TRACE(r.role);
        // Stays true only if the palette colour reaches the limit on each surface of the role; one
        // failure frees the text shade to differ.
        bool paletteReads = true;
        for (const QColor& back : r.backs) {
          // The text shade may miss the limit by 0.02, but the palette colour is held to the full
          // limit. A palette colour inside that gap counts as not reading, so it may be kept or
          // moved.
          EXPECT_GE(theme::contrast(r.text, back), theme::kTextContrast - 0.02) << back.name().toStdString();
          paletteReads = paletteReads && theme::contrast(r.palette, back) >= theme::kTextContrast;
        }
        if (paletteReads) {
          EXPECT_EQ(r.text, r.palette);
        }
      }
      EXPECT_EQ(k.textButton, t.text.accent);
      EXPECT_GE(theme::contrast(k.filledForeground, k.filledBackground), theme::kTextContrast);
      // White is required wherever it reads, and otherwise a colour darker than the key. On a key
      // of F97316, with luminance about 0.32, white gives 1.05 / 0.37, about 2.8, which is short
      // of 3:1, so the darker shade applies.
      if (theme::contrast(Qt::white, k.filledBackground) >= theme::kTextContrast) {
        EXPECT_EQ(k.filledForeground, QColor(Qt::white));
      } else {
        EXPECT_LT(theme::relativeLuminance(k.filledForeground), theme::relativeLuminance(k.filledBackground))
            << "a darker shade of the key";
      }
      EXPECT_EQ(t.palette().color(QPalette::Link), t.text.accent);
    }
  // The dark theme's default colours read as they are.
  const Theme dark = buildTheme(Brightness::dark, 0, 0);
  EXPECT_EQ(dark.text.accent, dark.chat.accent);
  EXPECT_EQ(dark.text.subtle, dark.chat.subtle);
  // The light theme's default accent and grey darken; the meta text of own bubbles lightens.
  const Theme light = buildTheme(Brightness::light, 0, 0);
  EXPECT_LT(theme::relativeLuminance(light.text.accent), theme::relativeLuminance(light.chat.accent));
  EXPECT_LT(theme::relativeLuminance(light.text.subtle), theme::relativeLuminance(light.chat.subtle));
  for (const Theme* t : {&light, &dark})
    EXPECT_GT(theme::relativeLuminance(t->text.mineMeta), theme::relativeLuminance(t->chat.mine))
        << "stays lighter than the bubble";
  // Prints the shades for reading in the test log; nothing is checked here. mineMeta is written
  // with its alpha, as it can be translucent in the palette.
  std::cout << "text shades, light: accent " << light.chat.accent.name().toStdString() << " -> "
            << light.text.accent.name().toStdString() << ", subtle " << light.chat.subtle.name().toStdString()
            << " -> " << light.text.subtle.name().toStdString() << ", mineMeta "
            << light.chat.mineMeta.name(QColor::HexArgb).toStdString() << " -> "
            << light.text.mineMeta.name(QColor::HexArgb).toStdString() << "; dark: mineMeta "
            << dark.chat.mineMeta.name(QColor::HexArgb).toStdString() << " -> "
            << dark.text.mineMeta.name(QColor::HexArgb).toStdString() << "\n";
}

TEST(Theme, ReadableOnMovesTheLeastWayThatReads) {
  // Each case says whether the text should come back untouched. Together they cover kept colours,
  // a move to black, a move to white and a translucent input.
  const struct {
    QRgb text;
    QRgb back;
    bool kept;
  } cases[] = {
      {0xFF111827, 0xFFFFFFFF, true},   // dark on white reads
      {0xFF8A94A6, 0xFFE6EAF3, false},  // grey on the light window darkens
      {0xFF8A94A6, 0xFF1C1C1E, true},   // grey on dark reads
      {0xCCE0E7FF, 0xFF5286EF, false},  // translucent pale on blue lightens, opaque
      {0xFF1B1B21, 0xFF1C1C1E, false},  // black on black turns light
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QColor::fromRgba(c.text).name(QColor::HexArgb).toStdString() + " on " +
                 QColor::fromRgba(c.back).name().toStdString());
    const QColor text = QColor::fromRgba(c.text), back = QColor::fromRgba(c.back);
    const QColor out = theme::readableOn(text, {back});
    EXPECT_GE(theme::contrast(out, back), theme::kTextContrast);
    // Compares whole colours, so a kept text must keep its alpha as well.
    EXPECT_EQ(out == text, c.kept);
    if (!c.kept) {
      // A moved colour comes back opaque, even from the translucent case.
      EXPECT_EQ(out.alpha(), 255);
      // One step less would not read.
      const bool toBlack = theme::relativeLuminance(back) > theme::relativeLuminance(out);
      const QColor end = toBlack ? QColor(Qt::black) : QColor(Qt::white);
      // Takes a channel two units back from the end it was moving to. Toward black 100 becomes
      // 102, toward white 200 becomes 198, and a channel already at the end stays. If that colour
      // still read, the shade would have been moved further than needed.
      const auto lessBy = [&](int ch, int e) { return ch + (ch < e ? -2 : ch > e ? 2 : 0); };
      const QColor less(lessBy(out.red(), end.red()), lessBy(out.green(), end.green()),
                        lessBy(out.blue(), end.blue()));
      EXPECT_LT(theme::contrast(less, back), theme::kTextContrast) << out.name().toStdString();
    }
  }
}

TEST(Theme, RelativeLuminanceFollowsTheSrgbCurve) {
  // WCAG's relative luminance, worked out here for each channel value.
  const auto linear = [](int c) {
    const double v = c / 255.0;
    // For 8 bit channels the limit falls between 10 (0.0392) and 11 (0.0431): values up to 10 use
    // the straight part and the rest the power curve. The limit of 0.04045, also in use for sRGB,
    // would split them at the same place.
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  // One channel at a time, with the others at 0 and adding nothing, so a wrong weight or curve
  // value is pinned to its channel.
  for (int c = 0; c < 256; ++c) {
    EXPECT_DOUBLE_EQ(theme::relativeLuminance(QColor(c, 0, 0)), 0.2126 * linear(c)) << c;
    EXPECT_DOUBLE_EQ(theme::relativeLuminance(QColor(0, c, 0)), 0.7152 * linear(c)) << c;
    EXPECT_DOUBLE_EQ(theme::relativeLuminance(QColor(0, 0, c)), 0.0722 * linear(c)) << c;
  }
  EXPECT_DOUBLE_EQ(theme::relativeLuminance(Qt::white), 0.2126 + 0.7152 + 0.0722);
  // Contrast is (lighter + 0.05) / (darker + 0.05), here 1.05 / 0.05 = 21, the largest possible.
  // The tolerance allows for floating-point rounding.
  EXPECT_NEAR(theme::contrast(Qt::black, Qt::white), 21.0, 1e-9);
}

// The second argument is the platform's brightness and counts only in system mode. The two fixed
// modes are given the opposite brightness to show that they ignore it.
TEST(Theme, ModePicksTheTheme) {
  EXPECT_EQ(theme::pick(ThemeMode::system, Brightness::light), Brightness::light);
  EXPECT_EQ(theme::pick(ThemeMode::system, Brightness::dark), Brightness::dark);
  EXPECT_EQ(theme::pick(ThemeMode::light, Brightness::dark), Brightness::light);
  EXPECT_EQ(theme::pick(ThemeMode::dark, Brightness::light), Brightness::dark);
}

// Time stands still in these tests until they advance _clock. The clock is uninstalled in
// TearDown, before the fixture and its member are destroyed, so the global pointer does not
// outlive it. Controllers are locals of the test body and are gone by then.
class ThemeControllerTest : public testing::Test {
 protected:
  void SetUp() override { clock::install(&_clock); }
  void TearDown() override { clock::install(nullptr); }
  ManualClock _clock;
};

TEST_F(ThemeControllerTest, ChangeBlendsOver200ms) {
  ThemeController c;
  const Theme light = buildTheme(Brightness::light, 0, 0);
  const Theme dark = buildTheme(Brightness::dark, 0, 0);
  c.setThemes(light, dark);
  EXPECT_EQ(c.current().chat, dark.chat);  // dark by default

  QWidget root;
  // Attached before the mode changes, so that the root's palette has to follow the blend; it is
  // checked once the blend is over.
  c.attach(&root);
  c.setMode(ThemeMode::light);
  EXPECT_TRUE(c.isAnimating());
  _clock.advance(100);
  // Halfway, the red channel must lie strictly between the ends. The exact value is left open, so
  // the test does not fix the shape of the easing curve.
  const QColor mid = c.current().chat.background;
  EXPECT_GT(mid.red(), 0);
  EXPECT_LT(mid.red(), light.chat.background.red());
  _clock.advance(100);
  EXPECT_FALSE(c.isAnimating());
  EXPECT_EQ(c.current().chat, light.chat);
  EXPECT_EQ(root.palette().color(QPalette::Window), light.scaffold);

  // Following the system: the platform's appearance decides without new themes.
  c.setMode(ThemeMode::system);
  c.setPlatformBrightness(Brightness::dark);
  _clock.advance(200);
  EXPECT_EQ(c.current().chat, dark.chat);

  // A new accent animates too.
  c.setThemes(light, buildTheme(Brightness::dark, 4, 0));
  EXPECT_TRUE(c.isAnimating());
  _clock.advance(200);
  EXPECT_EQ(rgb(c.current().chat.accentBase), 0xFFEF4444u);
}

TEST_F(ThemeControllerTest, ItsOwnThemesServeEitherBrightness) {
  // No themes set: the defaults of both brightnesses, whichever is asked first.
  const struct {
    ThemeMode first;
    ThemeMode then;
  } cases[] = {{ThemeMode::light, ThemeMode::dark}, {ThemeMode::dark, ThemeMode::light}};
  for (const auto& c : cases) {
    ThemeController controller;
    // Returns to the first mode at the end, to show that using the second theme has not disturbed
    // the first.
    for (const ThemeMode mode : {c.first, c.then, c.first}) {
      controller.setMode(mode);
      // Finishes the blend at once, without moving the clock, so current() holds the target's
      // exact values.
      controller.settle();
      const Brightness b = mode == ThemeMode::light ? Brightness::light : Brightness::dark;
      const Theme expected = buildTheme(b, 0, 0);
      EXPECT_EQ(controller.current().chat, expected.chat) << int(mode);
      EXPECT_EQ(controller.current().brightness, b) << int(mode);
      EXPECT_EQ(controller.current().scaffold, expected.scaffold) << int(mode);
    }
  }
  // Themes set before the light one was ever shown are the ones it shows.
  ThemeController controller;
  const Theme light = buildTheme(Brightness::light, 4, 0);
  controller.setThemes(light, buildTheme(Brightness::dark, 4, 0));
  controller.setMode(ThemeMode::light);
  controller.settle();
  EXPECT_EQ(controller.current().chat, light.chat);
}

TEST_F(ThemeControllerTest, LookupFindsTheProcessThemeOrAnOverrideElseTheDefault) {
  QWidget root;
  auto* child = new QWidget(&root);
  auto* grandchild = new QWidget(child);
  // Relies on no process controller being left over from an earlier test. Without one, a lookup
  // falls back to the dark default, even for a null widget.
  EXPECT_EQ(ChatTheme::chat(grandchild), buildTheme(Brightness::dark, 0, 0).chat);
  EXPECT_EQ(ChatTheme::chat(nullptr), buildTheme(Brightness::dark, 0, 0).chat);

  ThemeController c;
  c.setThemes(buildTheme(Brightness::light, 6, 0), buildTheme(Brightness::dark, 6, 0));
  c.setMode(ThemeMode::light);
  // The blend ends before the controller is attached, so the lookups below see final colours and
  // can be compared with literals.
  _clock.advance(200);
  c.attach(&root);
  EXPECT_EQ(rgb(ChatTheme::chat(grandchild).accent), 0xFF10B981u);
  EXPECT_EQ(ThemeController::of(grandchild), &c);

  // Built before it has a parent, or outside root (a popup on the window): the same theme.
  QWidget parentless;
  QWidget window;
  auto* popup = new QWidget(&window);
  // This widget has no parent to lead to root, so the lookup has to fall back to the process
  // controller that attach() registered.
  EXPECT_EQ(ThemeController::of(&parentless), &c);
  EXPECT_EQ(ChatTheme::chat(popup), c.current().chat);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.current().scaffold);

  // An override holds in its subtree only.
  {
    // The inner scope ends the override: once side is destroyed, the same grandchild must resolve
    // to c again.
    ThemeController side;
    side.setThemes(buildTheme(Brightness::light, 0, 0), buildTheme(Brightness::dark, 0, 0));
    side.overrideSubtree(child);
    EXPECT_EQ(ThemeController::of(grandchild), &side);
    EXPECT_EQ(ThemeController::of(&parentless), &c);
  }
  EXPECT_EQ(ThemeController::of(grandchild), &c);
}

TEST_F(ThemeControllerTest, ThePaletteBeforeTheProcessThemeComesBackWhenItGoes) {
  // Read before the controller exists, as this is the colour that must return after its
  // destruction.
  const QColor before = QApplication::palette().color(QPalette::Window);
  {
    ThemeController c;
    c.setThemes(buildTheme(Brightness::light, 0, 0), buildTheme(Brightness::dark, 0, 0));
    // With a null root there is no widget to style, yet the controller still becomes the process
    // theme.
    c.attach(nullptr);
    EXPECT_EQ(ThemeController::process(), &c);
  }
  EXPECT_EQ(ThemeController::process(), nullptr);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), before);
}

TEST(SmoothPageTransitions, IncomingAndCoveredFrames) {
  using F = SmoothPageTransitions::Frame;
  // The first argument is the page's own progress, the second that of a page covering it, and the
  // flag says whether the motion runs backwards.
  const F start = SmoothPageTransitions::wrap(0, 0, false);
  EXPECT_DOUBLE_EQ(start.offset.x(), 0.05);
  EXPECT_DOUBLE_EQ(start.opacity, 0);
  const F placed = SmoothPageTransitions::wrap(1, 0, false);
  EXPECT_DOUBLE_EQ(placed.offset.x(), 0);
  EXPECT_DOUBLE_EQ(placed.opacity, 1);
  // Fully faded in at 70 % while still sliding.
  const F at70 = SmoothPageTransitions::wrap(0.7, 0, false);
  EXPECT_DOUBLE_EQ(at70.opacity, 1);
  EXPECT_GT(at70.offset.x(), 0);
  // Reversing slides on ease-in-cubic: at the same value the page is further out.
  EXPECT_GT(SmoothPageTransitions::wrap(0.5, 0, true).offset.x(),
            SmoothPageTransitions::wrap(0.5, 0, false).offset.x());
  // A fully covered page has both progress values at 1: it moves slightly the other way and dims
  // to 0.7 rather than vanishing.
  const F covered = SmoothPageTransitions::wrap(1, 1, false);
  EXPECT_DOUBLE_EQ(covered.offset.x(), -0.03);
  EXPECT_DOUBLE_EQ(covered.opacity, 0.7);
  EXPECT_EQ(SmoothPageTransitions::kDuration.count(), 240);

  QWidget root;
  auto* page = new QWidget(&root);
  EXPECT_EQ(SmoothPageTransitions::duration(page).count(), 240);
  // Switched off on the root only, so the zero duration shows that the page picks the setting up
  // from its ancestor.
  motion::setAnimationsEnabled(&root, false);
  EXPECT_EQ(SmoothPageTransitions::duration(page).count(), 0);
}

}  // namespace
}  // namespace lk
