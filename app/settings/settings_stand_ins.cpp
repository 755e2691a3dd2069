/*
 * Builds a page that shows only its translated title: `name` becomes the object name, and the
 * stretch under the label takes the spare height, which keeps the title at the top.
 */
#include "settings/settings_stand_ins.h"

#include <QLabel>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "settings/settings_rows.h"

namespace lk {

namespace {
constexpr int kPad = 24;
}

StandInPage::StandInPage(AppState& app, const QString& name, const QString& title, QWidget* parent)
    : QWidget(parent), _app(app) {
  setObjectName(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPad, kPad, kPad, kPad);
  auto* label = new QLabel(i18n::tr(title), this);
  label->setObjectName(QStringLiteral("standInTitle"));
  label->setTextFormat(Qt::PlainText);
  layout->addWidget(label);
  layout->addStretch(1);
}

}  // namespace lk
