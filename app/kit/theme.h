#pragma once
// The app's look: the light and dark themes, the chat palette every screen
// reads instead of fixed colours, the theme mode with its animated change,
// and the page transition of pushed pages.

#include <QColor>
#include <QMargins>
#include <QObject>
#include <QPalette>
#include <QPointF>
#include <QPointer>

#include <array>
#include <chrono>
#include <initializer_list>
#include <optional>

#include "base/prefs.h"
#include "kit/hct.h"
#include "kit/motion.h"

class QPainter;
class QPixmap;
class QWidget;

namespace lk {

enum class Brightness { light, dark };

// The chat palette: named colours that screens read instead of fixed ones.
struct ChatColors {
  QColor background;
  QColor surface;
  QColor border;
  QColor bar;
  QColor accentBase;
  QColor mine;
  QColor onMine;
  QColor mineMeta;
  QColor theirs;
  QColor onTheirs;
  QColor subtle;
  QColor wallBase;
  QColor wallInk;
  QColor chip;
  QColor online;
  QColor accent;
  int wallpaper = 0;
  std::optional<QColor> mineTop;
  std::optional<QColor> mineBottom;

  static const ChatColors& darkBase();
  static const ChatColors& lightBase();

  // A copy with the accent mixed in; this palette stays as it is.
  ChatColors withAccent(const QColor& accent, int wallpaper, bool isDefault) const;
  bool hasGradient() const { return mineTop && mineBottom; }
  // Field by field blend; the wallpaper and the gradient switch at the midpoint.
  static ChatColors lerp(const ChatColors& a, const ChatColors& b, double t);
  bool operator==(const ChatColors&) const = default;
};

// Settings of the standard components, for painters and the style sheet.
struct ThemeComponents {
  QColor divider;
  int dividerSpace = 1;
  int dividerThickness = 1;

  QColor fieldFill;
  int fieldRadius = 12;
  QMargins fieldPadding{14, 12, 14, 12};

  QColor appBarBackground;
  QColor appBarTitle;
  int appBarTitleSize = 17;
  int appBarTitleWeight = 700;

  QColor menuColor;
  int menuRadius = 16;
  QColor menuSide;
  int menuPadding = 6;
  int menuElevation = 14;
  QColor menuShadow;

  QColor dialogBackground;
  int dialogRadius = 22;
  std::optional<QColor> dialogSide;
  QColor dialogTitle;
  int dialogTitleSize = 18;
  int dialogTitleWeight = 700;
  QColor dialogContent;
  int dialogContentSize = 15;
  double dialogLineHeight = 1.35;

  QColor textButton;
  int textButtonSize = 15;
  int textButtonWeight = 600;

  QColor filledBackground;
  QColor filledForeground;
  int filledRadius = 14;

  QColor sheetBackground;
  int sheetRadius = 24;
  QColor sheetHandle;

  QMargins listPadding{12, 0, 12, 0};

  QColor switchThumb;
  QColor switchTrackOn;
  QColor switchTrackOff;
  QColor switchOutline;

  bool operator==(const ThemeComponents&) const = default;
};

// Text in the palette's colours, shaded where the colour itself reads below
// 3:1 on what the text sits on. Fills and marks keep the palette's colours.
struct TextColors {
  QColor accent;    // links, text keys and labels in the accent, on the theme's surfaces
  QColor subtle;    // secondary text on the theme's surfaces
  QColor mineMeta;  // times and secondary text inside own bubbles
  bool operator==(const TextColors&) const = default;
};

// One complete theme for one brightness.
struct Theme {
  Brightness brightness = Brightness::dark;
  hct::ColorScheme scheme{};
  ChatColors chat;
  QColor scaffold;
  ThemeComponents components;
  TextColors text;

  bool dark() const { return brightness == Brightness::dark; }
  QPalette palette() const;
  QString styleSheet() const;
  static Theme lerp(const Theme& a, const Theme& b, double t);
};

namespace theme {

inline constexpr QRgb kSeed = 0xFF2B2FD9;
inline constexpr std::array<QRgb, 8> kAccents = {0xFF5286EF, 0xFF3B44E6, 0xFF8B5CF6, 0xFFEC4899,
                                                 0xFFEF4444, 0xFFF97316, 0xFF10B981, 0xFF06B6D4};
inline constexpr auto kThemeChange = std::chrono::milliseconds(200);
// The share of the way toward white that lightens a non-default accent in the dark theme.
inline constexpr double kDarkAccentLift = 0.22;

Theme buildTheme(Brightness brightness, int accent, int wallpaper);
// Each channel moved the fraction toward 255: v + (255 − v) × fraction, halves rounded up.
QColor towardWhite(const QColor& c, double fraction);
// WCAG relative luminance, 0..1.
double relativeLuminance(const QColor& c);
// The least contrast of text against its background.
inline constexpr double kTextContrast = 3.0;
// WCAG contrast ratio of two colours, 1..21; a translucent front is laid over back first.
double contrast(const QColor& front, const QColor& back);
// text, laid over the first of backs when translucent, moved the least way
// toward black (on lighter backs) or white (on darker ones) that reaches
// kTextContrast on each of backs; unchanged when it already does.
QColor readableOn(const QColor& text, std::initializer_list<QColor> backs);
// The theme that a mode picks given the platform's appearance.
Brightness pick(ThemeMode mode, Brightness platform);

}  // namespace theme

// Holds the two themes and the mode, blends from the old theme to the new one
// over 200 ms when either changes, and applies the result. The controller root
// attaches is the process's theme: every view reads it, whatever its parentage
// and however early it is built. Another controller may override it for one
// subtree, where two themes show side by side (the kit gallery).
class ThemeController : public QObject {
  Q_OBJECT
 public:
  explicit ThemeController(QObject* parent = nullptr);
  ~ThemeController() override;

  void setThemes(const Theme& light, const Theme& dark);
  void setMode(ThemeMode mode);
  void setPlatformBrightness(Brightness b);
  // Ends a blend under way at its target at once (nothing on screen yet to blend from).
  void settle();
  ThemeMode mode() const { return _mode; }
  Brightness brightness() const { return theme::pick(_mode, _platform); }

  // The theme on screen, blended while the change animates.
  const Theme& current() const { return _shown; }
  bool isAnimating() const { return _blend.isAnimating(); }

  // Makes this the process's theme and keeps root's and the application's palette in step.
  void attach(QWidget* root);
  // This theme for subtree only, over the process's.
  void overrideSubtree(QWidget* subtree);
  // The nearest override above context, else the process's theme; null when there is none.
  static ThemeController* of(const QWidget* context);
  // The process's theme, or null.
  static ThemeController* process();

 Q_SIGNALS:
  void changed();

 private:
  void retarget();
  void apply();

  std::optional<Theme> _light;  // the default one is built when first shown
  Theme _dark;
  ThemeMode _mode = ThemeMode::dark;
  Brightness _platform = Brightness::light;
  Theme _from;
  Theme _to;
  Theme _shown;
  Animation _blend;
  QPointer<QWidget> _root;
  bool _overrides = false;
};

// The palette lookup on a view: the theme of ThemeController::of; with no
// theme at all, the default dark theme (with one warning), so it never fails.
class ChatTheme {
 public:
  static const ChatColors& chat(const QWidget* context);
  static const Theme& of(const QWidget* context);
};

// The page transition of pushed pages on the desktop.
class SmoothPageTransitions {
 public:
  static constexpr auto kDuration = std::chrono::milliseconds(240);

  // Where and how a page is drawn: offset in fractions of its size, opacity.
  struct Frame {
    QPointF offset;
    double opacity = 1;
    bool operator==(const Frame&) const = default;
  };

  // The page driven by its own animation (0 hidden .. 1 in place) and by
  // the animation of the page that covers it (0 uncovered .. 1 covered).
  static Frame wrap(double animation, double secondaryAnimation, bool reversing);
  // Zero while animations are disabled: the page then shows at once.
  static std::chrono::milliseconds duration(const QWidget* context);
  // Draws a snapshot of the page into rect with wrap's frame.
  static void paint(QPainter& p, const QRect& rect, const QPixmap& page, double animation,
                    double secondaryAnimation, bool reversing);
};

}  // namespace lk
