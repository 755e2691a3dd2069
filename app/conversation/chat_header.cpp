/*
 * Builds the bar at the top of a chat and runs its actions. Data goes one way:
 * ChatView::_syncHeader reads AppState into a Model, ChatHeader::setModel compares it with the one
 * on show, and a difference deletes the whole row of widgets and builds a new one. Clicks go back
 * through the Actions callbacks, which make() binds to the view by a guarded pointer. The view's
 * coroutines then open the profile page, the search or a menu, and test their StillShown guard
 * after a wait before they go on with the view. Narrow pushed pages get a row of their own shape;
 * embedded and wide headers share the other.
 */
#include "conversation/chat_header.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/calls.h"
#include "calls/group_call_banner.h"
#include "conversation/chat.h"
#include "conversation/chat_search.h"
#include "conversation/message_menu.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "music/mini_player.h"
#include "shared/header.h"
#include "shared/routes.h"

namespace lk {

namespace chat_header {

namespace {

constexpr int kButtonWidth = 40;
constexpr int kGroupCallWidth = 42;
constexpr int kTitleMinWidth = 172;
constexpr int kAvatarCompact = 44;
constexpr int kAvatarStandard = 36;
constexpr double kDotSize = 3.5;

}  // namespace

// Decides whether the header is built again, so a new field that the row shows must be compared
// here too, or its changes stay invisible.
bool Model::operator==(const Model& o) const {
  // Peers count as equal when their ids match, with -1 for no peer. What the row shows of a peer,
  // such as the online state, reaches the comparison through subtitle, title and avatar fields.
  const auto peerKey = [](const std::optional<User>& u) { return u ? u->id : -1; };
  return title == o.title && subtitle == o.subtitle && secret == o.secret && muted == o.muted &&
         saved == o.saved && group == o.group && avatarName == o.avatarName && avatarId == o.avatarId &&
         avatarFile == o.avatarFile && peerKey(peer) == peerKey(o.peer) && canCall == o.canCall &&
         privateCall == o.privateCall && compact == o.compact && embedded == o.embedded;
}

// Prefers the entry in app.users and falls back to the copy inside the chat. The result is a copy,
// so callers may keep it while AppState changes.
std::optional<User> peerOf(const AppState& app, const Chat& chat) {
  if (!chat.peer) return std::nullopt;
  const auto known = app.users.constFind(chat.peer->id);
  return known != app.users.constEnd() ? *known : *chat.peer;
}

// The first match wins: typing, then saved, group, online and last seen. Typing sets both flags,
// online only the first, and the other states none.
Subtitle subtitleOf(const AppState& app, const Chat& chat) {
  const QStringList typing = app.typingNames(chat.id);
  const bool group = chat.type == QLatin1String("group");
  const QString typingWord = i18n::tr(QStringLiteral("typing…"));
  // Outside a group the name is left out, so one typing peer gives just "typing…". In a group Ann
  // alone gives "Ann typing…", and Ann with Bob gives "Ann, Bob are typing…".
  if (!typing.isEmpty() && !group) return {typingWord, true, true};
  if (typing.size() == 1) return {typing.first() + QLatin1Char(' ') + typingWord, true, true};
  if (typing.size() > 1)
    return {typing.join(QStringLiteral(", ")) + QLatin1Char(' ') + i18n::tr(QStringLiteral("are typing…")),
            true, true};
  // An empty subtitle makes the header leave the second line out altogether.
  if (chat.isSaved()) return {};
  if (group) return {i18n::membersCount(int(chat.memberCount)), false, false};
  const std::optional<User> peer = peerOf(app, chat);
  if (peer && peer->online) return {i18n::tr(QStringLiteral("online")), true, false};
  // Without a peer the last-seen time is passed as 0.
  return {i18n::lastSeen(peer ? peer->lastSeen : 0), false, false};
}

// Offers the group call button only in groups, and not while the call banner is up. In a broadcast
// group it also takes admin rights.
bool canCall(const Chat& chat, bool callBanner) {
  return chat.type == QLatin1String("group") && !callBanner && (!chat.broadcast || chat.canAdmin());
}

Model modelOf(const AppState& app, const Chat& chat, bool callBanner, bool compact, bool embedded) {
  Model m;
  m.saved = chat.isSaved();
  m.title = m.saved ? i18n::tr(QStringLiteral("Saved Messages")) : chat.title;
  m.subtitle = subtitleOf(app, chat);
  m.secret = chat.secret;
  m.muted = chat.muted;
  m.group = chat.type == QLatin1String("group");
  m.peer = peerOf(app, chat);
  // A chat without a title takes the peer's display name, or the login when that is empty too.
  // This has to come before avatarName copies the title.
  if (m.title.isEmpty() && m.peer)
    m.title = m.peer->displayName.isEmpty() ? m.peer->login : m.peer->displayName;
  m.avatarName = m.title;
  // The peer's id wins; without a peer the number is derived from the chat, so chat 5 gives 5 * 7
  // + 3 = 38.
  m.avatarId = m.peer ? m.peer->id : chat.id * 7 + 3;
  // The peer's own picture goes first; a peer without one falls back to the chat's picture.
  m.avatarFile = m.peer && m.peer->avatarFile ? m.peer->avatarFile : chat.avatarFile;
  m.canCall = canCall(chat, callBanner);
  m.privateCall = chat.type == QLatin1String("private") && m.peer.has_value();
  m.compact = compact;
  m.embedded = embedded;
  return m;
}

ChatHeader* make(ChatView& view) {
  // The callbacks hold a QPointer, which turns null when the view is destroyed, so a late click
  // does nothing instead of reaching a dead view.
  QPointer<ChatView> self(&view);
  ChatHeader::Actions a;
  a.back = [self] {
    if (!self) return;
    if (Navigator* nav = Navigator::of(self)) nav->pop();
  };
  a.info = [self] {
    if (self) detached(self->openInfo());
  };
  a.groupCall = [self] {
    if (self) detached(group_call_page::startGroupCallSheet(self, self->app(), self->chatId()));
  };
  a.call = [self](bool video) {
    if (!self) return;
    // Chat and peer are looked up at the click, not when the header is made, so the call starts
    // with the current user data. A chat that has gone, or one without a peer, starts nothing.
    const Chat* chat = self->app().chatById(self->chatId());
    if (!chat) return;
    if (std::optional<User> peer = peerOf(self->app(), *chat))
      detached(self->app().calls().start(*peer, video));
  };
  a.search = [self] {
    if (self) detached(self->searchInChat());
  };
  a.moreMenu = [self](QPoint at) {
    if (self) self->moreMenu(at);
  };
  return new ChatHeader(view.app(), std::move(a));
}

}  // namespace chat_header

void ChatView::_syncHeader() {
  const Chat* chat = _app.chatById(_chatId);
  if (!chat || !_headerView) return;
  // The window's width decides, not the view's, so an embedded pane in a wide window keeps the
  // full set of buttons however narrow the pane is.
  const bool compact = window()->width() < chat_header::kCompactWidth;
  const chat_header::Model model = chat_header::modelOf(_app, *chat, _s.callBanner, compact, _embedded);
  _headerView->setModel(model);
  // Last-seen text ages without any change in AppState, so the timer calls this method again; the
  // new subtitle then makes the models differ and the row is rebuilt. Groups and chats without a
  // peer pass null.
  refreshLastSeen(_seenTick, this, model.peer && !model.group ? &*model.peer : nullptr,
                  [this] { _syncHeader(); });
}

QCoro::Task<> ChatView::openInfo() {
  const StillShown still(this);
  Navigator* nav = Navigator::of(this);
  if (!nav) co_return;
  // The route's builder captures the app and the chat id rather than this, so making the page does
  // not depend on the view.
  AppState* app = &_app;
  const qint64 chatId = _chatId;
  Route route = widgets::macRoute([app, chatId] { return routes::chatInfo(*app, chatId); });
  QCoro::Task<QVariant> pushed = nav->push(std::move(route));
  const QVariant result = co_await std::move(pushed);
  // The guard is tested first: after the wait the view may be gone, and nothing of it may be
  // touched then. Any result other than "search" ends here.
  if (!still || result.toString() != QLatin1String("search")) co_return;
  co_await searchInChat();
}

QCoro::Task<> ChatView::searchInChat() {
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  co_await chat_search::searchInChat(this, _app, *chat);
}

void ChatView::moreMenu(QPoint globalPos) {
  // The lambda captures nothing on purpose. The closure dies when moreMenu returns, while the
  // coroutine is still waiting for a choice; parameters are copied into the coroutine's frame and
  // live on, captures would not.
  auto run = [](ChatView* self, QPoint at) -> QCoro::Task<> {
    const StillShown still(self);
    const Chat* chat = self->_app.chatById(self->_chatId);
    if (!chat) co_return;
    // Copied before the wait, so the code after the menu closes needs neither the chat pointer nor
    // a new lookup. AppState may have changed its chats by then.
    const std::optional<User> peer = chat_header::peerOf(self->_app, *chat);
    const bool group = chat->type == QLatin1String("group");
    QList<MenuRow*> rows;
    if (chat->type == QLatin1String("private") && peer)
      rows.append(widgets::menuRow(self, QStringLiteral("video"), QStringLiteral("video"),
                                   i18n::tr(QStringLiteral("Video call"))));
    rows.append(widgets::menuRow(self, QStringLiteral("search"), QStringLiteral("search"),
                                 i18n::tr(QStringLiteral("Search"))));
    rows.append(widgets::menuRow(self, QStringLiteral("info"), QStringLiteral("info"),
                                 i18n::tr(group ? QStringLiteral("Group info") : QStringLiteral("Profile"))));
    const PopupMenu::Options options{message_menu::kMinWidth, message_menu::kMaxWidth, message_menu::kOpen,
                                     message_menu::kClose};
    const std::optional<QVariant> choice = co_await menu::popup(self, at, rows, options);
    // No choice means the menu closed without a pick.
    if (!choice || !still) co_return;
    const QString value = choice->toString();
    if (value == QLatin1String("video") && peer) {
      co_await self->_app.calls().start(*peer, true);
    } else if (value == QLatin1String("search")) {
      co_await self->searchInChat();
    } else if (value == QLatin1String("info")) {
      co_await self->openInfo();
    }
  };
  detached(run(this, globalPos));
}

namespace {

using namespace chat_header;

// A whole area that runs an action when clicked.
class TapArea : public QWidget {
 public:
  TapArea(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release and only inside the area, so pressing, dragging off and letting go cancels
    // the click.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

Glass* capsule(QWidget* child, QMargins padding, QWidget* parent, std::optional<int> width = std::nullopt) {
  CapsuleOptions o;
  o.padding = padding;
  o.width = width;
  return Glass::capsule(child, kPill, o, parent);
}

}  // namespace

OneLine::OneLine(QString text, int px, int weight, QColor color, double lineHeight, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _color(std::move(color)) {
  QFont f = font();
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  setFont(f);
  // Rounded up to whole pixels: 13 px at 1.2 is 15.6 and becomes 16, 17 px at 1.15 is 19.55 and
  // becomes 20.
  _lineH = int(std::ceil(px * lineHeight));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize OneLine::sizeHint() const {
  // The spare pixel keeps text from being shortened at its own preferred width: an advance of 80.3
  // gives 81 + 1 = 82.
  return {int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text))) + 1, _lineH};
}

void OneLine::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  // The width hint depends on the text, so the layout has to measure again; a repaint alone would
  // keep the old width.
  updateGeometry();
  update();
}

void OneLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(_color);
  p.setFont(font());
  // The text is shortened to the current width at paint time, so _text stays whole and comes back
  // in full when the line grows.
  _line.draw(p, rect(), int(_align | Qt::AlignVCenter), _line.elided(_text, font(), width()));
}

void OneLine::setAlignment(Qt::Alignment alignment) {
  _align = alignment;
  update();
}

IconTap::IconTap(const QString& icon, double size, int width, const QString& tooltip,
                 std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  _icon = new LkIcon(icon, size, std::nullopt, this);
  box->addWidget(_icon, 0, Qt::AlignCenter);
  setFixedSize(width, kPill);
  setToolTip(tooltip);
  setCursor(Qt::PointingHandCursor);
}

void IconTap::setTint(std::optional<QColor> tint) {
  _icon->setTint(std::move(tint));
}

void IconTap::tap() {
  // Mouse clicks come through here as well. Qt already withholds them from a disabled widget, so
  // the isEnabled test matters for direct calls.
  if (isEnabled() && _onTap) _onTap();
}

void IconTap::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tap();
}

ChatHeader::ChatHeader(AppState& app, Actions actions, QWidget* parent)
    : QWidget(parent), _app(app), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("chatHeader"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void ChatHeader::setModel(const Model& model) {
  // _built lets the very first model through even when it equals a default Model. Later equal
  // models return early, which keeps the widgets and any running animation alive.
  if (_built && model == _model) return;
  _model = model;
  _built = true;
  _build();
}

void ChatHeader::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The colours come from the theme: a new palette builds the row again.
  if (e->type() == QEvent::PaletteChange && _built) _build();
}

// Finds a widget by the object name given in _build. It is null before the first model, and the
// pointer is good only until the next build.
QWidget* ChatHeader::control(const QString& name) const {
  return _row ? _row->findChild<QWidget*>(name) : nullptr;
}

void ChatHeader::_build() {
  // Deleting the row also takes it out of the layout, so rows do not pile up. All pointers to its
  // children end here.
  delete _row;
  _row = new QWidget(this);
  layout()->addWidget(_row);
  const Model& m = _model;
  const ChatColors& c = ChatTheme::chat(this);
  const QColor ink = palette().color(QPalette::WindowText);
  const QColor iconInk = c.accent;
  // Only a narrow pushed page gets the centred title. A narrow embedded header uses the standard
  // row below, with fewer buttons.
  const bool compactPage = m.compact && !m.embedded;
  auto* row = new QHBoxLayout(_row);
  row->setSpacing(0);
  if (compactPage)
    row->setContentsMargins(12, 8, 12, 0);
  else
    row->setContentsMargins(m.embedded ? 12 : 10, m.embedded ? 10 : 8, 16, 0);
  row->setAlignment(Qt::AlignTop);

  auto button = [&](const QString& name, const QString& icon, double size, int width, const QString& tip,
                    std::function<void()> action, QWidget* parent) {
    auto* b = new IconTap(icon, size, width, tip, std::move(action), parent);
    b->setObjectName(name);
    b->setTint(iconInk);
    return b;
  };
  auto avatar = [&](int size, QWidget* parent) {
    auto* a =
        new Avatar(app_media::of(_app), m.avatarName, m.avatarId, m.avatarFile, size, false, m.saved, parent);
    a->setObjectName(QStringLiteral("headerAvatar"));
    return a;
  };
  // The subtitle row: dots while someone types, then the text.
  auto subtitleRow = [&](QWidget* parent, const QColor& quiet, Qt::Alignment align) -> QWidget* {
    if (m.subtitle.text.isEmpty()) return nullptr;
    auto* box = new QWidget(parent);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->setAlignment(align);
    const QColor color = m.subtitle.live ? c.accent : quiet;
    if (m.subtitle.typing) {
      auto* dots = new TypingDots(c.accent, kDotSize, box);
      dots->setObjectName(QStringLiteral("typingDots"));
      h->addWidget(dots, 0, Qt::AlignVCenter);
      h->addSpacing(5);
    }
    auto* text = new OneLine(m.subtitle.text, 13, QFont::Normal, color, 1.2, box);
    text->setObjectName(QStringLiteral("subtitle"));
    if (align & Qt::AlignHCenter) {
      // Maximum stops the text from growing past its hint, so the dots and the text stay together
      // in the centre. In the left-aligned case the text takes all the remaining width instead.
      text->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      h->addWidget(text);
    } else {
      h->addWidget(text, 1);
    }
    return box;
  };
  auto back = [&] {
    auto* b = button(QStringLiteral("back"), QStringLiteral("back"), 20, kPill,
                     i18n::tr(QStringLiteral("Back")), _actions.back, nullptr);
    return capsule(b, QMargins(), _row, kPill);
  };
  const QString groupTip = i18n::tr(QStringLiteral("Group call"));

  if (compactPage) {
    row->addWidget(back());
    // The title block, centred in the middle.
    auto* block = new TapArea(_actions.info, nullptr);
    block->setObjectName(QStringLiteral("titleBlock"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignCenter);
    auto* line = new QWidget(block);
    auto* lh = new QHBoxLayout(line);
    lh->setContentsMargins(0, 0, 0, 0);
    lh->setSpacing(0);
    lh->setAlignment(Qt::AlignCenter);
    if (m.secret) {
      auto* lock = new LkIcon(QStringLiteral("lock"), 14, QColor::fromRgba(kLockGreen), line);
      lock->setObjectName(QStringLiteral("lockMark"));
      lh->addWidget(lock);
      lh->addSpacing(4);
    }
    auto* title = new OneLine(m.title, 17, 600, ink, 1.15, line);
    title->setObjectName(QStringLiteral("title"));
    title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    lh->addWidget(title);
    if (m.muted) {
      lh->addSpacing(5);
      auto* mute = new LkIcon(QStringLiteral("mute"), 15, c.subtle, line);
      mute->setObjectName(QStringLiteral("mutedMark"));
      lh->addWidget(mute);
    }
    column->addWidget(line);
    if (QWidget* sub = subtitleRow(block, QColor::fromRgba(kCompactMuted), Qt::AlignCenter))
      column->addWidget(sub);
    auto* pill = capsule(block, QMargins(18, 0, 18, 0), _row);
    pill->setMinimumWidth(kTitleMinWidth);
    // Equal stretches on both sides centre the pill in the space left between the back button and
    // the items on the right, not in the window.
    row->addStretch(1);
    row->addWidget(pill, 0);
    row->addStretch(1);
    row->addSpacing(6);
    row->addWidget(new NowPlayingDisc(_app, kPill, 8, _row));
    if (m.canCall) {
      auto* gc = button(QStringLiteral("groupCall"), QStringLiteral("calls"), 21, kGroupCallWidth, groupTip,
                        _actions.groupCall, nullptr);
      row->addWidget(capsule(gc, QMargins(), _row, kGroupCallWidth));
      row->addSpacing(8);
    }
    // This shape has no search or menu button. The avatar and the title both open the profile,
    // whose "search" result leads openInfo to the in-chat search.
    auto* face = new TapArea(_actions.info, _row);
    face->setObjectName(QStringLiteral("avatarTap"));
    auto* fh = new QHBoxLayout(face);
    fh->setContentsMargins(0, 0, 0, 0);
    fh->addWidget(avatar(kAvatarCompact, face));
    row->addWidget(face);
    return;
  }

  if (!m.embedded) {
    row->addWidget(back());
    row->addSpacing(8);
  }
  auto* block = new TapArea(_actions.info, nullptr);
  block->setObjectName(QStringLiteral("titleBlock"));
  auto* bh = new QHBoxLayout(block);
  bh->setContentsMargins(0, 0, 0, 0);
  bh->setSpacing(0);
  bh->addWidget(avatar(kAvatarStandard, block), 0, Qt::AlignVCenter);
  bh->addSpacing(10);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->setAlignment(Qt::AlignVCenter);
  auto* title = new OneLine(m.title, 15, 600, ink, 1.2, block);
  title->setObjectName(QStringLiteral("title"));
  column->addWidget(title);
  if (QWidget* sub = subtitleRow(block, c.subtle, Qt::AlignLeft)) column->addWidget(sub);
  bh->addLayout(column, 1);
  row->addWidget(capsule(block, QMargins(4, 0, 16, 0), _row), 0);
  row->addStretch(1);
  row->addSpacing(8);
  row->addWidget(new NowPlayingDisc(_app, kPill, 8, _row));

  // Group and private calls exclude each other, as they need different chat types. A wide private
  // chat shows call, video, search and more, 4 * 40 = 160 px before padding; a compact one shows
  // call and more, 80 px.
  auto* tools = new QWidget;
  auto* th = new QHBoxLayout(tools);
  th->setContentsMargins(0, 0, 0, 0);
  th->setSpacing(0);
  if (m.canCall)
    th->addWidget(button(QStringLiteral("groupCall"), QStringLiteral("calls"), 21, kButtonWidth, groupTip,
                         _actions.groupCall, tools));
  if (m.privateCall) {
    // The lambdas below hold their own copy of the callback, so they do not refer to the header
    // itself.
    auto call = _actions.call;
    th->addWidget(button(
        QStringLiteral("call"), QStringLiteral("calls"), 21, kButtonWidth, i18n::tr(QStringLiteral("Call")),
        [call] {
          if (call) call(false);
        },
        tools));
    if (!m.compact)
      th->addWidget(button(
          QStringLiteral("video"), QStringLiteral("video"), 22, kButtonWidth,
          i18n::tr(QStringLiteral("Video call")),
          [call] {
            if (call) call(true);
          },
          tools));
  }
  const QString moreTip = i18n::tr(QStringLiteral("More"));
  if (!m.compact) {
    th->addWidget(button(QStringLiteral("search"), QStringLiteral("search"), 21, kButtonWidth,
                         i18n::tr(QStringLiteral("Search")), _actions.search, tools));
    // In the wide row this button opens the profile directly, since search and video already have
    // buttons of their own.
    th->addWidget(button(QStringLiteral("more"), QStringLiteral("more"), 21, kButtonWidth, moreTip,
                         _actions.info, tools));
  } else {
    auto menu = _actions.moreMenu;
    // The menu opens under the button.
    auto* more = button(
        QStringLiteral("more"), QStringLiteral("more"), 21, kButtonWidth, moreTip,
        [menu, tools] {
          // The button is looked up by name because it does not exist yet when this lambda is
          // made. Its bottom left corner, in global coordinates, is where the menu goes.
          QWidget* b = tools->findChild<QWidget*>(QStringLiteral("more"));
          if (menu && b) menu(b->mapToGlobal(QPoint(0, b->height())));
        },
        tools);
    th->addWidget(more);
  }
  row->addWidget(capsule(tools, QMargins(4, 0, 4, 0), _row));
}

}  // namespace lk
