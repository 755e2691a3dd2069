#pragma once
// The photo editor's crop tool: the ratio chips, the frame's arithmetic, and
// the veil, mover and corner handles laid over the drawing area. The frame
// is a rectangle in turned coordinates that becomes the edit's crop only
// when the tool is left or the edit is done.

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

#include "media/photo_editor.h"

namespace lk::photo_editor {

inline constexpr double kMinFrame = 0.08;
inline constexpr int kHandleBox = 44;
inline constexpr int kHandleMark = 12;
inline constexpr QRgb kVeil = 0x99000000;
inline constexpr QRgb kThirds = 0x59FFFFFF;

struct RatioChoice {
  const char* label;  // translated when shown, "Free" only
  std::optional<double> ratio;
};

inline constexpr std::array<RatioChoice, 6> kRatios{{{"Free", std::nullopt},
                                                     {"1:1", 1.0},
                                                     {"4:3", 4.0 / 3.0},
                                                     {"3:4", 0.75},
                                                     {"16:9", 16.0 / 9.0},
                                                     {"9:16", 0.5625}}};

// The largest rectangle of that output ratio inside r, with r's centre; the
// ratio is taken in pixels of a turned picture of that size.
EditRect _fitRatio(const EditRect& r, QSizeF turned, double ratio);

// The frame after a pointer movement d (area pixels) of the mover (corner 0)
// or a corner (1 top left, 2 top right, 3 bottom left, 4 bottom right); none
// when a ratio would push it past the top or bottom edge.
std::optional<EditRect> _dragFrame(const EditRect& frame, QPointF d, QSizeF area, int corner,
                                   std::optional<double> ratio, QSizeF turned);

// The veil around the frame with its outline and thirds; takes no input and
// repaints only when the frame's rectangle changes.
class DimPainter : public QWidget {
  Q_OBJECT
 public:
  explicit DimPainter(QWidget* parent = nullptr);
  void setFrame(const QRectF& frame);
  const QRectF& frame() const { return _frame; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRectF _frame;
};

// A drag area that reports each movement in pixels: the mover (invisible)
// and the four corner handles (a small white square).
class FrameGrip : public QWidget {
  Q_OBJECT
 public:
  FrameGrip(int corner, QWidget* parent = nullptr);
  int corner() const { return _corner; }

 Q_SIGNALS:
  void dragged(QPointF delta, int corner);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int _corner;
  std::optional<QPointF> _last;
};

// The overlay of the tool (`_frameWidgets`): veil, mover and handles over an
// area placed inside this widget.
class CropOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit CropOverlay(QWidget* parent = nullptr);

  // The drawing area inside this widget and the frame in turned coordinates.
  void place(const QRectF& area, const EditRect& frame);
  DimPainter* veil() const { return _veil; }
  FrameGrip* mover() const { return _mover; }
  FrameGrip* handle(int corner) const { return _handles.at(corner - 1); }

 Q_SIGNALS:
  void dragged(QPointF delta, QSizeF area, int corner);

 private:
  DimPainter* _veil;
  FrameGrip* _mover;
  QList<FrameGrip*> _handles;
  QRectF _area;
};

}  // namespace lk::photo_editor
