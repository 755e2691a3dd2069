#include "settings/page_column.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "core/state.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

ColumnPage::ColumnPage(AppState& app, Changes shown, QWidget* parent) : QWidget(parent), _app(app) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _column = widgets::scrollColumn(this, outer, 1, kMaxWidth, 0, kTop).column;
  connect(&_app, &AppState::updated, this, [this, shown](Changes what) {
    if (what & shown) rebuild();
  });
}

void ColumnPage::rebuild() {
  if (holdRebuild()) {
    _pending = true;
    return;
  }
  _pending = false;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kSpacing);
  build(column);
  column->addStretch(1);
  if (_content) {
    _column->removeWidget(_content);
    _content->hide();
    _content->deleteLater();
  }
  _content = content;
  _column->addWidget(content);
  // A layout shows a widget added to a shown parent only once the loop runs:
  // until then the page would show neither the old rows nor the new.
  if (isVisible()) content->show();
}

void ColumnPage::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), ChatTheme::of(this).scaffold);
}

void ColumnPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Colours are taken when the rows are made: a new theme makes them again.
  if (event->type() == QEvent::PaletteChange && _content) rebuild();
}

}  // namespace lk
