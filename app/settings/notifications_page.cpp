/*
 * Builds the notification settings page and the tinted card at its top, which appears when the
 * system blocks the app's notifications or their sound. The card asks the notifier when it is
 * made, after an attempt to turn notifications on, and when the window's lifecycle returns to
 * resumed; its sentence decides whether it is visible. The page's switches are tied to
 * preferences, while a tap on a sound style or haptic scheme stores the choice and then plays a
 * sample. The page owns one card and puts it into the column at each build.
 */
#include "settings/notifications_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/app_settings.h"
#include "base/clock.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/lifecycle.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "core/msg_sound.h"
#include "core/notify.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

namespace {

// Opaque here: the icon uses it as it is, while paintEvent lowers the alpha for the card's
// background.
constexpr QRgb kRed = 0xFFFF3B30;
constexpr int kCardPad = 14;
constexpr int kCardIcon = 22;
constexpr int kCardText = 14;
// Shares the groups' margin, so the card's edges line up with theirs.
constexpr int kCardMargin = settings_rows::kGroupMargin;

QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

// Read by build and written by _pickStyle; both must use the same key.
const QString kStylePref = QStringLiteral("notify.style");

}  // namespace

// The first strings are what gets stored, so renaming one makes an earlier choice unknown, and
// build then marks "soft". Labels are translated when the rows are made.
QList<std::pair<QString, QString>> notifications_page::styles() {
  return {{QStringLiteral("soft"), QStringLiteral("Soft")},
          {QStringLiteral("classic"), QStringLiteral("Classic")},
          {QStringLiteral("crystal"), QStringLiteral("Crystal")},
          {QStringLiteral("minimal"), QStringLiteral("Minimal")}};
}

// The first strings are stored and also handed to Haptics::play, so they must stay values it
// understands.
QList<std::pair<QString, QString>> notifications_page::schemes() {
  return {{QStringLiteral("off"), QStringLiteral("Off")},
          {QStringLiteral("soft"), QStringLiteral("Soft")},
          {QStringLiteral("crisp"), QStringLiteral("Crisp")},
          {QStringLiteral("rich"), QStringLiteral("Rich")}};
}

// --- The system's answer ---------------------------------------------------------

SystemNotifications::SystemNotifications(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("SystemNotifications"));
  auto* outer = new QVBoxLayout(this);
  // paintEvent insets the tint by kCardMargin, so this places the content kCardPad inside the
  // coloured area.
  outer->setContentsMargins(kCardMargin + kCardPad, kCardPad, kCardMargin + kCardPad, 4);
  outer->setSpacing(4);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* icon = new LkIcon(QStringLiteral("bell_off"), kCardIcon, QColor::fromRgba(kRed), this);
  row->addWidget(icon, 0, Qt::AlignTop);
  _text = new QLabel(this);
  _text->setObjectName(QStringLiteral("systemText"));
  _text->setTextFormat(Qt::PlainText);
  _text->setWordWrap(true);
  QFont f = _text->font();
  f.setPixelSize(kCardText);
  _text->setFont(f);
  row->addWidget(_text, 1);
  outer->addLayout(row);
  _turnOn = new QPushButton(t("Turn on"), this);
  _turnOn->setObjectName(QStringLiteral("turnOn"));
  _turnOn->setFlat(true);
  _turnOn->setCursor(Qt::PointingHandCursor);
  outer->addWidget(_turnOn, 0, Qt::AlignRight);
  connect(_turnOn, &QPushButton::clicked, this, [this] { detached(_fix()); });
  // Stays hidden until an answer calls for a warning, so the card does not flash up while the
  // system is being asked.
  hide();
  detached(_check());
}

// Empty both before any answer and when banners and sound are allowed. With notifications on but
// sound off it gives the short sentence; with them off it gives the longer one, whatever the sound
// flag says.
QString SystemNotifications::text() const {
  if (!_allowed || (_allowed->on && _allowed->sound)) return {};
  return _allowed->on ? t("Sounds are turned off for Larkspur in this phone's settings.")
                      : t("Notifications are turned off for Larkspur in this phone's settings. Messages "
                          "arrive without a banner and without a sound.");
}

QCoro::Task<> SystemNotifications::_check() {
  // Made before the wait: the card may be destroyed while the system is still answering, and its
  // members must not be touched then.
  const StillShown shown(this);
  QCoro::Task<std::optional<NotifyPermission>> asking = _app.notifier().systemAllows();
  const std::optional<NotifyPermission> answer = co_await std::move(asking);
  if (!shown) co_return;
  // An empty answer replaces an earlier one too, which hides the card.
  _allowed = answer;
  _show();
}

QCoro::Task<> SystemNotifications::_fix() {
  const StillShown shown(this);
  QCoro::Task<bool> asking = _app.notifier().askAgain();
  const bool on = co_await std::move(asking);
  if (!shown) co_return;
  // Does not wait for the user to come back from the settings. The check below reads the state as
  // it is now, and the lifecycle watcher checks again on return.
  if (!on) app_settings::open(QString::fromLatin1(app_settings::kUrl));
  QCoro::Task<> checking = _check();
  co_await std::move(checking);
}

void SystemNotifications::_show() {
  // Follows the window's lifecycle once it is in one: a return to the front checks again.
  if (!_watcher && window() != this) {
    // Made once and owned by the card. Without a parent, window() is the card itself, so there is
    // no surrounding window to follow yet and a later call tries again.
    _watcher = new LifecycleWatcher(this, this);
    connect(_watcher, &LifecycleWatcher::changed, this, [this](AppLifecycle state) {
      if (state == AppLifecycle::resumed) detached(_check());
    });
  }
  const QString line = text();
  _text->setText(line);
  // Colours are read on each call, so every new answer is drawn in the current theme.
  const QColor accent = ChatTheme::of(this).text.accent;
  _text->setStyleSheet(
      QStringLiteral("color: %1").arg(QColor::fromRgba(ChatTheme::of(this).scheme.onSurface).name()));
  QFont b = _turnOn->font();
  b.setPixelSize(15);
  b.setWeight(QFont::DemiBold);
  _turnOn->setFont(b);
  _turnOn->setStyleSheet(
      QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 6px 4px; }")
          .arg(accent.name()));
  // The sentence alone controls visibility: a check that finds everything allowed hides the card
  // again.
  setVisible(!line.isEmpty());
}

void SystemNotifications::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor tint = QColor::fromRgba(kRed);
  // At 0.12 the red is a light wash, and what lies behind the card shows through.
  tint.setAlphaF(notifications_page::kCardAlpha);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect().adjusted(kCardMargin, 0, -kCardMargin, 0)),
                      notifications_page::kCardRadius, notifications_page::kCardRadius);
  p.fillPath(path, tint);
}

// --- The page -------------------------------------------------------------------

NotificationsPage::NotificationsPage(AppState& app, QWidget* parent)
    : PageColumn(app, parent), _card(new SystemNotifications(app, this)) {
  setObjectName(QStringLiteral("NotificationsPage"));
}

void NotificationsPage::build(QVBoxLayout* column) {
  AppState& app = _app;
  AppState* a = &app;
  // Handlers that call the page's own coroutines test this first, since they may run after the
  // page is gone. Those that need only AppState hold its pointer instead.
  QPointer<NotificationsPage> self(this);
  // The card lives across rebuilds: it keeps the system's last answer.
  column->addWidget(_card);
  // Name and fallback come from the shared key, so a row cannot disagree with other users of that
  // key about the value when nothing is stored.
  auto sw = [&app](const prefs::Key<bool>& key, const char* title) {
    return new PrefSwitch(app, key.name, key.fallback, t(title));
  };
  auto* test = new Row2(
      t("Send a test notification"),
      Row2Options{.onTap = [a] { detached(a->notifier().test()); }, .color = ChatTheme::chat(this).accent});
  test->setObjectName(QStringLiteral("testRow"));
  auto* reset = new Row2(t("Reset notification settings"),
                         Row2Options{.onTap =
                                         [self] {
                                           if (self) detached(self->_reset());
                                         },
                                     .color = QColor::fromRgba(ChatTheme::of(this).scheme.error)});
  reset->setObjectName(QStringLiteral("resetRow"));
  column->addWidget(
      new Group(t("Notifications"), std::nullopt,
                {sw(prefs::notifyOn, "Notifications"), sw(prefs::notifyPreview, "Message preview"),
                 sw(prefs::notifySound, "Sound"), sw(prefs::notifyVibrate, "Vibration"), test, reset}));
  column->addWidget(
      new Group(t("Receive on this device"), std::nullopt, {sw(prefs::notifyCalls, "Incoming calls")}));

  const QColor accent = ChatTheme::chat(this).accent;
  // Makes one row of a pick-one list. An unmarked row gets a null trailing widget, and the object
  // name tells the rows apart, as in "style:soft".
  auto choiceRow = [accent](const QString& label, bool marked, const QString& name,
                            std::function<void()> onTap) {
    QWidget* mark = nullptr;
    if (marked) {
      mark = new LkIcon(QStringLiteral("check"), notifications_page::kMark, accent);
      mark->setObjectName(QStringLiteral("checked"));
      mark->setFixedSize(notifications_page::kMark, notifications_page::kMark);
    }
    auto* row = new Row2(i18n::tr(label), Row2Options{.trailing = mark, .onTap = std::move(onTap)});
    row->setObjectName(name);
    return row;
  };
  // Any stored style that is not one of the four counts as "soft".
  QString style = app.pref<QString>(kStylePref, QStringLiteral("soft"));
  bool known = false;
  for (const auto& [value, label] : notifications_page::styles())
    known = known || value == style;
  // Changes only what is marked: a stored "bells" shows as Soft, but the preference keeps its
  // value until a row is tapped.
  if (!known) style = QStringLiteral("soft");
  QList<QWidget*> styleRows;
  for (const auto& [value, label] : notifications_page::styles()) {
    // The handler needs its own copy, because value refers into a temporary list that is gone
    // after the loop.
    const QString v = value;
    styleRows << choiceRow(label, value == style, QStringLiteral("style:") + value, [self, v] {
      if (self) detached(self->_pickStyle(v));
    });
  }
  styleRows << new PrefSwitch(app, QStringLiteral("notify.radioSound"), true, t("Radio sounds"));
  column->addWidget(new Group(
      t("Message sounds"), t("Tap a style to hear it: a message received, then a message sent."), styleRows));

  // A stored scheme is taken as it is: none is marked when it matches no row.
  const QString scheme = app.pref(prefs::hapticsScheme);
  QList<QWidget*> schemeRows;
  for (const auto& [value, label] : notifications_page::schemes()) {
    const QString v = value;
    schemeRows << choiceRow(label, value == scheme, QStringLiteral("scheme:") + value, [self, v] {
      if (self) detached(self->_pickScheme(v));
    });
  }
  column->addWidget(new Group(t("Haptics"), t("Tap a scheme to feel it."), schemeRows));

  column->addWidget(new Group(t("Badge counter"),
                              t("When off, the counter shows the number of unread chats, not messages."),
                              {sw(prefs::badgeOn, "Enabled"), sw(prefs::badgeGroups, "Include groups"),
                               sw(prefs::badgeMessages, "Count messages")}));
  column->addWidget(new Group(
      t("When the app is active"), t("Turn on to always get notifications, even while Larkspur is in front."),
      {sw(prefs::notifyWhenActive, "Show notifications"), sw(prefs::notifyInChat, "Sound in the open chat"),
       new PrefSwitch(app, QStringLiteral("notify.sendSound"), true, t("Sound when a message is sent"))}));
}

QCoro::Task<> NotificationsPage::_reset() {
  // Taken before the first suspension, so the later steps go on through AppState without reading
  // the page, which may close midway.
  AppState& app = _app;
  // Writes true to each of these rather than its fallback, one after another. Vibration, the sound
  // style, the haptic scheme and the sound in the open chat are not touched.
  for (const prefs::Key<bool>* key : {&prefs::notifyOn, &prefs::notifyPreview, &prefs::notifySound,
                                      &prefs::notifyCalls, &prefs::badgeOn, &prefs::badgeGroups}) {
    QCoro::Task<> setting = app.setPref(key->name, true);
    co_await std::move(setting);
  }
  // Deliberately off, not its default: the app in front stays quiet after a reset.
  QCoro::Task<> quiet = app.setPref(prefs::notifyWhenActive.name, false);
  co_await std::move(quiet);
  QCoro::Task<> counting = app.setPref(prefs::badgeMessages.name, false);
  co_await std::move(counting);
}

// The style is taken by value so that it lives in the coroutine's own frame; the row whose tap
// passed it may be rebuilt during the waits. Storing comes first, so the choice is already set
// when the sample starts.
QCoro::Task<> NotificationsPage::_pickStyle(QString style) {
  AppState& app = _app;
  QCoro::Task<> storing = app.setPref(kStylePref, style);
  co_await std::move(storing);
  QCoro::Task<> previewing = app.sounds().preview(style);
  co_await std::move(previewing);
}

// Uses the page only before the first wait; after that it needs just its own copy of the scheme,
// so closing the page does not disturb the sample.
QCoro::Task<> NotificationsPage::_pickScheme(QString scheme) {
  QCoro::Task<> storing = _app.setPref(prefs::hapticsScheme.name, scheme);
  co_await std::move(storing);
  // The scheme is passed explicitly, so the sample is of the tapped row. Two different feels are
  // played, one for a sent message and one for success.
  QCoro::Task<> first = Haptics::play(Feel::sent, scheme);
  co_await std::move(first);
  // Keeps the two feels 420 ms apart, so that they are felt as separate.
  QCoro::Task<> pause = clock::sleep(notifications_page::kSchemePause);
  co_await std::move(pause);
  QCoro::Task<> second = Haptics::play(Feel::success, scheme);
  co_await std::move(second);
}

}  // namespace lk
