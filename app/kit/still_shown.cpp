/*
 * Keeps a closed flag as a dynamic property on widgets and finds it by walking up from a view.
 */
#include "kit/still_shown.h"

namespace lk::still_shown {

namespace {
constexpr char kClosed[] = "lkClosed";
}

void markClosed(QWidget* view) {
  if (view) view->setProperty(kClosed, true);
}

bool isClosed(const QWidget* view) {
  for (const QWidget* w = view; w; w = w->parentWidget()) {
    if (w->property(kClosed).toBool()) return true;
  }
  return false;
}

}  // namespace lk::still_shown
