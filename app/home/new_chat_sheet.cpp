/*
 * Runs the sheet for starting a private or secret chat, or gathering a group or channel. An Index
 * holds prepared names, logins and keys of the directory; listing() filters and sorts with it, and
 * rebuild() turns the outcome into row keys, from which build() makes the widgets. Typing,
 * sorting, entering group mode and directory changes lead back to rebuild(). Picked members live
 * in _picked and _pickedUsers and appear both as chips and as checked rows. Calls that produce a
 * chat run through _done(), which blocks further ones with _busy, fills the shared result and
 * closes the sheet.
 */
#include "home/new_chat_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "accounts/join.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/secret.h"
#include "core/app_media.h"
#include "core/state.h"
#include "home/home_search.h"
#include "home/row_actions.h"
#include "kit/avatar.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/tap_area.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "shared/header.h"
#include "shared/person_row.h"

namespace lk {

namespace new_chat {

// The heading a person is filed under when sorted by name: " anna" gives "A", and a name that is
// empty or all blanks gives "#".
QString letterOf(const QString& displayName) {
  const QString name = displayName.trimmed();
  if (name.isEmpty()) return QStringLiteral("#");
  // Two ASCII characters in a row: the first is a cluster of its own.
  if (name.at(0).unicode() < 0x80 && (name.size() == 1 || name.at(1).unicode() < 0x80))
    return name.left(1).toUpper();
  // Reached when one of the first two UTF-16 units is not ASCII, such as an "e" followed by a
  // combining accent, which a plain cut after one unit would split.
  return join::firstGrapheme(name).toUpper();
}

// Prepares what each search would otherwise compute again. The four lists run parallel to the
// directory, so position i means the same person in all of them. The address and length are kept
// only to recognise the directory later; no copy of it is held.
Index Index::of(const QList<User>& directory) {
  Index out;
  out.data = directory.constData();
  out.size = directory.size();
  out.names.reserve(directory.size());
  out.logins.reserve(directory.size());
  out.letters.reserve(directory.size());
  out.keys.reserve(directory.size());
  for (const User& u : directory) {
    out.names.append(u.displayName.trimmed().toLower());
    out.logins.append(u.login.toLower());
    out.letters.append(letterOf(u.displayName));
    out.keys.append(QStringLiteral("p") + QString::number(u.id));
  }
  return out;
}

// A cheap identity test on address and length, not on content. A list changed in place with the
// same length would still pass, so whoever learns of such a change must drop the index.
bool Index::covers(const QList<User>& directory) const {
  return data == directory.constData() && size == directory.size();
}

// Returns positions in the directory, not users, so the result is valid only for the directory and
// index it was made from. A person is kept when the query occurs anywhere in the name or the
// login; an empty query keeps everyone.
QList<Listed> listing(const QList<User>& directory, const Index& index, const QHash<qint64, User>& users,
                      const QString& query, bool byName) {
  const QString q = query.trimmed().toLower();
  struct Kept {
    int index;
    bool online = false;
    qint64 lastSeen = 0;
  };
  std::vector<Kept> kept;
  kept.reserve(size_t(directory.size()));
  for (int i = 0; i < directory.size(); ++i) {
    if (!q.isEmpty() && !index.names.at(i).contains(q) && !index.logins.at(i).contains(q)) continue;
    Kept k{i};
    // Presence is looked up once per person before sorting, so the comparison needs no hash
    // lookups. The entry in users wins over the directory's; a person missing there falls back to
    // the directory.
    if (!byName) {
      const User& u = directory.at(i);
      const auto it = users.constFind(u.id);
      const User& fresh = it != users.constEnd() ? *it : u;
      k.online = fresh.online;
      k.lastSeen = fresh.lastSeen;
    }
    kept.push_back(k);
  }
  if (byName) {
    // People with equal names keep their directory order. Empty names sort first, which puts them
    // under "#".
    std::stable_sort(kept.begin(), kept.end(), [&index](const Kept& a, const Kept& b) {
      return index.names.at(a.index) < index.names.at(b.index);
    });
  } else {
    // Online people come first, then the most recently seen. With A offline at 50, B online at 10
    // and C offline at 90 the order is B, C, A.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.online != b.online) return a.online;
      return a.lastSeen > b.lastSeen;
    });
  }
  QList<Listed> out;
  out.reserve(qsizetype(kept.size()));
  // Points into index.letters, which does not change during the loop, so no letter is copied for
  // the comparison.
  const QString* last = nullptr;
  for (const Kept& k : kept) {
    Listed row{k.index, {}};
    if (byName) {
      const QString& letter = index.letters.at(k.index);
      // Only the first row of a run carries the header: adam, anna, bob get "A", nothing, "B".
      if (!last || letter != *last) row.header = letter;
      last = &letter;
    }
    out.append(std::move(row));
  }
  return out;
}

// Builds an index for this one call, for callers that keep none.
QList<Listed> listing(const QList<User>& directory, const QHash<qint64, User>& users, const QString& query,
                      bool byName) {
  return listing(directory, Index::of(directory), users, query, byName);
}

}  // namespace new_chat

using namespace new_chat;

namespace {

constexpr int kHeaderHeight = 52;
constexpr int kCloseSize = 32;
// The fixed rows line up with the people.
static_assert(kAvatar == PersonRow::kAvatar && kRowPadH == PersonRow::kPadH && kRowPadV == PersonRow::kPadV);
constexpr int kSortTextSize = 13;
constexpr int kCreateTextSize = 16;
constexpr int kFieldHeight = 44;

// A header control drawn as text (or an icon) that ignores taps while disabled.
class HeaderControl : public TapArea {
 public:
  enum class Look { pill, text, close };
  HeaderControl(Look look, QString text, std::function<void()> onTap, QWidget* parent)
      : TapArea(std::move(onTap), parent), _look(look), _text(std::move(text)) {
    // A tap on the control leaves the caret in the name or search field.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }
  const QString& text() const { return _text; }
  QSize sizeHint() const override {
    if (_look == Look::close) return {kCloseSize, kCloseSize};
    const int px = _look == Look::pill ? kSortTextSize : kCreateTextSize;
    // The padding is split between both sides: a text 50 pixels wide gives a pill of 74 by 30, or
    // a text control of 62 by 32.
    return {QFontMetrics(fontOf(this, px, 600)).horizontalAdvance(_text) + (_look == Look::pill ? 24 : 12),
            _look == Look::pill ? 30 : kCloseSize};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    if (!isEnabled()) p.setOpacity(0.4);
    // The ink at 8 percent serves as fill for both the pill and the close disc, so it follows the
    // ink of the theme.
    QColor tint = inkOf(this);
    tint.setAlphaF(0.08);
    switch (_look) {
      case Look::pill:
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.setFont(fontOf(this, kSortTextSize, 600));
        p.setPen(inkOf(this));
        p.drawText(rect(), Qt::AlignCenter, _text);
        break;
      case Look::text:
        p.setFont(fontOf(this, kCreateTextSize, 600));
        p.setPen(c.accent);
        p.drawText(rect(), Qt::AlignCenter, _text);
        break;
      case Look::close:
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(QRectF(rect()));
        icons::paint(p, QRectF(rect()), QStringLiteral("close"), 16, inkOf(this));
        break;
    }
  }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(e);
  }

 private:
  Look _look;
  QString _text;
};

// "New group" or "Saved Messages" at the top of the plain sheet.
class FixedRow : public TapRow {
 public:
  FixedRow(AppState& app, bool saved, QString label, std::function<void()> onTap, QWidget* parent)
      : TapRow(std::move(onTap), parent), _saved(saved), _label(std::move(label)) {
    if (saved) {
      auto* a = new Avatar(app_media::of(app), _label, 0, std::nullopt, kAvatar, false, true, this);
      // Without this the avatar, a child on top of the row, would receive the press itself instead
      // of leaving it to the row.
      a->setAttribute(Qt::WA_TransparentForMouseEvents);
      a->setGeometry(kRowPadH, kRowPadV, kAvatar, kAvatar);
    }
  }
  QSize sizeHint() const override { return {200, kAvatar + 2 * kRowPadV}; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // The base row paints first, so whatever it draws lies under the disc and the label.
    TapRow::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = ChatTheme::chat(this).accent;
    const QRectF disc(kRowPadH, kRowPadV, kAvatar, kAvatar);
    // Only the group row paints its disc here; the saved row has an avatar widget in the same
    // place.
    if (!_saved) {
      QColor fill = accent;
      fill.setAlphaF(kIconFill);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawEllipse(disc);
      icons::paint(p, disc, QStringLiteral("group_add"), 22, accent);
    }
    p.setFont(fontOf(this, 16, 600));
    p.setPen(_saved ? inkOf(this) : accent);
    p.drawText(QRectF(disc.right() + 14, 0, width() - disc.right() - 14 - kRowPadH, height()),
               Qt::AlignLeft | Qt::AlignVCenter, _label);
  }

 private:
  bool _saved;
  QString _label;
};

// The heading over a run of people when sorted by name; rebuild() passes its letter in the key
// after "L:".
class LetterRow : public QWidget {
 public:
  LetterRow(QString letter, QWidget* parent) : QWidget(parent), _letter(std::move(letter)) {
    setObjectName(QStringLiteral("letterRow"));
  }
  const QString& letter() const { return _letter; }
  QSize sizeHint() const override { return {100, 28}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(fontOf(this, kLetterSize, 600));
    p.setPen(ChatTheme::chat(this).subtle);
    // Cutting 6 pixels off the top of a 28 pixel row moves the middle of the text from 14 to 17,
    // nearer to the people it heads.
    p.drawText(rect().adjusted(kRowPadH, 6, -kRowPadH, 0), Qt::AlignLeft | Qt::AlignVCenter, _letter);
  }

 private:
  QString _letter;
};

// The line below the fixed rows. build() also uses it as a harmless filler for a position that has
// no person.
class LineRow : public QWidget {
 public:
  explicit LineRow(QWidget* parent) : QWidget(parent) {}
  QSize sizeHint() const override { return {100, 9}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const ThemeComponents& k = ChatTheme::of(this).components;
    p.fillRect(QRectF(0, height() / 2.0, width(), k.dividerThickness), k.divider);
  }
};

// A picked member in the strip: avatar, name and a remove control.
class Chip : public QWidget {
 public:
  Chip(AppState& app, const User& user, std::function<void()> onRemove, QWidget* parent)
      : QWidget(parent), _name(user.displayName), _onRemove(std::move(onRemove)) {
    setObjectName(QStringLiteral("chip") + QString::number(user.id));
    auto* a = new Avatar(app_media::of(app), user.displayName, user.id, user.avatarFile, kChipAvatar, false,
                         false, this);
    a->setAttribute(Qt::WA_TransparentForMouseEvents);
    a->setGeometry(4, 4, kChipAvatar, kChipAvatar);
    // The size is fixed once from the name, so a chip does not follow a later change of the name;
    // syncChips() makes new chips instead.
    setFixedSize(sizeHint());
  }
  QSize sizeHint() const override {
    // The name gets 120 pixels at most. A name 200 pixels wide therefore makes a chip of
    // kChipAvatar + 160, since the gaps and the remove control add 40.
    const int text = std::min(120, QFontMetrics(fontOf(this, 14, 500)).horizontalAdvance(_name));
    return {4 + kChipAvatar + 6 + text + 6 + 16 + 8, kChipAvatar + 8};
  }
  // Shared by painting and hit testing, so the cross and the place that answers to it cannot drift
  // apart.
  QRect removeBox() const { return QRect(width() - 8 - 16, (height() - 16) / 2, 16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = ChatTheme::chat(this).accent;
    fill.setAlphaF(kIconFill);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const QFont f = fontOf(this, 14, 500);
    p.setFont(f);
    p.setPen(inkOf(this));
    // Takes the same gaps off again that sizeHint() added, which leaves exactly the measured or
    // capped text width; longer names are elided to it.
    const QRectF text(4 + kChipAvatar + 6, 0, removeBox().left() - 6 - (4 + kChipAvatar + 6), height());
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(f).elidedText(_name, Qt::ElideRight, text.width()));
    icons::paint(p, QRectF(removeBox()), QStringLiteral("close"), 12, inkOf(this));
  }
  // Accepted so that the press does not travel on to the strip around the chip.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    // The 16 pixel box is widened by 6 on each side, so a release within 28 by 28 pixels removes
    // the member. Releases elsewhere on the chip do nothing.
    if (e->button() == Qt::LeftButton &&
        removeBox().adjusted(-6, -6, 6, 6).contains(e->position().toPoint()) && _onRemove)
      _onRemove();
  }

 private:
  QString _name;
  std::function<void()> _onRemove;
};

}  // namespace

// A channel is a kind of group here, so channel counts only together with group. The result is
// shared with whoever opened the sheet: _done() fills it on success, and it is left untouched when
// the sheet closes in another way.
NewChatSheet::NewChatSheet(AppState& app, bool group, bool secret, bool channel,
                           std::shared_ptr<std::optional<Chat>> result, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _secret(secret),
      _channel(channel && group),
      _result(std::move(result)),
      _group(group) {
  setObjectName(QStringLiteral("newChatSheet"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(4);

  auto* header = new QWidget(this);
  header->setFixedHeight(kHeaderHeight);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(kRowPadH, 0, kRowPadH, 0);
  h->setSpacing(10);
  _sort = new HeaderControl(
      HeaderControl::Look::pill, i18n::tr(QStringLiteral("Sorting")), [this] { detached(_sortMenu()); },
      header);
  _sort->setObjectName(QStringLiteral("sortPill"));
  _sort->setToolTip(i18n::tr(QStringLiteral("Sorting")));
  _sort->setFixedSize(_sort->sizeHint());
  h->addWidget(_sort);
  _titleLabel = new QLabel(header);
  _titleLabel->setObjectName(QStringLiteral("sheetTitle"));
  _titleLabel->setTextFormat(Qt::PlainText);
  _titleLabel->setFont(fontOf(this, kTitleSize, 700));
  _titleLabel->setAlignment(Qt::AlignCenter);
  h->addWidget(_titleLabel, 1);
  _createButton = new HeaderControl(
      HeaderControl::Look::text, i18n::tr(QStringLiteral("Create")), [this] { _create(); }, header);
  _createButton->setObjectName(QStringLiteral("createButton"));
  _createButton->setFixedSize(_createButton->sizeHint());
  h->addWidget(_createButton);
  _close = new HeaderControl(
      HeaderControl::Look::close, QString(), [this] { sheet::close(this); }, header);
  _close->setObjectName(QStringLiteral("closeButton"));
  _close->setFixedSize(kCloseSize, kCloseSize);
  h->addWidget(_close);
  v->addWidget(header);

  _nameBox = new QWidget(this);
  auto* nb = new QHBoxLayout(_nameBox);
  nb->setContentsMargins(kRowPadH, 0, kRowPadH, 0);
  _groupName = new QLineEdit(_nameBox);
  _groupName->setObjectName(QStringLiteral("groupName"));
  _groupName->setPlaceholderText(_channel ? i18n::tr(QStringLiteral("Channel name"))
                                          : i18n::tr(QStringLiteral("Group name")));
  _groupName->setFixedHeight(kFieldHeight);
  _groupName->setFont(fontOf(this, 16));
  // Create is enabled by the name, so its state is worked out again at each edit.
  connect(_groupName, &QLineEdit::textChanged, this, [this] { syncHeader(); });
  nb->addWidget(_groupName);
  v->addWidget(_nameBox);

  _chips = new QScrollArea(this);
  _chips->setObjectName(QStringLiteral("chipStrip"));
  _chips->setFrameShape(QFrame::NoFrame);
  _chips->setFixedHeight(kChipStrip);
  _chips->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _chips->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the row of chips fill the strip, so that its closing stretch keeps a few chips at the
  // start.
  _chips->setWidgetResizable(true);
  _chips->setAutoFillBackground(false);
  _chips->viewport()->setAutoFillBackground(false);
  v->addWidget(_chips);

  _searchText = new SearchField(i18n::tr(QStringLiteral("Search")), {}, this);
  _searchText->edit()->setObjectName(QStringLiteral("sheetSearch"));
  // Text set from code (and the clear button) rebuilds too.
  connect(_searchText->edit(), &QLineEdit::textChanged, this, [this] { rebuild(); });
  v->addWidget(_searchText);

  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("peopleList"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  _list->setEstimatedHeight(kAvatar + 2 * kRowPadV);
  // The list asks for a widget by position; build() finds out from the key and _dirIndex what
  // belongs there.
  _list->setDelegate({[this](int index, QWidget* parent) { return build(index, parent); }, {}});
  v->addWidget(_list, 1);
  syncChips();
  rebuild();
  // A directory loaded meanwhile is listed at once.
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Directory) {
      // covers() sees only address and length, so a directory edited in place could pass for the
      // old one. Dropping the index forces rebuild() to make it anew.
      _index = {};
      rebuild();
    }
  });
}

NewChatSheet::~NewChatSheet() = default;

QLineEdit* NewChatSheet::searchEdit() const {
  return _searchText->edit();
}

QString NewChatSheet::title() const {
  if (_channel) return i18n::tr(QStringLiteral("New channel"));
  if (_group) return i18n::tr(QStringLiteral("New group"));
  if (_secret) return i18n::tr(QStringLiteral("Secret chat"));
  return i18n::tr(QStringLiteral("Write to…"));
}

QSize NewChatSheet::sizeHint() const {
  return {kMaxWidth, 100000};
}

int NewChatSheet::heightForWidth(int) const {
  // As tall as the sheet may be: 0.8 of the window.
  return 100000;
}

// Colours go to the label and the name field, not to the sheet itself. That matters because
// changeEvent() calls this on a palette change of the sheet, and setting the sheet's own palette
// here would call it again.
void NewChatSheet::restyle() {
  QPalette p = _titleLabel->palette();
  p.setColor(QPalette::WindowText, inkOf(this));
  _titleLabel->setPalette(p);
  QColor fill = inkOf(this);
  fill.setAlphaF(header::kFillLight);
  const QColor ink = inkOf(this);
  _groupName->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(%1,%2,%3,%4); color: rgb(%5,%6,%7); "
                                           "border: none; border-radius: 12px; padding: 0 12px; }")
                                .arg(fill.red())
                                .arg(fill.green())
                                .arg(fill.blue())
                                .arg(fill.alphaF())
                                .arg(ink.red())
                                .arg(ink.green())
                                .arg(ink.blue()));
}

void NewChatSheet::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::PaletteChange) restyle();
}

void NewChatSheet::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  restyle();
  // In group mode the name comes first, since Create stays disabled without one; otherwise typing
  // goes straight to the search.
  if (_group) {
    _groupName->setFocus(Qt::OtherFocusReason);
  } else {
    _searchText->edit()->setFocus(Qt::OtherFocusReason);
  }
}

// Derives title, name field and Create button from _group, _busy and the typed name, so it must
// run after any of them changes. A name of blanks only counts as empty.
void NewChatSheet::syncHeader() {
  _titleLabel->setText(title());
  _createButton->setVisible(_group);
  _createButton->setEnabled(!_busy && !_groupName->text().trimmed().isEmpty());
  _nameBox->setVisible(_group);
}

// Makes the whole strip anew from _picked, in the order of picking. With nobody picked the strip
// is hidden and holds an empty row.
void NewChatSheet::syncChips() {
  _chips->setVisible(!_picked.isEmpty());
  // The call can come from a chip's own release handler inside the old row. Taking the row out
  // first keeps setWidget() from deleting it at once, and deleteLater() lets that handler finish.
  if (QWidget* old = _chips->takeWidget()) {
    old->hide();
    old->deleteLater();
  }
  auto* row = new QWidget;
  row->setAutoFillBackground(false);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(kRowPadH, 0, kRowPadH, 0);
  h->setSpacing(6);
  for (qint64 id : std::as_const(_picked)) {
    // A copy, because the chip's handler passes it to _toggle(), which removes the entry from
    // _pickedUsers and still needs the id afterwards.
    const User u = _pickedUsers.value(id);
    h->addWidget(new Chip(
        _app, u, [this, u] { _toggle(u); }, row));
  }
  h->addStretch(1);
  _chips->setWidget(row);
}

QList<QString> NewChatSheet::keys() const {
  return _keys;
}

// Recomputes the rows for the current query, order and mode. _keys, _dirIndex and _rows belong
// together and are replaced here together; typing alone reuses the index.
void NewChatSheet::rebuild() {
  syncHeader();
  const QString query = _searchText->text().trimmed();
  if (!_index.covers(_app.directory)) _index = Index::of(_app.directory);
  _rows = listing(_app.directory, _index, _app.users, query, _byName);
  QList<QString> keys;
  keys.reserve(_rows.size() * 2 + 3);
  // Holds one entry per key at the same position: a directory position for a person, -1 for the
  // rest. Each key appended below needs its entry, or build() would show the wrong person.
  _dirIndex.clear();
  _dirIndex.reserve(_rows.size() * 2 + 3);
  // The shortcuts belong to the plain sheet only and give way as soon as something is searched.
  if (!_group && !_secret && query.isEmpty()) {
    keys.append(QStringLiteral("newGroup"));
    keys.append(QStringLiteral("saved"));
    keys.append(QStringLiteral("divider"));
    _dirIndex.append({-1, -1, -1});
  }
  // By name, Ann with id 7 at position 3 and Bob with id 9 at position 0 give the keys L:A, p7,
  // L:B, p9 and the entries -1, 3, -1, 0, after those of any fixed rows.
  for (const Listed& r : std::as_const(_rows)) {
    if (!r.header.isEmpty()) {
      keys.append(QStringLiteral("L:") + r.header);
      _dirIndex.append(-1);
    }
    keys.append(_index.keys.at(r.index));
    _dirIndex.append(r.index);
  }
  _keys = keys;
  // Comes last, so that _dirIndex already matches the new keys when the list asks build() for
  // rows.
  _list->setKeys(std::move(keys));
}

QWidget* NewChatSheet::build(int index, QWidget* parent) {
  const QString key = _list->keyAt(index);
  if (key == QLatin1String("newGroup")) {
    auto* row = new FixedRow(
        _app, false, i18n::tr(QStringLiteral("New group")), [this] { _enterGroup(); }, parent);
    row->setObjectName(QStringLiteral("newGroupRow"));
    return row;
  }
  if (key == QLatin1String("saved")) {
    auto* row = new FixedRow(
        _app, true, i18n::tr(QStringLiteral("Saved Messages")),
        [this] {
          // A tap while another call is running is dropped, so two chats are not opened at once.
          if (!_busy) detached(_done(_app.openSaved()));
        },
        parent);
    row->setObjectName(QStringLiteral("savedRow"));
    return row;
  }
  if (key == QLatin1String("divider")) return new LineRow(parent);
  if (key.startsWith(QLatin1String("L:"))) return new LetterRow(key.mid(2), parent);
  // A position outside _dirIndex also gives -1 and ends in the filler row.
  const int at = _dirIndex.value(index, -1);
  if (at < 0 || at >= _app.directory.size()) return new LineRow(parent);
  // Copied because the tap handler below keeps it, and the directory may be replaced while the row
  // lives.
  const User user = _app.directory.at(at);
  const auto it = _app.users.constFind(user.id);
  // Presence comes from users when the person is there, as in listing(), so the line agrees with
  // the order of the rows.
  const User& fresh = it != _app.users.constEnd() ? *it : user;
  auto* avatar = new Avatar(app_media::of(_app), user.displayName, user.id, user.avatarFile, kAvatar,
                            fresh.online, false);
  PersonRow::Options look{
      .line = fresh.online ? i18n::tr(QStringLiteral("online")) : i18n::lastSeen(fresh.lastSeen),
      .tone = fresh.online ? PersonRow::Tone::accent : PersonRow::Tone::ink,
      .shade = true};
  // Left unset outside group mode, where a tap opens a chat and there is nothing to check.
  if (_group) look.checked = _picked.contains(user.id);
  auto* row = new PersonRow(avatar, user.displayName, std::move(look), parent);
  row->setObjectName(QStringLiteral("person") + QString::number(user.id));
  connect(row, &PersonRow::tapped, this, [this, user] { _tapPerson(user); });
  return row;
}

// One tap means three things: check or uncheck in group mode, start a secret chat, or open the
// private chat. Group mode is tested first, so it wins over secret.
void NewChatSheet::_tapPerson(const User& user) {
  if (_busy) return;
  if (_group) {
    _toggle(user);
  } else if (_secret) {
    detached(_done(_app.secrets().start(user.id)));
  } else {
    detached(_done(_app.openPrivate(user.id)));
  }
}

// Removing tells whether the person was picked, so an id is never in _picked twice. The user is
// stored along with the id, so a chip needs no lookup in the directory. The row is refreshed under
// the same "p" key that Index::of() made, to update its box.
void NewChatSheet::_toggle(const User& user) {
  if (_picked.removeOne(user.id)) {
    _pickedUsers.remove(user.id);
  } else {
    _picked.append(user.id);
    _pickedUsers.insert(user.id, user);
  }
  syncChips();
  _list->refresh(QStringLiteral("p") + QString::number(user.id));
}

// Turns the open sheet into a group sheet in place, keeping the query and the order. The rebuild
// drops the fixed rows, since they depend on _group.
void NewChatSheet::_enterGroup() {
  if (_group) return;
  _group = true;
  rebuild();
  // The people already on screen keep their keys: made again, with their boxes.
  for (const QString& key : std::as_const(_keys)) {
    // The letter p singles out the people: the other keys begin with n, s, d or L.
    if (key.startsWith(u'p')) _list->refresh(key);
  }
  _groupName->setFocus(Qt::OtherFocusReason);
}

// Checks the conditions of the button again before the call. An empty selection is passed on as it
// is.
void NewChatSheet::_create() {
  if (!_group || _busy) return;
  const QString name = _groupName->text().trimmed();
  if (name.isEmpty()) return;
  detached(_done(_app.createGroup(name, _picked, _channel)));
}

void NewChatSheet::_setByName(bool byName) {
  _byName = byName;
  rebuild();
}

QCoro::Task<> NewChatSheet::_sortMenu() {
  // Made before the wait, because the sheet may go away while the menu is open; members may be
  // used afterwards only if it still holds.
  const StillShown shown(this);
  QList<MenuRow*> rows;
  // The first value of each row is what the menu returns, and it is passed on as the new _byName:
  // false for last seen, true for name.
  rows.append(widgets::menuRow(this, false, QStringLiteral("clock"), i18n::tr(QStringLiteral("by last seen")),
                               {!_byName, false}));
  rows.append(widgets::menuRow(this, true, QStringLiteral("sort_az"), i18n::tr(QStringLiteral("by name")),
                               {_byName, false}));
  const QPoint at = _sort->mapToGlobal(QPoint(0, _sort->height()));
  const std::optional<QVariant> choice = co_await menu::popup(this, at, rows, row_actions::menuOptions());
  if (!shown || !choice) co_return;
  _setByName(choice->toBool());
}

// Waits for a call that produces a chat and ends the sheet with it. The task is taken by value, so
// it lives in this coroutine until it finishes. If the sheet is gone by then, neither the chat nor
// a failure is reported.
QCoro::Task<> NewChatSheet::_done(QCoro::Task<Chat> call) {
  const StillShown shown(this);
  _busy = true;
  syncHeader();
  // Carries the text out of the handlers, so both kinds of failure share the ending below.
  QString failure;
  try {
    const Chat chat = co_await std::move(call);
    if (shown) {
      *_result = chat;
      // Stays busy: the sheet is going.
      sheet::close(this, QVariant(chat.id));
    }
    co_return;
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!shown) co_return;
  // Only a failure releases the sheet for another try; the picked members and the typed name are
  // still there.
  _busy = false;
  syncHeader();
  widgets::toast(this, failure);
}

}  // namespace lk
