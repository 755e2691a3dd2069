#pragma once
// The animated wrappers that screens put around their content. Each yields
// to the animation switch of motion.h: with animations off, times are zero
// and looping animations stand still.

#include <QColor>
#include <QGraphicsEffect>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "kit/motion.h"

namespace lk {

// Draws a widget scaled about an anchor, shifted and faded. Identity draws as is.
class TransformEffect : public QGraphicsEffect {
  Q_OBJECT
 public:
  explicit TransformEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) { setEnabled(false); }
  void setScale(double sx, double sy);
  void setScale(double s) { setScale(s, s); }
  void setAnchor(QPointF fraction);
  void setOpacity(double o);
  void setShift(QPointF px);
  double scaleX() const { return _sx; }
  double scaleY() const { return _sy; }
  double opacity() const { return _opacity; }
  QPointF shift() const { return _shift; }
  bool isIdentity() const;

 protected:
  void draw(QPainter* painter) override;

 private:
  void changed();

  double _sx = 1, _sy = 1, _opacity = 1;
  QPointF _anchor{0.5, 0.5};
  QPointF _shift;
};

// The point of a rectangle's size that an alignment names, as fractions.
QPointF anchorOf(Qt::Alignment alignment);

// Shrinks its child while a pointer is down on it; the child's own input still runs.
class Pressable : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPressMs = 90;
  static constexpr int kReleaseMs = 220;

  explicit Pressable(QWidget* child, double pressedScale = 0.94, QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  bool pressed() const { return _pressed; }
  double scale() const { return _scale; }
  double pressedScale() const { return _pressedScale; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _set(bool pressed);
  void watch(QObject* o);
  void applyScale(double s);

  QPointer<QWidget> _child;
  double _pressedScale;
  bool _pressed = false;
  double _scale = 1;
  double _from = 1;
  double _to = 1;
  bool _pressing = false;
  Animation _anim;
  TransformEffect* _effect;
};

// Pops a changed child in (scale from 0 with an overshoot, fading in) while
// the old one shrinks and fades out; both centred.
class PopSwitch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSwitchMs = 220;

  explicit PopSwitch(QWidget* parent = nullptr);
  // Takes the child; a change of key or type animates, otherwise it replaces at once.
  void setChild(QWidget* child, const QString& key = {});
  // The child was changed in place to show key: nothing animates, it is laid
  // out again. False while a switch is under way (setChild is then the way).
  bool setKeyNow(const QString& key);
  QWidget* child() const { return _current; }
  QWidget* leaving() const { return _old; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutChildren();
  void onTick(double v);

  QPointer<QWidget> _current;
  QPointer<QWidget> _old;
  QString _key;
  Animation _anim;
};

// Cross-fades panes of one area, the entering one sliding in by offset.
class PaneSwitcher : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kEnterMs = 210;
  static constexpr int kLeaveMs = 90;

  explicit PaneSwitcher(double offset = 0, QWidget* parent = nullptr);
  void setOffset(double offset) { _offset = offset; }
  double offset() const { return _offset; }
  // Takes the pane; a new key animates, the same key replaces at once.
  void setPane(QWidget* pane, const QString& key, bool reverse = false);
  QWidget* pane() const { return _current; }
  QWidget* leaving() const { return _old; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutPanes();

  QPointer<QWidget> _current;
  QPointer<QWidget> _old;
  QString _key;
  double _offset;
  bool _reverse = false;
  Animation _enter;
  Animation _leave;
};

// Lets a new item grow in once: height, then opacity and scale from 0.86.
class AppearIn : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAppearMs = 240;

  AppearIn(QWidget* child, bool animate, Qt::Alignment alignment = Qt::AlignBottom | Qt::AlignHCenter,
           QWidget* parent = nullptr);
  // For one made without a child: the child, built with this as its parent
  // (so in the fonts it is shown in, and not moved again). Before the first
  // frame of its entrance.
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }
  // The entrance again from its start, as a wrapper shown now enters (a shown
  // one whose child now shows something else).
  void replay();
  bool hasController() const { return _controller != nullptr; }
  double heightFactor() const { return _height; }
  double opacity() const;
  double scale() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placed();
  void onTick(double t);
  void layoutChild();
  // Made on the child when first needed (on this view while it has none).
  TransformEffect* effect();

  QPointer<QWidget> _child;
  bool _animate;
  Qt::Alignment _alignment;
  std::unique_ptr<Animation> _controller;
  double _height = 1;
  TransformEffect* _effect = nullptr;
};

// Three dots that rise and brighten one after another.
class TypingDots : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLoopMs = 1100;

  explicit TypingDots(const QColor& color, double dotSize = 4, QWidget* parent = nullptr);
  // The lift of dot i (0..2) at controller value t, 0..1.
  static double lift(int i, double t);
  double value() const { return _c.value(); }
  bool isRunning() const { return _c.isAnimating(); }
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();

  QColor _color;
  double _size;
  Animation _c;
};

// A soft shadow behind text.
struct TextShadow {
  QColor color;
  QPointF offset;
  double blur = 0;
};

// A reaction emoji that moves in a loop of its own.
class LiveEmoji : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLoopMs = 2800;

  struct Pose {
    double shift = 0;  // in font sizes, negative is up
    double angle = 0;  // radians
    double scaleX = 1;
    double scaleY = 1;
    QPointF alignment{0.5, 0.5};  // fractions of the text's box
  };

  LiveEmoji(const QString& emoji, double fontSize, double phase = 0, QList<TextShadow> shadows = {},
            QWidget* parent = nullptr);
  static Pose pose(const QString& emoji, double t);
  bool hasController() const { return _controller != nullptr; }
  double value() const;
  QSize sizeHint() const override;
  // How often this view measured its text, and drew its picture, itself
  // rather than taking them from a view of the same (tests, benchmarks).
  int measures() const { return _measures; }
  int renders() const { return _renders; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();
  void renderLayer();
  // The text's box, measured once per font.
  QSizeF textBox() const;
  QFont emojiFont() const;

  QString _emoji;
  double _fontSize;
  double _phase;
  QList<TextShadow> _shadows;
  std::unique_ptr<Animation> _controller;
  QImage _layer;
  QPointF _layerOrigin;
  mutable std::optional<QSizeF> _box;
  mutable int _measures = 0;
  int _renders = 0;
};

// The wrapper of message bubbles. With the swipe flag off (its only use)
// the bubble shows unchanged and no gesture is recognised.
class SwipeToReply : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBackMs = 180;

  explicit SwipeToReply(QWidget* bubble, bool swipe = false, QWidget* parent = nullptr);
  QWidget* bubble() const { return _bubble; }
  bool swipe() const { return _swipe; }
  double offset() const { return _offset; }
  // Animates the offset back to 0: offset × (1 − ease-out-cubic(t)).
  void returnToRest();
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutBubble();

  QPointer<QWidget> _bubble;
  bool _swipe;
  double _offset = 0;
  double _startOffset = 0;
  Animation _back;
};

}  // namespace lk
