/*
 * Builds a tick in the accent colour of the parent's theme, or a blank widget of the same fixed
 * size, so a layout keeps its width in both states.
 */
#include <QWidget>

#include "kit/icons.h"
#include "kit/theme.h"
#include "settings/settings_pages.h"

namespace lk::settings_pages {

QWidget* _check(bool on, QWidget* parent) {
  QWidget* mark = nullptr;
  if (on) {
    mark = new LkIcon(QStringLiteral("check_circle"), kCheckSize, ChatTheme::chat(parent).accent, parent);
    mark->setObjectName(QStringLiteral("checkOn"));
  } else {
    mark = new QWidget(parent);
    mark->setObjectName(QStringLiteral("checkOff"));
  }
  mark->setFixedSize(kCheckSize, kCheckSize);
  return mark;
}

}  // namespace lk::settings_pages
