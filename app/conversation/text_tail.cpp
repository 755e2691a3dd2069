#include "conversation/text_tail.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "kit/emoji_paint.h"
#include "kit/paint_memo.h"

namespace lk {

namespace {

// Stands in for an unbounded line width.
constexpr double kUnbounded = 1e6;
// The selection's fill: the text's own colour, faint.
constexpr double kSelectionAlpha = 0.28;

}  // namespace

TextTail::Measure TextTail::measure(double maxWidth, double lastLine, QSizeF text, QSizeF tail) {
  const double need = lastLine + kGap + tail.width();
  const bool fits = need <= maxWidth;  // false against NaN
  QSizeF size = fits ? QSizeF(std::max(text.width(), need), std::max(text.height(), tail.height()))
                     : QSizeF(std::max(text.width(), tail.width()), text.height() + tail.height());
  if (size.width() > maxWidth) size.setWidth(std::max(0.0, maxWidth));
  const QPointF at(size.width() - tail.width(), size.height() - tail.height() - (fits ? kRaise : 0));
  return {size, fits, at};
}

TextTail::TextTail(QWidget* tail, QWidget* parent) : QWidget(parent), _tail(tail) {
  // Keeps the shaped glyphs past the layout: painting and the narrower measure
  // read them again.
  _layout.setCacheEnabled(true);
  if (_tail) _tail->setParent(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setCursor(Qt::IBeamCursor);
  // Focused by a selection only; a click leaves the focus where it is.
  setFocusPolicy(Qt::NoFocus);
}

void TextTail::setTail(QWidget* tail) {
  _tail = tail;
  if (_tail && _tail->parentWidget() != this) _tail->setParent(this);
  updateGeometry();
}

void TextTail::set(const QString& text, const QFont& font, Qt::LayoutDirection direction, double scale) {
  if (text == _text && font == _font && direction == _direction && scale == _scale) return;
  if (text != _text) _selFrom = _selTo = 0;
  // The font drawn in keeps its loaded engines while font and scale stay: a
  // new text in the same font looks none up again.
  if (font != _font || scale != _scale || !_drawnKnown) {
    _font = font;
    _scale = scale;
    _drawn = _scaled();
    _drawnKnown = true;
  }
  _text = text;
  _direction = direction;
  _laid = {};
  _probed = {};
  _prepared = false;
  updateGeometry();
  update();
}

void TextTail::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

void TextTail::setLineHeight(double factor) {
  if (factor == _lineHeight) return;
  _lineHeight = factor;
  _laid = {};
  _probed = {};
  _prepared = false;
  updateGeometry();
}

QFont TextTail::drawnFont() const {
  return _drawnKnown ? _drawn : _scaled();
}

QFont TextTail::_scaled() const {
  QFont f = _font;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * _scale);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(std::max(1, int(std::lround(f.pixelSize() * _scale))));
  }
  return f;
}

void TextTail::_prepare() const {
  if (_prepared) return;
  ++_layouts;
  const QFont f = drawnFont();
  const bool hadEmoji = !_emoji.isEmpty();
  _emoji = emoji_font::clusters(_text);
  _layout.setText(_emoji.shown);
  _layout.setFont(f);
  if (!_emoji.isEmpty()) {
    _layout.setFormats(_emoji.formats(f));
  } else if (hadEmoji) {
    _layout.clearFormats();
  }
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(_direction);
  option.setAlignment(_direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
  _layout.setTextOption(option);
  _lineBox = QFontMetricsF(f).height() * _lineHeight;
  _prepared = true;
}

TextTail::Laid TextTail::_breakLines(QTextLayout& layout, double width) const {
  const double lineWidth = std::isfinite(width) ? std::max(0.0, width) : kUnbounded;
  Laid out;
  out.width = width;
  double y = 0;
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(lineWidth);
    const double box = std::max(_lineBox, line.height());
    line.setPosition(QPointF(0, y + (box - line.height()) / 2));
    y += box;
    out.longest = std::max(out.longest, line.naturalTextWidth());
    out.last = line.naturalTextWidth();
    ++lines;
  }
  layout.endLayout();
  if (_text.isEmpty()) out.last = 0;
  out.size = QSizeF(out.longest, lines ? y : 0);
  out.lines = lines;
  return out;
}

void TextTail::_ensure(double width) const {
  // A narrower width that still holds the longest line breaks the same lines.
  if (_laid.width >= 0 && (width == _laid.width || (width >= _laid.longest && width <= _laid.width))) return;
  _prepare();
  _laid = _breakLines(_layout, width);
}

double TextTail::lastLine(double maxWidth) const {
  const double narrow = std::max(0.0, maxWidth - kSlack);
  _ensure(maxWidth);
  // Greedy breaking: when every drawn line fits the narrower width, it breaks the same.
  if (_laid.longest <= narrow) return _laid.last;
  if (_probed.width != narrow) {
    _probed.last = _narrowLast(narrow);
    _probed.width = narrow;
  }
  return _probed.last;
}

TextTail::Laid TextTail::_probeSpan(int from, int length, double width) const {
  _probe.setText(_emoji.shown.mid(from, length));
  _probe.setFont(_layout.font());
  _probe.setTextOption(_layout.textOption());
  _probe.setFormats(_emoji.formats(_layout.font(), from));
  return _breakLines(_probe, width);
}

double TextTail::_narrowLast(double narrow) const {
  // Greedy breaking: a drawn line that fits the narrower width breaks the same
  // there, so the lines differ only from the first one that does not.
  for (int i = 0; i < _layout.lineCount(); ++i) {
    const QTextLine line = _layout.lineAt(i);
    if (line.naturalTextWidth() <= narrow) continue;
    if (const auto last = _rebreak(i, narrow)) return *last;
    return _probeSpan(line.textStart(), -1, narrow).last;
  }
  return _laid.last;
}

std::optional<double> TextTail::_rebreak(int first, double narrow) const {
  // Breaks the text again from a drawn line on, with the advances the drawn
  // lines already measured, instead of shaping it a second time. Only plain
  // left-to-right text whose lines end in plain spaces and break at word
  // boundaries is done here; the rest is laid out again.
  const QString& text = _emoji.shown;
  const int from = _layout.lineAt(first).textStart();
  const int n = int(text.size());
  // The last line counts the spaces it ends in; that is left to a layout too.
  if (_direction != Qt::LeftToRight || text.endsWith(QLatin1Char(' '))) return std::nullopt;
  for (int p = from; p < n; ++p) {
    const QChar c = text.at(p);
    // Printable ASCII is all of the kinds below, its space the plain one.
    if (c.unicode() >= 0x20 && c.unicode() < 0x7f) continue;
    switch (c.direction()) {
      case QChar::DirL:
      case QChar::DirEN:
      case QChar::DirES:
      case QChar::DirET:
      case QChar::DirCS:
      case QChar::DirNSM:
      case QChar::DirBN:
      case QChar::DirON:
        break;
      case QChar::DirWS:
        if (c != QLatin1Char(' ')) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  // Advances from the first line's start, read off the drawn lines: a line's
  // advance leaves out its trailing spaces and its last glyph's overhang, and
  // a position inside it is asked of the line only when a break is looked for there.
  struct Span {
    int start, trimmed;
    double base, width;
  };
  const int count = _layout.lineCount();
  std::vector<Span> spans;
  spans.reserve(size_t(count - first));
  const QFontMetricsF metrics(_layout.font());
  const double space = metrics.horizontalAdvance(QLatin1Char(' '));
  double base = 0;
  for (int i = first; i < count; ++i) {
    const QTextLine line = _layout.lineAt(i);
    const int start = line.textStart();
    const int end = start + line.textLength();
    int trimmed = end;
    while (trimmed > start && text.at(trimmed - 1) == QLatin1Char(' '))
      --trimmed;
    const double width = line.horizontalAdvance();
    spans.push_back({start, trimmed, base, width});
    base += width + (end - trimmed) * space;
  }
  auto spanOf = [&](int p) {
    return int(std::upper_bound(spans.begin(), spans.end(), p,
                                [](int v, const Span& s) { return v < s.start; }) -
               spans.begin()) -
           1;
  };
  // p is a line's start or the end of a word, never inside trailing spaces.
  auto advance = [&](int p) {
    const int i = spanOf(p);
    const Span& span = spans[size_t(i)];
    if (p == span.start) return span.base;
    if (p == span.trimmed) return span.base + span.width;
    // A left-aligned left-to-right line starts at its x.
    const QTextLine line = _layout.lineAt(first + i);
    return span.base + line.cursorToX(p) - line.x();
  };
  auto trim = [&](int q) {
    while (q > from && text.at(q - 1) == QLatin1Char(' '))
      --q;
    return q;
  };
  // What a line from `start` to a break at q takes: its text without the
  // trailing spaces, and the last glyph's overhang past its advance. The
  // advance at its end is kept for the next line's start.
  double ended = 0;
  auto need = [&](int start, double startAt, int q, double limit) {
    const int t = trim(q);
    ended = advance(t);
    const double w = ended - startAt;
    if (t <= start || w > limit) return w;
    return w + std::max(0.0, -metrics.rightBearing(text.at(t - 1)));
  };
  std::vector<int> breaks;
  breaks.reserve(size_t(n - from));
  // The finder's attributes take a byte a character and one more: short texts
  // keep them here.
  unsigned char attributes[1024];
  const bool local = n < int(sizeof attributes);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text.constData(), n, local ? attributes : nullptr,
                             local ? qsizetype(sizeof attributes) : 0);
  finder.setPosition(from);
  for (int q = int(finder.toNextBoundary()); q > from && q <= n; q = int(finder.toNextBoundary())) {
    if (q < n && (finder.boundaryReasons() & QTextBoundaryFinder::MandatoryBreak)) return std::nullopt;
    breaks.push_back(q);
    if (q == n) break;
  }
  if (breaks.empty() || breaks.back() != n) return std::nullopt;
  // Where the advance reaches x, guessed from the drawn line it falls in as if
  // its characters were equally wide.
  auto guess = [&](double x) {
    auto s = std::upper_bound(spans.cbegin(), spans.cend(), x,
                              [](double v, const Span& span) { return v < span.base; });
    if (s == spans.cbegin()) return from;
    --s;
    if (x >= s->base + s->width) return s->trimmed;
    return s->start + int((x - s->base) / s->width * (s->trimmed - s->start));
  };
  // The m-th narrower line never ends past the m-th drawn line. Its break is
  // the last one there that fits: looked for from the guess at where the
  // width runs out, forwards while the next one fits, else backwards.
  int start = from;
  double startAt = 0;
  auto k = breaks.cbegin();
  for (int m = first + 1;; ++m) {
    const int bound = m < count ? _layout.lineAt(m).textStart() : n;
    const auto past = std::upper_bound(k, breaks.cend(), bound);
    if (past == k) return std::nullopt;
    auto at = std::upper_bound(k, past, guess(startAt + narrow));
    if (at != k) --at;
    double end = 0;
    if (need(start, startAt, *at, narrow) <= narrow) {
      end = ended;
      while (std::next(at) != past && need(start, startAt, *std::next(at), narrow) <= narrow) {
        ++at;
        end = ended;
      }
    } else {
      do {
        // A word wider than the line breaks between characters: laid out again.
        if (at == k) return std::nullopt;
        --at;
      } while (need(start, startAt, *at, narrow) > narrow);
      end = ended;
    }
    const int best = *at;
    // The same last line as drawn measures the same.
    if (best == n) return start == spans.back().start ? _laid.last : need(start, startAt, n, kUnbounded);
    // A start inside a drawn line follows the spaces after the end just measured.
    startAt = best == spans[size_t(spanOf(best))].start ? advance(best) : end + (best - trim(best)) * space;
    start = best;
    k = std::next(at);
  }
}

QSizeF TextTail::textSize(double maxWidth) const {
  _ensure(maxWidth);
  return _laid.size;
}

QSizeF TextTail::tailSize() const {
  return _tail ? QSizeF(_tail->sizeHint()) : QSizeF();
}

TextTail::Measure TextTail::measureAt(double maxWidth) const {
  return measureAt(maxWidth, tailSize());
}

TextTail::Measure TextTail::decideAt(int width, QSizeF tail) const {
  _decided = measureAt(width, tail);
  return _decided;
}

TextTail::Measure TextTail::measureAt(double maxWidth, QSizeF tail) const {
  const QSizeF text = textSize(maxWidth);
  // The drawn last line counts too: the narrower measure can wrap a word the
  // drawn line keeps, and the time must not cover it.
  const double drawn = _laid.last;
  return measure(maxWidth, std::max(drawn, lastLine(maxWidth)), text, tail);
}

int TextTail::heightForWidth(int width) const {
  return int(std::ceil(decideAt(width, tailSize()).size.height()));
}

QSize TextTail::sizeHint() const {
  const QSizeF s = measureAt(std::numeric_limits<double>::infinity()).size;
  return {int(std::ceil(s.width())), int(std::ceil(s.height()))};
}

QSize TextTail::minimumSizeHint() const {
  const int w = _tail ? _tail->sizeHint().width() : 0;
  return {w, heightForWidth(w)};
}

void TextTail::resizeEvent(QResizeEvent*) {
  _placeTail();
}

void TextTail::_placeTail() {
  if (!_tail) return;
  // The parent sizes this view to what a maximum width gave: keep that decision.
  const QSize decided(int(std::ceil(_decided.size.width())), int(std::ceil(_decided.size.height())));
  const Measure m = decided == size() ? _decided : measureAt(width());
  _tail->setGeometry(
      QRect(QPoint(int(std::floor(m.tailAt.x())), int(std::floor(m.tailAt.y()))), _tail->sizeHint()));
}

int TextTail::positionAt(QPointF at) const {
  _ensure(width());
  const int count = _layout.lineCount();
  if (count == 0) return 0;
  if (at.y() < 0) return 0;
  for (int i = 0; i < count; ++i) {
    const QTextLine line = _layout.lineAt(i);
    // A line takes the point down to the next line's top.
    const double bottom = i + 1 < count ? _layout.lineAt(i + 1).y() : line.y() + line.height();
    if (at.y() < bottom) return _emoji.toText(line.xToCursor(at.x()));
  }
  return int(_text.size());
}

QList<QGlyphRun> TextTail::glyphRuns() const {
  _ensure(width());
  return _layout.glyphRuns();
}

QList<emoji_paint::Placed> TextTail::pictures() const {
  _ensure(width());
  return emoji_paint::place(_layout, _emoji);
}

void TextTail::selectBetween(QPointF from, QPointF to) {
  const int p = positionAt(from), q = positionAt(to);
  const int a = std::min(p, q), b = std::max(p, q);
  if (a == _selFrom && b == _selTo) return;
  _selFrom = a;
  _selTo = b;
  if (b > a) setFocus(Qt::MouseFocusReason);
  update();
}

void TextTail::clearSelection() {
  if (_selFrom == _selTo) return;
  _selFrom = _selTo = 0;
  update();
}

QString TextTail::selectedText() const {
  return _text.mid(_selFrom, _selTo - _selFrom);
}

void TextTail::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) && _selTo > _selFrom) {
    QGuiApplication::clipboard()->setText(selectedText());
    return;
  }
  if (event->matches(QKeySequence::SelectAll)) {
    _selFrom = 0;
    _selTo = int(_text.size());
    update();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TextTail::focusOutEvent(QFocusEvent* event) {
  // A menu opened over the text keeps the selection for its Copy.
  if (event->reason() != Qt::PopupFocusReason) clearSelection();
  QWidget::focusOutEvent(event);
}

void TextTail::paintEvent(QPaintEvent* event) {
  _ensure(width());
  QPainter p(this);
  const auto draw = [this](QPainter& painter) {
    painter.setPen(_color);
    QList<QTextLayout::FormatRange> selections;
    if (_selTo > _selFrom) {
      QColor mark = _color;
      mark.setAlphaF(kSelectionAlpha);
      QTextLayout::FormatRange range;
      range.start = _emoji.toShown(_selFrom);
      range.length = _emoji.toShown(_selTo) - range.start;
      range.format.setBackground(mark);
      range.format.setForeground(_color);
      selections.append(range);
    }
    _layout.draw(&painter, QPointF(0, 0), selections);
    if (!_emoji.isEmpty()) emoji_paint::paint(painter, emoji_paint::place(_layout, _emoji), _layout.font());
  };
  Picture& picture = _picture ? *_picture : *(_picture = std::make_unique<Picture>());
  const bool stale = picture.color != _color || picture.layouts != _layouts || picture.width != _laid.width ||
                     picture.selFrom != _selFrom || picture.selTo != _selTo;
  const bool kept = picture.kept.paint(p, event->rect() & rect(), size(), devicePixelRatioF(), stale,
                                       [this, &draw](QPainter& q) {
                                         initPainter(&q);
                                         q.setLayoutDirection(layoutDirection());
                                         draw(q);
                                       });
  if (!kept) {
    draw(p);
    return;
  }
  picture.color = _color;
  picture.layouts = _layouts;
  picture.width = _laid.width;
  picture.selFrom = _selFrom;
  picture.selTo = _selTo;
}

void TextTail::hideEvent(QHideEvent* event) {
  // A kept row off screen holds no picture.
  _picture.reset();
  QWidget::hideEvent(event);
}

}  // namespace lk
