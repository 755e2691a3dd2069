#pragma once
// Emoji drawn in the colour emoji font.

#include <QFont>
#include <QList>
#include <QString>
#include <QTextLayout>

#include <utility>

class QObject;
class QTextDocument;

namespace lk::emoji_font {

// The colour emoji font's family.
inline constexpr char16_t kFamily[] = u"Noto Color Emoji";

// A joined emoji ("❤️‍🔥") as the colour font draws it as one picture: Qt
// hands its presentation selectors to another font, which splits the emoji
// into its pieces; without them the font joins the sequence. Other text is
// returned as it is.
QString shapeable(const QString& emoji);

// Whether a text holds an emoji presentation selector, a joiner or a
// character drawn as an emoji by default: only such texts have clusters
// below. A text with no character from U+2000 on costs one plain scan.
bool mayHold(const QString& text);

// The emoji of a text that the text's own font would draw as text glyphs or
// in pieces: a character with an emoji presentation selector, one drawn as an
// emoji by default (no text selector after it), a flag, or symbols joined
// into one, with their modifiers. One the colour font draws as one glyph is
// laid out as its first character in the blank font (spaceFont) and painted
// from a kept picture (emoji_paint); the rest are drawn in the colour font,
// with the selectors of joined ones left out of the drawn text.
struct Clusters {
  // The text as laid out.
  QString shown;
  // Each cluster's start and length in shown.
  QList<std::pair<int, int>> spans;
  // Each span's emoji as the text holds it when it is painted as a picture,
  // else empty.
  QList<QString> pictures;
  // The positions in the text of the characters left out of shown, ascending.
  QList<int> dropped;

  bool isEmpty() const { return spans.isEmpty(); }
  // A position in the text as the position in shown, and back.
  int toShown(int at) const;
  int toText(int at) const;
  // The spans as ranges of shown in the blank font or the colour font over
  // base, from a position of shown on, counted from there.
  QList<QTextLayout::FormatRange> formats(const QFont& base, int from = 0) const;
};
// Empty, with shown the text itself, for a text that holds none.
Clusters clusters(const QString& text);

// A font whose families start with the colour emoji font, then base's.
QFont colourFont(const QFont& base);

// Whether the colour font draws an emoji as one glyph (kept per emoji).
bool isOneGlyph(const QString& emoji);

// A font of blank glyphs as wide as the colour font's emoji at base's size,
// as tall as base: an emoji's place in a laid-out text, shaped without
// decoding its picture.
QFont spaceFont(const QFont& base);

// The ranges of an editable text's clusters drawn in the colour font alone,
// selectors kept: with no other font merged in, the selectors stay hidden and
// a joined emoji is one picture. A cluster with a character the colour font
// lacks is left out.
QList<QTextLayout::FormatRange> editableFormats(const QString& text, const QFont& base);

// Keeps the emoji of document's blocks drawn by editableFormats as long as
// context lives: only the layouts change, never the text or its undo steps.
void drawInColour(QTextDocument& document, const QObject* context);

}  // namespace lk::emoji_font
