#pragma once
// Video frames drawn small: the part of a frame a view shows, converted straight
// from the decoder's planes into an image of the view's pixel size, instead of a
// full-size conversion scaled down afterwards.

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <utility>
#include <vector>

class QVideoFrame;

namespace lk::video_frame {

// The coverage of a disc that fills a square of pixels, as an antialiased ellipse
// paints it, with the span of each row that has any.
class DiscMask {
 public:
  DiscMask() = default;
  explicit DiscMask(QSize size);
  QSize size() const { return _size; }
  // Coverage 0..255 of the pixels of row y.
  const uchar* row(int y) const { return _alpha.data() + size_t(y) * size_t(_size.width()); }
  // The first pixel of row y with coverage, and one past the last.
  int begin(int y) const { return _spans[size_t(y)].first; }
  int end(int y) const { return _spans[size_t(y)].second; }

 private:
  QSize _size;
  std::vector<uchar> _alpha;
  std::vector<std::pair<int, int>> _spans;
};

// The part of a picture that covers box when scaled to fill it, centred.
QRectF coverSource(QSizeF picture, QSizeF box);

// handles() and sample() take Qt Multimedia's frames: they are built into
// liblk_media.so (video_frame_sample.cpp), which App reaches through
// VideoPlayer::sampleFrame.

// Whether sample() converts this frame itself: one in memory, upright, not
// mirrored, in NV12, NV21, YUV420P, YV12, YUYV, UYVY, AYUV or an 8-bit RGB
// format.
bool handles(const QVideoFrame& frame);

// Scales the part source (in the frame's pixels) into out at size, one nearest
// sample per pixel as an unsmoothed QPainter::drawImage takes them, in the
// colours QVideoFrame::toImage gives. out becomes ARGB32 premultiplied of that
// size; one that already is gets reused. With a mask of that size each pixel is
// weighted by its coverage and those outside the disc are left as they are.
// False, out untouched, when the frame is not handled or cannot be read.
bool sample(const QVideoFrame& frame, const QRectF& source, QSize size, QImage& out,
            const DiscMask* mask = nullptr);

}  // namespace lk::video_frame
