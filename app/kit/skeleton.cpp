/*
 * Draws grey placeholder shapes with a band of light passing over them while content loads.
 * ChatRowsSkeleton and MessagesSkeleton each fill a BonePane with Bone widgets, whose geometry is
 * set again at every resize, and wrap the pane in a Shimmer. Inside a Shimmer the bones paint
 * nothing: they only supply rectangles and radii, and the Shimmer fills them all with one moving
 * gradient. Its animation follows the motion setting and stands still where animations are off.
 */
#include "kit/skeleton.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "kit/theme.h"

namespace lk {

namespace {

bool insideShimmer(const QWidget* w) {
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (qobject_cast<const Shimmer*>(p)) return true;
  }
  return false;
}

// Lays its bones out by a placement function at every resize.
class BonePane : public QWidget {
 public:
  using Place = std::function<void(BonePane*, const QSize&)>;
  BonePane(Place place, QSize hint) : _place(std::move(place)), _hint(hint) {}
  QSize sizeHint() const override { return _hint; }
  // The placement functions find bones by index, so the order of filling matters and the list must
  // be complete before the first resize. The widgets belong to the pane as its children, not to
  // this list.
  std::vector<Bone*> bones;

 protected:
  void resizeEvent(QResizeEvent*) override { _place(this, size()); }

 private:
  Place _place;
  QSize _hint;
};

}  // namespace

// Without a width only the height is fixed, and whoever places the bone decides how wide it gets.
Bone::Bone(std::optional<int> width, int height, double radius, QWidget* parent)
    : QWidget(parent), _width(width), _height(height), _radius(radius) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (width) setFixedWidth(*width);
  setFixedHeight(height);
}

QSize Bone::sizeHint() const {
  return {_width.value_or(0), _height};
}

void Bone::paintEvent(QPaintEvent*) {
  // Children are painted over their parent, so a white bone here would hide the gradient the
  // Shimmer has drawn beneath it.
  if (insideShimmer(this)) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), _radius, _radius);
  p.fillPath(path, Qt::white);
}

// The alphas come to 18 and 33 for dark, 15 and 5 for light, so the passing band is stronger than
// the base on dark and fainter on light.
Shimmer::Colors Shimmer::colors(bool dark) {
  if (dark)
    return {QColor(255, 255, 255, int(std::lround(0.07 * 255))),
            QColor(255, 255, 255, int(std::lround(0.13 * 255)))};
  return {QColor(0, 0, 0, int(std::lround(0.06 * 255))), QColor(0, 0, 0, int(std::lround(0.02 * 255)))};
}

// Moves a band of half the width from left to right. t = 0 gives 0, 0, 0, t = 0.5 gives 0.25, 0.5,
// 0.75, and t = 1 gives 1, 1, 1. At both ends the band is out of view, so the loop restarts
// without a visible jump.
std::array<double, 3> Shimmer::stops(double t) {
  const double v = 2 * t - 0.5;
  return {std::clamp(v - 0.25, 0.0, 1.0), std::clamp(v, 0.0, 1.0), std::clamp(v + 0.25, 0.0, 1.0)};
}

Shimmer::Shimmer(QWidget* child, QWidget* parent) : QWidget(parent), _child(child), _c(kPeriod, this) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (child) child->setParent(this);
  connect(&_c, &Animation::ticked, this, [this] { update(); });
  follow();
}

QSize Shimmer::sizeHint() const {
  return _child ? _child->sizeHint() : QSize();
}

void Shimmer::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
}

bool Shimmer::event(QEvent* e) {
  // A new parent can change whether animations are enabled for this widget, so it is asked again
  // just as after the switch itself.
  if (e->type() == motion::MotionSwitchEvent::eventType() || e->type() == QEvent::ParentChange) follow();
  return QWidget::event(e);
}

void Shimmer::follow() {
  if (!motion::animationsEnabled(this)) {
    _c.stop();  // stands where it is
  } else if (!_c.isRepeating()) {
    _c.repeat(_c.value());
  }
}

void Shimmer::paintEvent(QPaintEvent*) {
  const Colors c = colors(ChatTheme::of(this).dark());
  const auto s = stops(_c.value());
  // The gradient spans the whole Shimmer, not each shape, so the band crosses all bones as one.
  QLinearGradient g(0, 0, width(), 0);
  g.setStops({{s[0], c.base}, {s[1], c.highlight}, {s[2], c.base}});
  struct Shape {
    QRect rect;
    double radius;
    bool done = false;
  };
  std::vector<Shape> shapes;
  for (Bone* bone : findChildren<Bone*>()) {
    if (!bone->isVisibleTo(this)) continue;
    shapes.push_back({QRect(bone->mapTo(this, QPoint(0, 0)), bone->size()), bone->radius()});
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The gradient runs across, so a shape that repeats at one x (the avatar and the time
  // of every placeholder row) looks the same at every height: where device pixels line
  // up with ours, it is filled once into a stamp and the stamp copied.
  const QTransform device = p.deviceTransform();
  const qreal scale = device.m11();
  // Rotation, uneven or fractional scaling and fractional offsets rule stamps out. A scale of 2 at
  // offset 10 passes; at 1.5 every shape goes to rest and is filled directly.
  const bool stamps = device.type() <= QTransform::TxScale && scale == device.m22() && scale >= 1 &&
                      scale == std::floor(scale) && device.dx() == std::floor(device.dx()) &&
                      device.dy() == std::floor(device.dy());
  // Points into shapes, which must not grow or shrink from here on.
  std::vector<const Shape*> rest;
  for (size_t i = 0; i < shapes.size(); ++i) {
    Shape& shape = shapes[i];
    if (shape.done) continue;
    std::vector<QPoint> at;
    // Only later shapes need a look: an earlier match would already have marked this one done.
    for (size_t j = i + 1; stamps && j < shapes.size(); ++j) {
      Shape& other = shapes[j];
      if (!other.done && other.rect.x() == shape.rect.x() && other.rect.size() == shape.rect.size() &&
          other.radius == shape.radius) {
        other.done = true;
        at.push_back(other.rect.topLeft());
      }
    }
    if (at.empty()) {
      rest.push_back(&shape);
      continue;
    }
    // The image is sized in device pixels, so a 40 x 40 shape at scale 2 gets 80 x 80.
    QImage stamp(shape.rect.size() * int(scale), QImage::Format_ARGB32_Premultiplied);
    stamp.setDevicePixelRatio(scale);
    stamp.fill(Qt::transparent);
    {
      // The inner block ends this painter before the stamp is drawn from.
      QPainter q(&stamp);
      q.setRenderHint(QPainter::Antialiasing);
      // Keeps the gradient in the Shimmer's coordinates, so the stamp shows the same part of the
      // band as the shape's place on screen.
      q.translate(-shape.rect.topLeft());
      QPainterPath path;
      path.addRoundedRect(QRectF(shape.rect), shape.radius, shape.radius);
      q.fillPath(path, g);
    }
    p.drawImage(shape.rect.topLeft(), stamp);
    for (const QPoint& point : at) p.drawImage(point, stamp);
  }
  // Shapes apart from each other (no pixel shared, edges included) come out the same
  // filled one by one as in one path, and a small fill is drawn here at once where a
  // large one is split across threads and waited for.
  bool apart = true;
  for (size_t i = 0; apart && i < rest.size(); ++i) {
    // One extra pixel on each side makes shapes that merely touch count as overlapping, since
    // their antialiased edges could share pixels.
    const QRect grown = rest[i]->rect.adjusted(-1, -1, 1, 1);
    for (size_t j = i + 1; apart && j < rest.size(); ++j)
      apart = !grown.intersects(rest[j]->rect);
  }
  QPainterPath together;
  for (const Shape* shape : rest) {
    QPainterPath path;
    path.addRoundedRect(QRectF(shape->rect), shape->radius, shape->radius);
    if (apart) {
      p.fillPath(path, g);
    } else {
      // Filled one by one, the translucent colours would add up wherever shapes overlap, so these
      // are gathered for a single fill.
      together.addPath(path);
    }
  }
  if (!together.isEmpty()) p.fillPath(together, g);
}

ChatRowsSkeleton::ChatRowsSkeleton(int rows, QWidget* parent) : QWidget(parent), _rows(rows) {
  auto* pane = new BonePane(
      [](BonePane* pane, const QSize& size) {
        const auto& b = pane->bones;
        // Four bones make a row, in the order avatar, name, time, preview; the loop that creates
        // them has to keep to it. An incomplete last group is skipped.
        for (size_t i = 0; i * 4 + 3 < b.size(); ++i) {
          const int row = int(i);
          const int top = row * kRowHeight + kInsetV;
          b[i * 4]->setGeometry(kInsetH, top, kAvatar, kAvatar);
          const int x = kInsetH + kAvatar + kGap;
          const int column = std::max(0, size.width() - kInsetH - x);
          // Name, gap and preview are centred as one block against the avatar.
          const int textTop = top + (kAvatar - (kNameHeight + kLineGap + kPreviewHeight)) / 2;
          b[i * 4 + 1]->setGeometry(x, textTop, std::min(nameWidth(row), column), kNameHeight);
          b[i * 4 + 2]->setGeometry(x + column - kTimeWidth, textTop + (kNameHeight - kTimeHeight) / 2,
                                    kTimeWidth, kTimeHeight);
          b[i * 4 + 3]->setGeometry(x, textTop + kNameHeight + kLineGap,
                                    int(std::lround(previewFraction(row) * column)), kPreviewHeight);
        }
      },
      QSize(360, rows * kRowHeight));
  for (int i = 0; i < rows; ++i) {
    pane->bones.push_back(new Bone(kAvatar, kAvatar, kAvatar / 2.0, pane));
    pane->bones.push_back(new Bone(nameWidth(i), kNameHeight, kRadius, pane));
    pane->bones.push_back(new Bone(kTimeWidth, kTimeHeight, kRadius, pane));
    pane->bones.push_back(new Bone(std::nullopt, kPreviewHeight, kRadius, pane));
  }
  for (Bone* bone : pane->bones) {
    // The Bone constructor fixed their sizes, which would limit setGeometry; lifting the bounds
    // lets names and previews shrink in a narrow column.
    bone->setMinimumSize(0, 0);
    bone->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  _shimmer = new Shimmer(pane, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_shimmer);
  // The Shimmer keeps its preferred height at the top, and the spare room below stays empty.
  layout->addStretch(1);
}

// Varies from 90 to 159 but is the same for a given row every time: 90, 127, 94, 131 for the first
// four.
int ChatRowsSkeleton::nameWidth(int row) {
  return 90 + (37 * row) % 70;
}

// Stays between 0.55 and 0.90 of the column: 0.55, 0.68, 0.81, then 0.59 after the remainder
// wraps.
double ChatRowsSkeleton::previewFraction(int row) {
  return 0.55 + std::fmod(0.13 * row, 0.35);
}

QSize ChatRowsSkeleton::sizeHint() const {
  return {360, _rows * kRowHeight};
}

MessagesSkeleton::MessagesSkeleton(QWidget* parent) : QWidget(parent) {
  auto* pane = new BonePane(
      [](BonePane* pane, const QSize& size) {
        int y = size.height();
        // Stacks from the bottom up, the last entry lowest. The gap is taken off below and above
        // each bubble, so neighbours lie two gaps apart. Bubbles that don't fit get a negative y
        // and are clipped at the top.
        for (int i = int(kBubbles.size()) - 1; i >= 0; --i) {
          const auto& shape = kBubbles[size_t(i)];
          y -= kGap + shape.height;
          const int w = bubbleWidth(i, size.width());
          pane->bones[size_t(i)]->setGeometry(shape.mine ? size.width() - w : 0, y, w, shape.height);
          y -= kGap;
        }
      },
      QSize(400, 0));
  for (const auto& shape : kBubbles) {
    auto* bone = new Bone(std::nullopt, shape.height, kRadius, pane);
    bone->setMinimumSize(0, 0);
    bone->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    pane->bones.push_back(bone);
  }
  _shimmer = new Shimmer(pane, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // With no stretch below, the Shimmer fills the full height and the bubbles rest on the bottom
  // edge.
  layout->addWidget(_shimmer);
}

int MessagesSkeleton::bubbleWidth(int bubble, int areaWidth) {
  const double w = areaWidth * kBubbles[size_t(bubble)].factor;
  // The minimum holds even when the area is narrower, in which case the bubble reaches past its
  // edge.
  return std::clamp(int(std::lround(w)), kMinWidth, kMaxWidth);
}

}  // namespace lk
