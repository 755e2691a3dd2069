/*
 * Draws the window's three buttons and keeps them in place over the app's header. titleBarLayout
 * turns a window width into rectangles, and TitleBar::place applies them and publishes the room
 * they take through host::windowControls. place() reads the window's state only when called, so it
 * has to run again after a resize or a change to or from full screen.
 */
#include "title_bar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "base/host.h"

namespace lk::shell {

namespace {

constexpr QRgb kCloseColor = 0xFFFF5F57;
constexpr QRgb kMinimiseColor = 0xFFFEBC2E;
constexpr QRgb kZoomColor = 0xFF28C840;
// QRgb is 0xAARRGGBB: 0x99 is 60% opacity, 0x33 is 20%. Read these with QColor::fromRgba, as
// QColor's QRgb constructor drops the alpha.
constexpr QRgb kGlyphColor = 0x99000000;
constexpr QRgb kRimColor = 0x33000000;

}  // namespace

TitleBarLayout titleBarLayout(int windowWidth, bool fullScreen, int buttonSize) {
  TitleBarLayout l;
  if (fullScreen) return l;
  const bool wide = windowWidth >= kSplitBreakpoint;
  l.placed = true;
  l.barHeight = wide ? kBarHeightWide : kBarHeightNarrow;
  const auto& xs = wide ? kButtonXWide : kButtonXNarrow;
  // Centres the buttons in the bar: (64 - 12) / 2 = 26 when wide, (40 - 12) / 2 = 14 when narrow.
  const int y = int((l.barHeight - buttonSize) * 0.5);
  for (size_t i = 0; i < 3; ++i)
    l.buttons[i] = QRect(xs[i], y, buttonSize, buttonSize);
  return l;
}

TitleButton::TitleButton(Kind kind, QWidget* parent) : QAbstractButton(parent), _kind(kind) {
  // Without this a click on a button would take the keyboard focus from the app's fields.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  resize(sizeHint());
  setAccessibleName(kind == Kind::close      ? QStringLiteral("Close")
                    : kind == Kind::minimise ? QStringLiteral("Minimise")
                                             : QStringLiteral("Zoom"));
}

void TitleButton::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void TitleButton::leaveEvent(QEvent*) {
  _hover = false;
  update();
}

void TitleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRgb fill = _kind == Kind::close      ? kCloseColor
                    : _kind == Kind::minimise ? kMinimiseColor
                                              : kZoomColor;
  // The inset keeps the rim's stroke inside the widget: a 12-pixel button gets an 11-pixel disc.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(kRimColor), 0.5));
  p.setBrush(QColor::fromRgba(isDown() ? QColor::fromRgba(fill).darker(115).rgba() : fill));
  p.drawEllipse(r);
  if (!_hover) return;
  p.setPen(QPen(QColor::fromRgba(kGlyphColor), 1.2, Qt::SolidLine, Qt::RoundCap));
  const QPointF c = r.center();
  const qreal d = r.width() * 0.22;
  switch (_kind) {
    case Kind::close:
      p.drawLine(c + QPointF(-d, -d), c + QPointF(d, d));
      p.drawLine(c + QPointF(-d, d), c + QPointF(d, -d));
      break;
    case Kind::minimise:
      p.drawLine(c + QPointF(-d * 1.3, 0), c + QPointF(d * 1.3, 0));
      break;
    case Kind::zoom:
      p.drawLine(c + QPointF(-d * 1.3, 0), c + QPointF(d * 1.3, 0));
      p.drawLine(c + QPointF(0, -d * 1.3), c + QPointF(0, d * 1.3));
      break;
  }
}

TitleBar::TitleBar(QWidget* window) : QWidget(window) {
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  // This order must match TitleBarLayout::buttons, because place() pairs the two by index. The bar
  // is the parent and deletes them.
  _buttons = {new TitleButton(TitleButton::Kind::close, this),
              new TitleButton(TitleButton::Kind::minimise, this),
              new TitleButton(TitleButton::Kind::zoom, this)};
  connect(_buttons[0], &QAbstractButton::clicked, window, &QWidget::close);
  connect(_buttons[1], &QAbstractButton::clicked, window, &QWidget::showMinimized);
  connect(_buttons[2], &QAbstractButton::clicked, window,
          [window] { window->isMaximized() ? window->showNormal() : window->showMaximized(); });
}

void TitleBar::place() {
  QWidget* w = window();
  const auto l = titleBarLayout(w->width(), w->isFullScreen());
  if (!l.placed) {
    hide();
    host::windowControls().set(0);
    return;
  }
  // The container spans the buttons only, so the app's header under the bar keeps its clicks.
  setGeometry(0, 0, l.controlsWidth(), l.barHeight);
  for (size_t i = 0; i < 3; ++i)
    _buttons[i]->setGeometry(l.buttons[i]);
  show();
  // Siblings created after the bar would otherwise cover it.
  raise();
  // Wide this is 68 + 12 + 28 = 108, narrow 56 + 12 + 16 = 84: the right margin repeats the left
  // one.
  host::windowControls().set(l.controlsWidth());
}

void TitleBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    // There is no handle until the native window exists; the press then moves nothing.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
  }
  QWidget::mousePressEvent(e);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* e) {
  // Goes through the zoom button's own click, so maximise and restore are decided in one place.
  if (e->button() == Qt::LeftButton) _buttons[2]->click();
}

}  // namespace lk::shell
