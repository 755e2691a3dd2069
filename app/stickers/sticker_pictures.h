#pragma once
// Sticker pictures for painted cells: built-in assets, server pictures and
// the still middle frame of animated stickers, decoded on workers no wider
// than asked and fitted into the box they are drawn in.

#include <QSize>
#include <QString>

#include "kit/picture_shelf.h"
#include "stickers/sticker_library.h"

namespace lk {

class AppState;

namespace sticker_pictures {

inline constexpr int kCacheKb = 24 * 1024;
inline constexpr int kDecodeThreads = 2;

PictureShelf& shelf();
// The shelf key of an item decoded no wider than decodeWidth and fitted into px device pixels.
QString keyOf(AppState& app, const StickerItem& item, int decodeWidth, QSize px);
// One wish for the item's picture under key, made unless kept or under way;
// the caller gives it up with shelf().drop(key) (ahead: after the cells on screen).
void want(AppState& app, const StickerItem& item, int decodeWidth, QSize px, const QString& key,
          bool ahead = false);

// The picture of a file fitted into px device pixels with its proportions
// kept, decoded no wider than decodeWidth (nor than it is drawn); broken
// when it cannot be read. Opaque pictures come without alpha, the others
// premultiplied. Any thread.
ShelfPicture decodeFitted(const QString& path, int decodeWidth, QSize px);

}  // namespace sticker_pictures

}  // namespace lk
