/*
 * Draws three side-by-side columns around one stored date and turns wheel, drag and key input into
 * changes of that date. Input picks a column and a number of rows and goes to turn(), which clamps
 * the value to the column's list; apply() then fits the day into the month, and setDate() holds
 * the result within the range, repaints and signals a change. The columns keep no positions of
 * their own: painting works out the rows around the current value from the date. A drag adds only
 * a pixel shift for the held column.
 */
#include "kit/date_wheel.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "base/i18n.h"
#include "kit/theme.h"

namespace lk {

namespace {

// Shares of the width: the month's names need the most room.
constexpr std::array<double, 3> kShares = {0.27, 0.43, 0.30};
constexpr int kInset = 10;
constexpr int kVisibleRows = 2;  // on each side of the middle
constexpr double kFade = 0.28;   // the opacity lost per row away from the middle
constexpr int kBandAlpha = 28;

const std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};

}  // namespace

DateWheel::DateWheel(QWidget* parent) : QWidget(parent) {
  // The arrow keys need focus, and this policy gives it by Tab as well as by a click.
  setFocusPolicy(Qt::StrongFocus);
  setMinimumHeight(kHeight);
  setCursor(Qt::OpenHandCursor);
}

// The current date goes through setDate() again, so one that now falls outside moves to the nearer
// end and is signalled. A max before min shrinks the range to the single day min.
void DateWheel::setRange(const QDate& min, const QDate& max) {
  _min = min;
  _max = std::max(min, max);
  setDate(_date);
}

// An invalid date becomes the minimum. An equal date emits nothing but still repaints, since
// setRange() may have changed which years show around it.
void DateWheel::setDate(const QDate& date) {
  const QDate next = std::clamp(date.isValid() ? date : _min, _min, _max);
  if (next == _date) {
    update();
    return;
  }
  _date = next;
  update();
  Q_EMIT dateChanged(_date);
}

void DateWheel::setPanel(const QColor& color, double radius) {
  _panel = color;
  _radius = radius;
  update();
}

// Only the year list follows the range. Days and months start at 1 whatever the minimum, and
// setDate() pulls the result back: with a minimum of 15 June 2000, turning to May 2000 ends on 15
// June again.
int DateWheel::first(Column column) const {
  return column == year ? _min.year() : 1;
}

int DateWheel::count(Column column) const {
  switch (column) {
    case day:
      return _date.daysInMonth();
    case month:
      return 12;
    case year:
      return _max.year() - _min.year() + 1;
  }
  return 0;
}

int DateWheel::valueOf(Column column) const {
  switch (column) {
    case day:
      return _date.day();
    case month:
      return _date.month();
    case year:
      return _date.year();
  }
  return 0;
}

QString DateWheel::label(Column column, int value) const {
  if (column == month) return i18n::tr(QString::fromLatin1(kMonths[value - 1]));
  return QString::number(value);
}

// The day is cut to the month's length first, because 31 February would be an invalid date and
// setDate() would jump to the minimum. 31 January turned one month on gives 28 or 29 February, and
// the 31 is not remembered for the next turn.
void DateWheel::apply(int dayValue, int monthValue, int yearValue) {
  const QDate firstOfMonth(yearValue, monthValue, 1);
  setDate(QDate(yearValue, monthValue, std::min(dayValue, firstOfMonth.daysInMonth())));
}

// The lists do not wrap: December turned one row on stays December, and the year does not change.
void DateWheel::turn(Column column, int rows) {
  if (rows == 0) return;
  const int lo = first(column);
  const int hi = lo + count(column) - 1;
  const int value = std::clamp(valueOf(column) + rows, lo, hi);
  switch (column) {
    case day:
      apply(value, _date.month(), _date.year());
      break;
    case month:
      apply(_date.day(), value, _date.year());
      break;
    case year:
      apply(_date.day(), _date.month(), value);
      break;
  }
}

QRect DateWheel::columnRect(Column column) const {
  const int inner = width() - 2 * kInset;
  int x = kInset;
  for (int c = 0; c < column; ++c)
    x += int(inner * kShares[c]);
  // The year takes whatever is left, so the cut-off fractions leave no gap at the right. At a
  // width of 300 the inner width is 280: day gets 75 from x 10, month 120 from 85, year 85 from
  // 205.
  const int w = column == year ? width() - kInset - x : int(inner * kShares[column]);
  return QRect(x, 0, w, height());
}

DateWheel::Column DateWheel::columnAt(const QPoint& pos) const {
  for (Column c : {day, month, year}) {
    // QRect::right() is one less than x plus width, hence the + 1. Points in the left margin count
    // as day, and those past the last edge as year.
    if (pos.x() < columnRect(c).right() + 1) return c;
  }
  return year;
}

void DateWheel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = palette().color(QPalette::WindowText);
  if (_panel.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(_panel);
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
  }
  const double mid = height() / 2.0;
  QColor band = ink;
  band.setAlpha(kBandAlpha);
  p.setPen(Qt::NoPen);
  p.setBrush(band);
  p.drawRoundedRect(QRectF(kInset / 2.0, mid - kRow / 2.0, width() - kInset, kRow), 10, 10);

  QFont f = font();
  f.setPixelSize(kTextSize);
  p.setClipRect(rect());
  for (Column c : {day, month, year}) {
    const QRect col = columnRect(c);
    const double shift = _dragging == c ? _offset : 0;
    const int lo = first(c);
    const int hi = lo + count(c) - 1;
    const int current = valueOf(c);
    for (int r = -kVisibleRows - 1; r <= kVisibleRows + 1; ++r) {
      const int v = current + r;
      if (v < lo || v > hi) continue;
      const double y = mid + r * kRow + shift;
      const double away = std::abs(y - mid) / kRow;
      // A row loses 0.28 * 1.6 = 0.448 per row of distance: 0.552 is left one row away, 0.104 two
      // rows away, and nothing from about 2.2 rows on.
      const double opacity = std::clamp(1.0 - away * kFade * 1.6, 0.0, 1.0);
      if (opacity <= 0) continue;
      QFont rowFont = f;
      rowFont.setWeight(r == 0 && shift == 0 ? QFont::DemiBold : QFont::Normal);
      p.setFont(rowFont);
      QColor c2 = ink;
      c2.setAlphaF(opacity);
      p.setPen(c2);
      p.drawText(QRectF(col.x(), y - kRow / 2.0, col.width(), kRow), Qt::AlignCenter, label(c, v));
    }
  }
  if (hasFocus()) {
    QColor ring = ChatTheme::chat(this).accent;
    ring.setAlpha(160);
    p.setPen(QPen(ring, 1.5));
    p.setBrush(Qt::NoBrush);
    const QRect col = columnRect(_focus);
    p.drawRoundedRect(QRectF(col.x() + 2, mid - kRow / 2.0 + 1, col.width() - 4, kRow - 2), 8, 8);
  }
}

void DateWheel::wheelEvent(QWheelEvent* event) {
  const Column c = columnAt(event->position().toPoint());
  _wheelRest += event->angleDelta().y();
  // Fine-grained wheels send less than a notch at a time, so the remainder is carried over: three
  // steps of 50 add up to 150, which turns one row and keeps 30.
  const int notches = _wheelRest / kWheelStep;
  _wheelRest -= notches * kWheelStep;
  // Turning the wheel away from the user brings the earlier values down.
  turn(c, -notches);
  event->accept();
}

void DateWheel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  _dragging = columnAt(event->position().toPoint());
  _focus = *_dragging;
  _pressY = int(event->position().y());
  _turned = 0;
  _offset = 0;
  setCursor(Qt::ClosedHandCursor);
  update();
}

void DateWheel::mouseMoveEvent(QMouseEvent* event) {
  if (!_dragging) return;
  const int dy = int(event->position().y()) - _pressY;
  // Dragging down brings earlier values into the middle.
  const int rows = -int(std::lround(double(dy) / kRow));
  // Only the difference to the rows already turned is applied. With dy 40, rows is -1, one earlier
  // value moves in and the shift left over is 40 - 36 = 4 pixels. _turned follows the pointer even
  // when turn() stops at an end, so the shift stays within half a row.
  if (rows != _turned) {
    turn(*_dragging, rows - _turned);
    _turned = rows;
  }
  _offset = dy + _turned * kRow;
  update();
}

void DateWheel::mouseReleaseEvent(QMouseEvent* event) {
  if (!_dragging) return QWidget::mouseReleaseEvent(event);
  _dragging.reset();
  _offset = 0;
  setCursor(Qt::OpenHandCursor);
  update();
}

void DateWheel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
      turn(_focus, -1);
      break;
    case Qt::Key_Down:
      turn(_focus, 1);
      break;
    case Qt::Key_PageUp:
      turn(_focus, -5);
      break;
    case Qt::Key_PageDown:
      turn(_focus, 5);
      break;
    case Qt::Key_Left:
      _focus = Column(std::max(0, int(_focus) - 1));
      update();
      break;
    case Qt::Key_Right:
      _focus = Column(std::min(2, int(_focus) + 1));
      update();
      break;
    default:
      // Other keys return before accept(), so the base class can let them pass to the parent.
      return QWidget::keyPressEvent(event);
  }
  event->accept();
}

void DateWheel::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void DateWheel::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

}  // namespace lk
