/*
 * Builds the two pages behind the chat list's search field and carries out the search itself. One
 * page holds a strip of people and the recent chats, the other a keyed virtual list of matching
 * chats, people and messages. Chats are matched locally against the query, while people and
 * messages come from the server and lie in the section's _people and _found until the results page
 * copies them in its rebuild(). Rows keep ids, not pointers, in their tap callbacks: the chat is
 * looked up again at the tap and handed to the section's _open.
 */
#include "home/home_search.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "home/chat_row.h"
#include "home/chats_section.h"
#include "kit/avatar.h"
#include "kit/still_shown.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "shared/header.h"

namespace lk {

namespace home_search {

// Keeps the stored order and any duplicates. A part that is not a number is skipped, so "5, x,7"
// gives 5 and 7, and an empty text gives an empty list.
QList<qint64> parseRecent(const QString& stored) {
  QList<qint64> out;
  for (QStringView part : QStringView(stored).split(QLatin1Char(','))) {
    bool ok = false;
    const qint64 id = part.trimmed().toLongLong(&ok);
    if (ok) out.append(id);
  }
  return out;
}

// The newest id goes first and its older entry is left out, so opening a chat again moves it to
// the front: 9 added to 4,9,2 gives "9,4,2". The new id counts towards kRecentMax, and what lies
// beyond that falls off the end.
QString remembered(const QList<qint64>& recent, qint64 chatId) {
  QStringList parts{QString::number(chatId)};
  for (qint64 id : recent) {
    if (parts.size() >= kRecentMax) break;
    if (id != chatId) parts.append(QString::number(id));
  }
  return parts.join(QLatin1Char(','));
}

// Both sides are lowered and compared as substrings, and the result keeps the order of the chat
// list. The saved chat is matched by its translated name, not by its title. An empty query matches
// every chat.
QList<qint64> matchingChats(const ChatList& chats, const QString& query) {
  const QString q = query.toLower();
  const QString saved = i18n::tr(QStringLiteral("Saved Messages")).toLower();
  QList<qint64> out;
  for (const Chat& c : chats) {
    if (c.isSaved() ? saved.contains(q) : c.title.toLower().contains(q)) out.append(c.id);
  }
  return out;
}

// With a peer the colour follows the user, so a chat and that user share it. Without one the
// number is derived from the chat: id 5 gives 38.
qint64 colourId(const Chat& chat) {
  return chat.peer ? chat.peer->id : chat.id * 7 + 3;
}

// The entry in the app's users wins over the peer copy in the chat, even when that entry has no
// picture. The copy serves only for users who are not in the map.
std::optional<qint64> pictureOf(const AppState& app, const Chat& chat) {
  if (!chat.peer) return chat.avatarFile;
  const auto it = app.users.constFind(chat.peer->id);
  return it != app.users.constEnd() ? it->avatarFile : chat.peer->avatarFile;
}

}  // namespace home_search

using namespace home_search;

namespace {

constexpr int kHeaderPadTop = 14;
constexpr int kHeaderPadBottom = 6;
constexpr int kStripGap = 6;
constexpr int kLinkSize = 14;
constexpr int kNotePad = 28;
constexpr double kHoverAlpha = 0.05;
constexpr int kEndGap = 24;

// The text on one line: line breaks as blanks.
QString oneLine(QString text) {
  // The pair has to go first: replaced one by one, a "\r\n" would leave two blanks.
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

// A gap of a fixed height.
class Gap : public QWidget {
 public:
  Gap(int h, QWidget* parent) : QWidget(parent), _h(h) {}
  QSize sizeHint() const override { return {1, _h}; }

 private:
  int _h;
};

// The subtitle of a recent chat with a peer.
QString presence(const AppState& app, const Chat& chat) {
  // The empty text for a chat without a peer makes SearchRow drop its second line and centre the
  // title alone.
  if (!chat.peer) return {};
  const auto it = app.users.constFind(chat.peer->id);
  const User& u = it != app.users.constEnd() ? *it : *chat.peer;
  return u.online ? i18n::tr(QStringLiteral("online")) : i18n::lastSeen(u.lastSeen);
}

}  // namespace

// ---- TapRow

TapRow::TapRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
  // A row must not take the focus on a click, as the search page stays only while the search field
  // has it.
  setFocusPolicy(Qt::NoFocus);
  if (_onTap) setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void TapRow::tap() {
  if (_onTap) _onTap();
}

// The press is accepted for other buttons and for rows without a callback too, so it does not
// travel on to the parent.
void TapRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && _onTap) {
    _pressed = true;
    update();
  }
  e->accept();
}

void TapRow::mouseReleaseEvent(QMouseEvent* e) {
  // A tap needs a left press on this row and a left release inside it, so sliding off before
  // letting go cancels it. The release of another button clears the pressed state as well.
  const bool fire = _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  _pressed = false;
  update();
  e->accept();
  // The callback comes last: it can lead to a rebuild that retires this row, so nothing after it
  // should touch the row.
  if (fire) tap();
}

void TapRow::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void TapRow::leaveEvent(QEvent*) {
  _hover = false;
  _pressed = false;
  update();
}

void TapRow::paintEvent(QPaintEvent*) {
  // A row without a callback shows no highlight, in line with its missing pointer cursor.
  // Otherwise the ink is laid over the row at 0.05 for hover and 0.10 while pressed.
  if (!_onTap || (!_hover && !_pressed)) return;
  QPainter p(this);
  QColor c = inkOf(this);
  c.setAlphaF(_pressed ? 2 * kHoverAlpha : kHoverAlpha);
  p.fillRect(rect(), c);
}

// ---- SearchRow

SearchRow::SearchRow(AppState&, Avatar* avatar, QString title, QString subtitle, QString stamp,
                     bool boldTitle, std::function<void()> onTap, QWidget* parent)
    : TapRow(std::move(onTap), parent),
      _avatar(avatar),
      _title(std::move(title)),
      _subtitle(oneLine(std::move(subtitle))),
      _stamp(std::move(stamp)),
      _bold(boldTitle) {
  setObjectName(QStringLiteral("searchRow"));
  // The row takes over the avatar, which callers create without a parent. The avatar lets mouse
  // events through, or a press on the picture would not reach the row.
  _avatar->setParent(this);
  _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The height is the larger of the avatar and the text lines, plus the padding. Each line is taken
// as its font size plus 6, the same sum paintEvent uses to place the texts.
QSize SearchRow::sizeHint() const {
  const int avatar = int(_avatar->diameter());
  const int texts = kTitleSize + 6 + (_subtitle.isEmpty() ? 0 : kSubtitleSize + 6);
  return {200, std::max(avatar, texts) + 2 * kRowPadV};
}

void SearchRow::resizeEvent(QResizeEvent*) {
  const int d = int(_avatar->diameter());
  _avatar->setGeometry(kRowPadH, (height() - d) / 2, d, d);
}

// The base class paints first so that the highlight lies under the texts. The stamp is measured
// before the title because it moves the right edge: the title ends 8 px before the stamp, or at
// the padding when there is none.
void SearchRow::paintEvent(QPaintEvent* e) {
  TapRow::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double left = kRowPadH + _avatar->diameter() + 12;
  double right = width() - kRowPadH;
  const QFont stampFont = fontOf(this, kHitStampSize);
  if (!_stamp.isEmpty()) {
    const QFontMetricsF fm(stampFont);
    const double w = fm.horizontalAdvance(_stamp);
    p.setFont(stampFont);
    p.setPen(ChatTheme::chat(this).subtle);
    p.drawText(QRectF(right - w, kRowPadV, w + 1, kTitleSize + 6), Qt::AlignRight | Qt::AlignVCenter, _stamp);
    right -= w + 8;
  }
  const QFont titleFont = fontOf(this, kTitleSize, _bold ? 600 : 500);
  const QFont subFont = fontOf(this, kSubtitleSize);
  const double titleH = kTitleSize + 6;
  const double subH = _subtitle.isEmpty() ? 0 : kSubtitleSize + 6;
  const double top = (height() - titleH - subH) / 2;
  // In a very narrow row the stamp can push the right edge past the left one, hence the lower
  // bound of 0. This local hides the method of the same name, which is why the subtitle below asks
  // this->width().
  const double width = std::max(0.0, right - left);
  p.setFont(titleFont);
  p.setPen(inkOf(this));
  p.drawText(QRectF(left, top, width, titleH), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(titleFont).elidedText(_title, Qt::ElideRight, width));
  if (!_subtitle.isEmpty()) {
    p.setFont(subFont);
    p.setPen(ChatTheme::chat(this).subtle);
    // The stamp stands only beside the title, so the subtitle runs on to the right padding.
    p.drawText(QRectF(left, top + titleH, std::max(0.0, this->width() - kRowPadH - left), subH),
               Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(subFont).elidedText(_subtitle, Qt::ElideRight, this->width() - kRowPadH - left));
  }
}

// ---- SearchTitle

SearchTitle::SearchTitle(QString text, double spacing, bool accent, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _spacing(spacing), _accent(accent) {
  setObjectName(QStringLiteral("searchTitle"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize SearchTitle::sizeHint() const {
  // Measured at weight 700 for both forms, though the plain one is painted at 400. The paddings
  // must match those paintEvent takes off again around the text.
  const QFontMetrics fm(fontOf(this, kSectionTitleSize, 700, _spacing));
  return {fm.horizontalAdvance(_text) + 2 * kRowPadH, kHeaderPadTop + fm.height() + kHeaderPadBottom};
}

void SearchTitle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(fontOf(this, kSectionTitleSize, _accent ? 700 : 400, _spacing));
  p.setPen(_accent ? ChatTheme::chat(this).accent : ChatTheme::chat(this).subtle);
  p.drawText(
      QRectF(kRowPadH, kHeaderPadTop, width() - 2 * kRowPadH, height() - kHeaderPadTop - kHeaderPadBottom),
      Qt::AlignLeft | Qt::AlignVCenter, _text);
}

// ---- TextLink

TextLink::TextLink(QString text, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _onTap(std::move(onTap)) {
  // The callback runs on release, but focus moves on press: a link that took it would pull it from
  // the search field before its own tap had run.
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

QSize TextLink::sizeHint() const {
  const QFontMetrics fm(fontOf(this, kLinkSize, 600));
  return {fm.horizontalAdvance(_text) + 16, fm.height() + 12};
}

void TextLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(fontOf(this, kLinkSize, 600));
  p.setPen(ChatTheme::chat(this).accent);
  p.drawText(rect(), Qt::AlignCenter, _text);
}

void TextLink::mousePressEvent(QMouseEvent* e) {
  // Accepted so that the press does not go on to the widgets below the link.
  e->accept();
}

void TextLink::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// ---- StripItem

StripItem::StripItem(AppState& app, const Chat& chat, std::function<void()> onTap, QWidget* parent)
    : TapRow(std::move(onTap), parent) {
  setObjectName(QStringLiteral("stripItem"));
  // Only the first word is shown, so "Book Club" becomes "Book". Without the trim a leading blank
  // would make the first section empty.
  _name = chat.title.trimmed().section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
  auto* avatar = new Avatar(app_media::of(app), chat.title, chat.peer ? chat.peer->id : chat.id,
                            pictureOf(app, chat), kStripAvatar, false, false, this);
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Centred across the item and 8 px from its top. The name's box in paintEvent starts from the
  // same 8 plus the avatar's size, so the two have to change together.
  avatar->setGeometry((kStripItem - kStripAvatar) / 2, 8, kStripAvatar, kStripAvatar);
  setFixedSize(kStripItem, kStripHeight);
}

QSize StripItem::sizeHint() const {
  return {kStripItem, kStripHeight};
}

void StripItem::paintEvent(QPaintEvent* e) {
  TapRow::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QFont f = fontOf(this, kStripNameSize, 600);
  p.setFont(f);
  p.setPen(inkOf(this));
  const QRectF box(2, 8 + kStripAvatar + 6, width() - 4, kStripNameSize + 6);
  p.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter,
             QFontMetricsF(f).elidedText(_name, Qt::ElideRight, box.width()));
}

// ---- SearchHomePage

SearchHomePage::SearchHomePage(AppState& app, ChatsSection& section, QWidget* parent)
    : QWidget(parent), _app(app), _section(section) {
  setObjectName(QStringLiteral("searchHome"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setAutoFillBackground(false);
  _scroll->viewport()->setAutoFillBackground(false);
  // A click on the page keeps the focus in the search field, so the page stays.
  _scroll->setFocusPolicy(Qt::StrongFocus);
  // The area must accept click focus itself for Qt to hand it on to the proxy. The proxy is set
  // after the policy because Qt passes a new policy on to a proxy already in place, which would
  // change the search field's own.
  _scroll->setFocusProxy(section.searchField());
  v->addWidget(_scroll);
}

// Looks through the current content at any depth and gives an empty list while there is none. The
// pointers are good only until the next rebuild.
QList<StripItem*> SearchHomePage::stripItems() const {
  return _content ? _content->findChildren<StripItem*>() : QList<StripItem*>{};
}

QList<SearchRow*> SearchHomePage::recentRows() const {
  return _content ? _content->findChildren<SearchRow*>() : QList<SearchRow*>{};
}

void SearchHomePage::rebuild() {
  // The old content may be handling the tap that led here: it goes later.
  if (QWidget* old = _scroll->takeWidget()) {
    // setWidget would delete the previous content at once, so it is taken out first. That also
    // hands over its ownership, and without deleteLater it would leak.
    old->hide();
    old->deleteLater();
  }
  _content = new QWidget;
  _content->setObjectName(QStringLiteral("searchHomeContent"));
  _content->setAutoFillBackground(false);
  auto* v = new QVBoxLayout(_content);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  ChatsSection* section = &_section;

  // The people strip.
  QList<const Chat*> strip;
  // Takes the first private chats with a peer, in the order of the chat list. The pointers lead
  // into that list and serve only within this call.
  for (const Chat& c : _app.chats) {
    if (strip.size() >= kStripChats) break;
    if (c.type == QLatin1String("private") && c.peer) strip.append(&c);
  }
  if (!strip.isEmpty()) {
    auto* area = new QScrollArea(_content);
    area->setObjectName(QStringLiteral("peopleStrip"));
    area->setFocusPolicy(Qt::NoFocus);
    area->setFrameShape(QFrame::NoFrame);
    area->setFixedHeight(kStripHeight);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    auto* row = new QWidget;
    row->setAutoFillBackground(false);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(kStripGap, 0, kStripGap, 0);
    h->setSpacing(0);
    for (const Chat* c : strip) {
      // The callback outlives this call, so it keeps the id. If the chat is no longer loaded at
      // the tap, nothing happens.
      const qint64 id = c->id;
      h->addWidget(new StripItem(_app, *c, [this, section, id] {
        if (const Chat* chat = std::as_const(_app).chatById(id)) section->_open(*chat);
      }));
    }
    h->addStretch(1);
    area->setWidget(row);
    v->addWidget(area);
  }

  // The recent chats, as stored, those loaded.
  QList<const Chat*> recent;
  // An id whose chat is not loaded is passed over here but stays in the stored list. When none is
  // loaded the page shows the note and no Clear link, just as with nothing stored.
  for (qint64 id : _section._recent()) {
    if (const Chat* c = std::as_const(_app).chatById(id)) recent.append(c);
  }

  auto* header = new QWidget(_content);
  header->setObjectName(QStringLiteral("recentHeader"));
  auto* hl = new QHBoxLayout(header);
  // A TextLink has 8 px of its own on each side of its text, so the margin is that much smaller
  // and the text still ends at the row padding.
  hl->setContentsMargins(0, 0, kRowPadH - 8, 0);
  hl->setSpacing(0);
  // The stretch gives the title all spare width and pushes the links to the right edge.
  hl->addWidget(new SearchTitle(i18n::tr(QStringLiteral("Recent")).toUpper(), kRecentSpacing, false), 1);
  // Reset on each rebuild, as is _note below: otherwise it would still name a link of the old
  // content when no new one is made.
  _clear = nullptr;
  if (!recent.isEmpty()) {
    _clear = new TextLink(i18n::tr(QStringLiteral("Clear")),
                          [this] { detached(_app.setPref(QString::fromLatin1(kRecentKey), QString())); });
    _clear->setObjectName(QStringLiteral("recentClear"));
    hl->addWidget(_clear, 0, Qt::AlignBottom);
  }
  // Cancel closes nothing itself. It takes the focus from the search field, and that focus is what
  // holds this page.
  _cancel =
      new TextLink(i18n::tr(QStringLiteral("Cancel")), [section] { section->searchField()->clearFocus(); });
  _cancel->setObjectName(QStringLiteral("searchCancel"));
  hl->addWidget(_cancel, 0, Qt::AlignBottom);
  v->addWidget(header);

  MediaSource* source = app_media::of(_app);
  for (const Chat* c : recent) {
    const qint64 id = c->id;
    auto* avatar =
        new Avatar(source, c->title, colourId(*c), pictureOf(_app, *c), kRecentAvatar, false, c->isSaved());
    // The empty stamp leaves the title the full width of the row.
    auto* row = new SearchRow(_app, avatar, chat_row::title(*c), presence(_app, *c), QString(), true,
                              [this, section, id] {
                                if (const Chat* chat = std::as_const(_app).chatById(id)) section->_open(*chat);
                              });
    row->setObjectName(QStringLiteral("recent") + QString::number(id));
    v->addWidget(row);
  }
  _note = nullptr;
  if (recent.isEmpty()) {
    _note = new QLabel(i18n::tr(QStringLiteral("Chats you open from search appear here.")), _content);
    _note->setObjectName(QStringLiteral("recentEmpty"));
    _note->setTextFormat(Qt::PlainText);
    _note->setAlignment(Qt::AlignCenter);
    _note->setWordWrap(true);
    _note->setContentsMargins(kNotePad, kNotePad, kNotePad, kNotePad);
    QPalette p = _note->palette();
    p.setColor(QPalette::WindowText, ChatTheme::of(this).text.subtle);
    _note->setPalette(p);
    v->addWidget(_note);
  }
  // Takes up the height left over when the content is shorter than the page, so the rows stay at
  // the top.
  v->addStretch(1);
  // Handed over once the layout is in place, as QScrollArea expects. From here the area owns the
  // content.
  _scroll->setWidget(_content);
}

// ---- SearchResultsPage

SearchResultsPage::SearchResultsPage(AppState& app, ChatsSection& section, QWidget* parent)
    : QWidget(parent), _app(app), _section(section) {
  setObjectName(QStringLiteral("searchResults"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("searchList"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  _list->setEstimatedHeight(chat_row::kAvatar + 2 * (chat_row::kPadV + chat_row::kRowInsetV));
  _list->setDelegate({[this](int index, QWidget* parent) { return build(index, parent); }, {}});
  v->addWidget(_list);
}

QWidget* SearchResultsPage::rowFor(const QString& key) const {
  return _list->widgetFor(key);
}

void SearchResultsPage::rebuild() {
  _chatIds = matchingChats(_app.chats, _section.query());
  // Both comparisons need the lists of the last rebuild, so they come before the copies below. The
  // sizes are compared first because std::equal reads as many entries from the second list as the
  // first one has. People count as changed only when their ids or order differ.
  const bool peopleChanged = _people.size() != _section.people().size() ||
                             !std::equal(_people.cbegin(), _people.cend(), _section.people().cbegin(),
                                         [](const User& a, const User& b) { return a.id == b.id; });
  const bool foundChanged = _found.size() != _section.found().size() ||
                            !std::equal(_found.cbegin(), _found.cend(), _section.found().cbegin(),
                                        [](const Message& a, const Message& b) {
                                          return a.id == b.id && a.text == b.text && a.chatId == b.chatId;
                                        });
  _people = _section.people();
  _found = _section.found();
  // The first letter of a key tells its kind, and build() relies on that: c for a chat id, u for a
  // user id, m for a place in _found, with "h:" for headings and "end" for the gap below. An empty
  // group gets no heading.
  QList<QString> keys;
  // The 4 stands for three headings and the end gap: 2 chats, 1 person and 3 messages make 10
  // keys.
  keys.reserve(_chatIds.size() + _people.size() + _found.size() + 4);
  if (!_chatIds.isEmpty()) {
    keys.append(QStringLiteral("h:chats"));
    for (qint64 id : std::as_const(_chatIds))
      keys.append(QStringLiteral("c") + QString::number(id));
  }
  if (!_people.isEmpty()) {
    keys.append(QStringLiteral("h:people"));
    for (const User& u : std::as_const(_people))
      keys.append(QStringLiteral("u") + QString::number(u.id));
  }
  if (!_found.isEmpty()) {
    // Messages are keyed by position, so after another search "m0" can mean a different hit under
    // the same key. The key alone does not show that, which is why foundChanged leads to a refill
    // below.
    keys.append(QStringLiteral("h:messages"));
    for (int i = 0; i < _found.size(); ++i)
      keys.append(QStringLiteral("m") + QString::number(i));
  }
  if (!keys.isEmpty()) keys.append(QStringLiteral("end"));
  _list->setKeys(keys);
  // Rows that stayed but show other data are refilled.
  const auto [first, last] = _list->visibleRange();
  if (first < 0) return;
  // Keys are gathered first and refreshed after the loop, so the walk over the visible range is
  // over before any row changes.
  QList<QString> stale;
  for (int i = first; i <= last; ++i) {
    const QString key = _list->keyAt(i);
    if (key.startsWith(QLatin1Char('c'))) {
      auto* tile = qobject_cast<ChatTile*>(_list->widgetFor(key));
      const Chat* chat = std::as_const(_app).chatById(key.mid(1).toLongLong());
      // Compares what the tile shows with a model made anew. The last argument has to be the same
      // as in build(), or unchanged tiles could look stale. A row that is no ChatTile, such as the
      // gap for a missing chat, is left alone.
      if (tile && chat && tile->model() != chat_row::model(_app, *chat, false)) stale.append(key);
    } else if ((key.startsWith(QLatin1Char('m')) && foundChanged) ||
               (key.startsWith(QLatin1Char('u')) && peopleChanged)) {
      stale.append(key);
    }
  }
  for (const QString& key : std::as_const(stale))
    _list->refresh(key);
}

// Turns the index into its key and builds the row from that. Chats are read from the app, people
// and messages from the copies made by rebuild(). Every path returns a widget: where the data
// behind a key is gone, a gap of 1 px takes the row's place.
QWidget* SearchResultsPage::build(int index, QWidget* parent) {
  const QString key = _list->keyAt(index);
  ChatsSection* section = &_section;
  if (key == QLatin1String("h:chats"))
    return new SearchTitle(i18n::tr(QStringLiteral("Chats")).toUpper(), kSectionSpacing, true, parent);
  if (key == QLatin1String("h:people"))
    return new SearchTitle(i18n::tr(QStringLiteral("People")).toUpper(), kSectionSpacing, true, parent);
  if (key == QLatin1String("h:messages"))
    return new SearchTitle(i18n::tr(QStringLiteral("Messages")).toUpper(), kSectionSpacing, true, parent);
  if (key == QLatin1String("end")) return new Gap(kEndGap, parent);
  // What follows the letter is an id for chats and people and an index for messages: "m12" gives
  // 12.
  const qint64 n = key.mid(1).toLongLong();
  if (key.startsWith(QLatin1Char('c'))) {
    const Chat* chat = std::as_const(_app).chatById(n);
    if (!chat) return new Gap(1, parent);
    auto* tile = new ChatTile(
        app_media::of(_app), chat_row::model(_app, *chat, false),
        [this, section, n] {
          if (const Chat* c = std::as_const(_app).chatById(n)) section->_open(*c);
        },
        [](QPoint) {}, parent);
    tile->setLine(true);
    return tile;
  }
  if (key.startsWith(QLatin1Char('u'))) {
    const auto it = std::find_if(_people.cbegin(), _people.cend(), [n](const User& u) { return u.id == n; });
    if (it == _people.cend()) return new Gap(1, parent);
    AppState* app = &_app;
    auto* tile = new PersonTile(_app, *it, [app, section, n] {
      // Its failure is not caught here: it goes to the global handler.
      auto open = [](AppState* app, ChatsSection* section, qint64 userId) -> QCoro::Task<> {
        // Taken before the wait and asked after it, as the section must not be touched if it went
        // away while the chat was being opened.
        const StillShown shown(section);
        const Chat chat = co_await app->openPrivate(userId);
        if (shown) section->_open(chat);
      };
      // The coroutine can outlive this handler, so the lambda captures nothing. Parameters are
      // copied into the coroutine's frame, while captures would die with the lambda when the
      // handler returns.
      detached(open(app, section, n));
    });
    tile->setParent(parent);
    return tile;
  }
  if (key.startsWith(QLatin1Char('m')) && n >= 0 && n < _found.size()) {
    const Message& m = _found.at(n);
    const Chat* chat = std::as_const(_app).chatById(m.chatId);
    const QString title = chat ? chat_row::title(*chat) : QString();
    auto* avatar = new Avatar(app_media::of(_app), chat ? chat->title : QStringLiteral("?"),
                              chat && chat->peer ? chat->peer->id : m.chatId, std::nullopt, kHitAvatar, false,
                              chat && chat->isSaved());
    // Left empty for a hit whose chat is not loaded. TapRow then shows neither pointer cursor nor
    // highlight and ignores taps, and the row has no title and a "?" for its avatar.
    std::function<void()> onTap;
    if (chat) {
      const qint64 chatId = chat->id;
      onTap = [this, section, chatId] {
        if (const Chat* c = std::as_const(_app).chatById(chatId)) section->_open(*c);
      };
    }
    auto* row = new SearchRow(_app, avatar, title, m.text, i18n::shortStamp(m.createdAt), false,
                              std::move(onTap), parent);
    row->setObjectName(QStringLiteral("hit") + QString::number(n));
    return row;
  }
  return new Gap(1, parent);
}

// ---- The search operations of the chats section

void ChatsSection::_onSearch(const QString& text) {
  _query = text.trimmed();
  // Needed for the short query above all: without it a timer started by a longer text would still
  // fire after that text was cut down.
  _debounce.stop();
  if (_query.size() >= chats_section::kSearchMin) {
    _debounce.start(kDebounce);
  } else {
    // Below the minimum length the old hits go at once. For a longer query they stay until an
    // answer replaces them, so the list does not empty between two searches.
    _people.clear();
    _found.clear();
  }
  syncStories();
  syncTabs();
  syncBody();
}

QCoro::Task<> ChatsSection::_serverSearch() {
  // The query and the api are copied, as both can change during the waits. The copies are compared
  // with the current ones at the end, and the shared pointer keeps the api alive until then.
  const QString q = _query;
  const StillShown shown(this);
  const std::shared_ptr<Api> api = _app.api;
  if (!api) co_return;
  // Both go out before either is awaited.
  QCoro::Task<QList<User>> usersCall = api->searchUsers(q);
  QCoro::Task<QList<Message>> messagesCall = api->search(q);
  QList<User> users;
  QList<Message> messages;
  bool failed = false;
  // Each answer has its own try block, so a failure of the first still lets the second be awaited.
  // One failure is enough to discard both.
  try {
    users = co_await std::move(usersCall);
  } catch (...) {
    failed = true;
  }
  try {
    messages = co_await std::move(messagesCall);
  } catch (...) {
    failed = true;
  }
  // The guard has to be tested before _query and _app, since those are read through the section
  // itself. An answer for "car" that arrives when the field already says "card" is dropped, and so
  // is one from an api that was since replaced. In all these cases the lists stay as they are.
  if (failed || !shown || _query != q || _app.api != api) co_return;
  const std::optional<User> me = _app.me();
  _people.clear();
  // The signed-in user is left out of the people. While that user is not known, everyone found is
  // kept.
  for (const User& u : std::as_const(users)) {
    if (!me || u.id != me->id) _people.append(u);
  }
  // Both lists are replaced without a wait in between, so the page does not get people of one
  // query with messages of another.
  _found = std::move(messages);
  syncBody();
}

void ChatsSection::_remember(const Chat& chat) {
  // Reads the stored list, puts this chat in front and writes the whole text back under the key
  // that _recent() reads and the Clear link empties. The write is not awaited.
  detached(_app.setPref(QString::fromLatin1(kRecentKey), remembered(_recent(), chat.id)));
}

QList<qint64> ChatsSection::_recent() const {
  // Parsed from the preference on each call, so there is no second copy to keep in step.
  return parseRecent(_app.pref<QString>(QString::fromLatin1(kRecentKey), QString()));
}

QWidget* ChatsSection::_searchHome() {
  // Made without a parent, so the caller has to place the page. The member keeps it within reach
  // of the section's other methods, as _resultsPage does for the results.
  _homePage = new SearchHomePage(_app, *this);
  return _homePage;
}

QWidget* ChatsSection::_searchResults() {
  _resultsPage = new SearchResultsPage(_app, *this);
  return _resultsPage;
}

}  // namespace lk
