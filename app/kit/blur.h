#pragma once
// Gaussian blur for backdrops and shadows. Wide blurs run on a copy scaled
// down first, which looks the same once drawn back at full size and costs a
// fraction of the time.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QRect>

#include <functional>

class QPainter;

namespace lk::blur {

// Flutter-style conversion of a shadow's blur radius into a sigma.
double sigmaForRadius(double radius);
// The margin (in logical pixels) a blur of sigma spreads into.
int spread(double sigma);

// src blurred with a Gaussian of sigma logical pixels, edges extended. The
// result covers the same logical area; it may hold fewer pixels (its device
// pixel ratio says how many), so draw it with drawImage(rect, image).
QImage gaussian(const QImage& src, double sigma);
// The same into out, whose pixels are reused when they fit and are shared
// with nothing: a blur of the same size again allocates nothing.
void gaussian(const QImage& src, double sigma, QImage& out);

// gaussian() in two steps: src shrunk into out, calling rowRead(y, line)
// for each row of src while it is at hand, returning the shrink factor;
// then out blurred in place (dpr is src's pixel ratio).
using RowRead = std::function<void(int, const uchar*)>;
int shrinkFor(const QImage& src, double sigma, QImage& out, const RowRead& rowRead);
void blurShrunk(QImage& img, double sigma, double dpr, int factor);
// The same where only the pixels in need (img's own) are wanted: those and
// what they are made from are computed, the rest holds nothing to read.
void blurShrunk(QImage& img, double sigma, double dpr, int factor, const QRect& need);

// Paints the soft shadow of outline (logical coordinates), moved by offset.
void shadow(QPainter& p, const QPainterPath& outline, const QColor& color, QPointF offset, double blurRadius);

}  // namespace lk::blur
