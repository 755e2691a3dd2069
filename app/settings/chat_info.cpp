/*
 * Builds the details page of one chat, and the picker that adds people to a group. The page is
 * thrown away and built anew from the app's state when a relevant change is announced; a separate
 * load fetches the member list and the block state, stores them and builds once more. User actions
 * run as detached coroutines that copy what they need, wait for an answer, send a request, and
 * check that the page is still there before they use it again. The shared media list and the
 * scroll position are carried from one build to the next. The picker keeps its choices apart from
 * its rows, sends them in one request and closes its sheet, after which the page refreshes.
 */
#include "settings/chat_info.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

#include "accounts/join.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "base/platform.h"
#include "calls/calls.h"
#include "communities/qr.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/dialogs.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/tap_area.h"
#include "kit/theme.h"
#include "kit/toggle.h"
#include "kit/wallpaper_picker.h"
#include "kit/widgets.h"
#include "settings/info_text.h"
#include "settings/near_view.h"
#include "settings/profile.h"
#include "settings/settings_pages.h"
#include "settings/settings_profile.h"
#include "shared/header.h"
#include "shared/image_upload.h"
#include "shared/person_row.h"
#include "shared/settings_rows.h"

namespace lk {

using namespace chat_info;
using namespace info_text;

namespace {

// The path of a chat's server calls.
QString chatPath(qint64 chatId) {
  // Chat 42 gives "/chats/42". Callers add "/members", or "/members/" and a user id, so there must
  // be no slash at the end.
  return QStringLiteral("/chats/") + QString::number(chatId);
}

// Throws when nobody is signed in, so callers ask for it inside their try block and a missing
// session takes the same path as a failed request. The returned pointer shares ownership: a
// coroutine that holds it keeps the Api alive while it waits, even if the app lets go of its own.
std::shared_ptr<Api> needApi(AppState& app) {
  if (!app.api) throw ApiException(0, QStringLiteral("signed out"));
  return app.api;
}

// A row whose switch alone reacts.
QWidget* switchRow(const QString& title, bool on, std::function<void(bool)> flipped, const QString& name) {
  // The state goes in through the constructor, before the connection is made, so building a row
  // does not report a flip. The switch is also the context of the connection, which therefore ends
  // with it.
  auto* toggle = new ToggleSwitch(on);
  toggle->setObjectName(name);
  QObject::connect(toggle, &ToggleSwitch::toggled, toggle, std::move(flipped));
  return new Row2(title, Row2Options{.trailing = toggle});
}

// A member's row, painted in one piece beside its avatar: name over address,
// the role at the end.
class MemberRow : public QWidget {
 public:
  static constexpr int kSide = 14;
  static constexpr int kGap = 12;

  // The role "member" is stored as empty text, so plain members show no role. The tap handler is
  // dropped unless the member is removable; the hand cursor, tappable() and the mouse handler then
  // all depend on whether _onTap is set.
  MemberRow(AppState& app, const Member& member, bool removable, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent),
        _name(member.user.displayName),
        _address(member.user.address),
        _role(member.role != QLatin1String("member") ? i18n::tr(member.role) : QString()),
        _onTap(removable ? std::move(onTap) : std::function<void()>()) {
    setObjectName(QStringLiteral("member%1").arg(member.user.id));
    setFixedHeight(kMemberRow);
    // The app's own record of the user wins over the copy that came with the member list, as in
    // _peer(). The list's copy serves for users the app does not know.
    const auto known = app.users.constFind(member.user.id);
    const bool online = known != app.users.constEnd() ? known->online : member.user.online;
    auto* avatar = new Avatar(app_media::of(app), member.user.displayName, member.user.id,
                              member.user.avatarFile, kMemberAvatar, online, false, this);
    // Mouse events go past the avatar to the row, so a tap on the face counts like one on the
    // name.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    avatar->move(kSide, (kMemberRow - avatar->height()) / 2);
    if (_onTap) setCursor(Qt::PointingHandCursor);
  }
  bool tappable() const { return bool(_onTap); }

 protected:
  // Drops the measured sizes when the font changes; the next paint measures again through texts().
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::FontChange) _texts.reset();
  }
  // Draws the role first, because it takes its width from the right end and the name and address
  // get what is left. With a row 60 high, a name of 18 and an address of 16, the top of the text
  // is (60 - 18 - 17 + 1) / 2 = 13, the 17 being the address and the one pixel between the lines.
  void paintEvent(QPaintEvent*) override {
    const Texts& t = texts();
    QPainter p(this);
    const int left = kSide + kMemberAvatar + kGap;
    int right = width() - kSide;
    if (!_role.isEmpty()) {
      p.setFont(t.roleFont);
      p.setPen(ChatTheme::chat(this).accent);
      p.drawText(QRect(right - t.roleWidth, 0, t.roleWidth, height()), kFlags, _role);
      // In a row 360 wide, right starts at 346. A role 50 wide is drawn from 296 to 346, and the
      // name then has to end at 346 - 50 - 12 = 284.
      right -= t.roleWidth + kGap;
    }
    // Centred, the odd pixel above as a box layout gives it.
    int y = (height() - t.nameHeight - (t.addressHeight ? t.addressHeight + 1 : 0) + 1) / 2;
    // A very narrow row can leave less than nothing between the avatar and the role, so the width
    // stops at zero.
    const int w = std::max(0, right - left);
    p.setFont(t.nameFont);
    p.setPen(ink(this));
    p.drawText(QRect(left, y, w, t.nameHeight), kFlags, _name);
    // Without an address the name is already centred alone, since the sum for y left out both the
    // second line and its gap.
    if (!t.addressHeight) return;
    y += t.nameHeight + 1;
    p.setFont(t.addressFont);
    p.setPen(settings_rows::secondaryText(this));
    p.drawText(QRect(left, y, w, t.addressHeight), kFlags, _address);
  }
  // Acts on release and only inside the row, so a press that is dragged off the row before letting
  // go does nothing.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  // Used both to measure and to draw. If the two differed, the boxes from texts() would no longer
  // fit the painted text.
  static constexpr int kFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  // The fonts and the boxes the texts take, as labels would size them; measured
  // once per font.
  struct Texts {
    QFont nameFont;
    QFont addressFont;
    QFont roleFont;
    int nameHeight = 0;
    int addressHeight = 0;
    int roleWidth = 0;
  };
  // Measures on the first call and keeps the result until changeEvent() drops it. Since this first
  // happens while painting, a font inherited from the parents is taken into account. An empty
  // address gets height 0 and an empty role width 0; paintEvent() relies on the zero height to
  // leave out the second line. The returned reference points into _texts and is good until the
  // next reset.
  const Texts& texts() {
    if (_texts) return *_texts;
    auto box = [](const QFont& font, const QString& text) {
      return QFontMetrics(font).boundingRect(QRect(0, 0, 2000, 2000), kFlags, text).size();
    };
    Texts t;
    t.nameFont = sized(font(), 15, QFont::DemiBold);
    t.addressFont = sized(font(), 13);
    t.roleFont = sized(font(), 13, QFont::Medium);
    t.nameHeight = box(t.nameFont, _name).height();
    t.addressHeight = _address.isEmpty() ? 0 : box(t.addressFont, _address).height();
    t.roleWidth = _role.isEmpty() ? 0 : box(t.roleFont, _role).width();
    return _texts.emplace(t);
  }

  QString _name;
  QString _address;
  QString _role;
  std::function<void()> _onTap;
  std::optional<Texts> _texts;
};

// The member rows of a long group, made only within a screen of the view and
// let go once they are farther.
class MemberColumn : public QWidget {
 public:
  using Builder = std::function<QWidget*(int index, QWidget* parent)>;
  // The full height is set at once, though few rows exist: 200 members take 200 × kMemberRow. The
  // scroll bar thus has its right length from the start, and rows that come and go do not move
  // anything.
  MemberColumn(int count, Builder build, QWidget* parent)
      : QWidget(parent), _count(count), _build(std::move(build)) {
    setObjectName(QStringLiteral("memberColumn"));
    setFixedHeight(count * kMemberRow);
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    _near.attach();
    realise();
  }
  // No layout manages the rows, so the ones that exist are given their new width by hand. A resize
  // can also change which rows are wanted, hence the second step.
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    for (auto it = _rows.begin(); it != _rows.end(); ++it)
      it.value()->setGeometry(0, it.key() * kMemberRow, width(), kMemberRow);
    realise();
  }

 private:
  // Brings the set of existing rows in line with the area that NearView wants: rows outside it are
  // deleted, missing ones are built, and the others are left alone. It does nothing while the
  // column is hidden or has no width; showEvent() and resizeEvent() call it again later.
  void realise() {
    if (!isVisible() || width() <= 0) return;
    const QRect want = _near.wanted();
    // First 0 and last -1 describe an empty range. If nothing is wanted, the first loop below
    // deletes all rows and the second builds none.
    int first = 0;
    int last = -1;
    if (!want.isEmpty()) {
      // With rows 60 high and a wanted area from 150 to 449, the range is 150 / 60 = 2 to 449 / 60
      // = 7. The limits keep an area that reaches past either end of the list from asking for rows
      // that do not exist; with five members, last would be 4.
      first = std::max(0, want.top() / kMemberRow);
      last = std::min(_count - 1, want.bottom() / kMemberRow);
    }
    for (auto it = _rows.begin(); it != _rows.end();) {
      if (it.key() >= first && it.key() <= last) {
        ++it;
        continue;
      }
      delete it.value();
      it = _rows.erase(it);
    }
    for (int i = first; i <= last; ++i) {
      if (_rows.contains(i)) continue;
      QWidget* row = _build(i, this);
      row->setGeometry(0, i * kMemberRow, width(), kMemberRow);
      // A child added to a parent that is already visible stays hidden until it is shown
      // explicitly.
      row->show();
      _rows.insert(i, row);
    }
  }

  int _count;
  Builder _build;
  // Existing rows by their index in the list. The index also gives the position: row i starts at i
  // × kMemberRow.
  QHash<int, QWidget*> _rows;
  // Calls realise() when the area near the view changes. It is declared after _rows and so
  // destroyed before it, which means its callback does not outlive the hash it works on.
  NearView _near{this, [this] { realise(); }};
};

// A dark round button or pill over the photo.
class OverButton : public QPushButton {
 public:
  // Takes one of two shapes. With an icon it is a fixed 36 × 36 circle; without one it is a pill
  // 32 high and at least as wide as its text plus 28, that is 14 on each side. The text is not
  // drawn when there is an icon.
  OverButton(const QString& icon, const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    if (!icon.isEmpty()) {
      setIcon(QIcon(icons::tinted(icon, 20, Qt::white, devicePixelRatioF())));
      setIconSize(QSize(20, 20));
      setFixedSize(36, 36);
    } else {
      setFont(sized(font(), 15, QFont::DemiBold));
      setFixedHeight(32);
      setMinimumWidth(fontMetrics().horizontalAdvance(text) + 28);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half the height as the radius turns the 36 × 36 button into a circle and gives the pill
    // fully round ends of 16.
    const double r = height() / 2.0;
    path.addRoundedRect(QRectF(rect()), r, r);
    p.fillPath(path, QColor(0, 0, 0, isDown() ? 150 : 110));
    if (!icon().isNull()) {
      // The inset of 8 leaves 36 - 16 = 20 pixels, the size the icon was tinted at, so it is not
      // scaled.
      icon().paint(&p, rect().adjusted(8, 8, -8, -8));
      return;
    }
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

// The first entry, 0, is a real choice and not a missing one. Secret chats also get the one-minute
// step, placed second so that the list stays in rising order: six entries for a secret chat and
// five for any other.
QList<std::pair<qint64, QString>> chat_info::ttlOptions(bool secret) {
  using namespace settings_pages;
  QList<std::pair<qint64, QString>> out{{0, ttlName(0)}};
  if (secret) out.append({kTtlMinute, ttlName(kTtlMinute)});
  for (qint64 s : {kTtlHour, kTtlDay, kTtlWeek, kTtlMonth})
    out.append({s, ttlName(s)});
  return out;
}

// --- InfoAction -----------------------------------------------------------------

InfoAction::InfoAction(QString icon, QString label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _label(std::move(label)), _onTap(std::move(onTap)) {
  setFixedHeight(kActionHeight);
  setMinimumWidth(40);
  setCursor(Qt::PointingHandCursor);
  // Expanding lets the buttons of a row share its width, whether there are three of them or five.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void InfoAction::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kActionRadius, kActionRadius);
  p.fillPath(path, ChatTheme::chat(this).surface);
  const QColor accent = ChatTheme::chat(this).accent;
  icons::paint(p, QRectF(0, 10, width(), kActionIcon), settings_rows::iconAsset(_icon), kActionIcon, accent);
  // One line, smaller until it fits.
  QFont f = sized(font(), 12, QFont::Medium);
  // Leaves 4 pixels on each side, matching the rectangle the label is drawn in. A button 78 wide
  // has room for 70, and the font loses one pixel at a time until the label fits. It stops at 8
  // even if the label is still wider, so that the text stays legible and the loop ends.
  const int room = width() - 8;
  while (f.pixelSize() > 8 && QFontMetrics(f).horizontalAdvance(_label) > room)
    f.setPixelSize(f.pixelSize() - 1);
  p.setFont(f);
  p.setPen(accent);
  p.drawText(QRect(4, 10 + kActionIcon + 6, room, 18), Qt::AlignHCenter | Qt::TextSingleLine, _label);
}

// Takes a left-button release inside the button; one that ends outside cancels the tap. An empty
// handler is allowed and does nothing.
void InfoAction::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// --- ChatInfoScreen --------------------------------------------------------------

ChatInfoScreen::ChatInfoScreen(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId) {
  setObjectName(QStringLiteral("chatInfoScreen"));
  setAutoFillBackground(false);
  _outer = new QVBoxLayout(this);
  _outer->setContentsMargins(0, 0, 0, 0);
  _outer->setSpacing(0);
  // The first build uses what the app already knows about the chat. Members and block state are
  // missing until the _load() at the end of the constructor answers and builds again.
  _rebuild();
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64 chatId) {
    // Other kinds of change leave the page alone, which matters because a build replaces nearly
    // all its widgets. Users is in the set because names, photos and online marks come from the
    // app's user records.
    if (!(what & (Change::Chats | Change::ChatRow | Change::Users | Change::Prefs))) return;
    _rebuild();
    // A new chat list, or a change of this chat, may come of a member added or
    // removed elsewhere; a message in any chat does not.
    const bool listOrOurs = chatId == 0 || chatId == _chatId;
    // Looked up afresh, since the chat may have gone with this very change. A reload is asked for
    // groups only, as they are the chats that show a member list, and it comes on top of the build
    // above because its answer arrives later.
    const Chat* chat = _app.chatById(_chatId);
    if ((what & Change::Chats) && !(what & Change::History) && listOrOurs && chat &&
        chat->type == QLatin1String("group"))
      detached(_load());
  });
  widgets::closeOnEscape(this, [this] { _close(); });
  detached(_load());
}

void ChatInfoScreen::_close() {
  // Only this page, and only while it is the top one.
  Navigator* nav = Navigator::of(this);
  // The navigator may hold this screen itself or a route's page around it, so the top is compared
  // with whichever applies. Without the test, Escape pressed while another page lies above would
  // close that page instead.
  const PageRoute* route = PageRoute::of(this);
  if (nav && nav->top() == (route ? route->page() : this)) nav->pop();
}

void ChatInfoScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ChatTheme::chat(this).background);
}

void ChatInfoScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Made before it joined the window: take the window's theme.
  _rebuild();
}

void ChatInfoScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _placeOverBar();
}

bool ChatInfoScreen::eventFilter(QObject* watched, QEvent* event) {
  // The bar over the photo follows the list's width once its layout has run.
  if (_area && watched == _area->viewport() && event->type() == QEvent::Resize) _placeOverBar();
  return QWidget::eventFilter(watched, event);
}

void ChatInfoScreen::_placeOverBar() {
  // Pages without a large photo have no such bar. _rebuild(), resizeEvent() and the event filter
  // all call this without testing for it.
  if (!_overBar) return;
  // Over the photo only, beside the scroll bar.
  const int w = _area ? _area->viewport()->width() : width();
  _overBar->setGeometry(0, kTitleInset, w, widgets::kBackBar);
}

// Prefers the app's record of the user to the copy inside the chat, and gives nothing when the
// chat is gone or has no peer. The result is a copy, so coroutines can keep it while they wait,
// whatever happens to the app's tables.
std::optional<User> ChatInfoScreen::_peer() const {
  const Chat* chat = _app.chatById(_chatId);
  if (!chat || !chat->peer) return std::nullopt;
  const auto it = _app.users.constFind(chat->peer->id);
  return it != _app.users.constEnd() ? *it : *chat->peer;
}

SharedMedia* ChatInfoScreen::sharedMedia() const {
  return _media;
}

void ChatInfoScreen::search() {
  // The search itself does not happen here: the page closes and hands the word "search" to pop()
  // as its result.
  if (Navigator* nav = Navigator::of(this)) nav->pop(QStringLiteral("search"));
}

// Uses the screen to show the message, so coroutines test that it is still there before they call
// this.
void ChatInfoScreen::_fail(const std::exception_ptr& error) {
  widgets::toast(this, errorText(error));
}

// Fetches the chat's details and, if it has a peer, the list of blocked users, then stores both
// and rebuilds. Until the end the work is done on local values, so a failure of either request
// leaves _members and _blocked as they were, and the two are replaced together.
QCoro::Task<> ChatInfoScreen::_load() {
  const QPointer<ChatInfoScreen> self(this);
  const qint64 chatId = _chatId;
  // Only the last of loads that overlap is shown.
  const quint64 round = ++_loads;
  try {
    std::shared_ptr<Api> api = needApi(_app);
    QCoro::Task<QJsonValue> asking = api->get(chatPath(chatId));
    const QJsonValue details = co_await std::move(asking);
    const QList<Member> members = models::listOf<Member>(details.toObject().value(QStringLiteral("members")));
    std::optional<qint64> peerId;
    if (const QJsonValue chat = details.toObject().value(QStringLiteral("chat")); chat.isObject()) {
      const Chat c = Chat::fromJson(chat.toObject());
      if (c.peer) peerId = c.peer->id;
    }
    // Stays empty when the chat has no peer, which is different from false: _rebuild() shows the
    // block and report rows only when a value is present.
    std::optional<bool> blocked;
    if (peerId) {
      QCoro::Task<QJsonValue> listing = api->get(QStringLiteral("/blocks"));
      const QJsonValue users = co_await std::move(listing);
      const QList<User> list = models::listOf<User>(users);
      blocked = std::any_of(list.begin(), list.end(), [&](const User& u) { return u.id == *peerId; });
    }
    // The screen is tested first because _loads is one of its members. If two loads overlap they
    // hold rounds 1 and 2; when the first answers, _loads is already 2 and its older answer is
    // dropped.
    if (!self || round != _loads) co_return;
    _members = members;
    _blocked = blocked;
    _rebuild();
  } catch (...) {
    // Loading fails quietly: the screen keeps what it had.
  }
}

QScrollArea* ChatInfoScreen::scrollArea() const {
  return _area;
}

// Replaces the whole page. The old widgets are let go first, then the new ones are made from top
// to bottom: bar or photo, actions, details, block and report, settings, members, shared media.
// Handlers made here hold ids or copies, as the pointers into the app's state may not last until a
// tap.
void ChatInfoScreen::_rebuild() {
  const Chat* found = _app.chatById(_chatId);
  // Keep the shared media and the scroll position across rebuilds.
  if (_media) _media->setParent(nullptr);
  // Read now, while the old area is still in place, and set again as the last step of the build.
  const int scrolled = _area ? _area->verticalScrollBar()->value() : 0;
  if (_scroll) {
    _outer->removeWidget(_scroll);
    _scroll->hide();
    // Deleted later and not at once, because a rebuild can start from a signal of a widget inside
    // this page, and that widget must survive until its handler has returned. It is hidden and
    // taken out of the layout so that it does not show beside the new page meanwhile.
    _scroll->deleteLater();
    _scroll = nullptr;
  }
  // This bar is a child of the screen and not of the page, which keeps it in place while the list
  // scrolls. It therefore does not go away with the page and has to be removed separately.
  if (_overBar) {
    _overBar->deleteLater();
    _overBar = nullptr;
  }
  _body = nullptr;
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("infoPage"));
  auto* pageColumn = new QVBoxLayout(page);
  pageColumn->setContentsMargins(0, 0, 0, 0);
  pageColumn->setSpacing(0);
  _outer->addWidget(page, 1);
  _scroll = page;
  // The app does not know the chat, for example after it was left. An empty column is put up so
  // that _area points to a live scroll area and not to the one being deleted.
  if (!found) {
    widgets::scrollColumn(page, pageColumn, 1, kMaxWidth, 0, 0).column->addStretch(1);
    _area = page->findChild<QScrollArea*>();
    return;
  }
  const Chat chat = *found;
  const std::optional<User> peer = _peer();
  const bool saved = chat.isSaved();
  const bool group = chat.type == QLatin1String("group");
  // Decides between the two layouts: a large photo with the buttons over it, or a plain bar and a
  // round avatar. It takes a private chat whose peer has a photo; file 0 counts as no photo, just
  // like a missing one.
  _photoHeader = !group && !saved && peer && peer->avatarFile && *peer->avatarFile != 0;

  if (!_photoHeader) {
    // The plain bar: back and the title.
    auto* bar = new QWidget(page);
    bar->setObjectName(QStringLiteral("infoBar"));
    bar->setFixedHeight(widgets::kBackBar + kTitleInset);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, kTitleInset, 8, 0);
    auto* back = new QPushButton(bar);
    back->setObjectName(QStringLiteral("infoBack"));
    back->setFlat(true);
    back->setFixedSize(widgets::kBackButton, widgets::kBackButton);
    back->setIcon(
        QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, ink(this), devicePixelRatioF())));
    back->setIconSize(QSize(widgets::kBackIcon, widgets::kBackIcon));
    connect(back, &QPushButton::clicked, this, [this] { _close(); });
    barRow->addWidget(back);
    auto* title = plainLabel(group ? t("Group info") : t("Profile"), bar, 17, QFont::DemiBold);
    title->setObjectName(QStringLiteral("infoBarTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(css(ink(this)));
    barRow->addWidget(title, 1);
    // An empty space as wide as the back button on the other side, so that the title is centred on
    // the bar and not on what the button leaves over.
    barRow->addSpacing(widgets::kBackButton);
    bar->setAttribute(Qt::WA_StyledBackground);
    // The selector names the bar itself, so the colour is not handed down to the button and the
    // title inside it.
    bar->setStyleSheet(QStringLiteral("#infoBar { background: %1; }")
                           .arg(ChatTheme::chat(this).background.name(QColor::HexArgb)));
    pageColumn->addWidget(widgets::cornerBar(bar));
  }
  const widgets::ScrollColumn list = widgets::scrollColumn(page, pageColumn, 1, kMaxWidth, 0, 0);
  _area = page->findChild<QScrollArea*>();
  // On the page's own colour: the area fills its list with the window's.
  _area->widget()->setAutoFillBackground(false);
  _area->viewport()->installEventFilter(this);
  _column = list.column;
  _body = new QWidget(list.holder);
  _body->setObjectName(QStringLiteral("infoBody"));
  _column->addWidget(_body);
  auto* col = new QVBoxLayout(_body);
  col->setContentsMargins(0, 0, 0, kEndGap);
  col->setSpacing(12);

  if (_photoHeader) {
    const QString status = peer->online ? t("online") : i18n::lastSeen(peer->lastSeen);
    auto* hero = new ProfileHero(_app, *peer, status, peer->online,
                                 peer->customPhoto ? t("photo set by you") : QString(), _body);
    col->addWidget(hero);
    auto* keys = new QWidget;
    auto* ob = new QHBoxLayout(keys);
    ob->setContentsMargins(12, 4, 12, 4);
    auto* back = new OverButton(QStringLiteral("back"), QString(), keys);
    back->setObjectName(QStringLiteral("infoBack"));
    connect(back, &QPushButton::clicked, this, [this] { _close(); });
    ob->addWidget(back);
    ob->addStretch(1);
    auto* edit = new OverButton(QString(), t("Edit"), keys);
    edit->setObjectName(QStringLiteral("infoEdit"));
    connect(edit, &QPushButton::clicked, this, [this] { detached(_changePeerPhoto()); });
    ob->addWidget(edit);
    // Clear of the window's own buttons while the page starts at its left edge.
    _overBar = new WindowCorner(keys, this);
    _overBar->setObjectName(QStringLiteral("infoOverBar"));
    _placeOverBar();
    _overBar->show();
    // The bar and the page are siblings, and the page was added just now. Raising the bar keeps it
    // above the photo and able to take clicks.
    _overBar->raise();
  } else {
    col->addWidget(_plainHeader(chat, peer));
  }
  if (!saved) col->addWidget(_actions(chat, peer));
  if (peer && peer->admin) {
    auto* admin = new QWidget(_body);
    auto* al = new QHBoxLayout(admin);
    al->setContentsMargins(0, 0, 0, 0);
    al->addStretch(1);
    al->addWidget(new LkIcon(QStringLiteral("badge"), 16, QColor::fromRgba(kGold), admin));
    auto* text = plainLabel(t("Server administrator"), admin, 14, QFont::DemiBold);
    text->setObjectName(QStringLiteral("serverAdmin"));
    const ChatColors& c = ChatTheme::chat(this);
    // The gold is adjusted against both colours, as the text has to be readable on the page's
    // background and on its surfaces.
    text->setStyleSheet(css(theme::readableOn(QColor::fromRgba(kGold), {c.background, c.surface})));
    al->addWidget(text);
    al->addStretch(1);
    col->addWidget(admin);
  }
  if (peer) col->addWidget(_details(chat, *peer));
  // _blocked has no value before the first successful load, so these rows appear with the second
  // build and not with a guessed label.
  if (peer && _blocked) {
    QList<QWidget*> rows;
    const bool blocked = *_blocked;
    auto* block =
        new Row2(blocked ? t("Unblock") : t("Block user"),
                 Row2Options{.onTap = [this] { detached(_toggleBlock()); },
                             .color = blocked ? ChatTheme::chat(this).accent : widgets::dangerColor(this)});
    block->setObjectName(QStringLiteral("blockRow"));
    rows << block;
    auto* report = new Row2(t("Report"), Row2Options{.onTap = [this] { detached(_report()); },
                                                     .color = widgets::dangerColor(this)});
    report->setObjectName(QStringLiteral("reportRow"));
    rows << report;
    col->addWidget(new Group(rows));
  }
  if (!saved) col->addWidget(_settings(chat));
  if (group) {
    col->addWidget(_memberList(chat));
    auto* leave = new Row2(t("Leave group"), Row2Options{.onTap = [this] { detached(_leave()); },
                                                         .color = widgets::dangerColor(this)});
    leave->setObjectName(QStringLiteral("leaveRow"));
    col->addWidget(new Group({leave}));
  }
  col->addSpacing(4);
  // Made once and then moved from page to page, so what it has loaded is kept. The detaching at
  // the top of this method is what saves it from being deleted with the old page.
  if (!_media) _media = new SharedMedia(_app, _chatId);
  col->addWidget(_media);
  // Changing a widget's parent hides it, so it must be shown again after each move.
  _media->show();
  // Shown and laid out now rather than on the next round of the loop: the
  // list has its length when it takes back its place.
  page->show();
  // A scroll bar limits the value to its present range, so this must come after the page has been
  // laid out. If the new list is shorter, say a maximum of 600 for an old position of 900, the
  // view ends at 600.
  _area->verticalScrollBar()->setValue(scrolled);
}

QWidget* ChatInfoScreen::_plainHeader(const Chat& chat, const std::optional<User>& peer) {
  auto* head = new QWidget(_body);
  head->setObjectName(QStringLiteral("infoHeader"));
  auto* col = new QVBoxLayout(head);
  col->setContentsMargins(16, 12, 16, 4);
  col->setSpacing(6);
  const bool saved = chat.isSaved();
  const bool group = chat.type == QLatin1String("group");
  // Takes the place of the user id when there is no peer. Chat 5 gives 5 × 7 + 3 = 38, and the
  // same chat gives the same number on each build.
  const qint64 seed = peer ? peer->id : chat.id * 7 + 3;
  MediaSource* source = app_media::of(_app);
  QWidget* avatar = nullptr;
  // Three cases: a group the user administers gets an avatar that can be changed, Saved Messages
  // and chats without a peer get a plain one, and a person gets one that opens the photo sheet.
  if (group && chat.canAdmin()) {
    auto* face = new Avatar(source, chat.title, seed, chat.avatarFile, kAvatar);
    avatar = new EditableAvatar(face, [this] { detached(_changeGroupAvatar()); });
  } else if (saved || !peer) {
    const std::optional<qint64> file = peer && peer->avatarFile ? peer->avatarFile : chat.avatarFile;
    avatar = new Avatar(source, saved ? t("Saved Messages") : chat.title, seed, file, kAvatar, false, saved);
  } else {
    // No file is passed because a person with a photo gets the large header instead, so this
    // branch draws the avatar from name and seed.
    auto* face = new Avatar(source, peer->displayName, seed, std::nullopt, kAvatar);
    avatar = new EditableAvatar(face, [this] { detached(_changePeerPhoto()); });
  }
  avatar->setObjectName(QStringLiteral("infoAvatar"));
  col->addWidget(avatar, 0, Qt::AlignHCenter);

  const bool renames = group && chat.canAdmin();
  // For a group's administrator the whole title row is the tap target. The title and the pencil
  // let mouse events through, so a tap on either reaches the row.
  QWidget* titleRow = renames ? new TapArea([this] { detached(_rename()); }, head) : new QWidget(head);
  titleRow->setObjectName(QStringLiteral("infoTitleRow"));
  auto* tr = new QHBoxLayout(titleRow);
  tr->setContentsMargins(0, 0, 0, 0);
  tr->setSpacing(6);
  tr->addStretch(1);
  auto* title = plainLabel(saved ? t("Saved Messages") : chat.title, titleRow, kTitleSize, QFont::Bold);
  title->setObjectName(QStringLiteral("infoTitle"));
  title->setStyleSheet(css(ink(this)));
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignCenter);
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  tr->addWidget(title, 0);
  if (renames) {
    auto* pencil = new LkIcon(QStringLiteral("edit"), 18, ChatTheme::chat(this).accent, titleRow);
    pencil->setObjectName(QStringLiteral("renamePencil"));
    pencil->setAttribute(Qt::WA_TransparentForMouseEvents);
    tr->addWidget(pencil);
    titleRow->setCursor(Qt::PointingHandCursor);
  }
  // With the equal stretch at the start of the row, this centres the title and the pencil as one
  // block.
  tr->addStretch(1);
  col->addWidget(titleRow);

  QString status;
  bool online = false;
  if (group) {
    status = i18n::membersCount(int(chat.memberCount));
  } else {
    online = peer && peer->online;
    status = online ? t("online") : i18n::lastSeen(peer ? peer->lastSeen : 0);
  }
  auto* line = plainLabel(status, head, kStatusSize);
  line->setObjectName(QStringLiteral("infoStatus"));
  line->setAlignment(Qt::AlignCenter);
  line->setStyleSheet(css(online ? ChatTheme::chat(this).accent : settings_rows::secondaryText(this)));
  col->addWidget(line);
  return head;
}

// Call and video appear for private chats with a known peer; the other three buttons are there in
// any chat this is called for. The call handlers capture the app and a copy of the user, so they
// do not depend on the page's own data.
QWidget* ChatInfoScreen::_actions(const Chat& chat, const std::optional<User>& peer) {
  auto* row = new QWidget(_body);
  row->setObjectName(QStringLiteral("infoActions"));
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(16, 0, 16, 0);
  l->setSpacing(8);
  AppState* app = &_app;
  const bool person = chat.type == QLatin1String("private") && peer;
  if (person) {
    const User user = *peer;
    l->addWidget(new InfoAction(QStringLiteral("calls"), t("Call"),
                                [app, user] { detached(app->calls().start(user, false)); }));
    l->addWidget(new InfoAction(QStringLiteral("video"), t("Video"),
                                [app, user] { detached(app->calls().start(user, true)); }));
  }
  const qint64 chatId = chat.id;
  l->addWidget(new InfoAction(chat.muted ? QStringLiteral("mute") : QStringLiteral("bell"),
                              chat.muted ? t("Unmute") : t("Mute"), [this, chatId] {
                                // The chat is looked up at the moment of the tap, so the flag that
                                // gets reversed is the present one and not the one from when the
                                // button was made. A chat that has gone meanwhile is ignored.
                                const Chat* now = _app.chatById(chatId);
                                if (!now) return;
                                AppState::ChatFlags flags;
                                flags.muted = !now->muted;
                                detached(_app.setChatFlags(*now, flags));
                              }));
  l->addWidget(new InfoAction(QStringLiteral("search"), t("Search"), [this] { search(); }));
  l->addWidget(new InfoAction(QStringLiteral("brush"), t("Wallpaper"), [this] { _wallpaper(); }));
  // The names count positions, so they depend on the chat: mute is action2 beside the two call
  // buttons of a private chat, but action0 in a group.
  for (int i = 0; i < l->count(); ++i)
    l->itemAt(i)->widget()->setObjectName(QStringLiteral("action%1").arg(i));
  return row;
}

void ChatInfoScreen::_wallpaper() {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  AppState* app = &_app;
  const qint64 chatId = _chatId;
  // The route's builder captures the app and the chat id and not this screen, so the wallpaper
  // page can be made and can save its setting without it.
  detached(nav->push(widgets::macRoute([app, chatId] {
    return new WallpaperPicker(app->preferences(), chatId,
                               [app](QString key, QVariant value) { return app->setPref(key, value); });
  })));
}

QWidget* ChatInfoScreen::_details(const Chat& chat, const User& peer) {
  QList<QWidget*> rows;
  const QPointer<ChatInfoScreen> self(this);
  const QString address = peer.address;
  auto* addressField = new InfoField(
      t("address"), address, nullptr,
      [self, address] {
        // Copying needs no page. The message afterwards does, hence the guarded pointer.
        QGuiApplication::clipboard()->setText(address);
        if (self) widgets::toast(self, t("Copied"));
      },
      true);
  addressField->setObjectName(QStringLiteral("addressField"));
  rows << addressField;
  AppState* app = &_app;
  const User user = peer;
  // Shared by the small button and the row around it, so both open the same page.
  auto openQr = [self, app, user] {
    if (self) detached(qr::showQrPage(self, *app, user));
  };
  auto* qrButton = new QPushButton;
  qrButton->setObjectName(QStringLiteral("qrButton"));
  qrButton->setFlat(true);
  qrButton->setToolTip(t("QR code"));
  qrButton->setIcon(
      QIcon(icons::tinted(QStringLiteral("qr_code"), 21, ChatTheme::chat(this).accent, devicePixelRatioF())));
  qrButton->setIconSize(QSize(21, 21));
  qrButton->setFixedSize(32, 32);
  qrButton->setCursor(Qt::PointingHandCursor);
  connect(qrButton, &QPushButton::clicked, this, openQr);
  auto* login = new InfoField(t("username"), QStringLiteral("@") + peer.login, qrButton, openQr, true);
  login->setObjectName(QStringLiteral("usernameField"));
  rows << login;
  if (!peer.server.isEmpty()) rows << new Row2(t("Server"), Row2Options{.value = peer.server});
  if (!peer.bio.isEmpty()) {
    auto* about = new InfoField(t("about"), peer.bio);
    about->setObjectName(QStringLiteral("aboutField"));
    rows << about;
  }
  if (!peer.birthday.isEmpty())
    rows << new Row2(t("Date of birth"), Row2Options{.value = settings::formatBirthday(peer.birthday)});
  // The id row appears only if the user has turned on the chatIds setting, which is off by
  // default.
  if (_app.pref<bool>(QStringLiteral("chatIds"), false)) {
    auto* id = new Row2(t("Chat ID"), Row2Options{.value = QString::number(chat.id)});
    id->setObjectName(QStringLiteral("chatIdRow"));
    rows << id;
  }
  return new Group(rows);
}

QWidget* ChatInfoScreen::_settings(const Chat& chat) {
  QList<QWidget*> rows;
  const qint64 chatId = chat.id;
  // Makes the handler for one switch. The argument says which flag to write, and the handler does
  // the rest: it finds the chat again, fills in that one flag and sends it. Turning Notifications
  // off, for instance, calls apply(flags, false), which sets muted to true.
  auto set = [this, chatId](auto apply) {
    return [this, chatId, apply](bool on) {
      const Chat* now = _app.chatById(chatId);
      if (!now) return;
      AppState::ChatFlags flags;
      apply(flags, on);
      detached(_app.setChatFlags(*now, flags));
    };
  };
  rows << switchRow(t("Notifications"), !chat.muted,
                    set([](AppState::ChatFlags& f, bool on) { f.muted = !on; }),
                    QStringLiteral("notifySwitch"));
  // The sound setting has no effect to offer while the chat is muted, so its row is left out and
  // comes back with a build after the chat is unmuted.
  if (!chat.muted)
    rows << switchRow(t("Notification sound"), !chat.silent,
                      set([](AppState::ChatFlags& f, bool on) { f.silent = !on; }),
                      QStringLiteral("soundSwitch"));
  rows << switchRow(t("Pin"), chat.pinned, set([](AppState::ChatFlags& f, bool on) { f.pinned = on; }),
                    QStringLiteral("pinSwitch"));
  rows << switchRow(t("Archive"), chat.archived,
                    set([](AppState::ChatFlags& f, bool on) { f.archived = on; }),
                    QStringLiteral("archiveSwitch"));
  auto* wall = new Row2(t("Wallpaper"), Row2Options{.onTap = [this] { _wallpaper(); }, .chevron = true});
  wall->setObjectName(QStringLiteral("wallpaperRow"));
  rows << wall;
  const bool group = chat.type == QLatin1String("group");
  // In a group the timer is for administrators; in a private chat either side gets the row.
  if (!group || chat.canAdmin()) {
    const bool secret = chat.secret;
    auto* ttl = new Row2(secret ? t("Self-destruct timer") : t("Auto-delete messages"),
                         Row2Options{.value = settings_pages::ttlName(chat.secTtl),
                                     .onTap = [this] { detached(_pickTtl()); },
                                     .chevron = true});
    ttl->setObjectName(QStringLiteral("ttlRow"));
    rows << ttl;
  }
  // A secret chat shows the key row only when a key for it is held here, because _showKey() asks
  // for that key's fingerprint.
  if (chat.secret && _app.secrets().has(chat.id)) {
    auto* key = new Row2(t("Encryption key"),
                         Row2Options{.onTap = [this] { detached(_showKey()); }, .chevron = true});
    key->setObjectName(QStringLiteral("keyRow"));
    rows << key;
  }
  return new Group(rows);
}

QWidget* ChatInfoScreen::_memberList(const Chat& chat) {
  QList<QWidget*> rows;
  if (chat.canAdmin()) {
    auto* icon = new LkIcon(QStringLiteral("group_add"), 22, ChatTheme::chat(this).accent);
    auto* add = new Row2(t("Add members"), Row2Options{.leading = icon,
                                                       .onTap = [this] { detached(_addMembers()); },
                                                       .color = ChatTheme::chat(this).accent});
    add->setObjectName(QStringLiteral("addMembersRow"));
    rows << add;
  }
  const std::optional<User> me = _app.me();
  const qint64 myId = me ? me->id : 0;
  const bool mayRemove = chat.canAdmin();
  // The builder below runs later too, as rows scroll into view. Its own copy of the list keeps the
  // indexes matched to the column's row count even after _load() has replaced _members.
  const QList<Member> members = _members;
  AppState* app = &_app;
  auto* column = new MemberColumn(
      int(members.size()),
      [this, app, members, myId, mayRemove](int i, QWidget* parent) -> QWidget* {
        const Member& m = members[i];
        // Rows can be tapped for removal by administrators, but not on the user's own row or the
        // owner's. Leaving the group has its own row further down.
        const bool removable = mayRemove && m.user.id != myId && m.role != QLatin1String("owner");
        return new MemberRow(
            *app, m, removable, [this, m] { detached(_removeMember(m)); }, parent);
      },
      nullptr);
  // The list is empty until the first load has answered. The column then has no parent that would
  // delete it, so it is deleted here.
  if (!members.isEmpty())
    rows << column;
  else
    delete column;
  // Counts the loaded list, for example "Members · 12", while the line under the group's name uses
  // the count stored with the chat. The two can differ until a load has finished.
  const QString title = t("Members") + QStringLiteral(" · ") + QString::number(members.size());
  return new Group(title, std::nullopt, rows);
}

// The texts are taken by value, so the coroutine owns them while the dialog is open.
QCoro::Task<bool> ChatInfoScreen::_confirm(QString title, QString text, QString action) {
  QList<DialogAction> actions{DialogAction{t("Cancel")}, DialogAction{action, true, true}};
  QCoro::Task<std::optional<int>> showing =
      dialogs::show(this, std::move(title), std::move(text), std::move(actions));
  const std::optional<int> chosen = co_await std::move(showing);
  // Cancel is action 0 and the confirming button is action 1. A dialog closed without a choice
  // gives an empty value, which does not equal 1, so it counts as no.
  co_return chosen == 1;
}

QCoro::Task<> ChatInfoScreen::_leave() {
  const StillShown still(this);
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  // The pointer leads into the app's chat list, which may change while the dialog is open. The
  // copy stays good across the waits.
  const Chat copy = *chat;
  // Temporaries stay out of co_await expressions: g++ 12 destroys some twice.
  QCoro::Task<bool> asking = _confirm(t("Leave group"), copy.title, t("Leave"));
  const bool yes = co_await std::move(asking);
  if (!yes || !still) co_return;
  try {
    QCoro::Task<> leaving = _app.leaveChat(copy);
    co_await std::move(leaving);
    if (still)
      if (Navigator* nav = Navigator::of(this)) nav->popToRoot();
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
}

// Asks first, then deletes the membership on the server. The member comes by value because the row
// it was tapped on, and the list behind it, may be replaced while the dialog is open.
QCoro::Task<> ChatInfoScreen::_removeMember(Member member) {
  const StillShown still(this);
  QCoro::Task<bool> asking = _confirm(t("Remove from group"), member.user.displayName, t("Remove"));
  const bool yes = co_await std::move(asking);
  if (!yes || !still) co_return;
  bool removed = false;
  try {
    std::shared_ptr<Api> api = needApi(_app);
    QCoro::Task<QJsonValue> removing =
        api->del(chatPath(_chatId) + QStringLiteral("/members/") + QString::number(member.user.id));
    co_await std::move(removing);
    removed = true;
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
  if (!still) co_return;
  // A failed removal still reloads the list, since it may have failed because the list shown was
  // out of date.
  QCoro::Task<> after = removed ? _afterMembersChanged() : _load();
  co_await std::move(after);
}

QCoro::Task<> ChatInfoScreen::_afterMembersChanged() {
  const StillShown still(this);
  bool reloaded = false;
  try {
    // The count under the title comes with the chat list.
    QCoro::Task<> reloading = _app.refreshChats();
    co_await std::move(reloading);
    reloaded = true;
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
  // After a successful refresh the handler set up in the constructor calls _load() when it hears
  // of the new chat list. The direct load covers a refresh that failed, so the member list is
  // brought up to date even then.
  if (still && !reloaded) {
    QCoro::Task<> loading = _load();
    co_await std::move(loading);
  }
}

QCoro::Task<> ChatInfoScreen::_toggleBlock() {
  const StillShown still(this);
  const std::optional<User> peer = _peer();
  // Without a loaded block state it is unknown which of the two requests is right, so nothing is
  // sent.
  if (!peer || !_blocked) co_return;
  try {
    std::shared_ptr<Api> api = needApi(_app);
    // Unblocking deletes "/blocks/" plus the user's id; blocking posts the id in a body, for
    // example {"user_id": 7}. _blocked is not flipped here but read again from the server below.
    if (*_blocked) {
      QCoro::Task<QJsonValue> unblocking = api->del(QStringLiteral("/blocks/") + QString::number(peer->id));
      co_await std::move(unblocking);
    } else {
      OrderedJson body = OrderedJson::object();
      body.insert(QStringLiteral("user_id"), peer->id);
      QCoro::Task<QJsonValue> blocking = api->post(QStringLiteral("/blocks"), body);
      co_await std::move(blocking);
    }
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
  // Either way the row shows the server's state.
  if (still) {
    QCoro::Task<> loading = _load();
    co_await std::move(loading);
  }
}

QCoro::Task<> ChatInfoScreen::_report() {
  const StillShown still(this);
  const std::optional<User> peer = _peer();
  if (!peer) co_return;
  QCoro::Task<> reporting = join::reportUser(this, _app, *peer);
  co_await std::move(reporting);
  // Loads again whatever came of the report, so the block row is built from a fresh answer.
  if (still) {
    QCoro::Task<> loading = _load();
    co_await std::move(loading);
  }
}

QCoro::Task<> ChatInfoScreen::_rename() {
  const StillShown still(this);
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  const Chat copy = *chat;
  dialogs::TextFieldOptions field{.label = t("Group name"), .initial = copy.title, .maxLength = kMaxTitle};
  QCoro::Task<std::optional<QString>> asking = dialogs::askText(this, t("Rename group"), std::move(field));
  const std::optional<QString> answer = co_await std::move(asking);
  if (!answer || !still) co_return;
  const QString title = answer->trimmed();
  // Spaces at the ends do not count: " Team " for a group called "Team" sends nothing, and neither
  // does an empty name.
  if (title.isEmpty() || title == copy.title) co_return;
  try {
    QCoro::Task<> renaming = _app.renameChat(copy, title);
    co_await std::move(renaming);
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
}

QCoro::Task<> ChatInfoScreen::_pickTtl() {
  const StillShown still(this);
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  // Both values are copied out before the first wait, after which the chat pointer is no longer
  // used.
  const bool secret = chat->secret;
  const qint64 current = chat->secTtl;
  const QString title = secret ? t("Self-destruct timer") : t("Auto-delete messages");
  QCoro::Task<std::optional<qint64>> picking =
      widgets::pickOption<qint64>(this, current, ttlOptions(secret), title);
  const std::optional<qint64> chosen = co_await std::move(picking);
  // An empty answer means the list was closed without a choice. Turning the timer off arrives as
  // 0, which is a value and is sent.
  if (!chosen || !still) co_return;
  try {
    std::shared_ptr<Api> api = needApi(_app);
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("sec_ttl"), *chosen);
    QCoro::Task<QJsonValue> patching = api->patch(chatPath(_chatId), body);
    co_await std::move(patching);
    // The answer to the request is not used. The row shows the timer stored with the chat, so the
    // chat list has to be fetched again for the new value to appear.
    QCoro::Task<> reloading = _app.refreshChats();
    co_await std::move(reloading);
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
}

QCoro::Task<> ChatInfoScreen::_showKey() {
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  auto* content = new QWidget;
  content->setFixedWidth(dialogs::contentWidth(this));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* code = new QLabel(content);
  code->setObjectName(QStringLiteral("keyFingerprint"));
  code->setTextFormat(Qt::PlainText);
  // Everything that needs the chat pointer is read while the widgets are made, before the dialog
  // is waited for.
  code->setText(_app.secrets().fingerprint(chat->id));
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  code->setAlignment(Qt::AlignCenter);
  code->setWordWrap(true);
  // A fixed-width font with a little space between the signs makes the code easier to compare
  // between two screens.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(16);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  code->setFont(mono);
  code->setStyleSheet(QStringLiteral("line-height: 160%"));
  col->addWidget(code);
  auto* note = new QLabel(content);
  note->setObjectName(QStringLiteral("keyNote"));
  // The note contains the chat's title. As plain text, a title that looks like markup is shown as
  // it was typed.
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->setText(t("If") + QLatin1Char(' ') + chat->title + QLatin1Char(' ') +
                t("sees the same code on their device, nobody can read this chat but the two of you."));
  col->addWidget(note);
  QList<DialogAction> actions{DialogAction{t("OK")}};
  QCoro::Task<std::optional<int>> showing = dialogs::show(
      this, t("Encryption key"), QString(), std::move(actions), DialogOptions{.content = content});
  co_await std::move(showing);
}

QCoro::Task<> ChatInfoScreen::_addMembers() {
  const StillShown still(this);
  if (_members.isEmpty()) {
    // Not known yet: the picker waits for them, so that it offers none of them.
    if (_waitingForMembers) co_return;
    // A second tap during the wait finds this flag and returns, so one picker opens and not two.
    _waitingForMembers = true;
    QCoro::Task<> loading = _load();
    co_await std::move(loading);
    if (!still) co_return;
    _waitingForMembers = false;
  }
  QSet<qint64> ids;
  for (const Member& m : _members)
    ids.insert(m.user.id);
  auto* picker = new PickUsers(_app, _chatId, ids);
  // Its share of the window, the sheet's handle included.
  picker->setMinimumHeight(int(window()->height() * kPickerHeight) - BottomSheet::kHandleArea);
  BottomSheet::Options options;
  options.maxHeightFactor = kPickerHeight;
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(this, picker, options);
  co_await std::move(showing);
  if (!still) co_return;
  // Runs however the sheet was closed, as its result is not looked at. If nobody was added, this
  // merely refreshes.
  QCoro::Task<> after = _afterMembersChanged();
  co_await std::move(after);
}

QCoro::Task<> ChatInfoScreen::_changeGroupAvatar() {
  const StillShown still(this);
  const Chat* chat = _app.chatById(_chatId);
  if (!chat) co_return;
  const bool hasPhoto = chat->avatarFile && *chat->avatarFile != 0;
  QCoro::Task<std::optional<QString>> asking = settings::_avatarSheet(this, hasPhoto);
  const std::optional<QString> choice = co_await std::move(asking);
  if (!choice || !still) co_return;
  try {
    // Has three meanings: empty when no image was picked and nothing should change, 0 to remove
    // the photo, and any other number for a newly uploaded file.
    std::optional<qint64> file;
    if (*choice == QLatin1String("remove")) {
      file = 0;
    } else {
      QCoro::Task<std::optional<qint64>> uploading = image_upload::pickAndUploadImage(this, _app);
      file = co_await std::move(uploading);
    }
    // Choosing and uploading can take a while, so the chat is looked up again instead of using the
    // pointer from the start. If the page or the chat has gone, the avatar is not set.
    const Chat* now = still ? _app.chatById(_chatId) : nullptr;
    if (file && now) {
      QCoro::Task<> setting = _app.setChatAvatar(*now, *file);
      co_await std::move(setting);
    }
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
}

// Sets or resets the photo this user sees for the contact. The sheet's rows close it with the word
// "pick" or "reset", and the code after the wait acts on that word; a sheet closed without one
// changes nothing.
QCoro::Task<> ChatInfoScreen::_changePeerPhoto() {
  const StillShown still(this);
  const std::optional<User> peer = _peer();
  if (!peer) co_return;
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("peerPhotoSheet"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 16);
  column->setSpacing(0);
  QWidget* pick = widgets::sheetRow(
      body, QStringLiteral("add_photo"), t("Set a photo for this contact"),
      [body] { sheet::close(body, QVariant(QStringLiteral("pick"))); },
      widgets::SheetRowOptions{.subtitle = t("Only you will see it.")});
  pick->setObjectName(QStringLiteral("setContactPhoto"));
  pick->show();
  column->addWidget(pick);
  // Going back to the contact's own photo is offered only when a photo set by the user is in
  // place.
  if (peer->customPhoto) {
    QWidget* reset = widgets::sheetRow(
        body, QStringLiteral("bin"), t("Back to their own photo"),
        [body] { sheet::close(body, QVariant(QStringLiteral("reset"))); },
        widgets::SheetRowOptions{.danger = true});
    reset->setObjectName(QStringLiteral("resetContactPhoto"));
    reset->show();
    column->addWidget(reset);
  }
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(this, body);
  const std::optional<QVariant> chosen = co_await std::move(showing);
  if (!chosen || !still) co_return;
  try {
    std::optional<qint64> file;
    if (chosen->toString() == QLatin1String("reset")) {
      // As with the group's avatar, 0 means no photo of one's own, while an empty value after a
      // cancelled upload leaves things as they are.
      file = 0;
    } else {
      QCoro::Task<std::optional<qint64>> uploading = image_upload::pickAndUploadImage(this, _app);
      file = co_await std::move(uploading);
    }
    if (file && still) {
      QCoro::Task<> setting = _app.setContactPhoto(peer->id, *file);
      co_await std::move(setting);
    }
  } catch (...) {
    if (still) _fail(std::current_exception());
  }
}

// --- PickUsers ------------------------------------------------------------------

namespace {

// The side margin of the person rows, used for the button and the empty text too so that their
// edges line up.
constexpr int kPickPadH = PersonRow::kPadH;

}  // namespace

PickUsers::PickUsers(AppState& app, qint64 chatId, QSet<qint64> members, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId), _members(std::move(members)) {
  setObjectName(QStringLiteral("pickUsers"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 16);
  col->setSpacing(4);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, kPickPadH, 0);
  top->setSpacing(0);
  // The search field keeps its own side margins.
  auto* search = new SearchField(t("Search"), {}, this);
  _field = search->edit();
  _field->setObjectName(QStringLiteral("pickSearch"));
  top->addWidget(search, 1);
  _add = new QPushButton(t("Add members"), this);
  _add->setObjectName(QStringLiteral("pickAdd"));
  // Nothing is chosen at the start. setChosen() turns the button on with the first choice and off
  // again when the last one is taken back.
  _add->setEnabled(false);
  _add->setCursor(Qt::PointingHandCursor);
  _add->setFixedHeight(header::kSearchHeight);
  top->addWidget(_add, 0, Qt::AlignTop);
  col->addLayout(top);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list = new QWidget(scroll);
  _rows = new QVBoxLayout(_list);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  scroll->setWidget(_list);
  // On the sheet itself: the area would fill the list with the window's colour.
  widgets::seeThroughScroll(scroll);
  _list->setAutoFillBackground(false);
  col->addWidget(scroll, 1);
  connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    _query = text.trimmed();
    _refill();
  });
  connect(_add, &QPushButton::clicked, this, [this] { detached(_send()); });
  _refill();
  // The focus is asked for on the next round of the event loop, because inside the constructor the
  // picker is not yet part of its sheet.
  QMetaObject::invokeMethod(_field, qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
}

void PickUsers::_restyle() {
  const QString button =
      join::filledButtonSheet(this, 15) + QStringLiteral(" QPushButton { padding: 0 16px; }");
  // Setting a style sheet makes Qt work out the button's style anew, so it is skipped when the
  // text is the same, as on most repeated shows.
  if (_add->styleSheet() != button) _add->setStyleSheet(button);
  // The label exists only while the search finds nobody. It is coloured through its palette, in
  // step with the theme.
  if (_empty) {
    QPalette pal = _empty->palette();
    pal.setColor(QPalette::WindowText, settings_rows::secondaryText(this));
    _empty->setPalette(pal);
  }
}

void PickUsers::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Made before it joined the window: take the window's theme.
  _restyle();
}

void PickUsers::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) _restyle();
}

// Goes through the directory in its own order, leaves out the group's members, and matches the
// query anywhere in the display name or login, whatever the case. The query "an" finds "Anna" as
// well as the login "ivan"; an empty query finds everybody else.
QList<User> PickUsers::candidates() const {
  QList<User> out;
  const QString q = _query.toLower();
  for (const User& u : _app.directory) {
    if (_members.contains(u.id)) continue;
    if (!q.isEmpty() && !u.displayName.toLower().contains(q) && !u.login.toLower().contains(q)) continue;
    out.append(u);
  }
  return out;
}

void PickUsers::setChosen(qint64 userId, bool on) {
  // Taken out before it may be added again, so an id is in the list at most once however often
  // this is called, and the request does not name anyone twice.
  _chosen.removeAll(userId);
  if (on) _chosen.append(userId);
  _add->setEnabled(!_chosen.isEmpty());
}

// Builds the rows anew for the current query. The ticks come from _chosen and not from the old
// rows, so a person chosen earlier stays chosen while the search hides them, and is ticked when
// they show again.
void PickUsers::_refill() {
  while (QLayoutItem* item = _rows->takeAt(0)) {
    // A layout item taken out belongs to the caller, and deleting it does not delete its widget,
    // so both are disposed of.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The old label is among the widgets just marked for deletion, so the pointer is cleared before
  // _restyle() could use it.
  _empty = nullptr;
  MediaSource* source = app_media::of(_app);
  const QList<User> offered = candidates();
  for (const User& u : offered) {
    const qint64 id = u.id;
    auto* avatar = new Avatar(source, u.displayName, u.id, std::nullopt, PersonRow::kAvatar, false, false);
    auto* row =
        new PersonRow(avatar, u.displayName, {.line = u.address, .checked = _chosen.contains(id)}, _list);
    row->setObjectName(QStringLiteral("pick%1").arg(id));
    // A tap anywhere on the row flips its box.
    connect(row, &PersonRow::tapped, this, [this, row, id] {
      row->setChecked(!row->checked());
      setChosen(id, row->checked());
    });
    _rows->addWidget(row);
  }
  if (offered.isEmpty()) {
    _empty = new QLabel(t("Nobody found"), _list);
    _empty->setObjectName(QStringLiteral("pickEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(kPickPadH, 24, kPickPadH, 0);
    _empty->setFont(sized(font(), 14));
    _rows->addWidget(_empty);
    // A label made after the picker was shown has missed the styling in showEvent(), so it is
    // coloured here.
    _restyle();
  }
  // Takes up the spare height, which keeps a short list at the top instead of spread over the
  // sheet.
  _rows->addStretch(1);
}

QCoro::Task<> PickUsers::_send() {
  const QPointer<PickUsers> self(this);
  // The choice is copied before the wait, so the request holds what was chosen at the moment of
  // the tap. Ids 3 and 8 give the body {"users": [3, 8]}.
  const QList<qint64> ids = _chosen;
  try {
    std::shared_ptr<Api> api = needApi(_app);
    QJsonArray users;
    for (qint64 id : ids)
      users.append(id);
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("users"), users);
    QCoro::Task<QJsonValue> adding = api->post(chatPath(_chatId) + QStringLiteral("/members"), body);
    co_await std::move(adding);
    // Closing the sheet lets _addMembers() go on, and that refreshes the page. After a failure the
    // sheet stays open with the choices kept, so the user can try again.
    if (self) sheet::close(this);
  } catch (...) {
    if (self) widgets::toast(this, errorText(std::current_exception()));
  }
}

}  // namespace lk
