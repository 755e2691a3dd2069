#pragma once
// Painted marks shared by the media views: play and pause signs, the dark
// chip over a picture and the spinner arc.

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QString>

class QPainter;

namespace lk::media_paint {

inline constexpr QRgb kScrim = 0x8C000000;     // chips and play discs over pictures
inline constexpr QRgb kDarkFill = 0xFF1F2125;  // a video not yet shown
inline constexpr double kChipHeight = 20;
inline constexpr double kChipPad = 7;
inline constexpr double kChipText = 12;
inline constexpr double kChipIcon = 13;

// A right-pointing triangle filling about half of the box, nudged right.
void playSign(QPainter& p, const QRectF& box, const QColor& color);
// Two bars.
void pauseSign(QPainter& p, const QRectF& box, const QColor& color);
// A quarter arc turned by turn (0..1).
void spinnerArc(QPainter& p, const QRectF& box, double turn, const QColor& color, double width);
// A rounded dark chip at topLeft (or centred on centreX when centred) with an
// optional icon before the text; answers its box.
QRectF chip(QPainter& p, QPointF at, const QString& text, const QString& icon = {}, bool centred = false);

}  // namespace lk::media_paint
