/*
 * Drives a real application window in tests: hosts the app's root view, shows it, and sends mouse
 * and wheel input to it. Input goes to the native window handle in window coordinates, so Qt's own
 * delivery picks the receiving widget. The widget-based clicks first check that the point really
 * reaches the widget. Resizing, theme changes, new pages and screenshots all pass through
 * settle(), so the test continues once animations have ended or the wait has run out.
 */
#include "common/app_window.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QWheelEvent>
#include <QWindow>

#include "app_host.h"
#include "base/platform.h"
#include "common/shots.h"
#include "common/test_support.h"
#include "common/window_click.h"
#include "core/state.h"
#include "kit/navigator.h"
#include "kit/overlay.h"
#include "main_window.h"
#include "root/main.h"

namespace lk::test {

namespace {

// Together these bound one settle() at 80 steps of 25 ms, 2000 ms in all.
constexpr auto kSettleStep = std::chrono::milliseconds(25);
constexpr int kSettleSteps = 80;

// Climbs the parents and prepends each one, so the outermost widget comes first. A widget without
// an object name appears as its class name.
QString pathOf(const QWidget* w) {
  QStringList parts;
  for (const QWidget* p = w; p; p = p->parentWidget())
    parts.prepend(p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className())
                                            : p->objectName());
  return parts.join('/');
}

}  // namespace

QString describeWidget(const QWidget* widget) {
  if (!widget) return QStringLiteral("nothing");
  return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(widget->metaObject()->className()),
                                       pathOf(widget));
}

// The root view is waited for, since it need not exist when hostApp returns. A failed wait records
// a failure but does not stop construction, so _root can stay null and later methods check it.
AppWindow::AppWindow(AppState& app, QSize size, Advance advance) : _app(app), _advance(std::move(advance)) {
  _window = std::make_unique<shell::MainWindow>();
  shell::hostApp(*_window, &_app);
  EXPECT_TRUE(waitUntil([this] { return _window->content()->findChild<LarkspurApp*>() != nullptr; }))
      << "the root view was not hosted";
  _root = _window->content()->findChild<LarkspurApp*>();
  _window->resize(size);
  _window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(_window.get(), int(kWaitLimit.count())));
  settle();
}

AppWindow::~AppWindow() {
  _window.reset();
  processEvents();
}

QWidget* AppWindow::widget() const {
  return _window.get();
}

Navigator* AppWindow::navigator() const {
  return _root ? _root->navigator() : nullptr;
}

void AppWindow::resize(QSize size) {
  _window->resize(size);
  settle();
}

// The change goes in through the app's preferences and is read back from the root view's themes,
// so the final check covers the whole path between them.
void AppWindow::setTheme(Brightness brightness) {
  InterfaceChange change;
  change.theme = brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light;
  run(_app.setPrefs(change));
  settle();
  EXPECT_EQ(this->brightness(), brightness);
}

Brightness AppWindow::brightness() const {
  return _root ? _root->themes().current().brightness : Brightness::dark;
}

// Without a navigator this returns early and leaves the page's parent untouched. The route hands
// back this same page object rather than building a new one.
void AppWindow::showPage(QWidget* page) {
  ASSERT_NE(navigator(), nullptr);
  page->setParent(nullptr);
  detached(navigator()->push(Route{[page] { return page; }}));
  settle();
}

// Running out of steps is not reported as a failure: an animation that never ends just lets the
// test go on.
void AppWindow::settle() {
  for (int i = 0; i < kSettleSteps; ++i) {
    processEvents();
    bool busy = (navigator() && navigator()->isTransitioning()) || (_root && _root->themes().isAnimating());
    // Layers are looked up afresh each round, because processing events may open or remove some.
    for (ModalLayer* layer : _window->findChildren<ModalLayer*>())
      if (layer->isVisible() && (layer->isClosing() || layer->progress() < 1)) busy = true;
    if (!busy) break;
    // With an advance callback the test's own time moves on; without one, events are processed for
    // the step instead.
    if (_advance)
      _advance(kSettleStep);
    else
      processEvents(kSettleStep);
  }
  processEvents();
}

QPoint AppWindow::pointOf(const QWidget* widget) const {
  return pointOf(widget, widget->rect().center());
}

QPoint AppWindow::pointOf(const QWidget* widget, QPoint local) const {
  return windowPointOf(widget, local);
}

QWidget* AppWindow::hitAt(QPoint windowPoint) const {
  QWidget* hit = _window->childAt(windowPoint);
  return hit ? hit : _window.get();
}

void AppWindow::press(QPoint at, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
  QTest::mousePress(_window->windowHandle(), button, mods, at);
}

void AppWindow::move(QPoint to) {
  QTest::mouseMove(_window->windowHandle(), to);
}

void AppWindow::release(QPoint at, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
  QTest::mouseRelease(_window->windowHandle(), button, mods, at);
}

void AppWindow::click(QPoint at, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
  QTest::mouseClick(_window->windowHandle(), button, mods, at);
  processEvents();
}

// Multiplying before dividing makes the last move land exactly on the target. Over 10 pixels in 4
// steps the offsets are 3, 5, 8, 10; dividing first would round 2.5 to 3 and end at 12.
void AppWindow::drag(QPoint from, QPoint to, int steps) {
  press(from);
  for (int i = 1; i <= steps; ++i)
    move(from + (to - from) * i / steps);
  release(to);
  processEvents();
}

void AppWindow::wheel(QPoint at, QPoint angleDelta) {
  QWheelEvent e(QPointF(at), QPointF(_window->mapToGlobal(at)), QPoint(), angleDelta, Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  // As the display sends it: a wheel the widget under the pointer ignores goes on to its parents.
  QSpontaneKeyEvent::setSpontaneous(&e);
  qApp->notify(_window->windowHandle(), &e);
  processEvents();
}

bool AppWindow::checkHit(const QWidget* widget, QPoint local) const {
  return widget->isVisible() && widget->window() == _window.get() && reachable(widget, local);
}

bool AppWindow::reaches(const QWidget* widget) const {
  return reaches(widget, widget->rect().center());
}

bool AppWindow::reaches(const QWidget* widget, QPoint local) const {
  return checkHit(widget, local);
}

// An unreachable centre fails the test and returns false without sending any event, so another
// widget never gets the click by mistake.
bool AppWindow::click(const QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers mods) {
  if (!checkHit(widget, widget->rect().center())) {
    ADD_FAILURE() << "a click on " << describeWidget(widget).toStdString() << " at " << pointOf(widget).x()
                  << "," << pointOf(widget).y() << " reaches "
                  << describeWidget(hitAt(pointOf(widget))).toStdString()
                  << (widget->isVisible() ? "" : " (the widget is hidden)");
    return false;
  }
  click(pointOf(widget), button, mods);
  return true;
}

bool AppWindow::clickAt(const QWidget* widget, QPoint local, Qt::MouseButton button) {
  if (!checkHit(widget, local)) {
    const QPoint at = pointOf(widget, local);
    ADD_FAILURE() << "a click on " << describeWidget(widget).toStdString() << " at " << at.x() << ","
                  << at.y() << " reaches " << describeWidget(hitAt(at)).toStdString();
    return false;
  }
  click(pointOf(widget, local), button);
  return true;
}

void AppWindow::saveShot(const QString& dir, const QString& name) {
  settle();
  // The qualified name is needed because the member saveShot hides the free function.
  lk::test::saveShot(_window.get(), dir, name);
}

}  // namespace lk::test
