/*
 * Measures the distance between two places on the ellipsoid and turns a place into the text and
 * address forms that the location card and tab use. Nothing here keeps state. The address path
 * runs from openInMaps through mapsUrl to shortest, while coord uses a separate format with fixed
 * decimals for message data and the send row.
 */
#include "attachments/location_math.h"

#include <QDesktopServices>

#include <charconv>
#include <cmath>
#include <numbers>

namespace lk::location_math {

namespace {
constexpr double kA = 6378137.0;
constexpr double kF = 1 / 298.257223563;
constexpr double kB = kA * (1 - kF);
// Limit on the rounds in distance; nearly opposite points may not settle, and then the result is
// 0.
constexpr int kIterations = 200;
constexpr double kRad = std::numbers::pi / 180;
}  // namespace

qint64 distance(const Location& p, const Location& q) {
  if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || !std::isfinite(q.latitude) ||
      !std::isfinite(q.longitude))
    return 0;
  const double L = (q.longitude - p.longitude) * kRad;
  const double U1 = std::atan((1 - kF) * std::tan(p.latitude * kRad));
  const double U2 = std::atan((1 - kF) * std::tan(q.latitude * kRad));
  const double sinU1 = std::sin(U1), cosU1 = std::cos(U1);
  const double sinU2 = std::sin(U2), cosU2 = std::cos(U2);
  double lambda = L;
  double sinSigma = 0, cosSigma = 0, sigma = 0, cos2Alpha = 0, cos2SigmaM = 0;
  for (int i = 0;; ++i) {
    if (i == kIterations) return 0;
    const double sinL = std::sin(lambda), cosL = std::cos(lambda);
    sinSigma = std::sqrt(std::pow(cosU2 * sinL, 2) + std::pow(cosU1 * sinU2 - sinU1 * cosU2 * cosL, 2));
    if (sinSigma == 0) return 0;  // the same point
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosL;
    sigma = std::atan2(sinSigma, cosSigma);
    const double sinAlpha = cosU1 * cosU2 * sinL / sinSigma;
    cos2Alpha = 1 - sinAlpha * sinAlpha;
    // A line along the equator makes cos2Alpha 0, so the division is skipped and the term counts
    // as 0. One degree of longitude there comes out as 111319 metres.
    cos2SigmaM = cos2Alpha != 0 ? cosSigma - 2 * sinU1 * sinU2 / cos2Alpha : 0;
    const double C = kF / 16 * cos2Alpha * (4 + kF * (4 - 3 * cos2Alpha));
    const double previous = lambda;
    lambda =
        L + (1 - C) * kF * sinAlpha *
                (sigma + C * sinSigma * (cos2SigmaM + C * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
    // Stops once a round moves lambda by less than 1e-12 radians, far below a millimetre on the
    // ground.
    if (std::abs(lambda - previous) < 1e-12) break;
  }
  const double u2 = cos2Alpha * (kA * kA - kB * kB) / (kB * kB);
  const double A = 1 + u2 / 16384 * (4096 + u2 * (-768 + u2 * (320 - 175 * u2)));
  const double B = u2 / 1024 * (256 + u2 * (-128 + u2 * (74 - 47 * u2)));
  const double dSigma = B * sinSigma *
                        (cos2SigmaM + B / 4 *
                                          (cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM) -
                                           B / 6 * cos2SigmaM * (-3 + 4 * sinSigma * sinSigma) *
                                               (-3 + 4 * cos2SigmaM * cos2SigmaM)));
  const double s = kB * A * (sigma - dSigma);
  return std::isfinite(s) ? std::llround(s) : 0;
}

QString coord(const Location& at) {
  return special::locationMeta(at.latitude, at.longitude);
}

QString shortest(double value) {
  // Fixed notation never uses an exponent, so a very large or tiny double needs over 300
  // characters; 400 holds each of them.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return QString::number(value);
  QString text = QString::fromLatin1(buffer, end - buffer);
  // 4 becomes 4.0 and 50.8467 stays as it is; inf and nan have no point either and must not get
  // the suffix.
  if (std::isfinite(value) && !text.contains(QLatin1Char('.'))) text += QLatin1String(".0");
  return text;
}

QUrl mapsUrl(const Location& at) {
  const QString pair = shortest(at.latitude) + QLatin1Char(',') + shortest(at.longitude);
  return QUrl(QStringLiteral("https://") + QLatin1String(kMapsHost) + QStringLiteral("/?ll=") + pair +
              QStringLiteral("&q=") + pair);
}

void openInMaps(const Location& at) {
  QDesktopServices::openUrl(mapsUrl(at));
}

}  // namespace lk::location_math
