#pragma once
// Turns a long press or a secondary click on its child into a context-menu
// request, and passes taps and double taps on. Gestures without a handler
// are not recognised, so they never delay or take input from others.

#include <QPoint>
#include <QWidget>

#include <chrono>
#include <functional>

#include "base/clock.h"

namespace lk {

class Hold : public QWidget {
  Q_OBJECT
 public:
  using OnHold = std::function<void(QPoint globalPos)>;
  using OnTap = std::function<void()>;
  // A drag that started with a press on the child, in global points; done
  // comes with the release.
  using OnDrag = std::function<void(QPoint fromGlobal, QPoint toGlobal, bool done)>;

  static constexpr auto kLongPress = std::chrono::milliseconds(300);
  static constexpr auto kDoubleTap = std::chrono::milliseconds(300);
  static constexpr int kSlop = 18;

  Hold(OnHold onHold, OnTap onTap, OnTap onDoubleTap, QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  // A press that moves past the drag distance becomes a drag: no tap and no
  // long press follow it.
  void setOnDrag(OnDrag onDrag) { _onDrag = std::move(onDrag); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void cancelPress();

  OnHold _onHold;
  OnTap _onTap;
  OnTap _onDoubleTap;
  OnDrag _onDrag;
  QWidget* _child;
  Timer _longPress;
  Timer _tapWait;
  QPoint _pressGlobal;
  bool _pressing = false;
  bool _held = false;
  bool _awaitSecond = false;
  bool _dragging = false;
};

}  // namespace lk
