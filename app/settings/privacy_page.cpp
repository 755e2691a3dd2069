/*
 * Shows the account's privacy and security settings and carries out the changes made there,
 * including blocking users and deleting the account. PrivacyPage fetches the server's answer in
 * _load, checks and stores it in _take, and build turns the stored members and the local prefs
 * into rows. A row starts a coroutine that asks the user, sends or stores the choice, then updates
 * the members and calls rebuild(). Rows that lead to other pages go through _open, which loads
 * everything again afterwards. BlockedPage keeps its own list and refetches it after each change.
 * Coroutines can outlive their page, so members are touched after a wait only once StillShown
 * agrees.
 */
#include "settings/privacy_page.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include <qcoro/qcorofuture.h>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "base/workers.h"
#include "communities/lock.h"
#include "communities/security_key.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/overlay.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/toggle.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

using namespace privacy_page;

constexpr int kUserRow = 60;
constexpr int kErrorSize = 13;
constexpr double kBusyOpacity = 0.45;
constexpr double kMaxWhole = 9.0e15;  // whole numbers a double holds exactly

// The literals hold characters outside ASCII, such as the dash in "4–8 digits", so they are read
// as UTF-8 before the translation lookup.
QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

// HexArgb keeps the alpha, so a half-transparent theme colour stays so in the style sheet. Plain
// name() would drop it.
QString css(const QColor& c) {
  return QStringLiteral("color: %1").arg(c.name(QColor::HexArgb));
}

// The colour is read from the theme at the time of the call and then baked into a style sheet, so
// a widget keeps it until it is built again.
QColor ink(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

// A number of the answer, truncated to a whole one; throws when it is no number.
qint64 whole(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  // A missing key gives an undefined value, which is no double either, so absent and wrongly typed
  // fields both throw here. The finite test must come before the cast below.
  if (!v.isDouble() || !std::isfinite(v.toDouble()))
    throw JsonTypeError(QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
  // Clamping first keeps the cast defined, since a double outside the range of qint64 has no valid
  // result. 30.9 gives 30, -1.5 gives -1 and 1e18 gives 9000000000000000.
  return qint64(std::trunc(std::clamp(v.toDouble(), -kMaxWhole, kMaxWhole)));
}

const QString kPasscode = QStringLiteral("passcode");
const QString kBiometric = QString::fromLatin1(lock::kBiometricPref);
const QString kLinkPreviews = QStringLiteral("linkpreview.on");

// A small coloured tile with a white icon, the leading view of the lock rows.
QWidget* tile(const QString& icon, QRgb color) {
  auto* box = new QWidget;
  box->setFixedSize(kTile, kTile);
  // name() without a format writes only red, green and blue: 0xFF5856D6 becomes "#5856d6".
  box->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                         .arg(QColor::fromRgba(color).name())
                         .arg(kTileRadius));
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(new LkIcon(icon, kTileIcon, QColor(Qt::white)), 0, Qt::AlignCenter);
  return box;
}

// Hands out a shared pointer, so a coroutine that holds it in a local keeps the Api alive over its
// waits even if the app state lets go of it meanwhile. Throws when there is none: callers with a
// try show the text, the others let it pass out of the coroutine.
std::shared_ptr<Api> apiOf(AppState& app) {
  if (!app.api) throw std::runtime_error("not signed in");
  return app.api;
}

// A user of the lists: avatar, name over address, an optional end view.
class UserRow : public QWidget {
 public:
  // The end view may be null, and so may onTap: the block list passes a button and no tap, the
  // picker a tap and no button. The context widget supplies the theme, as this row has no parent
  // yet while it is being built.
  UserRow(AppState& app, const User& user, QWidget* end, std::function<void()> onTap, QWidget* context)
      : _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("user%1").arg(user.id));
    setFixedHeight(kUserRow);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(settings_rows::kRowInsetH, 0, settings_rows::kRowInsetH, 0);
    row->setSpacing(12);
    auto* face = new Avatar(app_media::of(app), user.displayName, user.id, user.avatarFile, kUserAvatar,
                            false, false, this);
    // The avatar lets the mouse through, so a click on it reaches the row's own release handler.
    face->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(face);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addStretch(1);
    auto* name = new QLabel(user.displayName, this);
    // Names and addresses come from other users. Plain text keeps markup in them from being
    // rendered.
    name->setTextFormat(Qt::PlainText);
    // With an ignored width hint a very long name cannot widen the row or push out the end view;
    // it gets just the width the layout has left.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont f = name->font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    name->setFont(f);
    name->setStyleSheet(css(ink(context)));
    texts->addWidget(name);
    auto* address = new QLabel(user.address, this);
    address->setTextFormat(Qt::PlainText);
    address->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont s = address->font();
    s.setPixelSize(13);
    address->setFont(s);
    address->setStyleSheet(css(settings_rows::secondaryText(context)));
    // A user without an address shows the name alone, and the stretches above and below keep it
    // centred in the fixed height.
    address->setVisible(!user.address.isEmpty());
    texts->addWidget(address);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    if (end) row->addWidget(end);
    if (_onTap) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release must still lie inside the row, so pressing and then dragging off cancels the
    // tap. The callback comes last because it may close the sheet that holds this row.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// The sheet's content: at least its minimum height, so the sheet takes that share of the window.
class SheetBody : public QWidget {
 public:
  // A plain sizeHint comes from the layout and may be smaller than the minimum height that _add
  // sets; the larger of the two wins in each direction.
  QSize sizeHint() const override { return QWidget::sizeHint().expandedTo(minimumSize()); }
};

QPushButton* textButton(const QString& text, const QColor& color, QWidget* parent = nullptr) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  QFont f = b->font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  b->setStyleSheet(
      QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 6px; }")
          .arg(color.name()));
  return b;
}

// One try of the deletion: the dialog busy, POST "/me/delete", then closed
// with yes, or open again with the failure under the field. Everything it
// touches comes by value: the dialog may go while it waits.
QCoro::Task<> deleteStep(QPointer<Dialog> dialog, QPointer<QLineEdit> field, QPointer<QLabel> error,
                         std::shared_ptr<bool> busy, std::weak_ptr<Api> weakApi) {
  // Enter in the field and the delete button both lead here. The shared flag lets one request run
  // at a time, and it stays set after a success, so nothing can send a second one while the dialog
  // closes.
  if (*busy || !dialog || !field || !error) co_return;
  *busy = true;
  error->hide();
  error->clear();
  field->setEnabled(false);
  // Cancel is disabled along with the rest, so the dialog cannot be closed with "no" while the
  // server may already be deleting the account.
  for (QPushButton* b : dialog->buttons()) {
    b->setEnabled(false);
    auto* faded = new QGraphicsOpacityEffect(b);
    faded->setOpacity(kBusyOpacity);
    b->setGraphicsEffect(faded);
  }
  // Copied before the wait, as the field may be gone by the time the request is answered.
  const QString password = field->text();
  try {
    // The strong pointer lives in the coroutine's frame until the request ends. A session that has
    // already gone turns into an ordinary failure, shown under the field.
    std::shared_ptr<Api> api = weakApi.lock();
    if (!api) throw std::runtime_error("not signed in");
    QCoro::Task<QJsonValue> deleting = api->deleteAccount(password);
    co_await std::move(deleting);
    // The true value ends the wait in _deleteNow, which then signs out.
    if (dialog) dialog->close(QVariant(true));
  } catch (...) {
    // The text is taken first, while the exception is still the current one; then the widgets are
    // checked, since the wait may have outlived them.
    const QString text = errorText(std::current_exception());
    if (!dialog || !field || !error) co_return;
    *busy = false;
    field->setEnabled(true);
    for (QPushButton* b : dialog->buttons()) {
      b->setEnabled(true);
      // Setting no effect also deletes the fading one, so each try starts with a fresh effect.
      b->setGraphicsEffect(nullptr);
    }
    error->setText(text);
    error->show();
    // The error label was hidden and now takes up space, so the dialog has to be laid out again to
    // fit it.
    dialog->relayout();
    field->setFocus();
  }
}
}  // namespace

// The order here is the order of the rows in build. The first part is the key looked up in the
// server's map and sent back by _edit; the second is the English label, which callers pass through
// i18n::tr.
QList<std::pair<QString, QString>> privacy_page::rules() {
  return {{QStringLiteral("last_seen"), QStringLiteral("Last seen & online")},
          {QStringLiteral("groups"), QStringLiteral("Groups")},
          {QStringLiteral("calls"), QStringLiteral("Calls")},
          {QStringLiteral("avatar"), QStringLiteral("Profile photos")},
          {QStringLiteral("bio"), QStringLiteral("About")},
          {QStringLiteral("birthday"), QStringLiteral("Date of birth")},
          {QStringLiteral("forwards"), QStringLiteral("Forwarded messages")},
          {QStringLiteral("voice"), QStringLiteral("Voice messages")},
          {QStringLiteral("messages"), QStringLiteral("Messages")}};
}

// The first part is what is stored and sent, the second the untranslated label. build uses the
// pairs to name a stored value, and _edit offers them as the options.
QList<std::pair<QString, QString>> privacy_page::values() {
  return {{QStringLiteral("everyone"), QStringLiteral("Everybody")},
          {QStringLiteral("chats"), QStringLiteral("My chats")},
          {QStringLiteral("nobody"), QStringLiteral("Nobody")}};
}

// True for 4 to kPasscodeMax ASCII digits: "1234" passes, while "123", "12 34" and an empty text
// fail.
bool privacy_page::validPasscode(const QString& text) {
  if (text.size() < 4 || text.size() > kPasscodeMax) return false;
  // ASCII digits only: other scripts' digits are no passcode.
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return true;
}

// Turns days into whole months, with 0 meaning that the account is never deleted. Under a year a
// month counts as 30 days, so 90 gives 3. From 365 on, whole years count as 12 months each, so
// 3650 gives 120 where dividing by 30 would give 121. The division must come before the
// multiplication: 400 days give 1 year, hence 12.
QString _ttlLabel(qint64 days) {
  if (days == 0) return t("Never");
  const qint64 months = days < 365 ? days / 30 : days / 365 * 12;
  return i18n::monthsCount(int(std::clamp<qint64>(months, INT_MIN, INT_MAX)));
}

// --- The page -------------------------------------------------------------------

PrivacyPage::PrivacyPage(AppState& app, QWidget* parent) : PageColumn(app, parent) {
  setObjectName(QStringLiteral("PrivacyPage"));
  // The constructor does not wait for the answer. Until it arrives _loaded is false and build
  // shows the spinner.
  detached(_load());
}

// Takes over the server's answer as a whole or not at all. Everything that can throw runs into
// locals first, and the members are assigned at the end, so a malformed answer leaves the earlier
// state untouched.
void PrivacyPage::_take(const QJsonObject& answer) {
  const QJsonValue rules = answer.value(QLatin1String("rules"));
  if (!rules.isObject()) throw JsonTypeError(QStringLiteral("rules is not a map"));
  const qint64 away = whole(answer, "away_ttl_days");
  const qint64 blocked = whole(answer, "blocked");
  // This field may be absent and then counts as 0. The two above are required, and without them
  // the answer is refused.
  const qint64 autoDelete = answer.contains(QLatin1String("auto_delete")) ? whole(answer, "auto_delete") : 0;
  QHash<QString, QString> taken;
  const QJsonObject map = rules.toObject();
  // A value that is not a string is kept as its text, true as "true" for example. build shows such
  // a value as it stands, since it matches no option.
  for (auto it = map.begin(); it != map.end(); ++it)
    taken.insert(it.key(), it.value().isString() ? it.value().toString() : it.value().toVariant().toString());
  _rules = std::move(taken);
  _awayDays = away;
  _blocked = blocked;
  _autoDelete = autoDelete;
}

QCoro::Task<> PrivacyPage::_load() {
  // Created before the first wait, while the page surely exists. After a wait it must be asked
  // before any member is used.
  const StillShown shown(this);
  AppState& app = _app;
  try {
    std::shared_ptr<Api> api = apiOf(app);
    QCoro::Task<QJsonObject> asking = api->privacy();
    const QJsonObject answer = co_await std::move(asking);
    if (!shown) co_return;
    // Runs on its own, so slow or failing security requests do not hold back the page. It starts
    // ahead of _take and therefore also runs when that throws.
    detached(_loadSecurity());
    _take(answer);
    _loaded = true;
    _error.reset();
    rebuild();
  } catch (...) {
    if (!shown) co_return;
    // build shows the error only while nothing has been loaded. When a later reload fails, the
    // rows keep their last good values.
    _error = errorText(std::current_exception());
    rebuild();
  }
}

QCoro::Task<> PrivacyPage::_keyCheck() {
  const StillShown shown(this);
  QCoro::Task<bool> asking = SecurityKey::available();
  const bool available = co_await std::move(asking);
  // _loadSecurity starts this check on each load, so the page is rebuilt only when the answer
  // differs from the one it has.
  if (!shown || available == _keyAvailable) co_return;
  _keyAvailable = available;
  rebuild();
}

QCoro::Task<> PrivacyPage::_loadSecurity() {
  const StillShown shown(this);
  AppState& app = _app;
  detached(_keyCheck());
  try {
    std::shared_ptr<Api> api = apiOf(app);
    QCoro::Task<QJsonValue> twoStep = api->get(QStringLiteral("/me/two-step"));
    const QJsonObject two = (co_await std::move(twoStep)).toObject();
    QCoro::Task<QJsonValue> keys = api->get(QStringLiteral("/me/passkeys"));
    const QJsonValue list = co_await std::move(keys);
    if (!list.isArray()) throw JsonTypeError(QStringLiteral("passkeys is not a list"));
    // Both answers are in and checked before the first assignment, so the three members change
    // together and one rebuild shows them.
    if (!shown) co_return;
    // Only a JSON true counts as on; a missing or differently typed field reads as off.
    _twoStep = two.value(QLatin1String("enabled")) == QJsonValue(true);
    // Here the doubt goes the other way: only an explicit false means that no password is set, so
    // a missing field leaves the row at "Change".
    _passwordSet = two.value(QLatin1String("password_set")) != QJsonValue(false);
    _passkeys = int(list.toArray().size());
    rebuild();
  } catch (...) {
    // The summary keeps what it showed.
  }
}

void PrivacyPage::build(QVBoxLayout* column) {
  // Before the first good answer there are no values to show, so the column holds just the spinner
  // or the error with its retry button.
  if (!_loaded) {
    auto* centre = new QWidget;
    centre->setMinimumHeight(320);
    auto* l = new QVBoxLayout(centre);
    l->addStretch(1);
    if (_error) {
      auto* text = new QLabel(*_error, centre);
      text->setObjectName(QStringLiteral("loadError"));
      text->setTextFormat(Qt::PlainText);
      text->setWordWrap(true);
      text->setAlignment(Qt::AlignCenter);
      QFont tf = text->font();
      tf.setPixelSize(15);
      text->setFont(tf);
      text->setStyleSheet(css(ink(this)));
      l->addWidget(text);
      auto* again = textButton(t("Try again"), ChatTheme::of(this).text.accent, centre);
      again->setObjectName(QStringLiteral("tryAgain"));
      QPointer<PrivacyPage> self(this);
      // The button is the context object, so the connection ends with it. The page is held by a
      // QPointer and checked before use.
      connect(again, &QPushButton::clicked, again, [self] {
        if (self) detached(self->_load());
      });
      l->addWidget(again, 0, Qt::AlignCenter);
    } else {
      auto* spinner = new Spinner(centre);
      spinner->setObjectName(QStringLiteral("pageProgress"));
      l->addWidget(spinner, 0, Qt::AlignCenter);
    }
    l->addStretch(1);
    // Over the column's closing stretch: centred in the page.
    column->addWidget(centre, 1000);
    return;
  }
  AppState& app = _app;
  QPointer<PrivacyPage> self(this);
  // Turns a member coroutine into a row's tap callback. The QPointer makes a tap that arrives
  // after the page has gone do nothing.
  auto run = [self](QCoro::Task<> (PrivacyPage::*step)()) {
    return [self, step] {
      if (self) detached((self.data()->*step)());
    };
  };
  // An empty pref means that no passcode is set, the same test that _passcode uses to choose
  // between setting and turning off.
  const bool passcode = !app.pref(prefs::passcode).isEmpty();
  auto row = [](const QString& title, Row2Options o, const char* name) {
    auto* r = new Row2(title, std::move(o));
    r->setObjectName(QString::fromLatin1(name));
    return r;
  };
  QList<QWidget*> lock;
  lock << row(t("Passcode lock"),
              {.value = passcode ? t("On") : t("Off"),
               .leading = tile(QStringLiteral("lock"), 0xFF5856D6),
               .onTap = run(&PrivacyPage::_passcode),
               .chevron = true},
              "passcodeRow");
  // The other ways to unlock stand in for the passcode, so their rows exist only while there is
  // one. The security key row also needs _keyAvailable from _keyCheck.
  if (passcode) {
    auto* toggle = new ToggleSwitch(app.pref<bool>(kBiometric, false));
    toggle->setObjectName(QStringLiteral("biometricSwitch"));
    connect(toggle, &ToggleSwitch::toggled, toggle, [self](bool on) {
      if (self) detached(self->_setBiometric(on));
    });
    lock << row(t("Unlock with Face ID or fingerprint"),
                {.trailing = toggle, .leading = tile(QStringLiteral("fingerprint"), 0xFF34C759)},
                "biometricRow");
    if (_keyAvailable)
      lock << row(t("Unlock with a security key"),
                  {.subtitle = t("YubiKey · NFC, USB"),
                   .value = SecurityKey::enrolled(app) ? t("On") : t("Off"),
                   .leading = tile(QStringLiteral("usb"), 0xFF0A84FF),
                   .onTap = run(&PrivacyPage::_securityKey),
                   .chevron = true},
                  "securityKeyRow");
  }
  // The page factories below run later, when a row is tapped, so they capture the app by pointer
  // and the flag by value rather than reach through the page.
  AppState* a = &app;
  const bool passwordSet = _passwordSet;
  lock << row(t("Blocked users"),
              {.value = QString::number(_blocked),
               .leading = tile(QStringLiteral("block"), 0xFFFF3B30),
               .onTap =
                   [self, a] {
                     if (self) detached(self->_open([a] { return new BlockedPage(*a); }));
                   },
               .chevron = true},
              "blockedRow");
  lock << row(t("Password"),
              {.value = _passwordSet ? t("Change") : t("Not set"),
               .leading = tile(QStringLiteral("key"), 0xFFFF9500),
               .onTap =
                   [self, a, passwordSet] {
                     if (self)
                       detached(self->_open([a, passwordSet] { return new PasswordPage(*a, passwordSet); }));
                   },
               .chevron = true},
              "passwordRow");
  lock << row(t("Two-step verification"),
              {.value = _twoStep ? t("On") : t("Off"),
               .leading = tile(QStringLiteral("lock_clock"), 0xFF30B0C7),
               .onTap =
                   [self, a] {
                     if (self) detached(self->_open([a] { return new TwoStepPage(*a); }));
                   },
               .chevron = true},
              "twoStepRow");
  lock << row(t("Passkey"),
              {.value = _passkeys ? QString::number(_passkeys) : t("Off"),
               .leading = tile(QStringLiteral("person_check"), 0xFF007AFF),
               .onTap =
                   [self, a] {
                     if (self) detached(self->_open([a] { return new PasskeysPage(*a); }));
                   },
               .chevron = true},
              "passkeyRow");
  lock << row(t("Auto-delete messages"),
              {.value = settings_pages::ttlName(_autoDelete),
               .leading = tile(QStringLiteral("hourglass"), 0xFFAF52DE),
               .onTap = run(&PrivacyPage::_editAutoDelete),
               .chevron = true},
              "autoDeleteRow");
  column->addWidget(new Group(lock));

  column->addWidget(
      new Group(t("Links"),
                t("Your server opens the link and makes the card, not your phone: the site never "
                  "learns who reads. Not in secret chats."),
                {new PrefSwitch(app, kLinkPreviews, true, t("Link previews"))}));

  // One row per entry of rules(), whatever the server sent: a key in the answer that is not in
  // that list gets no row.
  QList<QWidget*> ruleRows;
  QHash<QString, QString> valueLabels;
  for (const auto& [value, label] : values())
    valueLabels.insert(value, label);
  for (const auto& [key, label] : rules()) {
    const QString stored = _rules.value(key);
    // Not sent: "Everybody"; a value of no option: as sent.
    const QString shown = !_rules.contains(key)          ? t("Everybody")
                          : valueLabels.contains(stored) ? i18n::tr(valueLabels.value(stored))
                                                         : stored;
    auto* r = new Row2(i18n::tr(label), Row2Options{.value = shown,
                                                    .onTap =
                                                        [self, key] {
                                                          if (self) detached(self->_edit(key));
                                                        },
                                                    .chevron = true});
    r->setObjectName(QStringLiteral("rule:") + key);
    ruleRows << r;
  }
  column->addWidget(new Group(t("Privacy"), std::nullopt, ruleRows));

  column->addWidget(new Group(
      t("Delete my account"),
      t("If you do not sign in for this long, your account is deleted together with its messages."),
      {row(t("If away for"),
           {.value = _ttlLabel(_awayDays), .onTap = run(&PrivacyPage::_editTtl), .chevron = true}, "awayRow"),
       row(t("Delete account now"),
           {.onTap = run(&PrivacyPage::_deleteNow), .color = widgets::dangerColor(this)}, "deleteRow")}));
}

// Pushes a page, waits for the push to finish and then loads again, because the pages opened here
// can change the blocked count, the password, two-step and passkey rows. Without a navigator
// nothing happens.
QCoro::Task<> PrivacyPage::_open(std::function<QWidget*()> make) {
  const StillShown shown(this);
  Navigator* nav = Navigator::of(this);
  if (!nav) co_return;
  QCoro::Task<QVariant> pushing = nav->push(widgets::macRoute(std::move(make)));
  co_await std::move(pushing);
  if (!shown) co_return;
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

// The key comes by value: the coroutine goes on after the tap callback has returned, so a
// reference could dangle.
QCoro::Task<> PrivacyPage::_edit(QString key) {
  const StillShown shown(this);
  AppState& app = _app;
  QString title;
  for (const auto& [k, label] : rules())
    if (k == key) title = i18n::tr(label);
  QList<std::pair<QString, QString>> options;
  for (const auto& [value, label] : values())
    options.append({value, i18n::tr(label)});
  const QString current = _rules.value(key);
  QCoro::Task<std::optional<QString>> picking = widgets::pickOption<QString>(
      this, current, options, title, t("\"My chats\" means people you share a chat with on this server."));
  const std::optional<QString> choice = co_await std::move(picking);
  // No choice means the picker was dismissed, and then nothing is sent.
  if (!choice || !shown) co_return;
  std::shared_ptr<Api> api = apiOf(app);
  OrderedJson rule = OrderedJson::object();
  // The change carries just this one key, but the answer brings the whole map, which replaces
  // _rules below. The rows thus show what the server holds, not what was picked.
  rule.insert(key, *choice);
  // A failure is not caught here: the global handler shows it; the rules stay.
  QCoro::Task<QJsonObject> setting = api->setPrivacy(std::nullopt, std::move(rule));
  const QJsonObject answer = co_await std::move(setting);
  if (!shown) co_return;
  const QJsonObject map = answer.value(QLatin1String("rules")).toObject();
  QHash<QString, QString> taken;
  for (auto it = map.begin(); it != map.end(); ++it)
    taken.insert(it.key(), it.value().isString() ? it.value().toString() : it.value().toVariant().toString());
  _rules = std::move(taken);
  rebuild();
}

QCoro::Task<> PrivacyPage::_editTtl() {
  const StillShown shown(this);
  AppState& app = _app;
  QList<std::pair<qint64, QString>> options;
  // The labels come from the function that also names the row's value, so picker and row agree: 1,
  // 3, 6 and 12 months, then "Never" for 0.
  for (const qint64 days : {30, 90, 180, 365, 0})
    options.append({days, _ttlLabel(days)});
  QCoro::Task<std::optional<qint64>> picking =
      widgets::pickOption<qint64>(this, _awayDays, options, t("If away for"));
  const std::optional<qint64> choice = co_await std::move(picking);
  if (!choice || !shown) co_return;
  std::shared_ptr<Api> api = apiOf(app);
  QCoro::Task<QJsonObject> setting = api->setPrivacy(*choice);
  co_await std::move(setting);
  if (!shown) co_return;
  // Set only after the request succeeded. A failure leaves the coroutine before this line, and the
  // row keeps the old period.
  _awayDays = *choice;
  rebuild();
}

QCoro::Task<> PrivacyPage::_editAutoDelete() {
  const StillShown shown(this);
  AppState& app = _app;
  QList<std::pair<qint64, QString>> options;
  // 0 comes first and is also what _take assumes when the server sends no timer.
  for (const qint64 s : {qint64(0), settings_pages::kTtlHour, settings_pages::kTtlDay,
                         settings_pages::kTtlWeek, settings_pages::kTtlMonth})
    options.append({s, settings_pages::ttlName(s)});
  QCoro::Task<std::optional<qint64>> picking = widgets::pickOption<qint64>(
      this, _autoDelete, options, t("Auto-delete messages"),
      t("New chats you start get this timer. Each chat can have its own, set in the chat profile."));
  const std::optional<qint64> choice = co_await std::move(picking);
  if (!choice || !shown) co_return;
  try {
    std::shared_ptr<Api> api = apiOf(app);
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("auto_delete"), *choice);
    QCoro::Task<QJsonValue> patching = api->patch(QStringLiteral("/me/privacy"), std::move(body));
    co_await std::move(patching);
    if (!shown) co_return;
    _autoDelete = *choice;
    rebuild();
  } catch (...) {
    // The failure is shown as a toast and _autoDelete keeps its value, so the row still matches
    // the last known state.
    if (shown) widgets::toast(this, errorText(std::current_exception()));
  }
}

QCoro::Task<> PrivacyPage::_passcode() {
  const StillShown shown(this);
  AppState& app = _app;
  if (!app.pref(prefs::passcode).isEmpty()) {
    QCoro::Task<bool> asking =
        dialogs::confirm(this, t("Passcode lock"), t("Turn off the passcode on this device?"), t("Turn off"));
    const bool off = co_await std::move(asking);
    // The page is not checked here: the user has agreed, and what follows uses only the app, so
    // the passcode is cleared even if the page has closed meanwhile.
    if (!off) co_return;
    // "lock.biometric" keeps its value; its row hides with the passcode.
    QCoro::Task<> clearing = app.setPref(kPasscode, QString());
    co_await std::move(clearing);
    co_return;
  }
  QCoro::Task<std::optional<QString>> asking = dialogs::askText(
      this, t("Set a passcode"),
      dialogs::TextFieldOptions{.hint = t("4–8 digits"), .maxLength = kPasscodeMax, .hidden = true});
  const std::optional<QString> typed = co_await std::move(asking);
  if (!typed || !shown) co_return;
  // The field limits just the length at the top. Too few characters, or characters that are not
  // digits, are caught here, and nothing is stored.
  if (!validPasscode(*typed)) {
    widgets::toast(this, t("The passcode must be 4–8 digits"));
    co_return;
  }
  // Only the salted verifier is stored, made off the UI thread.
  auto making = QtConcurrent::run(workers(), lock::makeVerifier, *typed);
  const QString verifier = co_await making;
  // The open app stays open: the passcode is asked at the next start or lock.
  app.unlock();
  QCoro::Task<> storing = app.setPref(kPasscode, verifier);
  co_await std::move(storing);
  if (shown) widgets::toast(this, t("Larkspur will ask for the passcode when it starts."));
}

QCoro::Task<> PrivacyPage::_setBiometric(bool on) {
  const StillShown shown(this);
  AppState& app = _app;
  // Turning the switch on needs one successful unlock first, so the pref cannot promise something
  // this device cannot do. Turning it off is stored right away.
  if (on) {
    QCoro::Task<bool> checking = lock::biometricUnlock(t("Unlock Larkspur"));
    const bool passed = co_await std::move(checking);
    if (!passed) {
      if (shown) {
        widgets::toast(this,
                       t("Face ID or fingerprint is not set up on this device, or was not recognised."));
        // The switch has already moved under the user's finger. Building the page again makes a
        // new one from the stored pref, which is unchanged.
        rebuild();
      }
      co_return;
    }
  }
  QCoro::Task<> storing = app.setPref(kBiometric, on);
  co_await std::move(storing);
  if (shown) rebuild();
}

QCoro::Task<> PrivacyPage::_securityKey() {
  const StillShown shown(this);
  AppState& app = _app;
  // The same row adds or removes the key. A failed enrolment ends in a toast; removal asks first
  // and does nothing on "no".
  if (!SecurityKey::enrolled(app)) {
    try {
      QCoro::Task<> enrolling = SecurityKey::enroll(this, app);
      co_await std::move(enrolling);
      if (shown) widgets::toast(this, t("Security key added. Tap it on the lock screen to unlock."));
    } catch (...) {
      if (shown) widgets::toast(this, errorText(std::current_exception()));
    }
  } else {
    QCoro::Task<bool> asking = dialogs::confirm(
        this, t("Security key"), t("Stop unlocking with this security key?"), t("Remove"), true);
    const bool remove = co_await std::move(asking);
    if (remove) {
      QCoro::Task<> forgetting = SecurityKey::forget(app);
      co_await std::move(forgetting);
    }
  }
  // Reached on success, failure and refusal alike. The row reads enrolled() again, so it shows the
  // real state in each case.
  if (shown) rebuild();
}

QCoro::Task<> PrivacyPage::_deleteNow() {
  const StillShown shown(this);
  AppState& app = _app;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("deleteContent"));
  content->setFixedWidth(dialogs::contentWidth(this));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* field = new QLineEdit(content);
  field->setObjectName(QStringLiteral("deletePassword"));
  field->setEchoMode(QLineEdit::Password);
  field->setPlaceholderText(t("Password"));
  const auto& scheme = ChatTheme::of(this).scheme;
  field->setStyleSheet(
      QStringLiteral("QLineEdit { lineedit-password-character: 8226; color: %1; background: %2; "
                     "border: 1px solid %3; border-radius: 8px; padding: 8px 10px; }"
                     "QLineEdit:disabled { color: %4; }")
          .arg(QColor::fromRgba(scheme.onSurface).name(),
               QColor::fromRgba(scheme.surfaceContainerHighest).name(),
               QColor::fromRgba(scheme.outlineVariant).name(),
               QColor::fromRgba(scheme.onSurfaceVariant).name()));
  col->addWidget(field);
  auto* error = new QLabel(content);
  error->setObjectName(QStringLiteral("deleteError"));
  error->setTextFormat(Qt::PlainText);
  error->setWordWrap(true);
  QFont ef = error->font();
  ef.setPixelSize(kErrorSize);
  error->setFont(ef);
  error->setStyleSheet(css(widgets::dangerColor(this)));
  // Hidden while empty, so it takes no room in the column until deleteStep has a failure to show.
  error->hide();
  col->addWidget(error);
  QList<DialogAction> actions{DialogAction{t("Cancel")}, DialogAction{t("Delete account"), true, true}};
  // The dialog neither closes by itself on an action nor can be dismissed: deleteStep must be able
  // to keep it open, show an error and allow another try with the same field.
  auto* d = new Dialog(
      this, t("Delete account now"),
      t("Your profile, sign-ins and devices are removed at once and you are signed out everywhere. "
        "Messages you sent stay in their chats under the name “Deleted account”. This cannot be "
        "undone."),
      std::move(actions), DialogOptions{.dismissible = false, .actionsClose = false, .content = content});
  d->setObjectName(QStringLiteral("deleteDialog"));
  // Copied out before the dialog opens, so the wait below does not depend on the dialog pointer.
  const Completer<ModalLayer::Result> result = d->result();
  auto busy = std::make_shared<bool>(false);
  QPointer<Dialog> dialog(d);
  // A weak pointer, so an open dialog does not keep the session's Api alive. Each try locks it
  // anew.
  std::weak_ptr<Api> weakApi = app.api;
  QPointer<QLineEdit> input(field);
  QPointer<QLabel> note(error);
  auto step = [dialog, input, note, busy, weakApi] {
    detached(deleteStep(dialog, input, note, busy, weakApi));
  };
  connect(d, &Dialog::action, d, [d, step](int index) {
    // The index follows the order of the actions above: 0 is Cancel, and the other one starts a
    // deletion try.
    if (index == 0) {
      d->close(QVariant(false));
      return;
    }
    step();
  });
  connect(field, &QLineEdit::returnPressed, d, step);
  d->open();
  field->setFocus();
  const auto chosen = co_await result.wait();
  // Both an empty result and "no" end here, and the account stays signed in.
  if (!chosen || !chosen->toBool()) co_return;
  // Popping may destroy this page, so it is the last use of it. The logout goes through the local
  // reference and happens even when the page had already gone.
  if (shown)
    if (Navigator* nav = Navigator::of(this)) nav->popToRoot();
  QCoro::Task<> leaving = app.logout();
  co_await std::move(leaving);
}

// --- Blocked users --------------------------------------------------------------

BlockedPage::BlockedPage(AppState& app, QWidget* parent) : SecurityPage(app, t("Blocked users"), parent) {
  setObjectName(QStringLiteral("BlockedPage"));
  auto* add = new QPushButton(_back->parentWidget());
  add->setObjectName(QStringLiteral("blockAction"));
  add->setFlat(true);
  add->setCursor(Qt::PointingHandCursor);
  add->setFixedSize(36, 36);
  add->setIcon(QIcon(icons::tinted(QStringLiteral("block"), 22, ChatTheme::chat(this).accent, 2)));
  add->setIconSize(QSize(22, 22));
  add->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  // The button joins the header bar that holds the back button. The cast is unchecked, so that
  // bar's layout must be a QHBoxLayout.
  static_cast<QHBoxLayout*>(_back->parentWidget()->layout())->addWidget(add);
  connect(add, &QPushButton::clicked, this, [this] { detached(_add()); });
  showContent();
  // Draws the page at once with an empty list, so "Block user" can be used before the server has
  // answered.
  _rebuild();
  detached(_load());
}

QCoro::Task<> BlockedPage::_load() {
  const StillShown shown(this);
  std::shared_ptr<Api> api = apiOf(_app);
  // A failure is not caught: the global handler shows it; the list stays.
  QCoro::Task<QList<User>> asking = api->blocks();
  QList<User> users = co_await std::move(asking);
  if (!shown) co_return;
  _users = std::move(users);
  _rebuild();
}

// Builds a whole new body from _users and swaps it for the old one, instead of adding or removing
// single rows.
void BlockedPage::_rebuild() {
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("blockedBody"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  QPointer<BlockedPage> self(this);
  auto* first = new Row2(t("Block user"), Row2Options{.onTap =
                                                          [self] {
                                                            if (self) detached(self->_add());
                                                          },
                                                      .color = ChatTheme::chat(this).accent});
  first->setObjectName(QStringLiteral("blockUserRow"));
  QList<QWidget*> rows{first};
  for (const User& u : std::as_const(_users)) {
    auto* unblock = textButton(t("Unblock"), ChatTheme::of(this).text.accent);
    unblock->setObjectName(QStringLiteral("unblock"));
    // The id is copied, as _users may be replaced before the button is clicked.
    const qint64 id = u.id;
    connect(unblock, &QPushButton::clicked, unblock, [self, id] {
      if (self) detached(self->_unblock(id));
    });
    rows << new UserRow(_app, u, unblock, {}, this);
  }
  col->addWidget(new Group(
      std::nullopt, t("Blocked users cannot write to you, call you or see your last seen and photo."), rows));
  col->addStretch(1);
  // The old body may hold the button whose click led here, so it is deleted later, from the event
  // loop. Hiding it first takes it out of the layout at once, and the two bodies never show
  // together.
  if (_body) {
    _body->hide();
    _body->deleteLater();
  }
  _body = body;
  _column->addWidget(body);
}

QCoro::Task<> BlockedPage::_add() {
  const StillShown shown(this);
  AppState& app = _app;
  // Users already on the list are left out of the picker. A set keeps that test cheap for a long
  // directory.
  QSet<qint64> blocked;
  for (const User& u : std::as_const(_users))
    blocked.insert(u.id);
  auto* list = new SheetBody;
  list->setObjectName(QStringLiteral("blockPicker"));
  auto* col = new QVBoxLayout(list);
  col->setContentsMargins(0, 0, 0, 16);
  col->setSpacing(0);
  auto* title = new QLabel(t("Block user"), list);
  title->setTextFormat(Qt::PlainText);
  QFont f = title->font();
  f.setPixelSize(17);
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(css(ink(this)));
  col->addWidget(title);
  col->addSpacing(8);
  const widgets::ScrollColumn scroll = widgets::scrollColumn(list, col, 1, BottomSheet::kMaxWidth, 0, 0);
  for (const User& u : std::as_const(app.directory)) {
    if (blocked.contains(u.id)) continue;
    QWidget* r = nullptr;
    const qint64 id = u.id;
    r = new UserRow(
        app, u, nullptr, [list, id] { sheet::close(list, QVariant(id)); }, this);
    scroll.column->addWidget(r);
  }
  scroll.column->addStretch(1);
  // The handle takes its own strip of the sheet, so it is subtracted: content and handle together
  // fill the kSheetHeight share of the window, even with few users.
  list->setMinimumHeight(int(window()->height() * kSheetHeight) - BottomSheet::kHandleArea);
  BottomSheet::Options options;
  options.maxHeightFactor = kSheetHeight;
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(this, list, options);
  const std::optional<QVariant> chosen = co_await std::move(showing);
  // Closing the sheet without picking anyone gives no value, and nobody is blocked.
  if (!chosen || !shown) co_return;
  std::shared_ptr<Api> api = apiOf(app);
  QCoro::Task<QJsonValue> blocking = api->block(chosen->toLongLong());
  co_await std::move(blocking);
  if (!shown) co_return;
  // Fetches the list again rather than adding the user locally, so the page shows the server's own
  // list.
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

// A failed request leaves the coroutine before the reload, so the user stays on the list. After a
// success the reload removes the row.
QCoro::Task<> BlockedPage::_unblock(qint64 userId) {
  const StillShown shown(this);
  std::shared_ptr<Api> api = apiOf(_app);
  QCoro::Task<QJsonValue> unblocking = api->unblock(userId);
  co_await std::move(unblocking);
  if (!shown) co_return;
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

}  // namespace lk
