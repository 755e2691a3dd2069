#pragma once
// Modal bottom sheets: a panel that rises from the bottom of the window over
// a dimmed barrier, with a drag handle, as tall as its content up to a share
// of the window, dismissed by a tap outside, a downward drag or Escape.

#include <QVariant>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/overlay.h"

namespace lk {

class BottomSheet : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr double kMaxHeightFactor = 0.8;
  static constexpr int kMaxWidth = 640;
  static constexpr int kHandleArea = 36;
  static constexpr int kHandleWidth = 32;
  static constexpr int kHandleHeight = 4;
  // Dragged down past this share of its height, the sheet closes on release.
  static constexpr double kCloseShare = 0.5;
  static constexpr double kFlingClose = 700;  // px/s

  struct Options {
    bool dragHandle = true;
    double maxHeightFactor = kMaxHeightFactor;
    int maxWidth = kMaxWidth;
    QColor barrier = QColor::fromRgba(0x8A000000);
    bool background = true;  // false: the content paints its own
  };

  BottomSheet(QWidget* context, QWidget* content, Options options);
  QWidget* content() const { return _content; }
  // The sheet's height in the current window.
  int sheetHeight() const;
  double dragOffset() const { return _drag; }

 protected:
  void place() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _content;
  Options _sheetOptions;
  double _drag = 0;
  bool _dragging = false;
  double _pressY = 0;
  qint64 _lastMoveAt = 0;
  double _lastY = 0;
  double _velocity = 0;
};

namespace sheet {

// Opens content in a bottom sheet; answers the value it closed with, or
// nothing when it was dismissed.
QCoro::Task<std::optional<QVariant>> show(QWidget* context, QWidget* content,
                                          BottomSheet::Options options = {});
// Closes the sheet that holds view with a value.
void close(const QWidget* view, std::optional<QVariant> value = std::nullopt);

}  // namespace sheet

}  // namespace lk
