#pragma once
// What a view's paint left on the pixels below it, kept with those pixels.
// Drawing in the source-over way (fills, strokes, pictures) makes each pixel
// from the pixel below it and the look alone, so the same look over the same
// pixels leaves the same pixels: they are copied back rather than drawn.
//
// Only a paint of part of the view is kept: that is a view above it
// repainting alone, over what did not move. A paint of all of it comes with
// everything around it and is drawn as it is. Only a 32-bit picture device
// (the window's own) is read.

#include <QImage>
#include <QRect>
#include <QRegion>
#include <QRgb>

#include <functional>
#include <optional>

class QPainter;

namespace lk {

class PaintMemo {
 public:
  // Call first in paintEvent with the painted region. True when it copied the
  // kept result there, the paint being done; else the view draws, then calls
  // keep().
  bool replay(QPainter& p, const QRegion& region);
  // After drawing: keeps what the paint left where replay() noted what lay below.
  void keep(QPainter& p);
  // The look changed: nothing kept holds any more.
  void forget();
  // How often replay() copied (tests, benchmarks).
  int replays() const { return _replays; }

 private:
  // The painted region on the device, relative to the view's device origin,
  // or nothing when the device cannot be read or all of the view is painted.
  struct Place {
    uchar* bits = nullptr;
    qsizetype stride = 0;
    QPoint origin;  // the view's top left on the device
    QSize size;     // the view on the device
    QRegion painted;
  };
  static bool placeOf(QPainter& p, const QRegion& region, Place& place);
  // Where the view's device pixel (x, y) lies in one of the kept pictures.
  uchar* keptAt(QImage& picture, int x, int y) const;

  QImage _below;  // device pixels under the view before its paint, over _area
  QImage _left;   // the same after it
  QRect _area;    // where they lie, relative to the view's device origin
  QRegion _kept;  // where both hold
  QSize _size;    // the view's size on the device they were taken at
  double _scale = 0;
  QImage::Format _format = QImage::Format_Invalid;
  QRegion _noted;  // noted by replay() for keep()
  QPoint _origin;  // the view's top left on the device when noted
  int _replays = 0;
};

// The colour every pixel of the painter's image under box (in the painter's
// coordinates) has, when they all have the same opaque one and the painter
// draws there unscaled and whole. Drawing over that colour in an image of the
// same format then gives the very pixels drawing there would.
std::optional<QRgb> plainUnder(QPainter& p, const QRect& box);

// A widget's drawing kept over the one plain colour under it, and copied while
// nothing it shows changed.
struct PlainPicture {
  QImage image;
  QRgb under = 0;
  // Paints box of a widget of size through the kept image when plainUnder
  // holds there (at a device pixel ratio of 1): drawn again by draw, in a
  // painter the caller sets up, when stale or when the size, the device's
  // format or the colour under it changed. False, painting nothing, elsewhere.
  bool paint(QPainter& p, const QRect& box, QSize size, double dpr, bool stale,
             const std::function<void(QPainter&)>& draw);
  // As paint, over an opaque colour the caller knows lies there (or paints
  // there itself), so that the pixels below are not read: for a widget that
  // paints all of itself.
  bool paintOver(QPainter& p, QRgb plain, const QRect& box, QSize size, double dpr, bool stale,
                 const std::function<void(QPainter&)>& draw);

 private:
  void copy(QPainter& p, QRgb plain, const QRect& box, QSize size, bool stale,
            const std::function<void(QPainter&)>& draw);
};

}  // namespace lk
