#pragma once
// Text helpers of the chat info screen and its shared media: translated
// words, sized fonts, the theme's ink and plain-text labels.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include "base/i18n.h"
#include "kit/theme.h"

namespace lk::info_text {

inline QString t(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

inline QFont sized(QFont f, int px, int weight = QFont::Normal) {
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

inline QColor ink(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

inline QString css(const QColor& c) {
  return QStringLiteral("color: %1").arg(c.name(QColor::HexArgb));
}

// A label that never reads markup; px 0 keeps the font as it is.
inline QLabel* plainLabel(const QString& text, QWidget* parent, int px = 0, int weight = QFont::Normal) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  if (px > 0) l->setFont(sized(l->font(), px, weight));
  return l;
}

}  // namespace lk::info_text
