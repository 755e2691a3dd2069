#pragma once
// The ink and fonts the sheets and lists paint their text with.

#include <QColor>
#include <QFont>
#include <QWidget>

#include "kit/theme.h"

namespace lk {

// The scheme's colour for text on surfaces.
inline QColor inkOf(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

// The widget's font at px pixels, with the weight and the letter spacing (none when 0).
inline QFont fontOf(const QWidget* w, int px, int weight = 400, double spacing = 0) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  if (spacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return f;
}

}  // namespace lk
