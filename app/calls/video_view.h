#pragma once
// A video surface placed in a screen: cover or contain, optionally mirrored.

#include <QPointer>
#include <QWidget>

#include "calls/rtc.h"

namespace lk {

enum class VideoFit { cover, contain };

namespace video_view {
// Paints frame into box with the fit; mirrored flips it left to right.
void paintFrame(QPainter& painter, const QRect& box, const QImage& frame, VideoFit fit, bool mirror);
// Where the frame lands inside box (may overflow box for cover).
QRectF placement(const QRect& box, const QSize& frame, VideoFit fit);
}  // namespace video_view

class VideoView : public QWidget {
  Q_OBJECT
 public:
  VideoView(rtc::VideoSurface* surface, VideoFit fit, bool mirror, QWidget* parent = nullptr);
  rtc::VideoSurface* surface() const { return _surface; }
  VideoFit fit() const { return _fit; }
  bool mirror() const { return _mirror; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<rtc::VideoSurface> _surface;
  VideoFit _fit;
  bool _mirror;
};

}  // namespace lk
