#pragma once
// Colour emoji painted from pictures drawn once per size and kept for the
// process: the colour font keeps no glyphs of its own, so drawing its glyphs
// decodes each one's picture on every paint.

#include <QFont>
#include <QList>
#include <QPointF>
#include <QString>

#include "kit/emoji_font.h"

class QPainter;
class QTextLayout;

namespace lk {

class PictureShelf;

namespace emoji_paint {

// The kept pictures' size, shared with the emoji list's cells.
inline constexpr int kShelfKb = 48 * 1024;
// Threads drawing the list's emoji: a colour glyph costs a third of a millisecond the first time.
inline constexpr int kShelfThreads = 2;

// The drawn emoji, shared by every view that shows one.
PictureShelf& shelf();

// An emoji painted as a picture, with where its glyph would stand (the baseline's left end).
struct Placed {
  QString emoji;
  QPointF at;
};

// The picture-painted clusters of a layout made of emoji's shown text, in
// the layout's coordinates; those of the text positions [from, from + length)
// of shown when length is not −1.
QList<Placed> place(const QTextLayout& layout, const emoji_font::Clusters& emoji, int from = 0,
                    int length = -1);

// Paints each emoji in base's size, moved by offset, as the colour font draws it there.
void paint(QPainter& p, const QList<Placed>& placed, const QFont& base, QPointF offset = {});

// Emoji drawn into pictures so far (tests).
int drawnPictures();

}  // namespace emoji_paint

}  // namespace lk
