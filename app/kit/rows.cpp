/*
 * Paints the rows of menus and sheets and turns clicks and keys into choices. PressRow tracks
 * hover and press and calls tap() for a completed click; MenuRow answers with a signal carrying
 * its value, SheetRow with a signal and then its callback. OptionRow stands apart from PressRow,
 * keeps only a hover flag and calls its callback on release. Painting goes from the left padding
 * to the right one, and text is elided to the space that icon and check mark leave. Colours are
 * read from the theme at each paint.
 */
#include "kit/rows.h"

#include <QFocusEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr double kLineHeight = 1.2;
constexpr double kIconOpacity = 0.82;
constexpr double kHoverOpacity = 0.08;
constexpr double kPressOpacity = 0.12;

// Starts from the widget's own font, so family and style carry over and only size and weight
// change.
QFont sized(const QWidget* w, int px, int weight = 400) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Scales the alpha the colour already has instead of replacing it: 0.5 with a factor of 0.82 gives
// 0.41.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

// Called before the row's content is drawn, so the tint lies under icon and text. Press wins over
// hover; the two don't add up.
void paintOverlay(QPainter& p, const QWidget* w, bool hover, bool pressed) {
  if (!hover && !pressed) return;
  const QColor on = QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
  p.fillRect(w->rect(), withAlpha(on, pressed ? kPressOpacity : kHoverOpacity));
}

}  // namespace

void PressRow::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void PressRow::leaveEvent(QEvent*) {
  _hover = false;
  // A release that comes after the pointer has left finds no press and is not a tap.
  _pressed = false;
  update();
}

// The base handler is not called, since it would ignore the event; left accepted, the press makes
// this row the receiver of the release.
void PressRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  _pressed = true;
  update();
}

void PressRow::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  update();
  // Sliding off the row before letting go cancels the tap. The call stands last, so nothing here
  // touches the row after a handler that may have closed its menu.
  if (rect().contains(e->position().toPoint())) tap();
}

MenuRow::MenuRow(QVariant value, QString icon, QString text, bool checked, bool danger, QWidget* parent)
    : PressRow(parent),
      _value(std::move(value)),
      _icon(std::move(icon)),
      _text(std::move(text)),
      _checked(checked),
      _danger(danger) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(kHeight);
  // The parameter has been moved from by now, so the name comes from the member.
  setAccessibleName(_text);
}

// Without text the width is 14 + 20 + 12 + 14 = 60, and a check mark adds 12 + 18 = 30. Rounding
// up keeps the text from being elided for a fraction of a pixel. The sums have to match the steps
// in paintEvent.
QSize MenuRow::sizeHint() const {
  const QFontMetricsF fm(sized(this, kTextSize));
  double w = kPadH + kIconBox + kGap + fm.horizontalAdvance(_text) + kPadH;
  if (_checked) w += kGap + kCheckSize;
  return {int(std::ceil(w)), kHeight};
}

void MenuRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Keyboard focus borrows the hover tint, so a row reached with Tab is marked the same way.
  paintOverlay(p, this, _hover || _keyFocus, _pressed);
  const Theme& theme = ChatTheme::of(this);
  const QColor text = _danger ? widgets::dangerColor(this) : QColor::fromRgba(theme.scheme.onSurface);
  const QColor icon = _danger ? text : withAlpha(text, kIconOpacity);
  const double midY = height() / 2.0;
  double x = kPadH;
  icons::paint(p, QRectF(x, midY - kIconBox / 2.0, kIconBox, kIconBox), _icon, kIconSize, icon);
  x += kIconBox + kGap;
  double right = width() - kPadH;
  if (_checked) {
    icons::paint(p, QRectF(right - kCheckSize, midY - kCheckSize / 2.0, kCheckSize, kCheckSize),
                 QStringLiteral("check"), kCheckSize, QColor::fromRgba(theme.scheme.primary));
    // The text box ends before the check mark, so a long text is cut there and doesn't run under
    // it.
    right -= kCheckSize + kGap;
  }
  const QFont f = sized(this, kTextSize);
  p.setFont(f);
  p.setPen(text);
  const QFontMetricsF fm(f);
  const double lineH = kTextSize * kLineHeight;
  const QRectF box(x, midY - lineH / 2, std::max(0.0, right - x), lineH);
  p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(_text, Qt::ElideRight, box.width()));
}

void MenuRow::tap() {
  Q_EMIT chosen(_value);
}

void MenuRow::focusInEvent(QFocusEvent* e) {
  // Only keyboard focus shows; a click already shows the press.
  _keyFocus = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  update();
  QWidget::focusInEvent(e);
}

void MenuRow::focusOutEvent(QFocusEvent* e) {
  _keyFocus = false;
  update();
  QWidget::focusOutEvent(e);
}

void MenuRow::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
    Q_EMIT chosen(_value);
    return;
  }
  // Keys that don't choose go to the base class, which passes them up to the parent widget.
  QWidget::keyPressEvent(e);
}

MenuDivider::MenuDivider(int height, QWidget* parent)
    : MenuRow(QVariant(), QString(), QString(), false, false, parent), _height(height) {
  // The MenuRow constructor has already set focus, hand cursor and its own height; these calls
  // undo that, so Tab skips the divider and it can be lower than an entry.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  setFixedHeight(height);
}

void MenuDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor line = withAlpha(QColor::fromRgba(ChatTheme::of(this).scheme.onSurface), 0.12);
  // The line is one pixel high around the middle: in a divider 9 high it covers y 4 to 5.
  p.fillRect(QRectF(0, height() / 2.0 - 0.5, width(), 1), line);
}

SheetRow::SheetRow(QString icon, QString text, std::function<void()> onTap, bool danger,
                   std::optional<QString> subtitle, QWidget* parent)
    : PressRow(parent),
      _icon(std::move(icon)),
      _text(std::move(text)),
      _onTap(std::move(onTap)),
      _danger(danger),
      _subtitle(std::move(subtitle)) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(_text);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The height is settled once, here, and depends on whether there is a subtitle, so the members
  // must be set before this call.
  setFixedHeight(sizeHint().height());
}

// A row without subtitle is as high as its icon box, 24 + 2 * 13 = 50, since the text line needs
// only 19.2. Only the title counts for the width; a longer subtitle is elided when painted.
QSize SheetRow::sizeHint() const {
  const QFontMetricsF fm(sized(this, kTextSize));
  double h = kTextSize * kLineHeight;
  if (_subtitle) h += kSubtitleGap + QFontMetricsF(sized(this, kSubtitleSize)).height();
  h = std::max<double>(h, kIconBox);
  const double w = kPadH + kIconBox + kGap + fm.horizontalAdvance(_text) + kPadH;
  return {int(std::ceil(w)), int(std::ceil(h)) + 2 * kPadV};
}

void SheetRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintOverlay(p, this, _hover, _pressed);
  const Theme& theme = ChatTheme::of(this);
  const QColor text = _danger ? widgets::dangerColor(this) : QColor::fromRgba(theme.scheme.onSurface);
  const QColor icon = _danger ? text : withAlpha(text, kIconOpacity);
  const double midY = height() / 2.0;
  double x = kPadH;
  icons::paint(p, QRectF(x, midY - kIconBox / 2.0, kIconBox, kIconBox), _icon, kIconSize, icon);
  x += kIconBox + kGap;
  const double w = std::max(0.0, width() - kPadH - x);
  const QFont tf = sized(this, kTextSize);
  const QFont sf = sized(this, kSubtitleSize);
  const double lineH = kTextSize * kLineHeight;
  const double subH = _subtitle ? kSubtitleGap + QFontMetricsF(sf).height() : 0;
  // Title and subtitle are centred as one block. subH includes the gap above the subtitle, which
  // is why the gap is taken off again for the subtitle's own box.
  const double top = midY - (lineH + subH) / 2;
  p.setFont(tf);
  p.setPen(text);
  p.drawText(QRectF(x, top, w, lineH), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(tf).elidedText(_text, Qt::ElideRight, w));
  if (_subtitle) {
    p.setFont(sf);
    p.setPen(QColor::fromRgba(theme.scheme.onSurfaceVariant));
    p.drawText(QRectF(x, top + lineH + kSubtitleGap, w, subH - kSubtitleGap),
               Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(sf).elidedText(*_subtitle, Qt::ElideRight, w));
  }
}

void SheetRow::tap() {
  Q_EMIT tapped();
  if (_onTap) _onTap();
}

OptionRow::OptionRow(QString label, bool current, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _label(std::move(label)), _current(current), _onTap(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(sizeHint().height());
  setAccessibleName(_label);
}

// Used for both measuring and painting, so the heavier weight of the current option is already in
// the size hint.
QFont OptionRow::labelFont() const {
  QFont f = font();
  f.setPixelSize(kLabelSize);
  f.setWeight(_current ? QFont::DemiBold : QFont::Normal);
  return f;
}

// Room for the check mark is counted even when the option isn't current. The height is at least 20
// + 2 * 14 = 48.
QSize OptionRow::sizeHint() const {
  const QFontMetricsF fm(labelFont());
  return {int(std::ceil(2 * kPadH + fm.horizontalAdvance(_label) + kCheckGap + kCheckSize)),
          int(std::ceil(std::max<double>(fm.height(), kCheckSize))) + 2 * kPadV};
}

void OptionRow::paintEvent(QPaintEvent*) {
  const Theme& theme = ChatTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paintOverlay(p, this, _hover, false);
  double right = width() - kPadH;
  if (_current) {
    icons::paint(p, QRectF(right - kCheckSize, (height() - kCheckSize) / 2.0, kCheckSize, kCheckSize),
                 QStringLiteral("check"), kCheckSize, QColor::fromRgba(theme.scheme.primary));
    right -= kCheckSize + kCheckGap;
  }
  p.setFont(labelFont());
  p.setPen(QColor::fromRgba(theme.scheme.onSurface));
  const QRectF box(kPadH, 0, std::max(0.0, right - kPadH), height());
  p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(labelFont()).elidedText(_label, Qt::ElideRight, box.width()));
}

void OptionRow::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void OptionRow::leaveEvent(QEvent*) {
  _hover = false;
  update();
}

// Accepting the press brings the release to this row and keeps the press from the widgets behind
// it.
void OptionRow::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

void OptionRow::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the row does nothing, so a press can be taken back by sliding away.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

}  // namespace lk
