#pragma once
// One line of text laid out once and drawn as QPainter::drawText(rect, flags,
// text) draws it: a view that repaints with unchanged text (under a moving
// list, a drifting glass) no longer shapes it on every paint.

#include <QFont>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <QTextLayout>

namespace lk {

class KeptLine {
 public:
  // Draws text in the painter's font, pen and layout direction within r, placed by
  // flags (alignment only, one line: no wrapping, mnemonics or tabs), as drawText
  // does; lays it out again only when the text, the font or the direction changed.
  void draw(QPainter& p, const QRectF& r, int flags, const QString& text);
  // The text elided at the right to a width, kept while the text, font and width are.
  const QString& elided(const QString& text, const QFont& font, double width);
  // Times the text was laid out (tests).
  int layouts() const { return _layouts; }

 private:
  void _layOut(const QString& text, const QFont& font, Qt::LayoutDirection direction);

  QTextLayout _layout;
  QString _text;
  QFont _font;
  Qt::LayoutDirection _direction = Qt::LayoutDirectionAuto;
  bool _laid = false;
  double _width = 0, _height = 0;
  int _layouts = 0;
  // The last elision.
  QString _elideFrom, _elided;
  QFont _elideFont;
  double _elideWidth = -1;
};

}  // namespace lk
