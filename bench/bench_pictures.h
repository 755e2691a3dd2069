#pragma once
// Camera-sized test pictures for the benchmarks: a gradient with a little
// noise (so JPEG cannot squeeze it to nothing), and its JPEG bytes.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QRandomGenerator>

inline QImage gradientScene(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  QRandomGenerator rng(7);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x)
      row[x] = qRgb(x * 255 / w, y * 255 / h, int(rng.generate() & 63));
  }
  return image;
}

inline QByteArray encodedJpeg(const QImage& image, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", quality);
  return out;
}
