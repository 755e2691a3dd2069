#include "home/home.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "core/state.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kPadding = 24;
constexpr int kChatsShown = 12;
// What the screen shows: the own name, the server and link state, the chat rows, the language.
constexpr Changes kShown =
    Change::Accounts | Change::Server | Change::Link | Change::Chats | Change::ChatRow | Change::Prefs;

// A secondary line: the theme's subtle text colour.
void muted(QLabel* label) {
  label->setForegroundRole(QPalette::PlaceholderText);
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 1.6);
  f.setBold(true);
  label->setFont(f);
  return label;
}

QString linkText(Link link) {
  switch (link) {
    case Link::online:
      return i18n::tr(QStringLiteral("Online"));
    case Link::connecting:
      return i18n::tr(QStringLiteral("Connecting…"));
    case Link::offline:
      break;
  }
  return i18n::tr(QStringLiteral("Waiting for network…"));
}

}  // namespace

HomeScreen::HomeScreen(AppState& app, QString accountKey, QWidget* parent)
    : QWidget(parent), _app(app), _accountKey(std::move(accountKey)) {
  setObjectName(QStringLiteral("homeScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kTitleInset + kPadding / 2, kPadding, kPadding);
  _title = heading(QString(), this);
  _link = new QLabel(this);
  muted(_link);
  _chats = new QLabel(this);
  _chats->setObjectName(QStringLiteral("chatTitles"));
  _chats->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  layout->addWidget(_title);
  layout->addWidget(_link);
  layout->addSpacing(12);
  layout->addWidget(_chats, 1);
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64) {
    if (what & kShown) _refresh();
  });
  _refresh();
}

void HomeScreen::_refresh() {
  const auto me = _app.me();
  _title->setText(me ? (me->displayName.isEmpty() ? me->login : me->displayName) : QString());
  QString where = _app.account ? _app.account->serverName : QString();
  if (_app.guardianName) where = *_app.guardianName;
  _link->setText(where.isEmpty() ? linkText(_app.link) : where + QStringLiteral(" · ") + linkText(_app.link));
  QStringList lines;
  for (const Chat& chat : _app.chats) {
    if (lines.size() == kChatsShown) break;
    QString title = chat.title;
    if (chat.isSaved()) title = i18n::tr(QStringLiteral("Saved Messages"));
    if (title.isEmpty() && chat.peer)
      title = chat.peer->displayName.isEmpty() ? chat.peer->login : chat.peer->displayName;
    QString line = title;
    if (chat.lastMessage && !chat.lastMessage->text.isEmpty())
      line += QStringLiteral("  —  ") + chat.lastMessage->text;
    lines << line.toHtmlEscaped();
  }
  _chats->setText(lines.isEmpty() && !_app.chatsLoaded ? i18n::tr(QStringLiteral("Loading…"))
                                                       : lines.join(QStringLiteral("<br><br>")));
}

void HomeScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), palette().color(QPalette::Window));
}

WelcomeScreen::WelcomeScreen(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("welcomeScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kTitleInset + kPadding, kPadding, kPadding);
  layout->addStretch(1);
  auto* title = heading(QStringLiteral("Larkspur"), this);
  title->setAlignment(Qt::AlignCenter);
  auto* line = new QLabel(
      i18n::tr(QStringLiteral("Paste an invitation link, or sign in with an existing account.")), this);
  line->setAlignment(Qt::AlignCenter);
  line->setWordWrap(true);
  muted(line);
  _inviteLine = new QLabel(this);
  _inviteLine->setObjectName(QStringLiteral("invite"));
  _inviteLine->setAlignment(Qt::AlignCenter);
  _inviteLine->hide();
  layout->addWidget(title);
  layout->addWidget(line);
  layout->addWidget(_inviteLine);
  layout->addStretch(2);
  // An invitation parked while this screen is up is taken at once.
  connect(&pendingInvite(), &PendingInvite::changed, this, [this] {
    if (isVisible()) _takeInvite();
  });
}

void WelcomeScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  _takeInvite();
}

void WelcomeScreen::_takeInvite() {
  auto invite = pendingInvite().take();
  if (!invite) return;
  _invite = std::move(invite);
  _inviteLine->setText(i18n::tr(QStringLiteral("Invitation to")) + QLatin1Char(' ') + _invite->server);
  _inviteLine->show();
}

void WelcomeScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), palette().color(QPalette::Window));
}

}  // namespace lk
