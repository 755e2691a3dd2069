#include "stickers/sticker_settings.h"

#include <QUrl>

namespace lk::sticker_settings {

std::optional<QString> stickerSetLink(const StickerSet& set) {
  if (!set.fromTelegram()) return std::nullopt;
  // The id comes from the server: encoded so that it stays one path segment.
  return kLinkHost + QStringLiteral("addstickers/") + QString::fromLatin1(QUrl::toPercentEncoding(set.id));
}

}  // namespace lk::sticker_settings
