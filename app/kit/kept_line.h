#pragma once
// One line of text laid out once and drawn as QPainter::drawText(rect, flags,
// text) draws it: a view that repaints with unchanged text (under a moving
// list, a drifting glass) no longer shapes it on every paint.

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QString>

#include "kit/emoji_paint.h"

class QTextLayout;

namespace lk {

// One line of plain text laid out and shaped as QPainter::drawText(box, flags
// | Qt::TextSingleLine, text) lays it out, kept so that a paint only draws
// its glyphs. The flags' horizontal and vertical alignment are used.
struct ShapedLine {
  QList<QGlyphRun> runs;
  QPointF origin;  // where the line's top left is drawn
  QRectF clip;     // the box, when the text reaches past it; else null
  // The emoji painted as pictures, placed as the runs are, in font's size.
  QList<emoji_paint::Placed> emoji;
  QFont font;

  static ShapedLine shape(const QString& text, const QFont& font, const QRectF& box, int flags,
                          Qt::LayoutDirection direction);
  // A line of a layout the caller made and ended (with its cache on, else
  // the text is shaped again here), at (0, 0), drawn with the glyphs it was
  // shaped with there and placed left aligned as shape places its text: the
  // same drawing wherever the line's text shaped alone gets the same glyphs
  // (a left-to-right line that ends at a blank or at the text's end). The
  // layout's text is emoji's shown text.
  static ShapedLine ofLine(const QTextLayout& layout, int index, const QRectF& box, int flags,
                           Qt::LayoutDirection direction, const emoji_font::Clusters& emoji = {});
  void draw(QPainter& p) const;
};

// A ShapedLine kept for what a view draws: shaped again only when the text,
// font, direction, box or flags change.
class KeptLine {
 public:
  // Draws text in the painter's font, pen and layout direction within r, placed by
  // flags (alignment only, one line: no wrapping, mnemonics or tabs), as drawText
  // does; what a line cannot show as drawText would is left to drawText.
  void draw(QPainter& p, const QRectF& r, int flags, const QString& text);
  // The text elided at the right to a width, kept while the text, font and width are.
  const QString& elided(const QString& text, const QFont& font, double width);
  // Times the text was laid out (tests).
  int layouts() const { return _layouts; }

 private:
  ShapedLine _shaped;
  QString _text;
  QFont _font;
  Qt::LayoutDirection _direction = Qt::LayoutDirectionAuto;
  QRectF _box;
  int _flags = 0;
  bool _laid = false;
  int _layouts = 0;
  // The last elision.
  QString _elideFrom, _elided;
  QFont _elideFont;
  double _elideWidth = -1;
};

}  // namespace lk
