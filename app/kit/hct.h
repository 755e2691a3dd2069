#pragma once
// Material 3 colour science: the CAM16 appearance model, the HCT space
// (CAM16 hue and chroma, CIE L* tone), tonal palettes and the tonal-spot
// colour scheme that a seed colour generates.

#include <QRgb>

#include <map>
#include <vector>

namespace lk::hct {

// sRGB helpers on 0..100 linear components and CIE L*.
double linearized(int component);
int delinearized(double linear);
double yFromLstar(double lstar);
double lstarFromY(double y);
double lstarFromArgb(QRgb argb);
QRgb argbFromLstar(double lstar);

// The CAM16 viewing conditions that HCT uses (sRGB-like surround, D65).
struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  double rgbD[3];
  static const ViewingConditions& standard();
};

struct Cam16 {
  double hue = 0;  // degrees
  double chroma = 0;
  double j = 0;
  static Cam16 fromArgb(QRgb argb);
};

// A colour by hue (0..360), chroma (0..~150) and tone (0..100). Setting a
// value solves for the nearest sRGB colour, lowering chroma where needed.
class Hct {
 public:
  static Hct from(double hue, double chroma, double tone);
  static Hct fromArgb(QRgb argb);
  double hue() const { return _hue; }
  double chroma() const { return _chroma; }
  double tone() const { return _tone; }
  QRgb toArgb() const { return _argb; }

 private:
  explicit Hct(QRgb argb);
  double _hue = 0, _chroma = 0, _tone = 0;
  QRgb _argb = 0;
};

// The sRGB colour with the given hue, chroma and L*; chroma is lowered to
// the gamut's edge when the exact colour does not exist.
QRgb solveToArgb(double hueDegrees, double chroma, double lstar);

// Tones of one hue and chroma.
class TonalPalette {
 public:
  TonalPalette() = default;
  TonalPalette(double hue, double chroma) : _hue(hue), _chroma(chroma) {}
  QRgb tone(int t) const;
  double hue() const { return _hue; }
  double chroma() const { return _chroma; }

 private:
  double _hue = 0, _chroma = 0;
  mutable std::map<int, QRgb> _cache;
};

// The colour roles of a Material 3 colour scheme.
struct ColorScheme {
  bool dark = false;
  QRgb primary, onPrimary, primaryContainer, onPrimaryContainer;
  QRgb primaryFixed, primaryFixedDim, onPrimaryFixed, onPrimaryFixedVariant;
  QRgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QRgb secondaryFixed, secondaryFixedDim, onSecondaryFixed, onSecondaryFixedVariant;
  QRgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QRgb tertiaryFixed, tertiaryFixedDim, onTertiaryFixed, onTertiaryFixedVariant;
  QRgb error, onError, errorContainer, onErrorContainer;
  QRgb surface, onSurface, surfaceDim, surfaceBright;
  QRgb surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  QRgb onSurfaceVariant, outline, outlineVariant, shadow, scrim;
  QRgb inverseSurface, onInverseSurface, inversePrimary, surfaceTint;
};

// Every colour role of ColorScheme, for code that walks all of them.
const std::vector<QRgb ColorScheme::*>& colorRoles();

// The tonal-spot scheme of a seed colour at standard contrast.
ColorScheme schemeFromSeed(QRgb seed, bool dark);

// WCAG contrast ratio of two tones (1..21).
double contrastOfTones(double a, double b);

}  // namespace lk::hct
