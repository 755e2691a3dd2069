/*
 * Stacks row widgets by hand and lets one be dragged to a new place by its handle. An event filter
 * on the handles drives it: a press calls _begin(), moves update the row's top and the target slot
 * and call _place(), and the release calls _end(), which reports the move. The row list itself is
 * not reordered by a drop; the rows return to their old order until setRows() brings a new one.
 */
#include "kit/drag_list.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>

#include <algorithm>

namespace lk {

DragList::DragList(OnMove onMove, QWidget* parent) : QWidget(parent), _onMove(std::move(onMove)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DragList::setRows(QList<QWidget*> rows) {
  // Must come first, as _end() still indexes the old rows. The handles are emptied below, so
  // setHandle() has to be called again after each setRows().
  if (_dragged >= 0) _end(false);
  for (QWidget* old : std::as_const(_rows)) {
    if (!rows.contains(old)) old->deleteLater();
  }
  _rows = std::move(rows);
  _handles = QList<QPointer<QWidget>>(_rows.size());
  for (QWidget* row : std::as_const(_rows)) {
    row->setParent(this);
    row->show();
  }
  updateGeometry();
  _place();
}

void DragList::setHandle(QWidget* row, QWidget* handle) {
  const qsizetype i = _rows.indexOf(row);
  if (i < 0 || !handle) return;
  _handles[i] = handle;
  handle->installEventFilter(this);
  handle->setCursor(Qt::OpenHandCursor);
}

QList<int> DragList::_heights() const {
  QList<int> out;
  for (QWidget* row : _rows)
    out.append(row->sizeHint().height());
  return out;
}

// Heights of 40, 40, 40 with row 0 dragged to y 70: the others' middles are 60 and 100, one lies
// above, so the index is 1. The dragged row's height still counts towards top, which keeps the
// middles fixed while the rows shift on screen.
int DragList::dropIndex(const QList<int>& heights, int dragged, double y) {
  int index = 0;
  double top = 0;
  // The others' middles where they stood before the drag.
  for (int i = 0; i < heights.size(); ++i) {
    if (i != dragged && top + heights[i] / 2.0 < y) ++index;
    top += heights[i];
  }
  return index;
}

QSize DragList::sizeHint() const {
  int h = 0;
  for (int rowHeight : _heights())
    h += rowHeight;
  return {200, h};
}

void DragList::resizeEvent(QResizeEvent*) {
  _place();
}

void DragList::_place() {
  const QList<int> heights = _heights();
  // The others stack in order, leaving a gap of the lifted row's height at the target.
  int y = 0;
  int slot = 0;
  for (int i = 0; i < _rows.size(); ++i) {
    if (i == _dragged) continue;
    // With three rows of 40, row 0 lifted and target 1, row 1 goes to 0 and row 2 to 80, leaving
    // 40 to 80 open. A target after the last row needs no gap.
    if (_dragged >= 0 && slot == _target) y += heights[_dragged];
    _rows[i]->setGeometry(0, y, width(), heights[i]);
    y += heights[i];
    ++slot;
  }
  if (_dragged >= 0) {
    const int maxTop = std::max(0, height() - heights[_dragged]);
    _rows[_dragged]->setGeometry(0, int(std::clamp(_rowY, 0.0, double(maxTop))), width(), heights[_dragged]);
    _rows[_dragged]->raise();
  }
}

void DragList::_begin(int index, double globalY) {
  _dragged = index;
  _target = index;
  QWidget* row = _rows[index];
  _rowY = row->y();
  _grabY = mapFromGlobal(QPoint(0, int(globalY))).y() - _rowY;
  auto* shadow = new QGraphicsDropShadowEffect(row);
  shadow->setBlurRadius(kShadowBlur);
  shadow->setOffset(0, kShadowDy);
  shadow->setColor(QColor(0, 0, 0, 90));
  row->setGraphicsEffect(shadow);
  // A filled background keeps the rows underneath from showing through the lifted one.
  row->setAutoFillBackground(true);
  row->raise();
}

void DragList::_end(bool drop) {
  const int from = _dragged;
  const int to = _target;
  if (from < 0) return;
  if (from < _rows.size()) {
    _rows[from]->setGraphicsEffect(nullptr);
    _rows[from]->setAutoFillBackground(false);
  }
  // The drag state is cleared and the rows are placed before the callback runs, because the
  // callback may call setRows() on this list.
  _dragged = -1;
  _target = -1;
  _place();
  if (drop && from != to && _onMove) _onMove(from, to);
}

bool DragList::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return QWidget::eventFilter(watched, event);
  auto* e = static_cast<QMouseEvent*>(event);
  const double gy = e->globalPosition().y();
  if (type == QEvent::MouseButtonPress && e->button() == Qt::LeftButton) {
    for (int i = 0; i < _handles.size(); ++i) {
      if (_handles[i] == watched) {
        _begin(i, gy);
        return true;
      }
    }
    return false;
  }
  if (_dragged < 0) return false;
  if (type == QEvent::MouseMove) {
    // Worked out in the list's coordinates, since the handle moves along with the row and its own
    // would shift under the pointer.
    _rowY = mapFromGlobal(QPoint(0, int(gy))).y() - _grabY;
    const QList<int> heights = _heights();
    _target = dropIndex(heights, _dragged, _rowY + heights[_dragged] / 2.0);
    _place();
    return true;
  }
  if (e->button() == Qt::LeftButton) {
    _end(true);
    return true;
  }
  return false;
}

}  // namespace lk
