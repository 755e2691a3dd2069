#include "kit/kept_line.h"

#include <QFontMetricsF>
#include <QTextLine>
#include <QTextOption>

namespace lk {

namespace {

// What drawText lays a line out at when it does not wrap.
constexpr double kNoWrap = 0x01000000;

// The texts and flags laid out here the way drawText lays them out; the rest is
// left to drawText.
bool keepable(const QString& text, int flags, const QFont& font) {
  constexpr int kAlignment = Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask;
  if (flags & ~(kAlignment | Qt::TextSingleLine)) return false;
  if (font.underline() || font.overline() || font.strikeOut()) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\n' || u == u'\r' || u == u'\t' || u == 0x9c || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      return false;
  }
  // Spaces at an end count in drawText's placing in ways a plain line does not show.
  return !text.front().isSpace() && !text.back().isSpace();
}

// Left and right as drawn in a direction.
int visual(int flags, Qt::LayoutDirection direction) {
  if (!(flags & Qt::AlignHorizontal_Mask)) flags |= Qt::AlignLeft;
  if (!(flags & Qt::AlignAbsolute) && (flags & (Qt::AlignLeft | Qt::AlignRight))) {
    if (direction == Qt::RightToLeft) flags ^= (Qt::AlignLeft | Qt::AlignRight);
    flags |= Qt::AlignAbsolute;
  }
  return flags;
}

}  // namespace

void KeptLine::_layOut(const QString& text, const QFont& font, Qt::LayoutDirection direction) {
  ++_layouts;
  _text = text;
  _font = font;
  _direction = direction;
  _layout.clearLayout();
  _layout.setText(text);
  _layout.setFont(font);
  QTextOption option;
  option.setTextDirection(direction);
  option.setAlignment(Qt::AlignLeft);
  _layout.setTextOption(option);
  // Keeps the shaped glyphs for the paints that follow.
  _layout.setCacheEnabled(true);
  _layout.beginLayout();
  QTextLine line = _layout.createLine();
  line.setLineWidth(kNoWrap);
  line.setPosition(QPointF(0, 0));
  _layout.endLayout();
  _width = line.naturalTextWidth();
  _height = line.ascent() + line.descent();
  _laid = true;
}

void KeptLine::draw(QPainter& p, const QRectF& r, int flags, const QString& text) {
  if (text.isEmpty() || p.pen().style() == Qt::NoPen) return;
  const QFont font = p.font();
  if (!keepable(text, flags, font)) {
    p.drawText(r, flags, text);
    return;
  }
  const Qt::LayoutDirection direction = p.layoutDirection();
  if (!_laid || text != _text || direction != _direction || font != _font) _layOut(text, font, direction);
  const int tf = visual(flags, direction);
  double yoff = 0, xoff = 0;
  if (tf & Qt::AlignBottom)
    yoff = r.height() - _height;
  else if (tf & Qt::AlignVCenter)
    yoff = (r.height() - _height) / 2;
  if (tf & Qt::AlignRight)
    xoff = r.width() - _width;
  else if (tf & Qt::AlignHCenter)
    xoff = (r.width() - _width) / 2;
  // Cut to the rect when the text runs past it.
  const bool clip = !r.contains(QRectF(r.x() + xoff, r.y() + yoff, _width, _height));
  if (clip) {
    p.save();
    p.setClipRect(r, Qt::IntersectClip);
  }
  const QTextLine line = _layout.lineAt(0);
  const double advance = line.horizontalAdvance();
  xoff = 0;
  if (tf & Qt::AlignRight)
    xoff = r.width() - advance;
  else if (tf & Qt::AlignHCenter)
    xoff = (r.width() - advance) / 2;
  line.draw(&p, QPointF(r.x() + xoff, r.y() + yoff));
  if (clip) p.restore();
}

const QString& KeptLine::elided(const QString& text, const QFont& font, double width) {
  if (width != _elideWidth || text != _elideFrom || font != _elideFont) {
    _elided = QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
    _elideFrom = text;
    _elideFont = font;
    _elideWidth = width;
  }
  return _elided;
}

}  // namespace lk
