/*
 * Builds the account security screens for the second sign-in password, the account password and
 * the passkeys, on a common base with a title bar, a progress spinner and a scrolling column. A
 * derived constructor fills the column while it is hidden, and showContent swaps it in for the
 * spinner, at once or after the server's first answer. Requests run as detached coroutines that
 * can outlast their page, so they check after a wait that the page is still there before touching
 * it. Failures become toasts while the page is shown, and a busy flag stops a second save or
 * passkey creation from overlapping the first.
 */
#include "settings/security_pages.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/passkeys.h"
#include "core/api.h"
#include "core/models.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

// The bar is taller than the 36-pixel back button in it, which leaves (52 - 36) / 2 = 8 pixels
// above and below.
constexpr int kBarHeight = 52;
constexpr int kPad = 16;
constexpr int kTitleSize = 17;
constexpr int kTextSize = 14;
constexpr int kBackIcon = 20;
constexpr int kKeyIcon = 22;
constexpr int kBinIcon = 20;
constexpr int kGap = 10;

// Keeps the alpha channel, which name() without a format would drop: black at half opacity becomes
// "#80000000", a form Qt style sheets read as alpha first.
QString css(const QColor& c) {
  return c.name(QColor::HexArgb);
}

QLabel* paragraph(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(kTextSize);
  l->setFont(f);
  l->setContentsMargins(kPad, 0, kPad, 0);
  // _restyle finds its labels by this property; a label without it keeps whatever colour it has.
  l->setProperty("lkText", true);
  return l;
}

QPushButton* filled(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  // The role is how _restyle picks out the buttons that get the filled look, so the colours are
  // not set here.
  b->setProperty("lkRole", QStringLiteral("filled"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// Wraps a widget in the 16-point side margins of the groups.
QWidget* inset(QWidget* w, QWidget* parent) {
  // The widget is moved out of its former parent into the box. Its parentWidget() is then this
  // box, which the _refresh methods rely on to hide a control together with its margins.
  auto* box = new QWidget(parent);
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(kPad, 0, kPad, 0);
  w->setParent(box);
  l->addWidget(w);
  return box;
}

std::shared_ptr<Api> apiOf(AppState& app) {
  // Throws instead of returning null, so callers can use the result unchecked. They call it inside
  // a try block or a coroutine, where the exception ends up in the same handler as a failed
  // request.
  if (!app.api) throw ApiException(0, QStringLiteral("not signed in"));
  return app.api;
}

// When set, mine is the id of an entry in list, because fetchPasskeys clears it if the server did
// not name it. An empty mine means this device has no usable passkey for the account.
struct PasskeyState {
  QList<QJsonObject> list;
  std::optional<qint64> mine;
};

// The server's passkeys and the id of this device's passkey for the account,
// forgetting a device-held one the server no longer lists. Runs without a page.
QCoro::Task<PasskeyState> fetchPasskeys(AppState& app) {
  const auto api = apiOf(app);
  // Server and user are read before the first wait, so the answer is matched against the account
  // the request was made for even if the app's account changes meanwhile.
  const QString server = app.account ? app.account->server : QString();
  const std::optional<User> me = app.me();
  const QJsonValue answer = co_await api->get(QStringLiteral("/me/passkeys"));
  // The whole answer is checked before any device-held key is looked at. A malformed reply
  // therefore throws here or in the loop and cannot be mistaken for a list that lacks this
  // device's key.
  if (!answer.isArray()) throw JsonTypeError(QStringLiteral("expected a list"));
  PasskeyState state;
  QSet<qint64> ids;
  for (const QJsonValue& v : answer.toArray()) {
    if (!v.isObject() || !v.toObject().value(QLatin1String("id")).isDouble())
      throw JsonTypeError(QStringLiteral("expected a list of passkeys"));
    state.list << v.toObject();
    ids.insert(models::_i(v.toObject().value(QLatin1String("id"))));
  }
  const QList<LocalPasskey> local = co_await Passkeys::all(app);
  for (const LocalPasskey& k : local) {
    // A device can hold keys for several accounts, so both server and login must match, and the
    // first match wins. With no server or no user nothing matches, and nothing is forgotten below.
    if (!server.isEmpty() && me && k.server == server && k.login == me->login) {
      state.mine = k.id;
      break;
    }
  }
  // If the server lists 4 and 9 and the device holds 7 for this account, 7 is forgotten and mine
  // is cleared, so the page offers to create a new passkey. If it holds 9, mine stays 9.
  if (state.mine && !ids.contains(*state.mine)) {
    co_await Passkeys::forget(app, server, *state.mine);
    state.mine.reset();
  }
  co_return state;
}

}  // namespace

namespace security_pages {

QLineEdit* _field(const QString& label, bool hidden, QWidget* parent) {
  auto* f = new QLineEdit(parent);
  f->setPlaceholderText(label);
  // The placeholder disappears once something is typed, so the label is also given to assistive
  // tools. Code that changes one later has to change the other, as TwoStepPage::_refresh does.
  f->setAccessibleName(label);
  if (hidden) {
    f->setEchoMode(QLineEdit::Password);
    // The echo mode masks the text on screen; the hints additionally ask an input method not to
    // predict, store or capitalise what is typed.
    f->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                           Qt::ImhNoAutoUppercase);
  } else {
    f->setInputMethodHints(Qt::ImhNoAutoUppercase);
  }
  return f;
}

}  // namespace security_pages

// ---- SecurityPage

SecurityPage::SecurityPage(AppState& app, const QString& title, QWidget* parent)
    : QWidget(parent), _app(app) {
  // Lays out the bar, then the spinner between two stretches that centre it, then the scroll area.
  // Derived constructors run after this one and can rely on _holder and _column being there.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset - kPad, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setFixedHeight(kBarHeight);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(kGap, 0, kPad, 0);
  _back = new QPushButton(bar);
  _back->setObjectName(QStringLiteral("back"));
  _back->setFlat(true);
  _back->setCursor(Qt::PointingHandCursor);
  _back->setFixedSize(36, 36);
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), kBackIcon, ChatTheme::chat(this).accent, 2)));
  _back->setIconSize(QSize(kBackIcon, kBackIcon));
  _back->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  barRow->addWidget(_back);
  auto* heading = new QLabel(title, bar);
  heading->setObjectName(QStringLiteral("pageTitle"));
  heading->setProperty("lkText", true);
  QFont f = heading->font();
  f.setPixelSize(kTitleSize);
  f.setBold(true);
  heading->setFont(f);
  barRow->addWidget(heading, 1);
  outer->addWidget(widgets::cornerBar(bar));
  widgets::closeOnEscape(this, [this] {
    // Escape goes through the button's click, so it has the same effect as the mouse and does
    // nothing while the button is hidden or disabled.
    if (_back->isVisible() && _back->isEnabled()) _back->click();
  });

  _spinner = new Spinner(this);
  _spinner->setObjectName(QStringLiteral("pageProgress"));
  outer->addStretch(1);
  outer->addWidget(_spinner, 0, Qt::AlignCenter);
  outer->addStretch(1);
  const widgets::ScrollColumn scroll =
      widgets::scrollColumn(this, outer, 0, security_pages::kMaxWidth, 0, kGap);
  _holder = scroll.holder;
  _column = scroll.column;
  _column->setSpacing(kGap + 4);
  // The climb goes from the holder to the scrolled widget, to the viewport and to the scroll area.
  // It depends on the nesting that widgets::scrollColumn builds and must change with it, here and
  // in showContent.
  _holder->parentWidget()->parentWidget()->parentWidget()->hide();  // the scroll area, until loaded

  connect(_back, &QPushButton::clicked, this, [this] { close_(); });
}

void SecurityPage::showContent() {
  // Later calls do nothing, so a page that reloads its data may call this after each answer.
  if (_loaded) return;
  _loaded = true;
  _spinner->hide();
  auto* outer = static_cast<QVBoxLayout*>(layout());
  // The stretches around the indicator give way to the column.
  for (int i = outer->count() - 1; i >= 0; --i) {
    // Taking an item shifts the ones behind it, hence the walk from the end. takeAt hands over
    // ownership, so the spacer has to be deleted here.
    if (outer->itemAt(i)->spacerItem()) delete outer->takeAt(i);
  }
  QWidget* scroll = _holder->parentWidget()->parentWidget()->parentWidget();
  // With the stretches gone the scroll area is given the free height, and the bar keeps its own.
  outer->setStretchFactor(scroll, 1);
  scroll->show();
}

void SecurityPage::toast(const QString& text) {
  widgets::toast(this, text);
}

void SecurityPage::close_() {
  // A page that sits in no navigator has nothing to be popped from, and the call does nothing.
  if (Navigator* nav = Navigator::of(this)) nav->pop();
}

void SecurityPage::_restyle() {
  // Fields and filled buttons take the theme's look one by one: a style sheet
  // on the page would cut it off from the theme's palette.
  const Theme& t = ChatTheme::of(this);
  const ThemeComponents& k = t.components;
  const QString text = QColor::fromRgba(t.scheme.onSurface).name(QColor::HexArgb);
  // The first arg call fills %1 and %2 together; each later one fills the lowest number left, so
  // radius, top padding and left padding must stay in that order.
  const QString field =
      QStringLiteral(
          "QLineEdit { background: %1; color: %2; border: none; border-radius: %3px; padding: %4px %5px; "
          "lineedit-password-character: 8226; }")
          .arg(k.fieldFill.name(QColor::HexArgb), text)
          .arg(k.fieldRadius)
          .arg(k.fieldPadding.top())
          .arg(k.fieldPadding.left());
  const QString button =
      QStringLiteral(
          "QPushButton { background: %1; color: %2; border: none; border-radius: %3px; padding: 12px 18px; "
          "font-size: 15px; font-weight: 600; } QPushButton:disabled { background: %4; }")
          .arg(k.filledBackground.name(QColor::HexArgb), k.filledForeground.name(QColor::HexArgb))
          .arg(k.filledRadius)
          .arg(t.chat.subtle.name(QColor::HexArgb));
  // The label colour is already part of the field style, so comparing this one string also covers
  // the labels. Show and palette events that change nothing stop at the test below.
  const QString style = field + button;
  if (style == _style) return;
  _style = style;
  for (QLineEdit* f : findChildren<QLineEdit*>())
    f->setStyleSheet(field);
  for (QPushButton* b : findChildren<QPushButton*>()) {
    if (b->property("lkRole").toString() == QLatin1String("filled")) b->setStyleSheet(button);
  }
  for (QLabel* l : findChildren<QLabel*>()) {
    if (l->property("lkText").toBool()) l->setStyleSheet(QStringLiteral("color: %1;").arg(text));
  }
}

void SecurityPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Styling waits for the show event because findChildren can only reach controls that exist, and
  // the derived constructors add theirs after the base constructor has finished.
  _restyle();
}

void SecurityPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) _restyle();
}

void SecurityPage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

// ---- TwoStepPage

TwoStepPage::TwoStepPage(AppState& app, QWidget* parent)
    : SecurityPage(app, i18n::tr(QStringLiteral("Two-step verification")), parent) {
  setObjectName(QStringLiteral("twoStepPage"));
  _explanation = paragraph(QString(), _holder);
  _explanation->setObjectName(QStringLiteral("explanation"));
  // The field is built even while no cloud password is set; _refresh decides whether its box is
  // visible.
  _current = security_pages::_field(i18n::tr(QStringLiteral("Current cloud password")), true, _holder);
  _current->setObjectName(QStringLiteral("current"));
  _new = security_pages::_field(QString(), true, _holder);
  _new->setObjectName(QStringLiteral("new"));
  _repeat = security_pages::_field(i18n::tr(QStringLiteral("Repeat it")), true, _holder);
  _repeat->setObjectName(QStringLiteral("repeat"));
  _hintInput = security_pages::_field(i18n::tr(QStringLiteral("Hint (optional)")), false, _holder);
  _hintInput->setObjectName(QStringLiteral("hint"));
  _main = filled(QString(), _holder);
  _main->setObjectName(QStringLiteral("save"));
  _off = new QPushButton(i18n::tr(QStringLiteral("Turn off")), _holder);
  _off->setObjectName(QStringLiteral("turnOff"));
  _off->setProperty("lkRole", QStringLiteral("text"));
  _off->setCursor(Qt::PointingHandCursor);
  auto* note =
      paragraph(i18n::tr(QStringLiteral("If you forget it, ask the administrator of your server to reset "
                                        "your password: that also turns the cloud password off.")),
                _holder);
  note->setObjectName(QStringLiteral("note"));

  _column->addWidget(_explanation);
  for (QWidget* w :
       {static_cast<QWidget*>(_current), static_cast<QWidget*>(_new), static_cast<QWidget*>(_repeat),
        static_cast<QWidget*>(_hintInput), static_cast<QWidget*>(_main)})
    _column->addWidget(inset(w, _holder));
  _column->addWidget(_off, 0, Qt::AlignHCenter);
  _column->addWidget(note);
  _column->addStretch(1);

  connect(_main, &QPushButton::clicked, this, [this] { _save(); });
  connect(_off, &QPushButton::clicked, this, [this] { _turnOff(); });
  // Gives the still empty labels and buttons their texts for the "off" state before the request
  // starts; _load refreshes them again with the real answer.
  _refresh();
  detached(_load());
}

QCoro::Task<> TwoStepPage::_load() {
  const StillShown shown(this);
  try {
    const auto api = apiOf(_app);
    const QJsonValue answer = co_await api->get(QStringLiteral("/me/two-step"));
    // Tested straight after the wait and before any member is used, since the page may have gone
    // while the request ran.
    if (!shown) co_return;
    if (!answer.isObject()) throw JsonTypeError(QStringLiteral("expected an object"));
    _take(answer.toObject());
    showContent();
    _refresh();
  } catch (const std::exception& e) {
    if (shown) toast(errorText(e));
  }
}

void TwoStepPage::_take(const QJsonObject& answer) {
  // Comparing with a JSON true means that a missing key, a null or a value such as 1 or "true"
  // counts as off.
  _enabled = answer.value(QLatin1String("enabled")) == QJsonValue(true);
  const QJsonValue hint = answer.value(QLatin1String("hint"));
  _hint = hint.isString() ? hint.toString() : QString();
}

void TwoStepPage::_refresh() {
  // Before the first answer _enabled holds nothing and is treated as off.
  const bool on = _enabled.value_or(false);
  QString text;
  if (on) {
    text = i18n::tr(QStringLiteral("The cloud password is on."));
    // With the hint "river" the text reads "The cloud password is on. Hint: river"; without one it
    // ends at the full stop.
    if (!_hint.isEmpty())
      text += QLatin1Char(' ') + i18n::tr(QStringLiteral("Hint")) + QStringLiteral(": ") + _hint;
  } else {
    text =
        i18n::tr(QStringLiteral("Set a second password. It is asked, after your account password, when you "
                                "sign in on a new device."));
  }
  _explanation->setText(text);
  // Hides the box made by inset rather than the field alone, so no empty row is left in the
  // column.
  _current->parentWidget()->setVisible(on);
  const QString newLabel =
      on ? i18n::tr(QStringLiteral("New cloud password")) : i18n::tr(QStringLiteral("Cloud password"));
  _new->setPlaceholderText(newLabel);
  _new->setAccessibleName(newLabel);
  _main->setText(on ? i18n::tr(QStringLiteral("Change the cloud password"))
                    : i18n::tr(QStringLiteral("Turn on")));
  _off->setVisible(on);
  // This button has the "text" role, which _restyle passes over, so its look is set here on each
  // refresh.
  _off->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 6px "
                     "12px; font-size: 15px; font-weight: 600; }")
          .arg(css(QColor::fromRgba(ChatTheme::of(this).scheme.error))));
  _main->setEnabled(!_busy);
  _off->setEnabled(!_busy);
}

void TwoStepPage::_save() {
  if (_busy) return;
  // size() counts UTF-16 units, so a character outside the basic plane, such as many emoji, counts
  // as two. The number in the message is written out and has to be kept in step with kCloudMin.
  if (_new->text().size() < security_pages::kCloudMin) {
    toast(i18n::tr(QStringLiteral("The cloud password must be at least 6 characters")));
    return;
  }
  if (_repeat->text() != _new->text()) {
    toast(i18n::tr(QStringLiteral("The two passwords do not match")));
    return;
  }
  OrderedJson body = OrderedJson::object();
  // "current" is sent in both states. While the cloud password is off its field is hidden and
  // blank, as _send clears it after a successful change.
  body.insert(QStringLiteral("current"), _current->text());
  body.insert(QStringLiteral("password"), _new->text());
  body.insert(QStringLiteral("hint"), _hintInput->text().trimmed());
  detached(_send(std::move(body), i18n::tr(QStringLiteral("Cloud password saved"))));
}

void TwoStepPage::_turnOff() {
  if (_busy) return;
  if (_current->text().isEmpty()) {
    toast(i18n::tr(QStringLiteral("Enter the current cloud password first")));
    return;
  }
  OrderedJson body = OrderedJson::object();
  body.insert(QStringLiteral("current"), _current->text());
  // Turning off uses the same request as setting a password, but with a blank one and no hint.
  // _save cannot send this by accident, as its length check comes first.
  body.insert(QStringLiteral("password"), QString());
  detached(_send(std::move(body), i18n::tr(QStringLiteral("Cloud password turned off"))));
}

// Both parameters are taken by value so that they live in the coroutine's frame; references to the
// caller's temporaries would dangle after the first wait.
QCoro::Task<> TwoStepPage::_send(OrderedJson body, QString message) {
  const StillShown shown(this);
  _busy = true;
  _refresh();
  try {
    const auto api = apiOf(_app);
    const QJsonValue answer = co_await api->post(QStringLiteral("/me/two-step"), std::move(body));
    if (!shown) co_return;
    // The fields are cleared on success only. After a failure the typed text stays, so the user
    // can correct it and try again.
    for (QLineEdit* f : {_current, _new, _repeat, _hintInput})
      f->clear();
    _take(answer.toObject());
    toast(message);
  } catch (const std::exception& e) {
    if (shown) toast(errorText(e));
  }
  // The error path also arrives here, possibly after the page has gone, so the check is repeated
  // before the buttons are enabled again.
  if (!shown) co_return;
  _busy = false;
  _refresh();
}

// ---- PasswordPage

PasswordPage::PasswordPage(AppState& app, bool hasPassword, QWidget* parent)
    : SecurityPage(app, i18n::tr(QStringLiteral("Password")), parent), _hasPassword(hasPassword) {
  setObjectName(QStringLiteral("passwordPage"));
  QString text;
  // An account without a password is shown its login, because the user will need to type it on the
  // other device.
  if (hasPassword) {
    text = i18n::tr(QStringLiteral("With your login and this password you sign in on another device."));
  } else {
    const std::optional<User> me = app.me();
    text = i18n::tr(QStringLiteral(
               "Your account has no password yet: it lives on this device. Set one to sign in on "
               "another device.")) +
           QStringLiteral("\n\n") + i18n::tr(QStringLiteral("Login")) + QStringLiteral(": @") +
           (me ? me->login : QString());
  }
  auto* explanation = paragraph(text, _holder);
  explanation->setObjectName(QStringLiteral("explanation"));
  _column->addWidget(explanation);
  // Without an existing password this field is not created, and _save takes the null pointer to
  // mean a blank old password.
  if (hasPassword) {
    _current = security_pages::_field(i18n::tr(QStringLiteral("Current password")), true, _holder);
    _current->setObjectName(QStringLiteral("current"));
    _column->addWidget(inset(_current, _holder));
  }
  _new = security_pages::_field(i18n::tr(QStringLiteral("New password")), true, _holder);
  _new->setObjectName(QStringLiteral("new"));
  _repeat = security_pages::_field(i18n::tr(QStringLiteral("Repeat the password")), true, _holder);
  _repeat->setObjectName(QStringLiteral("repeat"));
  _saveButton = filled(i18n::tr(QStringLiteral("Save")), _holder);
  _saveButton->setObjectName(QStringLiteral("save"));
  _column->addWidget(inset(_new, _holder));
  _column->addWidget(inset(_repeat, _holder));
  _column->addWidget(inset(_saveButton, _holder));
  _column->addStretch(1);
  connect(_saveButton, &QPushButton::clicked, this, [this] { _save(); });
  // Nothing has to be fetched, so the column replaces the spinner while the page is still being
  // built.
  showContent();
}

void PasswordPage::_save() {
  if (_busy) return;
  if (_new->text().size() < security_pages::kAccountMin) {
    toast(i18n::tr(QStringLiteral("The password must be at least 8 characters")));
    return;
  }
  if (_repeat->text() != _new->text()) {
    toast(i18n::tr(QStringLiteral("The two passwords do not match")));
    return;
  }
  // Set before the request starts, so a second click cannot post twice. The flag and the button
  // are restored only in the error branch of _post, since success closes the page.
  _busy = true;
  _saveButton->setEnabled(false);
  detached(_post(_current ? _current->text() : QString(), _new->text()));
}

// The passwords are passed by value, so the request does not depend on the input fields once it
// has started.
QCoro::Task<> PasswordPage::_post(QString old, QString password) {
  const StillShown shown(this);
  try {
    const auto api = apiOf(_app);
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("old"), old);
    body.insert(QStringLiteral("new"), password);
    co_await api->post(QStringLiteral("/me/password"), std::move(body));
    if (!shown) co_return;
    toast(i18n::tr(QStringLiteral("Password saved")));
    close_();
  } catch (const std::exception& e) {
    if (!shown) co_return;
    toast(errorText(e));
    _busy = false;
    _saveButton->setEnabled(true);
  }
}

// ---- PasskeysPage

PasskeysPage::PasskeysPage(AppState& app, QWidget* parent)
    : SecurityPage(app, i18n::tr(QStringLiteral("Passkey")), parent) {
  setObjectName(QStringLiteral("passkeysPage"));
  auto* explanation = paragraph(
      i18n::tr(QStringLiteral("A passkey lets this device sign in without typing your password: you unlock "
                              "it with Face ID, a fingerprint or the device passcode. The key never leaves "
                              "the device.")),
      _holder);
  explanation->setObjectName(QStringLiteral("explanation"));
  _column->addWidget(explanation);
  _createButton = filled(i18n::tr(QStringLiteral("Create a passkey on this device")), _holder);
  _createButton->setObjectName(QStringLiteral("createPasskey"));
  _createButton->setIcon(QIcon(icons::tinted(QStringLiteral("fingerprint"), kKeyIcon, Qt::white, 2)));
  _createButton->setIconSize(QSize(kKeyIcon, kKeyIcon));
  _column->addWidget(inset(_createButton, _holder));
  _column->addStretch(1);
  connect(_createButton, &QPushButton::clicked, this, [this] { detached(_create()); });
  _refresh();
  detached(_load());
}

QCoro::Task<> PasskeysPage::_load() {
  const StillShown shown(this);
  // The pointer turns null when the page is destroyed, which is a different question from whether
  // it is shown; _create below treats the two cases separately.
  QPointer<PasskeysPage> self(this);
  try {
    const PasskeyState state = co_await fetchPasskeys(_app);
    if (!shown || !self) co_return;
    _list = state.list;
    _deviceKey = state.mine;
    // Must come before _refresh, which shows the create button only once _loaded is set.
    showContent();
    _refresh();
  } catch (const std::exception& e) {
    if (shown && self) toast(errorText(e));
  }
}

void PasskeysPage::_refresh() {
  if (_group) {
    // deleteLater leaves the old rows alive until the event loop runs, so a button in them can
    // finish its click. Hiding them at once keeps the old and new lists from being visible
    // together.
    _group->hide();
    _group->deleteLater();
    _group = nullptr;
  }
  if (_list && !_list->isEmpty()) {
    const QColor accent = ChatTheme::chat(this).accent;
    const QColor error = QColor::fromRgba(ChatTheme::of(this).scheme.error);
    QList<QWidget*> rows;
    for (const QJsonObject& key : *_list) {
      const qint64 id = models::_i(key.value(QLatin1String("id")));
      QString subtitle;
      // The row for this device's own key reads "This device · created" and the date; the others
      // start at "created". The date comes from created_at, in milliseconds since the epoch.
      if (_deviceKey && *_deviceKey == id)
        subtitle = i18n::tr(QStringLiteral("This device")) + QStringLiteral(" · ");
      const qint64 created = models::_i(key.value(QLatin1String("created_at")));
      subtitle += i18n::tr(QStringLiteral("created")) + QLatin1Char(' ') +
                  i18n::dateLong(QDateTime::fromMSecsSinceEpoch(created));
      auto* bin = new QPushButton;
      bin->setObjectName(QStringLiteral("deletePasskey"));
      bin->setFlat(true);
      bin->setCursor(Qt::PointingHandCursor);
      bin->setFixedSize(34, 34);
      bin->setIcon(QIcon(icons::tinted(QStringLiteral("delete"), kBinIcon, error, 2)));
      bin->setIconSize(QSize(kBinIcon, kBinIcon));
      bin->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
      bin->setToolTip(i18n::tr(QStringLiteral("Delete")));
      // The id is captured by value, because the list and these rows are replaced on each reload.
      connect(bin, &QPushButton::clicked, this, [this, id] { detached(_delete(id)); });
      rows << new Row2(models::textOf(key.value(QLatin1String("name"))),
                       Row2Options{.subtitle = subtitle,
                                   .trailing = bin,
                                   .leading = new LkIcon(QStringLiteral("key"), kKeyIcon, accent)});
    }
    auto* group = new Group(rows, _holder);
    group->setObjectName(QStringLiteral("passkeys"));
    _group = group;
    // Index 0 is the explanation, so the list goes between it and the create button. An old group
    // still awaiting deletion is pushed behind the new one and, being hidden, takes no room.
    _column->insertWidget(1, group);
  }
  // The button stays hidden until the first answer, as it is not yet known whether this device has
  // a key, and afterwards whenever it has one.
  _createButton->parentWidget()->setVisible(_loaded && !_deviceKey);
  _createButton->setEnabled(!_busy);
}

QCoro::Task<> PasskeysPage::_create() {
  if (_busy) co_return;
  const StillShown shown(this);
  QPointer<PasskeysPage> self(this);
  // Fetched here while the page surely exists; after a wait, reading _app would go through a
  // pointer to a page that may be gone.
  AppState& app = _app;
  _busy = true;
  _refresh();
  try {
    co_await Passkeys::create(app);
    if (shown && self) toast(i18n::tr(QStringLiteral("Passkey created")));
  } catch (const std::exception& e) {
    if (shown && self) toast(errorText(e));
  }
  if (!self) co_return;
  if (shown) {
    _busy = false;
    _refresh();
  }
  // Runs after success and failure alike, so the list shows what the server really holds. It
  // stands outside the handler because co_await is not allowed in a catch block.
  co_await _load();
}

QCoro::Task<> PasskeysPage::_delete(qint64 id) {
  QPointer<PasskeysPage> self(this);
  const StillShown shown(this);
  AppState& app = _app;
  // Kept as a copy, so the local key is looked up under the server the deletion was sent to,
  // whatever happens to the account during the wait.
  const QString server = app.account ? app.account->server : QString();
  try {
    const auto api = apiOf(app);
    co_await api->del(QStringLiteral("/me/passkeys/") + QString::number(id));
    // Runs only if the server accepted the deletion; when the request throws, the device keeps its
    // key and can still sign in with it.
    co_await Passkeys::forget(app, server, id);
  } catch (const std::exception& e) {
    if (shown && self) toast(errorText(e));
  }
  if (self) {
    co_await _load();
  } else {
    // With the page gone the fetched state is dropped, but the call still forgets a device-held
    // key the server no longer lists. Its errors are swallowed because there is no page left to
    // report them on.
    try {
      co_await fetchPasskeys(app);
    } catch (...) {
    }
  }
}

}  // namespace lk
