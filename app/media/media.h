#pragma once
// Small helpers shared by every media view.

#include <QString>

namespace lk::media {

// A length in milliseconds as whole minutes (not padded, not folded into
// hours), a colon and two-digit seconds; the seconds rounded, halves up.
// A negative length is "0:00".
QString clock(qint64 ms);

}  // namespace lk::media
