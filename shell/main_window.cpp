/*
 * Builds the frameless main window and does by hand what a system frame would: resizing from the
 * rim, moving by the title band and keeping the title bar in place. An application-wide event
 * filter sees presses before the child widgets do and starts a resize on the rim; presses that the
 * children leave unhandled reach mousePressEvent, which may start a move. Size, state, activation
 * and layout events all lead to placeTrafficLights.
 */
#include "main_window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "title_bar.h"

namespace lk::shell {

std::optional<QSize> parseWindowSize(const QString& value, QSize screen) {
  const QStringList pieces = value.split(QLatin1Char('x'), Qt::SkipEmptyParts);
  if (pieces.size() != 2) return std::nullopt;
  bool okW = false, okH = false;
  const double w = pieces[0].toDouble(&okW);
  const double h = pieces[1].toDouble(&okH);
  if (!okW || !okH || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  if (w < kMinimumSize.width() || h < kMinimumSize.height()) return std::nullopt;
  // Larger than the screen: as large as it allows.
  const double fitW = std::min(w, double(screen.width()));
  // On a 1600x860 screen, "2000x900" becomes 1600x860.
  const double fitH = std::min(h, double(screen.height()));
  if (fitW < kMinimumSize.width() || fitH < kMinimumSize.height()) return std::nullopt;
  return QSize(int(std::lround(fitW)), int(std::lround(fitH)));
}

QRect windowSwitchFrame(QSize size, QRect screen) {
  // QRect::bottom() is top + height - 1, hence the + 1. An 800x600 window on a 1920x1080 screen at
  // the origin lands at x 80, y 1080 - 80 - 600 = 400.
  return {screen.left() + kWindowSwitchOrigin, screen.bottom() + 1 - kWindowSwitchOrigin - size.height(),
          size.width(), size.height()};
}

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), _splitBreakpoint(kSplitBreakpoint) {
  setWindowTitle(QStringLiteral("Larkspur"));
  setAttribute(Qt::WA_DeleteOnClose, false);

  // The app's view fills the whole window, title-bar area included.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _content = new QWidget(this);
  _content->setObjectName(QStringLiteral("appView"));
  layout->addWidget(_content);

  // Kept out of the layout so that it takes no room from the content, and created after it because
  // later siblings stack on top.
  _titleBar = new TitleBar(this);

  setMinimumSize(kMinimumSize);
  resize(kContentSize);
  if (const QScreen* s = QGuiApplication::primaryScreen()) {
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, kContentSize, s->availableGeometry()));
  }

  // Installed on the application, since a press on a child would otherwise reach that child first.
  qApp->installEventFilter(this);
  Timer::singleShot(std::chrono::milliseconds(0), this, [this] { placeTrafficLights(); });
}

void MainWindow::scheduleWindowSwitch(const QString& value) {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect area = s->availableGeometry();
  const auto size = parseWindowSize(value, area.size());
  if (!size) return;
  // The frame is computed now and captured by value, so a later screen change does not alter it.
  Timer::singleShot(std::chrono::milliseconds(kWindowSwitchDelayMs), this,
                    [this, frame = windowSwitchFrame(*size, area)] {
                      setGeometry(frame);
                      placeTrafficLights();
                    });
}

void MainWindow::placeTrafficLights() {
  _titleBar->place();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeTrafficLights();
}

void MainWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange) placeTrafficLights();
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate || e->type() == QEvent::LayoutRequest) placeTrafficLights();
  return QWidget::event(e);
}

// Takes window coordinates. At width 1180, x 0 to 4 is the left edge and 1175 to 1179 the right; a
// corner yields two edges, which resizes both ways.
Qt::Edges MainWindow::edgesAt(QPoint p) const {
  Qt::Edges edges;
  if (isFullScreen() || isMaximized()) return edges;
  if (p.x() < kResizeMargin) edges |= Qt::LeftEdge;
  if (p.x() >= width() - kResizeMargin) edges |= Qt::RightEdge;
  if (p.y() < kResizeMargin) edges |= Qt::TopEdge;
  if (p.y() >= height() - kResizeMargin) edges |= Qt::BottomEdge;
  return edges;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  // Presses on the window's rim resize it, whichever child is under them.
  if (e->type() == QEvent::MouseButtonPress) {
    auto* w = qobject_cast<QWidget*>(watched);
    auto* me = static_cast<QMouseEvent*>(e);
    // The filter sees the whole application's presses, so those of other windows, and those sent
    // to objects that are not widgets, are passed on.
    if (w && w->window() == this && me->button() == Qt::LeftButton) {
      // The event's local position belongs to the watched child, so the global one is mapped back
      // to this window.
      const Qt::Edges edges = edgesAt(mapFromGlobal(me->globalPosition().toPoint()));
      // The press is swallowed only if the system resize started; otherwise the child still gets
      // it.
      if (edges && windowHandle() && windowHandle()->startSystemResize(edges)) return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

void MainWindow::mousePressEvent(QMouseEvent* e) {
  // A press nobody took in the bar's band moves the window.
  const auto l = titleBarLayout(width(), isFullScreen());
  if (e->button() == Qt::LeftButton && l.placed && e->position().y() < l.barHeight && windowHandle()) {
    windowHandle()->startSystemMove();
    return;
  }
  QWidget::mousePressEvent(e);
}

}  // namespace lk::shell
