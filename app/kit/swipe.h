#pragma once
// Swipe action rows: a horizontal drag on a row reveals buttons behind it,
// the start actions on the left, the end actions on the right. A drag past
// the threshold arms the outermost action and fires it on release. One row
// of the whole app is open at a time; scrolling its list closes it.

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "kit/motion.h"

namespace lk {

struct SwipeAction {
  QString icon;
  QString label;
  QColor color;
  std::function<void()> onTap;
};

class SwipeActions : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kButton = 74;
  static constexpr int kReach = 64;
  static constexpr double kShare = 0.6;
  static constexpr double kFling = 400;  // px/s
  static constexpr auto kMove = std::chrono::milliseconds(220);
  static constexpr int kSlop = 6;
  static constexpr double kIcon = 23;
  static constexpr int kIconGap = 4;
  static constexpr int kLabelSize = 12;
  static constexpr int kLabelRoom = 66;

  SwipeActions(QWidget* child, QList<SwipeAction> start, QList<SwipeAction> end, QWidget* parent = nullptr);
  ~SwipeActions() override;

  // The row that is open (or being dragged), if any.
  static SwipeActions* openRow();
  // The full-swipe threshold for a side of that many actions in a row of that width.
  static double threshold(int actions, double width);

  QWidget* child() const { return _child; }
  double dx() const { return _dx; }
  bool armed() const { return _armed; }
  int startWidth() const { return int(_startActions.size()) * kButton; }
  int endWidth() const { return int(_endActions.size()) * kButton; }
  const QList<SwipeAction>& startActions() const { return _startActions; }
  const QList<SwipeAction>& endActions() const { return _endActions; }
  // Closes the row (animated).
  void close();

  // The drag, as the pointer handlers drive it; public for keyboards and tests.
  void _start();
  void _update(double delta);
  void _end(double velocity);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Button {
    QRectF rect;
    int action;  // index into its side's list
    bool start;
  };
  void _to(double x);
  void setDx(double dx);
  QList<Button> buttons() const;
  void _actions(QPainter& p, bool start) const;
  void watch(QWidget* w);
  void _scrolled();
  bool handleMouse(QWidget* target, QEvent* event);
  bool handleWheel(QEvent* event);
  void fire(bool start, int index);

  QWidget* _child;
  QList<SwipeAction> _startActions;
  QList<SwipeAction> _endActions;
  double _dx = 0;
  bool _armed = false;
  Animation _c;
  double _from = 0;
  double _target = 0;
  QPointer<QObject> _scroller;
  QMetaObject::Connection _scrollConnection;

  // Pointer tracking.
  QPointer<QWidget> _pressTarget;
  QPointF _pressAt;
  QPointF _lastAt;
  qint64 _lastAtMs = 0;
  double _velocity = 0;
  bool _tracking = false;
  bool _dragging = false;
  bool _eatRelease = false;
  bool _sendingCancel = false;
};

}  // namespace lk
