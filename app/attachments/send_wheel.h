#pragma once
// The send-later wheel: date, hour and minute (and AM/PM in 12-hour form) in
// one-minute steps between a lower and an upper limit. Each column turns by
// the mouse wheel, by dragging and by the arrow keys.

#include <QDateTime>
#include <QWidget>

#include <optional>

namespace lk {

class SendWheel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRow = 36;
  static constexpr int kHeight = 180;
  static constexpr int kTextSize = 17;
  static constexpr int kWheelStep = 120;
  enum Column { day = 0, hour = 1, minute = 2, half = 3 };

  SendWheel(QDateTime value, QDateTime min, QDateTime max, bool twelveHour, QWidget* parent = nullptr);

  QDateTime value() const { return _value; }
  QDateTime minimum() const { return _min; }
  QDateTime maximum() const { return _max; }
  bool twelveHour() const { return _twelve; }
  int columns() const { return _twelve ? 4 : 3; }
  // Turns a column by whole steps (positive: later); the value stays within the limits.
  void turn(Column column, int steps);
  Column columnAt(const QPoint& pos) const;
  QRect columnRect(Column column) const;
  // The label of a column for a value.
  QString label(Column column, const QDateTime& at) const;

  QSize sizeHint() const override { return {420, kHeight}; }

 Q_SIGNALS:
  void valueChanged(QDateTime value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QDateTime stepped(Column column, const QDateTime& from, int steps) const;
  void set(const QDateTime& value);

  QDateTime _value;
  QDateTime _min;
  QDateTime _max;
  bool _twelve;
  Column _focus = day;
  std::optional<Column> _dragging;
  int _pressY = 0;
  int _turned = 0;
  int _wheelRest = 0;
};

}  // namespace lk
