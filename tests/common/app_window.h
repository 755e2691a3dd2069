#pragma once
// The window tree of the running app around a screen under test: the
// shell's main window with its title bar, its content, and the root view
// hosted there by App's entry on a state the test signed in. Input goes to
// the window at a point and reaches whatever the window's hit-testing finds.

#include <QPoint>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "kit/theme.h"

class QWidget;

namespace lk {
class AppState;
class LarkspurApp;
class Navigator;
namespace shell {
class MainWindow;
}
}  // namespace lk

namespace lk::test {

inline constexpr QSize kWideWindow{1180, 780};
// The narrowest window is below the split breakpoint: one column.
inline constexpr QSize kNarrowWindow{420, 780};

// A case of a table run in each theme and window size it names.
struct WindowLook {
  const char* what;
  Brightness brightness;
  QSize size;
};

class AppWindow {
 public:
  // Moves the app clock (the theme change and page transitions run on it);
  // empty when the test runs on the real clock.
  using Advance = std::function<void(std::chrono::milliseconds)>;

  explicit AppWindow(AppState& app, QSize size = kWideWindow, Advance advance = {});
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  shell::MainWindow* window() const { return _window.get(); }
  // The same window as a plain widget, for callers without the shell's headers.
  QWidget* widget() const;
  LarkspurApp* root() const { return _root; }
  Navigator* navigator() const;
  void resize(QSize size);

  // The theme the user picks in the settings (the app's theme preference),
  // with its change run to the end.
  void setTheme(Brightness brightness);
  Brightness brightness() const;

  // Shows page as the top page of the root's navigator, as the app's pages
  // are shown; the window owns it from then on. Returns page.
  template <typename W>
  W* show(W* page) {
    showPage(page);
    return page;
  }
  void showPage(QWidget* page);
  // Lets pending layout, paint and transitions finish.
  void settle();

  // Where widget's centre (or a point of it) lies in the window.
  QPoint pointOf(const QWidget* widget) const;
  QPoint pointOf(const QWidget* widget, QPoint local) const;
  // What the window's hit-testing finds at a window point.
  QWidget* hitAt(QPoint windowPoint) const;

  // Input at a window point, as a user's arrives.
  void press(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {});
  void move(QPoint to);
  void release(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {});
  void click(QPoint at, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {});
  void drag(QPoint from, QPoint to, int steps = 8);
  void wheel(QPoint at, QPoint angleDelta);

  // Clicks the window at widget's centre (or at local in widget); fails the
  // test, naming both, when hit-testing finds another widget there, and then
  // does not click. Returns whether it clicked.
  bool click(const QWidget* widget, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = {});
  bool clickAt(const QWidget* widget, QPoint local, Qt::MouseButton button = Qt::LeftButton);
  // Whether a click at widget's centre would reach it.
  bool reaches(const QWidget* widget) const;
  bool reaches(const QWidget* widget, QPoint local) const;

  // Saves what the window shows through the readability check.
  void saveShot(const QString& dir, const QString& name);

 private:
  bool checkHit(const QWidget* widget, QPoint local) const;

  AppState& _app;
  Advance _advance;
  std::unique_ptr<shell::MainWindow> _window;
  LarkspurApp* _root = nullptr;
};

// The class and object path of a widget, for failure messages.
QString describeWidget(const QWidget* widget);

}  // namespace lk::test
