#pragma once
// The chat's own text size: the factor, the subtree that follows it, and the
// control that sets it with a live preview.

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QSlider;

namespace lk {

class AppState;

namespace chat_text {

inline constexpr double kMinScale = 0.85;
inline constexpr double kMaxScale = 1.8;
inline constexpr const char* kPref = "chat.textScale";

// The preference "chat.textScale" (default 1), clamped to 0.85 … 1.8.
double chatTextScale(const AppState& app);
// The text scale that applies at a view: the nearest ChatText's factor, else
// the ratio of the view's font to the application's.
double scaleOf(const QWidget* view);
// The point size that draws px logical pixels on the view's screen.
double pointsFor(double px, const QWidget* view);
// A font of px logical pixels (before scaling) as the view's text scale draws it.
QFont font(const QWidget* view, double px, int weight = 400, bool italic = false);

}  // namespace chat_text

// Multiplies the ambient text scale by the chat factor for its child.
class ChatText : public QWidget {
  Q_OBJECT
 public:
  ChatText(AppState& app, QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  // (ambient scale) × chatTextScale.
  double factor() const { return _factor; }
  // The ambient scale: the parent's font against the application's.
  double ambient() const;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _apply();

  AppState& _app;
  QWidget* _child;
  double _factor = 1;
};

// The chat text size control: preview, slider and "Reset".
class ChatTextSizeSetting : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSteps = 19;
  explicit ChatTextSizeSetting(AppState& app, QWidget* parent = nullptr);

  // The factor shown: the dragged one, else the stored one.
  double shown() const;
  std::optional<double> dragged() const { return _dragged; }
  QSlider* slider() const { return _slider; }
  QPushButton* reset() const { return _reset; }
  QLabel* percent() const { return _percent; }
  QWidget* preview() const { return _preview; }

 private:
  void _rebuild();
  void _moved(double v);
  void _set(double v);

  AppState& _app;
  std::optional<double> _dragged;
  QWidget* _preview;
  QSlider* _slider;
  QLabel* _percent;
  QPushButton* _reset;
  bool _syncing = false;
};

}  // namespace lk
