// Emoji painted from kept pictures look as the colour font draws them, and a
// paint after the first draws none anew.

#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include <gtest/gtest.h>

#include "kit/emoji_font.h"
#include "kit/emoji_paint.h"
#include "kit/kept_line.h"

namespace lk {
namespace {

QFont sized(int pixels) {
  QFont f;
  f.setPixelSize(pixels);
  return f;
}

QImage canvas() {
  QImage out(QSize(320, 80), QImage::Format_RGB32);
  out.fill(QColor(40, 60, 90));
  return out;
}

// The text as the colour font draws its emoji inside it, each cluster given as
// [start, length) of the text.
QImage drawnByFont(const QString& text, const QList<std::pair<int, int>>& clusters, const QFont& font,
                   QPointF at, double scale) {
  QImage out = canvas();
  QPainter p(&out);
  p.scale(scale, scale);
  p.setPen(QColor(250, 240, 200));
  QTextLayout layout(text, font);
  QList<QTextLayout::FormatRange> formats;
  for (const auto& [start, length] : clusters) {
    QTextLayout::FormatRange range;
    range.start = start;
    range.length = length;
    range.format.setFont(emoji_font::colourFont(font));
    formats.append(range);
  }
  layout.setFormats(formats);
  layout.beginLayout();
  layout.createLine().setLineWidth(1000);
  layout.endLayout();
  layout.draw(&p, at);
  return out;
}

QImage drawnAsShaped(const QString& text, const QFont& font, QPointF at, double scale) {
  QImage out = canvas();
  QPainter p(&out);
  p.scale(scale, scale);
  p.setPen(QColor(250, 240, 200));
  p.translate(at);
  ShapedLine::shape(text, font, QRectF(0, 0, 300, 60), Qt::AlignLeft | Qt::AlignTop, Qt::LeftToRight).draw(p);
  return out;
}

// Same pixels, size and place as the colour font's own glyphs, in a line with
// text, at whole and part pixels.
TEST(EmojiPaint, PicturesLookAsTheColourFontDrawsThem) {
  struct Case {
    const char* text;
    QList<std::pair<int, int>> clusters;
    int pixels;
    QPointF at;
    double scale;
  };
  const Case cases[] = {
      {"hi \U0001F600 there", {{3, 2}}, 16, {4, 10}, 1},
      {"hi \U0001F600\U0001F602", {{3, 2}, {5, 2}}, 15, {4.3, 10.6}, 1},
      {"\U0001F44B\U0001F3FD hey", {{0, 4}}, 20, {2.75, 9.5}, 1},
      {"go \U0001F1EB\U0001F1F7 now", {{3, 4}}, 13, {1.5, 12.25}, 1},
      {"I \u2764\uFE0F you", {{2, 2}}, 18, {3, 7.9}, 1},
      {"ok \u26A1 ok", {{3, 1}}, 14, {1, 10}, 1},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    const QFont font = sized(c.pixels);
    EXPECT_EQ(drawnAsShaped(text, font, c.at, c.scale), drawnByFont(text, c.clusters, font, c.at, c.scale))
        << c.text;
  }
}

// A line painted again, or another line with the same emoji, draws no picture
// anew; a new size draws its own once.
TEST(EmojiPaint, PicturesAreDrawnOncePerSize) {
  const QString text = QString::fromUtf8("a \U0001F929 b \U0001F929\U0001F92F");
  const ShapedLine line = ShapedLine::shape(text, sized(17), QRectF(0, 0, 300, 40),
                                            Qt::AlignLeft | Qt::AlignVCenter, Qt::LeftToRight);
  ASSERT_EQ(line.emoji.size(), 3);
  QImage out = canvas();
  QPainter p(&out);
  const int before = emoji_paint::drawnPictures();
  line.draw(p);
  EXPECT_EQ(emoji_paint::drawnPictures() - before, 2) << "one a distinct emoji";
  line.draw(p);
  ShapedLine::shape(text, sized(17), QRectF(0, 20, 300, 40), Qt::AlignLeft, Qt::LeftToRight).draw(p);
  EXPECT_EQ(emoji_paint::drawnPictures() - before, 2) << "painted again from the kept pictures";
  ShapedLine::shape(text, sized(23), QRectF(0, 0, 300, 40), Qt::AlignLeft, Qt::LeftToRight).draw(p);
  EXPECT_EQ(emoji_paint::drawnPictures() - before, 4);
}

// Laid out without the colour font: emoji keep its widths, break between each
// other and map back to the message's own characters.
TEST(EmojiPaint, EmojiTakeTheirPlaceWithoutTheColourFont) {
  const QString text = QString::fromUtf8("\U0001F600\U0001F44B\U0001F3FD\U0001F1EB\U0001F1F7\u2764\uFE0F");
  const emoji_font::Clusters found = emoji_font::clusters(text);
  ASSERT_EQ(found.pictures.size(), 4);
  const QFont font = sized(20);
  QTextLayout layout(found.shown, font);
  layout.setFormats(found.formats(font));
  layout.beginLayout();
  const double one =
      QFontMetricsF(emoji_font::colourFont(font)).horizontalAdvance(QString::fromUtf8("\U0001F600"));
  // Two emoji a line.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
    line.setLineWidth(one * 2.5);
  layout.endLayout();
  ASSERT_EQ(layout.lineCount(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_NEAR(layout.lineAt(i).naturalTextWidth(), 2 * one, 0.02) << i;
  for (const QGlyphRun& run : layout.glyphRuns())
    EXPECT_NE(run.rawFont().familyName(), QString::fromUtf16(emoji_font::kFamily));
  const QList<emoji_paint::Placed> placed = emoji_paint::place(layout, found);
  ASSERT_EQ(placed.size(), 4);
  const QStringList sent = {QString::fromUtf8("\U0001F600"), QString::fromUtf8("\U0001F44B\U0001F3FD"),
                            QString::fromUtf8("\U0001F1EB\U0001F1F7"), QString::fromUtf8("\u2764\uFE0F")};
  int at = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(placed[i].emoji, sent[i]);
    EXPECT_EQ(found.toText(found.spans[i].first), at) << i;
    at += int(sent[i].size());
    EXPECT_EQ(found.toText(found.spans[i].first + found.spans[i].second), at) << i;
  }
}

}  // namespace
}  // namespace lk
