/*
 * Holds one shared width and emits changed only when a new value differs.
 */
#include "core/window_controls.h"

namespace lk::platform {

WindowControls& WindowControls::instance() {
  static WindowControls w;
  return w;
}

void WindowControls::set(double width) {
  if (width == _width) return;
  _width = width;
  Q_EMIT changed(width);
}

}  // namespace lk::platform
