#include "radio/page_text.h"

#include <QEvent>

#include "kit/theme.h"
#include "kit/widgets.h"
#include "settings/settings_rows.h"

namespace lk {

PageText::PageText(const QString& text, int px, bool bold, Tone tone, QWidget* parent)
    : QLabel(text, parent), _tone(tone) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QFont f = font();
  f.setPixelSize(px);
  f.setBold(bold);
  setFont(f);
}

QColor PageText::color() const {
  switch (_tone) {
    case Tone::muted:
      return settings_rows::secondaryText(this);
    case Tone::danger:
      return widgets::dangerColor(this);
    case Tone::accent:
      return ChatTheme::chat(this).accent;
    case Tone::text:
      break;
  }
  return QColor::fromRgba(ChatTheme::of(this).scheme.onSurface);
}

void PageText::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) _apply();
}

void PageText::showEvent(QShowEvent* e) {
  QLabel::showEvent(e);
  _apply();
}

void PageText::_apply() {
  // Setting a style sheet changes the palette again: only when the colour moved.
  const QString style = QStringLiteral("color: %1;").arg(color().name(QColor::HexArgb));
  if (styleSheet() != style) setStyleSheet(style);
}

}  // namespace lk
