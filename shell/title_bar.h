#pragma once
// The window's own title bar: close, minimise and zoom drawn by us, placed
// inside the app's header, with drag-to-move on the bar.

#include <QAbstractButton>
#include <QWidget>

#include <array>

namespace lk::shell {

inline constexpr int kSplitBreakpoint = 720;
inline constexpr int kBarHeightWide = 64;
inline constexpr int kBarHeightNarrow = 40;
inline constexpr std::array<int, 3> kButtonXWide{28, 48, 68};
inline constexpr std::array<int, 3> kButtonXNarrow{16, 36, 56};
inline constexpr int kButtonSize = 12;

struct TitleBarLayout {
  bool placed = false;  // false in full screen: nothing is moved
  int barHeight = 0;
  std::array<QRect, 3> buttons{};  // close, minimise, zoom, in bar coordinates
  // Width the buttons take from the left edge, for views that leave room for them.
  int controlsWidth() const { return placed ? buttons[2].right() + 1 + buttons[0].left() : 0; }
};

TitleBarLayout titleBarLayout(int windowWidth, bool fullScreen, int buttonSize = kButtonSize);

class TitleButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Kind { close, minimise, zoom };
  TitleButton(Kind kind, QWidget* parent);
  QSize sizeHint() const override { return {kButtonSize, kButtonSize}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  Kind _kind;
  bool _hover = false;
};

class TitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* window);
  // Lays the bar and its buttons out for the window's current state.
  void place();
  TitleButton* button(int i) const { return _buttons[size_t(i)]; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  std::array<TitleButton*, 3> _buttons{};
};

}  // namespace lk::shell
