/*
 * Builds the start screen and turns a link into the next step. Typed, pasted and parked
 * invitations all end in _go(), which keeps the screen busy until the invitation has been dealt
 * with, whereas a device sign-in link branches off in _use(). _busy and the field's text together
 * decide in _refreshEnd() which control stands at the end of the field. Colours are written into
 * style sheets by _restyle() and written again when the palette changes.
 */
#include "accounts/welcome.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "accounts/login.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/link_device.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kGoIcon = 18;

// Sets size and weight but no colour: the labels listed in _secondary get theirs from _restyle().
QLabel* centred(const QString& text, int px, QWidget* parent, bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPixelSize(px);
  f.setBold(bold);
  label->setFont(f);
  return label;
}

}  // namespace

// Equal stretches above and below keep the column in the middle while there is height to spare.
// The first _refreshEnd() and _restyle() come at the end, since they touch buttons that must exist
// by then.
WelcomeScreen::WelcomeScreen(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("welcomeScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  const widgets::ScrollColumn page = widgets::scrollColumn(this, outer, 0, kMaxWidth, kPadding, kPadding);
  QWidget* holder = page.holder;
  QVBoxLayout* column = page.column;
  column->addStretch(1);

  auto* logo = new LogoMark(kLogo, holder);
  logo->setObjectName(QStringLiteral("logo"));
  column->addWidget(logo, 0, Qt::AlignHCenter);
  column->addSpacing(20);
  auto* title = centred(QStringLiteral("Larkspur"), kTitleSize, holder, true);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  column->addSpacing(10);
  auto* lead = centred(
      i18n::tr(QStringLiteral("You join by invitation: scan the code or paste the link somebody gave you.")),
      kLineSize, holder);
  lead->setObjectName(QStringLiteral("lead"));
  // Kept together with its opacity so that _restyle() can write the colour again: 1 here, 0.75 for
  // the note.
  _secondary.append({lead, 1});
  column->addWidget(lead);
  column->addSpacing(28);

  _field = new FormField(QStringLiteral("link"), i18n::tr(QStringLiteral("Invitation link")), holder);
  _field->setObjectName(QStringLiteral("link"));
  QLineEdit* edit = _field->edit();
  edit->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  _goButton = new QPushButton(_field);
  _goButton->setObjectName(QStringLiteral("go"));
  _goButton->setFixedSize(kGoSize, kGoSize);
  _goButton->setCursor(Qt::PointingHandCursor);
  _goButton->setToolTip(i18n::tr(QStringLiteral("Open the invitation")));
  const QColor accent = ChatTheme::chat(this).accent;
  _goButton->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; border: none; border-radius: %2px; }")
          .arg(accent.name())
          .arg(kGoSize / 2));
  _goButton->setIcon(
      QIcon(icons::tinted(QStringLiteral("arrow_forward"), kGoIcon, Qt::white, devicePixelRatioF())));
  _goButton->setIconSize(QSize(kGoIcon, kGoIcon));
  _ring = new Spinner(_field);
  _ring->setObjectName(QStringLiteral("ring"));
  _pasteButton = new QPushButton(i18n::tr(QStringLiteral("Paste")), _field);
  _pasteButton->setObjectName(QStringLiteral("paste"));
  _pasteButton->setCursor(Qt::PointingHandCursor);
  // All three share the end of the field, and _refreshEnd() shows exactly one of them at a time.
  _field->addTrailing(_goButton);
  _field->addTrailing(_ring);
  _field->addTrailing(_pasteButton);
  column->addWidget(_field);
  column->addSpacing(14);

  _signIn = new QPushButton(i18n::tr(QStringLiteral("I already have an account")), holder);
  _signIn->setObjectName(QStringLiteral("signIn"));
  _signIn->setCursor(Qt::PointingHandCursor);
  column->addWidget(_signIn, 0, Qt::AlignHCenter);
  column->addSpacing(22);

  auto* note = centred(
      i18n::tr(QStringLiteral(
          "No phone number, no e-mail. Your messages stay on the server of the people who invited you.")),
      kNoteSize, holder);
  note->setObjectName(QStringLiteral("note"));
  _secondary.append({note, kNoteOpacity});
  column->addWidget(note);
  column->addStretch(1);

  // An error belongs to the text it was raised for, so the next edit takes it away.
  connect(edit, &QLineEdit::textChanged, this, [this] {
    if (_error) _setError(std::nullopt);
    _refreshEnd();
  });
  // Return can be pressed in an empty field, where the go button is hidden, so this handler has to
  // check for text itself.
  connect(edit, &QLineEdit::returnPressed, this, [this] {
    if (!_busy && !_field->edit()->text().trimmed().isEmpty()) _use(_field->edit()->text());
  });
  connect(_goButton, &QPushButton::clicked, this, [this] {
    if (!_busy) _use(_field->edit()->text());
  });
  connect(_pasteButton, &QPushButton::clicked, this, [this] { _paste(); });
  connect(_signIn, &QPushButton::clicked, this, [this] {
    Navigator* nav = Navigator::of(this);
    if (!nav) return;
    // The route's builder takes the address of the state and not this, so it does not depend on
    // the screen still existing when it runs.
    AppState* app = &_app;
    auto route = widgets::macRoute(
        [app] { return new LoginScreen(*app, i18n::tr(QStringLiteral("Sign in")), QString(), QString()); });
    detached(nav->push(std::move(route)));
  });
  connect(&join::pendingInvite(), &PendingInvite::changed, this, [this] { _pending(); });

  // The chain names both buttons although they are not shown together: Tab passes over the hidden
  // one.
  setTabOrder(edit, _goButton);
  setTabOrder(_goButton, _pasteButton);
  setTabOrder(_pasteButton, _signIn);
  _refreshEnd();
  _restyle();
}

WelcomeScreen::~WelcomeScreen() = default;

void WelcomeScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) _restyle();
}

void WelcomeScreen::_restyle() {
  for (const auto& [label, opacity] : _secondary)
    label->setStyleSheet(join::secondarySheet(this, opacity));
  const QColor accent = ChatTheme::chat(this).accent;
  // Half of the accent marks the disabled button. Plain name() drops the alpha, so this colour is
  // written as HexArgb: #3366cc becomes #803366cc.
  QColor off = accent;
  off.setAlphaF(0.5);
  _goButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: %2px; }"
                                          "QPushButton:disabled { background: %3; }")
                               .arg(accent.name())
                               .arg(kGoSize / 2)
                               .arg(off.name(QColor::HexArgb)));
  _pasteButton->setStyleSheet(join::textButtonSheet(this));
  _signIn->setStyleSheet(join::textButtonSheet(this));
  _field->restyle();
}

QLineEdit* WelcomeScreen::linkField() const {
  return _field->edit();
}

// Only the first show takes the focus and looks for an invitation. When the screen comes back
// later, the focus is left alone.
void WelcomeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_firstShown) return;
  // Set before the timer fires, because _pending() leaves an invitation parked until this is true.
  _firstShown = true;
  _field->edit()->setFocus(Qt::OtherFocusReason);
  // After the first frame: an invitation parked before the screen existed.
  QTimer::singleShot(0, this, [this] { _pending(); });
}

void WelcomeScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

// Text and idle gives the go button, text and busy the spinner, no text the paste button. A parked
// invitation can make the screen busy while the field is empty: Paste then stays visible but
// disabled.
void WelcomeScreen::_refreshEnd() {
  const bool typed = !_field->edit()->text().trimmed().isEmpty();
  _goButton->setVisible(typed && !_busy);
  _ring->setVisible(typed && _busy);
  _pasteButton->setVisible(!typed);
  _goButton->setEnabled(!_busy);
  _pasteButton->setEnabled(!_busy);
}

void WelcomeScreen::_setBusy(bool busy) {
  _busy = busy;
  _refreshEnd();
}

// _error is the copy that the textChanged handler looks at. The field gets the same value, and
// nullopt clears both.
void WelcomeScreen::_setError(std::optional<QString> error) {
  _error = std::move(error);
  _field->setError(_error);
}

// Sign-in links are tried first, then invitations; text that is neither becomes the field's error.
// The sign-in branch does not touch _busy, so no spinner appears for it.
void WelcomeScreen::_use(const QString& text) {
  if (const auto signIn = api::parseSignIn(text)) {
    // It asks the user to confirm and reports its own failures.
    detached(link_device::signInByLink(_app, signIn->first, signIn->second));
    return;
  }
  if (auto invite = join::parseInvite(text)) {
    detached(_go(std::move(*invite)));
    return;
  }
  _setError(i18n::tr(QStringLiteral("This is not a Larkspur invitation")));
}

// The invitation is taken by value, because the coroutine goes on after the caller's variable is
// gone.
QCoro::Task<> WelcomeScreen::_go(InviteRef invite) {
  const StillShown guard(this);
  // Set before the first wait, so that a second tap or Return finds the screen busy.
  _setBusy(true);
  _setError(std::nullopt);
  co_await join::openInvite(this, _app, std::move(invite));
  // The screen may have gone while the invitation was open, and then its members must not be
  // touched.
  if (guard) _setBusy(false);
}

void WelcomeScreen::_paste() {
  if (_busy) return;
  const QString text = QApplication::clipboard()->text();
  if (text.trimmed().isEmpty()) return;
  // The text goes in before _use() runs: its textChanged clears an old error, and in the other
  // order it would wipe the error just set.
  _field->edit()->setText(text.trimmed());
  _use(text);
}

// value() is only asked whether something is parked, so an invitation is left for a later call
// while the screen has not been shown or is already closed. take() comes after these checks.
void WelcomeScreen::_pending() {
  if (!join::pendingInvite().value() || !_firstShown || still_shown::isClosed(this)) return;
  auto invite = join::pendingInvite().take();
  if (invite) detached(_go(std::move(*invite)));
}

}  // namespace lk
