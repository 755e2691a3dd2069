/*
 * Takes an invitation from pasted text to a joined account. parseInvite() reads a code and a
 * server address out of the text, openInvite() asks that server who is inviting, and JoinScreen
 * collects a name and a birthday and posts them with this device's id. A successful answer adds
 * the account and returns to the root page; a device that already has an account is led to the
 * sign-in page instead. PendingInvite holds at most one invitation until someone takes it, and the
 * form field and avatar preview are the parts JoinScreen is built from. Style sheets, name helpers
 * and the report and block dialogs stand beside them for use by other screens.
 */
#include "accounts/join.h"

#include <QDateTime>
#include <QDebug>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "accounts/login.h"
#include "accounts/report_sheet.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/keychain.h"
#include "base/pin_io.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/models.h"
#include "core/state.h"
#include "kit/date_wheel.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/motion.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kFieldGap = 8;
constexpr int kErrorGap = 4;
constexpr QRgb kPanelDark = 0xFF2C2C2E;
constexpr QRgb kPanelLight = 0xFFE5E5EA;

// One blank-free piece of pasted text as an invitation.
std::optional<InviteRef> inviteOf(const QString& word) {
  // Accepts two forms: the app's own scheme with the server and code as query items, and a web
  // link whose path ends in "/i/" and the code. Anything else gives nullopt, so the caller can try
  // the next word.
  const QUrl url(word, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("larkspur")) {
    if (url.host().toLower() != QLatin1String("join")) return std::nullopt;
    const QUrlQuery query(url);
    // The server is itself an address packed into a query item, so its escapes are undone before
    // it is parsed below.
    const QString server = query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("c"), QUrl::FullyDecoded);
    // An http(s) address with a host and nothing after its path, so that its web link reads back.
    const QUrl address(server, QUrl::StrictMode);
    const QString addressScheme = address.scheme().toLower();
    if (!address.isValid() ||
        (addressScheme != QLatin1String("http") && addressScheme != QLatin1String("https")) ||
        address.host().isEmpty() || address.hasQuery() || address.hasFragment() || code.isEmpty())
      return std::nullopt;
    return InviteRef{code, server};
  }
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  // Split the encoded path, so that an encoded "/" in the code stays inside it.
  const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  // "/i/abc" splits into "", "i" and "abc", the fewest segments that can match. With a slash at
  // the end the last segment is empty and the one before it is "abc", so the link is refused.
  if (segments.size() < 3 || segments[segments.size() - 2] != QLatin1String("i")) return std::nullopt;
  const QString code = QUrl::fromPercentEncoding(segments.last().toUtf8());
  // Catches a path that stops right after "/i/".
  if (code.isEmpty()) return std::nullopt;
  // What is left of the link once the query, the fragment and the last two segments are gone is
  // the server's address: the path "/chat/i/abc" leaves "/chat", and "/i/abc" leaves no path at
  // all.
  QUrl server = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  // The segments are still percent-encoded, and the tolerant mode keeps those escapes as they are
  // and does not encode them a second time.
  server.setPath(segments.mid(0, segments.size() - 2).join(QLatin1Char('/')), QUrl::TolerantMode);
  QString address = server.toString(QUrl::FullyEncoded);
  if (address.endsWith(QLatin1Char('/'))) address.chop(1);
  return InviteRef{code, address};
}

QString newDeviceId() {
  // A fixed prefix and random bytes in hex, two digits for each byte, so the id tells nothing
  // about the device.
  return QString::fromLatin1(join::kDeviceIdPrefix) +
         QString::fromLatin1(crypto::randomBytes(join::kDeviceIdBytes).toHex());
}

// Sizes in pixels, starting from the widget's own font so that the family is inherited.
QFont sized(const QWidget* w, int px, bool bold = false) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setBold(bold);
  return f;
}

QLabel* line(const QString& text, int px, QWidget* parent, bool bold = false) {
  auto* label = new QLabel(text, parent);
  // The names shown this way come from a server, so they are kept as plain text and never read as
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setFont(sized(parent, px, bold));
  return label;
}

// The white progress ring of the busy "Join" button.
class WhiteRing : public QWidget {
 public:
  // The ring lies over the button, so it lets mouse events through. The animation runs only while
  // the ring is visible: showing starts it and hiding stops it.
  explicit WhiteRing(QWidget* parent) : QWidget(parent), _turn(Spinner::kTurn, this) {
    setFixedSize(Spinner::kSize, Spinner::kSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&_turn, &Animation::ticked, this, [this] { update(); });
  }

 protected:
  void showEvent(QShowEvent*) override { _turn.repeat(); }
  void hideEvent(QHideEvent*) override { _turn.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, Spinner::kStroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const double s = Spinner::kStroke;
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. The negative
    // start makes the ring turn clockwise: a value of 0.25 starts it at six o'clock. The arc spans
    // 0.7 of a circle, 252 degrees, and is inset by the stroke so that the thick line is not cut
    // off.
    p.drawArc(QRectF(rect()).adjusted(s, s, -s, -s), int(-_turn.value() * 360 * 16), int(0.7 * 360 * 16));
  }

 private:
  Animation _turn;
};

}  // namespace

// ---- invitations

void PendingInvite::set(std::optional<InviteRef> invite) {
  // Replaces an invitation still waiting, and passing nullopt clears it. The signal is sent in
  // each case, even when the value stays the same.
  _value = std::move(invite);
  Q_EMIT changed();
}

std::optional<InviteRef> PendingInvite::take() {
  // Hands the invitation out once. The slot is emptied before the signal, so a listener that calls
  // take() in turn gets nullopt and causes no further signal.
  auto out = std::move(_value);
  // Moving from an optional leaves it holding a moved-from value, so it has to be reset
  // explicitly.
  _value.reset();
  if (out) Q_EMIT changed();
  return out;
}

namespace join {

// Finds the first invitation in any pasted text by trying it word by word, so a whole message
// works as well as a bare link. Blank or unrelated text gives nullopt.
std::optional<InviteRef> parseInvite(const QString& text) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  for (const QString& word : text.split(blanks, Qt::SkipEmptyParts)) {
    if (auto invite = inviteOf(word.trimmed())) return invite;
  }
  return std::nullopt;
}

// Builds the web form that parseInvite() reads back. A server path of "/larkspur/" and the code
// "a/b" give "/i/a%2Fb": the link sits beside that last path segment and not under it, and the
// escaped slash keeps the code in one segment.
QString inviteLink(const QString& server, const QString& code) {
  QString base = server;
  // Must come before the suffix test, which would not match while a slash still follows the
  // suffix.
  while (base.endsWith(QLatin1Char('/')))
    base.chop(1);
  if (base.endsWith(QLatin1String("/larkspur"))) base.chop(int(qstrlen("/larkspur")));
  return base + QStringLiteral("/i/") + QString::fromLatin1(QUrl::toPercentEncoding(code));
}

PendingInvite& pendingInvite() {
  // One instance for the whole process, made at the first call, so whoever receives an invitation
  // and whoever opens it share the same slot.
  static PendingInvite value;
  return value;
}

// Looks the invitation up on its server first and opens the join screen only if that succeeds;
// otherwise the user stays on the current page and sees a toast. The context may go away during
// the request, so it is used only behind the guard, while app must outlive the whole call.
QCoro::Task<> openInvite(QWidget* context, AppState& app, InviteRef invite) {
  const StillShown guard(context);
  const QString address = api::normalizeServer(invite.server);
  try {
    // Thrown inside the try so that an unusable address is reported in the same way as a refusal
    // by the server.
    if (address.isEmpty())
      throw ApiException(0, QStringLiteral("Could not reach the server from this invitation"));
    auto api = std::make_shared<Api>(address, std::nullopt, pin_io::apiClient());
    const QString path =
        QStringLiteral("/invite/") + QString::fromLatin1(QUrl::toPercentEncoding(invite.code));
    const QJsonValue answer = co_await api->get(path);
    if (!guard) co_return;
    const QJsonObject object = answer.toObject();
    // Goes through a variant so that a number also reads as text. A missing field becomes an empty
    // string, for which the join screen has its own wording.
    const QString serverName = object.value(QLatin1String("server")).toVariant().toString();
    const QString inviter = object.value(QLatin1String("inviter")).toVariant().toString();
    Navigator* nav = Navigator::of(context);
    if (!nav) co_return;
    // From here on the normalised address replaces the one from the link, so joining talks to the
    // same address that answered here.
    const InviteRef ref{invite.code, address};
    AppState* state = &app;
    auto route = widgets::macRoute(
        [state, ref, serverName, inviter] { return new JoinScreen(*state, ref, serverName, inviter); });
    co_await nav->push(std::move(route));
  } catch (const ApiException& e) {
    if (guard) widgets::toast(const_cast<QWidget*>(guard.view()), i18n::trError(e.error()));
  } catch (...) {
    logFailure(QStringLiteral("invite"));
    if (guard) {
      widgets::toast(const_cast<QWidget*>(guard.view()),
                     i18n::tr(QStringLiteral("Could not reach the server from this invitation")));
    }
  }
}

// Returns the stored id, or makes and stores one. A keychain failure is logged and does not stop
// the caller: after a failed read a new id is made, and after a failed write the new id is still
// returned, though the next call will not find it.
QCoro::Task<QString> deviceId() {
  Keychain& keys = keychain::current();
  std::optional<QString> stored;
  try {
    stored = co_await keys.read(QString::fromLatin1(kDeviceIdKey));
  } catch (...) {
    logFailure(QStringLiteral("device id read"));
  }
  // A stored value shorter than the minimum is treated as missing and gets replaced.
  if (stored && stored->size() >= kDeviceIdMinLength) co_return *stored;
  QString made = newDeviceId();
  try {
    co_await keys.write(QString::fromLatin1(kDeviceIdKey), made);
  } catch (...) {
    logFailure(QStringLiteral("device id write"));
  }
  co_return made;
}

QString displayName(const QString& typed) {
  // Trims the ends and folds inner runs of blanks into one space: "  Ann   Lee " becomes "Ann
  // Lee".
  return typed.simplified();
}

// Counts characters as a reader sees them and not UTF-16 units: an "e" with a combining accent is
// one, and so is an emoji made of several code points. Each boundary after the start closes one
// character, so "ab" has boundaries at 1 and 2 and gives 2.
int graphemeCount(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1)
    ++count;
  return count;
}

QString firstGrapheme(const QString& text) {
  if (text.isEmpty()) return {};
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  // Cuts at the first boundary, so the avatar never shows half an emoji or a letter without its
  // accent.
  return text.left(end < 0 ? text.size() : end);
}

QString birthdayText(const QDate& date) {
  // Year, month and day padded with zeros, in the same form whatever the user's language: 7 March
  // 2001 is "2001-03-07".
  return QStringLiteral("%1-%2-%3")
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString filledButtonSheet(const QWidget* context, int textSize) {
  const ThemeComponents& k = ChatTheme::of(context).components;
  QColor off = k.filledBackground;
  // A disabled button keeps its colour at 60 percent opacity. The sheet therefore needs the form
  // with alpha in it, since name() alone would drop the alpha.
  off.setAlphaF(0.6);
  // Each arg() fills the lowest marker still left, so the calls must stay in the order of the
  // numbers.
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: %3px; font-size: %4px; "
             "font-weight: 700; } QPushButton:disabled { background: %5; }")
      .arg(k.filledBackground.name(), k.filledForeground.name())
      .arg(k.filledRadius)
      .arg(textSize)
      .arg(off.name(QColor::HexArgb));
}

QString textButtonSheet(const QWidget* context) {
  const ThemeComponents& k = ChatTheme::of(context).components;
  // As in the filled sheet, only the alpha changes when the button is disabled, here to 45 percent
  // of full.
  QColor off = k.textButton;
  off.setAlphaF(0.45);
  return QStringLiteral(
             "QPushButton { background: transparent; border: none; color: %1; font-size: %2px; font-weight: "
             "%3; "
             "padding: 6px 10px; } QPushButton:disabled { color: %4; }")
      .arg(k.textButton.name())
      .arg(k.textButtonSize)
      .arg(k.textButtonWeight)
      .arg(off.name(QColor::HexArgb));
}

QString secondarySheet(const QWidget* context, double opacity) {
  const Theme& theme = ChatTheme::of(context);
  QColor c = theme.text.subtle;
  // Multiplies the alpha the theme already gives and does not replace it: a shade at 0.8 with an
  // opacity of 0.75 ends at 0.6.
  c.setAlphaF(c.alphaF() * opacity);
  // Softer where it still reads; the least shade that reads where it would not.
  c = theme::readableOn(c, {theme.chat.surface, theme.chat.background});
  return QStringLiteral("color: %1;").arg(c.name(QColor::HexArgb));
}

// Opens the report sheet and thanks the user only when it closes with the value true; closing it
// in any other way stays silent. The user is taken by value because the coroutine outlives the
// call that started it.
QCoro::Task<> reportUser(QWidget* context, AppState& app, User user) {
  const StillShown shown(context);
  auto* content = new ReportSheet(app, std::move(user));
  BottomSheet::Options options;
  options.maxHeightFactor = 1.0;
  const std::optional<QVariant> result = co_await sheet::show(context, content, options);
  if (result && result->toBool() && shown)
    widgets::toast(context, i18n::tr(QStringLiteral("Report sent to the server administrator")));
}

// Asks for confirmation and then blocks. The result is true only after the server has accepted the
// request; cancelling, closing the dialog and any error give false. The result does not depend on
// the page: if it has gone, only the toast is left out.
QCoro::Task<bool> blockUser(QWidget* context, AppState& app, User user) {
  const StillShown shown(context);
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Block")), true, true}};
  QString title = i18n::tr(QStringLiteral("Block user")) + QStringLiteral(": ") + user.displayName;
  QString text = i18n::tr(
      QStringLiteral("Blocked users cannot write to you, call you or see your last seen and photo."));
  const std::optional<int> chosen =
      co_await dialogs::show(context, std::move(title), std::move(text), actions);
  // The answer is the index in the list of actions, so 1 is "Block". A dialog closed without a
  // choice holds no value, which also differs from 1.
  if (chosen != 1) co_return false;
  // Holds its own share of the client, so the request keeps a live object even if the app state
  // lets go of it meanwhile.
  const std::shared_ptr<Api> api = app.api;
  QString failure;
  try {
    // Thrown inside the try so that a missing client ends in the same toast as a failed request.
    if (!api) throw ApiException(0, QStringLiteral("not signed in"));
    co_await api->block(user.id);
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure.isEmpty()) {
    if (shown) widgets::toast(context, i18n::tr(QStringLiteral("User blocked")));
    co_return true;
  }
  if (shown) widgets::toast(context, failure);
  co_return false;
}

}  // namespace join

// ---- the field

FormField::FormField(const QString& icon, const QString& hint, QWidget* parent) : QWidget(parent) {
  // The inner box lays out the icon, the input and later additions, but its fill and border are
  // painted by this widget's own paintEvent(). The error line sits below the box and takes no
  // space while hidden.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kErrorGap);
  _box = new QWidget(this);
  _box->setObjectName(QStringLiteral("fieldBox"));
  _box->setFixedHeight(kHeight);
  _row = new QHBoxLayout(_box);
  _row->setContentsMargins(14, 0, 8, 0);
  _row->setSpacing(kFieldGap);
  auto* mark = new LkIcon(icon, kIcon, std::nullopt, _box);
  mark->setObjectName(QStringLiteral("fieldIcon"));
  _edit = new QLineEdit(_box);
  _edit->setPlaceholderText(hint);
  _edit->setFrame(false);
  _edit->setFont(sized(this, 16));
  _row->addWidget(mark);
  _row->addWidget(_edit, 1);
  _errorLabel = new QLabel(this);
  _errorLabel->setObjectName(QStringLiteral("fieldError"));
  // Error texts may come from a server, so they are shown as they are and not as markup.
  _errorLabel->setTextFormat(Qt::PlainText);
  _errorLabel->setWordWrap(true);
  _errorLabel->setFont(sized(this, kErrorSize));
  _errorLabel->setContentsMargins(14, 0, 14, 0);
  _errorLabel->hide();
  column->addWidget(_box);
  column->addWidget(_errorLabel);
  // Giving the focus to the field puts the cursor into its input.
  setFocusProxy(_edit);
  restyle();
}

// Writes the theme's colours into the style sheets, which do not follow a theme change by
// themselves. The owner calls this again when the palette changes, as JoinScreen::_restyle() does.
void FormField::restyle() {
  const Theme& theme = ChatTheme::of(this);
  _edit->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0px; color: %1; }")
          .arg(QColor::fromRgba(theme.scheme.onSurface).name()));
  _errorLabel->setStyleSheet(QStringLiteral("color: %1;").arg(widgets::dangerColor(this).name()));
}

void FormField::addTrailing(QWidget* control) {
  // The box becomes the parent, so the control is deleted together with the field.
  control->setParent(_box);
  _row->addWidget(control);
}

// The visibility of the label is the error state that paintEvent() reads for the border. A text
// that is present but empty therefore still marks the field, while nullopt clears it.
void FormField::setError(const std::optional<QString>& error) {
  _errorLabel->setText(error.value_or(QString()));
  _errorLabel->setVisible(error.has_value());
  update();
}

QString FormField::error() const {
  // Asks whether the label would be visible inside this field, so the answer is right even before
  // the window is shown.
  return _errorLabel->isVisibleTo(this) ? _errorLabel->text() : QString();
}

void FormField::paintEvent(QPaintEvent*) {
  const Theme& theme = ChatTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Moved in by half a pixel so that the one pixel border falls on whole pixels and is not blurred
  // over two.
  const QRectF box = QRectF(_box->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(theme.components.fieldFill);
  const bool failed = !_errorLabel->isHidden();
  p.setPen(failed ? QPen(widgets::dangerColor(this), 1) : Qt::NoPen);
  p.drawRoundedRect(box, theme.components.fieldRadius, theme.components.fieldRadius);
}

// ---- the avatar preview

QColor joinPanelColor(const QWidget* context) {
  // Shared by the empty avatar and the date wheel, so the two panels match.
  return QColor::fromRgba(ChatTheme::of(context).dark() ? kPanelDark : kPanelLight);
}

// _filled runs from 0, the grey disc with the person icon, to 1, the coloured disc with a letter.
// The animation only moves this number; paintEvent() does the mixing.
AvatarPreview::AvatarPreview(QWidget* parent) : QWidget(parent), _anim(new Animation(kChange, this)) {
  setFixedSize(kSize, kSize);
  connect(_anim, &Animation::ticked, this, [this](double v) {
    _filled = v;
    update();
  });
}

// Animates only between having a letter and having none. Typing on from "A" to "Ab" changes
// nothing, and going from "A" to "B" swaps the letter at once.
void AvatarPreview::setName(const QString& name) {
  const QString letter = join::firstGrapheme(name).toUpper();
  if (letter == _letter) return;
  const bool was = !_letter.isEmpty();
  _letter = letter;
  // Keeps the last letter when the name is emptied, so that it can fade out and does not vanish at
  // the first frame.
  if (!letter.isEmpty()) _shownLetter = letter;
  _anim->setDuration(motionTime(this, int(kChange.count())));
  if (was != !letter.isEmpty()) {
    if (letter.isEmpty()) {
      _anim->reverse();
    } else {
      _anim->forward();
    }
  }
  // Covers the cases without a running animation: when only the letter changed, or when the
  // animation ended at once, _filled is set to its final value directly. It must follow the start
  // above.
  if (!_anim->isAnimating()) _filled = letter.isEmpty() ? 0 : 1;
  update();
}

void AvatarPreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(0, 0, kSize, kSize);
  const ChatColors& chat = ChatTheme::chat(this);
  const QColor primary = QColor::fromRgba(ChatTheme::of(this).scheme.primary);
  // The grey disc stays opaque under the fade while the icon goes out and the coloured disc comes
  // in. At 0.25 the icon has 75 percent opacity and the colour 25 percent, and the background
  // never shines through. At 1 this layer is hidden and skipped.
  if (_filled < 1) {
    p.setPen(Qt::NoPen);
    p.setBrush(joinPanelColor(this));
    p.drawEllipse(disc);
    p.setOpacity(1 - _filled);
    icons::paint(p, disc, QStringLiteral("person"), kSize * 0.5, chat.subtle);
    p.setOpacity(1);
  }
  if (_filled > 0) {
    QLinearGradient g(disc.topLeft(), disc.bottomLeft());
    // A theme without its own bubble colours falls back to the primary colour at both ends, which
    // gives a plain disc.
    g.setColorAt(0, chat.mineTop.value_or(primary));
    g.setColorAt(1, chat.mineBottom.value_or(primary));
    p.setOpacity(_filled);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(disc);
    p.setPen(Qt::white);
    p.setFont(sized(this, kLetterSize, true));
    p.drawText(disc, Qt::AlignCenter, _shownLetter);
  }
}

// ---- the join screen

JoinScreen::JoinScreen(AppState& app, InviteRef invite, QString serverName, QString inviter, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _invite(std::move(invite)),
      _serverName(std::move(serverName)),
      _inviter(std::move(inviter)) {
  // Builds the column from top to bottom without setting theme colours on the way: labels that
  // need a secondary shade are added to _secondary with their opacity, and _restyle() colours them
  // at the end.
  setObjectName(QStringLiteral("joinScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);

  _back = widgets::backBar(this, outer);

  const widgets::ScrollColumn page = widgets::scrollColumn(this, outer, 1, kMaxWidth, kPadding, 8);
  QWidget* holder = page.holder;
  QVBoxLayout* column = page.column;

  _disc = new AvatarPreview(holder);
  _disc->setObjectName(QStringLiteral("avatarPreview"));
  column->addWidget(_disc, 0, Qt::AlignHCenter);
  column->addSpacing(18);

  auto* title =
      line(_serverName.isEmpty() ? QStringLiteral("Larkspur") : _serverName, kTitleSize, holder, true);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  column->addSpacing(4);
  // The invitation's own server, so that a forged link cannot pass as another by its name.
  auto* host = line(QUrl(_invite.server).host(), kNoteSize, holder);
  host->setObjectName(QStringLiteral("host"));
  _secondary.append({host, 0.75});
  column->addWidget(host);
  column->addSpacing(6);
  auto* invites =
      line(_inviter.isEmpty() ? i18n::tr(QStringLiteral("You are invited to this server"))
                              : _inviter + QLatin1Char(' ') + i18n::tr(QStringLiteral("invites you")),
           kLineSize, holder);
  invites->setObjectName(QStringLiteral("inviter"));
  _secondary.append({invites, 1});
  column->addWidget(invites);
  column->addSpacing(24);

  _nick = new FormField(QStringLiteral("badge"), i18n::tr(QStringLiteral("Your name")), holder);
  _nick->setObjectName(QStringLiteral("name"));
  // The limit counts UTF-16 units, whereas the minimum in _join() counts visible characters.
  _nick->edit()->setMaxLength(kNameMax);
  column->addWidget(_nick);
  // textEdited is sent for the user's typing only, so the setText() inside does not start this
  // handler again. It does send textChanged, which keeps the avatar in step. Typing also clears an
  // error left from the last attempt.
  connect(_nick->edit(), &QLineEdit::textEdited, this, [this] {
    // Cut between characters: a surrogate pair split by the length limit goes whole.
    QLineEdit* edit = _nick->edit();
    QString text = edit->text();
    if (!text.isEmpty() && text.back().isHighSurrogate()) {
      text.chop(1);
      edit->setText(text);
    }
    if (_error) _setError(std::nullopt);
  });
  connect(_nick->edit(), &QLineEdit::textChanged, this, [this] { _disc->setName(_name()); });
  // Return only leaves the field and does not send the form, because the birthday comes after the
  // name.
  connect(_nick->edit(), &QLineEdit::returnPressed, this, [this] { _nick->edit()->clearFocus(); });
  column->addSpacing(20);

  auto* caption = new QLabel(i18n::tr(QStringLiteral("Date of birth")), holder);
  caption->setObjectName(QStringLiteral("dateCaption"));
  caption->setFont(sized(holder, kNoteSize, true));
  caption->setContentsMargins(4, 0, 4, 0);
  _secondary.append({caption, 1});
  column->addWidget(caption);
  column->addSpacing(8);
  _wheel = new DateWheel(holder);
  _wheel->setObjectName(QStringLiteral("birthday"));
  _wheel->setFixedHeight(kWheelHeight);
  // The last day is today by the app's clock, so a birthday in the future cannot be chosen.
  _wheel->setRange(QDate(1900, 1, 1), QDateTime::fromMSecsSinceEpoch(clock::now()).date());
  _wheel->setDate(_birthday);
  // Connected after the first setDate(), so that only later changes are written back to _birthday.
  connect(_wheel, &DateWheel::dateChanged, this, [this](QDate d) { _birthday = d; });
  column->addWidget(_wheel);
  column->addSpacing(24);

  _joinButton = new QPushButton(i18n::tr(QStringLiteral("Join")), holder);
  _joinButton->setObjectName(QStringLiteral("join"));
  _joinButton->setFixedHeight(kButtonHeight);
  _joinButton->setCursor(Qt::PointingHandCursor);
  // The ring gets a layout inside the button and stays centred at any width; _setBusy() swaps it
  // with the text.
  auto* ringRow = new QHBoxLayout(_joinButton);
  ringRow->setContentsMargins(0, 0, 0, 0);
  _ring = new WhiteRing(_joinButton);
  _ring->setObjectName(QStringLiteral("ring"));
  _ring->hide();
  ringRow->addWidget(_ring, 0, Qt::AlignCenter);
  connect(_joinButton, &QPushButton::clicked, this, [this] { detached(_join()); });
  column->addWidget(_joinButton);
  column->addSpacing(16);

  auto* terms = new TermsNote(holder);
  column->addWidget(terms);
  column->addSpacing(10);
  auto* note =
      line(i18n::tr(QStringLiteral("This device will be linked to your account: one device, one account.")),
           kNoteSize, holder);
  note->setObjectName(QStringLiteral("deviceNote"));
  _secondary.append({note, 0.75});
  column->addWidget(note);
  column->addStretch(1);

  // Tab goes back, name, date, Join.
  setTabOrder(_back, _nick->edit());
  setTabOrder(_nick->edit(), _wheel);
  setTabOrder(_wheel, _joinButton);
  _restyle();
}

void JoinScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) _restyle();
}

// Repeats each step that bakes a colour into a sheet or an icon. It runs once at the end of the
// constructor and again on each palette change; a new widget with a fixed colour has to be added
// here.
void JoinScreen::_restyle() {
  for (const auto& [label, opacity] : _secondary)
    label->setStyleSheet(join::secondarySheet(this, opacity));
  _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon,
                                     palette().color(QPalette::WindowText), devicePixelRatioF())));
  _wheel->setPanel(joinPanelColor(this), kWheelRadius);
  _joinButton->setStyleSheet(join::filledButtonSheet(this, 17));
  _nick->restyle();
  _disc->update();
}

QLineEdit* JoinScreen::nameField() const {
  return _nick->edit();
}

QString JoinScreen::_name() const {
  // The cleaned name is used for the avatar, the length check and the request alike, so leading
  // blanks never count.
  return join::displayName(_nick->edit()->text());
}

void JoinScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first showing takes the focus, so returning to the page leaves it where the user had
  // it.
  if (_focused) return;
  _focused = true;
  _nick->edit()->setFocus(Qt::OtherFocusReason);
}

void JoinScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

// Keeps the flag, the button and the ring in step. The flag is what _join() tests, so it must not
// be set without this method.
void JoinScreen::_setBusy(bool busy) {
  _busy = busy;
  _joinButton->setEnabled(!busy);
  _joinButton->setText(busy ? QString() : i18n::tr(QStringLiteral("Join")));
  _ring->setVisible(busy);
}

void JoinScreen::_setError(std::optional<QString> error) {
  // Both the member and the field are set, since the typing handler looks at _error to see whether
  // there is anything to clear.
  _error = std::move(error);
  _nick->setError(_error);
}

// Checks the name, sends the request and adds the account. Errors appear under the name field,
// except for a device that is already taken, which opens a dialog once the busy state is over.
QCoro::Task<> JoinScreen::_join() {
  if (_busy) co_return;
  const QString name = _name();
  // Counts the cleaned name, so "A" followed by blanks is one character and is refused before
  // anything is sent.
  if (join::graphemeCount(name) < kMinName) {
    _setError(i18n::tr(QStringLiteral("The name must be at least 2 characters")));
    co_return;
  }
  if (QWidget* focused = focusWidget()) focused->clearFocus();
  _setBusy(true);
  _setError(std::nullopt);

  // The page may go while the request runs; what follows it works on copies.
  const StillShown guard(this);
  AppState& app = _app;
  const InviteRef invite = _invite;
  const QString serverName = _serverName;
  const QDate birthday = _birthday;
  // Carries the login out of the handler below, because C++ does not allow co_await inside a catch
  // block.
  std::optional<QString> taken;
  try {
    auto api = std::make_shared<Api>(invite.server, std::nullopt, pin_io::apiClient());
    const QString device = co_await join::deviceId();
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("invite"), invite.code);
    body.insert(QStringLiteral("nick"), name);
    body.insert(QStringLiteral("birthday"), join::birthdayText(birthday));
    body.insert(QStringLiteral("device_id"), device);
    body.insert(QStringLiteral("device"), AppState::deviceName());
    const QJsonValue answer = co_await api->post(QStringLiteral("/auth/join"), std::move(body));
    const QJsonObject object = answer.toObject();
    const QJsonValue token = object.value(QLatin1String("token"));
    const QJsonValue user = object.value(QLatin1String("user"));
    // Both parts are needed for a working account, so an answer lacking either is turned into an
    // error before anything is stored.
    if (!token.isString() || token.toString().isEmpty() || !user.isObject()) {
      throw std::runtime_error(
          i18n::tr(QStringLiteral("The server's answer could not be read")).toStdString());
    }
    User made = User::fromJson(user.toObject());
    // Not behind the guard: the server has made the account by now, so it is stored even if the
    // user has left the page. Only the navigation needs the page.
    co_await app.addAccount(invite.server, token.toString(), std::move(made), serverName);
    if (guard) {
      if (Navigator* nav = Navigator::of(this)) nav->popToRoot();
    }
  } catch (const ApiException& e) {
    const QJsonValue login = e.body() ? e.body()->value(QLatin1String("login")) : QJsonValue();
    // Code 409 with a login means that this device already has that account. A 409 without one is
    // shown as an ordinary error.
    if (e.code() == 409 && login.isString() && !login.toString().isEmpty()) {
      taken = login.toString();
    } else if (guard) {
      _setError(i18n::trError(e.error()));
    }
  } catch (const std::exception& e) {
    if (guard) _setError(QString::fromUtf8(e.what()));
  }
  if (!guard) co_return;
  // Ends the busy state before the dialog, so the button works again if the user cancels.
  _setBusy(false);
  if (taken) co_await _taken(*taken);
}

// Names the existing account and offers to sign in to it. On agreement this page is replaced by
// the sign-in page, with the server and login filled in from here.
QCoro::Task<> JoinScreen::_taken(QString login) {
  const StillShown guard(this);
  const QString text = QLatin1Char('@') + login + QStringLiteral("\n\n") +
                       i18n::tr(QStringLiteral("One device makes one account. Sign in to it, or ask the "
                                               "server administrator to release this device."));
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Sign in"))}};
  auto* dialog =
      new Dialog(this, i18n::tr(QStringLiteral("This device already has an account")), text, actions);
  dialog->setObjectName(QStringLiteral("takenDialog"));
  // "Sign in" is the filled action.
  if (dialog->buttons().size() == 2) {
    const ThemeComponents& k = ChatTheme::of(this).components;
    dialog->buttons()[1]->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; padding: 8px 16px; "
                       "font-size: %3px; font-weight: %4; border-radius: 10px; }")
            .arg(k.filledForeground.name(), k.filledBackground.name())
            .arg(k.textButtonSize)
            .arg(k.textButtonWeight));
  }
  // Taken before the dialog opens, so the wait below goes through this handle and not through the
  // dialog, which may be gone by then.
  const Completer<ModalLayer::Result> result = dialog->result();
  dialog->open();
  const auto chosen = co_await result.wait();
  // A dialog closed without a choice has no value and "Cancel" is 0; both leave the form as it is.
  if (!guard || !chosen || chosen->toInt() != 1) co_return;
  Navigator* nav = Navigator::of(this);
  if (!nav) co_return;
  // Copied to locals because pop() can destroy this page. After it only nav, these copies and the
  // login parameter are used.
  AppState* app = &_app;
  const QString server = _invite.server;
  // Popped before the push, so going back from the sign-in page does not return to this form.
  nav->pop();
  auto route = widgets::macRoute([app, server, login] {
    return new LoginScreen(*app, i18n::tr(QStringLiteral("Sign in")), server, login);
  });
  detached(nav->push(std::move(route)));
}

}  // namespace lk
