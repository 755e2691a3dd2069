/*
 * Lets the user pick several messages and copy, forward or delete them, and includes the sheet
 * that chooses a chat to forward to. The set of picked ids in the view's state is the single
 * source: code that changes it then calls syncPicks(), which passes it on to the rows and the bar.
 * Pickable shows one row's mark and fill, and PickBar reports taps through callbacks. Deleting and
 * forwarding are coroutines that wait for dialogs and the server, so they check that the view is
 * still shown before touching it again. ChatPicker hands its choice to choose() through a callback
 * and then closes the sheet.
 */
#include "conversation/selection.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "conversation/chat.h"
#include "conversation/chat_header.h"
#include "conversation/chat_search.h"
#include "conversation/message_list.h"
#include "conversation/message_menu.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/dialogs.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr double kPickedFill = 0.16;
constexpr double kEmptyMark = 0.45;
constexpr double kTrailingOpacity = 0.6;

QColor alpha(QColor c, double a) {
  c.setAlphaF(c.alphaF() * a);
  return c;
}

QColor onSurface(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

QColor onSurfaceVariant(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurfaceVariant);
}

}  // namespace

// --- Pickable ---------------------------------------------------------------

Pickable::Pickable(QWidget* child, qint64 messageId, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent),
      _child(child),
      _id(messageId),
      _onTap(std::move(onTap)),
      _grow(std::chrono::milliseconds(kGrowMs), this),
      _fill(std::chrono::milliseconds(kFillMs), this) {
  setObjectName(QStringLiteral("pickable"));
  // Painted first, under the bubble it places: the fill lies behind it.
  stackUnder(_child);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The growth changes how much room the mark takes, so each tick also moves the bubble and renews
  // the size hint. The fill changes only colour, and a repaint is enough.
  connect(&_grow, &Animation::ticked, this, [this] {
    place();
    updateGeometry();
    update();
  });
  connect(&_fill, &Animation::ticked, this, qOverload<>(&QWidget::update));
}

void Pickable::setState(bool selecting, bool picked, bool animate) {
  // Compared before the members are overwritten. An unchanged state jumps straight to its end
  // values below instead of starting an animation.
  const bool changed = selecting != _selecting || picked != _picked;
  _selecting = selecting;
  _picked = picked;
  // The bubble offers no menu, retry or double tap while rows are picked.
  _child->setAttribute(Qt::WA_TransparentForMouseEvents, selecting);
  setCursor(selecting ? Qt::PointingHandCursor : Qt::ArrowCursor);
  const auto grow = animate ? motionTime(this, kGrowMs) : std::chrono::milliseconds(0);
  const auto fill = animate ? motionTime(this, kFillMs) : std::chrono::milliseconds(0);
  _grow.setDuration(grow);
  _fill.setDuration(fill);
  const double growTo = selecting ? 1 : 0;
  // The fill needs both flags, so it fades when picking ends even if the row is still passed as
  // picked.
  const double fillTo = picked && selecting ? 1 : 0;
  // Already at the end it goes to, a run the other way still going is stopped there.
  if (grow.count() == 0 || !changed || growTo == _grow.value()) {
    _grow.setValue(growTo);
  } else {
    selecting ? _grow.forward() : _grow.reverse();
  }
  if (fill.count() == 0 || !changed || fillTo == _fill.value()) {
    _fill.setValue(fillTo);
  } else {
    fillTo > 0 ? _fill.forward() : _fill.reverse();
  }
  // Done whichever branch ran above, so the bubble's place does not depend on a tick arriving.
  place();
  updateGeometry();
  update();
}

// Rounded to whole pixels because the bubble's geometry is set in integers. The value runs from 0
// to the full width of the mark and its margins along the eased curve.
int Pickable::markSpace() const {
  return int(std::round((kBefore + kMark + kAfter) * motion::easeOutCubic(_grow.value())));
}

int Pickable::heightForWidth(int width) const {
  // The height the row ends at: the list measures it once, the mark grows into it.
  const int w = std::max(0, width - (_selecting ? kBefore + kMark + kAfter : 0));
  // The entrance and swipe wrappers take the bubble's height.
  const QWidget* inner = _child;
  for (;;) {
    // The wrappers may be nested in either order, so the loop peels them off until neither type
    // matches. A wrapper without a child ends the loop with null, which gives height 0.
    if (auto* appear = qobject_cast<const AppearIn*>(inner)) {
      inner = appear->child();
    } else if (auto* swipe = qobject_cast<const SwipeToReply*>(inner)) {
      inner = swipe->bubble();
    } else {
      break;
    }
  }
  if (!inner) return 0;
  // Bubbles that wrap their text answer for the width left beside the mark. Others give the height
  // of their size hint, and an invalid hint counts as 0.
  if (inner->hasHeightForWidth()) return inner->heightForWidth(w);
  const QSize hint = inner->sizeHint();
  return hint.isValid() ? hint.height() : 0;
}

QSize Pickable::sizeHint() const {
  const QSize s = _child->sizeHint();
  return {s.width() + markSpace(), s.height()};
}

void Pickable::resizeEvent(QResizeEvent*) {
  place();
}

// The bubble is a sibling in the same parent, not a child, so Qt does not carry it along when this
// widget moves. Without this it would stay behind.
void Pickable::moveEvent(QMoveEvent*) {
  place();
}

void Pickable::place() {
  const int x = markSpace();
  // The coordinates are the parent's. A row at (10, 40), 400 wide with 44 px of mark space, puts
  // its bubble at (54, 40) with a width of 356. The max keeps a very narrow row from giving a
  // negative width.
  _child->setGeometry(this->x() + x, y(), std::max(0, width() - x), height());
}

void Pickable::paintEvent(QPaintEvent*) {
  const double grow = motion::easeOutCubic(_grow.value());
  // Outside picking there is nothing to draw: no painter, no theme look-up.
  if (_fill.value() <= 0 && grow <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  if (_fill.value() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(alpha(c.accent, kPickedFill * _fill.value()));
    p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
  }
  if (grow <= 0) return;
  // The mark grows in from the left edge.
  const double size = kMark * grow;
  // Offset and size shrink by the same factor: at half growth the mark is half as large, half as
  // far from the edge and still centred vertically.
  const QRectF box(kBefore * grow, (height() - size) / 2.0, size, size);
  if (_picked) {
    p.setPen(Qt::NoPen);
    p.setBrush(c.accent);
    p.drawEllipse(box);
    QPainterPath tick;
    // The three points are fractions of the mark's size, so the tick grows with the circle and
    // keeps its shape.
    tick.moveTo(box.left() + size * 0.28, box.top() + size * 0.52);
    tick.lineTo(box.left() + size * 0.44, box.top() + size * 0.67);
    tick.lineTo(box.left() + size * 0.73, box.top() + size * 0.37);
    p.setPen(QPen(Qt::white, std::max(1.0, 2.0 * grow), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  } else {
    p.setPen(QPen(alpha(onSurface(this), kEmptyMark), 1.8 * grow));
    p.setBrush(Qt::NoBrush);
    // Drawn 1 px inside the box, so the outline's stroke stays within the area of the filled mark.
    p.drawEllipse(box.adjusted(1, 1, -1, -1));
  }
}

void Pickable::mousePressEvent(QMouseEvent* e) {
  // While picking, the bubble lets the mouse through, so a press on it lands on this widget below.
  // Accepting the press secures the release that makes the tap; otherwise it goes on to the parent
  // as usual.
  if (_selecting) {
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void Pickable::mouseReleaseEvent(QMouseEvent* e) {
  if (_selecting && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    if (_onTap) _onTap();
    e->accept();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// --- PickBar -----------------------------------------------------------------

namespace {

// The count, as wide as the space it gets, so that it stands at the left.
class CountLine : public OneLine {
 public:
  using OneLine::OneLine;
  QSize sizeHint() const override { return {kWide, OneLine::sizeHint().height()}; }

 private:
  static constexpr int kWide = 4000;
};

// A 44-point round button on the bar's fill with a thin rim.
class RoundButton : public QWidget {
 public:
  RoundButton(IconTap* tap, QWidget* parent) : QWidget(parent), _tap(tap) {
    setFixedSize(PickBar::kRound, PickBar::kRound);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    // Only the icon sits inside the Pressable. The disc and rim belong to this widget and are
    // painted at full size.
    h->addWidget(new Pressable(tap, 0.93, this), 0, Qt::AlignCenter);
  }
  IconTap* tap() const { return _tap; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(selection::rim(this), 1));
    p.setBrush(ChatTheme::chat(this).bar);
    p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  IconTap* _tap;
};

}  // namespace

PickBar::PickBar(Actions actions, QWidget* parent) : QWidget(parent), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("pickBar"));
  notices::keepAbove(this);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kSide, 0, kSide, kBelow);
  row->setSpacing(0);
  auto* inner = new QWidget;
  auto* ih = new QHBoxLayout(inner);
  ih->setContentsMargins(0, 0, 0, 0);
  ih->setSpacing(0);
  auto* close =
      new IconTap(QStringLiteral("close"), 22, 40, i18n::tr(QStringLiteral("Cancel")), _actions.close, inner);
  close->setObjectName(QStringLiteral("pickClose"));
  ih->addWidget(close);
  ih->addSpacing(2);
  _label = new PopSwitch(inner);
  _label->setObjectName(QStringLiteral("pickCount"));
  _label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ih->addWidget(_label, 1);
  CapsuleOptions o;
  o.padding = QMargins(4, 0, 16, 0);
  // The capsule takes the stretch, so it fills whatever width the fixed round buttons and their
  // gaps leave.
  row->addWidget(Glass::capsule(inner, kHeight, o, this), 1);
  struct Button {
    const char* name;
    const char* icon;
    const char* tip;
    std::function<void()> action;
  };
  // The names serve as object names and are the keys by which button() and setState() find these
  // controls. Renaming one here means renaming it there.
  const Button buttons[] = {{"pickCopy", "copy", "Copy", _actions.copy},
                            {"pickForward", "forward", "Forward", _actions.forward},
                            {"pickDelete", "delete", "Delete", _actions.remove}};
  for (const Button& s : buttons) {
    row->addSpacing(kGap);
    auto* tap =
        new IconTap(QString::fromLatin1(s.icon), 22, kRound, i18n::tr(QString::fromLatin1(s.tip)), s.action);
    tap->setFixedSize(kRound, kRound);
    tap->setObjectName(QString::fromLatin1(s.name));
    auto* round = new RoundButton(tap, this);
    _rounds.append(round);
    row->addWidget(round);
  }
}

IconTap* PickBar::button(const QString& name) const {
  return findChild<IconTap*>(name);
}

QString PickBar::label() const {
  // The cast relies on setState() being the place that fills the switch, always with a CountLine,
  // which is a OneLine. Before the first count there is no child and the text is empty.
  auto* line = _label ? static_cast<OneLine*>(_label->child()) : nullptr;
  return line ? line->text() : QString();
}

void PickBar::setState(int count, bool canCopy, bool canForward, bool canDelete) {
  // The label is replaced only for a new count, so a change in what is allowed does not swap it
  // for the same number. The tints below are renewed on each call and so also follow the theme.
  if (count != _count) {
    _count = count;
    auto* line =
        new CountLine(i18n::tr(QStringLiteral("Selected")) + QStringLiteral(": ") + QString::number(count),
                      15, 600, palette().color(QPalette::WindowText), 1.2);
    _label->setChild(line, QString::number(count));
  }
  const QColor disabled = alpha(onSurface(this), 0.38);
  const QColor ink = ChatTheme::chat(this).accent;
  const std::pair<const char*, bool> states[] = {
      {"pickCopy", canCopy}, {"pickForward", canForward}, {"pickDelete", canDelete}};
  for (const auto& [name, on] : states) {
    // Used without a null check: the names must match those the constructor gives.
    IconTap* b = button(QString::fromLatin1(name));
    b->setEnabled(on);
    const bool danger = QLatin1String(name) == QLatin1String("pickDelete");
    // Being disabled comes before the danger colour, so a delete button that cannot be used looks
    // like the other disabled ones.
    b->setTint(!on ? disabled : danger ? widgets::dangerColor(this) : ink);
  }
  if (IconTap* close = button(QStringLiteral("pickClose"))) close->setTint(ink);
}

namespace selection {

BarState barState(const QList<Message>& picked, const Chat* chat, qint64 me) {
  BarState s;
  bool allMine = true;
  for (const Message& m : picked) {
    if (message_menu::copyable(m)) s.texts.append(m.text);
    if (m.id > 0) s.forwardable.append(m);
    if (m.senderId != me) allMine = false;
  }
  // allMine is still true for an empty list, hence the separate test for emptiness.
  s.forAll = !picked.isEmpty() && ((chat && chat->canAdmin()) || allMine);
  return s;
}

QString forwardedText(const Chat& chat) {
  return i18n::tr(QStringLiteral("Forwarded")) + QStringLiteral(" → ") +
         (chat.isSaved() ? i18n::tr(QStringLiteral("Saved Messages")) : chat.title);
}

QColor rim(const QWidget* context) {
  if (ChatTheme::of(context).dark()) return QColor::fromRgba(0x24FFFFFF);
  return alpha(ChatTheme::chat(context).border, 0.7);
}

PickBar* makeBar(ChatView& view) {
  // The callbacks are stored in the bar and may run at a later time, so each one checks this
  // guarded pointer before using the view.
  QPointer<ChatView> self(&view);
  PickBar::Actions a;
  a.close = [self] {
    if (!self) return;
    self->state().picked.clear();
    self->syncPicks();
  };
  a.copy = [self] {
    if (!self) return;
    const Chat* chat = self->app().chatById(self->chatId());
    const qint64 me = self->app().me() ? self->app().me()->id : 0;
    // Worked out again at the tap, because the messages may have changed since the bar was last
    // updated. With nothing to copy, both the picks and the clipboard stay as they are.
    const BarState s = barState(self->pickedMessages(), chat, me);
    if (s.texts.isEmpty()) return;
    QGuiApplication::clipboard()->setText(s.texts.join(QStringLiteral("\n\n")));
    self->state().picked.clear();
    self->syncPicks();
    widgets::toast(self, i18n::tr(QStringLiteral("Copied")));
  };
  a.forward = [self] {
    if (self) detached(self->forwardPicked());
  };
  a.remove = [self] {
    if (!self) return;
    const Chat* chat = self->app().chatById(self->chatId());
    const qint64 me = self->app().me() ? self->app().me()->id : 0;
    // The same list decides on deleting for everyone and is then deleted, so the permission fits
    // exactly these messages.
    const QList<Message> picked = self->pickedMessages();
    detached(self->deleteMessages(picked, barState(picked, chat, me).forAll));
  };
  auto* bar = new PickBar(std::move(a), &view);
  // The bar starts hidden, and _syncPickRows() takes a hidden bar to mean that picking is not
  // going on.
  bar->hide();
  return bar;
}

}  // namespace selection

// --- ChatView: picking, deleting, forwarding --------------------------------

void ChatView::pick(const Message& m) {
  detached(Haptics::play(Feel::select));
  // remove() tells whether the id was there: a picked message is dropped, and any other is added.
  if (!_s.picked.remove(m.id)) _s.picked.insert(m.id);
  syncPicks();
}

// The result follows the chat's message list, not the order of tapping. If 9 was tapped before 4
// and the list holds 4 first, 4 comes first here and in copied text. Picked ids that have left the
// list are skipped.
QList<Message> ChatView::pickedMessages() const {
  QList<Message> out;
  if (_s.picked.isEmpty()) return out;
  for (const Message& m : _app.messages.value(_chatId)) {
    if (_s.picked.contains(m.id)) out.append(m);
  }
  return out;
}

PickBar* ChatView::pickBar() {
  if (!_pickBar) _pickBar = selection::makeBar(*this);
  return _pickBar;
}

void ChatView::syncPicks() {
  _syncPickRows();
  _layout();
}

void ChatView::_syncPickRows() {
  // The second condition lets one more pass through when the last pick is removed while the bar
  // still shows. The rows need that pass to shrink their marks.
  const bool selecting = !_s.picked.isEmpty();
  // Rows are built with the state of their time: nothing to tell them while no one picks.
  if (!selecting && (!_pickBar || _pickBar->isHidden())) return;
  bool modeChanged = false;
  for (MessageRow* row : _list->findChildren<MessageRow*>()) {
    // Rows get their mark's area when picking first starts; it stays while the mark shrinks away.
    Pickable* p = row->pick();
    if (!p && selecting) p = _addPick(row);
    if (!p) continue;
    // Has to be read before setState(), which overwrites the row's mode.
    modeChanged = modeChanged || p->selecting() != selecting;
    p->setState(selecting, _s.picked.contains(p->messageId()), true);
  }
  // The bubbles are narrower beside their marks: the rows on screen are measured again.
  if (modeChanged) QCoreApplication::postEvent(_list->viewport(), new QEvent(QEvent::LayoutRequest));
  // When picking ends the bar keeps its last count instead of changing to 0.
  if (!selecting) return;
  const Chat* chat = _app.chatById(_chatId);
  const qint64 me = _app.me() ? _app.me()->id : 0;
  const QList<Message> picked = pickedMessages();
  const selection::BarState s = selection::barState(picked, chat, me);
  // A secret chat blocks forwarding even if the messages could be forwarded. The picked list can
  // be empty although ids are set, when those messages are no longer in the chat's list, and then
  // deleting is off too.
  pickBar()->setState(int(picked.size()), !s.texts.isEmpty(),
                     !s.forwardable.isEmpty() && !(chat && chat->secret), !picked.isEmpty());
}

QCoro::Task<> ChatView::deleteMessages(QList<Message> list, bool forAll) {
  if (list.isEmpty()) co_return;
  const StillShown still(this);
  const QString text = list.size() == 1
                           ? i18n::tr(QStringLiteral("Delete this message?"))
                           : i18n::tr(QStringLiteral("Delete the selected messages?")) +
                                 QStringLiteral(" (") + QString::number(list.size()) + QLatin1Char(')');
  // The answer is a position in this list: 0 cancels, 1 deletes for me and 2 deletes for everyone.
  // The last one is present only with forAll, so reordering the entries would break the tests on
  // chosen below.
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Delete for me")), true}};
  if (forAll) actions.append(DialogAction{i18n::tr(QStringLiteral("Delete for everyone")), true, true});
  const std::optional<int> chosen = co_await dialogs::show(this, QString(), text, std::move(actions));
  if (!chosen || *chosen <= 0 || !still) co_return;
  const bool everyone = *chosen == 2;
  detached(Haptics::play(Feel::delete_));
  // The picks are cleared before the first request, so the marks go away without waiting for the
  // server. The loop works on its own copy of the messages and is not affected.
  _s.picked.clear();
  syncPicks();
  // Taken while the view is known to exist: after a wait, _app could belong to a view that is
  // gone.
  AppState& app = _app;
  for (const Message& m : list) {
    // A closed view stops before its next message.
    if (!still) co_return;
    try {
      co_await app.deleteMessage(m, everyone);
    } catch (...) {
      // The first failure ends the run. If the third of five messages fails, the first two stay
      // deleted and the last two are not tried.
      const QString failure = errorText(std::current_exception());
      if (still) widgets::toast(this, failure);
      co_return;
    }
  }
}

QCoro::Task<> ChatView::forwardPicked() {
  // Copied before the chooser opens, so what is sent is what was picked at the tap, even if the
  // picks change meanwhile.
  const QList<Message> list = pickedMessages();
  const StillShown still(this);
  AppState& app = _app;
  const std::optional<Chat> target =
      co_await chat_picker::choose(this, app, i18n::tr(QStringLiteral("Forward to…")));
  // Leaving the chooser without a chat keeps the picks, so the user can go on from the same
  // selection.
  if (!target || !still) co_return;
  _s.picked.clear();
  syncPicks();
  for (const Message& m : list) {
    // A local copy has no id the server could forward from.
    if (m.id <= 0) continue;
    if (!still) co_return;
    try {
      // Each message is awaited before the next is sent, which keeps them in the order of the
      // list. A failure stops the rest and also skips the closing toast.
      co_await app.forward(m, target->id);
    } catch (...) {
      const QString failure = errorText(std::current_exception());
      if (still) widgets::toast(this, failure);
      co_return;
    }
  }
  if (still) widgets::toast(this, selection::forwardedText(*target));
}

// --- The chat chooser ------------------------------------------------------

namespace chat_picker {

Rows filter(const ChatList& chats, const QString& query) {
  Rows rows;
  const QString savedTitle = i18n::tr(QStringLiteral("Saved Messages"));
  const bool any = query.isEmpty();
  int saved = -1;
  bool hasSaved = false;
  rows.chats.reserve(chats.size());
  for (int i = 0; i < chats.size(); ++i) {
    const Chat& c = chats.at(i);
    const bool isSaved = c.isSaved();
    // Noted before any filter applies. A Saved chat that merely fails the search must not bring up
    // the substitute row meant for when there is none.
    hasSaved = hasSaved || isSaved;
    if (c.secret || (c.broadcast && !c.canAdmin())) continue;
    // The Saved chat is searched by the translated name the row shows, not by its stored title.
    if (!any && !(isSaved ? savedTitle : c.title).contains(query, Qt::CaseInsensitive)) continue;
    if (isSaved && saved < 0) {
      saved = i;
      continue;
    }
    rows.chats.append(i);
  }
  if (saved >= 0) rows.chats.prepend(saved);
  rows.savedRow = !hasSaved && (any || savedTitle.contains(query, Qt::CaseInsensitive));
  return rows;
}

QCoro::Task<std::optional<Chat>> choose(QWidget* context, AppState& app, QString title) {
  // Shared between this coroutine and the picker's callback, so the callback has a valid place to
  // write to whichever of the two lives longer.
  auto chosen = std::make_shared<std::optional<Chat>>();
  // Made inside the window, so that it takes the window's theme from the start.
  auto* picker = new ChatPicker(
      app, std::move(title), [chosen](const Chat& chat) { *chosen = chat; }, context->window());
  BottomSheet::Options options;
  options.maxHeightFactor = ChatSearch::kHeightShare;
  const std::optional<QVariant> closed = co_await sheet::show(context, picker, options);
  // No value means the sheet was closed without a choice. Otherwise the picker has filled in the
  // chat before closing, and it can be read now.
  if (!closed) co_return std::nullopt;
  co_return *chosen;
}

}  // namespace chat_picker

namespace {

// One chat of the chooser.
class PickerRow : public QWidget {
 public:
  PickerRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(ChatPicker::kRowHeight);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

QWidget* rowOf(const QWidget* context, AppState& app, const Chat* chat, std::function<void()> onTap,
               QWidget* parent) {
  auto* row = new PickerRow(std::move(onTap), parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(18, 8, 18, 8);
  h->setSpacing(0);
  const ChatColors& c = ChatTheme::chat(context);
  const QColor variant = onSurfaceVariant(context);
  const QColor ink = onSurface(context);
  QString title = i18n::tr(QStringLiteral("Saved Messages"));
  QString second = i18n::tr(QStringLiteral("Keep it for yourself"));
  bool online = false;
  QString icon;
  Avatar* avatar = nullptr;
  // A null chat stands for the Saved row when no such chat exists yet. It keeps the default texts
  // set above and gets a bookmark instead of an arrow.
  if (!chat) {
    avatar = new Avatar(app_media::of(app), QString(), 0, std::nullopt, 44, false, true, row);
  } else {
    const std::optional<User> peer = chat_header::peerOf(app, *chat);
    online = peer && peer->online;
    // The other person's own picture goes before the one stored with the chat, which is the
    // fallback.
    const std::optional<qint64> picture = peer && peer->avatarFile ? peer->avatarFile : chat->avatarFile;
    if (!chat->isSaved()) title = chat->title;
    avatar = new Avatar(app_media::of(app), chat->title, peer ? peer->id : chat->id * 7 + 3, picture, 44,
                        online, chat->isSaved(), row);
    // Deliberately empty: the Saved chat keeps its default subtitle and must not fall into the
    // kinds below.
    if (chat->isSaved()) {
    } else if (chat->broadcast) {
      second = i18n::tr(QStringLiteral("channel"));
      icon = QStringLiteral("megaphone");
    } else if (chat->type == QLatin1String("group")) {
      second = i18n::membersCount(int(chat->memberCount));
      icon = QStringLiteral("group");
    } else if (online) {
      second = i18n::tr(QStringLiteral("online"));
    } else {
      second = peer ? i18n::lastSeen(peer->lastSeen) : QString();
    }
  }
  h->addWidget(avatar, 0, Qt::AlignVCenter);
  h->addSpacing(14);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->setAlignment(Qt::AlignVCenter);
  auto* first = new QHBoxLayout;
  first->setSpacing(0);
  if (!icon.isEmpty()) {
    first->addWidget(new LkIcon(icon, 16, variant, row));
    first->addSpacing(5);
  }
  auto* name = new OneLine(title, 16, 600, ink, 1.2, row);
  name->setObjectName(QStringLiteral("pickerTitle"));
  first->addWidget(name, 1);
  column->addLayout(first);
  auto* sub = new OneLine(second, 13, 400, online ? c.accent : variant, 1.2, row);
  sub->setObjectName(QStringLiteral("pickerSubtitle"));
  column->addWidget(sub);
  h->addLayout(column, 1);
  h->addSpacing(8);
  auto* trailing = new LkIcon(chat ? QStringLiteral("arrow_forward") : QStringLiteral("bookmark"),
                              chat ? 18 : 19, alpha(variant, kTrailingOpacity), row);
  h->addWidget(trailing, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

ChatPicker::ChatPicker(AppState& app, QString title, Chosen chosen, QWidget* parent)
    : QWidget(parent), _app(app), _title(std::move(title)), _chosen(std::move(chosen)) {
  setObjectName(QStringLiteral("chatPicker"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* heading = new QHBoxLayout;
  heading->setContentsMargins(20, 0, 20, 10);
  auto* titleLine = new OneLine(_title, 18, 700, onSurface(this), 1.2, this);
  titleLine->setObjectName(QStringLiteral("pickerHeading"));
  heading->addWidget(titleLine, 1);
  _count = new OneLine(QString(), 15, 400, onSurfaceVariant(this), 1.2, this);
  _count->setObjectName(QStringLiteral("pickerCount"));
  heading->addWidget(_count);
  column->addLayout(heading);
  auto* search = new QHBoxLayout;
  search->setContentsMargins(16, 0, 16, 8);
  _field = new SheetSearchField(i18n::tr(QStringLiteral("Search")), ChatTheme::chat(this).border, true, this);
  _field->setObjectName(QStringLiteral("pickerSearch"));
  search->addWidget(_field);
  column->addLayout(search);
  connect(_field, &QLineEdit::textChanged, this, &ChatPicker::setQuery);
  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("pickerList"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->viewport()->setAutoFillBackground(false);
  _list->setAutoFillBackground(false);
  _list->setEstimatedHeight(kRowHeight);
  // Rows are built on request from _rows and the list's keys, so both have to describe the same
  // state when the list asks.
  _list->setDelegate({[this](int index, QWidget* parent) { return _buildRow(index, parent); }, {}});
  column->addWidget(_list, 1);
  _empty = new QLabel(i18n::tr(QStringLiteral("Nobody found")), this);
  _empty->setObjectName(QStringLiteral("pickerEmpty"));
  static_cast<QLabel*>(_empty)->setAlignment(Qt::AlignCenter);
  QPalette pal = _empty->palette();
  pal.setColor(QPalette::WindowText, onSurfaceVariant(this));
  _empty->setPalette(pal);
  // Shares the list's place in the column with the same stretch. _sync() shows one of the two and
  // hides the other.
  column->addWidget(_empty, 1);
  // Rows point into the chat list: a new list is filtered again.
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64) {
    if (what & Change::Chats) _sync();
  });
  // Comes last because it fills the count, the list and the empty notice, which all have to exist
  // by now.
  _sync();
}

QSize ChatPicker::sizeHint() const {
  // Asks for the whole window height; the share set in choose() limits how much of it the sheet
  // gives.
  return {480, window() ? window()->height() : 2000};
}

void ChatPicker::setQuery(const QString& text) {
  // Compared after trimming, so typing a space after "ann" does not filter the list again.
  const QString q = text.trimmed();
  if (q == _query) return;
  _query = q;
  _sync();
}

QString ChatPicker::countText() const {
  return QString::number(_rows.count());
}

void ChatPicker::_sync() {
  // Replaced before setKeys(), since _buildRow() reads _rows for the indexes those keys create.
  // The order of the keys is also the order it expects: the Saved row if present, the chats, then
  // the end padding.
  _rows = chat_picker::filter(_app.chats, _query);
  _count->setText(countText());
  QList<VirtualList::Key> keys;
  keys.reserve(_rows.count() + 1);
  if (_rows.savedRow) keys.append(QStringLiteral("saved-row"));
  // Keyed by chat id rather than position, so a chat keeps its key while a search removes others
  // around it.
  for (int i : _rows.chats)
    keys.append(QStringLiteral("c") + QString::number(_app.chats.at(i).id));
  // A padding of 16 at the end.
  if (!keys.isEmpty()) keys.append(QStringLiteral("end"));
  _list->setKeys(keys);
  _list->setVisible(_rows.count() > 0);
  _empty->setVisible(_rows.count() == 0);
}

QWidget* ChatPicker::_buildRow(int index, QWidget* parent) {
  const VirtualList::Key key = _list->keyAt(index);
  if (key == QLatin1String("end")) {
    auto* pad = new QWidget(parent);
    pad->setFixedHeight(16);
    return pad;
  }
  QPointer<ChatPicker> self(this);
  if (key == QLatin1String("saved-row"))
    return rowOf(
        this, _app, nullptr,
        [self] {
          if (self) detached(self->chooseSaved());
        },
        parent);
  // The Saved row takes index 0 when it is there, so list index 3 is then chat row 2. An index
  // outside the chats gets an empty widget.
  const int at = index - (_rows.savedRow ? 1 : 0);
  if (at < 0 || at >= _rows.chats.size()) return new QWidget(parent);
  const Chat& chat = _app.chats.at(_rows.chats.at(at));
  // Found by its chat when tapped: a row stays while a search narrows the list around it.
  return rowOf(
      this, _app, &chat,
      [self, id = chat.id] {
        if (!self) return;
        const chat_picker::Rows& rows = self->rows();
        for (int i = 0; i < rows.chats.size(); ++i) {
          if (self->_app.chats.at(rows.chats.at(i)).id == id) return self->chooseChat(i);
        }
      },
      parent);
}

void ChatPicker::chooseChat(int index) {
  if (index < 0 || index >= _rows.chats.size()) return;
  const int chatIndex = _rows.chats.at(index);
  // The second check covers a chat list that has become shorter since _rows was made.
  if (chatIndex < 0 || chatIndex >= _app.chats.size()) return;
  // Must run before the sheet closes: choose() reads the stored chat as soon as the closing wakes
  // it.
  if (_chosen) _chosen(_app.chats.at(chatIndex));
  sheet::close(this, QVariant(true));
}

QCoro::Task<> ChatPicker::chooseSaved() {
  const StillShown still(this);
  AppState& app = _app;
  QString failure;
  std::optional<Chat> saved;
  try {
    saved = co_await app.openSaved();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // Tested before the failure is shown, because the picker may have been closed while the request
  // ran, and both the toast and the callback need it.
  if (!still) co_return;
  // A failure leaves the sheet open, so the user can try again or take another chat.
  if (!saved) {
    widgets::toast(this, failure);
    co_return;
  }
  if (_chosen) _chosen(*saved);
  sheet::close(this, QVariant(true));
}

}  // namespace lk
