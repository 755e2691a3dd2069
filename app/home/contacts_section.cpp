/*
 * Turns the user directory into a virtual list of swipeable person rows with a search field and a
 * pull to reload. Each directory or user update and each search edit goes through _rebuild, which
 * has listing filter and split the directory and then hands row keys to the list. The list asks
 * back through _buildRow, which turns a key into a widget. Keys, indices and flags meet in _order,
 * _shown and _built, so they are refreshed together. Row actions start coroutines that change the
 * shared AppState, whose updated signal brings the result back to the rows.
 */
#include "home/contacts_section.h"

#include <QDebug>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "accounts/invitations.h"
#include "accounts/join.h"
#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/calls.h"
#include "communities/secret.h"
#include "core/state.h"
#include "home/row_actions.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/motion.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/pull_refresh.h"
#include "kit/still_shown.h"
#include "kit/swipe.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "music/mini_player.h"
#include "shared/header.h"

namespace lk {

using namespace contacts;

namespace contacts {

// Compares string buffer addresses and lengths instead of text, so a check over an unchanged
// directory costs no string comparison. Qt strings share their buffer when copied, so an untouched
// entry keeps its address. Equal text in a new buffer counts as a change and merely costs another
// sort.
void NameOrder::sync(const QList<User>& directory) {
  const size_t n = size_t(directory.size());
  // A size mismatch must clear the flag first: the loop indexes every cached vector up to n and
  // would run past their ends otherwise.
  bool same = ids.size() == n;
  for (size_t i = 0; same && i < n; ++i) {
    const User& u = directory.at(qsizetype(i));
    same = ids[i] == u.id && nameData[i] == u.displayName.constData() &&
           loginData[i] == u.login.constData() && names[i].size() == u.displayName.size() &&
           logins[i].size() == u.login.size();
  }
  if (same) return;
  ids.resize(n);
  names.resize(n);
  logins.resize(n);
  keys.resize(n);
  nameData.resize(n);
  loginData.resize(n);
  byName.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const User& u = directory.at(qsizetype(i));
    ids[i] = u.id;
    names[i] = u.displayName.toLower();
    logins[i] = u.login.toLower();
    keys[i] = rowKey(u.id);
    nameData[i] = u.displayName.constData();
    loginData[i] = u.login.constData();
    byName[i] = int(i);
  }
  // The names are already lower-cased, so a plain compare ignores case. Equal names fall back to
  // directory position, because std::sort alone does not keep the order of equals and such rows
  // could swap places between rebuilds.
  std::sort(byName.begin(), byName.end(), [this](int a, int b) {
    if (const int c = names[size_t(a)].compare(names[size_t(b)]); c != 0) return c < 0;
    return a < b;
  });
}

// Returns positions in the directory, not copies, so the result holds just as long as the
// directory is unchanged. Take Ann offline, Bob online and Cid an online favourite, at 0, 1 and 2:
// favourites become [2] and others [1, 0].
Listing listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query,
                NameOrder& order) {
  order.sync(directory);
  const QString q = query.trimmed().toLower();
  // Walking the name order once and keeping online people apart sorts by
  // presence, then by name.
  QList<int> favOnline, favOffline, online, offline;
  // The query matches anywhere in the lower-cased name or login, and an empty one lets everybody
  // through. Text comes from the directory entry, while the two flags come from users when that
  // map knows the id.
  for (int i : order.byName) {
    if (!q.isEmpty() && !order.names[size_t(i)].contains(q) && !order.logins[size_t(i)].contains(q)) continue;
    const User& u = directory.at(i);
    const auto fresh = users.constFind(u.id);
    const User& f = fresh != users.constEnd() ? *fresh : u;
    (f.favorite ? (f.online ? favOnline : favOffline) : (f.online ? online : offline)).append(i);
  }
  Listing out;
  out.favourites = std::move(favOnline);
  out.favourites.append(favOffline);
  out.others = std::move(online);
  out.others.append(offline);
  return out;
}

// Sorts from scratch on each call, since the order is thrown away afterwards. Repeated callers
// should pass their own NameOrder, as ContactsSection does.
Listing listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query) {
  NameOrder order;
  return listing(directory, users, query, order);
}

// User 42 gives "person42". _buildRow cuts six characters off to get the id back, so the prefix
// and that number must change together.
QString rowKey(qint64 userId) {
  return QStringLiteral("person") + QString::number(userId);
}

}  // namespace contacts

namespace {

// Keys of the rows that are not people. _buildRow tests for them before it parses an id, so a new
// fixed row needs its own test there too.
const QString kFavouritesTitle = QStringLiteral("title:favourites");
const QString kGapKey = QStringLiteral("gap:favourites");
const QString kMineTitle = QStringLiteral("title:mine");
const QString kEnd = QStringLiteral("end");

QColor variantColour(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).scheme.onSurfaceVariant);
}

// A section title: upper case, small and spaced.
class SectionTitle : public TintedLabel {
 public:
  SectionTitle(const QString& text, QWidget* parent) : TintedLabel(text.toUpper(), variantColour, parent) {
    setObjectName(QStringLiteral("sectionTitle"));
    QFont f = font();
    f.setPixelSize(kTitleSize);
    f.setWeight(QFont::Weight(kTitleWeight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, kTitleSpacing);
    setFont(f);
    setContentsMargins(header::kSide + 4, 14, header::kSide, 6);
  }
};

class Gap : public QWidget {
 public:
  // A height of zero or less becomes one pixel, so the list never gets a row without height from
  // here.
  Gap(int height, QWidget* parent) : QWidget(parent) { setFixedHeight(std::max(height, 1)); }
};

}  // namespace

// The star at a row's end: filled for a favourite. A changed flag pops the
// new star in; a press shrinks it. Painted in one piece: the kit's effect
// views cannot nest inside a swipe row without fighting over the painter.
class StarButton : public QWidget {
 public:
  StarButton(AppState& app, qint64 userId, std::function<void()> onTap, QWidget* parent = nullptr)
      : QWidget(parent),
        _app(app),
        _userId(userId),
        _onTap(std::move(onTap)),
        _pop(std::chrono::milliseconds(PopSwitch::kSwitchMs), this),
        _press(std::chrono::milliseconds(Pressable::kPressMs), this) {
    setObjectName(QStringLiteral("starButton"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kStarIcon + 12, kStarIcon + 12);
    // One is the end of the pop animation. Starting from there shows the star at full size on the
    // first paint; a star appears to grow just when its flag changes.
    _pop.setValue(1);
    connect(&_pop, &Animation::ticked, this, [this] { update(); });
    connect(&_press, &Animation::ticked, this, [this] { update(); });
    // Both kinds of change matter because sync reads the flag from users first and from the
    // directory second.
    connect(&_app, &AppState::updated, this, [this](Changes what) {
      if (what & (Change::Users | Change::Directory)) sync(true);
    });
    sync(false);
  }
  bool on() const { return _on; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The press value runs the scale from 1 down to kStarPressed: at 0.5 it gives 1 - 0.2 * 0.5 =
    // 0.9. This is multiplied by the pop curve, which may overshoot, and negative results are cut
    // to zero.
    const double pressed = 1 - (1 - kStarPressed) * _press.value();
    const double scale = pressed * std::max(0.0, motion::easeOutBack(_pop.value()));
    if (scale <= 0) return;
    QColor off = variantColour(this);
    off.setAlphaF(kStarOff);
    // Moving the origin to the centre makes the star shrink and grow around its middle. The icon's
    // rectangle therefore starts at minus half the size.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    icons::paint(p, QRectF(-width() / 2.0, -height() / 2.0, width(), height()),
                 _on ? QStringLiteral("star") : QStringLiteral("star_outline"), kStarIcon,
                 _on ? QColor::fromRgba(kStar) : off);
  }
  void mousePressEvent(QMouseEvent* e) override {
    // Accepting the press keeps it from travelling on to the tile below, which has its own tap
    // action.
    e->accept();
    _press.setDuration(motionTime(this, Pressable::kPressMs));
    _press.forward();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    _press.setDuration(motionTime(this, Pressable::kReleaseMs));
    _press.reverse();
    // The shrink is undone for any button, but the tap counts just for a left release still inside
    // the star, so sliding off cancels it.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  // Someone found in neither place counts as not a favourite. An animated call stops when the flag
  // is unchanged, so unrelated updates do not replay the pop. The constructor's call skips that
  // test, because _on starts out false and a non-favourite would otherwise get no tooltip.
  void sync(bool animate) {
    bool on = false;
    if (const auto it = _app.users.constFind(_userId); it != _app.users.constEnd()) {
      on = it->favorite;
    } else {
      for (const User& u : std::as_const(_app.directory))
        if (u.id == _userId) on = u.favorite;
    }
    if (animate && on == _on) return;
    _on = on;
    setToolTip(on ? i18n::tr(QStringLiteral("Remove from favourites"))
                  : i18n::tr(QStringLiteral("Add to favourites")));
    if (animate) {
      _pop.setDuration(motionTime(this, PopSwitch::kSwitchMs));
      _pop.forward(0);
    }
    update();
  }

  AppState& _app;
  qint64 _userId;
  std::function<void()> _onTap;
  Animation _pop;
  Animation _press;
  bool _on = false;
};

ContactsSection::ContactsSection(AppState& app, OpenChat onOpen, QWidget* parent)
    : QWidget(parent), _app(app), _onOpen(std::move(onOpen)) {
  setObjectName(QStringLiteral("contactsSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* invite = new HeaderCircle(
      new LkIcon(QStringLiteral("contacts"), kInviteIcon, ChatTheme::chat(this).accent),
      [this] { _invite(); }, i18n::tr(QStringLiteral("Invite to server")), false);
  invite->setObjectName(QStringLiteral("inviteButton"));
  layout->addWidget(new SideHeader(i18n::tr(QStringLiteral("Contacts")),
                                   new NowPlayingDisc(_app, header::kDiscSize), invite, nullptr, this));
  _search = new SearchField(
      i18n::tr(QStringLiteral("Search")),
      [this](const QString& text) {
        _query = text.trimmed();
        _rebuild();
      },
      this);
  layout->addWidget(_search);
  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("contactList"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  _list->setEstimatedHeight(header::kPersonAvatar + 13);
  _list->setDelegate({[this](int index, QWidget* parent) { return _buildRow(index, parent); }, {}});
  // The pull may begin only with the list at its top; further down the same drag has to scroll.
  _pull = new PullToRefresh(
      _list, [this] { return _list->offset() <= 0; }, [this] { return _app.loadDirectory(); });
  layout->addWidget(_list, 1);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Directory | Change::Users)) _rebuild();
  });
  // Shows whatever directory is already in memory, then starts a load without waiting. When the
  // load reports a change, the connection above rebuilds the list. The list must exist by now, as
  // _rebuild writes to it.
  _rebuild();
  detached(_app.loadDirectory());
}

// Follows the same precedence as listing: the copy in users wins, and the passed user's own flag
// is the fallback.
bool ContactsSection::_favourite(const User& user) const {
  const auto it = _app.users.constFind(user.id);
  return it != _app.users.constEnd() ? it->favorite : user.favorite;
}

void ContactsSection::_rebuild() {
  _shown = listing(_app.directory, _app.users, _query, _order);
  QList<QString> keys;
  // The four extra places are two titles, the gap and the end. Two favourites and three others
  // make 2 + 3 + 4 = 9 keys; without favourites their title and the gap are left out.
  keys.reserve(_shown.favourites.size() + _shown.others.size() + 4);
  if (!_shown.favourites.isEmpty()) {
    keys.append(kFavouritesTitle);
    for (int i : std::as_const(_shown.favourites))
      keys.append(_order.keys[size_t(i)]);
    keys.append(kGapKey);
  }
  keys.append(kMineTitle);
  for (int i : std::as_const(_shown.others))
    keys.append(_order.keys[size_t(i)]);
  keys.append(kEnd);
  _list->setKeys(std::move(keys));
  // A kept row whose favourite flag changed shows other swipe actions: build it anew.
  if (_built.isEmpty()) return;
  // Ids are collected first because removing from the hash while walking it would invalidate the
  // iterator.
  QList<qint64> stale;
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) {
    const auto fresh = _app.users.constFind(it.key());
    if (fresh != _app.users.constEnd() && fresh->favorite != it.value()) stale.append(it.key());
  }
  for (qint64 id : std::as_const(stale)) {
    // The old entry goes before the refresh. Should the list build the row at once, _personRow
    // records the new flag, and a removal afterwards would erase it.
    _built.remove(id);
    _list->refresh(rowKey(id));
  }
}

QWidget* ContactsSection::_buildRow(int index, QWidget* parent) {
  const QString key = _list->keyAt(index);
  if (key == kFavouritesTitle) return new SectionTitle(i18n::tr(QStringLiteral("Favourites")), parent);
  if (key == kMineTitle) return new SectionTitle(i18n::tr(QStringLiteral("My contacts")), parent);
  if (key == kGapKey) return new Gap(kFavouritesGap, parent);
  // The bottom inset is a dynamic property set on this widget. Unset, it reads as 0 and Gap turns
  // it into one pixel.
  if (key == kEnd) return new Gap(property("bottomInset").toInt(), parent);
  const qint64 id = key.mid(6).toLongLong();
  for (const User& u : std::as_const(_app.directory))
    if (u.id == id) return _personRow(u, parent);
  // A person may have left the directory since the keys were made. The list still gets a widget,
  // not null.
  return new Gap(1, parent);
}

// Records the flag the swipe labels are made from, so _rebuild can tell when they are out of date.
// The callbacks hold a guarded pointer and their own copy of the user, since the section may be
// gone and the directory replaced when they run.
QWidget* ContactsSection::_personRow(const User& user, QWidget* parent) {
  const bool favourite = _favourite(user);
  _built.insert(user.id, favourite);
  QPointer<ContactsSection> self(this);
  const User u = user;
  // Shared by the star and the leading swipe action. It carries no target flag: _toggleStar works
  // out the new state at the moment of the tap.
  auto toggle = [self, u] {
    if (self) detached(self->_toggleStar(u, true));
  };
  auto write = [self, id = u.id] {
    if (self) detached(self->_write(id));
  };
  auto* star = new StarButton(_app, u.id, toggle);
  auto* tile = new PersonTile(
      _app, u, write,
      [self, u](QPoint at) {
        if (self) detached(self->_personMenu(u, at));
      },
      star);
  QList<SwipeAction> start = {
      {favourite ? QStringLiteral("star_outline") : QStringLiteral("star"),
       favourite ? i18n::tr(QStringLiteral("Remove")) : i18n::tr(QStringLiteral("Favourite")),
       QColor::fromRgba(kStar), toggle}};
  QList<SwipeAction> end = {
      {QStringLiteral("calls"), i18n::tr(QStringLiteral("Call")), QColor::fromRgba(kCall),
       [self, u] {
         if (self) self->_call(u, false);
       }},
      {QStringLiteral("chats"), i18n::tr(QStringLiteral("Write")), ChatTheme::chat(this).accent, write}};
  auto* swipe = new SwipeActions(tile, std::move(start), std::move(end), parent);
  swipe->setObjectName(rowKey(u.id));
  return swipe;
}

void ContactsSection::_invite() {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The page builder captures the app state and not this section, so it does not depend on the
  // section still existing when it runs.
  AppState* app = &_app;
  detached(nav->push(widgets::macRoute([app] { return new InvitePeoplePage(*app); })));
}

// Takes the user by value because the coroutine frame must own it across the await. The guard is
// tested before a toast, as the section may have disappeared while the request ran.
QCoro::Task<> ContactsSection::_toggleStar(User user, bool haptic) {
  const StillShown guard(this);
  const bool on = !_favourite(user);
  if (haptic) detached(Haptics::play(Feel::star));
  try {
    co_await _app.setFavorite(user, on);
  } catch (const ApiException& e) {
    if (guard) widgets::toast(this, e.toString());
  } catch (const std::exception& e) {
    if (guard) widgets::toast(this, QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> ContactsSection::_write(qint64 userId) {
  // Failures go to the global handler.
  const StillShown guard(this);
  const Chat chat = co_await _app.openPrivate(userId);
  // The chat arrives after a wait, so it is opened only if the section is still shown and a
  // callback was given.
  if (guard && _onOpen) _onOpen(chat);
}

void ContactsSection::_call(const User& user, bool video) {
  detached(_app.calls().start(user, video));
}

// Opens the menu, waits for a choice and runs the matching action. The first field of each entry
// is the id the chain below compares with, so both must be changed together.
QCoro::Task<> ContactsSection::_personMenu(User user, QPoint globalPos) {
  const StillShown guard(this);
  // Read before the menu opens, so the action does what its label said even if the flag changes
  // meanwhile.
  const bool favourite = _favourite(user);
  using row_actions::Entry;
  const QList<Entry> entries = {
      {QStringLiteral("star"), favourite ? QStringLiteral("star_outline") : QStringLiteral("star"),
       favourite ? i18n::tr(QStringLiteral("Remove from favourites"))
                 : i18n::tr(QStringLiteral("Add to favourites"))},
      {QStringLiteral("chat"), QStringLiteral("chats"), i18n::tr(QStringLiteral("Send a message"))},
      {QStringLiteral("secret"), QStringLiteral("lock_clock"),
       i18n::tr(QStringLiteral("Start a secret chat"))},
      {QStringLiteral("call"), QStringLiteral("calls"), i18n::tr(QStringLiteral("Call"))},
      {QStringLiteral("video"), QStringLiteral("video"), i18n::tr(QStringLiteral("Video call"))},
      {{}, {}, {}, false, true},
      {QStringLiteral("report"), QStringLiteral("flag"), i18n::tr(QStringLiteral("Report"))},
      {QStringLiteral("block"), QStringLiteral("block"), i18n::tr(QStringLiteral("Block user")), true},
  };
  QList<MenuRow*> rows = row_actions::menuRows(this, entries);
  const std::optional<QVariant> choice =
      co_await menu::popup(this, globalPos, std::move(rows), row_actions::menuOptions());
  // Ends here when the menu was dismissed or the section went away while it was open.
  if (!choice || !guard) co_return;
  const QString value = choice->toString();
  try {
    if (value == QLatin1String("star")) {
      co_await _app.setFavorite(user, !favourite);
    } else if (value == QLatin1String("chat")) {
      const Chat chat = co_await _app.openPrivate(user.id);
      if (guard && _onOpen) _onOpen(chat);
    } else if (value == QLatin1String("secret")) {
      const Chat chat = co_await _app.secrets().start(user.id);
      if (guard && _onOpen) _onOpen(chat);
    } else if (value == QLatin1String("call") || value == QLatin1String("video")) {
      // The call runs detached, so its later failures do not reach the handlers below.
      _call(user, value == QLatin1String("video"));
    } else if (value == QLatin1String("report")) {
      co_await join::reportUser(this, _app, user);
    } else if (value == QLatin1String("block")) {
      const bool blocked = co_await join::blockUser(this, _app, user);
      Q_UNUSED(blocked);
    }
  } catch (const ApiException& e) {
    if (guard) widgets::toast(this, e.toString());
  } catch (const std::exception& e) {
    if (guard) widgets::toast(this, QString::fromUtf8(e.what()));
  }
}

}  // namespace lk
