#pragma once
// Geodesy and addresses of shared places: Vincenty distance on WGS-84, the
// place meta, and the maps address a card opens.

#include <QString>
#include <QUrl>

#include "core/special.h"

namespace lk::location_math {

// The host of the maps address.
inline constexpr char kMapsHost[] = "www.openstreetmap.org";

// Metres by Vincenty's inverse formula, rounded; 0 when it does not converge or an input is not finite.
qint64 distance(const Location& a, const Location& b);
// "lat,lon" with 6 decimals each.
QString coord(const Location& at);
// The shortest decimal that reads back as the same number; whole numbers end in ".0".
QString shortest(double value);
// https://host/?ll=lat,lon&q=lat,lon
QUrl mapsUrl(const Location& at);
// Hands the maps address to the platform's opener; the outcome is ignored.
void openInMaps(const Location& at);

}  // namespace lk::location_math
