#pragma once
// The search field of the emoji and sticker tabs.

#include <QLineEdit>
#include <QPalette>

#include "base/i18n.h"

namespace lk::stickers {

// A frameless "Search" field on no fill (the text colours follow the theme)
// that takes the keyboard only when clicked: the composer keeps it until then.
inline QLineEdit* searchField(QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(i18n::tr(QStringLiteral("Search")));
  field->setFrame(false);
  field->setFocusPolicy(Qt::ClickFocus);
  QPalette clear = field->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  field->setPalette(clear);
  return field;
}

}  // namespace lk::stickers
