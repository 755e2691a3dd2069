/*
 * Paints a two-state switch and flips it on a left click, Space or Return; both input paths end in
 * _flip, which alone emits toggled.
 */
#include "kit/toggle.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "kit/theme.h"

namespace lk {

namespace {
constexpr int kOffAlpha = 70;
}

ToggleSwitch::ToggleSwitch(bool on, QWidget* parent) : QWidget(parent), _on(on) {
  setFixedSize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_NoMousePropagation);
}

void ToggleSwitch::setOn(bool on) {
  if (_on == on) return;
  _on = on;
  update();
}

void ToggleSwitch::_flip() {
  _on = !_on;
  update();
  // Emitted after the change, so a slot that calls isOn reads the new value.
  Q_EMIT toggled(_on);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  const ChatColors& c = ChatTheme::chat(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor off = palette().color(QPalette::WindowText);
  off.setAlpha(kOffAlpha);
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(_on ? c.accent : off);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // The knob is 26 − 2 × 3 = 20 across, so x is 44 − 3 − 20 = 21 when on and 3 when off.
  const double d = kHeight - 2 * kKnobInset;
  const double x = _on ? kWidth - kKnobInset - d : kKnobInset;
  p.setBrush(QColor(Qt::white));
  p.drawEllipse(QRectF(x, kKnobInset, d, d));
}

void ToggleSwitch::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // The press grabs the mouse, so a release outside still arrives here; it leaves the value alone.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) _flip();
}

void ToggleSwitch::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return) {
    _flip();
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace lk
