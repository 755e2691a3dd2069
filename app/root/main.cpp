/*
 * Starts the app's shell and runs its root view. appMain installs the process-wide handlers and
 * then start, which waits for the languages, makes an AppState unless one was given, and has
 * hostRoot build a LarkspurApp and connect lifecycle, appearance and links to it. State changes
 * lead to _choose, which swaps the navigator's root page between progress, welcome, lock and home.
 * The live view is shared through rootView, from which navigatorContext and messenger answer null
 * when there is none. A state made here holds its connections until the first frame is out.
 */
#include "root/main.h"

#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

#include <qcoro/qcorosignal.h>

#include "accounts/join.h"
#include "base/app_settings.h"
#include "base/clock.h"
#include "base/i18n.h"
#include "base/links.h"
#include "base/pins.h"
#include "base/platform.h"
#include "calls/calls.h"
#include "calls/group_call_overlay.h"
#include "calls/group_calls.h"
#include "communities/link_device.h"
#include "communities/lock.h"
#include "core/api.h"
#include "core/notify.h"
#include "core/state.h"
#include "home/home.h"
#include "kit/glass.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "radio/beacons_page.h"
#include "radio/watch_link.h"
#include "settings/chat_info.h"
#include "settings/settings.h"
#include "shared/routes.h"
#include "stickers/tgs_view.h"

namespace lk {

namespace {

// Compared in whole seconds: 60,999 ms away does not lock, 61,000 ms does.
constexpr qint64 kLockAfterSeconds = 60;  // more than this away locks
// What decides the screen shown (loading, the account, the lock and its
// passcode) and the display (theme, colours, language, scale).
constexpr Changes kShownBy = Change::Loaded | Change::Accounts | Change::Lock | Change::Prefs;
constexpr double kMinTextScale = 0.85;
constexpr double kMaxTextScale = 1.6;
// This desktop has no text-size setting of its own beyond the fonts.
constexpr double kPlatformTextScale = 1.0;
constexpr int kSpinnerSize = 36;
constexpr int kSpinnerPen = 3;
constexpr int kSpinnerTurnMs = 1000;
constexpr int kNoticeBottom = 48;
constexpr int kNoticePadding = 12;
const QColor kNoticeBack = QColor::fromRgba(0xEE2A2B31);
const QColor kNoticeText = QColor::fromRgba(0xFFF4F4F7);
const QString kSettingsUrl = QString::fromLatin1(app_settings::kUrl);

// The QPointer turns null when the view is destroyed, so callers get null rather than a dangling
// view.
QPointer<LarkspurApp>& rootView() {
  static QPointer<LarkspurApp> root;
  return root;
}

// An empty page with a circular progress indicator in its centre.
class ProgressPage : public QWidget {
 public:
  explicit ProgressPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("progressPage"));
    _turn.setStartValue(0.0);
    _turn.setEndValue(360.0);
    _turn.setDuration(kSpinnerTurnMs);
    _turn.setLoopCount(-1);
    connect(&_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
    _turn.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), kSpinnerPen);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QRectF box(width() / 2.0 - kSpinnerSize / 2.0, height() / 2.0 - kSpinnerSize / 2.0, kSpinnerSize,
                     kSpinnerSize);
    // Qt arcs are in sixteenths of a degree and grow counter-clockwise, so the minus sign turns
    // the arc clockwise: 90 degrees gives -1440.
    const int start = int(-_turn.currentValue().toDouble() * 16);
    p.drawArc(box, start, 270 * 16);
  }

 private:
  QVariantAnimation _turn;
};

QCoro::Task<bool> askTurnOn(QWidget* context) {
  // Guarded because the box belongs to the window and can be deleted with it while the coroutine
  // waits.
  QPointer<QMessageBox> box = new QMessageBox(context->window());
  box->setWindowTitle(i18n::tr(QStringLiteral("Notifications are off")));
  box->setText(i18n::tr(QStringLiteral("Notifications are off")));
  box->setInformativeText(i18n::tr(QStringLiteral(
      "Notifications are turned off for Larkspur in this phone's settings. Messages arrive without a banner "
      "and without a sound.")));
  box->addButton(i18n::tr(QStringLiteral("Not now")), QMessageBox::RejectRole);
  QPushButton* turnOn = box->addButton(i18n::tr(QStringLiteral("Turn on")), QMessageBox::AcceptRole);
  // Returns at once instead of running a nested event loop; the answer comes through finished.
  box->open();
  co_await qCoro(box.data(), &QMessageBox::finished);
  if (!box) co_return false;
  // Compared before the box is released, as it owns the button. Closing the box without pressing
  // "Turn on" counts as no.
  const bool yes = box->clickedButton() == turnOn;
  box->deleteLater();
  co_return yes;
}

// Watches a window for its first paint, then runs the step on the next turn.
class FirstFrame : public QObject {
 public:
  FirstFrame(QWidget* window, QObject* context, std::function<void()> step)
      : QObject(context), _window(window), _step(std::move(step)) {
    window->installEventFilter(this);
    // Fallback for a window that does not paint in time: the step then runs without a frame.
    Timer::singleShot(main::kFirstFrameWait, this, [this] { _go(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == _window && e->type() == QEvent::Paint) {
      _window->removeEventFilter(this);
      // Queued: the paint and the flush of the whole frame end first.
      QMetaObject::invokeMethod(this, [this] { _go(); }, Qt::QueuedConnection);
    }
    // The event is only watched, so the window still handles its own paint.
    return false;
  }

 private:
  void _go() {
    // The timer and the queued call can both get here; whichever comes second finds the step gone.
    if (!_step) return;
    if (_window) _window->removeEventFilter(this);
    // The step is taken out before it runs, so a nested event loop inside it can neither start it
    // twice nor destroy it with this object.
    const auto step = std::exchange(_step, nullptr);
    deleteLater();
    step();
  }

  QPointer<QWidget> _window;
  std::function<void()> _step;
};

QCoro::Task<> start(QPointer<QWidget> host, QPointer<AppState> given) {
  // Noted before the first wait: afterwards a null pointer could also mean that the given state
  // was deleted meanwhile, in which case the start is dropped.
  const bool own = given.isNull();
  co_await i18n::initLanguages();
  if (!host || (!own && !given)) co_return;
  AppState* app = given.data();
  if (own) {
    app = new AppState();
    // The window paints its first frame with what is stored; the server comes after.
    app->holdConnections();
    WatchLink::attach(*app);
  }
  main::hostRoot(host, *app);
  // The views hold the state by reference: as the host's child taken after the
  // root view, it is deleted after them.
  if (own) app->setParent(host);
  // Loading begins once the root view is listening, so the view can follow it. A state passed in
  // is neither loaded nor released here; that stays with its owner.
  if (own) {
    detached(app->load());
    // The state is the context, so the step is dropped if the state is deleted before the first
    // frame.
    main::afterFirstFrame(host->window(), app, [app] { app->releaseConnections(); });
  }
}

}  // namespace

LarkspurApp* main::hostRoot(QWidget* host, AppState& state) {
  AppState* app = &state;
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new LarkspurApp(*app, host);
  layout->addWidget(root);
  root->show();
  auto* watcher = new LifecycleWatcher(root, root);
  QObject::connect(watcher, &LifecycleWatcher::changed, root,
                   [root](AppLifecycle s) { root->onLifecycle(s); });
  // The system bus is connected once the first frame is out: the frame needs none of it.
  main::afterFirstFrame(host->window(), watcher, [watcher] {
    if (!watcher->watchSleep()) qInfo().noquote() << "lifecycle: no system bus; sleep is not noticed";
  });
  auto* look = new Appearance(root);
  // Connected before watch and refresh, so the first settings they report are not missed.
  QObject::connect(look, &Appearance::changed, root, [root, look] { root->setAppearance(look->settings()); });
  look->watch();
  detached(look->refresh());
  QObject::connect(&links::stream(), &links::LinkStream::link, root,
                   [root](const QString& l) { root->_onLink(l); });
  QObject::connect(&links::stream(), &links::LinkStream::raiseRequested, root, [root] {
    QWidget* w = root->window();
    // Raising alone does not bring back a minimized window.
    if (w->isMinimized()) w->showNormal();
    w->raise();
    w->activateWindow();
  });
  // Links of this start's own arguments come after the subscription, while loading.
  Timer::singleShot(std::chrono::milliseconds(0), root, [] { links::stream().flushPending(); });
  return root;
}

// Returns 0 as soon as start first waits, so the result says nothing about how the start went. The
// handlers and routes are installed before it because the first page may already need them. A null
// state makes start create one.
int appMain(QWidget* window, AppState* state) {
  main::installErrorHandler();
  main::installRoutes();
  PinningOverrides::install();
  tgs_view::registerStickerView();
  window->window()->setWindowTitle(QStringLiteral("Larkspur"));
  detached(start(window, state));
  return 0;
}

namespace main {

// Answers whether the error is dealt with; false leaves the logging to the caller. Codes 0 and 401
// count as dealt with but show no notice.
bool handleUncaught(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    if (e.code() == 0 || e.code() == 401) return true;
    // With no root view there is nowhere to show the notice, and the error still counts as
    // handled.
    if (ErrorNotices* area = messenger()) area->show(e.toString(), ErrorNotices::kErrorNotice);
    return true;
  } catch (...) {
    return false;  // not a notice: the default handler logs it
  }
}

void installErrorHandler() {
  setUncaughtHandler([](std::exception_ptr error) {
    if (!handleUncaught(error)) qWarning().noquote() << "uncaught: " << describeException(error);
  });
}

void installRoutes() {
  routes::install({
      .chatInfo = [](AppState& app, qint64 chatId) -> QWidget* { return new ChatInfoScreen(app, chatId); },
      .settingsPage = [](AppState& app, SettingsPage page) -> QWidget* {
        return new SettingsDetail(app, page, true);
      },
  });
}

// Runs the step at most once. The helper belongs to context, so deleting context first cancels the
// step; otherwise the helper deletes itself.
void afterFirstFrame(QWidget* window, QObject* context, std::function<void()> step) {
  new FirstFrame(window, context, std::move(step));
}

LarkspurApp* root() {
  return rootView().data();
}

QWidget* navigatorContext() {
  LarkspurApp* r = root();
  return r ? r->navigator() : nullptr;
}

ErrorNotices* messenger() {
  LarkspurApp* r = root();
  return r ? r->notices() : nullptr;
}

}  // namespace main

// --- Notices ---------------------------------------------------------------

ErrorNotices::ErrorNotices(QWidget* parent)
    : QWidget(parent), _label(new QLabel(this)), _timer(new Timer(this)) {
  setObjectName(QStringLiteral("notices"));
  // This layer spans the whole root view and would otherwise take the clicks meant for the pages
  // below it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  _label->setObjectName(QStringLiteral("notice"));
  _label->setWordWrap(true);
  _label->setAlignment(Qt::AlignCenter);
  _label->setMargin(kNoticePadding);
  _label->hide();
  _timer->setSingleShot(true);
  connect(_timer, &Timer::timeout, this, [this] { hideNotice(); });
}

void ErrorNotices::show(const QString& text, std::chrono::milliseconds duration) {
  // A new notice replaces the one showing, with its own full duration.
  hideNotice();
  // Styled when the first notice shows: most runs show none.
  if (_label->styleSheet().isEmpty())
    _label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px; }")
                              .arg(kNoticeBack.name(QColor::HexArgb), kNoticeText.name(QColor::HexArgb)));
  // Above the window's bottom bars, as the toasts stand, following them.
  if (NoticeArea* area = NoticeArea::of(this))
    connect(area, &NoticeArea::floorsChanged, this, &ErrorNotices::_place, Qt::UniqueConnection);
  // Set before placing, because the label's height depends on how this text wraps.
  _label->setText(text);
  _place();
  _label->show();
  _label->raise();
  _timer->start(duration);
}

void ErrorNotices::hideNotice() {
  // Without this, the timeout of an earlier notice could cut a later one short.
  _timer->stop();
  _label->hide();
  _label->clear();
}

QString ErrorNotices::current() const {
  // Asks isHidden rather than isVisible, so a notice still counts while the window itself is not
  // on screen.
  return _label->isHidden() ? QString() : _label->text();
}

void ErrorNotices::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A notice is placed as it shows.
  if (!_label->isHidden()) _place();
}

void ErrorNotices::_place() {
  const int w = std::clamp(width() - kMargin, kMinWidth, kMaxWidth);
  // Falls back to the size hint when the label gives no height for this width.
  const int h = _label->heightForWidth(w) > 0 ? _label->heightForWidth(w) : _label->sizeHint().height();
  const int left = (width() - w) / 2;
  int bottom = height() - kNoticeBottom;
  if (const NoticeArea* area = NoticeArea::existing(window())) {
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    // floorFor is asked in window coordinates, so the notice's span is shifted by this widget's
    // origin and the answer is shifted back.
    const int floor = area->floorFor(origin.x() + left, origin.x() + left + w) - origin.y();
    bottom = std::min(bottom, floor - Notice::kBottomGap);
  }
  // In a window too short for the notice, its top edge stays in view.
  _label->setGeometry(left, std::max(0, bottom - h), w, h);
}

// --- Root view -------------------------------------------------------------

LarkspurApp::LarkspurApp(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("larkspurApp"));
  // The unscaled size that later scaling starts from. It is -1 for a font set in pixels, and
  // _applyDisplay then leaves the font alone.
  _fontBase = font().pointSizeF();
  _away = new KeyboardAwayWhile(
      {&_app.calls(), &_app.groupCalls()},
      [this] { return _app.calls().phase() != CallPhase::idle || GroupCallOverlay::covers(_app); }, this);
  _navigator = new Navigator(_away);
  _navigator->setObjectName(QStringLiteral("navigator"));
  _away->setChild(_navigator);
  // New siblings are stacked on top, so creation order matters here: pages, group call, call, then
  // the notices above them.
  _groupOverlay = new GroupCallOverlay(_app, this);
  _callOverlay = new CallOverlay(_app.calls(), _app, this);
  _notices = new ErrorNotices(this);
  _theme = new ThemeController(this);
  _theme->attach(this);

  // Set before _choose builds the first page, so navigatorContext already answers with this view.
  rootView() = this;
  link_device::setNavigator([] { return main::navigatorContext(); });
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64) {
    // Other updates, such as those for a single chat, must not reach the screen choice or the
    // warning.
    if (!(what & kShownBy)) return;
    _choose();
    detached(_warnIfSilent());
  });
  _choose();
}

LarkspurApp::~LarkspurApp() {
  // Cleared here because the QPointer itself turns null only later in destruction. The comparison
  // spares a newer root view that has already taken the place.
  if (rootView() == this) rootView() = nullptr;
}

Navigator* LarkspurApp::navigator() const {
  return _navigator;
}

void LarkspurApp::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  for (QWidget* layer :
       {static_cast<QWidget*>(_away), static_cast<QWidget*>(_groupOverlay), static_cast<QWidget*>(_notices)})
    layer->setGeometry(rect());
  // The call screen is a box of no size while no call shows.
  if (!_callOverlay->isHidden()) _callOverlay->setGeometry(rect());
  _orient();
}

bool LarkspurApp::_lockPending() const {
  // The locked flag alone is not enough: without a passcode there is nothing to unlock with, so no
  // lock screen is due.
  return _app.locked && !_app.pref(prefs::passcode).isEmpty();
}

void LarkspurApp::setAppearance(const AppearanceSettings& settings) {
  _theme->setPlatformBrightness(settings.brightness);
  glass::setHighContrast(this, settings.highContrast);
  _reducedMotion = settings.reducedMotion;
  _applyDisplay();
}

void LarkspurApp::_applyDisplay() {
  const std::pair<int, int> source{_app.pref(prefs::accent), _app.pref(prefs::wallpaper)};
  // Both themes depend on the accent and wallpaper alone, so other preference changes skip the
  // rebuild.
  if (_themeSource != source) {
    _themeSource = source;
    _theme->setThemes(theme::buildTheme(Brightness::light, source.first, source.second),
                      theme::buildTheme(Brightness::dark, source.first, source.second));
  }
  _theme->setMode(_app.theme());
  // Off screen there is nothing to blend from: the first frame shows the chosen theme.
  if (!isVisible()) _theme->settle();
  const QLocale locale(i18n::materialLanguage(_app.lang()));
  if (this->locale() != locale) setLocale(locale);
  const bool animations = motion::animationsWanted(_reducedMotion, _app.pref(prefs::powerSave));
  if (_animations != animations) {
    _animations = animations;
    motion::setAnimationsEnabled(this, animations);
  }

  // The platform part is 1.0 and stays so after clamping, which leaves the app's own scale: at
  // 1.2, a 10-point base becomes 12 points.
  const double factor = std::clamp(kPlatformTextScale, kMinTextScale, kMaxTextScale) * _app.scale();
  if (factor == _fontScale || _fontBase <= 0) return;
  _fontScale = factor;
  QFont f = font();
  // Scaled from the base and not from the current font, or repeated changes would multiply up.
  f.setPointSizeF(_fontBase * factor);
  setFont(f);
}

void LarkspurApp::_choose() {
  // Comes before the early return below, since a change of theme, language or scale has to apply
  // while the screen stays the same.
  _applyDisplay();
  Screen next;
  QString key;
  // The order matters: until loading ends, a missing account does not yet mean signed out, and the
  // lock applies only once there is an account.
  if (!_app.loaded) {
    next = Screen::progress;
  } else if (!_app.account) {
    next = Screen::welcome;
  } else if (_lockPending()) {
    next = Screen::lock;
  } else {
    next = Screen::home;
    key = _app.account->key();
  }
  // Keeps the page, and what is pushed over it, when nothing relevant changed. The key is filled
  // only for home, so switching accounts builds a new home page although the screen kind is the
  // same.
  if (_screen && next == _shown && key == _homeKey) return;

  QWidget* made = nullptr;
  switch (next) {
    case Screen::progress:
      made = new ProgressPage(_navigator);
      break;
    case Screen::welcome:
      made = new WelcomeScreen(_app, _navigator);
      break;
    case Screen::lock:
      made = new LockScreen(_app, _navigator);
      break;
    case Screen::home:
      made = new HomeScreen(_app, key, _navigator);
      break;
  }
  // The screen is the navigator's root page; what was pushed over the old one goes with it.
  _screen = made;
  _shown = next;
  _homeKey = key;
  _navigator->setRoot(made);
}

void LarkspurApp::onLifecycle(AppLifecycle state) {
  // Inactive still counts as active here; only resumed goes on to the lock check and the wake
  // below.
  _app.setAppActive(state == AppLifecycle::resumed || state == AppLifecycle::inactive);
  if (state == AppLifecycle::resumed) detached(_warnIfSilent());
  if (state == AppLifecycle::paused) pausedAt = clock::now();
  if (state != AppLifecycle::resumed) return;

  // Taking the time out means that a second resume without a pause between counts as no time away.
  const std::optional<qint64> paused = std::exchange(pausedAt, std::nullopt);
  // A clock set back during the pause would give a negative time, which becomes 0.
  const qint64 awayMs = paused ? std::max<qint64>(0, clock::now() - *paused) : 0;
  // Locks before wake, so the app is already locked when it starts catching up.
  if (paused && awayMs / 1000 > kLockAfterSeconds && !_app.pref(prefs::passcode).isEmpty()) _app.lock();
  _app.wake(std::chrono::milliseconds(awayMs));
}

// Tries a beacon, then a sign-in, then an invitation. The result tells which route took the link,
// not whether the detached work behind it succeeded.
LarkspurApp::LinkRoute LarkspurApp::_onLink(const QString& text) {
  const QUrl url(text.trimmed());
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();

  if (scheme == QLatin1String("larkspur") && host == QLatin1String("beacon")) {
    // A beacon link that does not parse is not refused here; it falls through to the invitation
    // parser.
    if (const auto beacon = parseBeacon(text)) {
      QWidget* context = main::navigatorContext();
      // A beacon that comes while loading, signed out or locked is dropped, not kept for later as
      // an invitation is.
      if (!context || !_app.loaded || !_app.account || _lockPending()) return LinkRoute::ignored;
      detached(addBeacon(context, _app, *beacon));
      return LinkRoute::beacon;
    }
  }

  // Needs neither a loaded state nor an account, unlike the other two routes.
  if (scheme == QLatin1String("larkspur") && host == QLatin1String("signin")) {
    const QUrlQuery query(url);
    // FullyDecoded undoes percent-encoding, so %2F arrives as a slash.
    const QString server = query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded);
    const QString ticket = query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded);
    if (server.isEmpty() || ticket.isEmpty()) return LinkRoute::ignored;
    detached(link_device::signInByLink(_app, server, ticket));
    return LinkRoute::signIn;
  }

  const auto invite = join::parseInvite(text);
  if (!invite) return LinkRoute::ignored;
  if (!_app.loaded || !_app.account) {
    // Kept in join's pending slot, since it cannot be opened without an account.
    join::pendingInvite().set(*invite);
    return LinkRoute::parked;
  }
  // Behind the lock screen the invitation is dropped rather than parked.
  if (_lockPending()) return LinkRoute::ignored;
  QWidget* context = main::navigatorContext();
  if (!context) return LinkRoute::ignored;
  detached(join::openInvite(context, _app, *invite));
  return LinkRoute::invite;
}

QCoro::Task<> LarkspurApp::_warnIfSilent() {
  // Relevant state updates and resumes both call this, so it has to end cheaply when there is
  // nothing to do.
  if (warnedThisRun || !_app.loaded || !_app.account) co_return;
  if (_app.pref(prefs::notifyWarned) == prefs::kWarnedVersion) co_return;
  // Set before the first wait, so a call that arrives meanwhile returns above and the question is
  // not asked twice.
  warnedThisRun = true;
  QPointer<LarkspurApp> self(this);
  const auto allowed = co_await _app.notifier().systemAllows();
  if (!self) co_return;
  if (!allowed) {
    // The system gave no answer, so a later call in this run may try again.
    warnedThisRun = false;
    co_return;
  }
  QWidget* context = main::navigatorContext();
  if (allowed->on || !context) co_return;
  // Stored before the question is shown: the warning counts as given even if the user declines it
  // or the app closes.
  co_await _app.setPref(prefs::notifyWarned.name, prefs::kWarnedVersion);
  // The view or its navigator may have gone during the wait, so both are looked up afresh.
  if (!self || !main::navigatorContext()) co_return;
  const bool turnOn = co_await askTurnOn(main::navigatorContext());
  if (!self || !turnOn) co_return;
  const bool on = co_await _app.notifier().askAgain();
  // When asking again does not turn notifications on, the settings page is the way left to the
  // user.
  if (!on) app_settings::open(kSettingsUrl);
}

void LarkspurApp::_orient() {
  // A desktop window turns with the screen by itself: the choice is only noted.
  if (oriented || size().isEmpty()) return;
  // Set at the first resize with a non-empty size; later resizes return above.
  oriented = true;
}

}  // namespace lk
