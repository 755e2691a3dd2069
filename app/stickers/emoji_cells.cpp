/*
 * Draws emoji into square images and keeps them in a shared shelf under a key made of pixel size
 * and text. want() starts a drawing job only when the shelf asks for one; emojiImage() looks in
 * the shelf first and otherwise draws at once on the calling thread and stores the result.
 */
#include "stickers/emoji_cells.h"

#include <cmath>

#include "kit/emoji_font.h"
#include "kit/emoji_paint.h"

namespace lk::emoji_cells {

namespace {

// Safe from any thread: a font copy and an image of its own.
QImage drawEmoji(const QString& emoji, int px, double dpr, const QFont& base) {
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(emojiFont(base, px * EmojiPanel::kEmojiScale));
    p.drawText(QRect(0, 0, px, px), Qt::AlignCenter, emoji_font::shapeable(emoji));
  }
  // Set after painting, so that the painter above counts in device pixels; set earlier, the ratio
  // would scale the px square and the font.
  image.setDevicePixelRatio(dpr);
  return image;
}

}  // namespace

QFont emojiFont(const QFont& base, double pixels) {
  QFont f = emoji_font::colourFont(base);
  f.setPixelSize(std::max(1, int(std::lround(pixels))));
  return f;
}

int pixelsOf(double side, double dpr) {
  // Never below one pixel: 40 points at a ratio of 1.25 give 50, a side of 0 gives 1.
  return std::max(1, int(std::lround(side * dpr)));
}

QString emojiKey(const QString& emoji, int px) {
  return QString::number(px) + QLatin1Char(':') + emoji;
}

PictureShelf& shelf() {
  return emoji_paint::shelf();
}

void want(const QString& key, const QString& emoji, int px, double dpr, const QFont& base, bool ahead) {
  if (!shelf().want(key, ahead)) return;
  shelf().run(key, [emoji, px, dpr, base] { return ShelfPicture{drawEmoji(emoji, px, dpr, base)}; });
}

QImage emojiImage(const QString& emoji, double side, double dpr, const QFont& base) {
  const int px = pixelsOf(side, dpr);
  const QString key = emojiKey(emoji, px);
  if (const ShelfPicture* kept = shelf().find(key)) return kept->image;
  const QImage image = drawEmoji(emoji, px, dpr, base);
  // Cells waiting for the same drawing take this one.
  shelf().put(key, ShelfPicture{image});
  return image;
}

}  // namespace lk::emoji_cells
