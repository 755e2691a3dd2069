#pragma once
// The composer's microphone button: a tap records, a right click or a long
// press switches between voice and round video.

#include <QWidget>

#include <functional>

#include "base/clock.h"
#include "kit/kept_picture.h"

namespace lk {

class MicButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 44;
  static constexpr qint64 kLongPressMs = 300;

  MicButton(bool roundMode, std::function<void()> onTap, std::function<void()> onToggle,
            QWidget* parent = nullptr);
  bool roundMode() const { return _round; }
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool _round;
  bool _pressed = false;
  KeptPicture<DiscLook> _disc;
  std::function<void()> _onTap;
  std::function<void()> _onToggle;
  Timer _hold;
};

}  // namespace lk
