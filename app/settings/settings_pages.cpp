/*
 * Builds the scrolling column of a settings page, which subclasses fill through build(), and names
 * the auto-delete timers. The first show builds the column unless an update already has; later
 * state, palette or style changes replace it whole. State that must outlast a rebuild therefore
 * cannot live in the column's widgets.
 */
#include "settings/settings_pages.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "core/state.h"
#include "kit/icons.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk::settings_pages {

QString commandKey(QString text) {
  return text.replace(QChar(0x2318), QStringLiteral("Ctrl"));
}

// build() is pure virtual and must not be called from this constructor, so filling the column
// waits for rebuild().
PageColumn::PageColumn(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widgets::seeThroughScroll(_scroll);
  outer->addWidget(_scroll);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Prefs | Change::Accounts | Change::Users | Change::Server)) rebuild();
  });
}

void PageColumn::rebuild() {
  _built = true;
  // Read before the swap, because the bar's range then follows the new body.
  const int at = _scroll->verticalScrollBar()->value();
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("pageBody"));
  body->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, kPageTop, 0, kPagePad);
  column->setSpacing(kGroupGap);
  build(column);
  column->addStretch(1);
  if (_body) {
    _body->hide();
    // Deletion waits for the event loop, as a row inside this very body may have started the
    // rebuild.
    _body->deleteLater();
  }
  // takeWidget keeps the old body alive until its deferred delete.
  if (_scroll->widget()) _scroll->takeWidget();
  _body = body;
  _scroll->setWidget(body);
  _scroll->verticalScrollBar()->setValue(at);
}

void PageColumn::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Built once it joined the window, so it takes the window's theme.
  if (!_built) rebuild();
}

void PageColumn::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Before the first build there is no column to recolour.
  if (_built && (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange)) rebuild();
}

QString ttlName(qint64 seconds) {
  switch (seconds) {
    case kTtlMinute:
      return i18n::tr(QStringLiteral("1 minute"));
    case kTtlHour:
      return i18n::tr(QStringLiteral("1 hour"));
    case kTtlDay:
      return i18n::tr(QStringLiteral("1 day"));
    case kTtlWeek:
      return i18n::tr(QStringLiteral("1 week"));
    case kTtlMonth:
      return i18n::tr(QStringLiteral("1 month"));
    default:
      return i18n::tr(QStringLiteral("Off"));
  }
}

}  // namespace lk::settings_pages
