// A line of text laid out once draws the same pixels as drawText.

#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <vector>

#include "kit/kept_line.h"

namespace lk {
namespace {

struct Case {
  // Used only to name the case when a comparison fails.
  const char* name;
  QString text;
  QRectF rect;
  int flags;
  Qt::LayoutDirection direction = Qt::LeftToRight;
};

// The size is in pixels, not points, so it doesn't depend on the screen's resolution; int() drops
// any fraction of a pixel.
QFont sized(double pixels, int weight = QFont::Normal) {
  QFont f;
  f.setPixelSize(int(pixels));
  f.setWeight(QFont::Weight(weight));
  return f;
}

// The line drawn one way on a fresh picture, painted at an offset.
template <typename Draw>
QImage drawn(const QFont& font, Qt::LayoutDirection direction, QPointF offset, Draw&& draw) {
  // Ground, pen, font and size are the same for both ways of drawing, so a differing pixel can
  // only come from the draw callback.
  QImage out(QSize(260, 60), QImage::Format_RGB32);
  out.fill(QColor(40, 60, 90));
  QPainter p(&out);
  p.setLayoutDirection(direction);
  // The callback still draws in its own coordinates; the offset lives only in the painter. A kept
  // line must therefore follow the painter's transform and not remember where it was first
  // painted.
  p.translate(offset);
  p.setFont(font);
  p.setPen(QColor(250, 240, 200));
  draw(p);
  return out;
}

TEST(KeptLineTest, DrawsTheSamePixelsAsDrawText) {
  const std::vector<Case> cases = {
      {"left, centred down", QStringLiteral("Alice Johnson"), {4, 3, 200, 22}, Qt::AlignLeft | Qt::AlignVCenter},
      {"fractional rect", QStringLiteral("Meeting notes.pdf"), {3.5, 2.25, 180.5, 17.5},
       Qt::AlignLeft | Qt::AlignVCenter},
      {"centred", QStringLiteral("Yesterday"), {10.5, 4, 121, 23.5}, Qt::AlignCenter},
      {"right", QStringLiteral("12:45 · 2.4 MB"), {0, 0, 240, 30}, Qt::AlignRight | Qt::AlignVCenter},
      {"bottom, centred across", QStringLiteral("© map makers"), {2, 1, 150, 40}, Qt::AlignHCenter | Qt::AlignBottom},
      {"top", QStringLiteral("last seen recently"), {6, 7, 200, 30}, Qt::AlignTop},
      {"runs past the rect", QStringLiteral("A very long file name that does not fit.txt"), {5, 5, 90, 12},
       Qt::AlignLeft | Qt::AlignVCenter},
      {"right to left", QStringLiteral("שלום עולם"), {4, 3, 200, 22}, Qt::AlignLeft | Qt::AlignVCenter,
       Qt::RightToLeft},
      {"right to left, text the other way", QStringLiteral("Alice Johnson"), {4, 3, 200, 22},
       Qt::AlignRight | Qt::AlignVCenter, Qt::RightToLeft},
      {"mixed scripts", QStringLiteral("Hi مرحبا 42 ✓"), {4, 3, 220, 22}, Qt::AlignLeft | Qt::AlignVCenter},
      {"absolute alignment", QStringLiteral("Saved"), {4, 3, 200, 22},
       Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter, Qt::RightToLeft},
      {"single line flag", QStringLiteral("Typing…"), {4, 3, 200, 22},
       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine},
      {"spaces at the end, drawText's", QStringLiteral("  padded  "), {4, 3, 200, 22},
       Qt::AlignRight | Qt::AlignVCenter},
      {"two lines, drawText's", QStringLiteral("one\ntwo"), {4, 3, 200, 50}, Qt::AlignLeft | Qt::AlignVCenter},
  };
  const std::vector<QFont> fonts = {sized(15, 600), sized(13), sized(11)};
  for (const Case& c : cases) {
    for (const QFont& font : fonts) {
      // A new one for each case and font, so offset (0, 0) has to lay the text out and (7, 3)
      // finds it already laid out. One shared by the whole loop would mix in what an earlier case
      // left behind.
      KeptLine kept;
      // The second offset draws from the kept layout.
      for (const QPointF offset : {QPointF(0, 0), QPointF(7, 3)}) {
        const QImage want = drawn(font, c.direction, offset, [&](QPainter& p) { p.drawText(c.rect, c.flags, c.text); });
        const QImage got = drawn(font, c.direction, offset, [&](QPainter& p) { kept.draw(p, c.rect, c.flags, c.text); });
        EXPECT_TRUE(got == want) << c.name << ", " << font.pixelSize() << " px, offset " << offset.x();
      }
    }
  }
}

// A wrapped line drawn from the wrap's own glyphs draws what its text
// shaped alone draws, wherever the line ends at a blank or the text's end:
// kerning pairs, ligatures and digits on both sides of every break.
TEST(KeptLineTest, AWrappedLineDrawsAsItsTextShapedAlone) {
  // The texts vary what shaping depends on: digits, kerned capitals, letter pairs that may join,
  // accents, and Cyrillic and Greek next to Latin.
  const QStringList texts = {
      QStringLiteral("Message 10000001 about the allotment, the weather and tea"),
      QStringLiteral("AV To Ta Yo WA LT fi ff office affluent flat \"quoted\" (brackets) 1/2 7.5% — ok…"),
      QStringLiteral("Привет, как дела? Γειά σου κόσμε, café naïve façade résumé"),
      QStringLiteral("You: see you at the river at noon, and bring the tickets please"),
      QStringLiteral("a.b,c;d:e!f?g Ty. V, W. Yv. P. F, ''"),
  };
  // Starts with no width; each pass adds its own below. The fractional corner puts the glyphs
  // between whole pixels, where a rounding difference would show.
  const QRectF box(7.25, 3.5, 0, 19);
  for (const QFont& font : {sized(15), sized(15, 600), sized(13)}) {
    for (const QString& text : texts) {
      // Fourteen widths, 60, 77.5 and so on to 287.5, move the breaks through each text so that
      // different pairs of letters meet at a line's end.
      for (double width = 60; width <= 300; width += 17.5) {
        QTextLayout layout(text, font);
        QTextOption option;
        // This mode may break inside a word when the word alone is wider than the line, which is
        // why the lines are filtered below.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        // Without this QTextLayout may drop its shaping data after endLayout(), and the lines are
        // read from it afterwards.
        layout.setCacheEnabled(true);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
          line.setLineWidth(width);
        layout.endLayout();
        for (int i = 0; i < layout.lineCount(); ++i) {
          const QTextLine line = layout.lineAt(i);
          const int end = line.textStart() + line.textLength();
          // Only a line ending at a blank or at the text's end is compared. A word cut in two may
          // be shaped differently as a whole than as a part, so the two pictures need not agree. A
          // line ending in "about " is checked, one ending in "allot" is not.
          if (end != text.size() && text.at(end - 1) != QLatin1Char(' ')) continue;
          const QString part = text.mid(line.textStart(), line.textLength());
          // The right edge moves out by the wrap width: at width 60 the box runs from 7.25 to
          // 67.25.
          const QRectF at = box.adjusted(0, 0, width, 0);
          const int flags = Qt::AlignLeft | Qt::AlignVCenter;
          for (const qreal ratio : {1.0, 2.0}) {
            const auto paint = [&](const ShapedLine& shaped) {
              // The picture is 320 × 30 in logical units, enough for the widest box (7.25 + 287.5
              // = 294.75) and its bottom edge (22.5). At ratio 2 it has 640 × 60 pixels, and the
              // same glyphs fall on finer positions.
              QImage out(int(320 * ratio), int(30 * ratio), QImage::Format_RGB32);
              out.setDevicePixelRatio(ratio);
              out.fill(QColor(40, 60, 90));
              QPainter p(&out);
              p.setPen(QColor(250, 240, 200));
              shaped.draw(p);
              return out;
            };
            // The reference shapes the line's characters with no neighbours; the other picture
            // takes line i out of the whole wrapped text. Box, flags and direction are the same,
            // so only the source of the glyphs differs.
            const QImage want = paint(ShapedLine::shape(part, font, at, flags, Qt::LeftToRight));
            const QImage got = paint(ShapedLine::ofLine(layout, i, at, flags, Qt::LeftToRight));
            EXPECT_TRUE(got == want) << part.toStdString() << ", " << font.pixelSize() << " px, weight "
                                     << font.weight() << ", width " << width << ", ratio " << ratio;
          }
        }
      }
    }
  }
}

TEST(KeptLineTest, LaysOutAgainOnlyForANewTextFontOrDirection) {
  KeptLine kept;
  const QRectF r(2, 2, 200, 24);
  const int flags = Qt::AlignLeft | Qt::AlignVCenter;
  // All calls go through the one kept line, so its layout count adds up over the whole test.
  auto paint = [&](const QString& text, const QFont& font, Qt::LayoutDirection direction) {
    return drawn(font, direction, {}, [&](QPainter& p) { kept.draw(p, r, flags, text); });
  };
  // The same picture straight from drawText, as the reference that tells whether a stale layout
  // was drawn.
  auto plain = [&](const QString& text, const QFont& font, Qt::LayoutDirection direction) {
    return drawn(font, direction, {}, [&](QPainter& p) { p.drawText(r, flags, text); });
  };
  const QString a = QStringLiteral("Alice"), b = QStringLiteral("Bob Stone");
  const QFont small = sized(13), bold = sized(13, QFont::Bold);
  EXPECT_TRUE(paint(a, small, Qt::LeftToRight) == plain(a, small, Qt::LeftToRight));
  paint(a, small, Qt::LeftToRight);
  // Two paints of the same text, font and direction have cost one layout.
  EXPECT_EQ(kept.layouts(), 1);
  // Each change shows at once.
  EXPECT_TRUE(paint(b, small, Qt::LeftToRight) == plain(b, small, Qt::LeftToRight));
  EXPECT_TRUE(paint(b, bold, Qt::LeftToRight) == plain(b, bold, Qt::LeftToRight));
  EXPECT_TRUE(paint(b, bold, Qt::RightToLeft) == plain(b, bold, Qt::RightToLeft));
  // One layout each for Alice, Bob Stone, Bob Stone in bold, and Bob Stone in bold right to left.
  EXPECT_EQ(kept.layouts(), 4);
}

TEST(KeptLineTest, ElidesAgainForANewWidthTextOrFont) {
  // The same object goes through all the steps, so an answer kept from an earlier step would be
  // caught by a later one.
  KeptLine kept;
  const QString name = QStringLiteral("A rather long document name.pdf");
  const QFont font = sized(15, 600);
  const QFontMetricsF fm(font);
  struct Step {
    QString text;
    QFont font;
    double width;
  };
  // The second step repeats the first and may reuse its answer; the next two change only the
  // width, down and then up. The last returns to the first name at width 60 in a smaller font, so
  // the answer from the third step no longer fits.
  const std::vector<Step> steps = {
      {name, font, 120}, {name, font, 120}, {name, font, 60}, {name, font, 1000},
      {QStringLiteral("Another one.txt"), font, 60}, {name, sized(11), 60},
  };
  for (const Step& s : steps)
    EXPECT_EQ(kept.elided(s.text, s.font, s.width), QFontMetricsF(s.font).elidedText(s.text, Qt::ElideRight, s.width))
        << s.width;
}

}  // namespace
}  // namespace lk
