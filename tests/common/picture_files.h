/*
 * Paints a picture in code and turns it into file bytes, either through Qt, libjpeg and libheif or
 * by putting a format's bytes together by hand. Pictures travel as QImage and files as QByteArray,
 * so the steps chain: scene gives an image, encoded makes a JPEG of it, withOrientation or
 * claimingJpegSize alters that JPEG's headers without touching the compressed data, and writeFile
 * stores it. The functions share no state.
 */
#pragma once
// Picture files for the photo editor and attachment tests: a photo-like
// scene, files in the formats and shapes the code must take or refuse cleanly.

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QString>
#include <QtEndian>

#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <zlib.h>

namespace lk::test {

// Sky, sun, two hills and a little grain: a photo as far as codecs and eyes go.
inline QImage scene(int w, int h, quint32 seed = 7) {
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, h * 0.65);
  sky.setColorAt(0, QColor(0x2E, 0x6F, 0xC9));
  sky.setColorAt(1, QColor(0xF4, 0xC7, 0x8E));
  p.fillRect(image.rect(), sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xFF, 0xE0, 0x7A));
  p.drawEllipse(QPointF(w * 0.72, h * 0.32), h * 0.09, h * 0.09);
  QPainterPath far;
  far.moveTo(0, h * 0.62);
  far.cubicTo(w * 0.25, h * 0.45, w * 0.45, h * 0.7, w, h * 0.52);
  far.lineTo(w, h);
  far.lineTo(0, h);
  p.setBrush(QColor(0x4C, 0x7A, 0x5A));
  p.drawPath(far);
  QPainterPath near;
  near.moveTo(0, h * 0.8);
  near.cubicTo(w * 0.3, h * 0.68, w * 0.7, h * 0.92, w, h * 0.75);
  near.lineTo(w, h);
  near.lineTo(0, h);
  p.setBrush(QColor(0x2F, 0x55, 0x3B));
  p.drawPath(near);
  p.end();
  // A fixed seed gives the same grain on every run, so two scenes of one size and seed are equal.
  QRandomGenerator rng(seed);
  for (int y = 0; y < h; y += 3) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; x += 3) {
      // From -4 to 4, added alike to red, green and blue so the grain shifts brightness; qBound
      // stops 253 + 4 from wrapping past 255.
      const int d = int(rng.bounded(9)) - 4;
      const QRgb c = row[x];
      row[x] = qRgb(qBound(0, qRed(c) + d, 255), qBound(0, qGreen(c) + d, 255), qBound(0, qBlue(c) + d, 255));
    }
  }
  return image;
}

// Quality -1 leaves the choice to Qt's writer. A format Qt cannot write gives empty bytes.
inline QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return out;
}

// Replaces an existing file; a short write counts as failure.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Empty both for an empty file and for one that cannot be opened.
inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A JPEG whose EXIF block says orientation o (6: turn 90° clockwise to view).
inline QByteArray withOrientation(const QByteArray& jpeg, quint16 o) {
  // Big-endian TIFF header: MM, the number 42, and offset 8, where the entry count follows
  // directly. The explicit lengths here keep the zero bytes, at which a plain C string would end.
  QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
  tiff += QByteArray("\x00\x01", 2);                          // one entry
  tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // Orientation, SHORT, 1
  // A SHORT fills the first half of the four-byte value field, the padding the rest: orientation 6
  // becomes 00 06 00 00.
  tiff += char(o >> 8);
  tiff += char(o & 0xFF);
  tiff += QByteArray(2, '\0');
  tiff += QByteArray(4, '\0');  // no next IFD
  const QByteArray body = QByteArray("Exif\x00\x00", 6) + tiff;
  QByteArray app1("\xFF\xE1", 2);
  // The segment length counts its own two bytes but not the marker: 6 + 26 bytes of body give 34.
  const quint16 len = quint16(body.size() + 2);
  app1 += char(len >> 8);
  app1 += char(len & 0xFF);
  app1 += body;
  // The segment goes right behind the two-byte start marker, so jpeg must begin with one.
  return jpeg.left(2) + app1 + jpeg.mid(2);
}

// The JPEG with its frame header claiming another size.
inline QByteArray claimingJpegSize(QByteArray jpeg, quint16 w, quint16 h) {
  for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
    // C0 starts a baseline frame, C2 a progressive one. Two marker bytes, two of length and one of
    // precision come first, so height sits at 5 and width at 7. With neither marker the bytes
    // return unchanged.
    if (uchar(jpeg[i]) == 0xFF && (uchar(jpeg[i + 1]) == 0xC0 || uchar(jpeg[i + 1]) == 0xC2)) {
      jpeg[i + 5] = char(h >> 8);
      jpeg[i + 6] = char(h & 0xFF);
      jpeg[i + 7] = char(w >> 8);
      jpeg[i + 8] = char(w & 0xFF);
      break;
    }
  }
  return jpeg;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
  QByteArray out;
  quint32 len = qToBigEndian(quint32(data.size()));
  out.append(reinterpret_cast<const char*>(&len), 4);
  // The checksum covers type and data but not the length, which counts the data alone. The type
  // must be four characters.
  const QByteArray body = QByteArray(type, 4) + data;
  out += body;
  quint32 crc =
      qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
  out.append(reinterpret_cast<const char*>(&crc), 4);
  return out;
}

// A 1-bit grey PNG of w × h black pixels, or only its header and a stub
// when rows is false (a file that claims a size it does not hold).
inline QByteArray blackPng(quint32 w, quint32 h, bool rows = true) {
  QByteArray ihdr;
  const quint32 bw = qToBigEndian(w);
  const quint32 bh = qToBigEndian(h);
  ihdr.append(reinterpret_cast<const char*>(&bw), 4);
  ihdr.append(reinterpret_cast<const char*>(&bh), 4);
  ihdr += QByteArray("\x01\x00\x00\x00\x00", 5);
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  png += pngChunk("IHDR", ihdr);
  QByteArray idat;
  if (rows) {
    z_stream z{};
    deflateInit(&z, 9);
    // One filter byte, then eight pixels to a byte, rounded up: a width of 10 takes 1 + 2 bytes.
    // The same row is fed h times, so a huge picture never sits in memory unpacked.
    const QByteArray row(qsizetype(1 + (w + 7) / 8), '\0');
    std::vector<unsigned char> out(1 << 16);
    for (quint32 y = 0; y < h; ++y) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
      z.avail_in = uInt(row.size());
      do {
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, y + 1 == h ? Z_FINISH : Z_NO_FLUSH);
        idat.append(reinterpret_cast<const char*>(out.data()), qsizetype(out.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  } else {
    // A complete zlib stream that unpacks to nothing.
    idat = QByteArray("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  }
  png += pngChunk("IDAT", idat);
  png += pngChunk("IEND", {});
  return png;
}

// A GIF of `frames` frames of one colour each (black, then white, …), LZW-coded
// with a clear code every two pixels so that every code stays three bits wide.
inline QByteArray animatedGif(int w, int h, int frames) {
  QByteArray gif("GIF89a");
  auto u16 = [&gif](int v) {
    gif.append(char(v & 0xFF));
    gif.append(char((v >> 8) & 0xFF));
  };
  u16(w);
  u16(h);
  // F0 announces a global table of two colours, the black and white that follow.
  gif.append(char(0xF0)).append(char(0)).append(char(0));
  gif.append(QByteArray("\x00\x00\x00\xFF\xFF\xFF", 6));
  gif.append(QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
  for (int f = 0; f < frames; ++f) {
    gif.append(QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8));
    gif.append(char(0x2C));
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    gif.append(char(0));
    // With a minimum code size of 2, 4 is the clear code, 5 the end code, and codes start three
    // bits wide.
    gif.append(char(2));
    QByteArray data;
    quint32 acc = 0;
    int bits = 0;
    // Packs codes lowest bits first. A single black pixel sends 4, 0, 5, which makes 0x144 and so
    // the bytes 44 01.
    auto code = [&](int c) {
      acc |= quint32(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.append(char(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    };
    const int colour = f % 2;
    for (qint64 left = qint64(w) * h; left > 0; left -= 2) {
      code(4);
      code(colour);
      // An odd pixel count leaves one pixel for the last round.
      if (left > 1) code(colour);
    }
    code(5);
    if (bits > 0) data.append(char(acc & 0xFF));
    // A block's length is one byte, hence at most 255 bytes each; a zero length ends the frame's
    // data.
    for (qsizetype i = 0; i < data.size(); i += 255) {
      const QByteArray block = data.mid(i, 255);
      gif.append(char(block.size())).append(block);
    }
    gif.append(char(0));
  }
  gif.append(char(0x3B));
  return gif;
}

// A CMYK JPEG of one colour (Adobe-style inverted ink, as cameras and
// print tools write it).
inline QByteArray cmykJpeg(int w, int h, uchar c, uchar m, uchar y, uchar k) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // Starting from null makes libjpeg allocate the buffer. It stays the caller's to free, after the
  // copy below.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // The defaults depend on the input colour space, so that is set first; quality and marker come
  // after, or they would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  cinfo.write_Adobe_marker = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(size_t(w) * 4);
  for (int x = 0; x < w; ++x) {
    row[size_t(x) * 4] = uchar(255 - c);
    row[size_t(x) * 4 + 1] = uchar(255 - m);
    row[size_t(x) * 4 + 2] = uchar(255 - y);
    row[size_t(x) * 4 + 3] = uchar(255 - k);
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
  free(out);
  return bytes;
}

// A HEIC picture of the image, or empty when this libheif cannot encode HEVC.
inline QByteArray heic(const QImage& source) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return {};
  const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  QByteArray out;
  // Each step runs only if the one before succeeded; a failure skips to the releases and returns
  // empty bytes.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
      heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
              .code == heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code ==
          heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, 60);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Copied row by row because the two sides may pad rows differently: a width of 5 is 15 bytes
    // of pixels but 16 in a QImage.
    for (int y = 0; y < rgb.height(); ++y)
      memcpy(plane + y * stride, rgb.constScanLine(y), size_t(rgb.width()) * 3);
    if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code == heif_error_Ok) {
      heif_writer writer{};
      writer.writer_api_version = 1;
      // A C callback cannot capture, so out arrives through the user pointer. Appending keeps the
      // data whole if it comes in pieces.
      writer.write = [](heif_context*, const void* data, size_t size, void* user) {
        static_cast<QByteArray*>(user)->append(static_cast<const char*>(data), qsizetype(size));
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
      };
      heif_context_write(ctx, &writer, &out);
    }
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

}  // namespace lk::test
