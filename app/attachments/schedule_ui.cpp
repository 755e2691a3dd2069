/*
 * Lets the user choose a time for sending a message later and manage the messages already waiting
 * in a chat. The time helpers work from a "now" passed in, while the two awaitable entry points
 * ask the hooks in seams() first and otherwise put a TimeSheet or ScheduledSheet into a bottom
 * sheet. TimeSheet keeps one chosen time that chips and wheel both write, and its button closes
 * the sheet with that time as the result. ScheduledSheet redraws its rows when AppState reports a
 * change. A row only names an action; act() turns it into a call on the state.
 */
#include "attachments/schedule_ui.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "attachments/attach_ui.h"
#include "attachments/send_wheel.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/changes.h"
#include "core/state.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace schedule_ui {

// One instance for the whole program, built on the first call. It is handed out by reference, so a
// hook that has been set stays in force until it is cleared.
Seams& seams() {
  static Seams s;
  return s;
}

QString whenText(const QDateTime& time) {
  const qint64 ms = time.toMSecsSinceEpoch();
  // Days are counted backwards, so a coming day is negative: -1 is tomorrow. A past day takes the
  // date form below.
  const qint64 before = i18n::daysBefore(ms);
  QString day;
  if (before == 0)
    day = i18n::tr(QStringLiteral("today"));
  else if (before == -1)
    day = i18n::tr(QStringLiteral("tomorrow"));
  else
    day = i18n::skeletonText(ms, "MMMEd");
  return day + QStringLiteral(", ") + i18n::skeletonText(ms, "Hm");
}

// The result lies more than 120 and at most 180 seconds ahead: 10:00:30 gives 10:02:30, cut to
// 10:02, then 10:03. From 10:00:00 it is also 10:03.
QDateTime earliest(const QDateTime& now) {
  const QDateTime t = now.addSecs(kLeadSecs);
  return QDateTime(t.date(), QTime(t.time().hour(), t.time().minute())).addSecs(60);
}

// Adds a calendar day, not 24 hours, so the result stays at 9:00 when the clocks change overnight.
QDateTime tomorrowAt(const QDateTime& now) {
  return QDateTime(now.date().addDays(1), QTime(9, 0));
}

QDateTime nextMonday(const QDateTime& now) {
  const int dow = now.date().dayOfWeek();  // 1 = Monday
  // On a Monday this skips to the next one, 7 days on. Wednesday (3) gives 5 and Sunday (7) gives
  // 1.
  const int ahead = dow == 1 ? 7 : 8 - dow;
  return QDateTime(now.date().addDays(ahead), QTime(9, 0));
}

// On a Sunday the last two choices are the same moment, as tomorrow is then the next Monday.
QList<std::pair<QString, QDateTime>> quickChoices(const QDateTime& now) {
  QList<std::pair<QString, QDateTime>> out;
  out.append({i18n::tr(QStringLiteral("In an hour")), now.addSecs(3600)});
  // Offered up to 16:59, so 18:00 is still more than an hour away.
  if (now.time().hour() < 17)
    out.append({i18n::tr(QStringLiteral("Today, 18:00")), QDateTime(now.date(), QTime(18, 0))});
  out.append({i18n::tr(QStringLiteral("Tomorrow, 9:00")), tomorrowAt(now)});
  out.append({i18n::tr(QStringLiteral("Monday, 9:00")), nextMonday(now)});
  return out;
}

// The language comes from the interface and the time format from the locale argument; both must
// agree. A short format such as "h:mm AP" has the marker letter, "HH:mm" does not.
bool twelveHour(const QLocale& locale) {
  if (!i18n::localeTag().startsWith(QLatin1String("en"))) return false;
  return locale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

QCoro::Task<std::optional<QDateTime>> pickSendTime(QWidget* context, std::optional<QDateTime> initial) {
  // A hook answers at once and no widget is built.
  if (seams().sendTime) co_return seams().sendTime(initial);
  // Built inside the window so that it takes the window's theme from the start.
  auto* sheetView = new TimeSheet(initial, context->window());
  BottomSheet::Options options;
  options.maxWidth = kSheetWidth;
  options.maxHeightFactor = 0.95;
  // Resumes once the sheet has closed. No value, or one that is not a date and time, counts as a
  // dismissal; otherwise it is what TimeSheet passed to sheet::close.
  const std::optional<QVariant> chosen = co_await sheet::show(context, sheetView, options);
  if (!chosen || !chosen->canConvert<QDateTime>()) co_return std::nullopt;
  co_return chosen->toDateTime();
}

QCoro::Task<> showScheduled(QWidget* context, AppState& app, qint64 chatId) {
  if (seams().scheduled) {
    seams().scheduled(chatId);
    co_return;
  }
  // The sheet keeps app as a reference, so app must outlive it.
  auto* list = new ScheduledSheet(app, chatId, context->window());
  BottomSheet::Options options;
  options.maxWidth = kSheetWidth;
  options.maxHeightFactor = kListShare;
  co_await sheet::show(context, list, options);
}

}  // namespace schedule_ui

namespace {

// Starts from the label's own font and palette and changes just the size, weight and WindowText,
// the role QLabel draws plain text with.
QLabel* label(const QString& text, const QColor& color, int px, bool bold, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setPixelSize(px);
  if (bold) f.setWeight(QFont::DemiBold);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

QColor ink(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

// A quick choice drawn as a pill in the accent colour, with the same colour at 14 % as its fill.
class Chip : public QWidget {
 public:
  Chip(QString text, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _text(std::move(text)), _onTap(std::move(onTap)) {
    setAccessibleName(_text);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // Measured after setFont, or the width would belong to another font. The 28 leaves 14 px on
    // each side, and the height of 34 is twice the corner radius used in painting, which makes the
    // ends half circles.
    setFixedSize(fontMetrics().horizontalAdvance(_text) + 28, 34);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = ChatTheme::chat(this).accent;
    fill.setAlphaF(0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 17, 17);
    p.setPen(ChatTheme::chat(this).accent);
    p.drawText(rect(), Qt::AlignCenter, _text);
  }
  // Acts on release within the chip, so a press can be called off by sliding away first.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  QString _text;
  std::function<void()> _onTap;
};

QString kindIcon(const QString& kind) {
  if (kind == QLatin1String("photo")) return QStringLiteral("picture");
  if (kind == QLatin1String("video")) return QStringLiteral("video");
  if (kind == QLatin1String("voice")) return QStringLiteral("mic");
  if (kind == QLatin1String("file")) return QStringLiteral("doc");
  if (kind == QLatin1String("location")) return QStringLiteral("place");
  if (kind == QLatin1String("contact")) return QStringLiteral("person");
  // Kinds without an icon of their own end up here.
  return QStringLiteral("chats");
}

// One waiting message, held as the row's own copy. A tap on the row reports "time", the same
// action as "Change time" in its menu.
class ScheduledRow : public attach_ui::TapRow {
 public:
  ScheduledRow(Scheduled item, std::function<void(QString)> onAction, QWidget* parent)
      : TapRow(parent), _item(std::move(item)), _onAction(std::move(onAction)) {
    setObjectName(QStringLiteral("scheduled%1").arg(_item.id));
    setMinimumHeight(60);
    setCursor(Qt::PointingHandCursor);
    auto* l = new QHBoxLayout(this);
    // The 62 px on the left keep the text clear of the icon, which paintEvent draws between 12 and
    // 50.
    l->setContentsMargins(62, 8, 8, 8);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    // The text comes first, then the file name, and the translated kind when both are empty.
    const QString title = !_item.text.isEmpty()       ? _item.text
                          : !_item.fileName.isEmpty() ? _item.fileName
                                                      : i18n::tr(_item.kind);
    _title = label(title, ink(parent), 15, false, this);
    _title->setWordWrap(true);
    // Room for two wrapped lines; a longer text is cut off there.
    _title->setMaximumHeight(_title->fontMetrics().lineSpacing() * 2 + 2);
    const QColor red = widgets::dangerColor(parent);
    // A failed message shows its error in place of the send time.
    _subtitle =
        _item.failed()
            ? label(i18n::tr(QStringLiteral("Could not be sent")) + QStringLiteral(": ") + _item.error, red,
                    13, false, this)
            : label(schedule_ui::whenText(QDateTime::fromMSecsSinceEpoch(_item.sendAt)),
                    ChatTheme::chat(parent).subtle, 13, false, this);
    _subtitle->setObjectName(QStringLiteral("subtitle"));
    col->addWidget(_title);
    col->addWidget(_subtitle);
    l->addLayout(col, 1);
    _menu = attach_ui::roundButton(
        QStringLiteral("more"), [this] { detached(menu()); }, this);
    _menu->setObjectName(QStringLiteral("rowMenu"));
    l->addWidget(_menu);
    connect(this, &TapRow::tapped, this, [this] { _onAction(QStringLiteral("time")); });
  }
  QLabel* subtitle() const { return _subtitle; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    TapRow::paintEvent(e);
    QPainter p(this);
    const QColor color = _item.failed() ? widgets::dangerColor(this) : ChatTheme::chat(this).accent;
    attach_ui::glyph(p, QRectF(12, 0, 38, height()), kindIcon(_item.kind), 24, color);
  }

 private:
  // The row may be replaced by a rebuild while the popup is open. The guard is therefore taken
  // before the wait and checked after it, before any member is used.
  QCoro::Task<> menu() {
    const StillShown still(this);
    QList<MenuRow*> rows;
    // These names are handed on unchanged and compared in ScheduledSheet::act, so both places must
    // change together.
    rows << widgets::menuRow(this, QStringLiteral("now"), QStringLiteral("send"),
                             i18n::tr(QStringLiteral("Send now")))
         << widgets::menuRow(this, QStringLiteral("time"), QStringLiteral("clock"),
                             i18n::tr(QStringLiteral("Change time")))
         << widgets::menuRow(this, QStringLiteral("delete"), QStringLiteral("bin"),
                             i18n::tr(QStringLiteral("Delete")), {.danger = true});
    const QPoint at = _menu->mapToGlobal(_menu->rect().bottomLeft());
    const std::optional<QVariant> chosen = co_await menu::popup(this, at, rows);
    if (chosen && still) _onAction(chosen->toString());
  }

  Scheduled _item;
  std::function<void(QString)> _onAction;
  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QPushButton* _menu = nullptr;
};

}  // namespace

// ---- the send-later sheet

TimeSheet::TimeSheet(std::optional<QDateTime> initial, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("timeSheet"));
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::now());
  // Has to be set before _when, because _fit compares with it.
  _min = schedule_ui::earliest(now);
  // Without an initial time the sheet starts at 9:00 tomorrow; one before the minimum is raised to
  // it.
  _when = _fit(initial ? *initial : schedule_ui::tomorrowAt(now));
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(16, 0, 16, 16);
  _layout->setSpacing(14);
  _build();
}

// The wheel is replaced, not moved: _build makes a new one from _when and works out the chips
// afresh from the current time.
void TimeSheet::set(const QDateTime& time) {
  _when = _fit(time);
  ++_counter;
  _build();
}

void TimeSheet::_build() {
  // takeAt gives up the layout item but leaves its widget alive, so both are disposed of here.
  while (QLayoutItem* item = _layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // A chip's tap leads here from inside that chip's own mouse handler, so deleting it at once
      // would pull it away under running code. Hiding it keeps it from showing until then.
      w->deleteLater();
    }
    delete item;
  }
  _chips.clear();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::now());
  auto* title = label(i18n::tr(QStringLiteral("Send later")), ink(this), 18, true, this);
  title->setAlignment(Qt::AlignCenter);
  _layout->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedHeight(40);
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("chipRow"));
  // The rule names chipRow so that it does not reach the widgets inside the row.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#chipRow { background: transparent; }"));
  row->setAutoFillBackground(false);
  auto* rl = new QHBoxLayout(row);
  rl->setContentsMargins(0, 2, 0, 2);
  rl->setSpacing(8);
  for (const auto& [text, time] : schedule_ui::quickChoices(now)) {
    // The moment is fixed when the chip is built: "In an hour" built at 10:00 sets 11:00 even if
    // tapped at 10:05.
    const QDateTime at = time;
    auto* chip = new Chip(
        text,
        [this, at] {
          detached(Haptics::play(Feel::select));
          set(at);
        },
        nullptr);
    auto* pressable = new Pressable(chip, 0.93, row);
    pressable->setObjectName(QStringLiteral("chip:") + text);
    _chips << pressable;
    rl->addWidget(pressable);
  }
  rl->addStretch(1);
  // The row was made without a parent; the scroll area takes ownership here.
  scroll->setWidget(row);
  scroll->viewport()->setAutoFillBackground(false);
  _layout->addWidget(scroll);

  // 365 days from this build. The upper limit is kept by the wheel, as _fit checks just the lower
  // one.
  const QDateTime max = now.addSecs(schedule_ui::kYearSecs);
  _wheel = new SendWheel(_when, _min, max, schedule_ui::twelveHour(), this);
  // Stores the value without calling _build, which would replace the wheel while it is being
  // turned.
  connect(_wheel, &SendWheel::valueChanged, this, [this](QDateTime v) { _when = v; });
  _layout->addWidget(_wheel);

  auto* send = attach_ui::sheetAction(i18n::tr(QStringLiteral("Send")), this);
  send->setObjectName(QStringLiteral("timeSend"));
  send->setMinimumHeight(46);
  connect(send, &QPushButton::clicked, this, [this] {
    detached(Haptics::play(Feel::success));
    // pickSendTime unpacks this QDateTime as its result.
    sheet::close(this, QVariant(_fit(_when)));
  });
  _send = send;
  _layout->addWidget(send);
}

// ---- the scheduled messages sheet

ScheduledSheet::ScheduledSheet(AppState& state, qint64 chatId, QWidget* parent)
    : QWidget(parent), _state(state), _chatId(chatId) {
  setObjectName(QStringLiteral("scheduledSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(8, 0, 8, 16);
  auto* title = label(i18n::tr(QStringLiteral("Scheduled messages")), ink(this), 18, true, this);
  title->setAlignment(Qt::AlignCenter);
  outer->addWidget(title);
  auto* holder = new QWidget(this);
  _list = new QVBoxLayout(holder);
  _list->setContentsMargins(0, 8, 0, 0);
  _list->setSpacing(0);
  outer->addWidget(holder, 1);
  // With this as the context object, the connection ends together with the sheet.
  connect(&_state, &AppState::changed, this, [this] { _rebuild(); });
  _rebuild();
}

// 60 px for the title plus 64 per row, but at least 80 for the list: one row gives 140, three give
// 252.
QSize ScheduledSheet::sizeHint() const {
  return {schedule_ui::kSheetWidth, 60 + std::max(80, int(_rows.size()) * 64)};
}

QString ScheduledSheet::emptyText() const {
  // The cast holds because _rebuild stores nothing but a QLabel or null in _empty.
  return _empty ? static_cast<QLabel*>(_empty)->text() : QString();
}

void ScheduledSheet::_rebuild() {
  while (QLayoutItem* item = _list->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // A state change can arrive while a row is still handling its own event, so deletion waits
      // for the event loop.
      w->deleteLater();
    }
    delete item;
  }
  _rows.clear();
  // The old label is among the widgets just dropped, so the pointer must not survive.
  _empty = nullptr;
  const QList<Scheduled> items = _state.scheduledOf(_chatId);
  if (items.isEmpty()) {
    auto* l =
        label(i18n::tr(QStringLiteral("Nothing is waiting.")), ChatTheme::chat(this).subtle, 15, false, this);
    l->setAlignment(Qt::AlignCenter);
    l->setMinimumHeight(80);
    _empty = l;
    _list->addWidget(l);
  } else {
    for (const Scheduled& item : items) {
      // The callback keeps the item as it was at this rebuild and runs act() on the sheet, so the
      // action can go on after the row itself is replaced.
      auto* row = new ScheduledRow(
          item, [this, item](QString action) { detached(act(item, action)); }, this);
      _rows << row;
      _list->addWidget(row);
    }
  }
  _list->addStretch(1);
  // sizeHint depends on the number of rows, so the surrounding layout has to ask again.
  updateGeometry();
}

// The arguments are taken by value because the coroutine can outlast the row callback that
// supplied them. An unknown action does nothing.
QCoro::Task<> ScheduledSheet::act(Scheduled item, QString action) {
  const StillShown still(this);
  try {
    if (action == QLatin1String("now")) {
      QCoro::Task<> t = _state.sendScheduledNow(item);
      co_await std::move(t);
    } else if (action == QLatin1String("time")) {
      const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::now());
      const QDateTime at = QDateTime::fromMSecsSinceEpoch(item.sendAt);
      std::optional<QDateTime> initial;
      // A send time already past, as a failed message may have, is not offered; the picker then
      // starts from its default.
      if (at > now) initial = at;
      QCoro::Task<std::optional<QDateTime>> picking = schedule_ui::pickSendTime(this, initial);
      const std::optional<QDateTime> chosen = co_await std::move(picking);
      // The sheet may have gone while the picker was open, and _state is a member, so this check
      // must come before its next use.
      if (!chosen || !still) co_return;
      QCoro::Task<> t = _state.rescheduleMessage(item, *chosen);
      co_await std::move(t);
    } else if (action == QLatin1String("delete")) {
      QCoro::Task<> t = _state.deleteScheduledMessage(item);
      co_await std::move(t);
    }
  } catch (const ApiException& e) {
    // The toast needs a living sheet; without one the error is dropped quietly.
    if (still) widgets::toast(this, e.toString());
  }
}

}  // namespace lk
