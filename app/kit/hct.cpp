/*
 * Converts between 8-bit sRGB and hue, chroma and tone (CAM16 hue and chroma, L* tone), and
 * derives a light or dark colour scheme from one seed colour. Linear RGB and luminance run from 0
 * to 100 throughout. solveToArgb is the hub: it tries the Newton solver findResultByJ first and
 * falls back to bisectToLimit when that returns 0. schemeFromSeed builds palettes from the seed's
 * hue, describes roles by nominal tone and background, lets resolveTone shift tones for contrast,
 * then solves for the colour. The viewing conditions and the solver tables made from them are
 * built once, on first use, and shared.
 */
#include "kit/hct.h"

#include <QColor>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

namespace lk::hct {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = std::numbers::pi;
constexpr Vec3 kWhitePointD65 = {95.047, 100.0, 108.883};
// The rows give X, Y and Z. Row sums times 100 match kWhitePointD65 (the first is 0.95047), so
// linear white (100, 100, 100) lands on the white point.
constexpr Mat3 kSrgbToXyz = {
    {{0.41233895, 0.35762064, 0.18051042}, {0.2126, 0.7152, 0.0722}, {0.01932141, 0.11916382, 0.95034478}}};
constexpr Mat3 kXyzToCam16Rgb = {
    {{0.401288, 0.650173, -0.051461}, {-0.250268, 1.204414, 0.045854}, {-0.002079, 0.048952, 0.953127}}};
// The Y row of kSrgbToXyz; the two must agree, or the solver would aim at a different luminance
// than lstarFromArgb measures.
constexpr Vec3 kYFromLinrgb = {0.2126, 0.7152, 0.0722};
// Convergence limits of the exact solver.
constexpr int kSolverRounds = 5;
// In units of luminance Y, where white is 100.
constexpr double kSolverTolerance = 0.002;
// A linear channel may pass 100 by this much through rounding and still count as in gamut;
// delinearized clamps it to 255.
constexpr double kGamutSlack = 100.01;

// Treats v as a column vector, m times v, despite the argument order.
Vec3 multiply(const Vec3& v, const Mat3& m) {
  return {v[0] * m[0][0] + v[1] * m[0][1] + v[2] * m[0][2], v[0] * m[1][0] + v[1] * m[1][1] + v[2] * m[1][2],
          v[0] * m[2][0] + v[1] * m[2][1] + v[2] * m[2][2]};
}

// The product applies b first, then a. The result has to start at zero because the loop adds into
// it.
Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Divides the adjugate by the determinant, so m must be invertible; there is no check for a zero
// determinant.
Mat3 inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Mat3 r;
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

double signum(double x) {
  return x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0);
}

// fmod keeps the sign of its input, so negative results get one turn added: -30 gives 330.
double sanitizeDegrees(double degrees) {
  degrees = std::fmod(degrees, 360.0);
  return degrees < 0 ? degrees + 360.0 : degrees;
}

// Adding four turns first makes the argument of fmod positive. Differences of two atan2 results
// stay within one turn of zero, so they fit: -pi/2 gives 3pi/2.
double sanitizeRadians(double angle) {
  return std::fmod(angle + kPi * 8, kPi * 2);
}

// Cube root above e, a straight line below it. The branches meet at e, where kappa * e is 8 and
// both give 24/116, about 0.207.
double labF(double t) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  return t > e ? std::cbrt(t) : (kappa * t + 16) / 116;
}

// Undoes labF. Comparing the cube with e picks the same branch that labF took.
double labInvf(double ft) {
  constexpr double e = 216.0 / 24389.0;
  constexpr double kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116 * ft - 16) / kappa;
}

// qRgb sets alpha to 255, so the result is never 0, which leaves 0 free to mean "no colour" in
// findResultByJ.
QRgb argbFromLinrgb(const Vec3& linrgb) {
  return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
}

Vec3 xyzFromArgb(QRgb argb) {
  return multiply(Vec3{linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))},
                  kSrgbToXyz);
}

// The linear-RGB (0..100) to pre-adaptation cone response matrix of the
// standard viewing conditions, and its inverse.
struct SolverTables {
  Mat3 scaledDiscountFromLinrgb;
  Mat3 linrgbFromScaledDiscount;
  // Entry i is the border between the 8-bit values i and i + 1, in linear 0..100 and ascending,
  // which is why 255 entries serve 256 values.
  std::array<double, 255> criticalPlanes;
};

const SolverTables& solverTables() {
  static const SolverTables tables = [] {
    const auto& vc = ViewingConditions::standard();
    Mat3 m = multiply(kXyzToCam16Rgb, kSrgbToXyz);
    // Folds the white-point discount and the luminance factor into each cone row, so hueOf can
    // pass the product straight to chromaticAdaptation, and the inverse undoes them in one
    // multiplication.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        m[i][j] *= vc.rgbD[i] * vc.fl / 100.0;
    SolverTables t;
    t.scaledDiscountFromLinrgb = m;
    t.linrgbFromScaledDiscount = inverse(m);
    for (int i = 0; i < 255; ++i) {
      // The linear value at which the 8-bit sRGB value passes i + 0.5.
      const double v = (i + 0.5) / 255.0;
      t.criticalPlanes[i] = 100.0 * (v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return tables;
}

// Like delinearized but neither rounded nor clamped, because bisectToLimit needs to know where
// between two 8-bit values a channel lies.
double trueDelinearized(double component) {
  const double normalized = component / 100.0;
  const double d =
      normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return d * 255.0;
}

// Compresses a cone response whose luminance factor is already applied. The power works on the
// magnitude and the sign is put back, since a negative base with a fractional exponent gives NaN.
double chromaticAdaptation(double component) {
  const double af = std::pow(std::abs(component), 0.42);
  return signum(component) * 400.0 * af / (af + 27.13);
}

// Solves the compression for its input: with p = |x|^0.42, p = 27.13a / (400 - a). The max keeps
// the base from going negative when a exceeds 400, where pow would give NaN.
double inverseChromaticAdaptation(double adapted) {
  const double a = std::abs(adapted);
  const double base = std::max(0.0, 27.13 * a / (400.0 - a));
  return signum(adapted) * std::pow(base, 1.0 / 0.42);
}

// Returns CAM16 hue in radians from -pi to pi, using the same a and b formulas as Cam16::fromArgb.
// Callers compare it only through areInCyclicOrder, so the jump at pi does no harm.
double hueOf(const Vec3& linrgb) {
  const Vec3 sd = multiply(linrgb, solverTables().scaledDiscountFromLinrgb);
  const double rA = chromaticAdaptation(sd[0]);
  const double gA = chromaticAdaptation(sd[1]);
  const double bA = chromaticAdaptation(sd[2]);
  const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
  const double b = (rA + gA - 2.0 * bA) / 9.0;
  return std::atan2(b, a);
}

// True when, turning upward from a, b comes before c. In degrees, 350, 10, 30 holds because 20 <
// 40. The start a counts as inside the arc, the end c does not.
bool areInCyclicOrder(double a, double b, double c) {
  return sanitizeRadians(b - a) < sanitizeRadians(c - a);
}

Vec3 lerpPoint(const Vec3& s, double t, const Vec3& e) {
  return {s[0] + (e[0] - s[0]) * t, s[1] + (e[1] - s[1]) * t, s[2] + (e[2] - s[2]) * t};
}

// Finds the point on the line through source and target whose given channel equals coordinate. The
// two must differ in that channel, or the division is by zero.
Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis) {
  const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
  return lerpPoint(source, t, target);
}

bool isBounded(double x) {
  return 0.0 <= x && x <= 100.0;
}

// The n-th of the 12 edges of the RGB cube crossing the plane of luminance y, or none.
std::optional<Vec3> nthVertex(double y, int n) {
  const double kR = kYFromLinrgb[0], kG = kYFromLinrgb[1], kB = kYFromLinrgb[2];
  // a and b run through the four corner combinations of the two fixed channels as n goes through
  // four steps.
  const double a = n % 4 <= 1 ? 0.0 : 100.0;
  const double b = n % 2 == 0 ? 0.0 : 100.0;
  // Edges 0 to 3 run along red, 4 to 7 along green and 8 to 11 along blue; the free channel is
  // solved from y. For y = 50, n = 0 needs red 235 and yields none, while n = 4 yields green 69.9
  // with red and blue at 0.
  if (n < 4) {
    const double r = (y - a * kG - b * kB) / kR;
    if (isBounded(r)) return Vec3{r, a, b};
  } else if (n < 8) {
    const double g = (y - b * kR - a * kB) / kG;
    if (isBounded(g)) return Vec3{b, g, a};
  } else {
    const double bl = (y - a * kR - b * kG) / kB;
    if (isBounded(bl)) return Vec3{a, b, bl};
  }
  return std::nullopt;
}

// The plane of luminance y cuts the RGB cube in a polygon. This walks its corners and narrows an
// arc of hue from left to right around targetHue, ending with the two corners that bound the
// polygon side crossing that hue. If no edge crosses the plane, both ends stay black.
std::pair<Vec3, Vec3> bisectToSegment(double y, double targetHue) {
  Vec3 left{}, right{};
  double leftHue = 0, rightHue = 0;
  bool initialized = false, uncut = true;
  for (int n = 0; n < 12; ++n) {
    const auto mid = nthVertex(y, n);
    if (!mid) continue;
    const double midHue = hueOf(*mid);
    if (!initialized) {
      // The first corner serves as both ends, so the arc starts as the full circle.
      left = right = *mid;
      leftHue = rightHue = midHue;
      initialized = true;
      continue;
    }
    // While both ends are the same corner the cyclic test cannot describe a full circle, so uncut
    // lets the second corner through. Later corners matter only if they fall inside the current
    // arc.
    if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
      uncut = false;
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = *mid;
        rightHue = midHue;
      } else {
        left = *mid;
        leftHue = midHue;
      }
    }
  }
  return {left, right};
}

// Finds the most colourful point of the wanted hue at luminance y, on the surface of the cube.
// Both ends of the segment lie in the plane of that luminance, so any point interpolated between
// them keeps it while each channel in turn is bisected.
Vec3 bisectToLimit(double y, double targetHue) {
  auto [left, right] = bisectToSegment(y, targetHue);
  double leftHue = hueOf(left);
  const auto& planes = solverTables().criticalPlanes;
  for (int axis = 0; axis < 3; ++axis) {
    // A channel that does not change along the segment has nothing to bisect, and setCoordinate
    // would divide by zero on it.
    if (left[axis] == right[axis]) continue;
    int lPlane, rPlane;
    // The plane numbers are rounded outward so the range covers both ends: a channel from 0 to 100
    // gives planes -1 and 255.
    if (left[axis] < right[axis]) {
      lPlane = int(std::floor(trueDelinearized(left[axis]) - 0.5));
      rPlane = int(std::ceil(trueDelinearized(right[axis]) - 0.5));
    } else {
      lPlane = int(std::ceil(trueDelinearized(left[axis]) - 0.5));
      rPlane = int(std::floor(trueDelinearized(right[axis]) - 0.5));
    }
    // Eight halvings are enough: the widest range, 256 planes, shrinks to 1, where the ends lie
    // between neighbouring borders.
    for (int i = 0; i < 8 && std::abs(rPlane - lPlane) > 1; ++i) {
      const int mPlane = int(std::floor((lPlane + rPlane) / 2.0));
      // Cutting at borders between 8-bit values, not at plain midpoints, stops the search once
      // finer steps could no longer change the rounded channel. The clamp keeps the index inside
      // the table.
      const Vec3 mid = setCoordinate(left, planes[std::clamp(mPlane, 0, 254)], right, axis);
      const double midHue = hueOf(mid);
      // Keeps the half that holds the target hue. The test needs only the left and middle hues, so
      // no hue is tracked for the right end.
      if (areInCyclicOrder(leftHue, targetHue, midHue)) {
        right = mid;
        rPlane = mPlane;
      } else {
        left = mid;
        leftHue = midHue;
        lPlane = mPlane;
      }
    }
  }
  return lerpPoint(left, 0.5, right);
}

// Newton steps on J for a colour of the given hue and chroma at luminance y; 0 when out of gamut.
QRgb findResultByJ(double hueRadians, double chroma, double y) {
  const auto& vc = ViewingConditions::standard();
  // A starting guess that treats luminance as growing with the square of J: y = 25 starts at J =
  // 55.
  double j = std::sqrt(y) * 11.0;
  // This factor, eHue and p1 depend on hue and viewing conditions but not on J, so they stay
  // outside the loop. They mirror the terms in Cam16::fromArgb.
  const double tInnerCoeff = 1 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
  const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
  const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
  const double hSin = std::sin(hueRadians), hCos = std::cos(hueRadians);
  for (int round = 0; round < kSolverRounds; ++round) {
    const double jNormalized = j / 100.0;
    // Undoes chroma = alpha * sqrt(J / 100). Grey, or J at 0, takes 0 so that nothing is divided
    // by zero.
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(jNormalized);
    const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
    // Inverts the lightness formula of Cam16::fromArgb to recover the achromatic response from J.
    const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
    const double p2 = ac / vc.nbb;
    // gamma is the distance from grey that yields t at this hue; splitting it by cosine and sine
    // gives the opponent values a and b.
    const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11 * t * hCos + 108.0 * t * hSin);
    const double a = gamma * hCos, b = gamma * hSin;
    // Solves the equations for p2, a and b back into the three compressed cone responses.
    const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
    const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
    const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
    const Vec3 scaled = {inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                         inverseChromaticAdaptation(bA)};
    const Vec3 linrgb = multiply(scaled, solverTables().linrgbFromScaledDiscount);
    // A negative channel means no displayable colour has this hue and chroma at the current J; the
    // caller then takes the bisection path.
    if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) return 0;
    const double fnj =
        kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
    if (fnj <= 0) return 0;
    // The last round accepts whatever luminance it has reached, so every path returns by then. The
    // upper gamut limit is tested only here because earlier rounds may overshoot and come back.
    if (round == kSolverRounds - 1 || std::abs(fnj - y) < kSolverTolerance) {
      if (linrgb[0] > kGamutSlack || linrgb[1] > kGamutSlack || linrgb[2] > kGamutSlack) return 0;
      return argbFromLinrgb(linrgb);
    }
    // Newton's step with the slope taken as 2 * fnj / j, as for a square law. For y = 50 the first
    // J is 77.8; if that gave fnj = 60, the next would be 71.3.
    j = j - (fnj - y) * j / (2 * fnj);
  }
  return 0;
}

// Contrast helpers on tones.
double ratioOfYs(double y1, double y2) {
  // The WCAG contrast ratio on a 0..100 scale, where its 0.05 becomes 5. White on black gives 105
  // / 5 = 21, and the argument order does not matter.
  const double lighter = std::max(y1, y2), darker = std::min(y1, y2);
  return (lighter + 5.0) / (darker + 5.0);
}

// Returns the tone above the given one that reaches the ratio, or -1 when there is none. Tone 50
// at 4.5 would need luminance 100.4, more than white has, so it yields -1.
double lighterTone(double tone, double ratio) {
  if (tone < 0 || tone > 100) return -1;
  const double darkY = yFromLstar(tone);
  const double lightY = ratio * (darkY + 5.0) - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
  // The 0.4 goes past the exact answer to leave room for rounding to 8-bit channels.
  const double value = lstarFromY(lightY) + 0.4;
  return (value < 0 || value > 100) ? -1 : value;
}

// The mirror of lighterTone. On a dark background darkY goes negative, which makes the tone
// negative and the result -1.
double darkerTone(double tone, double ratio) {
  if (tone < 0 || tone > 100) return -1;
  const double lightY = yFromLstar(tone);
  const double darkY = (lightY + 5.0) / ratio - 5.0;
  const double real = ratioOfYs(lightY, darkY);
  if (real < ratio && std::abs(real - ratio) > 0.04) return -1;
  const double value = lstarFromY(darkY) - 0.4;
  return (value < 0 || value > 100) ? -1 : value;
}

// Rounds first, so 59.4 counts as 59 and prefers light, while 59.5 counts as 60 and prefers dark.
bool prefersLightForeground(double tone) {
  return std::round(tone) < 60.0;
}

// A side that cannot reach the ratio is replaced by its extreme, 100 or 0, and the preferred side
// wins unless the other does better. For tone 50 at 4.5, white reaches only 4.48, so the answer is
// the dark tone, about 1.4, although light is preferred. The result may still miss the ratio when
// neither side can meet it.
double foregroundTone(double bgTone, double ratio) {
  const double lighterRaw = lighterTone(bgTone, ratio);
  const double lighter = lighterRaw < 0 ? 100.0 : lighterRaw;
  const double darkerRaw = darkerTone(bgTone, ratio);
  const double darker = darkerRaw < 0 ? 0.0 : darkerRaw;
  const double lighterRatio = contrastOfTones(lighter, bgTone);
  const double darkerRatio = contrastOfTones(darker, bgTone);
  if (prefersLightForeground(bgTone)) {
    // When both sides fall short by nearly the same amount, the preferred light side is kept.
    const bool negligible =
        std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
    return (lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible) ? lighter : darker;
  }
  return (darkerRatio >= ratio || darkerRatio >= lighterRatio) ? darker : lighter;
}

}  // namespace

double linearized(int component) {
  const double normalized = component / 255.0;
  return normalized <= 0.040449936 ? normalized / 12.92 * 100.0
                                   : std::pow((normalized + 0.055) / 1.055, 2.4) * 100.0;
}

// Rounds to the nearest 8-bit value and clamps, so slightly out-of-range input is accepted.
int delinearized(double linear) {
  const double normalized = linear / 100.0;
  const double d =
      normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  return std::clamp(int(std::round(d * 255.0)), 0, 255);
}

// Tone 50 gives a luminance of about 18.4, not 50.
double yFromLstar(double lstar) {
  return 100.0 * labInvf((lstar + 16.0) / 116.0);
}

double lstarFromY(double y) {
  return labF(y / 100.0) * 116.0 - 16.0;
}

double lstarFromArgb(QRgb argb) {
  return lstarFromY(xyzFromArgb(argb)[1]);
}

QRgb argbFromLstar(double lstar) {
  const int c = delinearized(yFromLstar(lstar));
  return qRgb(c, c, c);
}

// Clamping makes a tone outside 0..100 count as black or white.
double contrastOfTones(double a, double b) {
  return ratioOfYs(yFromLstar(std::clamp(a, 0.0, 100.0)), yFromLstar(std::clamp(b, 0.0, 100.0)));
}

const ViewingConditions& ViewingConditions::standard() {
  static const ViewingConditions vc = [] {
    // Works out to about 11.7, from a mid-grey of tone 50.
    const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
    const double backgroundLstar = 50.0;
    const double surround = 2.0;
    const Vec3 rgbW = multiply(kWhitePointD65, kXyzToCam16Rgb);
    // With surround 2, f is 1.0 and c is 0.69.
    const double f = 0.8 + surround / 10.0;
    const double c =
        f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0) : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
    // The degree of adaptation to the white point, about 0.85 here; 1 would discount the white
    // fully, 0 not at all.
    double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
    d = std::clamp(d, 0.0, 1.0);
    ViewingConditions v{};
    v.nc = f;
    v.c = c;
    for (int i = 0; i < 3; ++i)
      v.rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4F = 1.0 - k4;
    v.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
    v.flRoot = std::pow(v.fl, 0.25);
    v.n = yFromLstar(backgroundLstar) / kWhitePointD65[1];
    v.z = 1.48 + std::sqrt(v.n);
    v.nbb = 0.725 / std::pow(v.n, 0.2);
    v.ncb = v.nbb;
    double rgbA[3];
    for (int i = 0; i < 3; ++i) {
      const double af = std::pow(v.fl * v.rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * af / (af + 27.13);
    }
    // The achromatic response of white, by the same formula as in Cam16::fromArgb, so white comes
    // out at J = 100. It reads nbb, which must be set before it.
    v.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * v.nbb;
    return v;
  }();
  return vc;
}

Cam16 Cam16::fromArgb(QRgb argb) {
  const auto& vc = ViewingConditions::standard();
  const Vec3 xyz = xyzFromArgb(argb);
  const Vec3 rgbC = multiply(xyz, kXyzToCam16Rgb);
  double rgbA[3];
  // Compression uses the magnitude and restores the sign, since a cone response can be negative.
  for (int i = 0; i < 3; ++i) {
    const double dC = vc.rgbD[i] * rgbC[i];
    const double af = std::pow(vc.fl * std::abs(dC) / 100.0, 0.42);
    rgbA[i] = signum(dC) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * rgbA[0] + -12.0 * rgbA[1] + rgbA[2]) / 11.0;
  const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  const double hue = sanitizeDegrees(std::atan2(b, a) * 180.0 / kPi);
  const double ac = p2 * vc.nbb;
  const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
  const double huePrime = hue < 20.14 ? hue + 360 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
  // The 0.305 keeps the divisor above zero for black, which comes out with hue, J and chroma all 0
  // without a special case.
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(1.64 - std::pow(0.29, vc.n), 0.73) * std::pow(t, 0.9);
  Cam16 cam;
  cam.hue = hue;
  cam.j = j;
  cam.chroma = alpha * std::sqrt(j / 100.0);
  return cam;
}

// Keeps hue and tone and gives up chroma when the request lies outside sRGB, up to the rounding to
// 8-bit channels.
QRgb solveToArgb(double hueDegrees, double chroma, double lstar) {
  // Hue means nothing without chroma, and at the two ends of the tone scale only black or white
  // exists, so these go straight to grey and spare the solvers.
  if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999) return argbFromLstar(lstar);
  const double hueRadians = sanitizeDegrees(hueDegrees) / 180.0 * kPi;
  const double y = yFromLstar(lstar);
  if (const QRgb exact = findResultByJ(hueRadians, chroma, y); exact != 0) return exact;
  return argbFromLinrgb(bisectToLimit(y, hueRadians));
}

// Forces the colour opaque, then measures the coordinates from it.
Hct::Hct(QRgb argb) : _argb(argb | 0xFF000000u) {
  const Cam16 cam = Cam16::fromArgb(_argb);
  _hue = cam.hue;
  _chroma = cam.chroma;
  _tone = lstarFromArgb(_argb);
}

Hct Hct::from(double hue, double chroma, double tone) {
  // The coordinates are read back from the solved colour, so chroma can be lower than was asked
  // for when the request was out of gamut.
  return Hct(solveToArgb(hue, chroma, tone));
}

Hct Hct::fromArgb(QRgb argb) {
  return Hct(argb);
}

// Solves a tone once per palette; later calls read it from _cache.
QRgb TonalPalette::tone(int t) const {
  if (auto it = _cache.find(t); it != _cache.end()) return it->second;
  const QRgb argb = solveToArgb(_hue, _chroma, t);
  _cache.emplace(t, argb);
  return argb;
}

namespace {

// One colour role: its palette, its nominal tone and the contrast it keeps
// against its background at standard contrast.
struct Role {
  // Not owned; the palette has to outlive the role.
  const TonalPalette* palette;
  std::function<double(bool dark)> tone;
  // Without it resolveTone returns the nominal tone as it is, whatever the ratio.
  std::function<double(bool dark)> background;  // empty: a background role
  // Consulted only when background is set too.
  std::function<double(bool dark)> secondBackground;
  double ratio = 0;
  // Such a role is kept out of tones 50 up to 60.
  bool isBackground = false;
};

double resolveTone(const Role& role, bool dark) {
  double answer = role.tone(dark);
  if (!role.background) return answer;
  const double bg = role.background(dark);
  // The nominal tone stays if it already meets the ratio. Light primary, 40 on 87, reaches 4.6 of
  // 4.5 and is left alone; light onPrimary, 100 on 40, reaches 6.46 of 7 and still ends at 100,
  // the best available.
  if (contrastOfTones(bg, answer) < role.ratio) answer = foregroundTone(bg, role.ratio);
  // Moves a background role out of the band to 49 if that still meets the ratio, else to 60.
  if (role.isBackground && answer >= 50 && answer < 60)
    answer = contrastOfTones(49, bg) >= role.ratio ? 49 : 60;
  if (role.secondBackground) {
    const double bg2 = role.secondBackground(dark);
    const double upper = std::max(bg, bg2), lower = std::min(bg, bg2);
    // Checks the tone against both backgrounds, since the step above looked only at the first.
    if (contrastOfTones(upper, answer) >= role.ratio && contrastOfTones(lower, answer) >= role.ratio)
      return answer;
    // A tone lighter than the lighter background, or darker than the darker one, by the full ratio
    // clears the other background as well.
    const double light = lighterTone(upper, role.ratio);
    const double darkOpt = darkerTone(lower, role.ratio);
    const bool preferLight = prefersLightForeground(bg) || prefersLightForeground(bg2);
    if (preferLight) return light < 0 ? 100 : light;
    // If just one side has a solution, take it; otherwise dark is used, falling back to black.
    if ((light >= 0) != (darkOpt >= 0)) return light >= 0 ? light : darkOpt;
    return darkOpt < 0 ? 0 : darkOpt;
  }
  return answer;
}

QRgb resolve(const Role& role, bool dark) {
  return solveToArgb(role.palette->hue(), role.palette->chroma(), resolveTone(role, dark));
}

// Captures the two values by copy, because the returned function outlives this call.
std::function<double(bool)> tones(double light, double dark) {
  return [=](bool d) { return d ? dark : light; };
}

}  // namespace

// Lists the colours in a fixed order as member pointers, so code can walk a scheme without naming
// fields. A colour missing from the list would be skipped by such code.
const std::vector<QRgb ColorScheme::*>& colorRoles() {
  using S = ColorScheme;
  static const std::vector<QRgb S::*> roles = {&S::primary,
                                               &S::onPrimary,
                                               &S::primaryContainer,
                                               &S::onPrimaryContainer,
                                               &S::primaryFixed,
                                               &S::primaryFixedDim,
                                               &S::onPrimaryFixed,
                                               &S::onPrimaryFixedVariant,
                                               &S::secondary,
                                               &S::onSecondary,
                                               &S::secondaryContainer,
                                               &S::onSecondaryContainer,
                                               &S::secondaryFixed,
                                               &S::secondaryFixedDim,
                                               &S::onSecondaryFixed,
                                               &S::onSecondaryFixedVariant,
                                               &S::tertiary,
                                               &S::onTertiary,
                                               &S::tertiaryContainer,
                                               &S::onTertiaryContainer,
                                               &S::tertiaryFixed,
                                               &S::tertiaryFixedDim,
                                               &S::onTertiaryFixed,
                                               &S::onTertiaryFixedVariant,
                                               &S::error,
                                               &S::onError,
                                               &S::errorContainer,
                                               &S::onErrorContainer,
                                               &S::surface,
                                               &S::onSurface,
                                               &S::surfaceDim,
                                               &S::surfaceBright,
                                               &S::surfaceContainerLowest,
                                               &S::surfaceContainerLow,
                                               &S::surfaceContainer,
                                               &S::surfaceContainerHigh,
                                               &S::surfaceContainerHighest,
                                               &S::onSurfaceVariant,
                                               &S::outline,
                                               &S::outlineVariant,
                                               &S::shadow,
                                               &S::scrim,
                                               &S::inverseSurface,
                                               &S::onInverseSurface,
                                               &S::inversePrimary,
                                               &S::surfaceTint};
  return roles;
}

ColorScheme schemeFromSeed(QRgb seed, bool dark) {
  // Tonal spot: the seed's hue at moderate chroma, a calm secondary, a tertiary
  // 60 degrees away, near-grey neutrals and a fixed red for errors.
  constexpr double kPrimaryChroma = 36, kSecondaryChroma = 16, kTertiaryChroma = 24, kTertiaryShift = 60;
  constexpr double kNeutralChroma = 6, kNeutralVariantChroma = 8, kErrorHue = 25, kErrorChroma = 84;
  // Minimum contrast ratios of the standard contrast level.
  constexpr double kText = 7, kLabel = 4.5, kOutline = 3, kNone = 1;

  // Only the hue is used below, so two seeds of equal hue give the same scheme.
  const Hct source = Hct::fromArgb(seed);
  const TonalPalette p(source.hue(), kPrimaryChroma), s(source.hue(), kSecondaryChroma),
      t(sanitizeDegrees(source.hue() + kTertiaryShift), kTertiaryChroma), n(source.hue(), kNeutralChroma),
      nv(source.hue(), kNeutralVariantChroma), e(kErrorHue, kErrorChroma);

  const Role surfaceDim{&n, tones(87, 6)}, surfaceBright{&n, tones(98, 24)};
  // The surface tone nearest to the foreground tones: 87 in light mode, 24 in dark. Text that
  // meets its ratio here also meets it on the other surfaces, which run from 87 to 100 in light
  // and from 4 to 24 in dark.
  const auto highest = [&](bool d) { return resolveTone(d ? surfaceBright : surfaceDim, d); };
  const Role inverseSurface{&n, tones(20, 90)};
  const auto inverseBg = [&](bool d) { return resolveTone(inverseSurface, d); };

  ColorScheme c;
  c.dark = dark;
  // Points at fields of c, so each group is filled in place by the loop below.
  struct Group {
    const TonalPalette* pal;
    QRgb *main, *on, *container, *onContainer, *fixed, *fixedDim, *onFixed, *onFixedVariant;
  };
  const Group groups[] = {
      {&p, &c.primary, &c.onPrimary, &c.primaryContainer, &c.onPrimaryContainer, &c.primaryFixed,
       &c.primaryFixedDim, &c.onPrimaryFixed, &c.onPrimaryFixedVariant},
      {&s, &c.secondary, &c.onSecondary, &c.secondaryContainer, &c.onSecondaryContainer, &c.secondaryFixed,
       &c.secondaryFixedDim, &c.onSecondaryFixed, &c.onSecondaryFixedVariant},
      {&t, &c.tertiary, &c.onTertiary, &c.tertiaryContainer, &c.onTertiaryContainer, &c.tertiaryFixed,
       &c.tertiaryFixedDim, &c.onTertiaryFixed, &c.onTertiaryFixedVariant},
      {&e, &c.error, &c.onError, &c.errorContainer, &c.onErrorContainer, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Group& g : groups) {
    const Role main{g.pal, tones(40, 80), highest, {}, kLabel, true};
    const Role container{g.pal, tones(90, 30), highest, {}, kNone, true};
    // These go through resolveTone so that text is measured against the background's adjusted
    // tone, not its nominal one.
    const auto mainBg = [&](bool d) { return resolveTone(main, d); };
    const auto containerBg = [&](bool d) { return resolveTone(container, d); };
    *g.main = resolve(main, dark);
    *g.on = resolve({g.pal, tones(100, 20), mainBg, {}, kText}, dark);
    *g.container = resolve(container, dark);
    *g.onContainer = resolve({g.pal, tones(10, 90), containerBg, {}, kText}, dark);
    // The error group has no fixed colours; its null fixed pointer stands for all four.
    if (!g.fixed) continue;
    // The fixed roles have equal tones for light and dark, and these already meet their ratios, so
    // their colours are the same in both modes.
    const Role fixed{g.pal, tones(90, 90), highest, {}, kNone, true};
    const Role fixedDim{g.pal, tones(80, 80), highest, {}, kNone, true};
    const auto fixedBg = [&](bool d) { return resolveTone(fixed, d); };
    const auto fixedDimBg = [&](bool d) { return resolveTone(fixedDim, d); };
    *g.fixed = resolve(fixed, dark);
    *g.fixedDim = resolve(fixedDim, dark);
    *g.onFixed = resolve({g.pal, tones(10, 10), fixedDimBg, fixedBg, kText}, dark);
    *g.onFixedVariant = resolve({g.pal, tones(30, 30), fixedDimBg, fixedBg, kLabel}, dark);
  }
  // The surfaces carry no background, so their tones are used exactly as listed.
  c.surface = resolve({&n, tones(98, 6)}, dark);
  c.surfaceDim = resolve(surfaceDim, dark);
  c.surfaceBright = resolve(surfaceBright, dark);
  c.surfaceContainerLowest = resolve({&n, tones(100, 4)}, dark);
  c.surfaceContainerLow = resolve({&n, tones(96, 10)}, dark);
  c.surfaceContainer = resolve({&n, tones(94, 12)}, dark);
  c.surfaceContainerHigh = resolve({&n, tones(92, 17)}, dark);
  c.surfaceContainerHighest = resolve({&n, tones(90, 22)}, dark);
  c.onSurface = resolve({&n, tones(10, 90), highest, {}, kText}, dark);
  c.onSurfaceVariant = resolve({&nv, tones(30, 80), highest, {}, kLabel}, dark);
  // Light outline, tone 50 on 87, reaches 3.2 and so keeps its nominal tone.
  c.outline = resolve({&nv, tones(50, 60), highest, {}, kOutline}, dark);
  c.outlineVariant = resolve({&nv, tones(80, 30), highest, {}, kNone}, dark);
  c.shadow = resolve({&n, tones(0, 0)}, dark);
  c.scrim = c.shadow;
  c.inverseSurface = resolve(inverseSurface, dark);
  // Measured against the inverse surface, 20 in light mode and 90 in dark, not against the normal
  // surfaces.
  c.onInverseSurface = resolve({&n, tones(95, 20), inverseBg, {}, kText}, dark);
  c.inversePrimary = resolve({&p, tones(80, 40), inverseBg, {}, kLabel}, dark);
  // Must follow the group loop, which fills c.primary.
  c.surfaceTint = c.primary;
  return c;
}

}  // namespace lk::hct
