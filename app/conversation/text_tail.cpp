#include "conversation/text_tail.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLine>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lk {

namespace {

// Stands in for an unbounded line width.
constexpr double kUnbounded = 1e6;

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
  if (_tail) _tail->setParent(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void TextTail::set(const QString& text, const QFont& font, Qt::LayoutDirection direction, double scale) {
  if (text == _text && font == _font && direction == _direction && scale == _scale) return;
  _text = text;
  _font = font;
  _direction = direction;
  _scale = scale;
  _laid = {};
  _probed = {};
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
  updateGeometry();
}

QFont TextTail::drawnFont() const {
  QFont f = _font;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * _scale);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(std::max(1, int(std::lround(f.pixelSize() * _scale))));
  }
  return f;
}

TextTail::Laid TextTail::_layOut(QTextLayout& layout, double width) const {
  ++_layouts;
  const double lineWidth = std::isfinite(width) ? std::max(0.0, width) : kUnbounded;
  const QFont f = drawnFont();
  layout.setText(_text);
  layout.setFont(f);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(_direction);
  option.setAlignment(_direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
  layout.setTextOption(option);
  const double lineBox = QFontMetricsF(f).height() * _lineHeight;
  Laid out;
  out.width = width;
  double y = 0;
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(lineWidth);
    const double box = std::max(lineBox, line.height());
    line.setPosition(QPointF(0, y + (box - line.height()) / 2));
    y += box;
    out.longest = std::max(out.longest, line.naturalTextWidth());
    out.last = line.naturalTextWidth();
    ++lines;
  }
  layout.endLayout();
  if (_text.isEmpty()) out.last = 0;
  out.size = QSizeF(out.longest, lines ? y : 0);
  return out;
}

void TextTail::_ensure(double width) const {
  // A narrower width that still holds the longest line breaks the same lines.
  if (_laid.width >= 0 && (width == _laid.width || (width >= _laid.longest && width <= _laid.width))) return;
  _laid = _layOut(_layout, width);
}

double TextTail::lastLine(double maxWidth) const {
  const double narrow = std::max(0.0, maxWidth - kSlack);
  _ensure(maxWidth);
  // Greedy breaking: when every drawn line fits the narrower width, it breaks the same.
  if (_laid.longest <= narrow) return _laid.last;
  if (_probed.width != narrow) _probed = _layOut(_probe, narrow);
  return _probed.last;
}

QSizeF TextTail::textSize(double maxWidth) const {
  _ensure(maxWidth);
  return _laid.size;
}

TextTail::Measure TextTail::measureAt(double maxWidth) const {
  const QSizeF tail = _tail ? QSizeF(_tail->sizeHint()) : QSizeF();
  const QSizeF text = textSize(maxWidth);
  return measure(maxWidth, lastLine(maxWidth), text, tail);
}

int TextTail::heightForWidth(int width) const {
  _decided = measureAt(width);
  return int(std::ceil(_decided.size.height()));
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

void TextTail::paintEvent(QPaintEvent*) {
  _ensure(width());
  QPainter p(this);
  p.setPen(_color);
  _layout.draw(&p, QPointF(0, 0));
}

}  // namespace lk
