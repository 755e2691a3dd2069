/*
 * Draws the small marks of the media views with a caller's painter. Each function sizes its mark
 * from the box or text it is given and restores the painter's state afterwards, so calls can
 * follow in any order.
 */
#include "media/media_paint.h"

#include "kit/icons.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace lk::media_paint {

void playSign(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height()) * 0.5;
  // The triangle's weight lies to its left, so a shift of a tenth makes it look centred.
  const QPointF c = box.center() + QPointF(s * 0.1, 0);
  QPainterPath path;
  path.moveTo(c + QPointF(-s * 0.4, -s * 0.5));
  path.lineTo(c + QPointF(s * 0.5, 0));
  path.lineTo(c + QPointF(-s * 0.4, s * 0.5));
  path.closeSubpath();
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(color);
  p.drawPath(path);
  p.restore();
}

void pauseSign(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height()) * 0.5;
  const QPointF c = box.center();
  const double w = s * 0.28;
  const double h = s * 0.9;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  // The bars' outer edges lie 0.38 s from the centre; at 0.28 s each they leave a gap of 0.2 s.
  p.drawRoundedRect(QRectF(c.x() - s * 0.38, c.y() - h / 2, w, h), w * 0.3, w * 0.3);
  p.drawRoundedRect(QRectF(c.x() + s * 0.38 - w, c.y() - h / 2, w, h), w * 0.3, w * 0.3);
  p.restore();
}

void spinnerArc(QPainter& p, const QRectF& box, double turn, const QColor& color, double width) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Half the pen's width is taken off so that the stroke stays inside the box.
  const QRectF r = box.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  // Qt counts sixteenths of a degree, anticlockwise, so the minus turns the arc clockwise: a turn
  // of 0.25 starts at -1440.
  p.drawArc(r, int(-turn * 360 * 16), 100 * 16);
  p.restore();
}

QRectF chip(QPainter& p, QPointF at, const QString& text, const QString& icon, bool centred) {
  QFont f = p.font();
  f.setPixelSize(int(kChipText));
  f.setWeight(QFont::Medium);
  const QFontMetricsF fm(f);
  const double iconW = icon.isEmpty() ? 0 : kChipIcon + 4;
  // With an icon, 14 for padding and 17 for the icon and its gap are added to the text's width.
  const double w = kChipPad * 2 + iconW + fm.horizontalAdvance(text);
  const QRectF box(centred ? at.x() - w / 2 : at.x(), at.y(), w, kChipHeight);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(kScrim));
  p.drawRoundedRect(box, kChipHeight / 2, kChipHeight / 2);
  if (!icon.isEmpty())
    icons::paint(p, QRectF(box.left() + kChipPad, box.top(), kChipIcon, kChipHeight), icon, kChipIcon,
                 Qt::white);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(box.adjusted(kChipPad + iconW, 0, -kChipPad, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
  p.restore();
  return box;
}

}  // namespace lk::media_paint
