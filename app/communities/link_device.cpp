/*
 * Links a second device to an account, from both ends. On the signed-in device a dialog fetches a
 * ticket, shows it as a QR code and a link, counts its lifetime down and polls the session list
 * until a new session appears; on the other device a link becomes a sign-in that the user must
 * confirm. _fresh and _poll change _link, _error and _linked and then call _refresh, which derives
 * the visible widgets from them. The timer drives _second, which starts a _poll or, once the code
 * has run out, _fresh.
 */
#include "communities/link_device.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/qr.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/rounded_fill.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kSizeMs = 200;
constexpr int kBarMs = 900;
constexpr int kCheckMs = 420;
constexpr int kBarHeight = 4;
constexpr int kCheckSize = 64;
constexpr int kTextSize = 14;
constexpr int kTitleSize = 17;

std::function<QWidget*()>& navigatorSource() {
  static std::function<QWidget*()> source;
  return source;
}

QLabel* wrapped(const QString& text, int size, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignCenter);
  QFont f = l->font();
  f.setPixelSize(size);
  l->setFont(f);
  return l;
}

// The thin countdown bar.
class Bar : public QWidget {
 public:
  // Both values come as callbacks and are read at paint time, so the owner has to call update()
  // when they change.
  Bar(std::function<double()> value, std::function<bool()> urgent, QWidget* parent)
      : QWidget(parent), _value(std::move(value)), _urgent(std::move(urgent)) {
    setFixedHeight(kBarHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    const QColor fill = _urgent() ? QColor::fromRgba(ChatTheme::of(this).scheme.error) : c.accent;
    const qreal r = height() / 2.0;
    p.setPen(Qt::NoPen);
    p.setBrush(c.border);
    p.drawRoundedRect(QRectF(rect()), r, r);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, width() * std::clamp(_value(), 0.0, 1.0), height()), r, r);
  }

 private:
  std::function<double()> _value;
  std::function<bool()> _urgent;
};

// The check mark in a filled circle, scaled in.
class CheckMark : public QWidget {
 public:
  CheckMark(Animation* anim, QWidget* parent) : QWidget(parent), _anim(anim) {
    setFixedSize(kCheckSize, kCheckSize);
    connect(anim, &Animation::ticked, this, [this] { update(); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = motion::easeOutBack(_anim->value());
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(t, t);
    p.setPen(Qt::NoPen);
    p.setBrush(ChatTheme::chat(this).online);
    p.drawEllipse(QPointF(0, 0), kCheckSize / 2.0, kCheckSize / 2.0);
    icons::paint(p, QRectF(-kCheckSize / 2.0, -kCheckSize / 2.0, kCheckSize, kCheckSize),
                 QStringLiteral("check"), kCheckSize * 0.55, Qt::white);
  }

 private:
  Animation* _anim;
};

// Asks the user before a link signs in. The arguments are values because the coroutine is
// suspended while the dialog is open; without a visible window there is nobody to ask and the
// answer is no.
QCoro::Task<bool> confirmSignIn(User user, QString serverName, QString address) {
  QWidget* nav = link_device::navigator();
  if (!nav || !nav->isVisible()) co_return false;
  const QString host = QUrl(address).host();
  const QString text = user.displayName + QLatin1Char('\n') + serverName + QStringLiteral(" · ") + host;
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Sign in"))}};
  const QString title = i18n::tr(QStringLiteral("Sign in on this device?"));
  const DialogOptions options{.dismissible = false};
  const std::optional<int> chosen = co_await dialogs::show(nav, title, text, actions, options);
  // Index 1 is the "Sign in" action; Cancel is 0, and an empty result compares unequal, so both
  // refuse.
  co_return chosen == 1;
}

}  // namespace

namespace link_device {

void setNavigator(std::function<QWidget*()> source) {
  navigatorSource() = std::move(source);
}

QWidget* navigator() {
  // The source is asked on each call, so callers get the current window; the test avoids calling
  // an empty std::function, which would throw.
  return navigatorSource() ? navigatorSource()() : nullptr;
}

QCoro::Task<> showLinkDevice(QWidget* context, AppState& app) {
  auto* content = new LinkDeviceDialog(app);
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Close"))}};
  auto* d = new Dialog(context, i18n::tr(QStringLiteral("Link a device")), QString(), actions,
                       DialogOptions{.content = content});
  d->setObjectName(QStringLiteral("linkDeviceDialog"));
  QObject::connect(content, &LinkDeviceDialog::becameLinked, d, [d] {
    if (!d->buttons().isEmpty()) d->buttons().first()->setText(i18n::tr(QStringLiteral("Done")));
  });
  const Completer<ModalLayer::Result> result = d->result();
  d->open();
  detached(content->_fresh());
  co_await result.wait();
}

QCoro::Task<bool> signInByLink(AppState& app, QString server, QString ticket) {
  const auto still = app.guard();
  // Waits for loading and a visible window, kLoadChecks times at most. If the checks run out the
  // code goes on, and with no visible window confirmSignIn then refuses.
  for (int i = 0; i < kLoadChecks; ++i) {
    QWidget* nav = navigator();
    if (app.loaded && nav && nav->isVisible()) break;
    co_await clock::sleep(kLoadCheck);
    if (!still.alive()) co_return false;
  }
  // While the lock is pending the link is dropped.
  if (app.locked && !app.pref(prefs::passcode).isEmpty()) co_return false;

  // Carries the user's answer out of the callback; it is shared so that copies of the
  // std::function write to the same flag.
  auto answered = std::make_shared<bool>(false);
  const QString address = api::normalizeServer(server);
  // A lambda coroutine reads its captures from the lambda object, not from its own frame, so that
  // object must outlive the wait inside; confirm stays in this frame until signInWithTicket is
  // done.
  AppState::ConfirmSignIn confirm = [answered, address](User user, QString serverName) -> QCoro::Task<bool> {
    const bool yes = co_await confirmSignIn(std::move(user), std::move(serverName), address);
    *answered = yes;
    co_return yes;
  };
  try {
    co_await app.signInWithTicket(server, ticket, confirm);
    co_return *answered&& still.alive();
  } catch (const std::exception& e) {
    QWidget* nav = navigator();
    if (nav && nav->isVisible()) widgets::toast(nav, errorText(e));
    co_return false;
  }
}

}  // namespace link_device

// ---- LinkDeviceDialog

LinkDeviceDialog::LinkDeviceDialog(AppState& app, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _tick(this),
      _barAnim(std::chrono::milliseconds(kBarMs), this),
      _sizeAnim(std::chrono::milliseconds(kSizeMs), this),
      _checkAnim(std::chrono::milliseconds(kCheckMs), this) {
  setObjectName(QStringLiteral("linkDevice"));
  setMaximumWidth(link_device::kMaxWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  // The white square that holds the code or the progress indicator.
  _codeBox = new RoundedFill(12, Qt::white, this);
  _codeBox->setFixedSize(link_device::kCodeSize, link_device::kCodeSize);
  _code = new QrView(QString(), qr::Level::M, link_device::kCodeSize, false, _codeBox);
  _code->setObjectName(QStringLiteral("linkCode"));
  _spinner = new Spinner(_codeBox);
  _spinner->move((link_device::kCodeSize - Spinner::kSize) / 2,
                 (link_device::kCodeSize - Spinner::kSize) / 2);
  column->addWidget(_codeBox, 0, Qt::AlignHCenter);

  // Linear between two shares: from 0.50 to 0.40 with the animation at 0.5 draws 0.45.
  _bar = new Bar([this] { return _barFrom + (_barTo - _barFrom) * _barAnim.value(); },
                 [this] { return urgent(); }, this);
  _bar->setObjectName(QStringLiteral("linkBar"));
  column->addWidget(_bar);

  _hint = wrapped(
      i18n::tr(QStringLiteral("On the new device open Larkspur, choose \"I already have an account\" and "
                              "scan this code. It works once and for two minutes.")),
      kTextSize, this);
  column->addWidget(_hint);

  _copy = new QPushButton(i18n::tr(QStringLiteral("Copy the link instead")), this);
  _copy->setObjectName(QStringLiteral("copyLink"));
  _copy->setCursor(Qt::PointingHandCursor);
  _copy->setFlat(true);
  column->addWidget(_copy, 0, Qt::AlignHCenter);

  _errorLabel = wrapped(QString(), kTextSize, this);
  _errorLabel->setObjectName(QStringLiteral("linkError"));
  column->addWidget(_errorLabel);

  _linkedBox = new QWidget(this);
  auto* linked = new QVBoxLayout(_linkedBox);
  linked->setContentsMargins(0, 8, 0, 0);
  linked->setSpacing(10);
  linked->addWidget(new CheckMark(&_checkAnim, _linkedBox), 0, Qt::AlignHCenter);
  auto* done = wrapped(i18n::tr(QStringLiteral("The device is linked")), kTitleSize, _linkedBox);
  QFont f = done->font();
  f.setWeight(QFont::DemiBold);
  done->setFont(f);
  linked->addWidget(done);
  linked->addWidget(
      wrapped(i18n::tr(QStringLiteral("It is in the list of active sessions; you can end its session "
                                      "there at any time.")),
              kTextSize, _linkedBox));
  column->addWidget(_linkedBox);

  connect(_copy, &QPushButton::clicked, this, [this] {
    if (!_link) return;
    QGuiApplication::clipboard()->setText(*_link);
    widgets::toast(this, i18n::tr(QStringLiteral("Link copied: open it on the new device")));
  });
  connect(&_barAnim, &Animation::ticked, _bar, [this] { _bar->update(); });
  connect(&_sizeAnim, &Animation::ticked, this, [this](double v) {
    setFixedHeight(int(std::lround(_heightFrom + (_heightTo - _heightFrom) * motion::easeOut(v))));
  });
  connect(&_sizeAnim, &Animation::finished, this, [this] { setFixedHeight(_heightTo); });

  _tick.setSingleShot(false);
  connect(&_tick, &Timer::timeout, this, [this] { _second(); });
  _refresh();
}

QSize LinkDeviceDialog::sizeHint() const {
  return {link_device::kMaxWidth, QWidget::sizeHint().height()};
}

LinkDeviceDialog::State LinkDeviceDialog::state() const {
  // The order decides: the link may still be set after linking, so linked has to be tested before
  // showing.
  if (_linked) return State::linked;
  if (_error) return State::error;
  if (_link) return State::showing;
  return State::loading;
}

double LinkDeviceDialog::share() const {
  // Guards the division; with 90 of 120 seconds left the result is 0.75.
  if (_lifetime <= 0) return 0;
  return std::clamp(double(_secondsLeft) / _lifetime, 0.0, 1.0);
}

void LinkDeviceDialog::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events can repeat, and a running timer must keep its rhythm.
  if (!_tick.isActive()) _tick.start(link_device::kTick);
}

// Derives the whole look from state(), so it must run after a change to _link, _error or _linked.
// The resize comes last because the height depends on which widgets were just made visible.
void LinkDeviceDialog::_refresh() {
  const State s = state();
  const QColor error = QColor::fromRgba(ChatTheme::of(this).scheme.error);
  const QColor secondary = QColor::fromRgba(ChatTheme::of(this).scheme.onSurfaceVariant);
  const bool code = s == State::loading || s == State::showing;
  _codeBox->setVisible(code);
  _code->setVisible(s == State::showing);
  if (_link) _code->setText(*_link);
  _spinner->setVisible(s == State::loading);
  _bar->setVisible(code);
  _hint->setVisible(code);
  _hint->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
  _copy->setVisible(code);
  _copy->setEnabled(_link.has_value());
  const ThemeComponents& k = ChatTheme::of(this).components;
  _copy->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 6px "
                     "10px; font-size: %2px; font-weight: %3; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(k.textButton.name(QColor::HexArgb))
          .arg(k.textButtonSize)
          .arg(k.textButtonWeight)
          .arg(secondary.name(QColor::HexArgb)));
  _errorLabel->setVisible(s == State::error);
  _errorLabel->setText(_error.value_or(QString()));
  _errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(error.name(QColor::HexArgb)));
  _linkedBox->setVisible(s == State::linked);
  _bar->update();
  _resizeTo();
}

void LinkDeviceDialog::_resizeTo() {
  const int w = link_device::kMaxWidth;
  // Lifts the fixed height left by the previous call, then activates the layout so that it
  // measures the new set of visible widgets.
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  layout()->activate();
  const int target = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : sizeHint().height();
  // A widget that is hidden or not yet laid out jumps to the target; a visible one starts from its
  // present height, even in the middle of an earlier animation.
  const int from = height() > 1 && isVisible() ? height() : target;
  _heightFrom = from;
  _heightTo = target;
  const auto duration = motionTime(this, kSizeMs);
  if (from == target || duration.count() == 0) {
    _sizeAnim.stop();
    setFixedHeight(target);
    return;
  }
  setFixedHeight(from);
  _sizeAnim.setDuration(duration);
  _sizeAnim.forward(0);
}

// Fetches a ticket and starts its countdown; runs at opening and again when a code runs out. After
// a co_await no member is touched until shown has been tested, because the dialog can be closed
// during the request.
QCoro::Task<> LinkDeviceDialog::_fresh() {
  const StillShown shown(this);
  _link.reset();
  _error.reset();
  _refresh();
  const std::shared_ptr<Api> api = _app.api;
  try {
    if (!api) throw ApiException(0, QStringLiteral("not signed in"));
    // The sessions are recorded before the first ticket is asked for, so a device that uses the
    // code counts as new. Later codes keep the baseline: a device that linked just before the old
    // code ran out is still noticed.
    if (_baseline < 0) {
      const QList<QJsonObject> sessions = co_await api->sessions();
      if (!shown) co_return;
      _remember(sessions);
    }
    const DeviceTicket ticket = co_await api->deviceTicket();
    if (!shown) co_return;
    if (ticket.ticket.isEmpty()) throw JsonTypeError(QStringLiteral("\"ticket\" is missing"));
    const QString server = !ticket.server.isEmpty() ? ticket.server
                           : _app.account           ? _app.account->server
                                                    : QString();
    _link = api::signInLink(server, ticket.ticket);
    // A lifetime that is not a positive number would fetch every second.
    const int lifetime = ticket.expiresIn > 0 && ticket.expiresIn <= 86400 ? int(ticket.expiresIn)
                                                                           : link_device::kDefaultLifetime;
    _lifetime = lifetime;
    _secondsLeft = lifetime;
    // Both ends are the full share and the animation stands at its end, so a new code starts with
    // a full bar instead of sweeping up from the old position.
    _barFrom = _barTo = share();
    _barAnim.stop();
    _barAnim.setValue(1);
  } catch (const ApiException& e) {
    if (!shown) co_return;
    // Both codes are read as a server without this route. With _error set and no link, _second
    // returns at once, so the timer starts no further attempt.
    _error = e.code() == 404 || e.code() == 405
                 ? i18n::tr(QStringLiteral(
                       "This server is too old to link devices: ask its administrator to update it"))
                 : errorText(e);
  } catch (const std::exception& e) {
    if (!shown) co_return;
    _error = errorText(e);
  }
  _refresh();
}

void LinkDeviceDialog::_remember(const QList<QJsonObject>& sessions) {
  // Set first, so the count is usable even when an entry without a numeric id ends the loop before
  // _baselineIds is assigned.
  _baseline = int(sessions.size());
  QSet<qint64> ids;
  for (const QJsonObject& s : sessions) {
    const QJsonValue id = s.value(QLatin1String("id"));
    if (!id.isDouble()) return;  // without ids only the count serves
    ids.insert(id.toInteger());
  }
  _baselineIds = ids;
}

// Ids find a replacement that the count misses: against {1, 2} the list {2, 3} is new because of
// 3, though the size is still 2. The count decides when either list lacks ids.
bool LinkDeviceDialog::_isNew(const QList<QJsonObject>& sessions) const {
  const bool ids = std::all_of(sessions.begin(), sessions.end(),
                               [](const QJsonObject& s) { return s.value(QLatin1String("id")).isDouble(); });
  if (_baselineIds && ids) {
    for (const QJsonObject& s : sessions) {
      if (!_baselineIds->contains(s.value(QLatin1String("id")).toInteger())) return true;
    }
    return false;
  }
  return sessions.size() > _baseline;
}

void LinkDeviceDialog::_second() {
  if (!StillShown(this) || !_link || _linked) return;
  _secondsLeft -= 1;
  // Takes the position now drawn as the new start, so the bar moves on without a jump even if the
  // last step had not finished. With a lifetime of 120 the first tick moves the target from 1 to
  // 119/120.
  _barFrom = _barFrom + (_barTo - _barFrom) * _barAnim.value();
  _barTo = share();
  _barAnim.setDuration(motionTime(this, kBarMs));
  _barAnim.forward(0);
  // _fresh clears _link before its first wait, so the following ticks return at the top and do not
  // start a second fetch.
  if (_secondsLeft < 1) {
    detached(_fresh());
    return;
  }
  _bar->update();
  if (_secondsLeft % link_device::kPollEvery == 0) detached(_poll());
}

QCoro::Task<> LinkDeviceDialog::_poll() {
  const StillShown shown(this);
  const std::shared_ptr<Api> api = _app.api;
  if (!api) co_return;
  try {
    const QList<QJsonObject> sessions = co_await api->sessions();
    // Tested after the wait: a slow poll can overlap the next one, and _linked lets just one of
    // them report success. A negative baseline means there is nothing to compare with.
    if (!shown || _baseline < 0 || _linked || !_isNew(sessions)) co_return;
    detached(Haptics::play(Feel::success));
    _app.setSessionCount(int(sessions.size()));
    _linked = true;
    _tick.stop();
    _checkAnim.setDuration(motionTime(this, kCheckMs));
    _checkAnim.forward(0);
    _refresh();
    // Sent last, when the dialog already shows the linked state; showLinkDevice uses it to relabel
    // its button.
    Q_EMIT becameLinked();
  } catch (...) {
    // A failed poll is skipped; the next one tries again.
  }
}

}  // namespace lk
