#pragma once
// Fills that stay on the painting thread. Qt's raster engine hands a fill of
// 96 spans or more (a translucent rectangle 96 device rows tall, an
// antialiased shape a few dozen rows tall) to QThreadPool::globalInstance()
// and blocks until those threads are done, so on a busy machine a frame waits
// for them to be scheduled. Made band by band, each fill stays under that
// count, with the same pixels.

#include <QColor>
#include <QPainter>
#include <QRect>
#include <QRectF>
#include <QTransform>

namespace lk::paint_bands {

// Device rows a band of a plain rectangle spans: one span a row, or a few
// where the clip cuts the row.
inline constexpr int kFillRows = 24;
// Device rows a band of an antialiased shape spans: its edges give a row several spans.
inline constexpr int kShapeRows = 8;

// The logical rows of a band of deviceRows, or 0 when the painter maps
// logical pixels onto device pixels by something else than a whole-number
// scale and offset (bands would not meet on whole device rows).
int bandRows(const QPainter& p, int deviceRows);

// Fills r as QPainter::fillRect does (without antialiasing), band by band.
void fillRect(QPainter& p, const QRect& r, const QColor& color);

// Calls draw once per band of the rows area covers, clipped to the band;
// draw paints the same thing each time.
template <class Draw>
void inBands(QPainter& p, const QRectF& area, Draw&& draw) {
  const int rows = bandRows(p, kShapeRows);
  const QRect whole = area.toAlignedRect();
  if (rows <= 0 || whole.height() <= rows) {
    draw();
    return;
  }
  for (int y = whole.top(); y <= whole.bottom(); y += rows) {
    p.save();
    p.setClipRect(QRect(whole.left(), y, whole.width(), rows), Qt::IntersectClip);
    draw();
    p.restore();
  }
}

}  // namespace lk::paint_bands
