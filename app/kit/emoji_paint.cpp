#include "kit/emoji_paint.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QTextLine>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cmath>

#include "kit/picture_shelf.h"

namespace lk::emoji_paint {

namespace {

int drawn = 0;

// The emoji in the colour font at scale device pixels a point, as a picture
// whose offset is where the glyph's baseline starts in it.
ShelfPicture drawPicture(const QString& emoji, const QFont& font, double scale) {
  ++drawn;
  const QFontMetricsF m(font);
  const int pad = int(std::ceil(m.height() * scale / 4)) + 1;
  const int baseline = pad + int(std::ceil(m.ascent() * scale));
  QImage image(int(std::ceil(m.height() * scale * 1.5)) + 2 * pad,
               int(std::ceil(m.height() * scale)) + 2 * pad, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter q(&image);
    q.scale(scale, scale);
    q.setFont(font);
    // Glyphs land on the whole pixel left of their place: a hair right of
    // the pixel keeps it there after the scale.
    q.drawText(QPointF((pad + 1.0 / 128) / scale, baseline / scale), emoji_font::shapeable(emoji));
  }
  image.setOffset(QPoint(pad, baseline));
  ShelfPicture out{image};
  out.visible = visibleBox(image);
  return out;
}

// On the text engine's 1/64 pixel grid.
double grid(double v) {
  return std::round(v * 64) / 64;
}

}  // namespace

PictureShelf& shelf() {
  static QPointer<PictureShelf> kept;
  if (!kept) kept = new PictureShelf(kShelfKb, kShelfThreads, QCoreApplication::instance());
  return *kept;
}

QList<Placed> place(const QTextLayout& layout, const emoji_font::Clusters& emoji, int from, int length) {
  QList<Placed> out;
  const int to = length < 0 ? INT_MAX : from + length;
  for (qsizetype i = 0; i < emoji.spans.size(); ++i) {
    if (emoji.pictures[i].isEmpty()) continue;
    const auto [start, size] = emoji.spans[i];
    if (start < from || start >= to) continue;
    const QTextLine line = layout.lineForTextPosition(start);
    if (!line.isValid()) continue;
    // The glyph's left end, in a line of either direction.
    const double x = std::min(line.cursorToX(start), line.cursorToX(start + size));
    out.append({emoji.pictures[i], QPointF(x, line.y() + line.ascent())});
  }
  return out;
}

void paint(QPainter& p, const QList<Placed>& placed, const QFont& base, QPointF offset) {
  if (placed.isEmpty()) return;
  const QFont font = emoji_font::colourFont(base);
  const QTransform device = p.deviceTransform();
  const QTransform world = p.worldTransform();
  p.save();
  if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m11() != device.m22()) {
    // Turned or stretched: drawn by the font as it is.
    p.setFont(font);
    for (const Placed& e : placed)
      p.drawText(offset + e.at, emoji_font::shapeable(e.emoji));
    p.restore();
    return;
  }
  const double scale = device.m11();
  const QString prefix =
      QStringLiteral("text:") + font.key() + QChar(0x1F) + QString::number(scale, 'g', 17) + QChar(0x1F);
  // Drawn in device pixels, on the whole pixels the font puts its glyphs on:
  // the world undoes what the device adds (its ratio, a widget's offset in its window).
  p.setWorldTransform(device.inverted() * world);
  for (const Placed& e : placed) {
    const QString key = prefix + e.emoji;
    const ShelfPicture* kept = shelf().find(key);
    ShelfPicture made;
    if (!kept) {
      made = drawPicture(e.emoji, font, scale);
      shelf().put(key, made);
      kept = &made;
    }
    const QPointF at = device.map(offset + e.at);
    const QPoint pixel(int(std::floor(grid(at.x()))), int(std::floor(grid(at.y()) + 0.5)));
    const QRect part = kept->drawnPart();
    p.drawImage(pixel - kept->image.offset() + part.topLeft(), kept->image, part);
  }
  p.restore();
}

int drawnPictures() {
  return drawn;
}

}  // namespace lk::emoji_paint
