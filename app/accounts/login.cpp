/*
 * Builds the sign-in and registration screen: a form column, with a decorative panel beside it
 * when the window is wide. Handlers change plain state (mode, busy, probed server, two-step,
 * error, notice) and then call _refresh(), which derives the widgets' texts and visibility from
 * it. Edits to the server field restart a timer whose probe fills in the server line, while
 * submitting asks the server again and does not rely on that probe. The coroutines hold a
 * StillShown and, after waiting, touch the screen only if it still holds. Both sign-in paths end
 * in _settle().
 */
#include "accounts/login.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtDebug>

#include <array>
#include <cmath>

#include "accounts/join.h"
#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

using namespace login;

constexpr int kHeadingSize = 26;
constexpr int kBrandSize = 30;
constexpr int kTaglineSize = 15;
constexpr int kCaptionSize = 13;
constexpr int kButtonTextSize = 16;
constexpr int kFieldIcon = 18;
constexpr int kMarkSize = 18;
constexpr int kMarkInset = 12;
constexpr double kTaglineOpacity = 0.7;
// The decorative panel's diagonal gradient: indigo, blue at 55 %, cyan.
constexpr QRgb kPanelTop = 0xFF1E1A5E;
constexpr QRgb kPanelMiddle = 0xFF2F5FD6;
constexpr QRgb kPanelBottom = 0xFF1CB5D8;
constexpr double kPanelMiddleAt = 0.55;
// The panel's centred lines reach this far along the gradient at their ends.
constexpr double kPanelTextReach = 0.75;
constexpr double kBannerFill = 0.10;
// Kept in English because it travels inside an ApiException; _submit() passes it through
// i18n::trError() when it fills the error banner.
constexpr char kNotOurs[] = "This is not a Larkspur server";

QString css(const QColor& c) {
  return c.name(QColor::HexArgb);
}

// Works on its own copy of the font, so callers can pass a widget's font() without altering that
// widget.
QFont sized(QFont f, int px, int weight = QFont::Normal) {
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// Forces plain text because QLabel otherwise detects rich text by itself, and some of these labels
// show server names, hints and error texts that must not be read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The busy mark of the main button: a white arc turning on the app clock.
class Ring : public QWidget {
 public:
  // A full turn takes 1000 ms. A tick only asks for a repaint; the angle is read from _turn while
  // painting.
  explicit Ring(QWidget* parent) : QWidget(parent), _turn(std::chrono::milliseconds(1000), this) {
    setFixedSize(22, 22);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&_turn, &Animation::ticked, this, [this] { update(); });
  }

 protected:
  // The clock runs only between show and hide, so an idle button causes no repaints. With
  // animations off the arc is still drawn, but stands still.
  void showEvent(QShowEvent*) override {
    if (motion::animationsEnabled(this)) _turn.repeat();
  }
  void hideEvent(QHideEvent*) override { _turn.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, 2.2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // drawArc() counts in sixteenths of a degree, counter-clockwise when positive, so the minus
    // sign makes the arc turn clockwise: a value of 0.25 starts it at -1440, a quarter turn. The
    // span leaves a 90 degree gap, and the 2 px inset keeps the 2.2 px pen from being cut off at
    // the edge.
    p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), int(-_turn.value() * 360 * 16), 270 * 16);
  }

 private:
  Animation _turn;
};

// True only for a JSON true under "two_step"; a missing key, the text "true" or the number 1 does
// not count. A true result also proves that the error carries a body, which hintOf() needs.
bool twoStepAnswer(const ApiException& e) {
  return e.body() && e.body()->value(QLatin1String("two_step")) == QJsonValue(true);
}

// Dereferences the body unchecked, so call it only after twoStepAnswer() returned true. A missing
// or null hint gives an empty text, and a number such as 1234 becomes "1234".
QString hintOf(const ApiException& e) {
  const QJsonValue hint = e.body()->value(QLatin1String("hint"));
  if (hint.isString()) return hint.toString();
  if (hint.isUndefined() || hint.isNull()) return {};
  return hint.toVariant().toString();
}

}  // namespace

// A mode outside these four gives no text instead of a guess, so callers must be ready for an
// empty result.
std::optional<QString> login::modeText(const QString& mode) {
  if (mode == QLatin1String("open")) return i18n::tr(QStringLiteral("Anyone can register on this server"));
  if (mode == QLatin1String("invite")) return i18n::tr(QStringLiteral("Registration needs an invite code"));
  if (mode == QLatin1String("approval"))
    return i18n::tr(QStringLiteral("New accounts are approved by the administrator"));
  if (mode == QLatin1String("closed"))
    return i18n::tr(QStringLiteral("Registration is closed on this server"));
  return std::nullopt;
}

// --- LoginBanner ---------------------------------------------------------------

LoginBanner::LoginBanner(const QString& icon, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kBannerPad, kBannerPad, kBannerPad, kBannerPad);
  row->setSpacing(10);
  _icon = new LkIcon(icon, kBannerIcon, std::nullopt, this);
  _label = plainLabel(QString(), this);
  _label->setWordWrap(true);
  _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(_icon, 0, Qt::AlignTop);
  row->addWidget(_label, 1);
}

// The icon, the text and the background fill come from this one colour. The label and icon are set
// directly, while the fill is mixed in paintEvent(), hence the update().
void LoginBanner::setColor(const QColor& color) {
  _color = color;
  _icon->setTint(color);
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(css(color)));
  update();
}

void LoginBanner::setText(const QString& text) {
  _label->setText(text);
}

QString LoginBanner::text() const {
  return _label->text();
}

void LoginBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = _color;
  // Thins the fill of this local copy alone; _color keeps its own alpha for the next paint.
  fill.setAlphaF(kBannerFill);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), kBannerRadius, kBannerRadius);
}

// --- NodesPainter ---------------------------------------------------------

NodesPainter::NodesPainter(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the background before painting, so paintEvent() has to cover the whole
  // rectangle itself; its gradient fill does that first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void NodesPainter::paintEvent(QPaintEvent*) {
  // Positions are fractions of the widget's size, so the net stretches with the panel: at 400 by
  // 800 the first node lies at (64, 112).
  static constexpr std::array<QPointF, 9> kNodes = {{{0.16, 0.14},
                                                     {0.46, 0.09},
                                                     {0.82, 0.2},
                                                     {0.26, 0.4},
                                                     {0.68, 0.36},
                                                     {0.9, 0.58},
                                                     {0.12, 0.7},
                                                     {0.5, 0.84},
                                                     {0.8, 0.88}}};
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, QColor::fromRgba(kPanelTop));
  g.setColorAt(kPanelMiddleAt, QColor::fromRgba(kPanelMiddle));
  g.setColorAt(1, QColor::fromRgba(kPanelBottom));
  p.fillRect(r, g);
  const auto at = [&](int i) { return QPointF(kNodes[i].x() * r.width(), kNodes[i].y() * r.height()); };
  p.setPen(QPen(QColor(255, 255, 255, 40), 1));
  // Each node is joined to the next one and to the third after it. The modulo closes both
  // patterns: node 8 leads to nodes 0 and 2. The steps of three form separate triangles such as
  // 0-3-6.
  for (int i = 0; i < 9; ++i) {
    p.drawLine(at(i), at((i + 1) % 9));
    p.drawLine(at(i), at((i + 3) % 9));
  }
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 9; ++i) {
    // The glow fades to transparent at radius 16, the radius of the ellipse it fills, so no rim
    // shows. The white dot comes second to lie on top of it.
    QRadialGradient glow(at(i), 16);
    glow.setColorAt(0, QColor(120, 230, 255, 110));
    glow.setColorAt(1, QColor(120, 230, 255, 0));
    p.setBrush(glow);
    p.drawEllipse(at(i), 16, 16);
    p.setBrush(Qt::white);
    p.drawEllipse(at(i), 3, 3);
  }
}

// --- LoginScreen -----------------------------------------------------------

LoginScreen::LoginScreen(AppState& app, QString title, QString presetServer, QString presetLogin,
                         QWidget* parent)
    : QWidget(parent),
      _app(app),
      _title(std::move(title)),
      _presetServer(std::move(presetServer)),
      _presetLogin(std::move(presetLogin)),
      _lineAnim(std::chrono::milliseconds(kLineMs), this) {
  // The rows for both modes and both layouts are built once here, and later calls show, hide or
  // restyle them. Only the passkey buttons are made and removed afterwards, in _rebuildPasskeys().
  setObjectName(QStringLiteral("loginScreen"));
  const auto tr = [](const char* text) { return i18n::tr(QString::fromUtf8(text)); };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  outer->addLayout(body, 1);
  _right = new QWidget(this);

  // The wide layout's panel with the logo and brand title in white.
  _panel = new NodesPainter(this);
  auto* panelColumn = new QVBoxLayout(_panel);
  panelColumn->addStretch(1);
  panelColumn->addWidget(new LogoMark(kLogoWide, _panel), 0, Qt::AlignHCenter);
  panelColumn->addSpacing(18);
  _panelLines << plainLabel(QStringLiteral("Larkspur"), _panel)
              << plainLabel(tr("Private messenger on your own server"), _panel);
  for (QLabel* l : _panelLines) {
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    panelColumn->addWidget(l);
  }
  panelColumn->addStretch(1);
  body->addWidget(_panel, 1);

  auto* rightColumn = new QVBoxLayout(_right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(0);
  // Top bar: back control and title, below the shell's title bar.
  _bar = new QWidget(_right);
  _bar->setFixedHeight(kTitleInset + kTopBar);
  auto* barRow = new QHBoxLayout(_bar);
  // The bar is kTitleInset taller than its usable part, and this equal top margin pushes the
  // controls below that strip.
  barRow->setContentsMargins(8, kTitleInset, 8, 0);
  _back = new QPushButton(_bar);
  _back->setObjectName(QStringLiteral("back"));
  _back->setFlat(true);
  _back->setFixedSize(36, 36);
  _back->setToolTip(tr("Back"));
  _back->setAccessibleName(tr("Back"));
  _titleLabel = plainLabel(_title.isEmpty() ? tr("Add account") : _title, _bar);
  _titleLabel->setAlignment(Qt::AlignCenter);
  barRow->addWidget(_back);
  barRow->addWidget(_titleLabel, 1);
  // Balances the 36 px back button on the other side, so that the title is centred in the bar and
  // not merely in the space left over.
  barRow->addSpacing(36);
  connect(_back, &QPushButton::clicked, this, [this] { _close(); });
  widgets::closeOnEscape(this, [this] { _close(); });

  rightColumn->addWidget(widgets::cornerBar(_bar));
  _scroll = new QScrollArea(_right);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(_scroll);
  content->setObjectName(QStringLiteral("loginContent"));
  auto* contentRows = new QVBoxLayout(content);
  contentRows->setContentsMargins(kFormMargin, kFormMargin, kFormMargin, kFormMargin);
  auto* centred = new QHBoxLayout();
  _column = new QWidget(content);
  _column->setMaximumWidth(kNarrowColumn);
  centred->addStretch(1);
  // With 100 parts against 1 on either side the column takes nearly the full width until it meets
  // its maximum; from there the two side stretches share the rest and keep it centred.
  centred->addWidget(_column, 100);
  centred->addStretch(1);
  contentRows->addStretch(1);
  contentRows->addLayout(centred);
  contentRows->addStretch(1);
  _scroll->setWidget(content);
  rightColumn->addWidget(_scroll);
  // No stretch here against 1 for the panel: in the wide layout the panel takes what the fixed
  // form column leaves, and with the panel hidden this column has the row to itself.
  body->addWidget(_right, 0);

  auto* form = new QVBoxLayout(_column);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(kRowGap);

  // The narrow layout's logo and brand title above the form.
  _brand = new QWidget(_column);
  auto* brandRows = new QVBoxLayout(_brand);
  brandRows->setContentsMargins(0, 0, 0, 8);
  brandRows->addWidget(new LogoMark(kLogoNarrow, _brand), 0, Qt::AlignHCenter);
  brandRows->addSpacing(10);
  _brandLines << plainLabel(QStringLiteral("Larkspur"), _brand)
              << plainLabel(tr("Private messenger on your own server"), _brand);
  for (QLabel* l : _brandLines) {
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    brandRows->addWidget(l);
  }
  form->addWidget(_brand);

  _heading = plainLabel(QString(), _column);
  _heading->setObjectName(QStringLiteral("heading"));
  form->addWidget(_heading);

  // 2-3. Server address with the probe's mark and the server line under it.
  _server = new QLineEdit(_column);
  _server->setObjectName(QStringLiteral("server"));
  _server->setPlaceholderText(QStringLiteral("chat.example.org"));
  _server->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  // Keeps typed text from running under the mark at the field's right end: 18 px for the mark and
  // 4 px of air.
  _server->setTextMargins(0, 0, kMarkSize + 4, 0);
  _serverIcon = _server->addAction(QIcon(), QLineEdit::LeadingPosition);
  // The marks are children of the field but in no layout, so eventFilter() has to move them when
  // the field is resized.
  _server->installEventFilter(this);
  _spinner = new Spinner(_server);
  _spinner->hide();
  _verified = new LkIcon(QStringLiteral("check"), kMarkSize, std::nullopt, _server);
  _verified->setObjectName(QStringLiteral("verified"));
  _verified->hide();
  _lineBox = new QWidget(_column);
  // The line takes up no height until a probe succeeds; _animateLine() then changes the box's
  // height while the label stays at its top.
  _lineBox->setFixedHeight(0);
  _serverLine = plainLabel(QString(), _lineBox);
  _serverLine->setObjectName(QStringLiteral("serverLine"));
  _serverLine->setWordWrap(true);
  auto* lineRows = new QVBoxLayout(_lineBox);
  lineRows->setContentsMargins(4, 0, 0, 0);
  lineRows->addWidget(_serverLine, 0, Qt::AlignTop);
  lineRows->addStretch(1);
  form->addWidget(_row(tr("Server address"), _server));
  form->addWidget(_lineBox);

  // 4. Login with its note.
  _login = new QLineEdit(_column);
  _login->setObjectName(QStringLiteral("login"));
  _login->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  _loginNote = plainLabel(tr("Use login@server or just login"), _column);
  form->addWidget(_row(tr("Login"), _login, _loginNote));

  // 5. Name, only while creating an account.
  _displayName = new QLineEdit(_column);
  _displayName->setObjectName(QStringLiteral("displayName"));
  form->addWidget(_row(tr("Your name"), _displayName));

  // 6. Password with the eye control.
  _password = new QLineEdit(_column);
  _password->setObjectName(QStringLiteral("password"));
  _password->setEchoMode(QLineEdit::Password);
  _eye = _password->addAction(QIcon(), QLineEdit::TrailingPosition);
  _eye->setObjectName(QStringLiteral("eye"));
  connect(_eye, &QAction::triggered, this, [this] {
    // Only the flag changes here; _refresh() sets the echo mode, the icon and the tooltip from it,
    // so the three agree.
    _obscure = !_obscure;
    _refresh();
  });
  form->addWidget(_row(tr("Password"), _password));

  // 7. Invite code.
  _invite = new QLineEdit(_column);
  _invite->setObjectName(QStringLiteral("invite"));
  _invite->setPlaceholderText(QStringLiteral("ABCD-EFGH"));
  _invite->setInputMethodHints(Qt::ImhPreferUppercase);
  form->addWidget(_row(tr("Invite code"), _invite));

  // 8-9. Banners.
  _errorBanner = new LoginBanner(QStringLiteral("error"), _column);
  _errorBanner->setObjectName(QStringLiteral("errorBanner"));
  _noticeBanner = new LoginBanner(QStringLiteral("hourglass"), _column);
  _noticeBanner->setObjectName(QStringLiteral("noticeBanner"));
  form->addWidget(_errorBanner);
  form->addWidget(_noticeBanner);

  // 10. The second password of a two-step account.
  _second = new QLineEdit(_column);
  _second->setObjectName(QStringLiteral("second"));
  _second->setEchoMode(QLineEdit::Password);
  _hintNote = plainLabel(QString(), _column);
  form->addWidget(_row(tr("Cloud password"), _second, _hintNote));

  // 11. The main button.
  _main = new QPushButton(_column);
  _main->setObjectName(QStringLiteral("main"));
  _main->setFixedHeight(kButtonHeight);
  _main->setCursor(Qt::PointingHandCursor);
  // Lies on the button outside any layout; _refresh() centres it.
  _ring = new Ring(_main);
  _ring->hide();
  form->addSpacing(4);
  form->addWidget(_main);
  connect(_main, &QPushButton::clicked, this, [this] { _enter(); });

  // 12. Terms, only while creating an account.
  _terms = new TermsNote(_column);
  form->addWidget(_terms);

  // 13. Passkeys held for the typed server.
  _passkeyBox = new QWidget(_column);
  _passkeyLayout = new QVBoxLayout(_passkeyBox);
  _passkeyLayout->setContentsMargins(0, 0, 0, 0);
  _passkeyLayout->setSpacing(8);
  form->addWidget(_passkeyBox);

  // 14. The mode switch.
  _modeSwitch = new QPushButton(_column);
  _modeSwitch->setObjectName(QStringLiteral("modeSwitch"));
  // Selects the text-button rules of the style sheet that _restyle() puts on _column. Without the
  // property the button would keep the default look.
  _modeSwitch->setProperty("lkRole", QStringLiteral("text"));
  _modeSwitch->setCursor(Qt::PointingHandCursor);
  form->addWidget(_modeSwitch, 0, Qt::AlignHCenter);
  connect(_modeSwitch, &QPushButton::clicked, this, [this] { _switchMode(); });

  // Enter moves on in the first fields and submits in the password fields.
  connect(_server, &QLineEdit::returnPressed, _login, [this] { _login->setFocus(Qt::TabFocusReason); });
  // The target is chosen when Enter is pressed, because the name field is shown only while
  // registering.
  connect(_login, &QLineEdit::returnPressed, this, [this] {
    (_register ? static_cast<QWidget*>(_displayName) : _password)->setFocus(Qt::TabFocusReason);
  });
  connect(_displayName, &QLineEdit::returnPressed, _password,
          [this] { _password->setFocus(Qt::TabFocusReason); });
  connect(_password, &QLineEdit::returnPressed, this, [this] { _enter(); });
  connect(_second, &QLineEdit::returnPressed, this, [this] { _enter(); });
  connect(_invite, &QLineEdit::returnPressed, this, [this] { _enter(); });

  // Moves the height from _lineFrom to _lineTo along the eased value: going from 0 to 18, an eased
  // value of 0.5 gives 9 px.
  connect(&_lineAnim, &Animation::ticked, this, [this](double v) {
    _lineBox->setFixedHeight(int(std::lround(_lineFrom + (_lineTo - _lineFrom) * motion::easeOut(v))));
  });

  // Opening: presets first, so that they are not probed until edited.
  _server->setText(_presetServer);
  _login->setText(_presetLogin);
  _probeTimer = new Timer(this);
  _probeTimer->setSingleShot(true);
  // Single shot and restarted by each edit, so a probe goes out once typing has paused for
  // kProbeDelay.
  connect(_probeTimer, &Timer::timeout, this, [this] { detached(_checkServer()); });
  connect(_server, &QLineEdit::textChanged, this, [this] { _serverEdited(); });
  connect(_login, &QLineEdit::textChanged, this, [this] { _identityEdited(); });

  // Styles come first because _refresh() measures the server line, whose height depends on the
  // font size set there.
  _restyle();
  _refresh();
  _relayout();
  detached(_loadPasskeys());
}

LoginScreen::~LoginScreen() {
  _probeTimer->stop();
}

// Asks for visibility relative to the field, so the answer does not depend on whether the screen
// itself is on display. _refresh() shows at most one of the two marks.
QWidget* LoginScreen::serverMark() const {
  if (_spinner->isVisibleTo(_server)) return _spinner;
  if (_verified->isVisibleTo(_server)) return _verified;
  return nullptr;
}

// The parent is the row made by _row(). Hidden parents above _column have no influence on the
// answer.
bool LoginScreen::rowShown(const QLineEdit* field) const {
  return field->parentWidget() && field->parentWidget()->isVisibleTo(_column);
}

// Moves the field, and the note if there is one, into a new row widget. _refresh() and rowShown()
// reach that row through the field's parentWidget(), so hiding it takes the caption and note
// along. Caption and note are also collected in _captions, which is why rows must exist before
// _restyle() runs.
QWidget* LoginScreen::_row(const QString& caption, QLineEdit* field, QLabel* note) {
  auto* row = new QWidget(_column);
  auto* rows = new QVBoxLayout(row);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(6);
  auto* label = plainLabel(caption, row);
  label->setBuddy(field);
  _captions << label;
  rows->addWidget(label);
  field->setParent(row);
  field->setAccessibleName(caption);
  rows->addWidget(field);
  if (note) {
    note->setParent(row);
    note->setWordWrap(true);
    _captions << note;
    rows->addWidget(note);
  }
  return row;
}

QCoro::Task<> LoginScreen::_loadPasskeys() {
  StillShown shown(this);
  QList<LocalPasskey> list = co_await Passkeys::all(_app);
  if (!shown) co_return;
  _passkeys = std::move(list);
  // The server field may already hold a preset or typed address by now, so the buttons are matched
  // against it as soon as the list arrives.
  _rebuildPasskeys();
}

// The probe waits for a pause, but the second password and the passkey buttons follow the new text
// at once. _info keeps the last probe's result until the next probe ends or finds the text too
// short.
void LoginScreen::_serverEdited() {
  _probeTimer->stop();
  _probeTimer->start(kProbeDelay);
  _identityEdited();
  _rebuildPasskeys();
}

// A second password belongs to one server and one account.
void LoginScreen::_identityEdited() {
  // With nothing to drop there is nothing to redraw, which spares a refresh on ordinary
  // keystrokes.
  if (!_twoStep && _hint.isEmpty() && _second->text().isEmpty()) return;
  _twoStep = false;
  _hint.clear();
  _second->clear();
  _refresh();
}

std::optional<QString> LoginScreen::_modeText() const {
  if (!_info) return std::nullopt;
  return login::modeText(_info->registrationMode);
}

void LoginScreen::_switchMode() {
  if (_busy) return;
  _register = !_register;
  // A failure of one mode would mislead in the other, so the error goes; the fields keep their
  // text.
  _error.reset();
  _refresh();
}

void LoginScreen::_enter() {
  // The text fields stay enabled while a request runs, so Enter can still arrive here even though
  // the main button is disabled.
  if (_busy) return;
  detached(_submit());
}

QCoro::Task<> LoginScreen::_checkServer() {
  const QString text = _server->text().trimmed();
  // Too short to be worth a request: the previous server is forgotten, and with it the mark and
  // the line.
  if (text.size() < kShortestProbe) {
    _info.reset();
    _refresh();
    co_return;
  }
  StillShown shown(this);
  _checking = true;
  _refresh();
  const QString address = api::normalizeServer(text);
  try {
    // Thrown to share the path of a failed request: an address that cannot be normalised clears
    // _info in the same way.
    if (address.isEmpty()) throw ApiException(0, QString::fromLatin1(kNotOurs));
    const auto api = std::make_shared<Api>(address);
    const ServerInfo info = co_await api->serverInfo();
    // The field may have changed during the wait. If the answer for "chat.example.or" arrives when
    // the field already reads "chat.example.org", it is dropped.
    if (shown && _server->text().trimmed() == text) _info = info;
  } catch (const std::exception&) {
    // A failure of text the field no longer holds says nothing about the address it holds.
    if (shown && _server->text().trimmed() == text) _info.reset();
  }
  if (!shown) co_return;
  _checking = false;
  _refresh();
}

QCoro::Task<> LoginScreen::_submit() {
  // _busy is set before the first co_await, so a second call made during the wait ends here.
  if (_busy) co_return;
  StillShown shown(this);
  // Refers to the AppState itself, not to a member of the screen, so the account can still be
  // added after the screen has gone.
  AppState& app = _app;
  if (QWidget* f = focusWidget()) f->clearFocus();
  _busy = true;
  _error.reset();
  _notice.reset();
  _refresh();

  // The mode and the fields are copied before the first wait, since they may be edited, or the
  // screen closed, during it. The passwords are not trimmed, because blanks can belong to them.
  const bool creating = _register;
  const QString address = api::normalizeServer(_server->text());
  const QString login = _login->text().trimmed();
  const QString password = _password->text();
  const QString name = _displayName->text().trimmed();
  const QString invite = _invite->text().trimmed();
  std::optional<QString> second;
  // Stays unset until the server has asked for a second password. After that the field's text is
  // sent even when it is empty.
  if (_twoStep && !creating) second = _second->text();

  bool added = false;
  bool askSecond = false;
  try {
    if (address.isEmpty()) throw ApiException(0, QString::fromLatin1(kNotOurs));
    const auto api = std::make_shared<Api>(address);
    // Asked anew because _info may be missing, for example when a preset address was never probed.
    // It also means that the login and password leave only after the server has answered, and it
    // supplies the name stored with the account.
    const ServerInfo info = co_await api->serverInfo();
    if (creating) {
      const QString device = co_await join::deviceId();
      const RegisterResult made =
          co_await api->registerAccount(AppState::deviceName(), device, name, invite, login, password);
      // The account exists but has no session yet. The form turns to sign-in mode and stays open
      // with the notice, because added remains false.
      if (made.pending) {
        if (shown) {
          _notice = i18n::tr(QStringLiteral(
              "Account created. The server administrator has to approve it before you can sign in."));
          _register = false;
        }
      } else {
        // An answer that is not pending must carry both a token and a user. If either is missing,
        // the throw ends in the general handler below and no account is added.
        if (!made.token) throw JsonTypeError(QStringLiteral("\"token\" is not a text"));
        if (!made.user) throw JsonTypeError(QStringLiteral("expected an object"));
        co_await app.addAccount(address, *made.token, *made.user, info.name);
        added = true;
      }
    } else {
      const QString device = AppState::deviceName();
      const LoginResult signedIn = co_await api->login(login, password, device, second);
      co_await app.addAccount(address, signedIn.token, signedIn.user, info.name);
      added = true;
    }
  } catch (const ApiException& e) {
    if (shown) {
      // A request for the second password is a further step and not a failure, so the field is
      // opened and no error is set. It applies to signing in only, as registration never sends a
      // second password.
      if (!creating && twoStepAnswer(e)) {
        _twoStep = true;
        _hint = hintOf(e);
        askSecond = true;
      } else {
        _error = i18n::trError(e.error());
      }
    }
  } catch (const std::exception& e) {
    if (shown) _error = QString::fromUtf8(e.what());
  }
  if (!shown) co_return;
  // Its refresh makes the second password's row visible, so it runs before that field is given the
  // focus.
  _settle(added);
  if (!added && askSecond) _second->setFocus(Qt::OtherFocusReason);
}

// Follows the course of _submit(), but the server and login come from the passkey and not from the
// form. The passkey is taken by value, so it lives in the coroutine across the waits even if its
// button is removed.
QCoro::Task<> LoginScreen::_passkey(LocalPasskey passkey) {
  if (_busy) co_return;
  StillShown shown(this);
  AppState& app = _app;
  _busy = true;
  _error.reset();
  _refresh();
  bool added = false;
  try {
    // Used only for the server's name; the sign-in itself goes through Passkeys.
    const auto api = std::make_shared<Api>(passkey.server);
    const ServerInfo info = co_await api->serverInfo();
    const LoginResult signedIn = co_await Passkeys::signIn(passkey);
    co_await app.addAccount(passkey.server, signedIn.token, signedIn.user, info.name);
    added = true;
  } catch (const ApiException& e) {
    if (shown) _error = i18n::trError(e.error());
  } catch (const std::exception& e) {
    if (shown) _error = QString::fromUtf8(e.what());
  }
  if (!shown) co_return;
  _settle(added);
}

// The common end of both sign-in paths. On success the screen closes before done() is emitted, so
// receivers act after the pop; otherwise it stays open and becomes usable again.
void LoginScreen::_settle(bool added) {
  _busy = false;
  if (added) {
    _close();
    Q_EMIT done();
    return;
  }
  _refresh();
}

// Serves the back button, Escape and a finished sign-in. It pops only if something lies beneath
// and this screen's page is on top; otherwise it would close a page opened above it, or the
// navigator's last one. The screen may be the page itself or sit inside a route, hence the two
// cases.
void LoginScreen::_close() {
  Navigator* nav = Navigator::of(this);
  if (!nav || !nav->canPop()) return;
  const PageRoute* route = PageRoute::of(this);
  if (nav->top() == (route ? route->page() : this)) nav->pop();
}

void LoginScreen::_rebuildPasskeys() {
  // The list is emptied before the old buttons go, so it never refers to one being deleted. They
  // are hidden at once because deleteLater() waits for the event loop.
  for (QPushButton* b : std::exchange(_passkeyButtons, {})) {
    _passkeyLayout->removeWidget(b);
    b->hide();
    b->deleteLater();
  }
  // The typed text is normalised before comparing, so different spellings of an address can find
  // the same passkeys. The passkey's own server is compared as stored.
  const QString typed = api::normalizeServer(_server->text());
  if (!typed.isEmpty()) {
    const QColor tint = ChatTheme::chat(this).accent;
    for (const LocalPasskey& p : _passkeys) {
      if (p.server != typed) continue;
      auto* b = new QPushButton(
          i18n::tr(QStringLiteral("Sign in with a passkey")) + QStringLiteral(" · @") + p.login, _passkeyBox);
      b->setObjectName(QStringLiteral("passkey"));
      b->setProperty("lkRole", QStringLiteral("text"));
      b->setCursor(Qt::PointingHandCursor);
      b->setIcon(QIcon(icons::tinted(QStringLiteral("fingerprint"), kFieldIcon, tint, devicePixelRatioF())));
      _passkeyLayout->addWidget(b, 0, Qt::AlignHCenter);
      // The handler keeps its own copy of the passkey, since the loop's reference is gone by the
      // time of a click.
      connect(b, &QPushButton::clicked, this, [this, p] { detached(_passkey(p)); });
      _passkeyButtons << b;
    }
  }
  // The focus chain in form order: the passkeys between the main button and the mode switch.
  QWidget* before = _main;
  for (QPushButton* b : _passkeyButtons) {
    setTabOrder(before, b);
    before = b;
  }
  // With two passkeys the chain runs from the main button through the first and the second to the
  // mode switch; with none it leads straight there.
  setTabOrder(before, _modeSwitch);
  _refresh();
}

void LoginScreen::_refresh() {
  const auto tr = [](const char* text) { return i18n::tr(QString::fromUtf8(text)); };
  _heading->setText(_register ? tr("Create account") : tr("Sign in"));

  // The server's mark and line.
  _spinner->setVisible(_checking);
  _verified->setVisible(!_checking && _info.has_value());
  _placeServerMark();
  // When the server is lost the old text is left in place, so that the line shrinks with its words
  // still in it and does not go blank first.
  if (_info) {
    const std::optional<QString> mode = _modeText();
    _serverLine->setText(_info->name + QStringLiteral(" · ") + mode.value_or(QString()));
  }
  // Has to follow setText(), because it measures the label's new text.
  _animateLine();

  _loginNote->setVisible(!_register);
  _displayName->parentWidget()->setVisible(_register);
  _password->setEchoMode(_obscure ? QLineEdit::Password : QLineEdit::Normal);
  const QColor subtle = ChatTheme::chat(this).subtle;
  _eye->setIcon(QIcon(icons::tinted(_obscure ? QStringLiteral("eye") : QStringLiteral("eye_off"), kFieldIcon,
                                    subtle, devicePixelRatioF())));
  _eye->setToolTip(_obscure ? tr("Show password") : tr("Hide password"));
  // The code is asked for only when the probe has reported a server in "invite" mode; without a
  // probe result the row stays hidden.
  _invite->parentWidget()->setVisible(_register && _info &&
                                      _info->registrationMode == QLatin1String("invite"));

  _errorBanner->setVisible(_error.has_value());
  if (_error) _errorBanner->setText(*_error);
  _noticeBanner->setVisible(_notice.has_value());
  if (_notice) _noticeBanner->setText(*_notice);

  // _twoStep survives a change to registration, so the row and its text are back when the user
  // returns to signing in.
  _second->parentWidget()->setVisible(_twoStep && !_register);
  _hintNote->setVisible(!_hint.isEmpty());
  _hintNote->setText(tr("Hint") + QStringLiteral(": ") + _hint);

  // The caption is emptied while busy to make room for the ring drawn in the same place.
  _main->setText(_busy ? QString() : (_register ? tr("Create account") : tr("Sign in")));
  _main->setEnabled(!_busy);
  _ring->setVisible(_busy);
  _ring->move((_main->width() - _ring->width()) / 2, (_main->height() - _ring->height()) / 2);

  _terms->setVisible(_register);
  _passkeyBox->setVisible(!_register && !_passkeyButtons.isEmpty());
  for (QPushButton* b : _passkeyButtons)
    b->setEnabled(!_busy);

  _modeSwitch->setText(_register ? tr("I have an account") : tr("New here? Create an account"));
  // Hidden only when signing in to a server known to be closed. While registering it stays, as it
  // is the way back to signing in, and an unknown server gets the benefit of the doubt.
  _modeSwitch->setVisible(_register || !_info || _info->registrationMode != QLatin1String("closed"));
  _modeSwitch->setEnabled(!_busy);
}

// The server line grows to its text and shrinks to nothing over 200 ms.
void LoginScreen::_animateLine() {
  // The 4 px are the left margin of the line's layout, so the text is measured at the width it
  // wraps to. The lower bound of 1 covers a column that has no width yet.
  const int target = _info ? _serverLine->heightForWidth(std::max(1, _column->width() - 4)) : 0;
  const int to = std::max(0, _info ? std::max(target, _serverLine->sizeHint().height()) : 0);
  // _refresh() comes here on each state change. If the box is already at this height or on its way
  // there, a restart would only make the movement stutter.
  if (to == _lineTo && (_lineAnim.isAnimating() || _lineBox->height() == to)) return;
  // Starts from the present height, not from the last target: if the server is lost when the line
  // has grown to 9 of 18 px, it shrinks from 9.
  _lineFrom = _lineBox->height();
  _lineTo = to;
  const auto time = motionTime(this, kLineMs);
  if (time.count() == 0) {
    // Stopped first, because a further tick of a running animation would overwrite the height set
    // next.
    _lineAnim.stop();
    _lineBox->setFixedHeight(to);
    return;
  }
  _lineAnim.setDuration(time);
  _lineAnim.forward(0);
}

void LoginScreen::_placeServerMark() {
  // Right-aligned with an inset: in a field 300 px wide and 44 px high the mark lands at x = 270,
  // y = 13.
  const int x = _server->width() - kMarkInset - kMarkSize;
  const int y = (_server->height() - kMarkSize) / 2;
  _spinner->setGeometry(x, y, kMarkSize, kMarkSize);
  _verified->setGeometry(x, y, kMarkSize, kMarkSize);
}

// Colours go into style sheets and icons as fixed values, so they do not follow a new palette by
// themselves; changeEvent() has to call this again.
void LoginScreen::_restyle() {
  const Theme& theme = ChatTheme::of(this);
  const ChatColors& chat = theme.chat;
  const QColor text = QColor::fromRgba(theme.scheme.onSurface);
  setAutoFillBackground(false);
  _titleLabel->setFont(sized(font(), theme.components.appBarTitleSize, theme.components.appBarTitleWeight));
  _titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(css(text)));
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), 22, chat.accent, devicePixelRatioF())));
  _back->setIconSize(QSize(22, 22));

  // The viewport and the content stay unfilled so that the surface colour from paintEvent() shows
  // through.
  _scroll->viewport()->setAutoFillBackground(false);
  _scroll->widget()->setAutoFillBackground(false);
  _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  widgets::barsFollowTheme(_scroll);

  _heading->setFont(sized(font(), kHeadingSize, QFont::Bold));
  _heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(text)));
  for (QLabel* l : _captions)
    l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(css(chat.subtle)).arg(kCaptionSize));
  _serverLine->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px;").arg(css(chat.subtle)).arg(kCaptionSize));

  // Index 0 is the brand name and 1 the tagline, in the order the constructor added them; the
  // panel's list is built the same way.
  _brandLines[0]->setFont(sized(font(), kBrandSize, QFont::Bold));
  _brandLines[0]->setStyleSheet(QStringLiteral("color: %1;").arg(css(text)));
  _brandLines[1]->setFont(sized(font(), kTaglineSize));
  _brandLines[1]->setStyleSheet(QStringLiteral("color: %1;").arg(css(chat.subtle)));
  _panelLines[0]->setFont(sized(font(), kBrandSize, QFont::Bold));
  _panelLines[0]->setStyleSheet(QStringLiteral("color: #ffffff;"));
  _panelLines[1]->setFont(sized(font(), kTaglineSize));
  QColor soft(Qt::white);
  soft.setAlphaF(kTaglineOpacity);
  // Softer where it reads on the gradient behind it, shaded the least where it would not.
  const QColor middle = QColor::fromRgba(kPanelMiddle), bottom = QColor::fromRgba(kPanelBottom);
  // Finds the gradient's colour at 0.75, between its stops at 0.55 and 1: t = 0.20 / 0.45, about
  // 0.44, so green goes from 95 towards 181 and arrives near 133.
  const double t = (kPanelTextReach - kPanelMiddleAt) / (1 - kPanelMiddleAt);
  const QColor reach = QColor::fromRgbF(float(middle.redF() + (bottom.redF() - middle.redF()) * t),
                                        float(middle.greenF() + (bottom.greenF() - middle.greenF()) * t),
                                        float(middle.blueF() + (bottom.blueF() - middle.blueF()) * t));
  // Checked against two backgrounds, the middle stop and the colour at the far reach of the text,
  // since the tagline crosses the gradient between them.
  soft = theme::readableOn(soft, {middle, reach});
  _panelLines[1]->setStyleSheet(QStringLiteral("color: %1;").arg(css(soft)));

  _serverIcon->setIcon(
      QIcon(icons::tinted(QStringLiteral("server"), kFieldIcon, chat.subtle, devicePixelRatioF())));
  _verified->setTint(chat.online);

  const ThemeComponents& k = theme.components;
  // arg() fills the lowest number still open, so the calls must follow %1 to %8 and not the order
  // in the text: %8, the field's border, stands in the first line but comes last. The unfocused
  // border is transparent in the light theme, not absent, so that focus does not change the
  // field's size.
  _column->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %8; border-radius: %3px; "
                     "padding: %4px %5px; font-size: 15px; }"
                     "QLineEdit:focus { border: 1px solid %6; }"
                     "QPushButton[lkRole=\"text\"] { background: transparent; border: none; color: %6; "
                     "font-size: 15px; font-weight: 600; padding: 6px 8px; }"
                     "QPushButton[lkRole=\"text\"]:disabled { color: %7; }")
          .arg(css(k.fieldFill), css(text))
          .arg(k.fieldRadius)
          .arg(k.fieldPadding.top())
          .arg(k.fieldPadding.left())
          .arg(css(chat.accent), css(chat.subtle),
               css(theme.dark() ? chat.border : QColor(Qt::transparent))));
  _back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  // Disabled only while busy, when the white ring over the accent says so.
  _main->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: "
                     "%2px; font-size: %3px; font-weight: 600; }")
          .arg(css(chat.accent))
          .arg(kButtonRadius)
          .arg(kButtonTextSize));
  _errorBanner->setColor(QColor::fromRgba(theme.scheme.error));
  _noticeBanner->setColor(QColor::fromRgba(theme.scheme.primary));
}

void LoginScreen::_relayout() {
  const bool wide = _wide();
  _panel->setVisible(wide);
  _brand->setVisible(!wide);
  if (wide) {
    _right->setFixedWidth(kFormColumn);
    _column->setMaximumWidth(kFormColumn - 2 * kFormMargin);
  } else {
    // Undoes setFixedWidth(), which had set both the minimum and the maximum; resetting one alone
    // would leave the column stuck at the wide layout's width.
    _right->setMinimumWidth(0);
    _right->setMaximumWidth(QWIDGETSIZE_MAX);
    _column->setMaximumWidth(kNarrowColumn);
  }
}

void LoginScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _relayout();
}

void LoginScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  _relayout();
  // Focus is placed on the first showing only, so coming back to the screen does not move it away
  // from where the user left it. It goes to the first empty field: with a preset server but no
  // login, that is the login.
  if (_focused) return;
  _focused = true;
  QLineEdit* first = _server->text().isEmpty() ? _server : _login->text().isEmpty() ? _login : _password;
  first->setFocus(Qt::OtherFocusReason);
}

void LoginScreen::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) {
    // In this order, because _refresh() tints the eye icon anew and measures the server line with
    // the styles just set.
    _restyle();
    _refresh();
  }
}

bool LoginScreen::eventFilter(QObject* watched, QEvent* e) {
  // The event is only observed; the base class's result is returned so that the field still
  // handles its own resize.
  if (watched == _server && e->type() == QEvent::Resize) _placeServerMark();
  return QWidget::eventFilter(watched, e);
}

void LoginScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ChatTheme::chat(this).surface);
}

}  // namespace lk
