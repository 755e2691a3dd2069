/*
 * Draws and runs a date and time wheel of three columns, or four with an AM/PM one. Scrolling,
 * dragging, tapping and the arrow keys all end in turn(), where stepped() works out the new moment
 * and set() limits, stores and announces it. The columns share one value, so turning one can carry
 * into the others. Painting uses the same stepped() to find the neighbouring rows.
 */
#include "attachments/send_wheel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>

#include "base/i18n.h"
#include "kit/theme.h"

namespace lk {

namespace {

// The share of the width each column takes.
constexpr double kShares24[] = {0.5, 0.25, 0.25};
// Indexed by the Column value. Each set adds up to 1, so a new column means sharing the width out
// again.
constexpr double kShares12[] = {0.46, 0.18, 0.18, 0.18};

// Drops seconds and milliseconds: 10:07:42 becomes 10:07:00.
QDateTime wholeMinute(const QDateTime& t) {
  const QTime time = t.time();
  return QDateTime(t.date(), QTime(time.hour(), time.minute()));
}

}  // namespace

SendWheel::SendWheel(QDateTime value, QDateTime min, QDateTime max, bool twelveHour, QWidget* parent)
    : QWidget(parent), _min(std::move(min)), _max(std::move(max)), _twelve(twelveHour) {
  setObjectName(QStringLiteral("sendWheel"));
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(kHeight);
  // std::clamp needs a lower bound no greater than the upper one, so a reversed range shrinks to
  // the minimum.
  if (_max < _min) _max = _min;
  // Rounded first, then limited, so the cut seconds cannot take the value below the minimum. No
  // signal is sent for this first value.
  _value = std::clamp(wholeMinute(value), _min, _max);
}

QString SendWheel::label(Column column, const QDateTime& at) const {
  switch (column) {
    case day: {
      const qint64 before = i18n::daysBefore(at.toMSecsSinceEpoch());
      if (before == 0) return i18n::tr(QStringLiteral("Today"));
      return i18n::skeletonText(at.toMSecsSinceEpoch(), "MMMEd");
    }
    case hour: {
      int h = at.time().hour();
      if (_twelve) {
        // Hours 0 and 12 both read 12, and 13 reads 1.
        h %= 12;
        if (h == 0) h = 12;
        return QString::number(h);
      }
      return QStringLiteral("%1").arg(h, 2, 10, QLatin1Char('0'));
    }
    case minute:
      return QStringLiteral("%1").arg(at.time().minute(), 2, 10, QLatin1Char('0'));
    case half:
      return at.time().hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM");
  }
  return {};
}

// Days move by the calendar and keep the time of day; the rest add seconds and carry over: 23:30
// plus one hour is 00:30 the next day. The result is not limited here.
QDateTime SendWheel::stepped(Column column, const QDateTime& from, int steps) const {
  switch (column) {
    case day:
      return from.addDays(steps);
    case hour:
      return from.addSecs(qint64(steps) * 3600);
    case minute:
      return from.addSecs(qint64(steps) * 60);
    case half:
      return from.addSecs(qint64(steps) * 12 * 3600);
  }
  return from;
}

void SendWheel::set(const QDateTime& value) {
  // A step past a limit lands on it: with a minimum of 10:03 today, one day back from 9:00
  // tomorrow gives 10:03 today.
  const QDateTime next = std::clamp(value, _min, _max);
  // At a limit nothing changes, so listeners hear nothing.
  if (next == _value) return;
  _value = next;
  update();
  emit valueChanged(_value);
}

void SendWheel::turn(Column column, int steps) {
  set(stepped(column, _value, steps));
}

QRect SendWheel::columnRect(Column column) const {
  const double* shares = _twelve ? kShares12 : kShares24;
  double x = 0;
  for (int i = 0; i < int(column); ++i)
    x += shares[i] * width();
  return QRect(int(x), 0, int(shares[int(column)] * width()), height());
}

SendWheel::Column SendWheel::columnAt(const QPoint& pos) const {
  // Only the x position counts. One that no column contains, as can happen when widths are cut to
  // whole pixels, goes to the last column.
  for (int i = 0; i < columns(); ++i)
    if (columnRect(Column(i)).contains(QPoint(pos.x(), height() / 2))) return Column(i);
  return Column(columns() - 1);
}

void SendWheel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& t = ChatTheme::of(this);
  const QColor ink = QColor::fromRgba(t.scheme.onSurface);
  QColor band = ink;
  band.setAlphaF(t.dark() ? 0.10 : 0.06);
  const QRectF mid(8, (height() - kRow) / 2.0, width() - 16, kRow);
  QPainterPath path;
  path.addRoundedRect(mid, 10, 10);
  p.fillPath(path, band);
  QFont f = font();
  f.setPixelSize(kTextSize);
  for (int c = 0; c < columns(); ++c) {
    const QRect r = columnRect(Column(c));
    // Two rows either side of the chosen one, later values below. Those outside the range stay
    // blank.
    for (int k = -2; k <= 2; ++k) {
      const QDateTime at = stepped(Column(c), _value, k);
      // A day shows while any minute of it can be chosen.
      const bool out =
          c == day ? (at.date() < _min.date() || at.date() > _max.date()) : (at < _min || at > _max);
      if (out) continue;
      QColor color = ink;
      color.setAlphaF(k == 0 ? 1.0 : (std::abs(k) == 1 ? 0.45 : 0.2));
      QFont rf = f;
      rf.setWeight(k == 0 ? QFont::DemiBold : QFont::Normal);
      p.setFont(rf);
      p.setPen(color);
      const QRectF row(r.left(), mid.top() + k * kRow, r.width(), kRow);
      p.drawText(row, Qt::AlignCenter, label(Column(c), at));
    }
  }
  if (hasFocus()) {
    QColor ring = ChatTheme::chat(this).accent;
    p.setPen(QPen(ring, 1.5));
    p.setBrush(Qt::NoBrush);
    // The column rectangle has the full height, so it is cut down to the band, one pixel inside
    // its top and bottom.
    p.drawRoundedRect(
        QRectF(columnRect(_focus)).adjusted(4, mid.top() + 1, -4, -(height() - mid.bottom()) - 1), 8, 8);
  }
}

void SendWheel::wheelEvent(QWheelEvent* e) {
  // Small movements add up here until they make a whole step; the remainder keeps its sign for the
  // next event.
  _wheelRest += e->angleDelta().y();
  const int steps = _wheelRest / kWheelStep;
  _wheelRest -= steps * kWheelStep;
  // Scrolling up has a positive delta and must go to earlier values, like the Up key, hence the
  // minus.
  if (steps != 0) turn(columnAt(e->position().toPoint()), -steps);
  e->accept();
}

void SendWheel::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The drag stays with this column even if the pointer drifts over another.
  _dragging = columnAt(e->position().toPoint());
  _focus = *_dragging;
  _pressY = int(e->position().y());
  _turned = 0;
  setFocus();
  update();
}

void SendWheel::mouseMoveEvent(QMouseEvent* e) {
  if (!_dragging) return;
  // Counted from the press, not the last event, so slow moves are not lost. Dragging up gives
  // later values, and just the difference from _turned is applied.
  const int rows = (_pressY - int(e->position().y())) / kRow;
  if (rows != _turned) {
    turn(*_dragging, rows - _turned);
    _turned = rows;
  }
}

void SendWheel::mouseReleaseEvent(QMouseEvent* e) {
  // Rows are counted from the top of the band. Rounding down, not towards zero, makes a tap just
  // above it -1 instead of 0.
  if (_dragging && _turned == 0) {
    // A tap above or below the band turns by the rows between.
    const int rows = int(std::floor((e->position().y() - (height() - kRow) / 2.0) / kRow));
    if (rows != 0) turn(*_dragging, rows);
  }
  _dragging.reset();
}

void SendWheel::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Up:
      turn(_focus, -1);
      break;
    case Qt::Key_Down:
      turn(_focus, 1);
      break;
    case Qt::Key_Left:
      // Left and Right move the focus ring, leave the value alone and stop at the outer columns.
      _focus = Column(std::max(0, int(_focus) - 1));
      update();
      break;
    case Qt::Key_Right:
      _focus = Column(std::min(columns() - 1, int(_focus) + 1));
      update();
      break;
    default:
      // Other keys go to the base class, which lets them pass on to the parent.
      QWidget::keyPressEvent(e);
  }
}

}  // namespace lk
