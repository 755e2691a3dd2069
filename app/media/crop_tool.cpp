/*
 * Computes how the crop frame moves and lays out the widgets that show and drag it. A grip reports
 * pointer steps in pixels, the overlay passes them on with the size of its area, and _dragFrame
 * turns them into a new frame in fractions of that area. The overlay does not move the frame
 * itself: its owner answers dragged with a call to place(), which maps the fractions back to
 * pixels. place() must come before any drag, because _dragFrame divides by the area's size.
 */
#include "media/crop_tool.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace lk::photo_editor {

EditRect _fitRatio(const EditRect& r, QSizeF turned, double ratio) {
  double w = r.width() * turned.width();
  double h = r.height() * turned.height();
  // For a full frame on a 4000 by 3000 picture and ratio 1, 4000 / 1 exceeds 3000, so w becomes
  // 3000. That is 0.75 of the width, and the result runs from 0.125 to 0.875.
  if (w / ratio > h) {
    w = ratio * h;
  } else {
    h = w / ratio;
  }
  const QPointF c = r.center();
  const double fw = w / turned.width();
  const double fh = h / turned.height();
  return {c.x() - fw / 2, c.y() - fh / 2, c.x() + fw / 2, c.y() + fh / 2};
}

std::optional<EditRect> _dragFrame(const EditRect& frame, QPointF d, QSizeF area, int corner,
                                   std::optional<double> ratio, QSizeF turned) {
  const double dx = d.x() / area.width();
  const double dy = d.y() / area.height();
  double l = frame.left;
  double t = frame.top;
  double r = frame.right;
  double b = frame.bottom;
  if (corner == 0) {
    const double w = r - l;
    const double h = b - t;
    // The mover keeps the frame's size, so the left side can go no further than 1 - w.
    const double nl = std::clamp(l + dx, 0.0, 1 - w);
    const double nt = std::clamp(t + dy, 0.0, 1 - h);
    return EditRect{nl, nt, nl + w, nt + h};
  }
  const bool left = corner == 1 || corner == 3;
  const bool top = corner == 1 || corner == 2;
  // std::clamp wants lo <= hi; a frame narrower than the minimum keeps its side.
  auto clampTo = [](double v, double lo, double hi) { return hi < lo ? lo : std::clamp(v, lo, hi); };
  // The side opposite the dragged corner stays put, and the moving side stops kMinFrame short of
  // it: with r at 0.5, l ends at 0.42.
  if (left) {
    l = clampTo(l + dx, 0, r - kMinFrame);
  } else {
    r = clampTo(r + dx, l + kMinFrame, 1);
  }
  if (top) {
    t = clampTo(t + dy, 0, b - kMinFrame);
  } else {
    b = clampTo(b + dy, t + kMinFrame, 1);
  }
  if (ratio) {
    // With a ratio the width alone decides, and the vertical movement is overwritten. A width of
    // 0.3 on 4000 by 3000 at ratio 1 is 1200 pixels, so h is 0.4.
    const double h = (r - l) * turned.width() / *ratio / turned.height();
    if (top) {
      t = b - h;
    } else {
      b = t + h;
    }
    if (t < 0 || b > 1) return std::nullopt;
  }
  return EditRect{l, t, r, b};
}

DimPainter::DimPainter(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setObjectName(QStringLiteral("cropVeil"));
}

void DimPainter::setFrame(const QRectF& frame) {
  if (frame == _frame) return;
  _frame = frame;
  update();
}

void DimPainter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPainterPath outside;
  outside.addRect(QRectF(rect()));
  QPainterPath inside;
  inside.addRect(_frame);
  p.fillPath(outside.subtracted(inside), QColor::fromRgba(kVeil));
  p.setPen(QPen(QColor::fromRgba(kThirds), 1));
  for (int i = 1; i <= 2; ++i) {
    const double x = _frame.left() + _frame.width() * i / 3;
    const double y = _frame.top() + _frame.height() * i / 3;
    p.drawLine(QPointF(x, _frame.top()), QPointF(x, _frame.bottom()));
    p.drawLine(QPointF(_frame.left(), y), QPointF(_frame.right(), y));
  }
  p.setPen(QPen(Qt::white, 1.5));
  p.drawRect(_frame);
}

FrameGrip::FrameGrip(int corner, QWidget* parent) : QWidget(parent), _corner(corner) {
  setObjectName(corner == 0 ? QStringLiteral("cropMover") : QStringLiteral("cropHandle%1").arg(corner));
  // Corners 1 and 4 lie on the falling diagonal, 2 and 3 on the rising one.
  setCursor(corner == 0 ? Qt::SizeAllCursor
                        : (corner == 1 || corner == 4 ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor));
}

void FrameGrip::paintEvent(QPaintEvent*) {
  if (_corner == 0) return;
  QPainter p(this);
  const QRectF mark(QPointF(width() / 2.0 - kHandleMark / 2.0, height() / 2.0 - kHandleMark / 2.0),
                    QSizeF(kHandleMark, kHandleMark));
  p.fillRect(mark, Qt::white);
}

void FrameGrip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Global coordinates, because the grip moves under the pointer during a drag and local ones
  // would shift with it.
  _last = event->globalPosition();
}

void FrameGrip::mouseMoveEvent(QMouseEvent* event) {
  if (!_last) return;
  const QPointF now = event->globalPosition();
  const QPointF delta = now - *_last;
  // Each signal carries just the step since the last event, so steps can be added up.
  _last = now;
  if (!delta.isNull()) Q_EMIT dragged(delta, _corner);
}

void FrameGrip::mouseReleaseEvent(QMouseEvent*) {
  _last.reset();
}

CropOverlay::CropOverlay(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("cropOverlay"));
  // Siblings stack in order of creation: the veil lowest, then the mover, then the handles.
  _veil = new DimPainter(this);
  _mover = new FrameGrip(0, this);
  for (int corner = 1; corner <= 4; ++corner)
    _handles.append(new FrameGrip(corner, this));
  for (FrameGrip* grip : QList<FrameGrip*>{_mover} + _handles) {
    connect(grip, &FrameGrip::dragged, this,
            [this](QPointF delta, int corner) { Q_EMIT dragged(delta, _area.size(), corner); });
  }
}

void CropOverlay::place(const QRectF& area, const EditRect& frame) {
  _area = area;
  _veil->setGeometry(area.toAlignedRect());
  const QRectF f(frame.left * area.width(), frame.top * area.height(), frame.width() * area.width(),
                 frame.height() * area.height());
  // The veil sits on whole pixels, so the frame is shifted by the rest: an area starting at 10.4
  // puts the veil at 10 and the frame 0.4 further in.
  _veil->setFrame(f.translated(area.topLeft() - QPointF(_veil->geometry().topLeft())));
  const QRectF inArea = f.translated(area.topLeft());
  _mover->setGeometry(inArea.toRect());
  const QPointF corners[] = {inArea.topLeft(), inArea.topRight(), inArea.bottomLeft(), inArea.bottomRight()};
  for (int i = 0; i < 4; ++i) {
    const QPointF c = corners[i];
    _handles[i]->setGeometry(int(std::lround(c.x() - kHandleBox / 2.0)),
                             int(std::lround(c.y() - kHandleBox / 2.0)), kHandleBox, kHandleBox);
    // Handles overlap the mover and must get the press there.
    _handles[i]->raise();
  }
}

}  // namespace lk::photo_editor
