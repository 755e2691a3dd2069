#pragma once
// The sticker settings: the public link of a sticker set.

#include <QString>

#include <optional>

#include "stickers/sticker_library.h"

namespace lk::sticker_settings {

// Where public sticker-set links live; the set id follows "addstickers/".
inline const QString kLinkHost = QStringLiteral("https://t.me/");

// A server set's public link; none for the own set and built-in sets.
std::optional<QString> stickerSetLink(const StickerSet& set);

}  // namespace lk::sticker_settings
