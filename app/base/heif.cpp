/*
 * Forwards HEIF checks and reads to functions looked up by name in the engines library; a failed
 * lookup gives false or an empty Picture.
 */
#include "base/heif.h"

#include "base/engines.h"

namespace lk::heif {

namespace {

// A box opens with a four-byte size, so its type fills bytes 4 to 7.
constexpr qsizetype kBoxTypeAt = 4;
constexpr char kFileTypeBox[] = "ftyp";

}  // namespace

bool isHeif(const QByteArray& bytes) {
  // libheif says no to anything else without reading further.
  if (bytes.size() < kBoxTypeAt + 4 || bytes.mid(kBoxTypeAt, 4) != kFileTypeBox) return false;
  auto* supported = engines::function<bool(const QByteArray&)>("lk_heif_supported");
  return supported && supported(bytes);
}

Picture read(const QByteArray& bytes, bool decode, qint64 maxPixels) {
  auto* reader = engines::function<Picture(const QByteArray&, bool, qint64)>("lk_heif_read");
  return reader ? reader(bytes, decode, maxPixels) : Picture{};
}

}  // namespace lk::heif
