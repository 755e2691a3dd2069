#pragma once
// The one main window: frameless, with the app's view running under our own
// title bar, edges that resize, and the LK_WINDOW size switch.

#include <QSize>
#include <QWidget>

#include <optional>

namespace lk::shell {

class TitleBar;

inline constexpr QSize kMinimumSize{420, 560};
inline constexpr QSize kContentSize{1180, 780};
inline constexpr int kResizeMargin = 5;
inline constexpr int kWindowSwitchDelayMs = 800;
inline constexpr int kWindowSwitchOrigin = 80;

// Reads "WxH" (split at lower-case "x", empty pieces dropped). Only two finite
// numbers of at least the minimum give a size, cut to the screen where larger
// (nothing when the screen is below the minimum).
std::optional<QSize> parseWindowSize(const QString& value, QSize screen);

// Where the switch puts a window of this size: 80 px from the screen's left and bottom.
QRect windowSwitchFrame(QSize size, QRect screen);

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

  // The view App's entry hosts the root view in.
  QWidget* content() const { return _content; }
  TitleBar* titleBar() const { return _titleBar; }
  double splitBreakpoint() const { return _splitBreakpoint; }

  // Applies LK_WINDOW (read once) 0.8 s from now.
  void scheduleWindowSwitch(const QString& value);
  // Lays the title bar out again.
  void placeTrafficLights();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  Qt::Edges edgesAt(QPoint local) const;

  double _splitBreakpoint;
  QWidget* _content;
  TitleBar* _titleBar;
};

}  // namespace lk::shell
