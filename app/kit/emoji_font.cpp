#include "kit/emoji_font.h"

#include <QFontMetricsF>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>

#include <unicode/uchar.h>

#include <algorithm>

namespace lk::emoji_font {

namespace {

constexpr char32_t kSelector = 0xFE0F;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kJoiner = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

// Drawn as an emoji without a selector; text fonts may still have a text
// glyph for it. All of them lie in U+231A..U+2B55 or U+1F000..U+1FFFF, so
// other text (CJK among it) never reaches the property lookup.
bool isPresented(char32_t c) {
  const bool near = (c >= 0x231A && c <= 0x2B55) || (c >= 0x1F000 && c <= 0x1FFFF);
  return near && u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI_PRESENTATION);
}

bool isRegional(char32_t c) {
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

bool isTone(char32_t c) {
  return c >= 0x1F3FB && c <= 0x1F3FF;
}

// The tag characters that spell a subdivision flag.
bool isTag(char32_t c) {
  return c >= 0xE0020 && c <= 0xE007F;
}

// A character an emoji cluster may start with: no letter, mark, blank or control.
bool mayStart(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
      return false;
    default:
      return true;
  }
}

struct Reader {
  const QString& text;
  int at = 0;
  char32_t peek(int* width = nullptr) const {
    const int n = int(text.size());
    if (at >= n) return 0;
    const QChar c = text.at(at);
    if (c.isHighSurrogate() && at + 1 < n && text.at(at + 1).isLowSurrogate()) {
      if (width) *width = 2;
      return QChar::surrogateToUcs4(c, text.at(at + 1));
    }
    if (width) *width = 1;
    return c.unicode();
  }
  char32_t next() {
    int w = 0;
    const char32_t c = peek(&w);
    at += w;
    return c;
  }
};

}  // namespace

QString shapeable(const QString& emoji) {
  if (!emoji.contains(QChar(kJoiner))) return emoji;
  QString out = emoji;
  out.remove(QChar(kSelector));
  return out;
}

bool mayHold(const QString& text) {
  const QChar* s = text.constData();
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = s[i].unicode();
    if (c < 0x2000) continue;
    if (c == kSelector || c == kJoiner) return true;
    if (QChar::isHighSurrogate(c) && i + 1 < n && s[i + 1].isLowSurrogate()) {
      if (isPresented(QChar::surrogateToUcs4(c, s[i + 1].unicode()))) return true;
      ++i;
    } else if (isPresented(c)) {
      return true;
    }
  }
  return false;
}

Clusters clusters(const QString& text) {
  Clusters out;
  out.shown = text;
  if (!mayHold(text)) return out;
  // Positions in shown are those in the text less the characters dropped
  // before them; shown is built only when some are dropped.
  Reader r{text};
  const int n = int(text.size());
  while (r.at < n) {
    const int start = r.at;
    const char32_t base = r.next();
    if (!mayStart(base)) continue;
    // Two regional indicators are one flag.
    if (isRegional(base) && isRegional(r.peek())) r.next();
    // The cluster's selectors, kept in case it joins.
    QList<int> selectors;
    bool joined = false;
    bool toned = false;
    for (;;) {
      int w = 0;
      const char32_t c = r.peek(&w);
      if (c == kSelector) {
        selectors.append(r.at);
      } else if (c == kJoiner) {
        const int keep = r.at;
        r.at += w;
        const char32_t after = r.peek();
        if (!after || !mayStart(after)) {
          r.at = keep;
          break;
        }
        joined = true;
        r.next();
        continue;
      } else if (isTone(c)) {
        toned = true;
      } else if (!isTag(c) && c != kKeycap) {
        break;
      }
      r.at += w;
    }
    const bool symbol = QChar::category(base) == QChar::Symbol_Other;
    // A skin tone makes an emoji of its base.
    const bool presented =
        (isPresented(base) || (toned && u_hasBinaryProperty(UChar32(base), UCHAR_EMOJI_MODIFIER_BASE))) &&
        r.peek() != kTextSelector;
    if (selectors.isEmpty() && !(joined && symbol) && !presented) continue;
    const int from = start - int(out.dropped.size());
    if (joined) out.dropped.append(selectors);
    out.spans.append({from, r.at - int(out.dropped.size()) - from});
  }
  if (out.dropped.isEmpty()) return out;
  QString shown;
  shown.reserve(text.size());
  int p = 0;
  for (const int s : std::as_const(out.dropped)) {
    shown.append(QStringView(text).mid(p, s - p));
    p = s + 1;
  }
  shown.append(QStringView(text).mid(p));
  out.shown = shown;
  return out;
}

int Clusters::toShown(int at) const {
  return at - int(std::lower_bound(dropped.cbegin(), dropped.cend(), at) - dropped.cbegin());
}

int Clusters::toText(int at) const {
  // The j-th dropped character stood where shown's position dropped[j] - j is.
  int k = 0;
  while (k < dropped.size() && dropped[k] - k <= at)
    ++k;
  return at + k;
}

QList<QTextLayout::FormatRange> Clusters::formats(const QFont& base, int from) const {
  QList<QTextLayout::FormatRange> out;
  if (spans.isEmpty()) return out;
  QTextCharFormat format;
  format.setFont(colourFont(base));
  for (const auto& [start, length] : spans) {
    if (start + length <= from) continue;
    QTextLayout::FormatRange range;
    range.start = std::max(0, start - from);
    range.length = start + length - from - range.start;
    range.format = format;
    out.append(range);
  }
  return out;
}

QFont colourFont(const QFont& base) {
  QFont f = base;
  QStringList families = base.families();
  if (families.isEmpty()) families.append(base.family());
  families.prepend(QString::fromUtf16(kFamily));
  f.setFamilies(families);
  return f;
}

QList<QTextLayout::FormatRange> editableFormats(const QString& text, const QFont& base) {
  QList<QTextLayout::FormatRange> out;
  const Clusters found = clusters(text);
  if (found.isEmpty()) return out;
  QFont colour = colourFont(base);
  colour.setStyleStrategy(QFont::StyleStrategy(colour.styleStrategy() | QFont::NoFontMerging));
  const QFontMetricsF metrics(colour);
  QTextCharFormat format;
  format.setFontFamilies(colour.families());
  format.setFontStyleStrategy(colour.styleStrategy());
  for (const auto& [start, length] : found.spans) {
    const int from = found.toText(start);
    const int to = found.toText(start + length);
    bool drawn = true;
    for (Reader r{text, from}; drawn && r.at < to;) {
      const char32_t c = r.next();
      drawn = c == kSelector || metrics.inFontUcs4(c);
    }
    if (!drawn) continue;
    QTextLayout::FormatRange range;
    range.start = from;
    range.length = to - from;
    range.format = format;
    out.append(range);
  }
  return out;
}

namespace {

void drawBlocks(QTextDocument& document, QTextBlock block, int end) {
  for (; block.isValid() && block.position() <= end; block = block.next()) {
    QTextLayout* layout = block.layout();
    if (!layout) continue;
    const QString text = block.text();
    if (!mayHold(text) && layout->formats().isEmpty()) continue;
    const QList<QTextLayout::FormatRange> ranges = editableFormats(text, document.defaultFont());
    if (ranges.isEmpty() && layout->formats().isEmpty()) continue;
    layout->setFormats(ranges);
    document.markContentsDirty(block.position(), block.length());
  }
}

}  // namespace

void drawInColour(QTextDocument& document, const QObject* context) {
  QTextDocument* doc = &document;
  QObject::connect(doc, &QTextDocument::contentsChange, context,
                   [doc](int from, int, int added) { drawBlocks(*doc, doc->findBlock(from), from + added); });
  drawBlocks(document, document.begin(), document.characterCount());
}

}  // namespace lk::emoji_font
