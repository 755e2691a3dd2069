/*
 * Shows a call message as a card and turns a click on its round button into a callback. The
 * constructor works out the texts and the missed state once; painting and the accessors only read
 * them, while colours are looked up in the theme each time. buttonBox serves both painting and hit
 * testing, so the two stay in step. A press and its release are tied together by _pressedKey.
 */
#include "calls/call_card.h"

#include "base/i18n.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/theme.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>

#include <utility>

namespace lk {

using namespace call_card;

namespace call_card {

// Splits meta at commas: "video,declined" gives video and the reason "declined". value() answers
// an empty string for a missing part, so a short or empty meta gives no reason. Only a duration
// above 0 counts as answered.
CallInfo infoOf(const Message& message) {
  const QStringList parts = message.meta.split(QLatin1Char(','));
  CallInfo info;
  info.video = parts.value(0) == QLatin1String("video");
  info.reason = parts.value(1);
  info.answered = message.duration > 0;
  return info;
}

}  // namespace call_card

CallCard::CallCard(Message message, bool mine, std::function<void(bool video)> onCall, QWidget* parent)
    : QWidget(parent), _message(std::move(message)), _mine(mine), _onCall(std::move(onCall)) {
  setObjectName(QStringLiteral("callCard"));
  _info = infoOf(_message);
  const bool failed = _info.reason == QLatin1String("failed");
  const bool declined = _info.reason == QLatin1String("declined");
  QString title;
  // An answered call wins over its reason, and the reason wins over the direction; only then does
  // an unanswered call become cancelled or missed.
  if (_info.answered)
    title = _mine ? QStringLiteral("Outgoing call") : QStringLiteral("Incoming call");
  else if (failed)
    title = QStringLiteral("Call failed");
  else if (declined)
    title = QStringLiteral("Call declined");
  else
    title = _mine ? QStringLiteral("Cancelled call") : QStringLiteral("Missed call");
  _title = i18n::tr(title);
  // Only an incoming call can be missed, and a failed or declined one is not.
  _missed = !_info.answered && !_mine && !failed && !declined;
  _line = i18n::timeOf(_message.createdAt);
  if (_info.answered) _line += QStringLiteral(" · ") + media::clock(_message.duration);
}

QString CallCard::iconName() const {
  return _info.video ? QStringLiteral("video") : QStringLiteral("calls");
}

QColor CallCard::arrowColor() const {
  if (_missed) return QColor::fromRgba(kMissed);
  const ChatColors& c = ChatTheme::chat(this);
  return _mine ? c.mineMeta : c.online;
}

QColor CallCard::iconColor() const {
  return _mine ? QColor(Qt::white) : ChatTheme::chat(this).accent;
}

QRectF CallCard::buttonBox() const {
  // Measured from the right edge and centred in height: at 230x60 the box starts at 182, 12.
  return QRectF(width() - kPad - kButton, (height() - kButton) / 2.0, kButton, kButton);
}

QSize CallCard::sizeHint() const {
  // The same size and weight as the title in paintEvent; if they differed, the measured width
  // would not match the drawn text.
  QFont f = font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  const double text = QFontMetricsF(f).horizontalAdvance(_title);
  // Three pads: left of the text, between text and button, and right of the button. A title 200
  // wide asks for 200 + 36 + 36 = 272, a short one gets 230.
  return {std::max(kWidth, int(std::ceil(text)) + kPad * 3 + kButton), kHeight};
}

void CallCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  const QColor ink = _mine ? QColor(Qt::white) : c.onTheirs;
  const TextColors& text = ChatTheme::of(this).text;
  const QColor meta = _mine ? text.mineMeta : text.subtle;

  QFont title = font();
  title.setPixelSize(15);
  title.setWeight(QFont::DemiBold);
  p.setFont(title);
  p.setPen(ink);
  // Both text lines end 8 pixels before the button.
  const double textRight = buttonBox().left() - 8;
  p.drawText(QRectF(kPad, 10, textRight - kPad, 20), Qt::AlignLeft | Qt::AlignVCenter, _title);

  const QRectF arrow(kPad - 2, 33, kArrow, kArrow);
  icons::paint(p, arrow, _mine ? QStringLiteral("call_made") : QStringLiteral("call_received"), kArrow,
               arrowColor());
  QFont small = font();
  small.setPixelSize(13);
  p.setFont(small);
  p.setPen(meta);
  p.drawText(QRectF(arrow.right() + 3, 31, textRight - arrow.right() - 3, 20),
             Qt::AlignLeft | Qt::AlignVCenter, _line);

  const QRectF button = buttonBox();
  QColor fill = iconColor();
  // The disc is the icon's own colour at 16 percent, so the icon stands out on it.
  fill.setAlphaF(0.16);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(button);
  icons::paint(p, button, iconName(), kIcon, iconColor());
}

// The call key takes its own left press; every other press and release goes
// on to the bubble, whose long press and right-click open the menu.
void CallCard::mousePressEvent(QMouseEvent* event) {
  // Four pixels more on each side make the 36 pixel button a 44 pixel target; the release uses the
  // same margin.
  _pressedKey = event->button() == Qt::LeftButton && buttonBox().adjusted(-4, -4, 4, 4).contains(event->position());
  event->setAccepted(_pressedKey);
}

void CallCard::mouseReleaseEvent(QMouseEvent* event) {
  // Cleared on any release, so one press gives at most one call, and letting go outside the button
  // cancels it.
  const bool pressedKey = std::exchange(_pressedKey, false);
  if (event->button() != Qt::LeftButton || !pressedKey ||
      !buttonBox().adjusted(-4, -4, 4, 4).contains(event->position())) {
    event->ignore();
    return;
  }
  event->accept();
  // Without a callback the click is still accepted and does nothing.
  if (_onCall) _onCall(_info.video);
}

}  // namespace lk
