#include "conversation/chat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextEdit>
#include <QTimer>

#include <cmath>

#include "base/clock.h"
#include "base/errors.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "calls/group_call_banner.h"
#include "calls/group_calls.h"
#include "communities/secret.h"
#include "conversation/bubble.h"
#include "conversation/chat_header.h"
#include "conversation/composer.h"
#include "conversation/selection.h"
#include "core/api.h"
#include "core/chat_order.h"
#include "core/state.h"
#include "kit/glass.h"
#include "kit/navigator.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"
#include "media/album.h"
#include "media/voice.h"
#include "media/voice_player.h"
#include "shared/chat_text.h"

namespace lk {

namespace {

constexpr int kComposerPad = 8;
constexpr double kComposerTolerance = 0.5;
// The composer's height as last measured on screen: the next view starts
// from it, and its first layout seldom has to move.
double lastComposerHeight = ChatViewState::kComposerHeight;

}  // namespace

ChatView::ChatView(AppState& app, qint64 chatId, bool embedded, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId), _embedded(embedded) {
  setObjectName(QStringLiteral("chatView"));
  setAutoFillBackground(false);
  _s.openedAt = clock::now();
  _s.composerHeight = lastComposerHeight;
  _s.micHintTimer = std::make_unique<Timer>();
  _s.draftTimer = std::make_unique<Timer>();
  _s.stickyTimer = std::make_unique<Timer>();
  _s.highlightTimer = std::make_unique<Timer>();

  const Wall wall = wallOf(_app.preferences(), _chatId);
  _wall = new ChatWallpaper(wall.style, wall.photo, this);
  _wall->setObjectName(QStringLiteral("chatWallpaper"));

  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("messageList"));
  _list->setReversed(true);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->viewport()->setAutoFillBackground(false);
  // No style sheet: one would stop the chat text size's font from reaching the rows.
  _list->setAutoFillBackground(false);
  // A new message moves the rows above it all alike: one move of the content.
  _list->setMovingContent(true);
  VirtualList::Delegate rows;
  rows.build = [this](int index, QWidget* parent) { return _buildItem(index, parent); };
  rows.reuseFor = [this](int index) { return _reuseFor(index); };
  // Only a row leaving as a live message comes is shown again; the others go.
  rows.keepLeft = false;
  _list->setDelegate(std::move(rows));
  _s.scroll = _list;
  _listText = new ChatText(_app, _list, this);
  _listText->setObjectName(QStringLiteral("listText"));

  _topBlur = new EdgeBlur(true, this);
  _bottomBlur = new EdgeBlur(false, this);
  _headerView = chat_header::make(*this);
  _header = new WindowCorner(_headerView, this);
  // Placed by _layout: not sized to its hint when first shown.
  _header->setAttribute(Qt::WA_Resized);
  const Chat* chat = _app.chatById(_chatId);
  if (chat && chat->type == QLatin1String("group")) _banner = new GroupCallBanner(_app, _chatId, this);
  auto* composer = new Composer(*this, this);
  _composer = composer;
  connect(composer, &Composer::resized, this, [this] {
    if (_measureQueued) return;
    _measureQueued = true;
    QTimer::singleShot(0, this, [this] {
      _measureQueued = false;
      _measureComposer();
    });
  });
  _composerText = new ChatText(_app, composer, this);
  _composerText->setObjectName(QStringLiteral("composerText"));
  _s.composerKey = composer;
  _sticky = new DayChip(QString(), false, this);
  _sticky->setObjectName(QStringLiteral("stickyDay"));
  _sticky->setAttribute(Qt::WA_TransparentForMouseEvents);
  _stickyFade = new Animation(std::chrono::milliseconds(120), this);
  connect(_stickyFade, &Animation::ticked, _sticky, [this](double) { _applyFades(); });

  // The jump-down button: a glass capsule with a chevron, and the count of new messages.
  auto* chevron = new QLabel(QStringLiteral("⌄"));
  chevron->setAlignment(Qt::AlignCenter);
  chevron->setFixedSize(44, 44);
  QFont cf = chevron->font();
  cf.setPixelSize(28);
  chevron->setFont(cf);
  _jump = Glass::capsule(chevron, 44, {}, this);
  _jump->setObjectName(QStringLiteral("jumpDown"));
  _jump->installEventFilter(this);
  _badge = new QLabel(this);
  _badge->setObjectName(QStringLiteral("jumpBadge"));
  _badge->setTextFormat(Qt::PlainText);
  _badge->setAlignment(Qt::AlignCenter);
  _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
  _jumpFade = new Animation(std::chrono::milliseconds(160), this);
  connect(_jumpFade, &Animation::ticked, _jump, [this](double) { _applyFades(); });
  _scrollAnim = new Animation(std::chrono::milliseconds(200), this);
  connect(_scrollAnim, &Animation::ticked, _list, [this](double t) {
    const double k = _scrollCurve ? _scrollCurve(t) : t;
    _list->setOffset(_scrollFrom + (_scrollTo - _scrollFrom) * k);
  });

  // Start-up.
  _s.callBanner = GroupCallBanner::shows(_app, _chatId);
  connect(&_app.groupCalls(), &GroupCallController::changed, this, &ChatView::_onCall);
  // The scheduled list is not on the first frame: it is asked for after it,
  // also when the view has closed by then.
  QTimer::singleShot(0, &_app, [app = &_app, chatId = _chatId] {
    detached(bestEffort(QStringLiteral("scheduled"), app->loadScheduled(chatId)));
  });
  _s.fallbackSub = connect(&_app, &AppState::radioFallbacks, this, [this](qint64 id) {
    if (id != _chatId || !StillShown(this)) return;
    widgets::toast(this,
                   i18n::tr(QStringLiteral("The other side is not on the radio: sent through the internet")));
  });
  composer->field()->installEventFilter(this);
  connect(_list, &VirtualList::offsetChanged, this, &ChatView::_onScroll);
  connect(_list, &VirtualList::scrolledBy, this, [this](double dy) {
    for (Backdrop* b : _overList()) {
      if (b != _topBlur && b != _bottomBlur) b->setDriftLimit(glass::kPanelDrift);
      b->contentMoved(dy);
    }
  });
  // Another wallpaper is no move of the rows, in whatever frame it comes.
  connect(_wall, &ChatWallpaper::changed, this, [this] {
    for (Backdrop* b : _overList())
      b->contentChanged();
  });
  connect(&_app, &AppState::updated, this, &ChatView::_onUpdated);
  // A voice notification repaints only the rows of the current and the previous voice message.
  connect(&_app.voice(), &VoicePlayback::changed, this, [this, shown = std::optional<qint64>()]() mutable {
    const std::optional<Message>& current = _app.voice().current();
    const std::optional<qint64> id = current ? std::optional(current->id) : std::nullopt;
    auto repaint = [this](qint64 messageId) {
      const auto key = _s.keys.constFind(messageId);
      QWidget* row = _list->widgetFor(
          key != _s.keys.constEnd() ? *key : QStringLiteral("in") + QString::number(messageId));
      if (!row) return;
      for (VoicePlayer* player : row->findChildren<VoicePlayer*>())
        player->update();
    };
    if (id) repaint(*id);
    if (shown && shown != id) repaint(*shown);
    shown = id;
  });
  connect(_s.stickyTimer.get(), &Timer::timeout, this, [this] {
    if (!StillShown(this)) return;
    _s.stickyShown = false;
    _rebuild();
  });
  connect(_s.highlightTimer.get(), &Timer::timeout, this, [this] {
    if (StillShown(this)) _setHighlight(std::nullopt);
  });

  _rebuild();
  detached(_load());
  // The developer's scroll waits for the list anyway: its look-up starts after the first frame.
  QTimer::singleShot(0, this, [this] { detached(_devScroll()); });
}

QList<Backdrop*> ChatView::_overList() const {
  // Looked up each time: the header and the composer rebuild their panels.
  QList<Backdrop*> out{_topBlur, _bottomBlur};
  for (QWidget* over : {_header, _composer}) {
    for (Glass* g : over->findChildren<Glass*>())
      out.append(g);
  }
  if (auto* jump = qobject_cast<Glass*>(_jump)) out.append(jump);
  return out;
}

ChatView::~ChatView() {
  _closing = true;
  // 1–2: listeners and timers.
  disconnect(_s.fallbackSub);
  disconnect(&_app, nullptr, this, nullptr);
  _s.micHintTimer.reset();
  _s.stickyTimer.reset();
  _s.draftTimer.reset();
  _s.highlightTimer.reset();
  // 3: the draft, stored right after the view is gone, under this account.
  if (!_s.editing) {
    AppState* app = &_app;
    const QString accountKey = _app.account ? _app.account->key() : QString();
    const qint64 chatId = _chatId;
    const QString text = _s.input.toPlainText();
    QTimer::singleShot(0, app, [app, accountKey, chatId, text] {
      detached(bestEffort(QStringLiteral("draft"), app->saveDraftOf(accountKey, chatId, text)));
    });
  }
  // The composer must not outlive the state it edits. Unset first: its field
  // reports a focus-out to eventFilter while the composer is being destroyed.
  _composer = nullptr;
  delete _composerText;
  _composerText = nullptr;
  // The rows a long read made and let go leave the heap's pages free: given back
  // once the view is gone.
  api::releaseFreedMemory();
}

Composer* ChatView::composer() const {
  return static_cast<Composer*>(_composer);
}

void ChatView::openOther(const Chat& chat) {
  _app.openChat(chat.id);
  if (_embedded) return;
  _replacePage(chat.id);
}

void ChatView::_replacePage(qint64 chatId) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  AppState* app = &_app;
  Route route = widgets::macRoute([app, chatId] { return new ChatView(*app, chatId, false); });
  // Replaced, not stacked: going back leaves the conversation screens.
  nav->pop();
  detached([](QPointer<Navigator> n, Route r) -> QCoro::Task<> {
    if (!n) co_return;
    QCoro::Task<QVariant> pushed = n->push(std::move(r));
    co_await std::move(pushed);
  }(nav, std::move(route)));
}

QCoro::Task<> ChatView::newSecret(qint64 userId) {
  const StillShown still(this);
  AppState& app = _app;
  try {
    Chat chat = co_await app.secrets().start(userId);
    if (!still) co_return;
    app.openChat(chat.id);
    if (!_embedded) _replacePage(chat.id);
  } catch (const ApiException& e) {
    if (still) widgets::toast(this, e.toString());
  } catch (const std::exception& e) {
    if (still) widgets::toast(this, QString::fromUtf8(e.what()));
  }
}

void ChatView::_onCall() {
  const bool shows = GroupCallBanner::shows(_app, _chatId);
  if (shows == _s.callBanner || !StillShown(this)) return;
  _s.callBanner = shows;
  _rebuild();
}

void ChatView::_onUpdated(Changes what, qint64 chatId, qint64 messageId) {
  if (_closing) return;
  const bool ours = chatId == 0 || chatId == _chatId;
  // A history dropped while the chat is open (a secret chat's new key reads it anew) is loaded again.
  if (ours && (what & Change::History) && !_s.loading && !_s.loadError && !_app.messages.contains(_chatId) &&
      _app.chatById(_chatId)) {
    _s.loading = true;
    detached(_load());
  }
  if ((what & Change::Prefs)) _wall->setWall(wallOf(_app.preferences(), _chatId));
  // Users may be shown here whatever chat their change came with.
  if (what & Change::Users) {
    _rebuild();
    return;
  }
  // Another chat's change shows nothing here.
  if (!ours) return;
  // A row change that names a message and no other: a read mark moved up to it.
  if (chatId == _chatId && messageId != 0 && what == Changes(Change::ChatRow) && _onReadMark()) return;
  constexpr Changes kOneMessage = Change::History | Change::ChatRow | Change::Chats | Change::Typing;
  if (chatId == _chatId && messageId != 0 && !(what & ~kOneMessage) && _onMessage(messageId, what)) return;
  if (what & (Change::History | Change::Scheduled | Change::Chats | Change::ChatRow)) {
    _rebuild();
    return;
  }
  if (what & Change::Typing) _syncHeader();
}

bool ChatView::_onMessage(qint64 messageId, Changes what) {
  const Chat* chat = _app.chatById(_chatId);
  const auto found = _app.messages.constFind(_chatId);
  // The list must be the one shown, with rows, and the message none the composer
  // or a selection holds.
  if (!chat || found == _app.messages.constEnd() || found->isEmpty() || _placeholderKind != -1 ||
      !_list->isVisible() || _list->count() == 0 || !_s.picked.isEmpty() ||
      (_s.replyTo && _s.replyTo->id == messageId) || (_s.editing && _s.editing->id == messageId))
    return false;
  const QList<Message>& list = *found;
  const int n = int(list.size());
  const qsizetype p = chat_order::find(list, messageId);
  // One more row at the newest end is realised with _liveRow set: a row
  // leaving at the top may take it.
  _liveRow = _appendsRow(list, p);
  {
    // The rows that come and their neighbours' new looks are laid out together.
    const VirtualList::OneLayout once(*_list);
    if (_liveRow) {
      // The others keep their keys.
      _list->insertRows(1, 1);
    } else if (_prependsRows(list, p)) {
      // A page in front: the rows held keep their places and keys, the page's go past them.
      _list->insertRows(n - int(p) + 1, int(p));
      _keyedOldest = list.first().id;
    } else {
      _setListKeys();
    }
    if (p < 0) {
      // Gone: its neighbours are not known by place any more.
      _refreshRows();
    } else {
      // The message's row and its neighbours' (their grouping and day chips follow it).
      QList<VirtualList::Key> keys;
      for (qsizetype q = std::max<qsizetype>(0, p - 1); q <= std::min<qsizetype>(n - 1, p + 1); ++q)
        keys.append(message_list::keyAt(list, n - int(q)));
      // A message already here changed: the rows built that quote it show it anew.
      if (!_liveRow) keys.append(_rowsQuoting(list, messageId));
      _refreshKeys(keys);
    }
  }
  _liveRow = false;
  if (what & Change::Typing) _syncHeader();
  _syncOverlays();
  return true;
}

bool ChatView::_appendsRow(const QList<Message>& list, qsizetype p) const {
  const int n = int(list.size());
  // The list shows every message but the new newest one, and that one stands alone.
  if (p != n - 1 || n < 2 || _list->count() != n + 1) return false;
  return album::albumRun(list, n - 1).first == n - 1 && album::albumRun(list, n - 2).second == n - 2;
}

bool ChatView::_prependsRows(const QList<Message>& list, qsizetype p) const {
  const int n = int(list.size());
  // The list holds the messages from p on, keyed from the one at p, which starts its own run.
  if (p <= 0 || p >= n || list.at(p).id != _keyedOldest || _list->count() != n - int(p) + 2) return false;
  return album::albumRun(list, p).first == p;
}

bool ChatView::_onReadMark() {
  const Chat* chat = _app.chatById(_chatId);
  const auto found = _app.messages.constFind(_chatId);
  if (!chat || found == _app.messages.constEnd() || found->isEmpty() || _placeholderKind != -1 ||
      !_list->isVisible() || _list->count() == 0)
    return false;
  const qint64 was = std::exchange(_peerRead, chat->peerRead);
  if (was == chat->peerRead) return true;  // the own mark: nothing here shows it
  const qint64 lo = std::min(was, chat->peerRead);
  const qint64 hi = std::max(was, chat->peerRead);
  const qint64 me = _app.me() ? _app.me()->id : 0;
  // The own accepted messages between the two marks; ids ascend to the pending copies at the end.
  QList<VirtualList::Key> keys;
  const QList<Message>& list = *found;
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    if (it->id <= 0) continue;
    if (it->id <= lo) break;
    if (it->id > hi || it->senderId != me) continue;
    const auto key = _s.keys.constFind(it->id);
    if (key != _s.keys.constEnd() && !keys.contains(*key)) keys.append(*key);
  }
  for (const VirtualList::Key& key : std::as_const(keys)) {
    QWidget* row = _list->widgetFor(key);
    const QList<Bubble*> bubbles = row ? row->findChildren<Bubble*>() : QList<Bubble*>();
    if (bubbles.isEmpty()) {
      // Not on screen (built as it is when shown), or not a bubble: refreshed when it differs.
      _refreshKeys({key});
      continue;
    }
    for (Bubble* bubble : bubbles)
      bubble->setPeerRead(chat->peerRead);
    const int index = _list->indexOf(key);
    const int p = int(list.size()) - index;
    if (index >= 0 && p >= 0 && p < list.size())
      _prints.insert(key, _fingerprint(list, message_list::itemAt(list, p, me, _s.highlight, _s.unreadAnchor)));
  }
  return true;
}

void ChatView::_rebuild() {
  if (_closing) return;
  const Chat* chat = _app.chatById(_chatId);
  if (chat) _peerRead = chat->peerRead;
  _syncHeader();
  // A chat that left the list: an empty page.
  for (QWidget* w : std::initializer_list<QWidget*>{_listText, _topBlur, _bottomBlur, _header, _composerText})
    setShown(w, chat != nullptr);
  if (_banner) setShown(_banner, chat != nullptr);
  if (_composer) composer()->rebuild();
  _syncList();
  // Picks may change with the list (a picked message gone) or from the keys.
  _syncPickRows();
  _syncOverlays();
  _layout();
  if (!_measureQueued) {
    _measureQueued = true;
    QTimer::singleShot(0, this, [this] {
      _measureQueued = false;
      _measureComposer();
    });
  }
}

void ChatView::_measureComposer() {
  if (!_s.composerKey) return;
  const double h = _s.composerKey->sizeHint().height();
  if (_s.composerKey->isVisible()) lastComposerHeight = h;
  if (std::abs(h - _s.composerHeight) <= kComposerTolerance) return;
  _s.composerHeight = h;
  _rebuild();
}

void ChatView::_layout() {
  const int w = width();
  const int h = height();
  const int top = 0;  // the window's top inset: none on this desktop
  _wall->setGeometry(rect());
  _listText->setGeometry(rect());
  if (_placeholder) _placeholder->setGeometry(rect());
  const int topBlur = top + (_embedded ? kTopBlurEmbedded : kTopBlurPage);
  _topBlur->setGeometry(0, 0, w, topBlur);
  const int bottomBlur = int(std::ceil(_s.composerHeight)) + kBottomBlurExtra;
  _bottomBlur->setGeometry(0, h - bottomBlur, w, bottomBlur);
  _header->setGeometry(0, top, w, kHeaderHeight);
  if (_banner) {
    _banner->setGeometry(0, top + (_embedded ? kBannerTopEmbedded : kBannerTopPage), w,
                         GroupCallBanner::kHeight);
    _banner->setVisible(_banner->isVisible() && _s.callBanner);
  }
  const int composerH = int(std::ceil(_s.composerHeight));
  _composerText->setGeometry(0, h - composerH, w, composerH);
  // While messages are picked, the selection bar stands where the composer is.
  const bool shown = _app.chatById(_chatId) != nullptr;
  const bool picking = shown && !_s.picked.isEmpty();
  setShown(_composerText, shown && !picking);
  if (picking) pickBar();
  if (_pickBar) {
    const int barH = _pickBar->sizeHint().height();
    _pickBar->setGeometry(0, h - barH, w, barH);
    _pickBar->setVisible(picking);
  }
  const QSize chip = _sticky->sizeHint();
  const int chipTop =
      top + (_embedded ? kChipTopEmbedded : kChipTopPage) + (_s.callBanner ? kBannerShift : 0);
  _sticky->setGeometry((w - chip.width()) / 2, chipTop, chip.width(), chip.height());
  const QSize jump = _jump->sizeHint();
  const int jumpY = h - composerH - kJumpAbove - jump.height();
  _jump->setGeometry(w - kJumpRight - jump.width(), jumpY, jump.width(), jump.height());
  const QSize badge = _badge->sizeHint();
  const int badgeW = std::max(22, badge.width());
  _badge->setGeometry(_jump->x() + (jump.width() - badgeW) / 2, jumpY - 9, badgeW, badge.height());
  // Back to front.
  _wall->lower();
  _listText->raise();
  if (_placeholder) _placeholder->raise();
  _topBlur->raise();
  _bottomBlur->raise();
  _header->raise();
  if (_banner) _banner->raise();
  _composerText->raise();
  if (_pickBar) _pickBar->raise();
  _sticky->raise();
  _jump->raise();
  _badge->raise();
}

void ChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The children are shown and sized by now: the composer knows its height,
  // and the first frame is laid out at it rather than moved a frame later.
  _measureComposer();
}

void ChatView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _syncHeader();
  _layout();
}

bool ChatView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _jump && event->type() == QEvent::MouseButtonRelease && _s.away) {
    jumpToBottom();
    return true;
  }
  if (_composer && watched == composer()->field()) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      _s.focus.focused = event->type() == QEvent::FocusIn;
      _rebuild();
    } else if (event->type() == QEvent::KeyPress && _s.focus.onKey) {
      if (_s.focus.onKey(static_cast<QKeyEvent*>(event))) return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QCoro::Task<> ChatView::_load() {
  const StillShown still(this);
  AppState& app = _app;
  const qint64 chatId = _chatId;
  const Chat* chat = app.chatById(chatId);
  const qint64 unread = chat ? chat->unread : 0;
  std::optional<QString> error;
  std::optional<qint64> anchor;
  const auto alive = app.guard();
  try {
    co_await app.loadHistory(chatId);
    // The account, or the whole state, may be gone meanwhile.
    if (!alive.current()) co_return;
    const qint64 me = app.me() ? app.me()->id : 0;
    anchor = message_list::unreadAnchorOf(app.messages.value(chatId), unread, me);
    detached(bestEffort(QStringLiteral("read mark"), app.markRead(chatId)));
  } catch (const ApiException& e) {
    error = i18n::trError(e.error());
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (!still) co_return;
  _s.unreadAnchor = anchor;
  _s.loadError = error;
  _s.loading = false;
  _rebuild();
}

void ChatView::_onScroll(double offset) {
  if (offset > _list->maxOffset() - message_list::kOlderPx) detached(_loadOlder());
  const bool away = offset > message_list::kAwayPx;
  if (away != _s.away) {
    _s.away = away;
    const QList<Message> list = _app.messages.value(_chatId);
    if (away && !list.isEmpty())
      _s.awayFrom = list.last().id;
    else
      _s.awayFrom.reset();
    _rebuild();
  }
  _queueSticky();
}

QCoro::Task<> ChatView::_loadOlder() {
  if (_s.loadingOlder) co_return;
  const auto done = _app.historyDone.constFind(_chatId);
  if (done == _app.historyDone.constEnd() || *done) co_return;
  const StillShown still(this);
  AppState& app = _app;
  _s.loadingOlder = true;
  try {
    co_await app.loadHistory(_chatId, true);
  } catch (...) {
    // The next scroll past the threshold tries again.
  }
  if (!still) co_return;
  _s.loadingOlder = false;
}

QCoro::Task<> ChatView::_devScroll() {
  const StillShown still(this);
  const QHash<QString, QString> env = co_await host::devEnvironment();
  if (!still) co_return;
  bool ok = false;
  const double value = env.value(QStringLiteral("LK_DEV_SCROLL")).toDouble(&ok);
  if (!ok || std::isnan(value)) co_return;
  for (int i = 0; i < kDevScrollSteps; ++i) {
    if (!_s.loading && _list->count() > 0) break;
    co_await clock::sleep(kDevScrollStep);
    if (!still) co_return;
  }
  co_await clock::sleep(kDevScrollSettle);
  if (!still || _list->count() == 0) co_return;
  _list->setOffset(std::clamp(value, 0.0, _list->maxOffset()));
}

void ChatView::jumpToBottom() {
  if (!_list) return;
  _scrollFrom = _list->offset();
  _scrollTo = 0;
  _scrollCurve = motion::easeOut;
  _scrollAnim->setDuration(motionTime(this, 200));
  if (_scrollAnim->duration().count() == 0) {
    _list->setOffset(0);
    return;
  }
  _scrollAnim->forward(0);
}

}  // namespace lk
