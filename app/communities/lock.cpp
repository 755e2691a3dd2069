#include "communities/lock.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "settings/settings_pages.h"

namespace lk {

namespace {

constexpr int kColumnWidth = 300;
const QColor kBackground = QColor::fromRgba(0xFF0B0B0E);
const QColor kText = QColor::fromRgba(0xFFF2F2F5);
const QColor kError = QColor::fromRgba(0xFFFF6B6B);
const QString kLastUnlock = QStringLiteral("lastUnlock");

}  // namespace

LockScreen::LockScreen(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("lockScreen"));
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  auto* column = new QWidget(this);
  column->setFixedWidth(kColumnWidth);
  auto* layout = new QVBoxLayout(column);
  layout->setSpacing(14);

  auto* title = new QLabel(i18n::tr(QStringLiteral("Enter passcode")), column);
  title->setAlignment(Qt::AlignCenter);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  title->setFont(big);

  _field = new QLineEdit(column);
  _field->setObjectName(QStringLiteral("passcode"));
  _field->setEchoMode(QLineEdit::Password);
  _field->setAlignment(Qt::AlignCenter);
  _field->setInputMethodHints(Qt::ImhDigitsOnly);

  _wrong = new QLabel(i18n::tr(QStringLiteral("Wrong passcode")), column);
  _wrong->setAlignment(Qt::AlignCenter);
  _wrong->setVisible(false);

  auto* unlock = new QPushButton(i18n::tr(QStringLiteral("Unlock")), column);
  unlock->setObjectName(QStringLiteral("unlock"));

  layout->addWidget(title);
  layout->addWidget(_field);
  layout->addWidget(_wrong);
  layout->addWidget(unlock);
  outer->addWidget(column, 0, Qt::AlignHCenter);
  outer->addStretch(1);

  QPalette p = palette();
  p.setColor(QPalette::WindowText, kText);
  setPalette(p);
  QPalette e = _wrong->palette();
  e.setColor(QPalette::WindowText, kError);
  _wrong->setPalette(e);

  connect(unlock, &QPushButton::clicked, this, [this] { _try(); });
  connect(_field, &QLineEdit::returnPressed, this, [this] { _try(); });
  if (!_app.pref<bool>(QStringLiteral("lock.biometric"), false)) _field->setFocus();
}

void LockScreen::_try() {
  const QString stored = _app.pref(prefs::passcode);
  if (settings_pages::passcodeHash(_field->text()) == stored) {
    _open();
    return;
  }
  _wrong->setVisible(true);
  _field->clear();
}

void LockScreen::_open() {
  _app.locked = false;
  detached(_app.setPref(kLastUnlock, QVariant::fromValue(qint64(clock::now()))));
}

void LockScreen::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), kBackground);
}

}  // namespace lk
