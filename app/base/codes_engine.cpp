// The engines library's QR codes (libqrencode, ZXing) and Lottie animations
// (rlottie); the shapes of these exports are in base/engines.h.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <ZXing/ReadBarcode.h>
#include <qrencode.h>
#include <rlottie.h>

#include <string>
#include <type_traits>

#include "base/engines.h"

namespace {

// Levels 0, 2 and 3 map to L, Q and H. The default branch takes 1 and any number out of range to
// M, so a bad level still gives a usable code.
QRecLevel levelOf(int level) {
  switch (level) {
    case 0:
      return QR_ECLEVEL_L;
    case 2:
      return QR_ECLEVEL_Q;
    case 3:
      return QR_ECLEVEL_H;
    default:
      return QR_ECLEVEL_M;
  }
}

}  // namespace

extern "C" {

// Returns the side of the square in modules, or 0 when libqrencode cannot encode the bytes, in
// which case dark is left as it was. The version argument 0 lets the library pick the smallest
// symbol that fits.
__attribute__((visibility("default"))) int lk_qr_encode(const QByteArray& bytes, int level,
                                                        QList<bool>* dark) {
  QRcode* code = QRcode_encodeData(
      int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, levelOf(level));
  if (!code) return 0;
  const int width = code->width;
  // Modules lie row by row, so column x of row y is entry y * width + x; a 21-module symbol fills
  // 441 entries.
  dark->resize(qsizetype(width) * width);
  // Only the lowest bit of a libqrencode module byte says dark or light; the other bits describe
  // its role in the symbol.
  for (int i = 0; i < width * width; ++i)
    (*dark)[i] = code->data[i] & 1;
  QRcode_free(code);
  return width;
}

__attribute__((visibility("default"))) QStringList lk_qr_read(const QImage& gray) {
  try {
    // The view borrows the pixels and reads one byte for each, so gray must be an 8-bit image. The
    // stride is passed because QImage pads rows to 4 bytes: 101 pixels take 104 bytes.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    const ZXing::Results results = ZXing::ReadBarcodes(view);
    QStringList texts;
    for (const ZXing::Result& result : results) {
      if (!result.isValid()) continue;
      const QString code = QString::fromStdString(result.text());
      if (!code.isEmpty()) texts.append(code);
    }
    return texts;
  } catch (...) {
    // A picture the reader cannot analyse holds no code.
    return {};
  }
}

__attribute__((visibility("default"))) void* lk_lottie_load(const QByteArray& json) {
  // The final false keeps the parsed model out of rlottie's cache.
  std::unique_ptr<rlottie::Animation> anim = rlottie::Animation::loadFromData(
      std::string(json.constData(), size_t(json.size())), std::string(), std::string(), false);
  // Ownership passes to the caller, who must hand the pointer to lk_lottie_free. Data that rlottie
  // cannot parse gives null.
  return anim.release();
}

__attribute__((visibility("default"))) void lk_lottie_info(const void* anim, lk::engines::LottieInfo* info) {
  const auto* a = static_cast<const rlottie::Animation*>(anim);
  info->frameRate = a->frameRate();
  info->totalFrames = a->totalFrame();
  info->duration = a->duration();
  size_t w = 0, h = 0;
  a->size(w, h);
  info->width = w;
  info->height = h;
}

__attribute__((visibility("default"))) void lk_lottie_render(void* anim, size_t frame, QImage* image) {
  // bits() detaches a shared QImage first, so the drawing reaches this image alone. The surface
  // only borrows the pixels, which must be 32 bits each.
  rlottie::Surface surface(reinterpret_cast<uint32_t*>(image->bits()), size_t(image->width()),
                           size_t(image->height()), size_t(image->bytesPerLine()));
  // renderSync returns once the frame is drawn, so the borrowed buffer is no longer in use
  // afterwards; true keeps the aspect ratio.
  static_cast<rlottie::Animation*>(anim)->renderSync(frame, surface, true);
}

__attribute__((visibility("default"))) void lk_lottie_free(void* anim) {
  delete static_cast<rlottie::Animation*>(anim);
}

}  // extern "C"

// Exported C names carry no parameter types, so code that looks them up by name could not notice a
// changed signature. These checks turn such a change into a compile error.
static_assert(std::is_same_v<decltype(lk_qr_encode), lk::engines::QrEncode>);
static_assert(std::is_same_v<decltype(lk_qr_read), lk::engines::QrRead>);
static_assert(std::is_same_v<decltype(lk_lottie_load), lk::engines::LottieLoad>);
static_assert(std::is_same_v<decltype(lk_lottie_info), lk::engines::LottieInfoOf>);
static_assert(std::is_same_v<decltype(lk_lottie_render), lk::engines::LottieRender>);
static_assert(std::is_same_v<decltype(lk_lottie_free), lk::engines::LottieFree>);
