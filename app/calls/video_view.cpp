/*
 * Scales a video frame into a widget's rectangle and paints it, repainting whenever the surface
 * reports a new frame. VideoView::paintEvent takes the surface's current frame and hands it to
 * paintFrame, which asks placement for the target rectangle.
 */
#include "calls/video_view.h"

#include <QPainter>

namespace lk {

namespace video_view {

QRectF placement(const QRect& box, const QSize& frame, VideoFit fit) {
  if (frame.isEmpty() || box.isEmpty()) return {};
  const double sx = double(box.width()) / frame.width();
  const double sy = double(box.height()) / frame.height();
  // A 640x480 frame in a 320x320 box has sx 0.5 and sy 0.667. Cover takes 0.667, about 427x320
  // starting 53 left of the box; contain takes 0.5, 320x240 starting 40 below its top.
  const double s = fit == VideoFit::cover ? std::max(sx, sy) : std::min(sx, sy);
  const QSizeF size(frame.width() * s, frame.height() * s);
  return QRectF(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2,
                size.width(), size.height());
}

void paintFrame(QPainter& painter, const QRect& box, const QImage& frame, VideoFit fit, bool mirror) {
  const QRectF target = placement(box, frame.size(), fit);
  if (target.isEmpty()) return;
  painter.save();
  // Cuts off what cover lets overflow. It is set before the mirroring, while box is still in the
  // widget's coordinates.
  painter.setClipRect(box);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (mirror) {
    const double cx = box.x() + box.width() / 2.0;
    // Together with the scale this maps x to 2 * cx - x, so the box lands on itself.
    painter.translate(2 * cx, 0);
    painter.scale(-1, 1);
  }
  painter.drawImage(target, frame);
  painter.restore();
}

}  // namespace video_view

VideoView::VideoView(rtc::VideoSurface* surface, VideoFit fit, bool mirror, QWidget* parent)
    : QWidget(parent), _surface(surface), _fit(fit), _mirror(mirror) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  if (surface) connect(surface, &rtc::VideoSurface::frameChanged, this, qOverload<>(&QWidget::update));
}

void VideoView::paintEvent(QPaintEvent*) {
  // _surface is a QPointer and turns null when the surface is destroyed before the view.
  if (!_surface || _surface->disposed()) return;
  const QImage& frame = _surface->frame();
  if (frame.isNull()) return;
  QPainter painter(this);
  video_view::paintFrame(painter, rect(), frame, _fit, _mirror);
}

}  // namespace lk
