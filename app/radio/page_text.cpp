/*
 * Draws wrapped plain text in a theme colour picked by tone, and lays out the shared top of a
 * radio page. The colour reaches a label as a style sheet: showing it or a palette change runs
 * _apply(), which asks color() for the current value. The page builder uses the same labels for
 * title and introduction, so both follow the theme.
 */
#include "radio/page_text.h"

#include <QEvent>
#include <QVBoxLayout>

#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

PageText::PageText(const QString& text, int px, bool bold, Tone tone, QWidget* parent)
    : QLabel(text, parent), _tone(tone) {
  // Forced to plain so that markup in a passed string shows as typed instead of being rendered.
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

// The constructor sets no colour, so the first show supplies it.
void PageText::showEvent(QShowEvent* e) {
  QLabel::showEvent(e);
  _apply();
}

void PageText::_apply() {
  // Setting a style sheet changes the palette again: only when the colour moved.
  const QString style = QStringLiteral("color: %1;").arg(color().name(QColor::HexArgb));
  if (styleSheet() != style) setStyleSheet(style);
}

radio_pages::Frame radio_pages::frame(QWidget* page, int maxWidth, const QString& title, const QString& intro,
                                      const QString& introName) {
  constexpr int kHeadInset = settings_rows::kGroupMargin + 2;
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);
  QPushButton* back = widgets::backBar(page, outer);
  const widgets::ScrollColumn scroll = widgets::scrollColumn(page, outer, 1, maxWidth, 0, 4);
  scroll.column->setSpacing(0);
  auto* head = new PageText(title, kTitleSize, true, PageText::Tone::text, scroll.holder);
  head->setObjectName(QStringLiteral("pageTitle"));
  head->setContentsMargins(kHeadInset, 0, kHeadInset, 0);
  scroll.column->addWidget(head);
  scroll.column->addSpacing(10);
  auto* text = new PageText(intro, kTextSize, false, PageText::Tone::text, scroll.holder);
  text->setObjectName(introName);
  text->setContentsMargins(kHeadInset, 0, kHeadInset, 0);
  scroll.column->addWidget(text);
  scroll.column->addSpacing(kGap);
  // Taken before the stretch is added, so a widget inserted at this index lands below the
  // introduction with the stretch under it. A second widget needs bodyIndex + 1 to follow the
  // first.
  const int bodyIndex = scroll.column->count();
  scroll.column->addStretch(1);
  return {back, scroll.holder, scroll.column, bodyIndex};
}

}  // namespace lk
