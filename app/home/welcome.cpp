/*
 * Builds the centred start screen and puts the server of a waiting invitation on it. An invitation
 * is fetched when the screen is shown, and also when the changed signal fires while it is visible.
 * Both paths end in _takeInvite, which keeps the invitation for invite() and reveals the label the
 * constructor left hidden.
 */
#include "home/welcome.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kPadding = 24;

// A secondary line: the theme's subtle text colour.
void muted(QLabel* label) {
  // A palette role instead of a fixed colour lets the line follow later palette changes.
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

}  // namespace

WelcomeScreen::WelcomeScreen(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("welcomeScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kTitleInset + kPadding, kPadding, kPadding);
  // The stretches of 1 here and 2 at the end leave a third of the spare height above the text and
  // two thirds below.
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
    // While hidden, the screen leaves the invitation parked, and showEvent collects it later.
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
  // A later invitation replaces the earlier one. The text below reads _invite because the local
  // has been moved from.
  _invite = std::move(invite);
  _inviteLine->setText(i18n::tr(QStringLiteral("Invitation to")) + QLatin1Char(' ') + _invite->server);
  _inviteLine->show();
}

void WelcomeScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), palette().color(QPalette::Window));
}

}  // namespace lk
