/*
 * Builds the sidebar's chat list and keeps it in step with the app state. An update signal enters
 * onUpdated, which picks a full sync, a one-chat syncChat or a plain row refresh; both syncs
 * maintain the shown ids, the per-chat marks and the tab counts, then end in _finishSync, which
 * chooses the page to show. Rows are addressed by string keys, and the list asks buildRow or
 * reuseRow for widgets when it needs them. In edit mode the unfiltered main list is replaced by
 * ReorderBlock, whose drags come back as a new pin order. syncChat relies on marks left by an
 * earlier full sync.
 */
#include "home/chats_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>

#include "base/errors.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/call_mark.h"
#include "communities/flock.h"
#include "core/app_media.h"
#include "core/state.h"
#include "home/bulk_edit.h"
#include "home/chat_row.h"
#include "home/folder_tabs.h"
#include "home/home_search.h"
#include "home/new_chat_sheet.h"
#include "home/row_actions.h"
#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/pull_refresh.h"
#include "kit/sheet.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "media/stories_bar.h"
#include "music/mini_player.h"
#include "settings/settings.h"
#include "shared/header.h"

namespace lk {

namespace chats_section {

// The format is a contract: the callers below test for the leading 'c' and parse the rest back
// with mid(1).toLongLong(). Chat 42 gives "c42" and chat -7 gives "c-7".
QString chatKey(qint64 chatId) {
  // Written in place, with no string for the number alone: a full sync makes one for every chat.
  char digits[24];
  // The longest 64-bit value takes 20 characters with its sign, so the buffer holds any id and the
  // result's error code need not be read.
  const char* end = std::to_chars(std::begin(digits), std::end(digits), chatId).ptr;
  // The length is exact, one for the 'c' plus the digits, and the loop below writes each of those
  // characters, so none stays uninitialised.
  QString key(qsizetype(1 + (end - digits)), Qt::Uninitialized);
  QChar* out = key.data();
  *out++ = QLatin1Char('c');
  for (const char* c = digits; c != end; ++c)
    *out++ = QLatin1Char(*c);
  return key;
}

// A folder's own rule replaces the archive test entirely, so with a folder the archive flag has no
// effect. The result points into chats and is valid only while that list is left unchanged.
QList<const Chat*> visible(const ChatList& chats, const ChatFolder* folder, bool archive,
                           std::optional<qint64> openChatId) {
  QList<const Chat*> out;
  out.reserve(chats.size());
  for (const Chat& c : chats) {
    if (folder ? !folder->matches(c) : c.archived != archive) continue;
    // A blank chat is hidden unless it is the open one, so a chat just opened from search keeps a
    // row.
    if (c.isBlank() && (!openChatId || *openChatId != c.id)) continue;
    out.append(&c);
  }
  return out;
}

// Follows the rule of scan's counts: with no folder, archived chats are left out; with one, the
// folder alone decides, archived or not.
qint64 tabCount(const ChatList& chats, const ChatFolder* folder) {
  qint64 n = 0;
  for (const Chat& c : chats) {
    if (folder ? !folder->matches(c) : c.archived) continue;
    if (chat_row::countsUnread(c)) ++n;
  }
  return n;
}

// A mark is what one chat adds to the totals. syncChat takes the old mark out and puts the new one
// in, so this must give the same answer as the marks scan stores; a rule changed in one place has
// to change in the other.
Mark markOf(const Chat& chat, const QList<const ChatFolder::Lookup*>& rules) {
  Mark m;
  m.archived = chat.archived;
  m.unread = chat_row::unread(chat);
  // A muted or read chat adds nothing to the tabs, but its archive flag and unread count are
  // already set, since the archive's sum includes muted chats too.
  if (!chat_row::countsUnread(chat)) return m;
  m.countsAll = !chat.archived;
  const ChatFolder::Lookup::Kind kind = ChatFolder::Lookup::kindOf(chat);
  const qsizetype n = std::min<qsizetype>(rules.size(), kMarkedFolders);
  for (qsizetype i = 0; i < n; ++i) {
    // Bit i stands for the folder at index i: a chat that counts in folders 0 and 2 gets 1 + 4 =
    // 5.
    if (rules[i]->matches(chat, kind)) m.folders |= quint64(1) << i;
  }
  return m;
}

// The same test by which scan fills its visible list, for one chat. syncChat finds a row's place
// with it, so if the two differed, the place would be worked out among the wrong neighbours.
bool shows(const Chat& chat, const ChatFolder* folder, bool archive, std::optional<qint64> openChatId) {
  const bool inList = folder ? folder->lookup().matches(chat, ChatFolder::Lookup::kindOf(chat))
                             : chat.archived == archive;
  return inList && (!chat.isBlank() || (openChatId && *openChatId == chat.id));
}

// One pass over the chats yields the shown ids, the archive's ids and unread sum, and on request
// the tab counts and the marks. The rule lookups and each chat's kind are fetched once up front,
// since every folder is tested against every unread chat.
Scan scan(const ChatList& chats, const QList<ChatFolder>& folders, const ChatFolder* folder, bool archive,
          std::optional<qint64> openChatId, bool withCounts, QHash<qint64, Mark>* marks) {
  using Lookup = ChatFolder::Lookup;
  Scan out;
  out.visible.reserve(chats.size());
  QList<const Lookup*> rules;
  if (withCounts || marks) {
    rules.reserve(folders.size());
    for (const ChatFolder& f : folders)
      rules.append(&f.lookup());
  }
  // Slot 0 is the tab of all chats and slot i + 1 is folder i. Without counts the list stays
  // empty, and syncTabs and syncChat read its size to tell whether counts exist.
  if (withCounts) out.counts.fill(0, folders.size() + 1);
  if (marks) {
    marks->clear();
    marks->reserve(chats.size());
  }
  const Lookup* shownRule = folder ? &folder->lookup() : nullptr;
  // Taken after the fill above; the list is not resized later in the pass, so the pointer stays
  // good.
  qint64* counts = out.counts.data();
  for (const Chat& c : chats) {
    const Lookup::Kind kind = Lookup::kindOf(c);
    if (c.archived) {
      out.archivedIds.append(c.id);
      // Summed for muted chats as well, unlike the tab counts, which go through countsUnread.
      out.archivedUnread += chat_row::unread(c);
    }
    if (shownRule ? shownRule->matches(c, kind) : c.archived == archive) {
      if (!c.isBlank() || (openChatId && *openChatId == c.id)) out.visible.append(c.id);
    }
    // Starts out adding to no tab; the block below fills that in for chats that count as unread.
    Mark mark{c.archived, false, 0, chat_row::unread(c)};
    if ((withCounts || marks) && chat_row::countsUnread(c)) {
      mark.countsAll = !c.archived;
      if (withCounts && mark.countsAll) ++counts[0];
      for (qsizetype i = 0; i < rules.size(); ++i) {
        if (!rules[i]->matches(c, kind)) continue;
        if (withCounts) ++counts[i + 1];
        // Folders past kMarkedFolders are still counted but get no bit. sync therefore asks for
        // marks only when all folders fit.
        if (i < kMarkedFolders) mark.folders |= quint64(1) << i;
      }
    }
    if (marks) marks->insert(c.id, mark);
  }
  out.anyArchived = !out.archivedIds.isEmpty();
  return out;
}

// Here b is a gap between the items as they stood before the move, from 0 to the size. Moving a =
// 0 to b = 2 in [10, 20, 30] gives [20, 10, 30]; a = 2 to b = 0 gives [30, 10, 20]. A bad a
// returns the list unchanged, and b is clamped.
QList<qint64> reordered(QList<qint64> ids, int a, int b) {
  if (a < 0 || a >= ids.size()) return ids;
  b = std::clamp(b, 0, int(ids.size()));
  const qint64 id = ids.takeAt(a);
  // Taking the item out shifts all later gaps down by one, hence b - 1 when the item moves towards
  // the end.
  ids.insert(a < b ? b - 1 : b, id);
  return ids;
}

}  // namespace chats_section

using namespace chats_section;

namespace {

// Must not begin with 'c', the letter by which chat rows are told from the other rows.
constexpr auto kEndKey = "end";
constexpr int kEmptySide = 32;
constexpr int kFilledHeight = 44;
constexpr int kFilledRadius = 14;
constexpr int kFilledIcon = 18;

// A label in the secondary text colour of the theme it is shown in.
class SecondaryLabel : public QLabel {
 public:
  SecondaryLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::PaletteChange || e->type() == QEvent::Polish) {
      const QColor want = ChatTheme::chat(this).subtle;
      // setPalette raises another PaletteChange, which comes back here. Without this comparison
      // the label would keep setting its palette in an endless recursion.
      if (palette().color(QPalette::WindowText) != want) {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, want);
        setPalette(p);
      }
    }
    return QLabel::event(e);
  }
};

// A button filled with the accent: a white icon and label.
class FilledButton : public QPushButton {
 public:
  FilledButton(QString icon, const QString& label, QWidget* parent)
      : QPushButton(label, parent), _icon(std::move(icon)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kFilledHeight);
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    setFont(f);
  }
  QSize sizeHint() const override {
    // Icon, gap of 8, text and 20 on either side: a text 70 wide asks for 18 + 8 + 70 + 40 = 136.
    // The painting centres icon and text together, which then start at (136 - 96) / 2 = 20.
    return {kFilledIcon + 8 + fontMetrics().horizontalAdvance(text()) + 2 * 20, kFilledHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = ChatTheme::chat(this).accent;
    if (isDown()) fill = fill.darker(115);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), kFilledRadius, kFilledRadius);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    const double left = (width() - (kFilledIcon + 8 + textWidth)) / 2.0;
    icons::paint(p, QRectF(left, 0, kFilledIcon, height()), _icon, kFilledIcon, Qt::white);
    p.setPen(Qt::white);
    p.drawText(QRectF(left + kFilledIcon + 8, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft,
               text());
  }

 private:
  QString _icon;
};

// The selection circle of edit mode.
class SelectCircle : public QWidget {
 public:
  // The state is fixed at construction; a changed selection is shown by building the row again.
  SelectCircle(bool on, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _on(on), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("selectCircle"));
    setFixedSize(kCircle, kCircle);
  }
  bool on() const { return _on; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    // Drawn one pixel inside the widget, so that the outline's outer half is not cut off at the
    // edge.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (_on) {
      p.setPen(Qt::NoPen);
      p.setBrush(c.accent);
      p.drawEllipse(box);
      p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      const QPointF o = box.center();
      p.drawPolyline(QList<QPointF>{o + QPointF(-5, 0), o + QPointF(-1.5, 3.5), o + QPointF(5, -3.5)});
    } else {
      p.setPen(QPen(c.subtle, 1.6));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(box);
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Sliding off the circle before letting go cancels the tap.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }
  // Accepting the press makes Qt deliver the release here. Left ignored, as QWidget does by
  // default, the press would go on to the row behind.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }

 private:
  bool _on;
  std::function<void()> _onTap;
};

// A fixed gap below the last row.
class EndGap : public QWidget {
 public:
  // The height is read when the row is built. It differs in edit mode, which is one reason
  // _setEditMode has the rows built anew.
  EndGap(int height, QWidget* parent) : QWidget(parent), _h(height) {}
  QSize sizeHint() const override { return QSize(1, _h); }

 private:
  int _h;
};

// The grip of a pinned row in the reorder list.
class Grip : public QWidget {
 public:
  // Handles no mouse events itself. ReorderBlock finds it by its object name and watches it
  // through an event filter, so the name must stay in step with setRows.
  explicit Grip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("grip"));
    setFixedSize(ReorderBlock::kGripRoom, ReorderBlock::kGripRoom);
    setCursor(Qt::OpenHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ChatTheme::chat(this).subtle, 2, Qt::SolidLine, Qt::RoundCap));
    const QPointF o = QRectF(rect()).center();
    for (int i = -1; i <= 1; ++i)
      p.drawLine(o + QPointF(-8, i * 5), o + QPointF(8, i * 5));
  }
};

}  // namespace

// ---- ChatsSection

ChatsSection::ChatsSection(AppState& app, bool wide, OpenChat onOpen, QWidget* parent)
    : QWidget(parent), _app(app), _wide(wide), _onOpen(std::move(onOpen)), _debounce(this) {
  setObjectName(QStringLiteral("chatsSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Header: the edit pill or, in the archive, the back button; the title; "New chat".
  _editPill = new HeaderPill(i18n::tr(QStringLiteral("Edit")), [this] {
    if (_editMode) {
      _leaveEdit();
    } else {
      _setEditMode(true);
    }
  });
  _editPill->setObjectName(QStringLiteral("editPill"));
  _back = new HeaderCircle(new LkIcon(QStringLiteral("back"), kBackIcon), [this] { _setArchive(false); });
  _back->setObjectName(QStringLiteral("archiveBack"));
  _back->hide();
  auto* leading = new QWidget;
  leading->setObjectName(QStringLiteral("chatsLeading"));
  auto* lead = new QHBoxLayout(leading);
  lead->setContentsMargins(0, 0, 0, 0);
  lead->setSpacing(0);
  lead->addWidget(_editPill);
  lead->addWidget(_back);
  _newChatButton = new HeaderCircle(
      new LkIcon(QStringLiteral("compose"), kNewChatIcon), [this] { _newChatMenu(); },
      i18n::tr(QStringLiteral("New chat")));
  _newChatButton->setObjectName(QStringLiteral("newChatButton"));
  _header =
      new SideHeader(title(), new NowPlayingDisc(_app, header::kDiscSize, leading ? header::kDiscGap : 0),
                     _newChatButton, leading, this);
  _header->setObjectName(QStringLiteral("chatsHeader"));
  layout->addWidget(_header);

  _stories = new StoriesBar(_app, this);
  layout->addWidget(_stories);

  _search = new SearchField(
      i18n::tr(QStringLiteral("Search")) + QStringLiteral(" (Ctrl+K)"),
      [this](const QString& t) { _onSearch(t); }, this);
  _searchText = _search->edit();
  _searchText->setObjectName(QStringLiteral("chatSearch"));
  // Focus changes reach eventFilter this way and switch the search home on and off.
  _searchText->installEventFilter(this);
  // Text set from code (and the field's clear button) reaches the search too.
  connect(_searchText, &QLineEdit::textChanged, this, [this](const QString& t) { _onSearch(t); });
  layout->addWidget(_search);

  // Folder tabs.
  _tabs = new FolderTabs(this);
  connect(_tabs, &FolderTabs::chosen, this, [this](int index) { _chooseFolder(index); });
  connect(_tabs, &FolderTabs::menuAsked, this, [this](int index, QPoint) {
    // An index outside the folders, such as the one for all chats, has nothing to edit.
    if (index >= 0 && index < _app.folders.size()) detached(editFolder(this, _app, _app.folders[index]));
  });
  layout->addWidget(_tabs);

  // Body.
  _stack = new QStackedWidget(this);
  _skeleton = new ChatRowsSkeleton(kSkeletonRows, _stack);
  auto* skeletonPage = new QWidget(_stack);
  auto* skl = new QVBoxLayout(skeletonPage);
  skl->setContentsMargins(0, 0, 0, 0);
  skl->addWidget(_skeleton);
  skl->addStretch(1);

  // The empty state is laid out when first shown: most starts never show it.
  _empty = new QWidget(_stack);
  _empty->setObjectName(QStringLiteral("emptyChats"));

  _listScroll = new VirtualList(_stack);
  _listScroll->setObjectName(QStringLiteral("chatList"));
  _listScroll->setFrameShape(QFrame::NoFrame);
  // A row's height before it is measured, with the avatar deciding it: 54 + 2 * (8 + 1) = 72.
  _listScroll->setEstimatedHeight(chat_row::kAvatar + 2 * (chat_row::kPadV + chat_row::kRowInsetV));
  _listScroll->setDelegate({.build = [this](int index, QWidget* parent) { return buildRow(index, parent); },
                            .reuseFor = [this](int index) { return reuseRow(index); }});
  // Rows are moved with the list's content: their place under the card's corners changes.
  connect(_listScroll, &VirtualList::offsetChanged, this, [this] { syncOpaqueRows(); });
  // A pull counts only while the list stands at its top; elsewhere the same movement is ordinary
  // scrolling.
  _pull = new PullToRefresh(
      _listScroll, [this] { return _listScroll->offset() <= 0; }, [this] { return _app.refreshChats(); });

  _reorderArea = new QScrollArea(_stack);
  _reorderArea->setObjectName(QStringLiteral("reorderList"));
  _reorderArea->setFrameShape(QFrame::NoFrame);
  _reorderArea->setWidgetResizable(true);
  _reorderArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _reorder = new ReorderBlock;
  _reorderArea->setWidget(_reorder);
  // The lists lie on the sidebar's card: no fill of their own.
  for (QAbstractScrollArea* area :
       {static_cast<QAbstractScrollArea*>(_listScroll), static_cast<QAbstractScrollArea*>(_reorderArea)}) {
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
  }
  // Has to come after setWidget above, because QScrollArea turns this property on for the widget
  // it is given.
  _reorder->setAutoFillBackground(false);
  connect(_reorder, &ReorderBlock::moved, this, [this](int a, int b) {
    // a and b index the pinned rows, not the whole list. The pinned ids gathered here are in the
    // order rebuildReorder gives its rows, as its stable partition keeps the order of _visibleIds,
    // so both sides mean the same chat by a.
    QList<qint64> pinned;
    for (qint64 id : std::as_const(_visibleIds)) {
      const Chat* c = std::as_const(_app).chatById(id);
      if (c && c->pinned) pinned.append(id);
    }
    detached(_reorderPinned(reordered(pinned, a, b)));
  });

  // These two create _homePage and _resultsPage, which the stack takes below.
  _searchHome();
  _searchResults();
  // syncBody selects a page by the integer value of Body, so the order of these calls must match
  // the order of that enum: skeleton, empty state, list, reorder list, search home, results.
  _stack->addWidget(skeletonPage);
  _stack->addWidget(_empty);
  _stack->addWidget(_listScroll);
  _stack->addWidget(_reorderArea);
  _stack->addWidget(_homePage);
  _stack->addWidget(_resultsPage);
  layout->addWidget(_stack, 1);

  _debounce.setSingleShot(true);
  connect(&_debounce, &Timer::timeout, this, [this] { detached(_serverSearch()); });

  connect(&_app, &AppState::updated, this, &ChatsSection::onUpdated);
  // Fills the list from the state as it is now; later changes arrive through the signal connected
  // just above.
  sync();
  detached(_devScroll());
}

ChatsSection::~ChatsSection() {
  _debounce.stop();
}

void ChatsSection::setWide(bool wide) {
  if (wide == _wide) return;
  _wide = wide;
  // Whether the open chat's row is highlighted depends on the width, so the rows' models may
  // differ now.
  refreshAllRows();
}

// Rows built or reused later need no call: buildRow hands the ground to each new tile, and a
// reused tile keeps the one it has.
void ChatsSection::setRowGround(std::function<QColor(const Theme&)> ground) {
  _rowGround = std::move(ground);
  // The rows of the list (not those of edit mode) take it at once.
  for (ChatTile* tile : _listScroll->findChildren<ChatTile*>()) {
    if (tile->parentWidget()->objectName() != QLatin1String("editRow")) tile->setGround(_rowGround);
  }
}

void ChatsSection::syncOpaqueRows() {
  if (!_rowGround) return;
  for (ChatTile* tile : _listScroll->findChildren<ChatTile*>())
    tile->syncOpaque();
}

void ChatsSection::focusSearch() {
  _searchText->setFocus(Qt::ShortcutFocusReason);
}

// The archive's name wins over the connection state. Flock mode is looked at only when the link is
// offline, so it shows neither while connecting nor while online.
QString ChatsSection::title() const {
  if (_archive) return i18n::tr(QStringLiteral("Archive"));
  switch (_app.link) {
    case Link::online:
      if (_app.guardianName) return i18n::tr(QStringLiteral("Via")) + QLatin1Char(' ') + *_app.guardianName;
      return i18n::tr(QStringLiteral("Chats"));
    case Link::connecting:
      return i18n::tr(QStringLiteral("Connecting…"));
    case Link::offline:
      break;
  }
  if (_app.flock().active()) return i18n::tr(QStringLiteral("Flock mode"));
  return i18n::tr(QStringLiteral("Waiting for network…"));
}

// Null stands for "no folder filter": in the archive, with the tab of all chats chosen, or when
// the index no longer fits the folders. The pointer leads into _app.folders and must not be kept
// across a change of them.
const ChatFolder* ChatsSection::_folder() const {
  if (_archive) return nullptr;
  if (_app.folderIndex < 0 || _app.folderIndex >= _app.folders.size()) return nullptr;
  return &_app.folders.at(_app.folderIndex);
}

void ChatsSection::fillArchiveRow(ArchiveRow* row) const {
  // The row reads only the titles its subtitle shows, when it lays them out.
  row->setArchived(
      _archivedIds.size(),
      [this](qsizetype i) {
        // Runs when the row lays out its texts, possibly after the archive has shrunk. An index
        // past the end or a chat that is gone gives an empty title instead of a bad read.
        const Chat* c = i < _archivedIds.size() ? std::as_const(_app).chatById(_archivedIds.at(i)) : nullptr;
        return c ? chat_row::title(*c) : QString();
      },
      _archivedUnread);
}

// True while the field has focus but holds too few characters to search for. Stories, tabs and
// body all read it, so they agree on when the search home replaces the list.
bool ChatsSection::searchHomeDue() const {
  return _searchFocused && _query.size() < kSearchMin && !_editMode;
}

bool ChatsSection::rowSelected(const Chat& chat) const {
  return !_editMode && _wide && _app.openChatId && *_app.openChatId == chat.id;
}

// A chatId of 0 means the change is not tied to one chat. The tests run from the widest effect to
// the narrowest, and the first two groups return, so a narrow flag sent along with a wide one
// causes no second pass.
void ChatsSection::onUpdated(Changes what, qint64 chatId) {
  if (what & (Change::Link | Change::Server | Change::Community)) syncHeader();
  if (what & (Change::Folders | Change::Open | Change::Prefs | Change::Loaded | Change::Accounts) ||
      ((what & Change::Chats) && chatId == 0)) {
    // These changes can alter which chats are shown or how they count, which patching a single row
    // cannot cover.
    sync();
    return;
  }
  if (what & (Change::Chats | Change::ChatRow)) {
    if (chatId != 0) {
      syncChat(chatId);
    } else {
      sync();
    }
    // syncChat touched one row, but names and call marks may have changed in others too.
    if (what & (Change::Users | Change::Calls)) refreshAllRows();
    return;
  }
  // Typing and drafts change neither order nor counts, so the rows are refreshed without a sync.
  if (what & (Change::Typing | Change::Drafts)) {
    if (chatId != 0) {
      refreshRow(chatId);
    } else {
      refreshAllRows();
    }
  }
  if (what & (Change::Users | Change::Calls)) refreshAllRows();
}

// Recomputes all from the app state. With a changedChat only that chat's row is refreshed; with 0
// all realised rows are compared with their models.
void ChatsSection::sync(qint64 changedChat) {
  // Counting is left out while the tabs are hidden; syncTabs counts for itself if they appear
  // before the next sync.
  const bool withCounts = tabsDue();
  // Marks are kept for up to kMarkedFolders folders; past them every change is a full sync.
  const bool marked = _app.folders.size() <= kMarkedFolders;
  Scan found = scan(_app.chats, _app.folders, _folder(), _archive, _app.openChatId, withCounts,
                    marked ? &_marks : nullptr);
  _marked = marked;
  // Stored together with the marks. A different shape later tells syncChat that the chat list
  // changed in a way these marks do not cover.
  _shape = _app.chats.shape();
  if (!marked) _marks.clear();
  _archivedIds = std::move(found.archivedIds);
  _archivedUnread = found.archivedUnread;
  const bool hasArchived = !_archive && found.anyArchived;
  _anyArchived = found.anyArchived;
  _counts = std::move(found.counts);
  QList<qint64> ids = std::move(found.visible);
  // Qt 6.4 compares two empty lists with a memcmp of null pointers: sizes first.
  const bool sameIds = ids.size() == _visibleIds.size() && (ids.isEmpty() || ids == _visibleIds);
  // The keys are handed over only when the list differs, so a sync that changes just texts leaves
  // the list's rows in place.
  const bool listChanged = !sameIds || hasArchived != _showArchiveRow;
  if (listChanged) {
    _visibleIds = std::move(ids);
    _showArchiveRow = hasArchived;
    QList<QString> keys;
    keys.reserve(_visibleIds.size() + 2);
    if (_showArchiveRow) keys.append(kArchiveKey);
    for (qint64 id : std::as_const(_visibleIds))
      keys.append(chatKey(id));
    keys.append(QString::fromLatin1(kEndKey));
    // Comes before the refresh below, which looks the rows up by these keys.
    _listScroll->setKeys(std::move(keys));
  }
  if (changedChat != 0) {
    refreshRow(changedChat);
  } else {
    refreshAllRows();
  }
  _finishSync(_showArchiveRow);
}

// Updates the list for one changed chat without scanning all of them: corrects the counts by the
// difference of two marks, then moves, inserts or removes a single key. Whenever the kept state
// does not fit what it finds, it falls back to sync, which recomputes that state from scratch.
void ChatsSection::syncChat(qint64 chatId) {
  // The marks of a full sync are needed, and the list shown as it set it.
  if (_body == Body::reorder || !_marked || _app.chats.shape() != _shape ||
      _listScroll->count() != _visibleIds.size() + (_showArchiveRow ? 2 : 1)) {
    // The list must hold one key per shown chat, the end gap and, if shown, the archive row. Three
    // chats with an archive row make 3 + 2 = 5 keys; any other number means that positions in
    // _visibleIds and in the list do not correspond.
    sync(chatId);
    return;
  }
  // Negative when the chat has left the list. It is then treated as having an empty mark and no
  // place, so the steps below take it out everywhere.
  const qsizetype at = _app.chats.indexOf(chatId);
  const Chat* chat = at >= 0 ? &_app.chats.at(at) : nullptr;

  // The counts: the chat's mark out, its new mark in.
  QList<const ChatFolder::Lookup*> rules;
  rules.reserve(_app.folders.size());
  for (const ChatFolder& f : _app.folders)
    rules.append(&f.lookup());
  // A chat without a mark yields a default one here, so a new chat has nothing to take out.
  const Mark was = _marks.value(chatId);
  const Mark now = chat ? markOf(*chat, rules) : Mark{};
  if (_counts.size() == _app.folders.size() + 1) {
    // With counts [3, 2], a chat counted in both tabs that is now read turns them into [2, 1]. A
    // chat that stays unread changes nothing.
    _counts[0] += int(now.countsAll) - int(was.countsAll);
    for (qsizetype i = 0; i < _app.folders.size(); ++i) {
      const quint64 bit = quint64(1) << i;
      _counts[i + 1] += int((now.folders & bit) != 0) - int((was.folders & bit) != 0);
    }
  }
  if (chat) {
    _marks.insert(chatId, now);
  } else {
    _marks.remove(chatId);
  }
  const bool touchesArchive = was.archived || now.archived;
  // The chat is taken out even if it stays archived, and put back below at its present place. That
  // handles a changed order as well, and the search for the place must not find the chat itself.
  if (was.archived) {
    const qsizetype i = indexOfId(_archivedIds.constData(), _archivedIds.size(), chatId);
    if (i >= 0) _archivedIds.removeAt(i);
    // Subtracts what was added for it last time, not its present count. With a sum of 9, an old
    // count of 4 and a new one of 1, the result is 9 - 4 + 1 = 6.
    _archivedUnread -= was.unread;
  }
  if (now.archived) {
    // After the nearest archived chat before it.
    qsizetype place = 0;
    for (qsizetype j = at - 1; j >= 0; --j) {
      const Chat& before = _app.chats.at(j);
      if (!before.archived) continue;
      place = indexOfId(_archivedIds.constData(), _archivedIds.size(), before.id) + 1;
      // indexOfId gave -1. The values changed so far are half updated, but the full sync replaces
      // every one of them.
      if (place == 0) {
        // The archived set is not what the list says: count it all again.
        sync(chatId);
        return;
      }
      break;
    }
    _archivedIds.insert(place, chatId);
    _archivedUnread += now.unread;
  }
  const bool wasArchivedRow = _showArchiveRow;
  _anyArchived = !_archivedIds.isEmpty();
  const bool hasArchived = !_archive && _anyArchived;

  // The row: where it was, and where the chat stands now among the shown chats.
  const qsizetype from = indexOfId(_visibleIds.constData(), _visibleIds.size(), chatId);
  // -1 means that the chat has no row after this change.
  qsizetype to = -1;
  if (chat && shows(*chat, _folder(), _archive, _app.openChatId)) {
    // After the nearest chat before it that the list shows.
    to = 0;
    for (qsizetype j = at - 1; j >= 0; --j) {
      const Chat& before = _app.chats.at(j);
      if (!shows(before, _folder(), _archive, _app.openChatId)) continue;
      const qsizetype p = _visibleIds.indexOf(before.id);
      // A neighbour that should be shown but is not in _visibleIds gives -1, which leads to the
      // full sync below.
      to = p < 0 ? -1 : p + 1;
      break;
    }
    if (to < 0) {
      // The shown set is not what this chat's neighbours say: count it all again.
      sync(chatId);
      return;
    }
    // With [A, B, C] and A now standing after C, from is 0 and C is found at 2, so to is 3. Once A
    // is out of its old place, its new index is 2.
    if (from >= 0 && to > from) --to;  // counted with the chat still in its old place
  }
  // The archive row, if there is one, holds key 0. Its old state is used since the list still has
  // its old keys here; the archive key is changed further down, after the chat's own.
  const int lead = wasArchivedRow ? 1 : 0;
  // buildRow and reuseRow set this when the list asks them for a row during the calls below. If it
  // then holds this chat, its row is already fresh and needs no second refresh.
  _shown = 0;
  if (from >= 0 && to >= 0) {
    if (from != to) {
      _visibleIds.move(from, to);
      _listScroll->moveKey(int(from) + lead, int(to) + lead);
    }
  } else if (from >= 0) {
    _visibleIds.removeAt(from);
    _listScroll->removeKey(int(from) + lead);
  } else if (to >= 0) {
    _visibleIds.insert(to, chatId);
    _listScroll->insertKey(int(to) + lead, chatKey(chatId));
  }
  if (hasArchived != wasArchivedRow) {
    _showArchiveRow = hasArchived;
    if (hasArchived) {
      _listScroll->insertKey(0, kArchiveKey);
    } else {
      _listScroll->removeKey(0);
    }
  }
  // A row that came on screen for the chat just now shows it as it is.
  if (_shown != chatId) refreshRow(chatId);
  _shown = 0;
  // The header follows the link, the archive and edit mode, never one chat.
  _finishSync(_showArchiveRow && touchesArchive, false);
}

// The common end of both syncs. The synced signal goes out last, when stories, tabs, body and
// header already match the new lists.
void ChatsSection::_finishSync(bool archiveRow, bool header) {
  if (archiveRow) {
    // Off screen there is no widget and the cast gives null; buildRow fills the row when it is
    // next built.
    if (auto* row = qobject_cast<ArchiveRow*>(_listScroll->widgetFor(kArchiveKey))) fillArchiveRow(row);
  }
  syncStories();
  syncTabs();
  syncBody();
  if (header) syncHeader();
  Q_EMIT synced();
}

void ChatsSection::syncHeader() {
  _header->setTitle(title());
  _editPill->setLabel(_editMode ? i18n::tr(QStringLiteral("Done")) : i18n::tr(QStringLiteral("Edit")));
  _editPill->setVisible(!_archive);
  _back->setVisible(_archive);
}

void ChatsSection::syncStories() {
  _stories->setVisible(!_archive && !_editMode && !searchHomeDue() && _query.isEmpty());
}

// Asked by sync, to decide whether counting is worthwhile, and by syncTabs, to decide whether to
// show the tabs.
bool ChatsSection::tabsDue() const {
  return !_app.folders.isEmpty() && !_archive && _query.size() < kSearchMin && !searchHomeDue();
}

void ChatsSection::syncTabs() {
  const bool show = tabsDue();
  _tabs->setVisible(show);
  if (!show) return;
  // The counts of the last sync, unless it ran while the tabs were hidden.
  if (_counts.size() != _app.folders.size() + 1) {
    // Only the counts are wanted, so the folder and archive arguments, which affect the visible
    // ids, do not matter here.
    _counts = scan(_app.chats, _app.folders, nullptr, false, std::nullopt, true).counts;
  }
  QList<FolderTabs::Tab> tabs;
  tabs.reserve(_app.folders.size() + 1);
  tabs.append({i18n::tr(QStringLiteral("All chats")), _counts[0]});
  for (qsizetype i = 0; i < _app.folders.size(); ++i)
    tabs.append({_app.folders[i].name, _counts[i + 1]});
  _tabs->setTabs(tabs, _app.folderIndex);
}

void ChatsSection::fillEmpty() {
  // An existing layout marks the page as already built, so repeated calls add nothing.
  if (_empty->layout()) return;
  auto* el = new QVBoxLayout(_empty);
  el->setContentsMargins(kEmptySide, 0, kEmptySide, 0);
  el->setSpacing(10);
  el->addStretch(1);
  auto* emptyIcon = new LkIcon(QStringLiteral("chats"), kEmptyIcon, std::nullopt, _empty);
  el->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  auto* emptyTitle = new QLabel(i18n::tr(QStringLiteral("No chats yet")), _empty);
  emptyTitle->setObjectName(QStringLiteral("emptyTitle"));
  QFont etf = emptyTitle->font();
  etf.setPixelSize(20);
  etf.setWeight(QFont::DemiBold);
  emptyTitle->setFont(etf);
  el->addWidget(emptyTitle, 0, Qt::AlignHCenter);
  auto* emptyText =
      new SecondaryLabel(i18n::tr(QStringLiteral("Find someone on your server and say hi.")), _empty);
  emptyText->setObjectName(QStringLiteral("emptyText"));
  emptyText->setAlignment(Qt::AlignCenter);
  emptyText->setWordWrap(true);
  el->addWidget(emptyText);
  auto* emptyButton =
      new FilledButton(QStringLiteral("compose"), i18n::tr(QStringLiteral("New chat")), _empty);
  emptyButton->setObjectName(QStringLiteral("emptyNewChat"));
  connect(emptyButton, &QPushButton::clicked, this, [this] { detached(_newChat()); });
  el->addWidget(emptyButton, 0, Qt::AlignHCenter);
  el->addStretch(1);
}

// Chooses the page by rank: a long enough query, then the search home, then the states without
// chats, then edit mode. The list is what remains.
void ChatsSection::syncBody() {
  Body body = Body::list;
  // A main list whose only chats are archived does not count as empty; otherwise the archive row
  // would be hidden and the archive could not be reached.
  const bool none = _visibleIds.isEmpty() && (_archive || !_anyArchived);
  if (_query.size() >= kSearchMin) {
    body = Body::searchResults;
  } else if (searchHomeDue()) {
    body = Body::searchHome;
  } else if (none && !_app.chatsLoaded && !_archive) {
    body = Body::skeleton;
  } else if (none) {
    body = Body::empty;
  } else if (_editMode && !_archive && !_folder()) {
    // Pins are sorted only in the unfiltered main list. In a folder or the archive, edit mode
    // stays on the list page, with rows that have a circle but no grip.
    body = Body::reorder;
  }
  const bool enteringReorder = body == Body::reorder;
  _body = body;
  // Runs also when the page was already showing, so each sync in this mode rebuilds its rows from
  // the new ids.
  if (enteringReorder) rebuildReorder();
  if (body == Body::searchResults) _resultsPage->rebuild();
  if (body == Body::searchHome) _homePage->rebuild();
  if (body == Body::empty) fillEmpty();
  _stack->setCurrentIndex(int(body));
  syncBulkBar();
}

// Null for a chat without a realised row. The row may be the tile itself or a holder around it,
// for swiping or for edit mode, so the tile is looked for inside as well.
ChatTile* ChatsSection::tileOf(qint64 chatId) const {
  QWidget* w = _listScroll->widgetFor(chatKey(chatId));
  if (!w) return nullptr;
  if (auto* t = qobject_cast<ChatTile*>(w)) return t;
  return w->findChild<ChatTile*>();
}

void ChatsSection::refreshRow(qint64 chatId) {
  if (_body == Body::reorder) {
    rebuildReorder();
    return;
  }
  const Chat* chat = std::as_const(_app).chatById(chatId);
  ChatTile* tile = tileOf(chatId);
  if (!chat || !tile) return;
  chat_row::Model model = chat_row::model(_app, *chat, rowSelected(*chat));
  if (tile->model() == model) return;
  const QString key = chatKey(chatId);
  // Refilling keeps the widget. Where the row's shape does not allow it, the list is told to
  // refresh that key.
  if (!refillRow(key, tile, *chat, model)) _listScroll->refresh(key);
}

void ChatsSection::refreshAllRows() {
  if (_body == Body::reorder) {
    rebuildReorder();
    return;
  }
  // Only realised rows can be stale; the others are built fresh when shown.
  const auto [first, last] = _listScroll->visibleRange();
  if (first < 0) return;
  // Collected first and refreshed after the loop, so that rows are not replaced while their range
  // is still being walked.
  QList<QString> stale;
  for (int i = first; i <= last; ++i) {
    const QString key = _listScroll->keyAt(i);
    if (!key.startsWith(QLatin1Char('c'))) continue;
    ChatTile* tile = tileOf(key.mid(1).toLongLong());
    if (!tile) continue;
    const Chat* chat = std::as_const(_app).chatById(tile->model().chatId);
    if (!chat) continue;
    chat_row::Model model = chat_row::model(_app, *chat, rowSelected(*chat));
    if (tile->model() != model && !refillRow(key, tile, *chat, model)) stale.append(key);
  }
  for (const QString& key : std::as_const(stale))
    _listScroll->refresh(key);
}

// The callbacks go into the tile's constructor, before the tile exists, so they share a holder
// that is filled right after. Being a QPointer, it turns null when the tile is deleted, and a late
// call then does nothing.
ChatTile* ChatsSection::makeTile(const Chat& chat, QWidget* parent) {
  // The chat is the one the row shows when it is touched: a kept row may show another by then.
  auto self = std::make_shared<QPointer<ChatTile>>();
  auto shown = [this, self]() -> const Chat* {
    return *self ? std::as_const(_app).chatById((*self)->model().chatId) : nullptr;
  };
  auto onTap = [this, shown] {
    const Chat* c = shown();
    if (!c) return;
    if (_editMode) {
      _toggle(*c);
    } else {
      _open(*c);
    }
  };
  auto onMenu = [this, shown](QPoint at) {
    const Chat* c = shown();
    if (!c) return;
    if (_editMode) {
      _toggle(*c);
    } else {
      detached(_chatMenu(*c, at));
    }
  };
  auto* tile = new ChatTile(app_media::of(_app), chat_row::model(_app, chat, rowSelected(chat)),
                            std::move(onTap), std::move(onMenu), parent);
  *self = tile;
  tile->setLine(true);
  markCall(tile, chat);
  return tile;
}

// Needed after each model change, because a kept tile may go from a group to a private chat or to
// another group. A mark for the same group is left alone; any other is deleted, and a new one is
// made only for groups.
void ChatsSection::markCall(ChatTile* tile, const Chat& chat) {
  const bool group = chat.type == QLatin1String("group");
  auto* mark = tile->findChild<CallMark*>(QString(), Qt::FindDirectChildrenOnly);
  if (mark && group && mark->chatId() == chat.id) return;
  delete mark;
  if (group)
    (new CallMark(_app, chat.id, tile))
        ->follow([tile] { return tile->avatar() ? tile->avatar()->geometry() : QRect(); },
                 chat_row::kCallMarkOut);
}

QWidget* ChatsSection::editRow(const Chat& chat, QWidget* parent, bool grip) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("editRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(kEditGap, 0, 0, 0);
  h->setSpacing(0);
  // The circle keeps the id and looks the chat up when tapped, as the reference is not sure to
  // outlive this call.
  const qint64 id = chat.id;
  auto* circle = new SelectCircle(
      _selected.contains(id),
      [this, id] {
        if (const Chat* c = std::as_const(_app).chatById(id)) _toggle(*c);
      },
      row);
  h->addWidget(circle, 0, Qt::AlignVCenter);
  h->addWidget(makeTile(chat, row), 1);
  if (grip) {
    auto* g = new Grip(row);
    h->addWidget(g, 0, Qt::AlignVCenter);
  }
  return row;
}

namespace {

// Holds the swipe sides a row was built with, so that a kept row can be matched with a chat
// offering the same ones.
constexpr auto kSidesProperty = "lkSwipeSides";

}  // namespace

// Shows a new model in an existing row and reports whether that was enough. On false the caller
// has the list refresh the row, so a refusal costs time but leaves nothing stale.
bool ChatsSection::refillRow(const QString& key, ChatTile* tile, const Chat& chat, const chat_row::Model& model) {
  if (_editMode || model.twoLines() != tile->model().twoLines()) return false;
  QWidget* row = _listScroll->widgetFor(key);
  auto* swipe = qobject_cast<SwipeActions*>(row);
  // The tile must be the row itself or the direct child of a swipe holder at rest. A row that is
  // swiped aside is not refilled.
  if (swipe ? swipe->child() != tile || swipe->dx() != 0 : row != tile) return false;
  const QString sides = _swipeSides(chat);
  const bool plain = sides.isEmpty();
  // A chat without swipe actions needs a bare tile, and one with them needs a holder recorded with
  // the same sides. A chat that gains or loses an action therefore gets a new row.
  if (plain ? swipe != nullptr : !swipe || swipe->property(kSidesProperty).toString() != sides) return false;
  tile->setModel(model);
  markCall(tile, chat);
  // A preview that takes another number of lines: the list measures the row again.
  return tile->heightForWidth(tile->width()) == tile->height();
}

QWidget* ChatsSection::buildRow(int index, QWidget* parent) {
  const QString key = _listScroll->keyAt(index);
  if (key == kArchiveKey) {
    // Starts empty and is filled by fillArchiveRow, the same way _finishSync updates it later.
    auto* row = new ArchiveRow({}, [this] { _setArchive(true); }, parent);
    fillArchiveRow(row);
    return row;
  }
  if (key == QLatin1String(kEndKey)) {
    return new EndGap(kBottomGap + (_editMode ? kBulkBarRoom : 0), parent);
  }
  const Chat* chat = std::as_const(_app).chatById(key.mid(1).toLongLong());
  // The chat may have gone since the keys were set. A one-pixel gap stands in, as the list expects
  // a widget for each key.
  if (!chat) return new EndGap(1, parent);
  if (_editMode) return editRow(*chat, parent, false);
  _shown = chat->id;
  ChatTile* tile = makeTile(*chat, nullptr);
  if (_rowGround) tile->setGround(_rowGround);
  QList<SwipeAction> start = _swipeStart(*chat);
  QList<SwipeAction> end = _swipeEnd(*chat);
  if (start.isEmpty() && end.isEmpty()) {
    tile->setParent(parent);
    return tile;
  }
  const QString sides = _swipeSides(*chat);
  // An action runs for the chat the row shows when it is tapped, as that chat's own.
  const QPointer<ChatTile> shown(tile);
  // Each action is replaced by one that remembers only its side and position and asks for the
  // current chat's actions when tapped. After a rebind from chat 5 to chat 8, the second action at
  // the start then acts on chat 8. This works because only rows with equal sides are reused.
  for (auto* side : {&start, &end}) {
    const bool atStart = side == &start;
    for (qsizetype i = 0; i < side->size(); ++i) {
      (*side)[i].onTap = [this, shown, atStart, i] {
        const Chat* c = shown ? std::as_const(_app).chatById(shown->model().chatId) : nullptr;
        if (!c) return;
        const QList<SwipeAction> now = atStart ? _swipeStart(*c) : _swipeEnd(*c);
        if (i < now.size() && now[i].onTap) now[i].onTap();
      };
    }
  }
  auto* swipe = new SwipeActions(tile, std::move(start), std::move(end), parent);
  swipe->setObjectName(QStringLiteral("swipe") + QString::number(chat->id));
  swipe->setProperty(kSidesProperty, sides);
  return swipe;
}

// An empty function means that the row has to be built. Otherwise the returned function is offered
// an old row: it either turns it into this chat's row and returns true, or returns false before
// changing it.
std::function<bool(QWidget*)> ChatsSection::reuseRow(int index) {
  if (_editMode) return {};
  const QString key = _listScroll->keyAt(index);
  if (!key.startsWith(QLatin1Char('c'))) return {};
  const Chat* chat = std::as_const(_app).chatById(key.mid(1).toLongLong());
  if (!chat) return {};
  const qint64 id = chat->id;
  QString sides = _swipeSides(*chat);
  const bool plain = sides.isEmpty();
  chat_row::Model model = chat_row::model(_app, *chat, rowSelected(*chat));
  return [this, id, plain, sides = std::move(sides), model = std::move(model)](QWidget* row) {
    auto* swipe = qobject_cast<SwipeActions*>(row);
    auto* tile = qobject_cast<ChatTile*>(swipe ? swipe->child() : row);
    if (!tile || (swipe && swipe->dx() != 0)) return false;
    if (plain ? swipe != nullptr : !swipe || swipe->property(kSidesProperty).toString() != sides)
      return false;
    // Looked up again by id, since the function runs later than the lookup above and the earlier
    // pointer may no longer be good.
    const Chat* chat = std::as_const(_app).chatById(id);
    if (!chat) return false;
    tile->rebind(model);
    markCall(tile, *chat);
    _shown = id;
    if (swipe) swipe->setObjectName(QStringLiteral("swipe") + QString::number(id));
    return true;
  };
}

void ChatsSection::rebuildReorder() {
  QList<ReorderBlock::Row> rows;
  for (qint64 id : std::as_const(_visibleIds)) {
    const Chat* c = std::as_const(_app).chatById(id);
    if (!c) continue;
    // Only pinned rows get a grip, so only they can be dragged.
    rows.append({id, editRow(*c, _reorder, c->pinned), c->pinned});
  }
  // The pinned block leads, whatever order the server listed the chats in.
  std::stable_partition(rows.begin(), rows.end(), [](const ReorderBlock::Row& r) { return r.pinned; });
  _reorder->setRows(std::move(rows));
}

void ChatsSection::_open(const Chat& chat) {
  // Copied first: clearing the search and the open callback can both lead to changes in the list
  // this reference may point into.
  const Chat copy = chat;
  // Has to run before the search is cleared, as the conditions read the query and the focus.
  if (!_query.isEmpty() || _searchFocused || _searchText->hasFocus()) _remember(copy);
  // Cleared with its signals, so the "×" goes with the text.
  _searchText->clear();
  // Called outright because clear() emits no textChanged when the field is already empty.
  _onSearch(QString());
  _searchText->clearFocus();
  if (_onOpen) _onOpen(copy);
}

void ChatsSection::_setArchive(bool archive) {
  if (archive == _archive) return;
  _archive = archive;
  // The two lists share one view, so the scroll place of one would otherwise carry over to the
  // other.
  _listScroll->setOffset(0);
  sync();
}

void ChatsSection::_setEditMode(bool on) {
  if (on == _editMode) return;
  _editMode = on;
  // Rows change their shape: every key is built anew.
  _listScroll->setKeys({});
  // Emptied along with the keys, so that the chats sync finds count as a changed list and their
  // keys are set again.
  _visibleIds.clear();
  sync();
}

void ChatsSection::_chooseFolder(int index) {
  _app.setFolderIndex(index);
  sync();
}

void ChatsSection::_newChatMenu() {
  // The lambda captures nothing and takes the section as a parameter. Parameters are copied into
  // the coroutine's frame, whereas captures would be lost with the lambda object at the first
  // suspension.
  auto run = [](ChatsSection* self) -> QCoro::Task<> {
    const StillShown shown(self);
    QList<MenuRow*> rows;
    rows.append(widgets::menuRow(self, QStringLiteral("chat"), QStringLiteral("compose"),
                                 i18n::tr(QStringLiteral("New chat"))));
    rows.append(widgets::menuRow(self, QStringLiteral("group"), QStringLiteral("contacts"),
                                 i18n::tr(QStringLiteral("Create group"))));
    rows.append(widgets::menuRow(self, QStringLiteral("secret"), QStringLiteral("lock"),
                                 i18n::tr(QStringLiteral("Create secret chat"))));
    rows.append(widgets::menuRow(self, QStringLiteral("channel"), QStringLiteral("megaphone"),
                                 i18n::tr(QStringLiteral("Create channel"))));
    const QPoint at = self->_newChatButton->mapToGlobal(QPoint(0, self->_newChatButton->height()));
    const std::optional<QVariant> choice = co_await menu::popup(self, at, rows, row_actions::menuOptions());
    // Checked before self is touched again, as the section may have gone while the menu was open.
    if (!shown || !choice) co_return;
    const QString value = choice->toString();
    if (value == QLatin1String("chat")) {
      co_await self->_newChat();
    } else if (value == QLatin1String("group")) {
      co_await self->_newChat(true);
    } else if (value == QLatin1String("secret")) {
      co_await self->_newChat(false, true);
    } else if (value == QLatin1String("channel")) {
      co_await self->_newChat(true, false, true);
    }
  };
  detached(run(this));
}

QCoro::Task<> ChatsSection::_newChat(bool group, bool secret, bool channel) {
  const StillShown shown(this);
  // Shared with the sheet, so the result can still be read after the sheet has closed. It stays
  // empty when no chat was chosen.
  auto result = std::make_shared<std::optional<Chat>>();
  auto* content = new NewChatSheet(_app, group, secret, channel, result);
  BottomSheet::Options options;
  options.maxHeightFactor = new_chat::kHeightShare;
  options.maxWidth = new_chat::kMaxWidth;
  co_await sheet::show(this, content, options);
  if (!shown || !*result) co_return;
  _open(**result);
}

QCoro::Task<> ChatsSection::_reorderPinned(QList<qint64> ids) {
  const StillShown shown(this);
  AppState* app = &_app;
  // The error is carried out of the handlers as text because C++ does not allow co_await inside a
  // catch block, and the reload below needs one.
  QString failure;
  try {
    co_await app->reorderPinned(ids);
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure.isEmpty()) co_return;
  if (!shown) co_return;
  widgets::toast(this, failure);
  // The list shows the server's order again.
  co_await bestEffort(QStringLiteral("pin order reload failed"), app->refreshChats());
}

QCoro::Task<> ChatsSection::_devScroll() {
  const StillShown shown(this);
  const QHash<QString, QString> env = co_await host::devEnvironment();
  if (!shown) co_return;
  bool ok = false;
  const double target = env.value(QStringLiteral("LK_DEV_SCROLL")).toDouble(&ok);
  // Without a usable number nothing is scrolled; infinity and NaN parse as numbers and are ruled
  // out separately.
  if (!ok || !std::isfinite(target)) co_return;
  for (int i = 0; i < kDevScrollTries; ++i) {
    if (!_app.chats.isEmpty() && _body == Body::list) break;
    co_await clock::sleep(kDevScrollStep);
    if (!shown) co_return;
  }
  co_await clock::sleep(kDevScrollSettle);
  // Checked again because the waiting may have run out of tries, or another page may have come up
  // meanwhile.
  if (!shown || _body != Body::list) co_return;
  _listScroll->setOffset(std::clamp(target, 0.0, _listScroll->maxOffset()));
}

bool ChatsSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _searchText && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    _searchFocused = event->type() == QEvent::FocusIn;
    syncStories();
    syncTabs();
    syncBody();
  }
  // The event is passed on, so the field still handles its own focus change.
  return QWidget::eventFilter(watched, event);
}

void ChatsSection::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  syncOpaqueRows();
  placeBulkBar();
}

// ---- ReorderBlock

ReorderBlock::ReorderBlock(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reorderBlock"));
}

void ReorderBlock::setRows(QList<Row> rows) {
  if (_drag >= 0) return;  // a drag in progress keeps its rows
  // The block owns its row widgets and deletes the old ones here; callers must not keep pointers
  // to them or to their grips.
  for (const Row& r : std::as_const(_rows))
    delete r.widget;
  _rows = std::move(rows);
  _grips.clear();
  for (const Row& r : std::as_const(_rows)) {
    r.widget->setParent(this);
    r.widget->show();
    QWidget* grip = r.pinned ? r.widget->findChild<QWidget*>(QStringLiteral("grip")) : nullptr;
    // _grips runs parallel to _rows, with null for a row that is not pinned, so an index found in
    // one is valid in the other.
    _grips.append(grip);
    if (grip) grip->installEventFilter(this);
  }
  place();
  updateGeometry();
}

QWidget* ReorderBlock::gripOf(qint64 chatId) const {
  for (int i = 0; i < _rows.size(); ++i) {
    if (_rows[i].chatId == chatId) return _grips[i];
  }
  return nullptr;
}

int ReorderBlock::pinnedCount() const {
  int n = 0;
  for (const Row& r : _rows)
    n += r.pinned ? 1 : 0;
  return n;
}

// A widget without a height that depends on its width returns -1 here, and its size hint is used
// instead.
int ReorderBlock::heightForWidth(int width) const {
  int h = 0;
  for (const Row& r : _rows)
    h +=
        r.widget->heightForWidth(width) > 0 ? r.widget->heightForWidth(width) : r.widget->sizeHint().height();
  return h + chats_section::kReorderBottom;
}

QSize ReorderBlock::sizeHint() const {
  return QSize(320, heightForWidth(width() > 0 ? width() : 320));
}

void ReorderBlock::resizeEvent(QResizeEvent*) {
  place();
}

// Lays the rows out from top to bottom. During a drag the held row follows the pointer while the
// others close up around the slot it would drop into. Relies on the pinned rows coming first, as
// rebuildReorder arranges them.
void ReorderBlock::place() {
  const int w = width();
  QList<int> heights;
  for (const Row& r : _rows) {
    const int h = r.widget->heightForWidth(w);
    heights.append(h > 0 ? h : r.widget->sizeHint().height());
  }
  // Slots of the pinned block with the dragged row taken out and put where it hovers.
  QList<int> order;
  for (int i = 0; i < _rows.size(); ++i)
    order.append(i);
  if (_drag >= 0) {
    const int pinned = pinnedCount();
    double centre = _dragY + heights[_drag] / 2.0;
    int k = 0;
    double y = 0;
    for (int i = 0; i < pinned; ++i) {
      // The slot is the number of other pinned rows whose middle lies above the held row's middle.
      // With rows 70 high and the first one dragged to y = 80, its middle is 115: the second row's
      // 105 is passed, the third's 175 is not, so the slot is 1.
      if (i != _drag && y + heights[i] / 2.0 < centre) ++k;
      y += heights[i];
    }
    order.removeAt(_drag);
    order.insert(k, _drag);
  }
  int y = 0;
  for (int slot = 0; slot < order.size(); ++slot) {
    const int i = order[slot];
    if (i == _drag) {
      // Placed at the drag position, while y below still advances by its height, which leaves a
      // gap at the slot where it would land.
      _rows[i].widget->setGeometry(0, int(_dragY), w, heights[i]);
      _rows[i].widget->raise();
    } else {
      _rows[i].widget->setGeometry(0, y, w, heights[i]);
    }
    y += heights[i];
  }
  update();
}

void ReorderBlock::paintEvent(QPaintEvent*) {
  // Draws only during a drag: a rounded plate behind the held row.
  if (_drag < 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect r = _rows[_drag].widget->geometry();
  p.setPen(Qt::NoPen);
  p.setBrush(ChatTheme::chat(this).surface);
  p.drawRoundedRect(QRectF(r).adjusted(4, 0, -4, 0), 14, 14);
}

bool ReorderBlock::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
    return false;
  const int index = int(_grips.indexOf(qobject_cast<QWidget*>(watched)));
  if (index < 0) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (mouse->button() != Qt::LeftButton) return false;
      _drag = index;
      // Measured in the block's coordinates. The grip moves along with its row, so positions
      // relative to the grip would shift under the pointer.
      _pressY = mapFromGlobal(mouse->globalPosition()).y();
      _dragY = _rows[index].widget->y();
      _rows[index].widget->setAutoFillBackground(true);
      return true;
    case QEvent::MouseMove: {
      if (_drag < 0) return false;
      const double y = mapFromGlobal(mouse->globalPosition()).y();
      const QWidget* w = _rows[_drag].widget;
      int pinnedHeight = 0;
      for (int i = 0; i < pinnedCount(); ++i)
        pinnedHeight += _rows[i].widget->height();
      // Keeps the row within the pinned block: three pinned rows of 70 make 210, so the top of one
      // can lie between 0 and 140.
      _dragY = std::clamp(_dragY + (y - _pressY), 0.0, double(std::max(0, pinnedHeight - w->height())));
      _pressY = y;
      place();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (_drag < 0) return false;
      const int a = _drag;
      // The slot it was dropped in, as place() found it.
      int k = 0;
      double y = 0;
      const double centre = _dragY + _rows[a].widget->height() / 2.0;
      for (int i = 0; i < pinnedCount(); ++i) {
        if (i != a && y + _rows[i].widget->height() / 2.0 < centre) ++k;
        y += _rows[i].widget->height();
      }
      _rows[a].widget->setAutoFillBackground(false);
      // Cleared before moved is sent, since setRows ignores new rows while a drag is on. The
      // place() that follows puts the rows back in their old order until the app reports the new
      // one.
      _drag = -1;
      place();
      // Turns the slot into the gap that reordered expects. Dropping the first of [A, B, C] into
      // slot 1 sends (0, 2), which gives [B, A, C]. A row dropped where it began sends nothing.
      if (k != a) Q_EMIT moved(a, k > a ? k + 1 : k);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace lk
