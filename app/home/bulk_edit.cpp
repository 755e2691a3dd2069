/*
 * Draws and runs the action bar of the chat list's edit mode. Each pill reports a tap with its
 * fixed word, which the bar's callback passes to the _bulk coroutine to act on the ticked chats.
 * Ticks live in _selected; after a change to them syncBulkBar brings the bar's labels, enabled
 * pills, visibility and place into line. _bulk ends by leaving edit mode, unless the user cancels
 * a delete or the section is gone by then.
 */
#include "home/bulk_edit.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "home/chats_section.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"

namespace lk {

namespace bulk_edit {

int rowWidth(int windowWidth) {
  return std::clamp(windowWidth, kMinRow, kMaxRow) - kRowLess;
}

}  // namespace bulk_edit

using namespace bulk_edit;

// ---- BulkPill

BulkPill::BulkPill(QString word, bool danger, std::function<void(const QString&)> onTap, QWidget* parent)
    : QWidget(parent), _word(std::move(word)), _danger(danger), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("bulk_") + _word);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void BulkPill::setLabel(const QString& label) {
  if (label == _label) return;
  _label = label;
  // The size hint depends on the label, so a surrounding layout has to ask for it again.
  updateGeometry();
  update();
}

QSize BulkPill::sizeHint() const {
  // Must match the font set in paintEvent, or the measured width would not fit the drawn label.
  QFont f = font();
  f.setPixelSize(kLabelSize);
  f.setWeight(QFont::DemiBold);
  return {QFontMetrics(f).horizontalAdvance(_label) + 2 * kPillPadH, kPillHeight};
}

void BulkPill::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) {
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
  }
  QWidget::changeEvent(e);
}

void BulkPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(kDisabledOpacity);
  const Theme& theme = ChatTheme::of(this);
  QColor fill = theme.dark() ? QColor::fromRgba(kDarkFill) : theme.chat.surface;
  if (_pressed) fill = fill.darker(110);
  // On the light surface the capsule keeps a hairline edge.
  p.setPen(theme.dark() ? QPen(Qt::NoPen) : QPen(theme.chat.border, 1));
  p.setBrush(fill);
  // The half-pixel inset keeps the one-pixel edge inside the widget, where it is not clipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kPillRadius, kPillRadius);
  QFont f = font();
  f.setPixelSize(kLabelSize);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(_danger ? widgets::dangerColor(this) : QColor::fromRgba(theme.scheme.onSurface));
  p.drawText(rect(), Qt::AlignCenter, QFontMetrics(f).elidedText(_label, Qt::ElideRight, width() - 8));
}

void BulkPill::mousePressEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton) return;
  _pressed = true;
  update();
}

void BulkPill::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  // A tap counts only when the left button went down on this pill and comes up within it; dragging
  // off before release cancels it.
  const bool fire = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  _pressed = false;
  update();
  // Passes the word and not the translated label, so the action does not depend on the language or
  // on the label's current state.
  if (fire && isEnabled() && _onTap) _onTap(_word);
}

// ---- BulkBar

BulkBar::BulkBar(std::function<void(const QString&)> onAction, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("bulkBar"));
  // The order is fixed: setState addresses the pills by index, 0 for read, 1 for archive and 2 for
  // delete.
  for (const auto& [word, danger] :
       {std::pair{"read", false}, std::pair{"archive", false}, std::pair{"delete", true}}) {
    _pills.append(new BulkPill(QString::fromLatin1(word), danger, onAction, this));
  }
  setState(false, false);
}

void BulkBar::setState(bool anyTicked, bool archive) {
  _pills[0]->setLabel(anyTicked ? i18n::tr(QStringLiteral("Mark read"))
                                : i18n::tr(QStringLiteral("Read all")));
  _pills[1]->setLabel(archive ? i18n::tr(QStringLiteral("Unarchive"))
                              : i18n::tr(QStringLiteral("To archive")));
  _pills[2]->setLabel(i18n::tr(QStringLiteral("Delete")));
  // Reading works without ticks, as it then applies to all unread chats; the other two need at
  // least one tick.
  _pills[0]->setEnabled(true);
  _pills[1]->setEnabled(anyTicked);
  _pills[2]->setEnabled(anyTicked);
  // New labels change the pill widths while the bar's own size may stay the same, so the layout is
  // redone by hand. The null event is fine because the handler ignores it.
  resizeEvent(nullptr);
}

QSize BulkBar::sizeHint() const {
  int w = 0;
  for (BulkPill* p : _pills)
    w += p->sizeHint().width();
  return {w + 16, kPillHeight};
}

void BulkBar::resizeEvent(QResizeEvent*) {
  // Spread to both ends; when the pills do not fit, each shrinks by the same factor.
  int natural = 0;
  for (BulkPill* p : _pills)
    natural += p->sizeHint().width();
  const double scale = natural > width() ? double(width()) / natural : 1.0;
  QList<int> widths;
  int used = 0;
  for (BulkPill* p : _pills) {
    // Rounding down keeps the sum within the bar: with 400 wanted and 300 available the scale is
    // 0.75, and a pill of 150 gets 112.
    widths.append(int(p->sizeHint().width() * scale));
    used += widths.last();
  }
  // With a width of 300 and pills of 80, 90 and 70, the gap is 60 / 2 = 30; they start at 0, 110
  // and 230, and the last ends at 300.
  const double gap = _pills.size() > 1 ? double(width() - used) / (_pills.size() - 1) : 0;
  double x = 0;
  for (int i = 0; i < _pills.size(); ++i) {
    _pills[i]->setGeometry(int(x), 0, widths[i], height());
    x += widths[i] + gap;
  }
}

// ---- The bulk edit of the chats section

QWidget* ChatsSection::_bulkBar() {
  if (!_bulkBarView) {
    // The tap handler cannot wait, so the coroutine is started detached and has to report its own
    // errors.
    _bulkBarView = new BulkBar([this](const QString& word) { detached(_bulk(word)); }, this);
    _bulkBarView->hide();
  }
  return _bulkBarView;
}

void ChatsSection::syncBulkBar() {
  // Built the first time edit mode shows it.
  if (!_bulkBarView && !_editMode) return;
  _bulkBar();
  _bulkBarView->setState(!_selected.isEmpty(), _archive);
  _bulkBarView->setVisible(_editMode);
  if (_editMode) {
    placeBulkBar();
    _bulkBarView->raise();
  }
}

void ChatsSection::placeBulkBar() {
  if (!_bulkBarView) return;
  const int windowWidth = window() ? window()->width() : width();
  // The row follows the window's width but never exceeds what this section has left after its
  // margins.
  const int w = std::min(rowWidth(windowWidth), std::max(0, width() - kRowLess));
  // Above the floating tab bar: the inset the sidebar passes.
  const int inset = property("bottomInset").toInt();
  _bulkBarView->setGeometry((width() - w) / 2, height() - inset - kAboveInset - kPillHeight, w, kPillHeight);
}

void ChatsSection::_toggle(const Chat& chat) {
  // removeOne returns false when the chat was not ticked, which is the case where it gets added.
  if (!_selected.removeOne(chat.id)) _selected.append(chat.id);
  if (_body == Body::reorder) {
    rebuildReorder();
  } else {
    _listScroll->refresh(chats_section::chatKey(chat.id));
  }
  syncBulkBar();
}

void ChatsSection::_leaveEdit() {
  _selected.clear();
  _setEditMode(false);
  syncHeader();
  syncBulkBar();
}

QCoro::Task<> ChatsSection::_bulk(QString action) {
  // Tested after a suspension, before the section is touched again, since it may have gone in the
  // meantime.
  const StillShown shown(this);
  // This pointer, the archive flag and the targets are taken before the first co_await, so the
  // loops below need no member of the section after a suspension.
  AppState* app = &_app;
  const bool archive = _archive;
  // The ticked chats in list order, looked up afresh.
  QList<Chat> targets;
  for (const Chat& c : app->chats) {
    if (_selected.contains(c.id)) targets.append(c);
  }
  QString failure;
  try {
    if (action == QLatin1String("read")) {
      // With no ticks the pill says "Read all", so each chat with unread messages or an unread
      // mark becomes a target.
      if (_selected.isEmpty()) {
        for (const Chat& c : app->chats) {
          if (c.unread > 0 || c.markedUnread) targets.append(c);
        }
      }
      for (const Chat& t : std::as_const(targets)) {
        if (t.unread > 0) {
          co_await app->loadHistory(t.id);
          co_await app->markRead(t.id);
        }
        // The target is a copy from before the awaits, so the unread mark is checked on the
        // current chat, which may no longer exist.
        const Chat* now = app->chatById(t.id);
        if (now && now->markedUnread) {
          AppState::ChatFlags flags;
          flags.markedUnread = false;
          // Copied because the pointer may not outlive a change to the chat list while the call is
          // suspended.
          const Chat copy = *now;
          co_await app->setChatFlags(copy, flags);
        }
      }
    } else if (action == QLatin1String("archive")) {
      AppState::ChatFlags flags;
      // In the archive view the same pill takes chats out again, so the new flag is the opposite
      // of the view.
      flags.archived = !archive;
      for (const Chat& t : std::as_const(targets))
        co_await app->setChatFlags(t, flags);
    } else if (action == QLatin1String("delete")) {
      const QString text = i18n::tr(QStringLiteral("Chats selected")) + QStringLiteral(": ") +
                           QString::number(targets.size()) + QStringLiteral(". ") +
                           i18n::tr(QStringLiteral("They will be removed from your list."));
      const bool yes =
          co_await _confirm(i18n::tr(QStringLiteral("Delete")), text, i18n::tr(QStringLiteral("Delete")));
      // A cancelled delete keeps edit mode and the ticks.
      if (!yes || !shown) co_return;
      for (const Chat& t : std::as_const(targets)) {
        // Groups are left, while other chats are deleted.
        if (t.type == QLatin1String("group")) {
          co_await app->leaveChat(t);
        } else {
          co_await app->deleteChat(t);
        }
      }
    }
  } catch (const ApiException& e) {
    // An exception ends the loop at that chat: earlier ones stay changed and later ones are not
    // tried.
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!shown) co_return;
  if (!failure.isEmpty()) widgets::toast(this, failure);
  // Reached after a failure too, so the ticks are cleared and a retry starts with a new selection.
  _leaveEdit();
}

}  // namespace lk
