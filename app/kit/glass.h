#pragma once
// Frosted glass for the app's floating controls: `Glass` panels (and their
// capsule form) blur what lies beneath them, `ScrollEdge` fades content out
// under the floating tab bar, and `WindowCorner` keeps a header clear of
// the window's own title-bar buttons. With high contrast on, the blur and
// the translucency go.
//
// The backdrop is what the window paints below the view: the ancestors'
// own backgrounds and the siblings under it at every level. It is rendered
// and blurred once, kept, and rendered again only after something below it
// (in its area plus the blur's reach, within its ancestors' rects) has
// painted; what paints over the view leaves it alone.

#include <QColor>
#include <QImage>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kit/motion.h"

class QPainterPath;

namespace lk {

namespace glass {

inline constexpr double kBlurSigma = 22;
inline constexpr double kEdgeSigma = 12;
// How far a scroll may move a list under a glass panel, and under a blurred
// edge, before the kept blur is blurred again.
inline constexpr double kPanelDrift = 6;
inline constexpr double kEdgeDrift = 12;
inline constexpr QRgb kTintDark = 0xA6'262629;
inline constexpr QRgb kTintLight = 0xC7'F6F7FA;
inline constexpr QRgb kOpaqueDark = 0xFF'2C2C2E;
inline constexpr QRgb kOpaqueLight = 0xFF'FFFFFF;
inline constexpr double kRimWidth = 0.6;

// Whether the platform's high-contrast setting holds for the views below
// scope; the root view sets it from the desktop's appearance.
bool highContrast(const QWidget* context);
void setHighContrast(QWidget* scope, bool on);

// The event a view receives when the high-contrast switch above it changes.
class ContrastEvent : public QEvent {
 public:
  static QEvent::Type eventType();
  ContrastEvent() : QEvent(eventType()) {}
};

}  // namespace glass

// Corner radii, clockwise from the top left.
struct Radii {
  double topLeft = 0, topRight = 0, bottomRight = 0, bottomLeft = 0;
  Radii() = default;
  Radii(double all) : topLeft(all), topRight(all), bottomRight(all), bottomLeft(all) {}  // NOLINT
  Radii(double tl, double tr, double br, double bl)
      : topLeft(tl), topRight(tr), bottomRight(br), bottomLeft(bl) {}
  bool uniform() const { return topLeft == topRight && topRight == bottomRight && bottomRight == bottomLeft; }
  bool operator==(const Radii&) const = default;
  QPainterPath path(const QRectF& box) const;
};

// A view that knows what lies beneath it, blurred. The view is not opaque,
// so the window paints what lies below it first, every frame it repaints;
// the view takes those pixels from the painter's device, keeps them, and
// blurs them again only when they changed. Where the device cannot be read
// it renders what lies below itself.
class Backdrop : public QWidget {
  Q_OBJECT
 public:
  ~Backdrop() override;

  // Renders what the window paints under rect (this view's coordinates):
  // the ancestors' own backgrounds and the siblings below at every level.
  QImage renderBelow(const QRect& rect) const;
  // How often the blur was computed (tests, benchmarks).
  int captures() const { return _captures; }
  // True while some backdrop renders what lies beneath it.
  static bool capturing();
  // How often, in this process, composing built a nearest-pixel table and
  // weights; views alike share them (tests, benchmarks).
  struct Builds {
    int tables = 0;
    int weights = 0;
  };
  static Builds builds();
  // The content below moved by dy (logical px, down positive) in a scroll.
  // With a drift limit set, the kept blur is drawn moved with it instead of
  // blurred again while such moves since the last blur add up to at most the
  // limit; still for kSettle, it is blurred anew.
  void contentMoved(double dy) { _moved += dy; }
  // What lies below changed in place, whatever moved with it: the next paint blurs it anew.
  void contentChanged() { _changedBelow = true; }
  // 0 (the default) blurs anew on every change below.
  void setDriftLimit(double px);
  // How far the blur drawn lags what lies below now (logical px; tests).
  double drift() const { return _kept.drift; }
  static constexpr auto kSettle = std::chrono::milliseconds(120);

 protected:
  Backdrop(double sigma, QWidget* parent);
  bool blurOn() const;
  virtual void contrastChanged() {}
  // Takes what lies beneath the painted region and blurs it when it changed;
  // call first thing in paintEvent. False with high contrast or no window.
  bool take(QPainter& p, const QRegion& region);
  // Draws the blurred backdrop over the view's rect.
  void drawBlurred(QPainter& p) const;
  // What drawBlurred draws: while the key stays the same it draws the same
  // pixels, so a picture composed from it may be drawn again as it is.
  struct BlurKey {
    qint64 image = 0;
    QRectF source;
    bool operator==(const BlurKey&) const = default;
  };
  BlurKey blurKey() const;
  // layer (the view's rect at its device pixel ratio) becomes the blurred
  // backdrop cut to mask's alpha with over on top; mask and over hold
  // layer's pixels. The same as drawing the blur, then mask with
  // DestinationIn, then over, in one pass.
  void composeBlurred(QImage& layer, const QImage& mask, const QImage& over);
  // The same with the blur drawn as drawBlurred draws it, each pixel from
  // the nearest blurred one.
  void composeDrawn(QImage& layer, const QImage& mask, const QImage& over);
  // The area (window coordinates) whose changes reach the blur.
  QRect watchedArea() const;
  // The view's rect and the blur's reach around it, cut to its ancestors' rects
  // (this view's coordinates).
  QRect reach() const;
  bool event(QEvent* event) override;

 private:
  friend class BackdropWatcher;
  struct State {
    QImage plain;      // device pixels of the view's rect and the blur's reach
    QImage blurred;    // plain blurred (fewer pixels)
    double ratio = 1;  // blurred pixels per plain pixel
    QRect plainRect;   // where plain lies on the device
    QRect viewRect;    // where the view lies on the device
    // A grab read in place keeps no plain, only its shrunk copy before the
    // blur: the same shrunk pixels blur the same.
    QImage shrunk;
    QImage::Format format = QImage::Format_Invalid;
    const void* device = nullptr;
    QSize deviceSize;
    double drift = 0;           // logical px the content below moved since it was blurred
    double mean = -1;           // plain's mean level when it was blurred
    QRect blurPlain, blurView;  // plainRect and viewRect when it was blurred
  };
  // Where the view and its blur's reach lie in its window, kept while no view moves.
  struct Place {
    QWidget* window = nullptr;
    QRect view;
    QRect watched;
  };
  const Place& place() const;
  // The part of the view the window shows: its rect cut by its own mask and its ancestors'.
  QRegion shownArea() const;
  bool takeFrom(const QImage& image, const QTransform& t, const QRegion& region, const QRegion& around,
                bool keep, State& s);
  // A grab of all of the view: reads the pixels in place and blurs them
  // when a row changed.
  void takeGrab(const QImage& image, const QTransform& t, State& s);
  // Takes the kept blur for s when s holds the same pixels (or below does).
  bool reuse(State& s) const;
  bool reuse(State& s, const QImage& below) const;
  void seed(const QTransform& t, State& s);
  // The blurred pixels that composing or drawing s reads, once shrunk by factor.
  QRect drawn(const State& s, double scale, int factor) const;
  // Whether s may keep its blur, drawn moved by the content's move since.
  bool drifts(State& s, double moved);
  void soften(State& s);
  void soften(State& s, QImage& src);
  // Finds the blurred pixel for each column and row of layer, shared by views alike.
  void findNearest(const QImage& layer, const QImage& src, const QRectF& source);
  void buildNearest(const QImage& layer, const QImage& src, const QRectF& source);

  double _sigma;
  State _kept;     // from the window's own backing store, kept between frames
  State _oneShot;  // from any other device (a grab), kept to compare the next grab with
  const State* _shown = nullptr;
  bool _dirty = true;
  QRegion _reachPainted;  // window coordinates: painted in the blur's reach since the last take
  QImage _shrunk;         // a grab shrunk, before it is known to have changed
  QImage _weights;        // how much of the blur shows through each pixel of a composed layer
  std::pair<qint64, qint64> _weightsFrom;  // the mask and the picture over it they were made of
  // The blurred pixel composeDrawn takes for each column and each row of a
  // layer, and the sizes and source they were found for.
  std::vector<int> _nearColumns, _nearRows;
  QSize _nearBlurred, _nearLayer;
  QRectF _nearSource;
  int _captures = 0;
  double _driftLimit = 0;
  double _moved = 0;  // logical px the content below moved since the last take
  bool _changedBelow = false;
  Timer* _settle = nullptr;
  mutable bool _contrast = false;
  mutable quint64 _contrastFrom = 0;
  mutable Place _place;
  mutable quint64 _placeFrom = 0;
};

class GlassShadow;

struct GlassOptions {
  Radii radius;
  std::optional<QMargins> padding;
  std::optional<int> width;
  std::optional<int> height;
  bool shadow = true;
};

struct CapsuleOptions {
  std::optional<QMargins> padding;
  bool shadow = true;
  std::optional<int> width;
};

class Glass : public Backdrop {
  Q_OBJECT
 public:
  static constexpr double kShadowDy = 8;
  static constexpr double kShadowBlur = 24;
  static constexpr double kHighlightEnd = 0.45;

  using Options = GlassOptions;
  using CapsuleOptions = lk::CapsuleOptions;

  Glass(QWidget* child, Options options, QWidget* parent = nullptr);
  ~Glass() override;
  // Round-ended: the given height, every corner radius height / 2.
  static Glass* capsule(QWidget* child, double height, CapsuleOptions options = {},
                        QWidget* parent = nullptr);

  // The fill and rim colours of the theme around context.
  static QColor tint(const QWidget* context);
  static QColor rim(const QWidget* context);
  // The top highlight's colour at the top edge, or nothing with high contrast.
  static std::optional<QColor> highlight(const QWidget* context);
  static QColor shadowColor(const QWidget* context);

  QWidget* child() const { return _child; }
  const Radii& radius() const { return _options.radius; }
  bool hasShadow() const { return _options.shadow; }
  // Whether the panel blurs its backdrop (false with high contrast).
  bool blurs() const { return blurOn(); }
  GlassShadow* shadowView() const { return _shadow; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void contrastChanged() override;

 private:
  void attachShadow();
  void applyContrast();
  void paintChrome();

  QWidget* _child;
  Options _options;
  // What the chrome and the mask are drawn for.
  struct Look {
    QSize size;
    double dpr = 0;
    QRgb fill = 0;
    QRgb rim = 0;
    Radii radius;
    bool blur = false;
    bool operator==(const Look&) const = default;
  };
  Look _look;
  QImage _chrome;
  QImage _mask;
  // The blur cut to the outline with the chrome over it, and what it was made from.
  QImage _layer;
  BlurKey _layerBlur;
  Look _layerLook;
  QPointer<GlassShadow> _shadow;
};

// The soft shadow of a glass panel, painted as the panel's lower sibling so
// it may spread beyond the panel's box; hidden while the parent leaves it no
// room around the panel.
class GlassShadow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMargin = 48;
  explicit GlassShadow(Glass* glass);
  void follow();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<Glass> _glass;
};

class ScrollEdge : public Backdrop {
  Q_OBJECT
 public:
  static constexpr double kMaskFull = 0.6;
  static constexpr double kMidStop = 0.55;
  static constexpr double kMidOpacity = 0.9;

  ScrollEdge(int height, QColor color, QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void contrastChanged() override;

 private:
  QColor _color;
  // The blur's fade-out and the colour's, drawn once per size and colour;
  // the blur cut by the one with the other over it, and what it was made from.
  QImage _mask;
  QImage _over;
  QRgb _overColor = 0;
  QImage _layer;
  BlurKey _layerBlur;
};

class PageRoute;

// Wraps a header and pads it on the left by the width of the window's
// title-bar buttons while the header starts at the window's left edge.
class WindowCorner : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kSlide = std::chrono::milliseconds(180);

  explicit WindowCorner(QWidget* child, QWidget* parent = nullptr);
  // The left inset that keeps a view's keys clear of the window's own buttons:
  // their width while the view starts at the window's left edge, else 0.
  static int insetFor(const QWidget* view);
  // Whether the view starts at the window's left edge, under the window's own buttons.
  static bool atCorner(const QWidget* view);
  QWidget* child() const { return _child; }
  bool atCorner() const { return _atCorner; }
  // The left padding shown now.
  double padding() const { return _padding; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void scheduleMeasure();
  void _measure();
  void _settled();
  void follow();
  void retarget();
  void layoutChild();

  QWidget* _child;
  bool _atCorner = false;
  bool _measureQueued = false;
  double _padding = 0;
  double _from = 0;
  double _to = 0;
  Animation _slide;
  QPointer<PageRoute> _route;
  QMetaObject::Connection _routeConnection;
};

}  // namespace lk
