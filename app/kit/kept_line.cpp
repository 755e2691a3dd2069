#include "kit/kept_line.h"

#include <QFontMetricsF>
#include <QStyle>
#include <QTextLayout>
#include <QTextLine>
#include <QTextOption>

#include "kit/emoji_font.h"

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

}  // namespace

namespace {

// Places the glyphs of a line laid out at (0, 0) in box as drawText places
// its text, the line being width wide and advancing by advance.
ShapedLine placed(const QTextLine& l, double width, double advance, QList<QGlyphRun> runs, const QRectF& box,
                  int flags, Qt::LayoutDirection direction) {
  ShapedLine out;
  const Qt::Alignment align = QStyle::visualAlignment(direction, Qt::Alignment(flags));
  // The line's unrounded height, as drawText centres it (QTextLine::height() rounds up).
  const double height = l.ascent() + l.descent();
  double dy = 0;
  if (align & Qt::AlignBottom) {
    dy = box.height() - height;
  } else if (align & Qt::AlignVCenter) {
    dy = (box.height() - height) / 2;
  }
  double dx = 0;
  if (align & Qt::AlignRight) {
    dx = box.width() - width;
  } else if (align & Qt::AlignHCenter) {
    dx = (box.width() - width) / 2;
  }
  if (!box.contains(QRectF(box.x() + dx, box.y() + dy, width, height))) out.clip = box;
  dx = 0;
  if (align & Qt::AlignRight) {
    dx = box.width() - advance;
  } else if (align & Qt::AlignHCenter) {
    dx = (box.width() - advance) / 2;
  }
  // On the 1/64 pixel grid the text engine puts a line's position on (cut
  // toward zero), so that the glyphs land where drawText puts them.
  const auto grid = [](double v) { return double(int(v * 64)) / 64; };
  out.origin = QPointF(grid(box.x() + dx), grid(box.y() + dy));
  out.runs = std::move(runs);
  return out;
}

}  // namespace

ShapedLine ShapedLine::shape(const QString& text, const QFont& font, const QRectF& box, int flags,
                             Qt::LayoutDirection direction) {
  if (text.isEmpty()) return {};
  // What drawText does on one line: breaks and tabs are blanks, and left and
  // right swap in a right-to-left layout.
  QString line = text;
  for (QChar& c : line) {
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
  }
  // Emoji the font would draw as text or in pieces are drawn in the colour font.
  const emoji_font::Clusters emoji = emoji_font::clusters(line);
  QTextLayout layout(emoji.shown, font);
  if (!emoji.isEmpty()) layout.setFormats(emoji.formats(font));
  QTextOption option;
  option.setTextDirection(direction);
  option.setAlignment(Qt::AlignLeft);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  QTextLine l = layout.createLine();
  l.setLineWidth(kNoWrap);
  l.setPosition(QPointF(0, 0));
  layout.endLayout();
  ShapedLine out =
      placed(l, l.naturalTextWidth(), l.horizontalAdvance(), layout.glyphRuns(), box, flags, direction);
  if (!emoji.isEmpty()) {
    out.emoji = emoji_paint::place(layout, emoji);
    out.font = font;
  }
  return out;
}

ShapedLine ShapedLine::ofLine(const QTextLayout& layout, int index, const QRectF& box, int flags,
                              Qt::LayoutDirection direction, const emoji_font::Clusters& emoji) {
  const QTextLine l = layout.lineAt(index);
  if (!l.isValid() || l.textLength() == 0) return {};
  // The blanks a wrapped line ends in are left out of its width; the text
  // alone counts them in, and is clipped by them.
  const QString& text = layout.text();
  int blanks = 0;
  for (int i = l.textStart() + l.textLength() - 1; i >= l.textStart() && text.at(i) == QLatin1Char(' '); --i)
    ++blanks;
  const double width =
      l.naturalTextWidth() +
      (blanks ? blanks * QFontMetricsF(layout.font()).horizontalAdvance(QLatin1Char(' ')) : 0);
  ShapedLine out =
      placed(l, width, width, layout.glyphRuns(l.textStart(), l.textLength()), box, flags, direction);
  if (!emoji.isEmpty()) {
    out.emoji = emoji_paint::place(layout, emoji, l.textStart(), l.textLength());
    out.font = layout.font();
  }
  return out;
}

void ShapedLine::draw(QPainter& p) const {
  if (runs.isEmpty()) return;
  if (!clip.isNull()) {
    p.save();
    p.setClipRect(clip, Qt::IntersectClip);
  }
  for (const QGlyphRun& run : runs)
    p.drawGlyphRun(origin, run);
  emoji_paint::paint(p, emoji, font, origin);
  if (!clip.isNull()) p.restore();
}

void KeptLine::draw(QPainter& p, const QRectF& r, int flags, const QString& text) {
  if (text.isEmpty() || p.pen().style() == Qt::NoPen) return;
  const QFont font = p.font();
  if (!keepable(text, flags, font)) {
    p.drawText(r, flags, text);
    return;
  }
  const Qt::LayoutDirection direction = p.layoutDirection();
  if (!_laid || text != _text || direction != _direction || font != _font || r != _box || flags != _flags) {
    ++_layouts;
    _shaped = ShapedLine::shape(text, font, r, flags, direction);
    _text = text;
    _font = font;
    _direction = direction;
    _box = r;
    _flags = flags;
    _laid = true;
  }
  _shaped.draw(p);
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
