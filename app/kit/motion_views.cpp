/*
 * Provides widgets that animate their content: press scaling, swaps of children and panes, growing
 * into view, looping dots and emoji, and a bubble gliding back to rest. Fades, scales and shifts
 * of a child go through a TransformEffect that effectOf attaches, while the loops repaint
 * themselves from an Animation and the bubble is moved by its geometry. Presses, swaps and the
 * glide take their times from motionTime, so without animations they reach the end state within
 * the starting call. The loops instead follow show, hide, reparent and switch events. Emoji
 * measures and pictures live in bounded static stores shared between views.
 */
#include "kit/motion_views.h"

#include <QChildEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kit/emoji_font.h"
#include "kit/recent.h"

namespace lk {

namespace {

constexpr double kPi = std::numbers::pi;

// AppearIn: the height grows over the first 55 %, opacity and scale over 15 %..100 %.
constexpr double kGrowEnd = 0.55;
constexpr double kFadeBegin = 0.15;
constexpr double kStartScale = 0.86;
// TypingDots: gap between dots, rise and opacity range, phase step per dot.
constexpr double kDotGap = 0.6;
constexpr double kDotRise = 0.5;
constexpr double kDotDim = 0.45;
constexpr double kDotStep = 0.16;
// LiveEmoji: line height of the text; how many measured texts and drawn
// pictures are kept for the views that show the same.
constexpr double kEmojiLineHeight = 1.15;
constexpr size_t kKeptEmojiBoxes = 64;
constexpr size_t kKeptEmojiLayers = 32;

double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

// A widget without a valid hint gets the whole box; a larger one is cut down to it.
QSize boundedHint(const QWidget* w, const QSize& box) {
  if (!w) return {};
  const QSize hint = w->sizeHint().isValid() ? w->sizeHint() : box;
  return hint.boundedTo(box);
}

// A 40 wide size in a 100 wide box starts 30 in. Halving is in whole pixels.
QRect centred(const QSize& size, const QRect& box) {
  return QRect(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2,
               size.width(), size.height());
}

// Finds the effect or makes it, so callers can ask again on every tick and keep its state. The
// widget owns the effect, and setting one deletes any effect of another kind it had.
TransformEffect* effectOf(QWidget* w) {
  if (!w) return nullptr;
  if (auto* e = qobject_cast<TransformEffect*>(w->graphicsEffect())) return e;
  auto* e = new TransformEffect(w);
  w->setGraphicsEffect(e);
  return e;
}

// Whether `e` can change if a looping view should run: shown, hidden, moved, motion switched.
bool mayStartOrStop(const QEvent* e) {
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
      return true;
    // This type is registered at run time, so it cannot be a case label.
    default:
      return e->type() == motion::MotionSwitchEvent::eventType();
  }
}

}  // namespace

// TransformEffect

void TransformEffect::setScale(double sx, double sy) {
  // Skipping equal values matters, as changed repaints the whole subtree.
  if (_sx == sx && _sy == sy) return;
  _sx = sx;
  _sy = sy;
  changed();
}

// Does not go through changed: the anchor has no part in whether the effect is at rest.
void TransformEffect::setAnchor(QPointF fraction) {
  _anchor = fraction;
  update();
}

void TransformEffect::setOpacity(double o) {
  // Clamped before comparing, so 1.2 on an opaque effect counts as no change.
  o = std::clamp(o, 0.0, 1.0);
  if (_opacity == o) return;
  _opacity = o;
  changed();
}

void TransformEffect::setShift(QPointF px) {
  if (_shift == px) return;
  _shift = px;
  changed();
}

void TransformEffect::changed() {
  // At rest the widget paints as if it had no effect: nothing goes through an
  // off-screen pixmap, and views inside that read what lies under them (glass)
  // paint on the window as usual.
  setEnabled(!isIdentity());
  update();
  // A disabled effect asks for no repaint of its own: the widget's last
  // frame through the effect would stay on screen. Nor does the widget's own
  // update reach what lies over an opaque child of it (a chat's wallpaper
  // under its list): the window takes the child's area for up to date.
  if (auto* w = qobject_cast<QWidget*>(parent())) {
    w->update();
    for (QWidget* c : w->findChildren<QWidget*>())
      c->update();
  }
}

// Exact comparison is enough because finished animations land on exactly 1. The anchor is left
// out, since at scale 1 its two translations cancel out.
bool TransformEffect::isIdentity() const {
  return _sx == 1 && _sy == 1 && _opacity == 1 && _shift.isNull();
}

void TransformEffect::draw(QPainter* painter) {
  if (isIdentity()) {
    drawSource(painter);
    return;
  }
  // At zero there is nothing to see, and a negative scale is not drawn mirrored.
  if (_opacity <= 0 || _sx <= 0 || _sy <= 0) return;
  QPoint offset;
  const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
  if (pixmap.isNull()) return;
  const QRectF box = sourceBoundingRect(Qt::LogicalCoordinates);
  // The fraction (0.5, 1) in a 100 by 40 box at the origin gives (50, 40), the middle of the
  // bottom edge.
  const QPointF anchor(box.x() + box.width() * _anchor.x(), box.y() + box.height() * _anchor.y());
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  // Multiplied, so an opacity already set on the painter still counts.
  painter->setOpacity(painter->opacity() * _opacity);
  // The pixmap meets these steps in reverse: the anchor goes to the origin, the scale applies, the
  // anchor goes back and the shift comes last. The shift therefore stays in unscaled pixels.
  painter->translate(_shift);
  painter->translate(anchor);
  painter->scale(_sx, _sy);
  painter->translate(-anchor);
  painter->drawPixmap(offset, pixmap);
  painter->restore();
}

// Turns an alignment into the fraction setAnchor takes; an axis with neither edge flag is centred.
QPointF anchorOf(Qt::Alignment a) {
  const double x = a.testFlag(Qt::AlignLeft) ? 0.0 : a.testFlag(Qt::AlignRight) ? 1.0 : 0.5;
  const double y = a.testFlag(Qt::AlignTop) ? 0.0 : a.testFlag(Qt::AlignBottom) ? 1.0 : 0.5;
  return {x, y};
}

// Pressable

Pressable::Pressable(QWidget* child, double pressedScale, QWidget* parent)
    : QWidget(parent), _child(child), _pressedScale(pressedScale), _anim(std::chrono::milliseconds(0), this) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (_child) layout->addWidget(_child);
  // Without a child the effect goes on this widget itself.
  _effect = effectOf(_child ? _child.data() : this);
  connect(&_anim, &Animation::ticked, this, [this](double v) {
    // The press eases in one direction, while the release may overshoot: from 0.9 to 1, a curve
    // value of 1.05 gives 1.005.
    const double curved = _pressing ? motion::easeOut(v) : motion::easeOutBack(v);
    applyScale(lerp(_from, _to, curved));
  });
  // Comes after the child was added, so the walk reaches it and its descendants.
  watch(this);
}

// Mouse events go to the innermost widget, which may accept them, so a filter on this widget alone
// would miss presses on nested children. Installing the filter again on the same object does not
// double it.
void Pressable::watch(QObject* o) {
  o->installEventFilter(this);
  for (QObject* c : o->children()) {
    if (c->isWidgetType()) watch(c);
  }
}

bool Pressable::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
      _set(true);
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::UngrabMouse:
      _set(false);
      break;
    case QEvent::ChildAdded: {
      // The child may still be under construction here, so it is treated as a plain QObject and
      // not cast to its own class.
      QObject* added = static_cast<QChildEvent*>(event)->child();
      if (added->isWidgetType()) watch(added);
      break;
    }
    default:
      break;
  }
  // The events are observed and passed on, so buttons inside still get their clicks.
  return false;
}

void Pressable::hideEvent(QHideEvent* event) {
  // A view that goes away while pressed comes back released.
  _anim.stop();
  _pressed = false;
  // Set directly: stop leaves the scale where the animation was.
  applyScale(1);
  QWidget::hideEvent(event);
}

void Pressable::_set(bool pressed) {
  // One press can arrive through several watched widgets as it travels up the parents; just the
  // first starts an animation.
  if (pressed == _pressed || !isVisible()) return;
  _pressed = pressed;
  _pressing = pressed;
  // Starts from the scale on screen, so a release halfway through, say at 0.97, continues from
  // there without a jump.
  _from = _scale;
  _to = pressed ? _pressedScale : 1.0;
  _anim.setDuration(motionTime(this, pressed ? kPressMs : kReleaseMs));
  // With a zero duration this ticks once at 1 and so sets the final scale immediately.
  _anim.forward(0);
}

void Pressable::applyScale(double s) {
  _scale = s;
  if (_effect) _effect->setScale(s);
}

// PopSwitch

PopSwitch::PopSwitch(QWidget* parent) : QWidget(parent), _anim(std::chrono::milliseconds(0), this) {
  connect(&_anim, &Animation::ticked, this, &PopSwitch::onTick);
  connect(&_anim, &Animation::finished, this, [this] {
    // Released through the event loop, since finished can be emitted while setChild is still on
    // the stack.
    if (_old) _old->deleteLater();
    _old = nullptr;
  });
}

// Takes over the child. A different key or class animates the change; the same key and class
// replaces the old child silently. A null child lets the current one shrink away. Passing the
// current child returns early and leaves the key as it was.
void PopSwitch::setChild(QWidget* child, const QString& key) {
  if (child == _current) return;
  const bool sameKind = _current && child && key == _key &&
                        qstrcmp(_current->metaObject()->className(), child->metaObject()->className()) == 0;
  _key = key;
  if (child) {
    child->setParent(this);
    effectOf(child);
    child->show();
  }
  if (!_current || sameKind) {
    // The replaced child is destroyed at once, so callers must not use it afterwards.
    delete _current;
    _current = child;
    if (_current) effectOf(_current)->setScale(1);
    layoutChildren();
    updateGeometry();
    return;
  }
  _anim.stop();
  // stop sends no finished, so a child still leaving from an earlier switch is deleted here. No
  // more than two are held at a time.
  delete _old;
  _old = _current;
  _current = child;
  layoutChildren();
  updateGeometry();
  // The newcomer grows on top of the one that shrinks.
  if (_current) _current->raise();
  _anim.setDuration(motionTime(this, kSwitchMs));
  // The first tick comes at 0 within this call, so the new child is not painted at full size
  // first.
  _anim.forward(0);
}

// Renames the current child without a switch, so a later setChild with this key and the same class
// replaces it silently. Refused while empty or while an old child is still leaving.
bool PopSwitch::setKeyNow(const QString& key) {
  if (!_current || _old) return false;
  _key = key;
  layoutChildren();
  updateGeometry();
  return true;
}

void PopSwitch::onTick(double v) {
  if (_current) {
    auto* e = effectOf(_current);
    // The scale may pass 1 for the pop; opacity cannot, so it is clamped below.
    const double s = motion::easeOutBack(v);
    e->setScale(s);
    e->setOpacity(std::clamp(s, 0.0, 1.0));
  }
  if (_old) {
    auto* e = effectOf(_old);
    e->setScale(1 - v);
    e->setOpacity(1 - v);
  }
}

QSize PopSwitch::sizeHint() const {
  // A default QSize is invalid, at -1 by -1, so the first hint replaces it. During a switch the
  // larger extent of both children counts on each axis, and an empty switch answers 0 by 0.
  QSize s;
  for (const QWidget* w : {_current.data(), _old.data()}) {
    if (w) s = s.expandedTo(w->sizeHint());
  }
  return s.isValid() ? s : QSize(0, 0);
}

void PopSwitch::resizeEvent(QResizeEvent*) {
  layoutChildren();
}

void PopSwitch::layoutChildren() {
  for (QWidget* w : {_current.data(), _old.data()}) {
    if (w) w->setGeometry(centred(boundedHint(w, size()), rect()));
  }
}

// PaneSwitcher

PaneSwitcher::PaneSwitcher(double offset, QWidget* parent)
    : QWidget(parent),
      _offset(offset),
      _enter(std::chrono::milliseconds(0), this),
      _leave(std::chrono::milliseconds(0), this) {
  connect(&_enter, &Animation::ticked, this, [this](double v) {
    if (!_current) return;
    const double t = motion::easeOutCubic(v);
    auto* e = effectOf(_current);
    e->setOpacity(t);
    // With an offset of 24 and t at 0.25 the pane sits 18 px to the right, or 18 px to the left in
    // reverse, and reaches 0 with full opacity.
    e->setShift(QPointF((_reverse ? -_offset : _offset) * (1 - t), 0));
  });
  connect(&_leave, &Animation::ticked, this, [this](double v) {
    // The leaving pane fades in place; it gets no slide of its own.
    if (_old) effectOf(_old)->setOpacity(1 - motion::easeIn(v));
  });
  connect(&_leave, &Animation::finished, this, [this] {
    if (_old) _old->deleteLater();
    _old = nullptr;
  });
}

// Takes over the pane. The key alone decides: an equal key, or no current pane, swaps without
// animation and destroys the former pane at once. reverse is stored for animated changes, where it
// picks the side the new pane comes from.
void PaneSwitcher::setPane(QWidget* pane, const QString& key, bool reverse) {
  if (pane == _current) return;
  if (pane) {
    pane->setParent(this);
    effectOf(pane);
    pane->show();
  }
  if (!_current || key == _key) {
    delete _current;
    _current = pane;
    _key = key;
    layoutPanes();
    return;
  }
  _key = key;
  _reverse = reverse;
  _enter.stop();
  _leave.stop();
  // Both animations are stopped without finished, so a pane left from an interrupted change has to
  // go here.
  delete _old;
  _old = _current;
  _current = pane;
  // The pane may have been caught halfway through its own entrance; its shift is dropped so that
  // it fades at its proper place.
  effectOf(_old)->setShift({});
  layoutPanes();
  if (_current) _current->raise();
  _leave.setDuration(motionTime(this, kLeaveMs));
  _enter.setDuration(motionTime(this, kEnterMs));
  _leave.forward(0);
  _enter.forward(0);
}

QSize PaneSwitcher::sizeHint() const {
  // The leaving pane does not count, so the size follows the new pane from the start.
  return _current ? _current->sizeHint() : QSize(0, 0);
}

void PaneSwitcher::resizeEvent(QResizeEvent*) {
  layoutPanes();
}

// Both panes fill the widget, so they overlap during a change.
void PaneSwitcher::layoutPanes() {
  for (QWidget* w : {_current.data(), _old.data()}) {
    if (w) w->setGeometry(rect());
  }
}

// AppearIn

AppearIn::AppearIn(QWidget* child, bool animate, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), _child(child), _animate(animate), _alignment(alignment) {
  if (_child) {
    _child->setParent(this);
    effect();
  }
}

void AppearIn::setChild(QWidget* child) {
  // Accepted once, and before any effect exists: the effect is bound to the child or to this
  // widget when first made and is not moved afterwards.
  if (_child || _effect || !child) return;
  _child = child;
  if (_child->parentWidget() != this) _child->setParent(this);
  effect();
}

// Made on first need, on the child if there is one, else on this widget; the anchor is set at that
// moment.
TransformEffect* AppearIn::effect() {
  if (!_effect) {
    _effect = effectOf(_child ? _child.data() : this);
    _effect->setAnchor(anchorOf(_alignment));
  }
  return _effect;
}

double AppearIn::opacity() const {
  return _effect ? _effect->opacity() : 1.0;
}

double AppearIn::scale() const {
  return _effect ? _effect->scaleX() : 1.0;
}

// Each of these events can fulfil the last condition placed checks, so all of them lead there;
// placed itself sorts out repeats.
bool AppearIn::event(QEvent* e) {
  if (e->type() == QEvent::Show || e->type() == QEvent::ParentChange ||
      e->type() == motion::MotionSwitchEvent::eventType())
    placed();
  return QWidget::event(e);
}

void AppearIn::replay() {
  // Dropping the controller allows another run. The resting state is restored first, so the view
  // stays fully shown if placed then declines to animate.
  _controller.reset();
  _height = 1;
  if (_effect) {
    _effect->setOpacity(1);
    _effect->setScale(1);
  }
  updateGeometry();
  layoutChild();
  placed();
}

void AppearIn::placed() {
  // The controller is kept after its run and marks the appearance as played: hiding and showing
  // again does not repeat it.
  if (_controller || !_animate || !isVisible() || !motion::animationsEnabled(this)) return;
  _controller = std::make_unique<Animation>(std::chrono::milliseconds(kAppearMs));
  connect(_controller.get(), &Animation::ticked, this, &AppearIn::onTick);
  _controller->forward(0);
}

// At t 0.55 the height is complete while the fade is still under way; at 0.575 the fade's local
// time is 0.5. Scale goes from 0.86 to 1 on the same curve as the opacity.
void AppearIn::onTick(double t) {
  _height = motion::interval(t, 0, kGrowEnd, motion::easeOutCubic);
  const double late = motion::interval(t, kFadeBegin, 1.0, motion::easeOutCubic);
  effect()->setOpacity(late);
  effect()->setScale(lerp(kStartScale, 1.0, late));
  // The size hint depends on _height, so the parent layout must be told on each tick for the box
  // to grow.
  updateGeometry();
  layoutChild();
}

QSize AppearIn::sizeHint() const {
  const QSize hint = _child && _child->sizeHint().isValid() ? _child->sizeHint() : QSize(0, 0);
  // Rounded up: a hint of 40 at 0.51 is 20.4 and takes 21 px.
  return QSize(hint.width(), int(std::ceil(hint.height() * _height)));
}

void AppearIn::resizeEvent(QResizeEvent*) {
  layoutChild();
}

void AppearIn::layoutChild() {
  if (!_child) return;
  // The child keeps its full height, aligned to the bottom of the growing box.
  const int hinted = _child->sizeHint().height();
  // A child of 40 in a box of 10 is placed at y -30, so its lowest 10 px show. Once grown, or
  // without a usable hint, it fills the box.
  const int full = (_height >= 1 || hinted <= 0) ? height() : hinted;
  _child->setGeometry(0, height() - full, width(), full);
}

// TypingDots

TypingDots::TypingDots(const QColor& color, double dotSize, QWidget* parent)
    : QWidget(parent), _color(color), _size(dotSize), _c(std::chrono::milliseconds(kLoopMs), this) {
  setAttribute(Qt::WA_TranslucentBackground);
  connect(&_c, &Animation::ticked, this, [this] { update(); });
}

// Each dot trails the one before it by 0.16 of the loop. For dot 1 at t 0.1 the phase is -0.06,
// wrapped to 0.94, which gives a lift of about 0.19.
double TypingDots::lift(int i, double t) {
  double x = t - kDotStep * i;
  x -= std::floor(x);
  return std::clamp(std::sin(x * kPi), 0.0, 1.0);
}

bool TypingDots::event(QEvent* e) {
  if (mayStartOrStop(e)) follow();
  return QWidget::event(e);
}

void TypingDots::follow() {
  const bool run = isVisible() && motion::animationsEnabled(this);
  if (run && !_c.isAnimating()) {
    // Resumes from the value where it stopped, so the dots do not jump back.
    _c.repeat(_c.value());
  } else if (!run && _c.isAnimating()) {
    _c.stop();
  }
}

// Three dots and two gaps wide, and half a dot taller to leave room for the rise: a dot of 10
// needs 42 by 15.
QSize TypingDots::sizeHint() const {
  const double w = 3 * _size + 2 * kDotGap * _size;
  const double h = _size + kDotRise * _size;
  return QSize(int(std::ceil(w)), int(std::ceil(h)));
}

void TypingDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double top = (height() - sizeHint().height()) / 2.0;
  for (int i = 0; i < 3; ++i) {
    const double lifted = lift(i, _c.value());
    QColor c = _color;
    // Ranges from 45 % of the colour's own alpha at rest to all of it at the top.
    c.setAlphaF(float(_color.alphaF() * (kDotDim + (1 - kDotDim) * lifted)));
    p.setBrush(c);
    const double x = i * (_size + kDotGap * _size);
    // A fully lifted dot touches the top of the hinted area; a resting one lies half a dot lower.
    const double y = top + kDotRise * _size * (1 - lifted);
    p.drawEllipse(QRectF(x, y, _size, _size));
  }
}

// LiveEmoji

LiveEmoji::LiveEmoji(const QString& emoji, double fontSize, double phase, QList<TextShadow> shadows,
                     QWidget* parent)
    : QWidget(parent),
      _emoji(emoji_font::shapeable(emoji)),
      _fontSize(fontSize),
      _phase(phase),
      _shadows(std::move(shadows)) {
  setAttribute(Qt::WA_TranslucentBackground);
}

// Answers how the emoji stands at loop position t. paintEvent reads the angle in radians and the
// shift in font sizes, and turns and scales about the alignment point. Most motions end before the
// loop does, leaving a pause at rest.
LiveEmoji::Pose LiveEmoji::pose(const QString& e, double t) {
  const auto part = [t](double a, double b) { return std::clamp((t - a) / (b - a), 0.0, 1.0); };
  // Rises from 0 to 1 and back within its window: bump(0, 0.42) peaks at t 0.21 and is 0 outside.
  const auto bump = [&](double a, double b) { return std::sin(kPi * part(a, b)); };
  // Swings to both sides, with turns counting half waves, inside an envelope that is 0 at both
  // ends, so the motion starts and stops smoothly.
  const auto wobble = [&](double a, double b, double turns) {
    const double v = part(a, b);
    return std::sin(turns * kPi * v) * std::sin(kPi * v);
  };
  // The prefixes in UTF-16, made once: poses are computed on every frame.
  static const QString kFire = QString::fromUtf8("🔥"), kHeart = QString::fromUtf8("\u2764"),
                       kThumb = QString::fromUtf8("👍"), kJoy = QString::fromUtf8("😂"),
                       kWow = QString::fromUtf8("😮"), kCry = QString::fromUtf8("😢"),
                       kPray = QString::fromUtf8("🙏"), kClap = QString::fromUtf8("👏"),
                       kParty = QString::fromUtf8("🎉"), kOk = QString::fromUtf8("👌");
  // Matching the beginning lets variants with a skin tone or variation selector share the motion.
  const auto starts = [&e](const QString& prefix) { return e.startsWith(prefix); };
  const QPointF centre(0.5, 0.5), bottomCentre(0.5, 1.0), bottomLeft(0.0, 1.0), topCentre(0.5, 0.0);
  Pose p;
  if (starts(kFire)) {
    // Both waves make whole numbers of cycles, three and five, so the end of the loop meets its
    // start without a jump.
    const double s = std::sin(6 * kPi * t), s2 = std::sin(10 * kPi * t + 1);
    p = {0, 0.05 * s, 1 - 0.05 * s2, 1 + 0.09 * s2 + 0.04 * s, bottomCentre};
  } else if (starts(kHeart)) {
    // Two beats: up to 1.2 at t 0.075 and 1.13 at 0.275, then rest from 0.36 on.
    const double c = 1 + 0.2 * bump(0, 0.15) + 0.13 * bump(0.19, 0.36);
    p = {0, 0, c, c, centre};
  } else if (starts(kThumb)) {
    const double b = bump(0, 0.42);
    p = {-0.14 * b, -0.24 * b, 1 + 0.1 * b, 1 + 0.1 * b, bottomLeft};
  } else if (starts(kJoy)) {
    const double w = wobble(0, 0.6, 8);
    p = {-0.08 * std::abs(w), 0.17 * w, 1, 1, centre};
  } else if (starts(kWow)) {
    const double b = bump(0, 0.5);
    p = {-0.05 * b, 0, 1 + 0.18 * b, 1 + 0.22 * b, centre};
  } else if (starts(kCry)) {
    const double b = bump(0.1, 0.9);
    p = {0.07 * b, 0.09 * std::sin(2 * kPi * t), 1, 1, topCentre};
  } else if (starts(kPray)) {
    const double b = bump(0, 0.5);
    p = {-0.1 * b, 0, 1 + 0.08 * b, 1 + 0.08 * b, centre};
  } else if (starts(kClap)) {
    const double w = std::abs(wobble(0, 0.55, 6));
    p = {0, 0, 1 - 0.17 * w, 1 + 0.08 * w, centre};
  } else if (starts(kParty)) {
    const double b = bump(0, 0.38), w = wobble(0.38, 0.70, 4);
    p = {0, -0.3 * b + 0.08 * w, 1 + 0.22 * b, 1 + 0.22 * b, bottomLeft};
  } else if (starts(kOk)) {
    p = {0, 0.2 * wobble(0, 0.6, 4), 1, 1, centre};
  } else {
    const double b = bump(0, 0.4);
    p = {-0.12 * b, 0, 1 + 0.08 * b, 1 + 0.08 * b, centre};
  }
  return p;
}

double LiveEmoji::value() const {
  if (_controller) return _controller->value();
  // Without a running loop this is the phase's fractional part, so 1.3 reads as 0.3.
  return _phase - std::floor(_phase);
}

bool LiveEmoji::event(QEvent* e) {
  if (mayStartOrStop(e)) follow();
  if (e->type() == QEvent::FontChange) {
    // The emoji font falls back to the widget's family: measured and drawn anew.
    _box.reset();
    _layer = QImage();
    updateGeometry();
    update();
  }
  return QWidget::event(e);
}

void LiveEmoji::follow() {
  const bool run = isVisible() && motion::animationsEnabled(this);
  // The controller exists just while the loop runs. Starting at the phase again keeps views with
  // different phases out of step after a pause.
  if (run && !_controller) {
    _controller = std::make_unique<Animation>(std::chrono::milliseconds(kLoopMs));
    connect(_controller.get(), &Animation::ticked, this, [this] { update(); });
    _controller->repeat(_phase);
  } else if (!run && _controller) {
    // Released at once: nothing ticks while animations are off.
    _controller.reset();
    update();
  }
}

QFont LiveEmoji::emojiFont() const {
  // Colour emoji first; the widget's own font for anything it lacks.
  QFont f = emoji_font::colourFont(font());
  // Pixel sizes are whole and must be above zero, so tiny font sizes are raised to 1.
  f.setPixelSize(std::max(1, int(std::lround(_fontSize))));
  return f;
}

namespace {

// What a text's measure depends on: the text, its size and all of its font,
// the fallback families included.
QString emojiTextKey(const QString& emoji, const QFont& font, double size) {
  // Control characters separate the parts, so neighbouring texts cannot run together into the same
  // key; 17 digits keep different doubles apart.
  return emoji + QChar(0x1F) + font.families().join(QChar(0x1E)) + QChar(0x1F) + font.toString() + QChar(0x1F) +
         QString::number(size, 'g', 17);
}

struct EmojiLayer {
  QImage image;
  QPointF origin;
};

// Created on first use and shared by all views; the capacity bounds what long sessions keep.
Recent<QString, QSizeF, kKeptEmojiBoxes>& keptEmojiBoxes() {
  static Recent<QString, QSizeF, kKeptEmojiBoxes> kept;
  return kept;
}

Recent<QString, EmojiLayer, kKeptEmojiLayers>& keptEmojiLayers() {
  static Recent<QString, EmojiLayer, kKeptEmojiLayers> kept;
  return kept;
}

}  // namespace

// Measured on first need and then held in _box until the font changes. _measures counts real
// measurements, not shared ones.
QSizeF LiveEmoji::textBox() const {
  if (!_box) {
    // Views of the same text in the same font share the measure.
    const QFont f = emojiFont();
    const QString key = emojiTextKey(_emoji, f, _fontSize);
    if (const QSizeF* kept = keptEmojiBoxes().find(key)) {
      _box = *kept;
    } else {
      const QFontMetricsF m(f);
      // The height comes from the font size, not from the font's metrics: 40 gives 46 whichever
      // font supplies the glyph.
      _box = keptEmojiBoxes().put(key, QSizeF(m.horizontalAdvance(_emoji), _fontSize * kEmojiLineHeight));
      ++_measures;
    }
  }
  return *_box;
}

QSize LiveEmoji::sizeHint() const {
  const QSizeF box = textBox();
  return QSize(int(std::ceil(box.width())), int(std::ceil(box.height())));
}

void LiveEmoji::renderLayer() {
  // The text and its shadows drawn once into a layer; frames only transform
  // it. Views of the same text, font, size, shadows and scale share it.
  const qreal dpr = devicePixelRatioF();
  // Everything that alters the pixels must be in this key, or views would show each other's
  // pictures. Pose and phase are absent because they are applied when painting.
  QString key = emojiTextKey(_emoji, emojiFont(), _fontSize) + QChar(0x1F) + QString::number(dpr, 'g', 17);
  for (const TextShadow& s : _shadows) {
    key += QChar(0x1F) + QString::number(s.color.rgba(), 16) + QLatin1Char(',') +
           QString::number(s.offset.x(), 'g', 17) + QLatin1Char(',') + QString::number(s.offset.y(), 'g', 17) +
           QLatin1Char(',') + QString::number(s.blur, 'g', 17);
  }
  if (const EmojiLayer* kept = keptEmojiLayers().find(key)) {
    _layer = kept->image;
    _layerOrigin = kept->origin;
    return;
  }
  ++_renders;
  const QSizeF box = textBox();
  double margin = 0;
  for (const TextShadow& s : _shadows)
    margin = std::max(margin, s.blur * 2 + std::max(std::abs(s.offset.x()), std::abs(s.offset.y())));
  // Allocated in device pixels: a 40 by 46 box with margin 10 at ratio 2 makes 120 by 132.
  QImage img((QSizeF(box.width() + 2 * margin, box.height() + 2 * margin) * dpr).toSize(),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  const QFont f = emojiFont();
  const QRectF textRect(margin, margin, box.width(), box.height());
  for (const TextShadow& s : _shadows) {
    QImage shadow(img.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(dpr);
    shadow.fill(Qt::transparent);
    {
      // The inner block ends this painter before the pixels are rewritten directly below.
      QPainter sp(&shadow);
      sp.setFont(f);
      sp.drawText(textRect.translated(s.offset), Qt::AlignCenter, _emoji);
      // Keeps the drawn text's alpha but takes the colour from the fill, which turns a colour
      // emoji into a plain silhouette.
      sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
      sp.fillRect(shadow.rect(), s.color);
    }
    // Three box blurs approximate a Gaussian of the given radius.
    const int radius = std::max(0, int(std::lround(s.blur * dpr / 2)));
    for (int pass = 0; pass < 3 && radius > 0; ++pass) {
      // Columns first, then rows: two passes along lines give the same box blur as a square window
      // with far fewer reads.
      for (int horizontal = 0; horizontal < 2; ++horizontal) {
        // Reads come from a copy, since averaging in place would feed already blurred pixels into
        // their neighbours.
        const QImage src = shadow.copy();
        const int w = src.width(), h = src.height();
        for (int y = 0; y < h; ++y) {
          auto* out = reinterpret_cast<QRgb*>(shadow.scanLine(y));
          for (int x = 0; x < w; ++x) {
            int sum[4] = {0, 0, 0, 0}, n = 0;
            for (int k = -radius; k <= radius; ++k) {
              const int sx = horizontal ? x + k : x, sy = horizontal ? y : y + k;
              // Pixels beyond the edge are left out of the average. n is at least 1, because k 0
              // is the pixel itself.
              if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
              const QRgb v = reinterpret_cast<const QRgb*>(src.constScanLine(sy))[sx];
              sum[0] += qRed(v), sum[1] += qGreen(v), sum[2] += qBlue(v), sum[3] += qAlpha(v), ++n;
            }
            // Averaging channel by channel is right because the format is premultiplied:
            // transparent pixels add no colour.
            out[x] = qRgba(sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n);
          }
        }
      }
    }
    // Shadows are laid down in list order, and the text comes after them so that it stays on top.
    QPainter ip(&img);
    ip.drawImage(QPointF(0, 0), shadow);
  }
  {
    QPainter ip(&img);
    ip.setFont(f);
    ip.drawText(textRect, Qt::AlignCenter, _emoji);
  }
  _layer = img;
  // Points back by the margin, so the text, not the picture's corner, lands on the box.
  _layerOrigin = QPointF(-margin, -margin);
  keptEmojiLayers().put(key, {_layer, _layerOrigin});
}

void LiveEmoji::paintEvent(QPaintEvent*) {
  // The ratio changes when the window moves to another screen; the layer is then drawn anew to
  // stay sharp.
  if (_layer.isNull() || !qFuzzyCompare(_layer.devicePixelRatio(), devicePixelRatioF())) renderLayer();
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSizeF box = textBox();
  const QPointF origin((width() - box.width()) / 2, (height() - box.height()) / 2);
  // While animations are off a default pose is used, so the phase does not tilt a still emoji.
  const Pose pose = _controller ? LiveEmoji::pose(_emoji, _controller->value()) : Pose{};
  const QPointF anchor(origin.x() + box.width() * pose.alignment.x(),
                       origin.y() + box.height() * pose.alignment.y());
  // The shift precedes rotation and scale, so it stays vertical and in plain font sizes: -0.1 at
  // size 40 moves up by 4.
  p.translate(0, pose.shift * _fontSize);
  p.translate(anchor);
  // QPainter turns in degrees: 0.17 radians is about 9.7.
  p.rotate(pose.angle * 180 / kPi);
  p.scale(pose.scaleX, pose.scaleY);
  p.translate(-anchor);
  p.drawImage(origin + _layerOrigin, _layer);
}

// SwipeToReply

SwipeToReply::SwipeToReply(QWidget* bubble, bool swipe, QWidget* parent)
    : QWidget(parent), _bubble(bubble), _swipe(swipe), _back(std::chrono::milliseconds(kBackMs), this) {
  if (_bubble) _bubble->setParent(this);
  connect(&_back, &Animation::ticked, this, [this](double t) {
    // From an offset of 80, a curve value of 0.75 leaves 20; at 1 the offset is exactly 0.
    _offset = _startOffset * (1 - motion::easeOutCubic(t));
    layoutBubble();
  });
}

void SwipeToReply::returnToRest() {
  // A bubble already at rest starts no animation.
  if (_offset == 0) return;
  // Kept apart because each tick overwrites _offset; scaling that value itself would compound the
  // easing.
  _startOffset = _offset;
  _back.setDuration(motionTime(this, kBackMs));
  _back.forward(0);
}

QSize SwipeToReply::sizeHint() const {
  return _bubble ? _bubble->sizeHint() : QSize(0, 0);
}

void SwipeToReply::resizeEvent(QResizeEvent*) {
  layoutBubble();
}

void SwipeToReply::layoutBubble() {
  // The bubble keeps the widget's full size and moves sideways by whole pixels, so a part of it
  // can slide out of the widget and be clipped.
  if (_bubble) _bubble->setGeometry(rect().translated(int(std::lround(_offset)), 0));
}

}  // namespace lk
