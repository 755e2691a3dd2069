#include "conversation/composer_stand_ins.h"

#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/i18n.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

MicButton::MicButton(bool roundMode, std::function<void()> onToggle, QWidget* parent)
    : QWidget(parent), _round(roundMode), _onToggle(std::move(onToggle)) {
  setObjectName(QStringLiteral("micButton"));
  setFixedSize(kSize, kSize);
  setToolTip(i18n::tr(roundMode ? QStringLiteral("Record a video message")
                                : QStringLiteral("Record a voice message")));
}

void MicButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  const bool dark = ChatTheme::of(this).brightness == Brightness::dark;
  QColor rim = dark ? QColor(255, 255, 255, 36) : c.border;
  if (!dark) rim.setAlphaF(0.7);
  p.setPen(QPen(rim, 1));
  p.setBrush(c.bar);
  p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  icons::paint(p, rect(), _round ? QStringLiteral("round_video") : QStringLiteral("mic"), 22,
               QColor::fromRgba(ChatTheme::of(this).scheme.onSurface));
}

void MicButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton && _onToggle) _onToggle();
}

}  // namespace lk
