#pragma once
// HEIC/HEIF pictures through libheif, which the engines library holds.

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace lk::heif {

struct Picture {
  QSize size;    // of the primary picture; empty when unreadable
  QImage image;  // its pixels (RGBA8888) when asked for and readable
};

// Whether libheif reads these bytes. Only an ISO media file (an "ftyp" box
// first) loads the engines library to ask.
bool isHeif(const QByteArray& bytes);
// The primary picture's size, and its pixels when `decode` is set and the
// header claims at most `maxPixels`.
Picture read(const QByteArray& bytes, bool decode, qint64 maxPixels);

}  // namespace lk::heif
