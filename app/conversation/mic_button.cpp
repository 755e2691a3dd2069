/*
 * Turns mouse presses on a small round button into two callbacks. A left press starts a
 * single-shot timer, and whichever comes first, the release or the timeout, decides between tap
 * and toggle. The _pressed flag links the two outcomes and also drives the shade in the painting.
 */
#include "conversation/mic_button.h"

#include <QMouseEvent>
#include <QPainter>

#include "base/i18n.h"
#include "kit/icons.h"
#include "kit/kept_picture.h"
#include "kit/theme.h"

namespace lk {

MicButton::MicButton(bool roundMode, std::function<void()> onTap, std::function<void()> onToggle,
                     QWidget* parent)
    : QWidget(parent), _round(roundMode), _onTap(std::move(onTap)), _onToggle(std::move(onToggle)) {
  setObjectName(QStringLiteral("micButton"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  setToolTip(i18n::tr(roundMode ? QStringLiteral("Record a video message")
                                : QStringLiteral("Record a voice message")));
  _hold.setSingleShot(true);
  // Clearing _pressed here makes the release after a long press return early, so one press can't
  // give both a toggle and a tap.
  connect(&_hold, &Timer::timeout, this, [this] {
    _pressed = false;
    update();
    if (_onToggle) _onToggle();
  });
}

void MicButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& theme = ChatTheme::of(this);
  const ChatColors& c = theme.chat;
  const bool dark = theme.brightness == Brightness::dark;
  QColor rim = dark ? QColor(255, 255, 255, 36) : c.border;
  if (!dark) rim.setAlphaF(0.7);
  const QColor ink = QColor::fromRgba(theme.scheme.onSurface);
  QColor shade;
  if (_pressed) {
    shade = ink;
    shade.setAlphaF(0.12);
  }
  paintDisc(p, *this, _disc, rim, c.bar, shade);
  icons::paint(p, rect(), _round ? QStringLiteral("round_video") : QStringLiteral("mic"), 22, ink);
}

void MicButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _pressed = true;
  update();
  _hold.start(kLongPressMs);
}

void MicButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    if (_onToggle) _onToggle();
    return;
  }
  if (event->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  update();
  // Read before stop(), which would make it false. A release after 120 ms finds the 300 ms timer
  // running and counts as a tap.
  const bool tap = _hold.isActive();
  _hold.stop();
  if (tap && rect().contains(event->position().toPoint()) && _onTap) _onTap();
}

}  // namespace lk
