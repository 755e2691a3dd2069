/*
 * Draws polls and checklists inside a message bubble and sends the user's votes and ticks to
 * AppState. PollCard parses the question from the message text and takes the counts from the
 * message's poll; _rebuild() turns both, plus the unsent selection and the busy flag, into fresh
 * child widgets after each change. A tap on an option row goes to choose(), which either starts
 * _vote() or only changes the unsent selection. ChecklistCard is built once from its message and
 * keeps no local state for a tick. Code that runs after a co_await must first check that the card
 * still exists.
 */
#include "attachments/poll_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/special.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/motion.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace poll_card {

QString votes(qint64 n) {
  // Negative counts are treated like zero, so the plural rules below only see n of 1 or more.
  if (n <= 0) return i18n::tr(QStringLiteral("No votes yet"));
  QString lang = i18n::localeTag();
  // Keeps only the language part, whichever separator the tag uses: "ru-RU" and "ru_RU" both
  // become "ru".
  lang = lang.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
  if (lang == QLatin1String("ru") || lang == QLatin1String("uk") || lang == QLatin1String("be")) {
    // The word depends on the last digit and, for the teens, on the last two. 21 has d = 1 and h =
    // 21 and takes the first form, 23 takes the second, while 11 and 13 are caught by the h tests
    // and take the third, as do 5 and 20.
    const qint64 d = n % 10;
    const qint64 h = n % 100;
    QString word;
    if (d == 1 && h != 11)
      word = QStringLiteral("голос");
    else if (d >= 2 && d <= 4 && (h < 12 || h > 14))
      word = QStringLiteral("голоса");
    else
      word = QStringLiteral("голосов");
    return QString::number(n) + QLatin1Char(' ') + word;
  }
  if (n == 1) return QStringLiteral("1 ") + i18n::tr(QStringLiteral("vote"));
  return QString::number(n) + QLatin1Char(' ') + i18n::tr(QStringLiteral("votes"));
}

// Each option is rounded by itself, so the shown numbers need not add up to 100: three options
// with 1 of 3 votes each show 33, and 2 of 3 shows 67. An empty poll gives 0 instead of a division
// by zero, and more votes than the total stop at 100.
int percent(qint64 votes, qint64 total) {
  if (total <= 0 || votes <= 0) return 0;
  const double f = std::clamp(double(votes) / double(total), 0.0, 1.0);
  return int(std::lround(f * 100));
}

}  // namespace poll_card

namespace {

// How long a press must last, in milliseconds, to count as a hold instead of a tap.
constexpr int kHoldMs = 500;
constexpr int kFooterGap = 12;

QLabel* textLabel(const QString& text, const QColor& color, int px, bool bold, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(px);
  if (bold) f.setWeight(QFont::Bold);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  // A style sheet around the bubble would paint over the palette's colour.
  l->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(color.name(QColor::HexArgb)));
  return l;
}

QPushButton* linkButton(const QString& text, const QColor& color, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  QFont f = b->font();
  f.setPixelSize(14);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  // The disabled colour is the same colour at alpha 110 of 255, so a link fades while a vote is
  // under way but keeps its hue.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; text-align: left; }"
                                  "QPushButton:disabled { color: %2; }")
                       .arg(color.name(QColor::HexArgb),
                            QColor(color.red(), color.green(), color.blue(), 110).name(QColor::HexArgb)));
  return b;
}

// One option of a poll: marker, text, percent and bar.
class PollOptionRow : public QWidget {
 public:
  // Everything a row paints, fixed when it is made. A row has no setters: a new selection or
  // result reaches the screen through new rows from PollCard::_rebuild().
  struct Look {
    QString text;
    bool multi = false;
    bool selected = false;
    bool results = false;
    double fraction = 0;
    int percent = 0;
    QColor ink, meta, accent, check;
  };
  PollOptionRow(Look look, std::function<void()> onTap, std::function<void()> onHold, QWidget* parent)
      : QWidget(parent), _look(std::move(look)), _onTap(std::move(onTap)), _onHold(std::move(onHold)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(_look.text);
    _bar.setDuration(motionTime(this, int(poll_card::kBarTime.count())));
    connect(&_bar, &Animation::ticked, this, [this] { update(); });
    _hold.setSingleShot(true);
    connect(&_hold, &Timer::timeout, this, [this] {
      _held = true;
      if (_onHold) _onHold();
    });
    // The bar only grows when there are results to show; otherwise it rests at 0 and paintEvent()
    // leaves it out.
    if (_look.results)
      _bar.forward();
    else
      _bar.setValue(0);
  }
  QSize sizeHint() const override { return {poll_card::kWidth, heightForWidth(poll_card::kWidth)}; }
  bool hasHeightForWidth() const override { return true; }
  // Must agree with paintEvent(): 7 px above and below the text make the 14, and the bar takes 8
  // more. The text counts as at least 24 px, so the 22 px marker fits; a short option is 38 px
  // high without results and 46 px with them. The 10000 is just a height that wrapped text will
  // not reach.
  int heightForWidth(int w) const override {
    QFont f = font();
    f.setPixelSize(15);
    const QRect r =
        QFontMetrics(f).boundingRect(QRect(0, 0, textWidth(w), 10000), Qt::TextWordWrap, _look.text);
    return std::max(24, r.height()) + 14 + (_look.results ? 8 : 0);
  }

 protected:
  // The marker column takes 32 px and the percent column 46 px, the latter only with results. A
  // 280 px row thus leaves 248 px or 202 px for text. Measuring and painting share this width, or
  // the lines would break differently and the text could be cut.
  int textWidth(int w) const { return std::max(40, w - 32 - (_look.results ? 46 : 0)); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF mark(0, 7, 22, 22);
    p.setPen(QPen(_look.selected ? _look.accent : _look.meta, 1.6));
    p.setBrush(_look.selected ? _look.accent : Qt::transparent);
    // Pulled in by half the 1.6 px pen, so the outline stays inside the 22 px square.
    const QRectF m = mark.adjusted(0.8, 0.8, -0.8, -0.8);
    if (_look.multi)
      p.drawRoundedRect(m, 6, 6);
    else
      p.drawEllipse(m);
    // The tick is laid out relative to the marker: from (6, 18) down to (9.5, 21.5) and up to
    // (16.5, 14.5).
    if (_look.selected) {
      QPen pen(_look.check, 2);
      pen.setCapStyle(Qt::RoundCap);
      pen.setJoinStyle(Qt::RoundJoin);
      p.setPen(pen);
      QPainterPath tick;
      tick.moveTo(mark.left() + 6, mark.center().y());
      tick.lineTo(mark.left() + 9.5, mark.center().y() + 3.5);
      tick.lineTo(mark.right() - 5.5, mark.top() + 7.5);
      p.drawPath(tick);
    }
    QFont f = font();
    f.setPixelSize(15);
    p.setFont(f);
    p.setPen(_look.ink);
    const int tw = textWidth(width());
    const QRect tr(32, 7, tw, height() - 14 - (_look.results ? 8 : 0));
    p.drawText(tr, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, _look.text);
    if (_look.results) {
      QFont b = f;
      b.setWeight(QFont::Bold);
      p.setFont(b);
      p.drawText(QRect(width() - 46, 7, 46, 22), Qt::AlignRight | Qt::AlignVCenter,
                 QString::number(_look.percent) + QLatin1Char('%'));
      const QRectF track(32, height() - 8, width() - 32, 3);
      QColor faint = _look.accent;
      faint.setAlphaF(0.22);
      p.setPen(Qt::NoPen);
      p.setBrush(faint);
      p.drawRoundedRect(track, 1.5, 1.5);
      p.setBrush(_look.accent);
      // The clamped share is scaled by the eased animation value, so the bar ends at its true
      // length. It uses the unrounded fraction and can differ slightly from the printed percent.
      const double frac = std::clamp(_look.fraction, 0.0, 1.0) * motion::easeOutCubic(_bar.value());
      if (frac > 0) p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * frac, 3), 1.5, 1.5);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    _held = false;
    _hold.setSingleShot(true);
    connect(
        &_hold, &Timer::timeout, this,
        [this] {
          _held = true;
          if (_onHold) _onHold();
        },
        Qt::UniqueConnection);
    _hold.start(kHoldMs);
  }
  // A tap needs a left release inside the row with no hold before it. Stopping the timer keeps a
  // short tap from turning into a hold later, and _held keeps the release that ends a hold from
  // also voting. Dragging off the row before release cancels the tap.
  void mouseReleaseEvent(QMouseEvent* e) override {
    _hold.stop();
    if (e->button() == Qt::LeftButton && !_held && rect().contains(e->position().toPoint()) && _onTap)
      _onTap();
  }

 private:
  Look _look;
  std::function<void()> _onTap;
  std::function<void()> _onHold;
  Animation _bar{poll_card::kBarTime};
  Timer _hold;
  bool _held = false;
};

// Shows the option as a heading with its voters below, in a scrolling sheet, and finishes when the
// sheet call does.
QCoro::Task<> showWho(QWidget* context, QString option, QStringList voters) {
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(20, 0, 20, 20);
  const QColor ink = QColor::fromRgba(ChatTheme::of(context).scheme.onSurface);
  col->addWidget(textLabel(option, ink, 17, true, content));
  for (const QString& v : voters)
    col->addWidget(textLabel(v, ink, 15, false, content));
  col->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The scroll area takes ownership of content, which was made without a parent.
  scroll->setWidget(content);
  scroll->setObjectName(QStringLiteral("whoVoted"));
  // Grows by 26 px a voter up to a cap: 5 voters ask for 190 px, 13 for 398 px, and from 14 on it
  // stays at 420 px and the list scrolls.
  scroll->setMinimumHeight(std::min(420, 60 + int(voters.size()) * 26));
  co_await sheet::show(context, scroll);
}

}  // namespace

PollCard::PollCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, QWidget* timeRow,
                   QWidget* parent)
    : QWidget(parent),
      _app(app),
      _message(std::move(message)),
      _ink(ink),
      _meta(metaInk),
      _mine(mine),
      _timeRow(timeRow) {
  setObjectName(QStringLiteral("pollCard"));
  setFixedWidth(poll_card::kWidth);
  // The definition comes from the message text and the counts from message.poll, so either can be
  // absent. Without a definition the card shows only a plain label; without counts it shows a poll
  // with no votes.
  _def = PollDef::parse(_message.text);
  if (_message.poll) _result = *_message.poll;
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
  _rebuild();
}

// Results stay hidden from someone who has not voted until the poll closes. The total in the
// footer is shown either way.
bool PollCard::_resultsShown() const {
  return !_result.mine().isEmpty() || (_def && _def->closed);
}

// The unsent selection wins over the votes the server knows, even when it is empty: an empty
// _pending means all choices were cleared, while an unset one means nothing was changed.
QSet<int> PollCard::_selection() const {
  if (_pending) return *_pending;
  const QList<int> mine = _result.mine();
  return QSet<int>(mine.begin(), mine.end());
}

// Option texts are missing here because the rows paint them instead of using labels. A button
// counts unless it was itself hidden, so the card need not be on screen.
QStringList PollCard::texts() const {
  QStringList out;
  for (const QLabel* l : findChildren<QLabel*>())
    out << l->text();
  for (const QPushButton* b : findChildren<QPushButton*>())
    if (b->isVisible() || !b->isHidden()) out << b->text();
  return out;
}

// Replaces all content with widgets for the current _def, _result, _pending and _busy. Call it
// after changing any of them, as nothing else refreshes the card, and do not keep pointers to rows
// or buttons across the call.
void PollCard::_rebuild() {
  // The time row is a child of the card and not of _content, so it survives when the old content
  // is deleted.
  if (_timeRow) _timeRow->setParent(this);
  if (_content) {
    // A rebuild often starts in a click handler of a widget inside _content, so deletion has to
    // wait for the event loop. Hiding it first keeps the old content from showing beside the new
    // until then.
    _content->hide();
    _content->deleteLater();
  }
  _rows.clear();
  // These buttons exist only in some states, so they must be null unless this pass creates them.
  _voteButton = _takeBack = _closeLink = nullptr;
  _content = new QWidget(this);
  auto* col = new QVBoxLayout(_content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  _layout->insertWidget(0, _content);
  if (!_def) {
    col->addWidget(textLabel(i18n::tr(QStringLiteral("Poll")), _ink, 15, false, _content));
    if (_timeRow) _layout->addWidget(_timeRow, 0, Qt::AlignRight);
    return;
  }
  const ChatColors& c = ChatTheme::chat(this);
  const QColor accent = _mine ? QColor(Qt::white) : c.accent;
  const bool closed = _def->closed;
  const bool voted = !_result.mine().isEmpty();
  const std::optional<User> me = _app.me();
  const bool author = me && me->id == _message.senderId;
  const bool results = _resultsShown();
  const QSet<int> selection = _selection();

  col->addWidget(textLabel(_def->question, _ink, 16, true, _content));
  QString status =
      closed ? i18n::tr(QStringLiteral("Poll closed"))
             : (_def->anon ? i18n::tr(QStringLiteral("Anonymous poll")) : i18n::tr(QStringLiteral("Poll")));
  if (_def->multi && !closed) status += QStringLiteral(" · ") + i18n::tr(QStringLiteral("several answers"));
  col->addWidget(textLabel(status, _meta, 13, false, _content));
  col->addSpacing(4);

  for (int i = 0; i < _def->options.size(); ++i) {
    const PollOptView opt = _result.option(i);
    PollOptionRow::Look look;
    look.text = _def->options[i];
    look.multi = _def->multi;
    look.selected = selection.contains(i);
    look.results = results;
    // Guards against a zero total and negative votes; the bar gets the exact share while percent
    // is rounded separately.
    look.fraction =
        _result.total > 0 ? std::clamp(double(std::max<qint64>(0, opt.votes)) / _result.total, 0.0, 1.0) : 0;
    look.percent = poll_card::percent(opt.votes, _result.total);
    look.ink = _ink;
    look.meta = _meta;
    look.accent = accent;
    // The accent is white on the user's own messages, where a white tick would vanish, so the tick
    // takes a theme colour there.
    look.check = _mine ? c.mine : QColor(Qt::white);
    auto* row = new PollOptionRow(
        look, [this, i] { choose(i); },
        [this, i] {
          if (_resultsShown() && _def && !_def->anon) showVoters(i);
        },
        _content);
    row->setObjectName(QStringLiteral("option%1").arg(i));
    _rows << row;
    col->addWidget(row);
  }

  // With several answers, taps only collect in _pending and this button sends them. An emptied
  // selection is sent too, as an empty list, which takes the vote back.
  if (_def->multi && !closed && _pending) {
    _voteButton = linkButton(_pending->isEmpty() ? i18n::tr(QStringLiteral("Take the vote back"))
                                                 : i18n::tr(QStringLiteral("Vote")),
                             accent, _content);
    _voteButton->setObjectName(QStringLiteral("pollVote"));
    _voteButton->setEnabled(!_busy);
    connect(_voteButton, &QPushButton::clicked, this, [this] {
      QList<int> list(_pending->begin(), _pending->end());
      // A QSet has no fixed order, so sorting makes the same selection always go out as the same
      // list.
      std::sort(list.begin(), list.end());
      detached(_vote(list));
    });
    col->addWidget(_voteButton, 0, Qt::AlignLeft);
  }

  // The footer's items wrap: each line takes what fits the card's width.
  auto* footer = new QVBoxLayout;
  footer->setSpacing(0);
  QHBoxLayout* line = nullptr;
  int used = 0;
  // Starts a new line when the item and its 12 px gap no longer fit: items of 90 and 140 px share
  // a line only if the card is at least 242 px wide. An item wider than the card still gets a line
  // of its own.
  auto place = [&](QWidget* item) {
    const int w = item->sizeHint().width();
    if (line && used + kFooterGap + w <= poll_card::kWidth) {
      used += kFooterGap + w;
    } else {
      if (line) line->addStretch(1);
      line = new QHBoxLayout;
      line->setSpacing(kFooterGap);
      footer->addLayout(line);
      used = w;
    }
    line->addWidget(item);
  };
  QLabel* count = textLabel(poll_card::votes(_result.total), _meta, 13, false, _content);
  // With word wrap on, the size hint would not be the width of the text on one line, and place()
  // relies on that width.
  count->setWordWrap(false);
  place(count);
  // Polls with several answers have no such link, since clearing the selection and sending it does
  // the same.
  if (voted && !closed && !_def->multi) {
    _takeBack = linkButton(i18n::tr(QStringLiteral("Take the vote back")), accent, _content);
    _takeBack->setObjectName(QStringLiteral("pollTakeBack"));
    _takeBack->setEnabled(!_busy);
    connect(_takeBack, &QPushButton::clicked, this, [this] { detached(_vote({})); });
    place(_takeBack);
  }
  if (author && !closed) {
    _closeLink = linkButton(i18n::tr(QStringLiteral("Close poll")), accent, _content);
    _closeLink->setObjectName(QStringLiteral("pollClose"));
    _closeLink->setEnabled(!_busy);
    connect(_closeLink, &QPushButton::clicked, this, [this] { detached(_close()); });
    place(_closeLink);
  }
  // The count is placed in every pass that gets here, so line is never null at this point.
  line->addStretch(1);
  col->addLayout(footer);
  if (_timeRow) _layout->addWidget(_timeRow, 0, Qt::AlignRight);
  // Lays out at once and tells the parent layout that the height may have changed, for example
  // when results add 8 px to each row.
  _layout->activate();
  updateGeometry();
}

// With one answer a tap votes at once, and tapping the chosen option again sends an empty list to
// take it back. With several, it toggles the option locally: votes {0} and a tap on 2 give {0, 2},
// and a tap on 0 then leaves {2}. When the poll is closed or a vote is under way, a tap shows the
// voters instead, if results are visible and not anonymous.
void PollCard::choose(int index) {
  if (!_def) return;
  const bool canVote = !_def->closed && !_busy;
  if (!canVote) {
    if (_resultsShown() && !_def->anon) showVoters(index);
    return;
  }
  const QSet<int> selection = _selection();
  if (!_def->multi) {
    if (selection.contains(index))
      detached(_vote({}));
    else
      detached(_vote({index}));
    return;
  }
  QSet<int> next = selection;
  if (next.contains(index))
    next.remove(index);
  else
    next.insert(index);
  _pending = next;
  _rebuild();
}

// Ignores an index outside the options and an option without named voters. It does not test for
// anonymity, so callers check that first.
void PollCard::showVoters(int index) {
  if (!_def || index < 0 || index >= _def->options.size()) return;
  const QStringList voters = _result.option(index).voters;
  if (voters.isEmpty()) return;
  emit votersShown(index);
  detached(showWho(this, _def->options[index], voters));
}

void PollCard::_notice(const QString& text) {
  NoticeArea::of(this)->show(text, poll_card::kNoticeTime);
}

QCoro::Task<> PollCard::_vote(QList<int> choices) {
  // Only one vote runs at a time; a second call while busy is dropped, not queued.
  if (_busy) co_return;
  const StillShown still(this);
  // Must be set before the rebuild, which reads it to disable the buttons.
  _busy = true;
  _rebuild();
  detached(Haptics::play(Feel::select));
  try {
    QCoro::Task<> voting = _app.votePoll(_message, choices);
    co_await std::move(voting);
    // Cleared only on success, so after a failed request the user's unsent choices remain and can
    // be sent again.
    if (still) _pending.reset();
  } catch (const ApiException& e) {
    if (still) _notice(e.toString());
  }
  // The card may have been destroyed during the wait, so no member may be touched before this
  // check. A failed vote also goes on from here, which makes the buttons usable again.
  if (!still) co_return;
  _busy = false;
  // The stored message holds the new result.
  for (const Message& m : _app.messages.value(_message.chatId))
    if (m.id == _message.id) {
      // Text and counts are both read again, since the poll may have been closed meanwhile. If the
      // message is no longer in the list, the card keeps what it had.
      _message = m;
      _result = m.poll ? *m.poll : PollView{};
      _def = PollDef::parse(m.text);
    }
  _rebuild();
}

QCoro::Task<> PollCard::_close() {
  // Created before the question is asked, because the card can go away while the dialog is open as
  // well as during the request.
  const StillShown still(this);
  QCoro::Task<bool> asking =
      dialogs::confirm(this, i18n::tr(QStringLiteral("Close the poll?")),
                       i18n::tr(QStringLiteral("Nobody will be able to vote any more. The result stays.")),
                       i18n::tr(QStringLiteral("Close poll")));
  const bool sure = co_await std::move(asking);
  if (!sure || !still) co_return;
  try {
    QCoro::Task<> closing = _app.closePoll(_message);
    co_await std::move(closing);
  } catch (const ApiException& e) {
    if (still) _notice(e.toString());
  }
}

// ---- checklists

namespace {

// One checklist line. A non-empty "by" is what marks the item as done: it fills the circle,
// strikes the text out and adds the name below.
class ItemRow : public QWidget {
 public:
  ItemRow(ChecklistItem item, QColor ink, QColor meta, QColor accent, QColor check, QWidget* parent)
      : QWidget(parent), _item(std::move(item)), _ink(ink), _meta(meta), _accent(accent), _check(check) {
    setAccessibleName(_item.text);
    setMinimumHeight(_item.by.isEmpty() ? 32 : 48);
  }
  std::function<void()> onTap;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    QFont f = font();
    f.setPixelSize(15);
    const QRect r =
        QFontMetrics(f).boundingRect(QRect(0, 0, std::max(40, w - 32), 10000), Qt::TextWordWrap, _item.text);
    // 5 px above and below the text, plus 18 px for the name if done. A one-line item whose text
    // is at most 22 px high needs 32 px open and 50 px done.
    return std::max(22, r.height()) + 10 + (_item.by.isEmpty() ? 0 : 18);
  }
  QSize sizeHint() const override { return {poll_card::kWidth, heightForWidth(poll_card::kWidth)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool done = !_item.by.isEmpty();
    // The 1.6 px pen adds 0.8 px on each side, so the circle fills exactly 22 px from the left
    // edge.
    const QRectF mark(0.8, 5.8, 20.4, 20.4);
    p.setPen(QPen(done ? _accent : _meta, 1.6));
    p.setBrush(done ? _accent : Qt::transparent);
    p.drawEllipse(mark);
    if (done) {
      QPen pen(_check, 2);
      pen.setCapStyle(Qt::RoundCap);
      pen.setJoinStyle(Qt::RoundJoin);
      p.setPen(pen);
      QPainterPath tick;
      tick.moveTo(mark.left() + 5.5, mark.center().y());
      tick.lineTo(mark.left() + 9, mark.center().y() + 3.5);
      tick.lineTo(mark.right() - 5, mark.top() + 7);
      p.drawPath(tick);
    }
    QFont f = font();
    f.setPixelSize(15);
    f.setStrikeOut(done);
    p.setFont(f);
    p.setPen(done ? _meta : _ink);
    const int tw = std::max(40, width() - 32);
    // The name is placed from the measured text height, so it moves down when the item wraps.
    const QRect tr = p.fontMetrics().boundingRect(QRect(32, 5, tw, 10000), Qt::TextWordWrap, _item.text);
    p.drawText(QRect(32, 5, tw, tr.height()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, _item.text);
    if (done) {
      f.setStrikeOut(false);
      f.setPixelSize(12);
      p.setFont(f);
      p.setPen(_meta);
      p.drawText(QRect(32, 5 + tr.height() + 2, tw, 16), Qt::AlignLeft | Qt::AlignVCenter, _item.by);
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap) onTap();
  }

 private:
  ChecklistItem _item;
  QColor _ink, _meta, _accent, _check;
};

}  // namespace

ChecklistCard::ChecklistCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine,
                             QWidget* timeRow, QWidget* parent)
    : QWidget(parent), _app(app), _message(std::move(message)), _ink(ink), _meta(metaInk), _mine(mine) {
  setObjectName(QStringLiteral("checklistCard"));
  setFixedWidth(poll_card::kWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(4);
  // Text that does not parse as a checklist leaves a card with just a label and no rows.
  const std::optional<Checklist> list = Checklist::parse(_message.text);
  if (!list) {
    _texts << i18n::tr(QStringLiteral("Checklist"));
    col->addWidget(textLabel(_texts.last(), _ink, 15, false, this));
  } else {
    const ChatColors& c = ChatTheme::chat(this);
    const QColor accent = _mine ? QColor(Qt::white) : c.accent;
    const QColor check = _mine ? c.mine : QColor(Qt::white);
    _texts << list->title;
    col->addWidget(textLabel(list->title, _ink, 16, true, this));
    _texts << i18n::tr(QStringLiteral("Checklist")) + QStringLiteral(" · ") + QString::number(list->done()) +
                  QLatin1Char('/') + QString::number(list->items.size());
    col->addWidget(textLabel(_texts.last(), _meta, 13, false, this));
    for (int i = 0; i < list->items.size(); ++i) {
      auto* row = new ItemRow(list->items[i], _ink, _meta, accent, check, this);
      row->setObjectName(QStringLiteral("item%1").arg(i));
      // Without a positive id the row gets neither a tap handler nor the hand cursor; tick() tests
      // the same for direct calls.
      if (_message.id > 0) {
        row->setCursor(Qt::PointingHandCursor);
        row->onTap = [this, i] { tick(i); };
      }
      _texts << list->items[i].text;
      _rows << row;
      col->addWidget(row);
    }
  }
  if (timeRow) col->addWidget(timeRow, 0, Qt::AlignRight);
}

QStringList ChecklistCard::texts() const {
  return _texts;
}

// Toggles an item: one with no name in "by" is sent as done, one with a name as not done. The
// index is looked up in the freshly parsed list, and one with no item is ignored.
void ChecklistCard::tick(int index) {
  if (_message.id <= 0) return;
  const std::optional<Checklist> list = Checklist::parse(_message.text);
  if (!list) return;
  const std::optional<ChecklistItem> item = list->item(index);
  if (!item) return;
  detached(_check(index, item->by.isEmpty()));
}

QCoro::Task<> ChecklistCard::_check(int index, bool done) {
  const StillShown still(this);
  try {
    QCoro::Task<> checking = _app.checkItem(_message, index, done);
    co_await std::move(checking);
  } catch (const ApiException& e) {
    // The toast needs the card as its context, so the error is dropped if the card went away
    // during the request.
    if (still) widgets::toast(this, e.toString());
  }
}

}  // namespace lk
