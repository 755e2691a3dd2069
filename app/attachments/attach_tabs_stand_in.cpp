// Plain placeholders for the Location and Contact tabs.

#include <QLabel>
#include <QVBoxLayout>

#include "attachments/attach_tabs.h"
#include "base/i18n.h"
#include "kit/theme.h"

namespace lk::attach_tabs {

namespace {

// Puts a centred label into a new widget. The object name goes on the outer widget, which is the
// one returned, not on the label.
QWidget* placeholder(const QString& text, const QString& name, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  auto* layout = new QVBoxLayout(w);
  auto* label = new QLabel(text, w);
  label->setAlignment(Qt::AlignCenter);
  QPalette pal = label->palette();
  // The colour is looked up through the parent, once, when the label is made.
  pal.setColor(QPalette::WindowText, ChatTheme::chat(parent).subtle);
  label->setPalette(pal);
  layout->addWidget(label);
  return w;
}

}  // namespace

// The context is accepted to match the declaration in attach_tabs.h and is not read.
QWidget* locationTab(AttachPanelContext&, QWidget* parent) {
  return placeholder(i18n::tr(QStringLiteral("Location")), QStringLiteral("locationTab"), parent);
}

QWidget* contactTab(AttachPanelContext&, QWidget* parent) {
  return placeholder(i18n::tr(QStringLiteral("Contact")), QStringLiteral("contactTab"), parent);
}

}  // namespace lk::attach_tabs
