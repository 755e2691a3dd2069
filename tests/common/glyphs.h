#pragma once
// What glyph runs draw, told apart by font.

#include <QGlyphRun>
#include <QList>
#include <QRawFont>
#include <QString>
#include <QStringList>
#include <QTextLayout>

#include "kit/emoji_font.h"
#include "kit/emoji_paint.h"

namespace lk::test {

// The glyphs of runs that show something (no blanks or selectors), each as
// its font's family and glyph index; split into those of the colour emoji
// font and the rest.
struct DrawnGlyphs {
  QStringList colour;
  QStringList text;
};

inline DrawnGlyphs drawnGlyphs(const QList<QGlyphRun>& runs) {
  DrawnGlyphs out;
  for (const QGlyphRun& run : runs) {
    const QRawFont font = run.rawFont();
    const bool colour = font.familyName() == QLatin1String("Noto Color Emoji");
    for (const quint32 glyph : run.glyphIndexes()) {
      if (font.boundingRect(glyph).isEmpty()) continue;
      (colour ? out.colour : out.text).append(font.familyName() + QLatin1Char('#') + QString::number(glyph));
    }
  }
  return out;
}

// The same with the emoji painted as pictures: each one's glyphs as its
// picture is drawn, in the colour font.
inline DrawnGlyphs drawnGlyphs(const QList<QGlyphRun>& runs, const QList<emoji_paint::Placed>& pictures) {
  DrawnGlyphs out = drawnGlyphs(runs);
  for (const emoji_paint::Placed& e : pictures) {
    QTextLayout layout(emoji_font::shapeable(e.emoji), emoji_font::colourFont(QFont()));
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const DrawnGlyphs drawn = drawnGlyphs(layout.glyphRuns());
    out.colour += drawn.colour;
    out.text += drawn.text;
  }
  return out;
}

}  // namespace lk::test
