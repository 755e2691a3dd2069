#pragma once
// A date picked on three wheels: day, month and year, in that order. Each
// column turns by the mouse wheel, by dragging, and by the arrow keys (left
// and right choose the column); the chosen row sits in the middle band.

#include <QColor>
#include <QDate>
#include <QWidget>

#include <array>
#include <optional>

namespace lk {

class DateWheel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRow = 36;
  static constexpr int kHeight = 148;
  static constexpr int kTextSize = 17;
  static constexpr int kWheelStep = 120;  // one notch of a mouse wheel
  enum Column { day = 0, month = 1, year = 2 };

  explicit DateWheel(QWidget* parent = nullptr);

  QDate date() const { return _date; }
  // Kept within the range.
  void setDate(const QDate& date);
  void setRange(const QDate& min, const QDate& max);
  QDate minimum() const { return _min; }
  QDate maximum() const { return _max; }
  // The panel behind the wheels.
  void setPanel(const QColor& color, double radius);

  // The column that the arrow keys turn.
  Column focusColumn() const { return _focus; }
  // Turns one column by whole rows (positive: later values).
  void turn(Column column, int rows);
  // The column under a point of the widget.
  Column columnAt(const QPoint& pos) const;
  QRect columnRect(Column column) const;

  QSize sizeHint() const override { return {300, kHeight}; }

 Q_SIGNALS:
  void dateChanged(QDate date);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // The value list of a column and the index of the date's value in it.
  int count(Column column) const;
  int first(Column column) const;
  int valueOf(Column column) const;
  QString label(Column column, int value) const;
  void apply(int dayValue, int monthValue, int yearValue);

  QDate _date{2000, 1, 1};
  QDate _min{1900, 1, 1};
  QDate _max{2100, 12, 31};
  QColor _panel;
  double _radius = 16;
  Column _focus = day;
  // Dragging: the column held, the press height and the rows already turned.
  std::optional<Column> _dragging;
  int _pressY = 0;
  int _turned = 0;
  double _offset = 0;  // the held column's sub-row shift while dragging, in pixels
  int _wheelRest = 0;
};

}  // namespace lk
