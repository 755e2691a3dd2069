#include "radio/talv_invite.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "kit/navigator.h"
#include "kit/theme.h"

namespace lk {

namespace {
constexpr int kPadding = 24;
}

TalvInvitePage::TalvInvitePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("talvInvitePage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding * 2, kPadding, kPadding);
  auto* title = new QLabel(i18n::tr(QStringLiteral("Pack invitation")), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.4);
  title->setFont(f);
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("talvInvite"));
  _field->setPlaceholderText(i18n::tr(QStringLiteral("Paste the invitation")));
  layout->addWidget(title);
  layout->addWidget(_field);
  layout->addStretch(1);
  connect(_field, &QLineEdit::returnPressed, this, [this] {
    const QString text = _field->text().trimmed();
    if (text.isEmpty()) return;
    if (Navigator* nav = Navigator::of(this)) nav->pop(text);
  });
}

void TalvInvitePage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

}  // namespace lk
