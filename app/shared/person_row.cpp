/*
 * Paints a person's name, second line and optional check box beside an avatar, which is the row's
 * one child widget. The avatar lets mouse events through, so presses on it reach the row as well.
 * A press sets a flag, and a release inside the row turns it into tapped. The row does not tick
 * its own box: whoever handles tapped calls setChecked.
 */
#include "shared/person_row.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

// The share of the ink colour laid over a hovered row; paintEvent doubles it to 0.10 while
// pressed.
constexpr double kShadeAlpha = 0.05;

}  // namespace

PersonRow::PersonRow(Avatar* avatar, QString name, Options options, QWidget* parent)
    : QWidget(parent), _name(std::move(name)), _options(std::move(options)) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  if (_options.shade) setAttribute(Qt::WA_Hover);
  setFixedHeight(kAvatar + 2 * kPadV);
  avatar->setParent(this);
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  avatar->setGeometry(kPadH, kPadV, kAvatar, kAvatar);
}

void PersonRow::setChecked(bool checked) {
  // An empty optional means the row has no check box, so it must stay empty here; giving it a
  // value would make paintEvent draw one.
  if (!_options.checked || *_options.checked == checked) return;
  _options.checked = checked;
  update();
}

QSize PersonRow::sizeHint() const {
  return {200, kAvatar + 2 * kPadV};
}

void PersonRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    _pressed = true;
    if (_options.shade) update();
  }
  e->accept();
}

void PersonRow::mouseReleaseEvent(QMouseEvent* e) {
  const bool fire = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  _pressed = false;
  if (_options.shade) update();
  e->accept();
  // Comes last, so this method touches no member after a handler has run.
  if (fire) emit tapped();
}

void PersonRow::enterEvent(QEnterEvent*) {
  _hover = true;
  if (_options.shade) update();
}

void PersonRow::leaveEvent(QEvent*) {
  _hover = false;
  _pressed = false;
  if (_options.shade) update();
}

void PersonRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = inkOf(this);
  if (_options.shade && (_hover || _pressed)) {
    QColor shade = ink;
    shade.setAlphaF(_pressed ? 2 * kShadeAlpha : kShadeAlpha);
    p.fillRect(rect(), shade);
  }
  const ChatColors& c = ChatTheme::chat(this);
  const double left = kPadH + kAvatar + 14;
  double right = width() - kPadH;
  if (_options.checked) {
    // The box takes its room from the right end of the text. In a row 300 wide, right starts at
    // 284, the box spans 262 to 284, right becomes 250, and the text from 70 on gets 180.
    const QRectF box(right - kCheck, (height() - kCheck) / 2.0, kCheck, kCheck);
    icons::paintCheckBox(p, box, *_options.checked, c.accent, c.subtle);
    right -= kCheck + 12;
  }
  const double w = std::max(0.0, right - left);
  const QFont title = fontOf(this, 16, 600);
  const QFont sub = fontOf(this, 13);
  p.setFont(title);
  p.setPen(ink);
  p.drawText(QRectF(left, kPadV, w, 22), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(title).elidedText(_name, Qt::ElideRight, w));
  p.setFont(sub);
  switch (_options.tone) {
    case Tone::secondary:
      p.setPen(settings_rows::secondaryText(this));
      break;
    case Tone::accent:
      p.setPen(c.accent);
      break;
    case Tone::ink:
      p.setPen(ink);
      break;
  }
  // The two lines, 22 and 18 high, together fill the 40 of the avatar's height.
  p.drawText(QRectF(left, kPadV + 22, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(sub).elidedText(_options.line, Qt::ElideRight, w));
}

}  // namespace lk
