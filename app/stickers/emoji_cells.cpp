#include "stickers/emoji_cells.h"

#include <QCache>

#include <cmath>

namespace lk::emoji_cells {

namespace {

// Drawn emoji by size and text.
QCache<QString, QPixmap>& emojiCache() {
  static QCache<QString, QPixmap> cache(kCacheKb);
  return cache;
}

QString emojiKey(const QString& emoji, int px) {
  return QString::number(px) + QLatin1Char(':') + emoji;
}

int pixelsOf(double side, double dpr) {
  return std::max(1, int(std::lround(side * dpr)));
}

}  // namespace

QFont emojiFont(const QFont& base, double pixels) {
  QFont f = base;
  f.setFamilies({QStringLiteral("Noto Color Emoji"), base.family()});
  f.setPixelSize(std::max(1, int(std::lround(pixels))));
  return f;
}

bool isCached(const QString& emoji, double side, double dpr) {
  return emojiCache().contains(emojiKey(emoji, pixelsOf(side, dpr)));
}

QPixmap emojiPixmap(const QString& emoji, double side, double dpr, const QFont& base) {
  const int px = pixelsOf(side, dpr);
  const QString key = emojiKey(emoji, px);
  if (const QPixmap* kept = emojiCache().object(key)) return *kept;
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(emojiFont(base, px * EmojiPanel::kEmojiScale));
    p.drawText(QRect(0, 0, px, px), Qt::AlignCenter, emoji);
  }
  pm.setDevicePixelRatio(dpr);
  emojiCache().insert(key, new QPixmap(pm), std::max(1, px * px * 4 / 1024));
  return pm;
}

}  // namespace lk::emoji_cells
