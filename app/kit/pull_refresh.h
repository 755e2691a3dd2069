#pragma once
// Pull-to-refresh for a scrolling list: pulling past its top with the
// wheel, the touchpad or a drag shows a spinner; let go past the threshold
// and the refresh runs under the spinning ring until it ends. The spinner
// lies over the list's top edge; the rows do not move.

#include <QAbstractScrollArea>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "kit/motion.h"

namespace lk {

class PullToRefresh : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kThreshold = 64;  // px pulled to arm the refresh
  static constexpr double kMaxPull = 110;
  static constexpr double kResistance = 0.5;  // share of the pointer's travel that pulls
  static constexpr double kStroke = 2.5;
  static constexpr int kSpinner = 24;
  static constexpr int kTop = 10;
  static constexpr int kDragSlop = 19;  // past the row's press slop, so the press is dropped
  static constexpr auto kWheelIdle = std::chrono::milliseconds(180);
  static constexpr auto kTurn = std::chrono::milliseconds(900);
  static constexpr int kWheelNotch = 120;
  static constexpr int kWheelStep = 60;

  // True while the list shows its first row at the top.
  using AtTop = std::function<bool()>;
  // The refresh; what it throws reaches the global error handler.
  using Refresh = std::function<QCoro::Task<>()>;

  PullToRefresh(QAbstractScrollArea* area, AtTop atTop, Refresh refresh);
  ~PullToRefresh() override;

  double pull() const { return _pull; }
  bool armed() const { return _pull >= kThreshold; }
  bool refreshing() const { return _refreshing; }
  // The pull as the pointer handlers drive it; public for keyboards and tests.
  void _pullBy(double dy);
  void _release();

 Q_SIGNALS:
  void refreshStarted();
  void refreshFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool insideArea(QObject* o) const;
  bool onWheel(QEvent* event);
  bool onMouse(QObject* watched, QEvent* event);
  void setPull(double pull);
  void place();
  QCoro::Task<> run();

  QPointer<QAbstractScrollArea> _area;
  AtTop _atTop;
  Refresh _refresh;
  double _pull = 0;
  bool _refreshing = false;
  Timer _wheelIdle;
  Animation _spin;
  // Drag tracking.
  bool _pressed = false;
  bool _dragging = false;
  double _pressY = 0;
  double _lastY = 0;
};

}  // namespace lk
