#include "kit/emoji_font.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QRawFont>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QtEndian>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

namespace lk::emoji_font {

namespace {

constexpr char32_t kSelector = 0xFE0F;
constexpr char32_t kTextSelector = 0xFE0E;
constexpr char32_t kJoiner = 0x200D;
constexpr char32_t kKeycap = 0x20E3;
// A flag's first character in shown: drawn as an emoji and broken around as one.
constexpr char32_t kFlagStandIn = 0x1F3F3;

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
  // Where flags start in shown.
  QList<int> flags;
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
    const QString emoji = text.mid(start, r.at - start);
    if (isOneGlyph(shapeable(emoji))) {
      // Laid out as its first character alone; a flag as one that is no
      // regional indicator, which would pair with the next flag's.
      const int first = QChar::requiresSurrogates(base) ? 2 : 1;
      for (int i = start + first; i < r.at; ++i)
        out.dropped.append(i);
      if (isRegional(base)) flags.append(from);
      out.spans.append({from, first});
      out.pictures.append(emoji);
      continue;
    }
    if (joined) out.dropped.append(selectors);
    out.spans.append({from, r.at - int(out.dropped.size()) - from});
    out.pictures.append(QString());
  }
  if (out.dropped.isEmpty() && flags.isEmpty()) return out;
  QString shown;
  shown.reserve(text.size());
  int p = 0;
  for (const int s : std::as_const(out.dropped)) {
    shown.append(QStringView(text).mid(p, s - p));
    p = s + 1;
  }
  shown.append(QStringView(text).mid(p));
  for (const int at : std::as_const(flags)) {
    shown[at] = QChar::highSurrogate(kFlagStandIn);
    shown[at + 1] = QChar::lowSurrogate(kFlagStandIn);
  }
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
  QTextCharFormat colour, blank;
  for (qsizetype i = 0; i < spans.size(); ++i) {
    const auto [start, length] = spans[i];
    if (start + length <= from) continue;
    QTextLayout::FormatRange range;
    range.start = std::max(0, start - from);
    range.length = start + length - from - range.start;
    QTextCharFormat& format = pictures[i].isEmpty() ? colour : blank;
    if (!format.hasProperty(QTextFormat::FontFamilies))
      format.setFont(pictures[i].isEmpty() ? colourFont(base) : spaceFont(base));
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

bool isOneGlyph(const QString& emoji) {
  // Emoji come again and again; a text that sends many new ones only empties this.
  constexpr int kKept = 4096;
  static QHash<QString, bool> kept;
  if (const auto it = kept.constFind(emoji); it != kept.cend()) return *it;
  if (kept.size() >= kKept) kept.clear();
  QFont font;
  font.setPixelSize(32);
  QTextLayout layout(emoji, colourFont(font));
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  // One glyph of the colour font; a selector another font takes draws nothing.
  int colour = 0, other = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont raw = run.rawFont();
    if (raw.familyName() == QString::fromUtf16(kFamily)) {
      colour += int(run.glyphIndexes().size());
      continue;
    }
    for (const quint32 glyph : run.glyphIndexes()) {
      if (!raw.boundingRect(glyph).isEmpty()) ++other;
    }
  }
  const bool one = colour == 1 && other == 0;
  kept.insert(emoji, one);
  return one;
}

namespace {

// Big-endian writing of a font's tables.
struct Bytes {
  QByteArray data;
  void u16(quint32 v) {
    const quint16 b = qToBigEndian(quint16(v));
    data.append(reinterpret_cast<const char*>(&b), 2);
  }
  void u32(quint32 v) {
    const quint32 b = qToBigEndian(v);
    data.append(reinterpret_cast<const char*>(&b), 4);
  }
  void pad() {
    while (data.size() % 4)
      data.append('\0');
  }
};

quint16 readU16(const QByteArray& table, int at) {
  return at + 2 <= table.size() ? qFromBigEndian<quint16>(table.constData() + at) : 0;
}

void writeU16(QByteArray& table, int at, quint16 v) {
  if (at + 2 <= table.size()) qToBigEndian(v, table.data() + at);
}

// A TrueType font named family with a blank glyph for every character,
// advance em units wide, taking its size metrics from raw's tables.
QByteArray blankFont(const QString& family, const QRawFont& raw) {
  QByteArray head = raw.fontTable("head");
  QByteArray hhea = raw.fontTable("hhea");
  const QByteArray os2 = raw.fontTable("OS/2");
  if (head.size() < 54 || hhea.size() < 36) {
    // Not an outline font of tables: the usual proportions.
    head = QByteArray(54, '\0');
    hhea = QByteArray(36, '\0');
    writeU16(head, 18, 2048);
    writeU16(hhea, 4, 1901);
    writeU16(hhea, 6, quint16(-483));
  }
  const quint16 units = readU16(head, 18);
  const quint16 advance = quint16(std::lround(units * 1.0625));
  // head: one em as raw's and its flags (integer sizes), no bounds, short loca.
  QByteArray ownHead(54, '\0');
  qToBigEndian(quint32(0x00010000), ownHead.data());
  qToBigEndian(quint32(0x5F0F3CF5), ownHead.data() + 12);
  writeU16(ownHead, 16, readU16(head, 16));
  writeU16(ownHead, 18, units);
  writeU16(ownHead, 46, 8);
  writeU16(ownHead, 48, 2);
  // hhea: raw's lines, one metric for all glyphs.
  QByteArray ownHhea = hhea.left(36);
  writeU16(ownHhea, 10, advance);
  for (int at = 12; at < 18; at += 2)
    writeU16(ownHhea, at, 0);
  writeU16(ownHhea, 34, 1);
  Bytes maxp;
  maxp.u32(0x00010000);
  maxp.u16(2);
  for (int i = 0; i < 13; ++i)
    maxp.u16(i == 4 ? 2 : 0);
  Bytes hmtx;
  hmtx.u16(advance);
  hmtx.u16(0);
  hmtx.u16(0);
  Bytes loca;
  for (int i = 0; i < 3; ++i)
    loca.u16(0);
  // cmap: the characters an emoji the colour font draws may start with, all
  // to glyph 1 (a many-to-one table). Few on purpose: fontconfig reads every
  // mapped character at registration. Any other takes glyph 0, as blank and
  // as wide.
  const quint32 groups[][2] = {{0x23, 0x23}, {0x2A, 0x2A},     {0x30, 0x39},
                               {0xA9, 0xA9}, {0xAE, 0xAE},     {0x2000, 0x33FF},
                               {0x1F000, 0x1FBFF}};
  Bytes cmap;
  cmap.u16(0);
  cmap.u16(1);
  cmap.u16(3);
  cmap.u16(10);
  cmap.u32(12);
  cmap.u16(13);
  cmap.u16(0);
  cmap.u32(16 + 12 * quint32(std::size(groups)));
  cmap.u32(0);
  cmap.u32(quint32(std::size(groups)));
  for (const auto& [first, last] : groups) {
    cmap.u32(first);
    cmap.u32(last);
    cmap.u32(1);
  }
  Bytes name;
  const QString names[] = {family, QStringLiteral("Regular"), family,
                           QString(family).remove(QLatin1Char(' '))};
  const int ids[] = {1, 2, 4, 6};
  name.u16(0);
  name.u16(4);
  name.u16(6 + 12 * 4);
  int offset = 0;
  for (int i = 0; i < 4; ++i) {
    name.u16(3);
    name.u16(1);
    name.u16(0x409);
    name.u16(ids[i]);
    name.u16(quint32(names[i].size() * 2));
    name.u16(offset);
    offset += int(names[i].size() * 2);
  }
  for (const QString& n : names) {
    for (const QChar c : n)
      name.u16(c.unicode());
  }
  Bytes post;
  post.u32(0x00030000);
  for (int i = 0; i < 7; ++i)
    post.u32(0);
  const QByteArray glyf(4, '\0');
  QList<std::pair<const char*, QByteArray>> tables = {
      {"cmap", cmap.data}, {"glyf", glyf},      {"head", ownHead},   {"hhea", ownHhea},  {"hmtx", hmtx.data},
      {"loca", loca.data}, {"maxp", maxp.data}, {"name", name.data}, {"post", post.data}};
  if (os2.size() >= 78) tables.prepend({"OS/2", os2});
  Bytes out;
  const int count = int(tables.size());
  int power = 1, log = 0;
  while (power * 2 <= count) {
    power *= 2;
    ++log;
  }
  out.u32(0x00010000);
  out.u16(count);
  out.u16(power * 16);
  out.u16(log);
  out.u16(count * 16 - power * 16);
  quint32 at = 12 + 16 * quint32(count);
  for (const auto& [tag, table] : tables) {
    out.data.append(tag, 4);
    out.u32(0);
    out.u32(at);
    out.u32(quint32(table.size()));
    at += (quint32(table.size()) + 3) & ~3u;
  }
  for (const auto& [tag, table] : tables) {
    out.data.append(table);
    out.pad();
  }
  return out.data;
}

// The blank font's family for base's family: its lines as tall as base's.
QString blankFamily(const QFont& base) {
  static QHash<QString, QString> families;
  const QString key = base.family() + QChar(0x1F) + base.styleName();
  if (const auto it = families.constFind(key); it != families.cend()) return *it;
  QFont sized = base;
  sized.setPixelSize(512);
  const QString family = QStringLiteral("Lk Emoji Space %1").arg(families.size() + 1);
  const int id = QFontDatabase::addApplicationFontFromData(blankFont(family, QRawFont::fromFont(sized)));
  const QStringList found = QFontDatabase::applicationFontFamilies(id);
  return *families.insert(key, found.isEmpty() ? family : found.front());
}

}  // namespace

QFont spaceFont(const QFont& base) {
  QFont f = base;
  f.setFamilies({blankFamily(base)});
  f.setStyleStrategy(QFont::StyleStrategy(base.styleStrategy() | QFont::NoFontMerging));
  f.setWeight(QFont::Normal);
  f.setItalic(false);
  f.setKerning(false);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
  // The colour font's emoji advance at this size, less the blank glyph's.
  static QHash<QString, double> spacing;
  const QString key = f.key() + QChar(0x1F) + f.family();
  auto it = spacing.constFind(key);
  if (it == spacing.cend()) {
    QFont colour = base;
    colour.setFamilies({QString::fromUtf16(kFamily)});
    const QString emoji = QString::fromUtf8("\U0001F600");
    const double wide = QFontMetricsF(colour).horizontalAdvance(emoji);
    it = spacing.insert(key, wide - QFontMetricsF(f).horizontalAdvance(emoji));
  }
  if (*it != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, *it);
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
