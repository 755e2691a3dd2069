#include "kit/emoji_font.h"

namespace lk::emoji_font {

QString shapeable(const QString& emoji) {
  if (!emoji.contains(QChar(0x200D))) return emoji;
  QString out = emoji;
  out.remove(QChar(0xFE0F));
  return out;
}

}  // namespace lk::emoji_font
