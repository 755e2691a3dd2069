/*
 * Turns the picture into 8-bit gray, which zxing-cpp takes as luminance, and returns the decoded
 * text and error correction level.
 */
#include "common/qr_read.h"

#include <ZXing/ReadBarcode.h>

namespace lk::test {

std::optional<ReadCode> readCode(const QImage& image) {
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  // The stride is passed because QImage pads rows to 4 bytes: 101 pixels take 104.
  const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                              int(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return std::nullopt;
  return ReadCode{QString::fromStdString(result.text()), QString::fromStdString(result.ecLevel())};
}

}  // namespace lk::test
