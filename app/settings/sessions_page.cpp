/*
 * Turns the server's session list into rows and lets the user end sessions from them. A load
 * parses the answer into `_sessions` and rebuilds the column, so `build` works from stored data
 * and does no waiting of its own. The actions for ending sessions and linking a device run as
 * coroutines that finish with a fresh load, which is how their effect reaches the screen. Since
 * the page can vanish or the account can change during a wait, the coroutines check for this
 * before touching members again.
 */
#include "settings/sessions_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/link_device.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "shared/settings_rows.h"

namespace lk {

namespace sessions_page {

namespace {

// A rounded tile in a colour with a white icon.
class Tile : public QWidget {
 public:
  Tile(QString icon, QColor color, QWidget* parent) : QWidget(parent), _icon(std::move(icon)), _color(color) {
    setFixedSize(kTile, kTile);
  }
  const QString& icon() const { return _icon; }
  QColor color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawRoundedRect(rect(), kTileRadius, kTileRadius);
    // The icon is centred: (30 - 18) / 2.0 = 6, so it covers 6 to 24 on both axes of the tile.
    const double inset = (kTile - kTileIcon) / 2.0;
    icons::paint(p, QRectF(inset, inset, kTileIcon, kTileIcon), _icon, kTileIcon, Qt::white);
  }

 private:
  QString _icon;
  QColor _color;
};

}  // namespace

// Missing or mistyped fields fall back to the defaults, so an entry without an id gets 0.
// `lastUsed` is set when the value is a number and otherwise stays unset, which lets `build` leave
// out the stamp instead of showing a time of zero.
Session Session::fromJson(const QJsonObject& json) {
  Session s;
  s.id = json.value(QLatin1String("id")).toInteger();
  s.device = json.value(QLatin1String("device")).toString();
  s.ip = json.value(QLatin1String("ip")).toString();
  const QJsonValue used = json.value(QLatin1String("last_used"));
  if (used.isDouble()) s.lastUsed = used.toInteger();
  s.current = json.value(QLatin1String("current")).toBool();
  return s;
}

}  // namespace sessions_page

namespace sp = sessions_page;

SessionsPage::SessionsPage(AppState& app, QWidget* parent)
    : ColumnPage(app, Change::Prefs | Change::Accounts, parent) {
  setObjectName(QStringLiteral("SessionsPage"));
  // The first build runs with an empty `_sessions`, so the link row is there while the server is
  // being asked. `_load` then rebuilds with the answer.
  rebuild();
  detached(_load());
}

// The first match wins, so the order decides for descriptions that fit several tests: "web on
// Android" gives the android icon, not the globe. "web" is matched in any case, while the other
// names must match exactly: "WEB" gives the globe, "nas" falls through to the generic devices
// icon.
sp::DeviceIcon SessionsPage::_icon(const QString& device) {
  if (device.contains(QLatin1String("macOS"))) return {QStringLiteral("laptop"), 0xFF2F80ED};
  if (device.contains(QLatin1String("Android"))) return {QStringLiteral("android"), 0xFF34C759};
  if (device.contains(QLatin1String("iPad"))) return {QStringLiteral("tablet"), 0xFF5856D6};
  if (device.contains(QLatin1String("iPhone"))) return {QStringLiteral("phone"), 0xFF5856D6};
  if (device.contains(QLatin1String("web"), Qt::CaseInsensitive) || device.contains(QLatin1String("NAS")))
    return {QStringLiteral("globe"), 0xFFFF9500};
  return {QStringLiteral("devices"), 0xFF8E8E93};
}

QCoro::Task<> SessionsPage::_load() {
  QPointer<SessionsPage> self(this);
  const StillShown guard(this);
  // The client is held for the whole request and also remembers which account was asked. After the
  // wait it is compared with `_app.api`, so an answer for an account that has since been switched
  // away from is dropped.
  const std::shared_ptr<Api> client = _app.api;
  if (!client) co_return;
  // Parsing fills a local list that replaces `_sessions` after the checks below, so a failure
  // halfway leaves no partial list on the page.
  QList<sp::Session> list;
  try {
    QCoro::Task<QList<QJsonObject>> asked = client->sessions();
    const QList<QJsonObject> answer = co_await std::move(asked);
    for (const QJsonObject& o : answer)
      list.append(sp::Session::fromJson(o));
  } catch (...) {
    co_return;  // the list stays as it was
  }
  if (!self || !guard || _app.api != client) co_return;
  _sessions = std::move(list);
  rebuild();
  // The shared count is what the settings index shows beside its Active sessions row, so it has to
  // follow each successful load.
  _app.setSessionCount(int(_sessions.size()));
}

// If `endSession` throws, the exception leaves this coroutine before the reload and the list stays
// as it was. On success the list is fetched again instead of removing the row locally, so the page
// shows what the server reports.
QCoro::Task<> SessionsPage::_end(qint64 id) {
  QPointer<SessionsPage> self(this);
  const std::shared_ptr<Api> client = _app.api;
  if (!client) co_return;
  QCoro::Task<QJsonValue> ending = client->endSession(id);
  co_await std::move(ending);
  if (!self) co_return;
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

QCoro::Task<> SessionsPage::_endOthers() {
  QPointer<SessionsPage> self(this);
  const std::shared_ptr<Api> client = _app.api;
  if (!client) co_return;
  QCoro::Task<QJsonValue> ending = client->endOtherSessions();
  co_await std::move(ending);
  // The page may have been destroyed during the wait. `_load` is a member and uses `_app`, so it
  // must not be started on a dead page.
  if (!self) co_return;
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

QCoro::Task<> SessionsPage::_link() {
  QPointer<SessionsPage> self(this);
  QCoro::Task<> showing = link_device::showLinkDevice(this, _app);
  co_await std::move(showing);
  // The reload follows however the linking ended, so a device that signed in meanwhile appears
  // without reopening the page.
  if (!self) co_return;
  QCoro::Task<> loading = _load();
  co_await std::move(loading);
}

QWidget* SessionsPage::_row(const sp::Session& s, QWidget* trailing) {
  const sp::DeviceIcon icon = _icon(s.device);
  auto* tile = new sp::Tile(icon.icon, QColor::fromRgba(icon.color), this);
  tile->setObjectName(QStringLiteral("deviceTile"));
  tile->setProperty("icon", icon.icon);
  auto* row = new Row2(s.device.isEmpty() ? QStringLiteral("—") : s.device,
                       Row2Options{.subtitle = s.ip, .trailing = trailing, .leading = tile});
  row->setObjectName(QStringLiteral("session") + QString::number(s.id));
  return row;
}

void SessionsPage::build(QVBoxLayout* column) {
  const ChatColors& colors = ChatTheme::chat(this);
  const QColor error = QColor::fromRgba(ChatTheme::of(this).scheme.error);

  auto* link = new Row2(i18n::tr(QStringLiteral("Link a device")),
                        Row2Options{.leading = new sp::Tile(QStringLiteral("qr_code"), colors.accent, this),
                                    .onTap = [this] { detached(_link()); }});
  link->setObjectName(QStringLiteral("linkDevice"));
  column->addWidget(new Group(
      std::nullopt,
      i18n::tr(QStringLiteral(
          "Sign in on another phone or computer without typing a password: it scans a code shown here.")),
      {link}));

  const sp::Session* current = nullptr;
  QList<sp::Session> others;
  for (const sp::Session& s : _sessions) {
    // The first session marked current becomes this device, and a further one so marked goes into
    // neither group. `current` points into `_sessions`, which must therefore not change while the
    // column is being built.
    if (s.current && !current)
      current = &s;
    else if (!s.current)
      others.append(s);
  }

  // Without a current session this whole group is left out, and with it the row that ends all
  // others. The other sessions can still be ended one by one below.
  if (current) {
    auto* online = new QLabel(i18n::tr(QStringLiteral("online")), this);
    online->setObjectName(QStringLiteral("online"));
    online->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(ChatTheme::of(this).text.accent.name()));
    QList<QWidget*> rows{_row(*current, online)};
    if (!others.isEmpty()) {
      auto* all = new Row2(i18n::tr(QStringLiteral("Terminate all other sessions")),
                           Row2Options{.onTap = [this] { detached(_endOthers()); }, .color = error});
      all->setObjectName(QStringLiteral("endOthers"));
      rows.append(all);
    }
    auto* group = new Group(i18n::tr(QStringLiteral("This device")),
                            i18n::tr(QStringLiteral("Sign out on all devices except this one.")), rows);
    group->setObjectName(QStringLiteral("thisDevice"));
    column->addWidget(group);
  }

  if (!others.isEmpty()) {
    QList<QWidget*> rows;
    const QColor secondary = settings_rows::secondaryText(this);
    for (const sp::Session& s : others) {
      auto* end = new QWidget(this);
      auto* line = new QHBoxLayout(end);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(6);
      if (s.lastUsed) {
        auto* stamp = new QLabel(i18n::shortStamp(*s.lastUsed), end);
        stamp->setObjectName(QStringLiteral("lastUsed"));
        // `HexArgb` keeps the alpha of the colour, which plain `name()` would drop, so a
        // translucent secondary colour would turn opaque.
        stamp->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                                 .arg(secondary.name(QColor::HexArgb))
                                 .arg(sp::kStampSize));
        line->addWidget(stamp);
      }
      auto* close = new QPushButton(end);
      close->setObjectName(QStringLiteral("endSession"));
      close->setToolTip(i18n::tr(QStringLiteral("End session")));
      close->setFlat(true);
      close->setCursor(Qt::PointingHandCursor);
      close->setFixedSize(28, 28);
      close->setIcon(
          QIcon(icons::tinted(QStringLiteral("close"), sp::kCloseIcon, error, devicePixelRatioF())));
      close->setIconSize(QSize(sp::kCloseIcon, sp::kCloseIcon));
      close->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
      // The id is copied because `s` refers into the local list `others`, which is gone by the
      // time the button is clicked.
      const qint64 id = s.id;
      connect(close, &QPushButton::clicked, this, [this, id] { detached(_end(id)); });
      line->addWidget(close);
      rows.append(_row(s, end));
    }
    auto* group = new Group(i18n::tr(QStringLiteral("Active sessions")), std::nullopt, rows);
    group->setObjectName(QStringLiteral("activeSessions"));
    column->addWidget(group);
  }
}

}  // namespace lk
