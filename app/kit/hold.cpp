/*
 * Sorts mouse input with two single-shot timers and a few flags. A left press starts the
 * long-press timer; movement may cancel the press or turn it into a drag, and the release settles
 * what is left as a tap, the first half of a double tap, or nothing. A right click bypasses this
 * state and calls the hold handler on release.
 */
#include "kit/hold.h"

#include <QApplication>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace lk {

Hold::Hold(OnHold onHold, OnTap onTap, OnTap onDoubleTap, QWidget* child, QWidget* parent)
    : QWidget(parent),
      _onHold(std::move(onHold)),
      _onTap(std::move(onTap)),
      _onDoubleTap(std::move(onDoubleTap)),
      _child(child),
      _longPress(this),
      _tapWait(this) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  _longPress.setSingleShot(true);
  _tapWait.setSingleShot(true);
  connect(&_longPress, &Timer::timeout, this, [this] {
    if (!_pressing || !_onHold) return;
    // Set before the handler runs, so that a release arriving during or after it does not count as
    // a tap.
    _held = true;
    _onHold(_pressGlobal);
  });
  connect(&_tapWait, &Timer::timeout, this, [this] {
    // No second tap came: the first one was a single tap.
    _awaitSecond = false;
    if (_onTap) _onTap();
  });
}

void Hold::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    e->setAccepted(bool(_onHold));
    return;
  }
  if (e->button() != Qt::LeftButton || (!_onHold && !_onTap && !_onDoubleTap)) {
    e->ignore();
    return;
  }
  _pressing = true;
  _held = false;
  _dragging = false;
  _pressGlobal = e->globalPosition().toPoint();
  if (_onHold) _longPress.start(kLongPress);
  e->accept();
}

void Hold::mouseMoveEvent(QMouseEvent* e) {
  const QPoint at = e->globalPosition().toPoint();
  if (_dragging) {
    _onDrag(_pressGlobal, at, false);
    return;
  }
  if (!_pressing) {
    e->ignore();
    return;
  }
  const int moved = (at - _pressGlobal).manhattanLength();
  if (_onDrag && !_held && moved >= QApplication::startDragDistance()) {
    cancelPress();
    _dragging = true;
    _onDrag(_pressGlobal, at, false);
    return;
  }
  // The distance is horizontal plus vertical travel: 10 right and 9 down gives 19, past the slop
  // of 18, so neither a tap nor a long press follows.
  if (moved > kSlop) cancelPress();
}

void Hold::cancelPress() {
  _pressing = false;
  _longPress.stop();
}

void Hold::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    if (!_onHold) {
      e->ignore();
      return;
    }
    _onHold(e->globalPosition().toPoint());
    return;
  }
  if (e->button() == Qt::LeftButton && _dragging) {
    _dragging = false;
    _onDrag(_pressGlobal, e->globalPosition().toPoint(), true);
    return;
  }
  if (e->button() != Qt::LeftButton || !_pressing) {
    e->ignore();
    return;
  }
  const bool held = _held;
  cancelPress();
  if (held || !rect().contains(e->position().toPoint())) return;
  // With a double-tap handler set, a single tap is reported only once kDoubleTap passes without a
  // second release; stopping the timer keeps the pair from also firing _onTap.
  if (_onDoubleTap) {
    if (_awaitSecond) {
      _awaitSecond = false;
      _tapWait.stop();
      _onDoubleTap();
    } else {
      _awaitSecond = true;
      _tapWait.start(kDoubleTap);
    }
    return;
  }
  if (_onTap) _onTap();
}

void Hold::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt reports the second press of a double click here; treat it as a press.
  mousePressEvent(e);
}

}  // namespace lk
