#pragma once
// Reads a QR code back from a picture with zxing-cpp, for tests of drawn codes.

#include <QImage>
#include <QString>

#include <optional>

namespace lk::test {

struct ReadCode {
  QString text;
  QString level;  // "L", "M", "Q" or "H"
};

// The one QR code in the picture, or nothing.
std::optional<ReadCode> readCode(const QImage& image);

}  // namespace lk::test
