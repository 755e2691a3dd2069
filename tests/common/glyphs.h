#pragma once
// What glyph runs draw, told apart by font.

#include <QGlyphRun>
#include <QList>
#include <QRawFont>
#include <QString>
#include <QStringList>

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

}  // namespace lk::test
