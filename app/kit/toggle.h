#pragma once
// A two-state switch: a rounded track with a round knob, the accent when on.

#include <QWidget>

namespace lk {

class ToggleSwitch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 44;
  static constexpr int kHeight = 26;
  static constexpr int kKnobInset = 3;

  explicit ToggleSwitch(bool on = false, QWidget* parent = nullptr);
  bool isOn() const { return _on; }
  // Shows the value without emitting toggled.
  void setOn(bool on);
  QSize sizeHint() const override { return {kWidth, kHeight}; }

 Q_SIGNALS:
  // The user flipped it; the new value.
  void toggled(bool on);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _flip();
  bool _on;
};

}  // namespace lk
