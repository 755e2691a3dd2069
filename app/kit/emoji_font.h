#pragma once
// Emoji drawn in the colour emoji font.

#include <QString>

namespace lk::emoji_font {

// A joined emoji ("❤️‍🔥") as the colour font draws it as one picture: Qt
// hands its presentation selectors to another font, which splits the emoji
// into its pieces; without them the font joins the sequence. Other text is
// returned as it is.
QString shapeable(const QString& emoji);

}  // namespace lk::emoji_font
