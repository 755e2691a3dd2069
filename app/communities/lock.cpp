/*
 * Locks the app behind a stored passcode, with the device owner's check and a security key as two
 * other ways in. The slots start detached coroutines, and a successful one ends in _open, which
 * lifts the lock and records the time. Passcode hashing runs on a worker thread, while widgets and
 * settings are handled outside it. Because the screen can go away during a wait, the coroutines
 * take a StillShown guard before it and consult that guard before touching members again.
 */
#include "communities/lock.h"

#include <QCryptographicHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/workers.h"
#include "communities/security_key.h"
#include "core/device_owner.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/marks.h"
#include "kit/still_shown.h"

namespace lk {

namespace lock {

namespace {

// SHA-256 gives 32 bytes, and hex writes two digits per byte, hence 64 characters.
constexpr qsizetype kLegacyLength = 64;

}  // namespace

// The prefix is part of the stored format: with a different one, values already saved in this form
// would stop matching their passcodes.
QString passcodeHash(const QString& passcode) {
  const QByteArray text = QByteArrayLiteral("tumbrel-quaystone:") + passcode.toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QString makeVerifier(const QString& digits) {
  return crypto::argon2idVerifier(digits.toUtf8());
}

// Length and hex content are both tested. An Argon2id verifier cannot pass, since its "$" is no
// hex digit, and an empty value fails on length.
bool isLegacy(const QString& stored) {
  return stored.size() == kLegacyLength && crypto::fromHex(stored).has_value();
}

// The form of the stored value picks the check, and a value in neither form is refused whatever
// was typed.
bool verify(const QString& text, const QString& stored) {
  if (crypto::isArgon2idVerifier(stored)) return crypto::argon2idVerify(stored, text.toUtf8());
  if (!isLegacy(stored)) return false;
  // toHex writes lower-case digits, so the stored value is lowered first; a hash saved in capitals
  // still matches.
  return crypto::constantTimeEqual(passcodeHash(text).toLatin1(), stored.toLower().toLatin1());
}

// The reason is taken by value, so it lives in the coroutine's frame even after the caller's
// temporary is gone. Exceptions become false, which leaves callers a plain yes or no to handle.
QCoro::Task<bool> biometricUnlock(QString reason) {
  try {
    DeviceOwner& owner = device_owner::current();
    const bool supported = co_await owner.supported();
    if (!supported) co_return false;
    const OwnerCheck answer = co_await owner.check(reason);
    // Anything but passed counts as a no, including a check that turns out to be unsupported after
    // supported() said yes.
    co_return answer == OwnerCheck::passed;
  } catch (...) {
    co_return false;
  }
}

}  // namespace lock

namespace {

constexpr int kTitleSize = 20;
constexpr int kFieldSize = 22;
constexpr int kErrorSize = 13;
constexpr int kKeyIconSize = 30;
constexpr int kKeyGap = 24;
constexpr double kDotSpacing = 8;
const QColor kBackground = QColor::fromRgba(0xFF0B0B0E);
const QColor kText = QColor::fromRgba(0xFFF2F2F5);
const QColor kFieldFill = QColor::fromRgba(0xFF1C1C22);
const QColor kButtonFill = QColor::fromRgba(0xFF3B44E6);
// The colours are written as alpha, red, green, blue: 0x1F is 31 of 255, so this is white at about
// 12 percent.
const QColor kIconFill = QColor::fromRgba(0x1FFFFFFF);
const QColor kError = QColor::fromRgba(0xFFFF6B6B);

QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The icon is tinted for the parent's pixel ratio, so parent must not be null. A radius of half
// the side, 56 / 2 = 28, makes the button a circle.
QPushButton* iconButton(const QString& icon, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFixedSize(LockScreen::kKeyButton, LockScreen::kKeyButton);
  b->setIcon(QIcon(icons::tinted(icon, kKeyIconSize, kText, parent->devicePixelRatioF())));
  b->setIconSize(QSize(kKeyIconSize, kKeyIconSize));
  b->setToolTip(tip);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: %2px; }")
                       .arg(css(kIconFill))
                       .arg(LockScreen::kKeyButton / 2));
  return b;
}

// What the worker hands back. The default is a refusal, so a check that throws before filling it
// in is treated like a wrong passcode.
struct Checked {
  bool ok = false;
  QString upgraded;  // the new verifier after a right entry against the older form
};

// Runs off the UI thread, so it works on its two strings and touches no widget or AppState. The
// upgrade is made here because the typed passcode is at hand and has just been proved right; a
// wrong entry costs no second hash.
Checked checkOnWorker(const QString& text, const QString& stored) {
  Checked c;
  c.ok = lock::verify(text, stored);
  if (c.ok && lock::isLegacy(stored)) c.upgraded = lock::makeVerifier(text);
  return c;
}

}  // namespace

LockScreen::LockScreen(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("lockScreen"));
  // Read once: this screen keeps the value for its whole life, even if the setting changes
  // meanwhile.
  _biometric = _app.pref<bool>(QString::fromLatin1(lock::kBiometricPref), false);

  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  column->setFixedWidth(kColumnWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);

  auto* logo = new LogoMark(kLogoSize, column);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  layout->addSpacing(6);

  auto* title = new QLabel(i18n::tr(QStringLiteral("Enter passcode")), column);
  title->setObjectName(QStringLiteral("lockTitle"));
  title->setAlignment(Qt::AlignCenter);
  QFont big = title->font();
  big.setPixelSize(kTitleSize);
  big.setWeight(QFont::DemiBold);
  title->setFont(big);

  _field = new QLineEdit(column);
  _field->setObjectName(QStringLiteral("passcode"));
  _field->setEchoMode(QLineEdit::Password);
  _field->setAlignment(Qt::AlignCenter);
  // The hints steer on-screen keyboards to digits and away from suggestions; they do not restrict
  // what a hardware keyboard can enter.
  _field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  QFont dots = _field->font();
  dots.setPixelSize(kFieldSize);
  dots.setLetterSpacing(QFont::AbsoluteSpacing, kDotSpacing);
  _field->setFont(dots);
  _field->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 14px; "
                     "padding: 10px 14px; lineedit-password-character: 8226; }")
          .arg(css(kFieldFill), css(kText)));

  _error = new QLabel(i18n::tr(QStringLiteral("Wrong passcode")), column);
  _error->setObjectName(QStringLiteral("wrongPasscode"));
  _error->setAlignment(Qt::AlignCenter);
  QFont small = _error->font();
  small.setPixelSize(kErrorSize);
  _error->setFont(small);
  _error->setVisible(false);

  auto* unlock = new QPushButton(i18n::tr(QStringLiteral("Unlock")), column);
  unlock->setObjectName(QStringLiteral("unlock"));
  unlock->setCursor(Qt::PointingHandCursor);
  unlock->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: "
                     "14px; padding: 12px; font-weight: 600; }")
          .arg(css(kButtonFill)));

  _buttons = new QWidget(column);
  auto* row = new QHBoxLayout(_buttons);
  row->setContentsMargins(0, 10, 0, 0);
  row->setSpacing(0);
  row->addStretch(1);
  _faceButton = iconButton(QStringLiteral("face"),
                           i18n::tr(QStringLiteral("Unlock with Face ID or fingerprint")), _buttons);
  _faceButton->setObjectName(QStringLiteral("face"));
  // As a widget of its own the gap can be hidden, so a lone button sits centred between the two
  // stretches.
  _gap = new QWidget(_buttons);
  _gap->setFixedWidth(kKeyGap);
  _keyButton =
      iconButton(QStringLiteral("nfc"), i18n::tr(QStringLiteral("Unlock with a security key")), _buttons);
  _keyButton->setObjectName(QStringLiteral("securityKey"));
  row->addWidget(_faceButton);
  row->addWidget(_gap);
  row->addWidget(_keyButton);
  row->addStretch(1);

  layout->addWidget(title);
  layout->addWidget(_field);
  layout->addWidget(_error);
  layout->addWidget(unlock);
  layout->addWidget(_buttons);
  outer->addWidget(column, 0, Qt::AlignHCenter);
  outer->addStretch(1);

  QPalette p = palette();
  p.setColor(QPalette::WindowText, kText);
  setPalette(p);
  // The labels inherit the light text colour from the screen's palette; the error label overrides
  // just that colour in its own copy.
  QPalette e = _error->palette();
  e.setColor(QPalette::WindowText, kError);
  _error->setPalette(e);

  connect(unlock, &QPushButton::clicked, this, [this] { _try(); });
  connect(_field, &QLineEdit::returnPressed, this, [this] { _try(); });
  connect(_faceButton, &QPushButton::clicked, this, [this] { _face(); });
  connect(_keyButton, &QPushButton::clicked, this, [this] { _tapKey(); });
  // At this point _keyAvailable is still false, so the key button starts hidden.
  _refreshButtons();
  // With biometric unlock on, the screen itself holds the focus so the field does not.
  setFocusPolicy(Qt::StrongFocus);
  if (_biometric) {
    setFocus();
  } else {
    _field->setFocus();
  }
  // Enrolment alone does not bring up the key button; _askKey shows it once availability is
  // confirmed.
  if (SecurityKey::enrolled(_app)) detached(_askKey());
}

// Must run after a change to either flag. With neither way on offer the whole row hides, so its
// 10-pixel top margin leaves no empty strip.
void LockScreen::_refreshButtons() {
  _faceButton->setVisible(_biometric);
  _keyButton->setVisible(_keyAvailable);
  _gap->setVisible(_biometric && _keyAvailable);
  _buttons->setVisible(_biometric || _keyAvailable);
}

void LockScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A widget can be shown many times, for instance after being minimised; just the first show
  // starts the biometric prompt or moves the focus.
  if (std::exchange(_shownOnce, true)) return;
  if (_biometric) {
    // Right after the first frame, without a tap.
    QMetaObject::invokeMethod(
        this, [this] { _face(); }, Qt::QueuedConnection);
  } else {
    _field->setFocus();
  }
}

QCoro::Task<> LockScreen::_askKey() {
  const StillShown shown(this);
  const bool available = co_await SecurityKey::available();
  if (!available || !shown) co_return;
  _keyAvailable = true;
  _refreshButtons();
  update();
}

// The flag is set before the coroutine starts, so pressing Enter and clicking Unlock in quick
// succession run one check. The text is taken now, and later typing does not affect the check
// under way.
void LockScreen::_try() {
  if (_checking) return;
  _checking = true;
  detached(_check(_field->text()));
}

QCoro::Task<> LockScreen::_check(QString text) {
  const StillShown shown(this);
  // The stored passcode is read before the hop to the worker, which then gets plain strings.
  const QString stored = _app.pref(prefs::passcode);
  Checked result;
  try {
    auto checking = QtConcurrent::run(workers(), checkOnWorker, text, stored);
    result = co_await checking;
  } catch (...) {
    logFailure(QStringLiteral("passcode check"));
  }
  // The guard comes before the first write to a member, because the screen may have been destroyed
  // while the worker ran.
  if (!shown) co_return;
  _checking = false;
  if (!result.ok) {
    _wrong = true;
    _error->setVisible(true);
    _field->clear();
    co_return;
  }
  // Filled in just for a right entry against the older form. If saving fails, the user still gets
  // in, and the old value remains for the next right entry to upgrade.
  if (!result.upgraded.isEmpty()) {
    try {
      co_await _app.setPref(prefs::passcode.name, result.upgraded);
    } catch (...) {
      logFailure(QStringLiteral("passcode upgrade"));
    }
    // Saving was a second wait, so the earlier answer of the guard no longer counts.
    if (!shown) co_return;
  }
  _open();
}

void LockScreen::_face() {
  detached(_runFace());
}

// A no or a failure changes nothing on the screen, and the passcode field remains usable.
QCoro::Task<> LockScreen::_runFace() {
  const StillShown shown(this);
  const bool yes = co_await lock::biometricUnlock(i18n::tr(QStringLiteral("Unlock Larkspur")));
  if (yes && shown) _open();
}

void LockScreen::_tapKey() {
  detached(_runKey());
}

QCoro::Task<> LockScreen::_runKey() {
  const StillShown shown(this);
  const bool yes = co_await SecurityKey::unlock(this, _app);
  if (yes && shown) _open();
}

void LockScreen::_open() {
  // The root may swap this screen out when the lock lifts: nothing of it is used after.
  AppState& app = _app;
  // The lock lifts before the time is written, and the write is not awaited, so slow storage does
  // not keep the user out.
  app.unlock();
  detached(
      app.setPref(QString::fromLatin1(lock::kLastUnlockPref), QVariant::fromValue(qint64(clock::now()))));
}

// The fill is fully opaque and covers the whole widget, which hides whatever lies beneath.
void LockScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), kBackground);
}

}  // namespace lk
