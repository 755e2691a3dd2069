#pragma once
// App's entry: the start-up sequence, the global handler of uncaught errors,
// and the root view LarkspurApp, which chooses the screen for the present
// state of AppState, lays the call overlays over it, follows the app's
// lifecycle and routes incoming links.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/lifecycle.h"
#include "kit/appearance.h"

class QLabel;

namespace lk {

class AppState;
class CallOverlay;
class GroupCallOverlay;
class KeyboardAwayWhile;
class Navigator;
class ThemeController;
class Timer;

// App's entry: installs the process-wide handlers and hosts the root view in
// window, on `state` when given (its maker loads it and keeps it alive), else
// on a new AppState that loads itself.
int appMain(QWidget* window, AppState* state = nullptr);

// The floating notices of the global error handler.
class ErrorNotices : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kErrorNotice{3000};
  static constexpr int kMargin = 24;
  static constexpr int kMinWidth = 200;
  static constexpr int kMaxWidth = 360;

  explicit ErrorNotices(QWidget* parent = nullptr);
  // Replaces the notice showing with this one, closed after `duration`.
  void show(const QString& text, std::chrono::milliseconds duration);
  void hideNotice();
  // The text showing, or empty.
  QString current() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void _place();
  QLabel* _label;
  Timer* _timer;
};

// The root view. Its screen is chosen anew whenever AppState notifies.
class LarkspurApp : public QWidget {
  Q_OBJECT
 public:
  enum class Screen { progress, welcome, lock, home };
  // What _onLink did with a link.
  enum class LinkRoute { ignored, beacon, signIn, invite, parked };

  explicit LarkspurApp(AppState& app, QWidget* parent = nullptr);
  ~LarkspurApp() override;

  AppState& app() const { return _app; }
  Screen shown() const { return _shown; }
  QWidget* screen() const { return _screen; }
  // The navigator: its root page is the screen; the context for dialogs and
  // pages that have none of their own.
  Navigator* navigator() const;
  ErrorNotices* notices() const { return _notices; }

  // A change of the app's lifecycle.
  void onLifecycle(AppLifecycle state);
  // The desktop's light or dark choice and its reduced-motion setting.
  void setAppearance(const AppearanceSettings& settings);
  ThemeController& themes() const { return *_theme; }
  LinkRoute _onLink(const QString& link);
  QCoro::Task<> _warnIfSilent();
  void _orient();

  // View state.
  std::optional<qint64> pausedAt;
  bool oriented = false;
  bool warnedThisRun = false;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void _choose();
  // Theme, locale, animations and text scale, from the state and the desktop.
  void _applyDisplay();
  bool _lockPending() const;

  AppState& _app;
  KeyboardAwayWhile* _away;
  Navigator* _navigator;
  GroupCallOverlay* _groupOverlay;
  CallOverlay* _callOverlay;
  ErrorNotices* _notices;
  ThemeController* _theme;
  QPointer<QWidget> _screen;
  Screen _shown = Screen::progress;
  QString _homeKey;
  double _fontBase = 0;
  double _fontScale = 0;
  // Accent and wallpaper of the themes set; a new controller holds those of the first ones.
  std::pair<int, int> _themeSource{0, 0};
  std::optional<bool> _animations;
  bool _reducedMotion = false;
};

namespace main {

// The global error handler: true when it handled the error (an ApiException);
// other errors keep the default treatment.
bool handleUncaught(std::exception_ptr error);
// Makes it the handler of what escapes detached tasks; what it leaves is logged.
void installErrorHandler();
// Hosts the root view on app in host, filling it, with the lifecycle, the
// desktop's appearance and incoming links wired to it.
LarkspurApp* hostRoot(QWidget* host, AppState& app);
// Installs the pages rooms open of later rooms (shared/routes.h).
void installRoutes();
// How long the start waits for the window's first frame before it goes on without it.
inline constexpr std::chrono::milliseconds kFirstFrameWait{1500};
// Runs step once: on the event-loop turn after window's first paint (so that
// frame is painted and flushed first), or after kFirstFrameWait on the process
// clock when no paint comes by then (a window never shown). Nothing once
// context is gone.
void afterFirstFrame(QWidget* window, QObject* context, std::function<void()> step);
// The root view shown now, if any.
LarkspurApp* root();
// The navigator's context, or null when none is shown.
QWidget* navigatorContext();
// The notice area of the error handler, or null.
ErrorNotices* messenger();

}  // namespace main

}  // namespace lk
