/*
 * Picks the delivery mark for a message and paints the time text with that mark at the right edge.
 * The font and the size hint are worked out on first need and kept; setters and font, parent or
 * screen events drop what no longer holds, and the next read rebuilds it. Painting goes through a
 * kept picture whose key lists what the row shows, so draw() runs when that key changes.
 */
#include "shared/time_row.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "shared/chat_text.h"

namespace lk {

namespace time_row {

namespace {

// A tick is 9 wide. A single one spans 2.5 to 11.5 in the box; a pair is shifted by -2.5 and +2,
// spanning 0 to 9 and 4.5 to 13.5, so both stay inside the 15-wide box.
void drawTicks(QPainter& p, const QRectF& box, int count, const QColor& c) {
  p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  for (int i = 0; i < count; ++i) {
    const double dx = count == 2 ? (i == 0 ? -2.5 : 2) : 0;
    QPainterPath t;
    t.moveTo(box.left() + 2.5 + dx, box.center().y() + 0.5);
    t.lineTo(box.left() + 5.5 + dx, box.center().y() + 3.5);
    t.lineTo(box.left() + 11.5 + dx, box.center().y() - 3.5);
    p.drawPath(t);
  }
}

}  // namespace

// The first match wins, so a failed message shows as failed even while pending. The relay test
// must precede the peerRead one: a negative id is below a peerRead of 0 and would come out as
// read. With peerRead 41, id 42 is sent and id 41 is read.
Status statusOf(const Message& m, const Chat& chat, bool mine) {
  if (!mine || chat.isSaved()) return Status::none;
  if (m.failed) return Status::failed;
  if (m.pending) return Status::pending;
  if (m.id < 0 && !m.flockId.isEmpty()) return m.heard ? Status::relayHeard : Status::relay;
  if (chat.peerRead < m.id) return Status::sent;
  return Status::read;
}

}  // namespace time_row

TimeRow::TimeRow(QString text, time_row::Status status, QColor color, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _status(status), _color(color) {
  setObjectName(QStringLiteral("time-row"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

const QFont& TimeRow::textFont() const {
  if (!_font) _font = chat_text::font(this, kTextSize);
  return *_font;
}

void TimeRow::forgetFont() {
  _font.reset();
  _hint = {};
}

QSize TimeRow::sizeHint() const {
  if (_hint.isValid()) return _hint;
  const QFontMetrics fm(textFont());
  int w = fm.horizontalAdvance(_text);
  if (_status != time_row::Status::none) w += kIconGap + kIcon;
  // A 30-wide text with a mark gives 30 + 3 + 15 + 1 = 49. The height is at least kIcon even
  // without a mark, so a mark that appears later changes the width alone.
  _hint = {w + 1, std::max(fm.height(), kIcon)};
  return _hint;
}

void TimeRow::setStatus(time_row::Status status) {
  if (status == _status) return;
  const bool widthChanged = (status == time_row::Status::none) != (_status == time_row::Status::none);
  _status = status;
  if (widthChanged) {
    _hint = {};
    updateGeometry();
  }
  update();
}

void TimeRow::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _hint = {};
  updateGeometry();
  update();
}

bool TimeRow::event(QEvent* e) {
  // The text scale is the nearest chat text's, the pixel size the screen's.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::ScreenChangeInternal) forgetFont();
  return QWidget::event(e);
}

void TimeRow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) {
    // Dropping the kept size comes with updateGeometry(), or the layout would go on using the size
    // measured in the old font.
    forgetFont();
    updateGeometry();
  }
  QWidget::changeEvent(e);
}

void TimeRow::paintEvent(QPaintEvent*) {
  // Laid out and stroked once per look; a scroll only copies the picture.
  const double dpr = devicePixelRatioF();
  const QFont& font = textFont();
  QPainter p(this);
  // The colour is not in the key, which holds because it is set in the constructor alone; a setter
  // for it would have to add it to Look.
  _picture.paint(p, *this, Look{size(), dpr, font, _text, _status}, [&](QPainter& pp) { draw(pp, font); });
}

void TimeRow::draw(QPainter& p, const QFont& font) const {
  using time_row::Status;
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(font);
  p.setPen(_color);
  const int iconW = _status == Status::none ? 0 : kIconGap + kIcon;
  p.drawText(QRect(0, 0, width() - iconW, height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
  if (_status == Status::none) return;
  const QRectF box(width() - kIcon, (height() - kIcon) / 2.0, kIcon, kIcon);
  const QPointF c = box.center();
  switch (_status) {
    case Status::failed: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgba(time_row::kFailedRed));
      p.drawEllipse(box.adjusted(1, 1, -1, -1));
      p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
      // An exclamation mark: a stroke above the centre and, through the round cap, a dot below it.
      p.drawLine(QPointF(c.x(), c.y() - 3.5), QPointF(c.x(), c.y() + 0.5));
      p.drawPoint(QPointF(c.x(), c.y() + 3.5));
      break;
    }
    case Status::pending:
      p.setPen(QPen(_color, 1.3, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(box.adjusted(2, 2, -2, -2));
      p.drawLine(c, QPointF(c.x(), c.y() - 3.5));
      p.drawLine(c, QPointF(c.x() + 2.5, c.y()));
      break;
    case Status::relay:
    case Status::relayHeard: {
      // A hub: a centre with three spokes.
      p.setPen(QPen(_color, 1.3));
      for (double a : {90.0, 210.0, 330.0}) {
        // Screen y grows downwards, so the sine is subtracted: 90 degrees ends straight up, 210
        // and 330 at the lower left and right.
        const QPointF end(c.x() + 5 * std::cos(a * M_PI / 180), c.y() - 5 * std::sin(a * M_PI / 180));
        p.drawLine(c, end);
        p.setBrush(_status == Status::relayHeard ? QBrush(_color) : Qt::NoBrush);
        p.drawEllipse(end, 1.8, 1.8);
      }
      p.setBrush(_status == Status::relayHeard ? QBrush(_color) : Qt::NoBrush);
      p.drawEllipse(c, 2.6, 2.6);
      break;
    }
    case Status::sent:
      time_row::drawTicks(p, box, 1, _color);
      break;
    case Status::read:
      time_row::drawTicks(p, box, 2, _color);
      break;
    case Status::none:
      break;
  }
}

}  // namespace lk
