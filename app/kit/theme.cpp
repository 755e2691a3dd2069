/*
 * Builds a theme's colours from a brightness and an accent and spreads them over the running
 * widgets. buildTheme works in a fixed order: chat palette, scheme, components, then text colours
 * shaded until they reach the contrast limit. ThemeController picks the light or dark theme,
 * blends toward it from the colours now shown, and on each tick sets palettes and emits changed().
 * ChatTheme::of looks for a controller on the widget's ancestors, then for the process one in
 * gProcess, and falls back to a built-in dark theme. The page transitions at the end turn two
 * animation values into an offset and an opacity.
 */
#include "kit/theme.h"

#include <QApplication>
#include <QDebug>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>

namespace lk {

namespace {

// overrideSubtree sets this property on the top widget of a subtree, and ThemeController::of looks
// for it on the way up.
constexpr char kControllerProperty[] = "lkThemeController";
// Incoming page: starts 5 % of its width to the right and fades in over the first 70 %.
constexpr double kIncomingShift = 0.05;
constexpr double kFadeEnd = 0.7;
// Covered page: moves 3 % of its width to the left and dims to 70 %.
constexpr double kCoveredShift = -0.03;
constexpr double kCoveredOpacity = 0.7;

QColor rgba(QRgb v) {
  return QColor::fromRgba(v);
}

// Blends the four channels separately, alpha included, and rounds to the nearest step: 100 to 200
// at 0.25 gives 125. t is not clamped, so callers keep it within 0 to 1.
QColor mix(const QColor& a, const QColor& b, double t) {
  const auto ch = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
  return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()),
                ch(a.alpha(), b.alpha()));
}

QRgb mixRgb(QRgb a, QRgb b, double t) {
  return mix(rgba(a), rgba(b), t).rgba();
}

// A channel's linear light, looked up: building a theme measures contrast
// thousands of times, and the power function dominated it.
double channelLuminance(int c) {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      // This is the sRGB curve: a straight line near black and a power above it, running from 0 at
      // channel 0 to 1 at channel 255.
      t[size_t(i)] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table[size_t(std::clamp(c, 0, 255))];
}

// Expects the palette after withAccent, since several parts copy its accent. Two results are
// provisional: buildTheme replaces textButton, and also filledForeground where white does not read
// on the key.
ThemeComponents components(const ChatColors& c, bool dark) {
  ThemeComponents k;
  k.divider = c.border;
  k.fieldFill = rgba(dark ? 0xFF1C1C1E : 0xFFF0F2F8);
  k.appBarBackground = dark ? c.background : c.surface;
  k.appBarTitle = rgba(dark ? 0xFFFFFFFF : 0xFF111114);
  k.menuColor = rgba(dark ? 0xFF242427 : 0xFFFFFFFF);
  // Opacity shares become 8-bit alphas by rounding: 0.09 gives 23 and 0.06 gives 15.
  k.menuSide = dark ? QColor(255, 255, 255, int(std::lround(255 * 0.09)))
                    : QColor(0, 0, 0, int(std::lround(255 * 0.06)));
  k.menuShadow = QColor(0, 0, 0, int(std::lround(255 * (dark ? 0.70 : 0.25))));
  k.dialogBackground = rgba(dark ? 0xFF1C1C1E : 0xFFFFFFFF);
  // Dark dialogs get a faint edge; in the light theme the field keeps its default.
  if (dark) k.dialogSide = QColor(255, 255, 255, int(std::lround(255 * 0.08)));
  k.dialogTitle = rgba(dark ? 0xFFFFFFFF : 0xFF111827);
  k.dialogContent = rgba(dark ? 0xFFD6D6DB : 0xFF374151);
  k.textButton = c.accent;
  k.filledBackground = c.accent;
  k.filledForeground = rgba(0xFFFFFFFF);
  k.sheetBackground = rgba(dark ? 0xFF1C1C1E : 0xFFFFFFFF);
  k.sheetHandle = rgba(dark ? 0x3DFFFFFF : 0x1F000000);
  k.switchThumb = rgba(0xFFFFFFFF);
  k.switchTrackOn = dark ? rgba(0xFF34C759) : c.accent;
  k.switchTrackOff = rgba(dark ? 0xFF39393D : 0xFFD5DAE6);
  k.switchOutline = Qt::transparent;
  return k;
}

// Keys filled with the accent tint it up to this share over the surface; accent text reads on them too.
constexpr double kAccentTintMost = 0.18;

// Flattens a translucent colour onto its back, which is treated as opaque whatever its own alpha.
// White at alpha 128 over black becomes the grey 128.
QColor opaqueOver(const QColor& front, const QColor& back) {
  if (front.alpha() == 255) return front;
  QColor b = back;
  b.setAlpha(255);
  QColor f = front;
  f.setAlpha(255);
  return mix(b, f, front.alphaF());
}

// Each palette colour that text is set in, shaded to read on what it sits on.
TextColors textColors(const ChatColors& c, const ThemeComponents& k) {
  // The strongest tint, flattened over the background, serves as one more back that accent text
  // has to read on.
  QColor tint = c.accent;
  tint.setAlphaF(kAccentTintMost);
  const QColor tinted = opaqueOver(tint, c.background);
  TextColors t;
  t.accent = theme::readableOn(c.accent, {c.surface, c.background, k.fieldFill, c.theirs, k.menuColor,
                                          k.dialogBackground, k.sheetBackground, k.appBarBackground, tinted});
  t.subtle = theme::readableOn(c.subtle, {c.surface, c.background, k.fieldFill, c.theirs, k.menuColor,
                                          k.dialogBackground, k.sheetBackground, k.appBarBackground});
  // Times sit in the lower half of a bubble: on the gradient's middle and bottom.
  t.mineMeta = theme::readableOn(c.mineMeta, {c.mine, c.mineBottom.value_or(c.mine)});
  return t;
}

// Writes the alpha as a fraction with three decimals, so 128 of 255 becomes 0.502.
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(QString::number(c.alphaF(), 'f', 3));
}

// The theme root attached, and how many controllers override it for a subtree.
ThemeController* gProcess = nullptr;
int gOverrides = 0;
// The application's palette from before a process theme, given back when it goes.
QPalette gBefore;

// Built on first use and kept for the whole run, so the reference that ChatTheme::of hands out
// stays valid.
const Theme& fallbackTheme() {
  static const Theme t = theme::buildTheme(Brightness::dark, 0, 0);
  return t;
}

}  // namespace

const ChatColors& ChatColors::darkBase() {
  // Alpha comes first in these values: 0xC7303034 is the grey 303034 at alpha 199 of 255. The
  // named fields must stay in the order in which ChatColors declares them.
  static const ChatColors c{
      .background = rgba(0xFF000000),
      .surface = rgba(0xFF1C1C1E),
      .border = rgba(0xFF2C2C2E),
      .bar = rgba(0xC7303034),
      .accentBase = rgba(0xFF5286EF),
      .mine = rgba(0xFF4A82F0),
      .onMine = rgba(0xFFFFFFFF),
      .mineMeta = rgba(0xBFE3ECFF),
      .theirs = rgba(0xFF262629),
      .onTheirs = rgba(0xFFFFFFFF),
      .subtle = rgba(0xFF8E8E93),
      .wallBase = rgba(0xFF000000),
      .wallInk = rgba(0xFF17191F),
      .chip = rgba(0xD9222225),
      .online = rgba(0xFF34C759),
      .accent = rgba(0xFF5286EF),
      .wallpaper = 0,
      .mineTop = rgba(0xFF5A90F4),
      .mineBottom = rgba(0xFF3F78EE),
  };
  return c;
}

const ChatColors& ChatColors::lightBase() {
  // There is no bubble gradient here, so withAccent gives the bubbles the accent colour even for
  // the default accent.
  static const ChatColors c{
      .background = rgba(0xFFE6EAF3),
      .surface = rgba(0xFFFFFFFF),
      .border = rgba(0xFFDCE1EC),
      .bar = rgba(0xF2FFFFFF),
      .accentBase = rgba(0xFF3B44E6),
      .mine = rgba(0xFF3B44E6),
      .onMine = rgba(0xFFFFFFFF),
      .mineMeta = rgba(0xCCE0E7FF),
      .theirs = rgba(0xFFFFFFFF),
      .onTheirs = rgba(0xFF111827),
      .subtle = rgba(0xFF8A94A6),
      .wallBase = rgba(0xFFDDE3F1),
      .wallInk = rgba(0x14313A8F),
      .chip = rgba(0x99404A73),
      .online = rgba(0xFF10B981),
      .accent = rgba(0xFF3B44E6),
      .wallpaper = 0,
      .mineTop = std::nullopt,
      .mineBottom = std::nullopt,
  };
  return c;
}

ChatColors ChatColors::withAccent(const QColor& accentColor, int wallpaperIndex, bool isDefault) const {
  ChatColors c = *this;
  c.accentBase = accentColor;
  c.onMine = rgba(0xFFFFFFFF);
  // The palette's own bubble colour belongs with its gradient and stays only when both the default
  // accent and a gradient are present.
  c.mine = (isDefault && mineTop) ? mine : accentColor;
  // Another accent drops the gradient; otherwise bubbles would still be painted with the base
  // palette's top and bottom colours.
  if (!isDefault) {
    c.mineTop.reset();
    c.mineBottom.reset();
  }
  // The background's luminance tells the dark base from the light one: black measures 0 and gets
  // the lift, the pale light background gets none.
  const double lift = theme::relativeLuminance(background) < 0.5 ? theme::kDarkAccentLift : 0.0;
  // Only the accent is lifted. accentBase, and mine where it takes the accent, keep the colour as
  // chosen.
  c.accent = isDefault ? accentColor : theme::towardWhite(accentColor, lift);
  c.wallpaper = wallpaperIndex;
  return c;
}

ChatColors ChatColors::lerp(const ChatColors& a, const ChatColors& b, double t) {
  const auto m = [t](const QColor& x, const QColor& y) { return mix(x, y, t); };
  // Values that cannot be blended, such as the wallpaper index, switch over at the halfway point.
  const ChatColors& near = t < 0.5 ? a : b;
  ChatColors c;
  c.background = m(a.background, b.background);
  c.surface = m(a.surface, b.surface);
  c.border = m(a.border, b.border);
  c.bar = m(a.bar, b.bar);
  c.accentBase = m(a.accentBase, b.accentBase);
  c.mine = m(a.mine, b.mine);
  c.onMine = m(a.onMine, b.onMine);
  c.mineMeta = m(a.mineMeta, b.mineMeta);
  c.theirs = m(a.theirs, b.theirs);
  c.onTheirs = m(a.onTheirs, b.onTheirs);
  c.subtle = m(a.subtle, b.subtle);
  c.wallBase = m(a.wallBase, b.wallBase);
  c.wallInk = m(a.wallInk, b.wallInk);
  c.chip = m(a.chip, b.chip);
  c.online = m(a.online, b.online);
  c.accent = m(a.accent, b.accent);
  c.wallpaper = near.wallpaper;
  // A gradient has nothing to blend with when the other side lacks one, so the nearer side's
  // stops, or their absence, are taken whole.
  if (a.hasGradient() && b.hasGradient()) {
    c.mineTop = m(*a.mineTop, *b.mineTop);
    c.mineBottom = m(*a.mineBottom, *b.mineBottom);
  } else {
    c.mineTop = near.mineTop;
    c.mineBottom = near.mineBottom;
  }
  return c;
}

QPalette Theme::palette() const {
  const QColor text = QColor::fromRgba(scheme.onSurface);
  QPalette p;
  // Active and inactive windows get the same colours, so losing focus does not change how a window
  // looks.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, scaffold);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, components.fieldFill);
    p.setColor(group, QPalette::AlternateBase, chat.surface);
    p.setColor(group, QPalette::Text, text);
    // The local text hides the member of the same name, hence this->text for the shaded text
    // colours.
    p.setColor(group, QPalette::PlaceholderText, this->text.subtle);
    p.setColor(group, QPalette::Button, chat.surface);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, chat.onMine);
    p.setColor(group, QPalette::Highlight, chat.accent);
    p.setColor(group, QPalette::HighlightedText, chat.onMine);
    p.setColor(group, QPalette::Link, this->text.accent);
    p.setColor(group, QPalette::LinkVisited, this->text.accent);
    p.setColor(group, QPalette::ToolTipBase, components.menuColor);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::Mid, chat.border);
    p.setColor(group, QPalette::Dark, chat.border);
    p.setColor(group, QPalette::Light, chat.surface);
    p.setColor(group, QPalette::Shadow, components.menuShadow);
  }
  // Disabled widgets keep their backgrounds, while the four text roles below fall back to the
  // palette's plain subtle colour.
  const QColor disabled = chat.subtle;
  p.setColor(QPalette::Disabled, QPalette::Window, scaffold);
  p.setColor(QPalette::Disabled, QPalette::Base, components.fieldFill);
  p.setColor(QPalette::Disabled, QPalette::Button, chat.surface);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
    p.setColor(QPalette::Disabled, role, disabled);
  return p;
}

QString Theme::styleSheet() const {
  // The arg calls can be chained because css() writes no percent sign; a percent sign followed by
  // a digit in an inserted value would be taken as a place marker by the next call.
  const ThemeComponents& k = components;
  const QString text = css(QColor::fromRgba(scheme.onSurface));
  QString s;
  s += QStringLiteral(
           "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; border: none; border-radius: "
           "%3px; padding: %4px %5px; }\n")
           .arg(css(k.fieldFill), text)
           .arg(k.fieldRadius)
           .arg(k.fieldPadding.top())
           .arg(k.fieldPadding.left());
  s += QStringLiteral(
           "QMenu { background: %1; border: 1px solid %2; border-radius: %3px; padding: %4px 0px; color: %5; "
           "}\n")
           .arg(css(k.menuColor), css(k.menuSide))
           .arg(k.menuRadius)
           .arg(k.menuPadding)
           .arg(text);
  s += QStringLiteral("QMenu::item:selected { background: %1; }\n").arg(css(chat.border));
  s += QStringLiteral("QDialog { background: %1; }\n").arg(css(k.dialogBackground));
  // The button rules match on the lkRole property. A role set after the sheet was applied shows
  // only once the widget's style is polished again.
  s +=
      QStringLiteral(
          "QPushButton[lkRole=\"text\"] { background: transparent; border: none; color: %1; font-size: %2pt; "
          "font-weight: %3; }\n")
          .arg(css(k.textButton))
          .arg(k.textButtonSize)
          .arg(k.textButtonWeight);
  s += QStringLiteral(
           "QPushButton[lkRole=\"filled\"] { background: %1; color: %2; border: none; border-radius: %3px; "
           "padding: 10px 18px; }\n")
           .arg(css(k.filledBackground), css(k.filledForeground))
           .arg(k.filledRadius);
  // Frame shapes 4 and 5 are QFrame's HLine and VLine, so this colours the separator lines.
  s += QStringLiteral("QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %1; }\n")
           .arg(css(k.divider));
  return s;
}

Theme Theme::lerp(const Theme& a, const Theme& b, double t) {
  // Both ends return the exact theme, so a finished blend carries no rounding and no field of the
  // other theme.
  if (t <= 0) return a;
  if (t >= 1) return b;
  // Fields not blended below, such as the brightness, radii and font sizes, come from the nearer
  // theme and change at the halfway point.
  Theme r = t < 0.5 ? a : b;
  r.chat = ChatColors::lerp(a.chat, b.chat, t);
  r.scaffold = mix(a.scaffold, b.scaffold, t);
  r.text = {mix(a.text.accent, b.text.accent, t), mix(a.text.subtle, b.text.subtle, t),
            mix(a.text.mineMeta, b.text.mineMeta, t)};
  for (QRgb hct::ColorScheme::*role : hct::colorRoles())
    r.scheme.*role = mixRgb(a.scheme.*role, b.scheme.*role, t);
  // Component colours are listed by hand: one added to ThemeComponents needs an entry here to fade
  // instead of jumping halfway.
  for (QColor ThemeComponents::*field :
       {&ThemeComponents::divider, &ThemeComponents::fieldFill, &ThemeComponents::appBarBackground,
        &ThemeComponents::appBarTitle, &ThemeComponents::menuColor, &ThemeComponents::menuSide,
        &ThemeComponents::menuShadow, &ThemeComponents::dialogBackground, &ThemeComponents::dialogTitle,
        &ThemeComponents::dialogContent, &ThemeComponents::textButton, &ThemeComponents::filledBackground,
        &ThemeComponents::filledForeground, &ThemeComponents::sheetBackground, &ThemeComponents::sheetHandle,
        &ThemeComponents::switchThumb, &ThemeComponents::switchTrackOn, &ThemeComponents::switchTrackOff,
        &ThemeComponents::switchOutline}) {
    r.components.*field = mix(a.components.*field, b.components.*field, t);
  }
  return r;
}

namespace theme {

QColor towardWhite(const QColor& c, double fraction) {
  // Works in whole hundredths, and the added 50 rounds to the nearest value. Channel 82 with
  // fraction 0.1 gains (173 * 10 + 50) / 100 = 17 and becomes 99; fraction 0 changes nothing.
  const int hundredths = int(std::lround(fraction * 100));
  const auto ch = [hundredths](int v) { return v + ((255 - v) * hundredths + 50) / 100; };
  return QColor(ch(c.red()), ch(c.green()), ch(c.blue()), c.alpha());
}

// Runs from 0 for black to 1 for white, as the three weights add up to 1. Alpha is ignored, so
// translucent colours must be flattened first, as contrast does with its front.
double relativeLuminance(const QColor& c) {
  return 0.2126 * channelLuminance(c.red()) + 0.7152 * channelLuminance(c.green()) +
         0.0722 * channelLuminance(c.blue());
}

double contrast(const QColor& front, const QColor& back) {
  const double a = relativeLuminance(opaqueOver(front, back)), b = relativeLuminance(back);
  // The ratio goes from 1 for equal colours to 21 for white on black, 1.05 / 0.05, and the lighter
  // side is put on top whichever argument it is.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Returns the text colour unchanged if it reads on all the backs, then tries its flattened form,
// then shades that toward white or black. With no backs there is nothing to check.
QColor readableOn(const QColor& text, std::initializer_list<QColor> backs) {
  if (backs.size() == 0) return text;
  // Translucent text is flattened over the first back in the list, so the order of the backs can
  // affect the result.
  const QColor start = opaqueOver(text, *backs.begin());
  const auto reads = [&](const QColor& c) {
    return std::all_of(backs.begin(), backs.end(), [&](const QColor& b) { return contrast(c, b) >= kTextContrast; });
  };
  // A colour that already reads is returned with its alpha; the shades tried further down are
  // opaque.
  if (reads(text)) return text;
  if (reads(start)) return start;
  // Lighter text than its backs stays lighter, darker stays darker: the
  // fewest steps of 1/256 toward that end that read, else toward the other.
  double lighter = 0;
  // The backs vote on the direction. Text lighter than two of three backs scores 1 and goes toward
  // white; a tie or an equal luminance leans toward black.
  for (const QColor& b : backs)
    lighter += relativeLuminance(start) > relativeLuminance(opaqueOver(b, start)) ? 1 : -1;
  const auto toward = [&](const QColor& end) -> std::optional<QColor> {
    // Trying the smallest step first finds the shade closest to the original; step 256 is the pure
    // end colour.
    for (int step = 1; step <= 256; ++step)
      if (const QColor c = mix(start, end, step / 256.0); reads(c)) return c;
    return std::nullopt;
  };
  const QColor first = lighter > 0 ? QColor(Qt::white) : QColor(Qt::black);
  const QColor second = lighter > 0 ? QColor(Qt::black) : QColor(Qt::white);
  if (auto c = toward(first)) return *c;
  // If no shade in either direction reads on every back at once, the pure colour at the second end
  // is returned.
  return toward(second).value_or(second);
}

Brightness pick(ThemeMode mode, Brightness platform) {
  switch (mode) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  // Reached in system mode, where the platform's brightness decides.
  return platform;
}

Theme buildTheme(Brightness brightness, int accent, int wallpaper) {
  const bool dark = brightness == Brightness::dark;
  // An accent outside the list takes the nearest entry: -1 becomes 0, which counts as the default
  // accent.
  const int index = std::clamp(accent, 0, int(kAccents.size()) - 1);
  const ChatColors& base = dark ? ChatColors::darkBase() : ChatColors::lightBase();
  Theme t;
  t.brightness = brightness;
  t.chat = base.withAccent(rgba(kAccents[index]), wallpaper, index == 0);
  // The seed never changes: each brightness's scheme is generated once per run.
  static const hct::ColorScheme lightScheme = hct::schemeFromSeed(kSeed, false);
  // Both schemes are generated by the first call, whichever brightness it asks for.
  static const hct::ColorScheme darkScheme = hct::schemeFromSeed(kSeed, true);
  t.scheme = dark ? darkScheme : lightScheme;
  // The seed's scheme knows nothing of the chosen accent, so these roles are overwritten to match
  // the chat palette.
  t.scheme.primary = t.chat.accent.rgba();
  t.scheme.surface = t.chat.surface.rgba();
  t.scheme.surfaceContainerLowest = t.chat.background.rgba();
  t.scaffold = dark ? t.chat.background : t.chat.surface;
  // The order matters: components read the finished chat palette, text colours read the component
  // backgrounds, and the button label then takes the shaded accent.
  t.components = components(t.chat, dark);
  t.text = textColors(t.chat, t.components);
  t.components.textButton = t.text.accent;
  // White reads on most accents; on the light ones the label is the accent's
  // own darker shade, the least that reads on the key.
  const QColor& key = t.components.filledBackground;
  // Measured against itself the key has contrast 1 and is not lighter than its back, so readableOn
  // tries darker shades first.
  if (theme::contrast(t.components.filledForeground, key) < theme::kTextContrast)
    t.components.filledForeground = theme::readableOn(key, {key});
  return t;
}

}  // namespace theme

ThemeController::ThemeController(QObject* parent) : QObject(parent), _blend(theme::kThemeChange, this) {
  // The default light theme is built when it is first shown: a start in the dark never needs it.
  _dark = theme::buildTheme(Brightness::dark, 0, 0);
  // With all three equal, the first retarget has real colours to blend from.
  _from = _to = _shown = _dark;
  _blend.setValue(1);
  // Connected after the value is set to 1, so constructing a controller does not touch palettes or
  // emit changed().
  connect(&_blend, &Animation::ticked, this, [this](double v) {
    _shown = Theme::lerp(_from, _to, v);
    apply();
  });
}

void ThemeController::setThemes(const Theme& light, const Theme& dark) {
  _light = light;
  _dark = dark;
  // retarget decides whether the new pair changes anything on screen; replacing the theme that is
  // not in use starts no blend.
  retarget();
}

void ThemeController::setMode(ThemeMode mode) {
  _mode = mode;
  retarget();
}

void ThemeController::setPlatformBrightness(Brightness b) {
  _platform = b;
  retarget();
}

// Ends a running blend at once by moving it to its last value; an idle controller is left alone.
void ThemeController::settle() {
  if (_blend.isAnimating()) _blend.setValue(1);
}

void ThemeController::retarget() {
  // Must come before the target is chosen, because the line below dereferences _light.
  if (brightness() == Brightness::light && !_light) _light = theme::buildTheme(Brightness::light, 0, 0);
  const Theme& target = brightness() == Brightness::dark ? _dark : *_light;
  // Themes count as equal when chat colours, primary and brightness agree. Setting the same mode
  // again therefore does not restart the blend.
  if (target.chat == _to.chat && target.scheme.primary == _to.scheme.primary &&
      target.brightness == _to.brightness)
    return;
  // Blending from what is shown, not from the old target, keeps the colours from jumping when the
  // mode changes in the middle of a blend.
  _from = _shown;
  _to = target;
  _blend.forward(0);
}

ThemeController::~ThemeController() {
  // Only the current process controller gives the earlier palette back; one that was replaced
  // leaves the application alone.
  if (gProcess == this) {
    gProcess = nullptr;
    QApplication::setPalette(gBefore);
  }
  if (_overrides) --gOverrides;
}

// Runs on each tick of the blend. The palettes are set before changed() is emitted, so slots
// already find the new colours in place.
void ThemeController::apply() {
  if (_root) _root->setPalette(_shown.palette());
  // Views outside root (popups on the window, top-level sheets) take it from the application.
  if (gProcess == this) QApplication::setPalette(_shown.palette());
  Q_EMIT changed();
}

void ThemeController::attach(QWidget* root) {
  // Saved only while no process controller exists. A second attach would otherwise record a
  // theme's own palette as the one to give back.
  if (!gProcess) gBefore = QApplication::palette();
  gProcess = this;
  _root = root;
  QApplication::setPalette(_shown.palette());
  if (root) root->setPalette(_shown.palette());
}

void ThemeController::overrideSubtree(QWidget* subtree) {
  _root = subtree;
  if (!subtree) return;
  // Counted once per controller however often it is called, to match the single decrement in the
  // destructor.
  if (!_overrides) ++gOverrides;
  _overrides = true;
  // Stored as a plain QObject pointer, the type that of() reads back before casting to the
  // controller.
  subtree->setProperty(kControllerProperty, QVariant::fromValue(static_cast<QObject*>(this)));
  subtree->setPalette(_shown.palette());
}

ThemeController* ThemeController::process() {
  return gProcess;
}

ThemeController* ThemeController::of(const QWidget* context) {
  // Most runs have no override: no walk up the parents.
  if (gOverrides > 0) {
    // The search starts at the widget itself, so the nearest override wins. A null context skips
    // the loop and gets the process controller.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
      const QVariant v = w->property(kControllerProperty);
      if (v.isValid()) {
        if (auto* c = qobject_cast<ThemeController*>(v.value<QObject*>())) return c;
      }
    }
  }
  return gProcess;
}

const Theme& ChatTheme::of(const QWidget* context) {
  if (auto* c = ThemeController::of(context)) return c->current();
  // Views may ask for colours on every paint, so the warning is given once per run.
  static bool warned = false;
  if (!warned) {
    warned = true;
    qWarning().noquote() << "theme: no theme is set; "
                         << (context ? context->metaObject()->className() : "a view")
                         << " takes the default dark one";
  }
  return fallbackTheme();
}

const ChatColors& ChatTheme::chat(const QWidget* context) {
  return of(context).chat;
}

SmoothPageTransitions::Frame SmoothPageTransitions::wrap(double animation, double secondaryAnimation,
                                                         bool reversing) {
  // When reversing, the value runs from 1 down to 0. Ease-in then moves fast at first and settles
  // slowly, as ease-out does on the way forward.
  const auto slide = reversing ? motion::easeInCubic : motion::easeOutCubic;
  const double in = slide(animation);
  const double covered = slide(secondaryAnimation);
  Frame f;
  // The offset is a fraction of the page width: 0.05 before entering, 0 when in place, -0.03 when
  // fully covered by the next page.
  f.offset = QPointF(kIncomingShift * (1 - in) + kCoveredShift * covered, 0);
  const double fadeIn = motion::interval(animation, 0, kFadeEnd, motion::easeOut);
  const double dim = motion::interval(secondaryAnimation, 0, kFadeEnd, motion::easeOut);
  // The two effects multiply: a page fully in and fully covered has 1 * (1 - 0.3) = 0.7.
  f.opacity = fadeIn * (1 - (1 - kCoveredOpacity) * dim);
  return f;
}

std::chrono::milliseconds SmoothPageTransitions::duration(const QWidget* context) {
  return motionTime(context, int(kDuration.count()));
}

void SmoothPageTransitions::paint(QPainter& p, const QRect& rect, const QPixmap& page, double animation,
                                  double secondaryAnimation, bool reversing) {
  const Frame f = wrap(animation, secondaryAnimation, reversing);
  p.save();
  // Multiplying keeps an opacity that the caller has already set on the painter.
  p.setOpacity(p.opacity() * f.opacity);
  // The fractions become pixels here: an entering page 800 px wide starts 40 px to the right.
  const QPointF shift(f.offset.x() * rect.width(), f.offset.y() * rect.height());
  // The source rectangle covers the whole pixmap in its own pixels, so a picture taken at a higher
  // pixel ratio is scaled to fit rect.
  p.drawPixmap(QRectF(rect).translated(shift), page, QRectF(page.rect()));
  p.restore();
}

}  // namespace lk
