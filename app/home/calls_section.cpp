/*
 * Shows the call history as a list of rows and starts calls from it. A load fetches the records,
 * stores them and has _sync pick one of three pages: the skeleton while nothing has come yet, the
 * empty page, or the list, whose rows are built on demand by index into the stored records. The
 * end of a call and a change of users lead back to the same _sync, so the records are the one
 * source of what the list shows. New calls go through a bottom sheet that hands back a person's
 * id, which is then looked up in the directory. The loads and the sheet are coroutines that may
 * outlive the widget, so they check a guard after each wait before they touch it.
 */
#include "home/calls_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/calls.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "core/state_send.h"
#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/pull_refresh.h"
#include "kit/sheet.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "music/mini_player.h"
#include "shared/header.h"

namespace lk {

using namespace calls_section;

namespace calls_section {

Status status(const CallRecord& r, std::optional<qint64> meId) {
  Status s;
  s.outgoing = meId && r.caller == *meId;
  const bool declined = r.endReason == QLatin1String("declined");
  // One rule for "not answered" decides the text and the red.
  const bool answered = r.answeredAt >= 1;
  // A declined call has its own text and does not count as missed, so its title keeps the plain
  // colour; neither does an unanswered call of one's own, which reads as cancelled.
  s.missed = !s.outgoing && !answered && !declined;
  if (!answered) {
    s.text = declined     ? i18n::tr(QStringLiteral("Call declined"))
             : s.outgoing ? i18n::tr(QStringLiteral("Cancelled call"))
                          : i18n::tr(QStringLiteral("Missed call"));
  } else {
    s.text = s.outgoing ? i18n::tr(QStringLiteral("Outgoing")) : i18n::tr(QStringLiteral("Incoming"));
    // An answered call whose end is unset or not later than its answer gets no brackets, which
    // keeps a zero or negative duration from being shown.
    if (r.endedAt > r.answeredAt)
      s.text += QStringLiteral(" (") + media::clock(r.endedAt - r.answeredAt) + QStringLiteral(")");
  }
  return s;
}

}  // namespace calls_section

namespace {

QColor variantColour(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).scheme.onSurfaceVariant);
}

// The plain format matters as much as the font: a QLabel left to detect its format could render a
// display name that holds markup as rich text.
void styleText(QLabel* label, double pixelSize, int weight) {
  QFont f = label->font();
  f.setPixelSize(int(pixelSize));
  f.setWeight(QFont::Weight(weight));
  label->setFont(f);
  label->setTextFormat(Qt::PlainText);
}

QColor accentColour(const QWidget* context) {
  return ChatTheme::chat(context).accent;
}

QColor missedColour(const QWidget*) {
  return QColor::fromRgba(kMissed);
}

// One line cut with an ellipsis at the label's width.
class ElidedLabel : public TintedLabel {
 public:
  ElidedLabel(QString text, Colour colour = {}, QWidget* parent = nullptr)
      : TintedLabel(QString(), std::move(colour), parent), _full(std::move(text)) {
    setTextFormat(Qt::PlainText);
    // The tiny minimum and the ignored horizontal policy let the layout squeeze the label below
    // its text's width. With QLabel's own hint, a long name would push the stamp and the button
    // aside instead of being cut.
    setMinimumWidth(1);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(_full);
  }
  const QString& full() const { return _full; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    TintedLabel::resizeEvent(e);
    // Cut from _full and not from the text shown, so a label that grows wider again gets its lost
    // characters back.
    setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
  }

 private:
  QString _full;
};

// A round icon button; a disabled one shows its icon faded.
class IconButton : public QPushButton {
 public:
  IconButton(const QString& icon, int size, QColor colour, QWidget* parent = nullptr)
      : QPushButton(parent), _icon(icon), _size(size), _colour(colour) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // The button is larger than its icon by 10 pixels on each side: the 20 pixel call-back icon
    // sits in a 40 by 40 area that takes clicks.
    setFixedSize(size + 20, size + 20);
    setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor c = _colour;
    // Only the local copy is faded, so the icon has its full colour again once the button is
    // enabled.
    if (!isEnabled()) c.setAlphaF(0.3);
    icons::paint(p, QRectF(rect()), _icon, _size, c);
  }

 private:
  QString _icon;
  int _size;
  QColor _colour;
};

class NewCallRow : public QWidget {
 public:
  NewCallRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("newCallRow"));
    setCursor(Qt::PointingHandCursor);
    const QColor accent = accentColour(this);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(header::kSide + 8, 12, header::kSide, 12);
    h->setSpacing(header::kSide + 6);
    h->addWidget(new LkIcon(QStringLiteral("add_call"), kNewCallIcon, accent));
    auto* text = new TintedLabel(i18n::tr(QStringLiteral("Start a new call")), accentColour);
    styleText(text, 15, 500);
    h->addWidget(text, 1);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on the release and only if it falls inside the row, so dragging off the row before
    // letting go cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// The content of the new-call sheet: the title and the directory.
class NewCallSheet : public QWidget {
 public:
  // The height is fixed by the caller, which lets the list take what the title leaves and scroll
  // within it.
  NewCallSheet(AppState& app, int height) : _app(app) {
    setObjectName(QStringLiteral("newCallSheet"));
    setFixedHeight(height);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* title = new QLabel(i18n::tr(QStringLiteral("Start a new call")));
    title->setObjectName(QStringLiteral("sheetTitle"));
    styleText(title, 22, 700);
    title->setContentsMargins(16, 16, 16, 16);
    v->addWidget(title);
    // A copy, not a reference: the list asks for rows by index later, and the indexes must keep
    // matching the keys set below even if the directory changes while the sheet is open.
    _people = _app.directory;
    auto* list = new VirtualList(this);
    list->setObjectName(QStringLiteral("newCallList"));
    list->setFrameShape(QFrame::NoFrame);
    list->setAutoFillBackground(false);
    list->viewport()->setAutoFillBackground(false);
    list->setEstimatedHeight(header::kPersonAvatar + 13);
    list->setDelegate({[this](int index, QWidget* parent) -> QWidget* {
                         const User u = _people.value(index);
                         // A tap on a person closes the sheet with that person's id as its result,
                         // which is what _newCall waits for.
                         auto* tile = new PersonTile(_app, u, [this, id = u.id] { sheet::close(this, id); });
                         tile->setParent(parent);
                         return tile;
                       },
                       {}});
    QList<QString> keys;
    keys.reserve(_people.size());
    for (const User& u : std::as_const(_people))
      keys.append(QString::number(u.id));
    list->setKeys(std::move(keys));
    v->addWidget(list, 1);
  }

 private:
  AppState& _app;
  QList<User> _people;
};

}  // namespace

CallRow::CallRow(AppState& app, CallRecord record, QWidget* parent)
    : QWidget(parent), _app(app), _record(std::move(record)) {
  setObjectName(QStringLiteral("callRow"));
  const std::optional<User> me = _app.me();
  // Worked out before any child is made, since the title's colour, the arrow and the status line
  // below depend on it.
  _status = calls_section::status(_record, me ? std::optional<qint64>(me->id) : std::nullopt);
  const QColor red = QColor::fromRgba(kMissed);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(header::kSide, 8, 4, 8);
  h->setSpacing(header::kSide + 2);
  // A record may come without a peer. The row then has no avatar, an empty title and a disabled
  // call-back button.
  if (_record.peer) {
    const User& p = *_record.peer;
    h->addWidget(new Avatar(app_media::of(_app), p.displayName, p.id, p.avatarFile, kAvatar, false));
    _hasAvatar = true;
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _title = new ElidedLabel(_record.peer ? _record.peer->displayName : QString(),
                           _status.missed ? TintedLabel::Colour(missedColour) : TintedLabel::Colour());
  _title->setObjectName(QStringLiteral("callTitle"));
  styleText(_title, 15, 600);
  texts->addWidget(_title);
  auto* sub = new QHBoxLayout;
  sub->setSpacing(4);
  _arrowColour = _status.missed ? red : ChatTheme::chat(this).online;
  sub->addWidget(new LkIcon(_status.outgoing ? QStringLiteral("call_made") : QStringLiteral("call_received"),
                            kArrow, _arrowColour));
  auto* line = new ElidedLabel(_status.text, variantColour);
  line->setObjectName(QStringLiteral("callStatus"));
  styleText(line, 13, 400);
  sub->addWidget(line, 1);
  texts->addLayout(sub);
  h->addLayout(texts, 1);
  auto* stamp = new TintedLabel(i18n::shortStamp(_record.startedAt), variantColour);
  stamp->setObjectName(QStringLiteral("callStamp"));
  styleText(stamp, kStampSize, 400);
  h->addWidget(stamp);
  auto* back = new IconButton(_record.video ? QStringLiteral("video") : QStringLiteral("calls"), kCallBack,
                              ChatTheme::chat(this).accent);
  back->setObjectName(QStringLiteral("callBack"));
  back->setEnabled(_record.peer.has_value());
  connect(back, &QPushButton::clicked, this, [this] {
    if (!_record.peer) return;
    // The person is looked up at the click, so the call starts with the data known now; the
    // record's own copy serves when the user is not in the map.
    const auto fresh = _app.users.constFind(_record.peer->id);
    const User who = fresh != _app.users.constEnd() ? *fresh : *_record.peer;
    detached(_app.calls().start(who, _record.video));
  });
  _callBack = back;
  h->addWidget(back);
}

QString CallRow::title() const {
  // Returns the whole name even when the label shows it cut. The cast holds because the
  // constructor makes _title as an ElidedLabel.
  return static_cast<ElidedLabel*>(_title)->full();
}

QColor CallRow::titleColour() const {
  return _title->palette().color(QPalette::WindowText);
}

CallsSection::CallsSection(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("callsSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new SideHeader(i18n::tr(QStringLiteral("Recent calls")),
                                   new NowPlayingDisc(_app, header::kDiscSize), nullptr, nullptr, this));
  _newCallRow = new NewCallRow([this] { detached(_newCall()); }, this);
  layout->addWidget(_newCallRow);
  layout->addWidget(new RowLine(0, this));

  _body = new QStackedWidget(this);
  _skeleton = new QWidget;
  auto* sk = new QVBoxLayout(_skeleton);
  sk->setContentsMargins(0, 0, 0, 0);
  sk->addWidget(new ChatRowsSkeleton(kSkeletonRows));
  sk->addStretch(1);
  _empty = new QWidget;
  _empty->setObjectName(QStringLiteral("callsEmpty"));
  auto* ev = new QVBoxLayout(_empty);
  ev->setContentsMargins(kEmptyPadding, kEmptyPadding, kEmptyPadding, kEmptyPadding);
  ev->setSpacing(0);
  ev->addStretch(1);
  QColor faded = variantColour(this);
  faded.setAlphaF(kEmptyIconOpacity);
  ev->addWidget(new LkIcon(QStringLiteral("calls"), kEmptyIcon, faded), 0, Qt::AlignHCenter);
  ev->addSpacing(12);
  auto* emptyTitle = new QLabel(i18n::tr(QStringLiteral("No calls yet")));
  emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
  styleText(emptyTitle, 17, 600);
  ev->addWidget(emptyTitle, 0, Qt::AlignHCenter);
  ev->addSpacing(6);
  auto* emptyText = new TintedLabel(
      i18n::tr(QStringLiteral("Voice and video calls run through your server, with no third-party servers.")),
      variantColour);
  emptyText->setObjectName(QStringLiteral("emptyText"));
  emptyText->setTextFormat(Qt::PlainText);
  emptyText->setWordWrap(true);
  emptyText->setAlignment(Qt::AlignCenter);
  ev->addWidget(emptyText);
  ev->addStretch(1);

  _list = new VirtualList;
  _list->setObjectName(QStringLiteral("callList"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  // Matches a row as CallRow lays it out: the 42 pixel avatar plus margins of 8 above and below
  // give 58.
  _list->setEstimatedHeight(kAvatar + 16);
  _list->setDelegate({[this](int index, QWidget* parent) { return _buildRow(index, parent); }, {}});
  // A pull counts only with the list at its top, and runs the same load as the start does.
  _pull = new PullToRefresh(
      _list, [this] { return _list->offset() <= 0; }, [this] { return _load(); });
  _body->addWidget(_skeleton);
  _body->addWidget(_empty);
  _body->addWidget(_list);
  layout->addWidget(_body, 1);

  connect(&_app.calls(), &CallController::changed, this, [this] { _onCall(); });
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Users) _onUsers();
  });
  // Run before the first load, while _loading is still true, so the skeleton is the page shown
  // until an answer comes.
  _sync();
  detached(_load());
}

// Fetches the history and replaces the stored records in one go. A failure leaves got empty, which
// keeps the old records.
QCoro::Task<> CallsSection::_load() {
  const StillShown guard(this);
  std::optional<QList<CallRecord>> got;
  try {
    // Held in a local for the length of the wait, so the Api object lives on even if the app state
    // lets go of it meanwhile.
    std::shared_ptr<Api> api = state_send::reachable(_app.api);
    got = co_await api->calls();
  } catch (...) {
    // Silent: the rows stay as they were.
  }
  // Must come before any member is touched: the section may have gone while the answer was on its
  // way.
  if (!guard) co_return;
  if (got) _calls = std::move(*got);
  // Cleared after a failure too. If the first load fails, the empty page replaces the skeleton,
  // which would otherwise stay up.
  _loading = false;
  _sync();
}

void CallsSection::_onCall() {
  // The controller signals other changes of a call as well; only the ended phase leads to a
  // reload, 600 ms later.
  if (_app.calls().phase() != CallPhase::ended) return;
  Timer::singleShot(kReloadAfterCall, this, [this] { detached(_load()); });
}

void CallsSection::_onUsers() {
  // A person renamed or given a new picture since the history came shows so.
  bool changed = false;
  for (CallRecord& record : _calls) {
    if (!record.peer) continue;
    const auto fresh = _app.users.constFind(record.peer->id);
    if (fresh == _app.users.constEnd()) continue;
    // Only the name and the picture are compared. Other changes to a user, such as going online,
    // do not cost a rebuild of the rows.
    if (fresh->displayName == record.peer->displayName && fresh->avatarFile == record.peer->avatarFile)
      continue;
    record.peer = *fresh;
    changed = true;
  }
  if (changed) _sync();
}

void CallsSection::_sync() {
  if (_loading) {
    _body->setCurrentWidget(_skeleton);
    return;
  }
  if (_calls.isEmpty()) {
    _body->setCurrentWidget(_empty);
    return;
  }
  // With a generation of 3 and two calls the keys are "3:0", "3:1" and "end". The last one stands
  // for the gap under the rows, which _buildRow makes for the index just past the records.
  QList<QString> keys;
  keys.reserve(_calls.size() + 1);
  // Records carry no id: a reload builds every row anew.
  _generation.next();
  for (int i = 0; i < _calls.size(); ++i)
    keys.append(QStringLiteral("%1:%2").arg(_generation.value()).arg(i));
  keys.append(QStringLiteral("end"));
  _list->setKeys(std::move(keys));
  _body->setCurrentWidget(_list);
}

QWidget* CallsSection::_buildRow(int index, QWidget* parent) {
  if (index >= _calls.size()) {
    auto* gap = new QWidget(parent);
    // The height is read from the widget's dynamic property when the gap is built. An unset
    // property reads as 0, and the gap is then 1 pixel high.
    gap->setFixedHeight(std::max(1, property("bottomInset").toInt()));
    return gap;
  }
  return new CallRow(_app, _calls.at(index), parent);
}

QCoro::Task<> CallsSection::_newCall() {
  const StillShown guard(this);
  // A share of the window's height: 0.7 of an 800 pixel window gives 560. The content fixes its
  // own height, so the sheet's height factor is set to 1.0.
  const int height = int(window()->height() * kSheetHeight);
  auto* content = new NewCallSheet(_app, height);
  BottomSheet::Options options;
  options.maxHeightFactor = 1.0;
  options.maxWidth = kSheetMaxWidth;
  const std::optional<QVariant> picked = co_await sheet::show(this, content, options);
  // No value means the sheet closed without a choice; the guard covers a section that went away
  // while the sheet was open.
  if (!picked || !guard) co_return;
  const qint64 id = picked->toLongLong();
  // Searched afresh because the directory may have changed since the sheet copied it. If the id is
  // no longer there, no call starts. Calls from the sheet are voice calls.
  for (const User& u : std::as_const(_app.directory)) {
    if (u.id != id) continue;
    detached(_app.calls().start(u, false));
    break;
  }
}

}  // namespace lk
