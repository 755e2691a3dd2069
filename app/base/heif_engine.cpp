// The engines library's HEIC/HEIF reader on libheif (see base/heif.h).

#include <libheif/heif.h>

#include "base/heif.h"

namespace {

constexpr int kCheckBytes = 64;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool lk_heif_supported(const QByteArray& bytes) {
  // The length is capped before narrowing to int, so a huge array cannot overflow it.
  const heif_filetype_result kind = heif_check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                                        int(qMin<qsizetype>(bytes.size(), kCheckBytes)));
  // A "maybe" or a recognised but unsupported type counts as no.
  return kind == heif_filetype_yes_supported;
}

__attribute__((visibility("default"))) lk::heif::Picture lk_heif_read(const QByteArray& bytes, bool decode,
                                                                      qint64 maxPixels) {
  lk::heif::Picture out;
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  // The context keeps pointing into bytes instead of copying them, so bytes must stay alive and
  // unchanged until ctx is freed.
  if (ctx &&
      heif_context_read_from_memory_without_copy(ctx, bytes.constData(), size_t(bytes.size()), nullptr)
              .code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    out.size = QSize(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    // Widened before multiplying: 50000 x 50000 is 2,500,000,000, beyond a 32-bit int.
    const qint64 pixels = qint64(out.size.width()) * out.size.height();
    // Size is already set, so a picture over maxPixels or one that fails to decode still reports
    // it, with a null image.
    if (decode && out.size.width() > 0 && out.size.height() > 0 && pixels <= maxPixels &&
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code ==
            heif_error_Ok) {
      int stride = 0;
      const uint8_t* data = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
      const int w = heif_image_get_width(image, heif_channel_interleaved);
      const int h = heif_image_get_height(image, heif_channel_interleaved);
      // QImage only wraps libheif's plane, whose rows may be padded beyond w * 4 bytes; copy()
      // detaches the pixels before image is released below.
      if (data && w > 0 && h > 0) out.image = QImage(data, w, h, stride, QImage::Format_RGBA8888).copy();
    }
  }
  // Each pointer is still null if its step was not reached.
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  if (ctx) heif_context_free(ctx);
  return out;
}

}  // extern "C"
