#pragma once
// Loading placeholders: grey shapes in the layout of the coming content,
// with a soft highlight sweeping across them every 1400 ms.

#include <QColor>
#include <QWidget>

#include <array>
#include <chrono>
#include <optional>

#include "kit/motion.h"

namespace lk {

// One placeholder block. Alone it is a white rounded box; inside a Shimmer
// it is only the shape that the shimmer paints.
class Bone : public QWidget {
  Q_OBJECT
 public:
  Bone(std::optional<int> width, int height, double radius, QWidget* parent = nullptr);
  double radius() const { return _radius; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<int> _width;
  int _height;
  double _radius;
};

class Shimmer : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kPeriod = std::chrono::milliseconds(1400);

  struct Colors {
    QColor base;
    QColor highlight;
  };
  static Colors colors(bool dark);
  // The gradient stops (base, highlight, base) at animation value t.
  static std::array<double, 3> stops(double t);

  explicit Shimmer(QWidget* child, QWidget* parent = nullptr);
  double value() const { return _c.value(); }
  bool isRunning() const { return _c.isAnimating(); }
  QWidget* child() const { return _child; }
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void follow();
  QWidget* _child;
  Animation _c;
};

// Placeholder rows of the chat list.
class ChatRowsSkeleton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatar = 54;
  static constexpr int kGap = 12;
  static constexpr int kInsetH = 16;
  static constexpr int kInsetV = 9;
  static constexpr int kNameHeight = 14;
  static constexpr int kTimeWidth = 34;
  static constexpr int kTimeHeight = 11;
  static constexpr int kLineGap = 10;
  static constexpr int kPreviewHeight = 12;
  static constexpr int kRadius = 6;
  static constexpr int kRowHeight = kAvatar + 2 * kInsetV;

  explicit ChatRowsSkeleton(int rows, QWidget* parent = nullptr);
  static int nameWidth(int row);
  static double previewFraction(int row);
  int rows() const { return _rows; }
  Shimmer* shimmer() const { return _shimmer; }
  QSize sizeHint() const override;

 private:
  int _rows;
  Shimmer* _shimmer;
};

// Placeholder bubbles of a conversation, stacked at the bottom.
class MessagesSkeleton : public QWidget {
  Q_OBJECT
 public:
  struct BubbleShape {
    bool mine;
    double factor;
    int height;
  };
  static constexpr std::array<BubbleShape, 7> kBubbles = {{
      {false, 0.52, 38},
      {false, 0.38, 38},
      {true, 0.46, 38},
      {false, 0.64, 58},
      {true, 0.32, 38},
      {true, 0.58, 58},
      {false, 0.42, 38},
  }};
  static constexpr int kMinWidth = 80;
  static constexpr int kMaxWidth = 420;
  static constexpr int kRadius = 18;
  static constexpr int kGap = 3;

  explicit MessagesSkeleton(QWidget* parent = nullptr);
  // The width of bubble (0-based) in an area of that width.
  static int bubbleWidth(int bubble, int areaWidth);
  Shimmer* shimmer() const { return _shimmer; }

 private:
  Shimmer* _shimmer;
};

}  // namespace lk
