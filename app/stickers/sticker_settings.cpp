/*
 * Draws three linked pages over one library of sticker sets: the active sets with the sticker
 * preferences, the archived sets, and the grid of a single set. The first two make their content
 * anew from AppState and the built-in packs on each relevant update, so the widgets they point to
 * last until the next _rebuild. Edits go the other way, through coroutines that call AppState and
 * check that the page still exists before touching it again. The rules for order, links, counts
 * and the action bar are plain functions without widgets, which the pages share.
 */
#include "stickers/sticker_settings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/qr.h"
#include "core/state.h"
#include "kit/dialogs.h"
#include "kit/drag_list.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/rows.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"
#include "stickers/sticker_tab.h"
#include "stickers/stickers.h"

namespace lk {

namespace sticker_settings {

// The position in this list is also the answer of the reaction dialog and the button's place in
// its grid of five columns: index 7 sits in row 1, column 2, counted from 0.
const QStringList& quickReactions() {
  static const QStringList list{QStringLiteral("👍"), QStringLiteral("❤️"), QStringLiteral("🔥"),
                                QStringLiteral("😂"), QStringLiteral("😮"),      QStringLiteral("😢"),
                                QStringLiteral("🙏"), QStringLiteral("👏"),      QStringLiteral("🎉"),
                                QStringLiteral("👌")};
  return list;
}

std::optional<QString> stickerSetLink(const StickerSet& set) {
  // Built-in packs and the hand-made set have no link; the empty result is what leaves them out of
  // shareText and takes the share button off their page.
  if (!set.fromTelegram()) return std::nullopt;
  // The id comes from the server: encoded so that it stays one path segment.
  return kLinkHost + QStringLiteral("addstickers/") + QString::fromLatin1(QUrl::toPercentEncoding(set.id));
}

QString stickersCount(int n) {
  if (i18n::_lang() != QLatin1String("ru")) {
    if (n == 1) return i18n::tr(QStringLiteral("1 sticker"));
    return QString::number(n) + QLatin1Char(' ') + i18n::tr(QStringLiteral("stickers"));
  }
  // Russian chooses the form by the last digit, with 11 to 14 as exceptions: 1 and 21 take the
  // first form, 3 and 24 the second, and 5, 11, 12 and 111 the third.
  const int mod10 = n % 10, mod100 = n % 100;
  QString word;
  if (mod10 == 1 && mod100 != 11)
    word = QStringLiteral("стикер");
  else if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14))
    word = QStringLiteral("стикера");
  else
    word = QStringLiteral("стикеров");
  return QString::number(n) + QLatin1Char(' ') + word;
}

QStringList reordered(QStringList ids, int from, int to) {
  // A bad source index leaves the order as it was, while a bad target is clamped below.
  if (from < 0 || from >= ids.size()) return ids;
  const QString moved = ids.takeAt(from);
  // The target counts positions after the moved id was taken out. Moving 0 to 2 in a, b, c, d
  // leaves b, c, d and gives b, c, a, d; a target past the end appends.
  ids.insert(std::clamp<qsizetype>(to, 0, ids.size()), moved);
  return ids;
}

// Sets missing from the pending order count as placed after it, and the stable sort keeps them in
// their present order. Active a, b, c, d with pending c, a becomes c, a, b, d. Pending ids that
// are no longer active have no effect.
QList<StickerSet> inPendingOrder(QList<StickerSet> active, const std::optional<QStringList>& pending) {
  if (!pending) return active;
  const QStringList& order = *pending;
  std::stable_sort(active.begin(), active.end(), [&](const StickerSet& a, const StickerSet& b) {
    qsizetype ia = order.indexOf(a.id), ib = order.indexOf(b.id);
    if (ia < 0) ia = order.size();
    if (ib < 0) ib = order.size();
    return ia < ib;
  });
  return active;
}

BarState barState(const QList<StickerSet>& selected) {
  BarState s;
  s.archive = !selected.isEmpty();
  // One imported set in a mixed selection is enough to offer deletion and sharing;
  // _deleteSelection and shareText then leave the other sets out.
  s.remove =
      std::any_of(selected.begin(), selected.end(), [](const StickerSet& x) { return x.fromTelegram(); });
  s.share = s.remove;
  return s;
}

// One link per line in the order of the selection, or an empty text when no selected set has a
// link, which _shareSelection takes as nothing to share.
QString shareText(const QList<StickerSet>& selected) {
  QStringList links;
  for (const StickerSet& s : selected) {
    if (const std::optional<QString> link = stickerSetLink(s)) links.append(*link);
  }
  return links.join(QLatin1Char('\n'));
}

}  // namespace sticker_settings

namespace ss = sticker_settings;

namespace {

QColor errorColor(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).scheme.error);
}

QColor secondary(const QWidget* context) {
  return settings_rows::secondaryText(context);
}

QLabel* plainLabel(const QString& text, int size, QWidget* parent, bool bold = false) {
  auto* l = new QLabel(text, parent);
  // Set titles come from outside the app; without this a QLabel would guess the format and could
  // render a title as markup.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setBold(bold);
  l->setFont(f);
  return l;
}

// A set's cover at 42 × 42, or an emoji face (none when noFace) for an empty set.
QWidget* coverOf(AppState& app, const StickerSet& set, bool face, QWidget* parent) {
  QWidget* cover = nullptr;
  if (const StickerItem* item = set.cover())
    cover = new StickerImage(app, *item, ss::kCoverDecode, parent);
  else if (face)
    cover = new LkIcon(QStringLiteral("emoji"), 26, settings_rows::secondaryText(parent), parent);
  else
    cover = new QWidget(parent);
  cover->setFixedSize(ss::kCover, ss::kCover);
  // Clicks pass through the cover to the row below it, which handles the tap.
  cover->setAttribute(Qt::WA_TransparentForMouseEvents);
  return cover;
}

// Limits a title's length before it is measured, elided or put into a tooltip, so that a huge
// title does not reach those steps whole.
QString cutTitle(const QString& title) {
  return title.size() > ss::kTitleCut ? title.left(ss::kTitleCut) + QStringLiteral("…") : title;
}

// The bar of a pushed page: back, the title, then the actions.
QHBoxLayout* pageBar(QWidget* page, QVBoxLayout* outer, const QString& title) {
  auto* bar = new QWidget(page);
  bar->setFixedHeight(52);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 12, 0);
  row->setSpacing(4);
  auto* back = new QPushButton(bar);
  back->setObjectName(QStringLiteral("back"));
  back->setFlat(true);
  back->setCursor(Qt::PointingHandCursor);
  back->setFixedSize(36, 36);
  back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), 22, ChatTheme::chat(page).accent, 2)));
  back->setIconSize(QSize(22, 22));
  back->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  QObject::connect(back, &QPushButton::clicked, page, [page] {
    // Pops just when this page is on top. A second click while the page is already leaving would
    // otherwise close the page under it.
    if (Navigator* nav = Navigator::of(page); nav && nav->top() == page) nav->pop();
  });
  // Escape goes through the button, so it meets the same check, and it does nothing while the page
  // is hidden.
  widgets::closeOnEscape(page, [back] {
    if (back->isVisible()) back->click();
  });
  row->addWidget(back);
  auto* heading = plainLabel(QString(), 18, bar, true);
  heading->setObjectName(QStringLiteral("pageTitle"));
  // With the Ignored policy and a minimum of 1 the title can give way. Otherwise the label's text
  // width would set a lower limit for the width of the whole page.
  heading->setMinimumWidth(1);
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  heading->setText(heading->fontMetrics().elidedText(cutTitle(title), Qt::ElideRight, 420));
  heading->setToolTip(cutTitle(title));
  row->addWidget(heading, 1);
  outer->addWidget(widgets::cornerBar(bar));
  // The row is returned so that the caller can append its buttons to the right of the title, which
  // takes the free space.
  return row;
}

QPushButton* iconButton(const QString& icon, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tip);
  b->setFixedSize(36, 36);
  b->setIcon(QIcon(icons::tinted(icon, 22, ChatTheme::chat(parent).accent, 2)));
  b->setIconSize(QSize(22, 22));
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  return b;
}

// A tap anywhere closes the layer it sits in.
class TapToClose : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // The layer is looked up at the time of the click, since the widget is made before the dialog
    // that will contain it.
    if (ModalLayer* layer = ModalLayer::of(this)) layer->close();
  }
};

// The drag handle: three short lines.
class Handle : public QWidget {
 public:
  explicit Handle(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dragHandle"));
    setFixedSize(32, 40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(settings_rows::secondaryText(this), 2, Qt::SolidLine, Qt::RoundCap));
    const double cx = width() / 2.0, cy = height() / 2.0;
    // The lines lie 5 pixels apart around the centre: at a height of 40 they are drawn at 15, 20
    // and 25, each 16 pixels long.
    for (int i = -1; i <= 1; ++i)
      p.drawLine(QPointF(cx - 8, cy + i * 5), QPointF(cx + 8, cy + i * 5));
  }
};

void fillScaffold(QWidget* w) {
  // The temporary painter ends with this statement, so the widget is free for another painter
  // afterwards.
  QPainter(w).fillRect(w->rect(), ChatTheme::of(w).scaffold);
}

void pushSetPage(QWidget* context, AppState& app, const StickerSet& set) {
  Navigator* nav = Navigator::of(context);
  if (!nav) return;
  // The route may build its page after this function has returned, so it captures a pointer to the
  // app and a copy of the set, not the two references.
  AppState* a = &app;
  detached(nav->push(widgets::macRoute([a, set] { return new StickerSetPage(*a, set); })));
}

}  // namespace

// --- StickerSetRow -------------------------------------------------------------------

StickerSetRow::StickerSetRow(AppState& app, StickerSet set, int index, bool divider, bool editing,
                             bool selected, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent),
      _set(std::move(set)),
      _index(index),
      _divider(divider),
      _editing(editing),
      _selected(selected),
      _onTap(std::move(onTap)),
      _mark(ss::kMarkMs, this) {
  setObjectName(QStringLiteral("setRow"));
  setCursor(Qt::PointingHandCursor);
  _cover = coverOf(app, _set, true, this);
  _title = plainLabel(QString(), settings_rows::kRowTitleSize, this);
  _title->setObjectName(QStringLiteral("setTitle"));
  _title->setText(cutTitle(_set.title));
  _title->setAttribute(Qt::WA_TransparentForMouseEvents);
  _count = plainLabel(ss::stickersCount(int(_set.items.size())), settings_rows::kRowSubtitleSize, this);
  _count->setAttribute(Qt::WA_TransparentForMouseEvents);
  _count->setStyleSheet(QStringLiteral("color: %1;").arg(secondary(this).name(QColor::HexArgb)));
  // Just one of the two is made. _place tells the modes apart by which pointer is set, and
  // StickersPage makes a row draggable when handle() is not null.
  if (_editing) {
    _handle = new Handle(this);
  } else {
    auto* chevron = new LkIcon(QStringLiteral("back"), settings_rows::kChevronSize, secondary(this), this);
    chevron->setMirrored(true);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    _chevron = chevron;
  }
  // The mark pushes the cover and texts to the right, so each tick needs a new layout, not just a
  // repaint. Connected after the children are made, because _place uses the cover, title and count
  // unchecked.
  connect(&_mark, &Animation::ticked, this, [this] { _place(); });
  // A row starts with its mark at rest, full or absent. The page asks for the animation separately
  // when the mode has just changed.
  _mark.setValue(_editing ? 1 : 0);
}

void StickerSetRow::growMark() {
  // Starts again from 0, because the constructor has already put the mark at its end value.
  if (_editing) _mark.forward(0);
}

void StickerSetRow::shrinkMark() {
  if (_editing) return;
  // The row that animates is a new one, built without a mark. It is first put in the state the
  // replaced row was in, then run back to nothing.
  _mark.setValue(1);
  _mark.reverse();
}

QSize StickerSetRow::sizeHint() const {
  return {320, 60};
}

void StickerSetRow::resizeEvent(QResizeEvent*) {
  _place();
}

void StickerSetRow::_place() {
  const int h = height();
  int x = settings_rows::kRowInsetH;
  // Grows from 0 to kMark + 12 along with the mark. paintEvent repeats this very rounding for the
  // divider's indent; if the two differ, the divider and the texts drift apart during the
  // animation.
  const int markWidth = int(std::lround(_mark.value() * (ss::kMark + 12)));
  x += markWidth;
  _cover->setGeometry(x, (h - ss::kCover) / 2, ss::kCover, ss::kCover);
  x += ss::kCover + settings_rows::kLeadingGap;
  int right = width() - settings_rows::kRowInsetH;
  if (_handle) {
    // The handle's lines leave 8 of its 32 pixels free on either side, so it is moved 6 into the
    // row's inset to bring the visible lines close to the inset's edge.
    _handle->move(right - _handle->width() + 6, (h - _handle->height()) / 2);
    right -= _handle->width();
  } else if (_chevron) {
    const QSize s = _chevron->sizeHint();
    _chevron->setGeometry(right - s.width(), (h - s.height()) / 2, s.width(), s.height());
    right -= s.width() + settings_rows::kChevronGap;
  }
  // A row that is too narrow, or not yet laid out, would give a zero or negative width.
  const int w = std::max(1, right - x);
  const int th = _title->fontMetrics().height(), ch = _count->fontMetrics().height();
  // Centres the two texts and the gap of 2 as one block: in a row of 60 with text heights of 20
  // and 16 the title starts at 11 and the count at 33.
  const int top = (h - th - ch - 2) / 2;
  _title->setGeometry(x, top, w, th);
  // Shortened from the set's own title and not from the label's text, which may already be cut;
  // that way a widened row gets its letters back.
  _title->setText(_title->fontMetrics().elidedText(cutTitle(_set.title), Qt::ElideRight, w));
  _count->setGeometry(x, top + th + 2, w, ch);
  update();
}

void StickerSetRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double mark = _mark.value();
  const int markWidth = int(std::lround(mark * (ss::kMark + 12)));
  if (_divider) {
    const int indent = settings_rows::kRowInsetH + markWidth + ss::kCover + settings_rows::kLeadingGap;
    p.fillRect(QRect(indent, 0, width() - indent, 1), ChatTheme::of(this).components.divider);
  }
  if (mark > 0) {
    // The circle grows around a fixed centre: at a mark of 0.5 it has half its size and stands a
    // quarter of kMark inside its slot.
    const double size = ss::kMark * mark;
    const QRectF box(settings_rows::kRowInsetH + (ss::kMark - size) / 2, (height() - size) / 2, size, size);
    if (_selected) {
      p.setPen(Qt::NoPen);
      p.setBrush(ChatTheme::chat(this).accent);
      p.drawEllipse(box);
      icons::paint(p, box, QStringLiteral("check"), size * 0.7, Qt::white);
    } else {
      p.setPen(QPen(secondary(this), 1.6));
      p.setBrush(Qt::NoBrush);
      // The inset keeps the outline, whose pen is 1.6 wide, within the same box the filled circle
      // uses.
      p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
    }
  }
}

void StickerSetRow::mouseReleaseEvent(QMouseEvent* e) {
  // Releasing outside the row cancels the tap. The callback can rebuild the page and so replace
  // this very row, hence nothing follows it.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// --- SheetBarButton ----------------------------------------------------------------

SheetBarButton::SheetBarButton(QString icon, QString label, QColor color, std::function<void()> onTap,
                               QWidget* parent)
    : QWidget(parent),
      _icon(std::move(icon)),
      _label(std::move(label)),
      _color(color),
      _onTap(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
}

void SheetBarButton::setColor(QColor color) {
  _color = color;
  update();
}

void SheetBarButton::setOn(bool on) {
  // The button's own colour stays in _color while it is off, so setColor and setOn may come in
  // either order.
  _on = on;
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

QSize SheetBarButton::sizeHint() const {
  return {90, ss::kBarHeight};
}

void SheetBarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c = _on ? _color : secondary(this);
  if (!_on) p.setOpacity(ss::kOffOpacity);
  icons::paint(p, QRectF(0, 10, width(), 24), _icon, 22, c);
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(c);
  p.drawText(QRectF(0, 38, width(), 18), Qt::AlignHCenter | Qt::AlignTop, _label);
}

void SheetBarButton::mouseReleaseEvent(QMouseEvent* e) {
  // A button that is off stays visible but takes no taps; the pages need not check its state
  // again.
  if (_on && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// --- StickersPage --------------------------------------------------------------

StickersPage::StickersPage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("StickersPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  const widgets::ScrollColumn scroll = widgets::scrollColumn(this, outer, 1, 640, 0, 8);
  _holder = scroll.holder;
  _column = scroll.column;

  auto* barContent = new QWidget;
  auto* barRow = new QHBoxLayout(barContent);
  barRow->setContentsMargins(8, 0, 8, 0);
  barRow->setSpacing(0);
  _delete = new SheetBarButton(QStringLiteral("delete"), i18n::tr(QStringLiteral("Delete")), errorColor(this),
                               [this] { detached(_deleteSelection()); });
  _delete->setObjectName(QStringLiteral("barDelete"));
  _archive = new SheetBarButton(QStringLiteral("archive"), i18n::tr(QStringLiteral("Archive")),
                                ChatTheme::chat(this).accent, [this] { detached(_archiveSelection()); });
  _archive->setObjectName(QStringLiteral("barArchive"));
  _share = new SheetBarButton(QStringLiteral("share"), i18n::tr(QStringLiteral("Share")),
                              ChatTheme::chat(this).accent, [this] { _shareSelection(); });
  _share->setObjectName(QStringLiteral("barShare"));
  for (SheetBarButton* b : {_delete, _archive, _share})
    barRow->addWidget(b, 1);
  GlassOptions glassOptions;
  glassOptions.radius = Radii(22);
  glassOptions.height = ss::kBarHeight;
  // The glass bar is a child of the page and not part of its layout: it floats over the scroll
  // column and is positioned by _placeBar.
  _bar = new Glass(barContent, glassOptions, this);
  _bar->setObjectName(QStringLiteral("stickerBar"));
  _bar->hide();

  // Preferences matter as well as stickers, because the rows show the chosen quick reaction and
  // suggestion mode as text.
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Stickers | Change::Prefs)) _rebuild();
  });
  // The first build comes after the bar's buttons, which _rebuild switches on and off, and before
  // the loads, so the page has content while they run.
  _rebuild();
  detached(_loadPacks());
  detached(_app.loadStickers());
}

QCoro::Task<> StickersPage::_loadPacks() {
  // The page can be destroyed while the packs load. self then reads null, and the members are
  // reached through it and not through this after the wait.
  QPointer<StickersPage> self(this);
  const StillShown guard(this);
  QList<StickerPack> packs = co_await EmojiCatalogue::packs();
  if (!self || !guard) co_return;
  self->_packs = std::move(packs);
  self->_rebuild();
}

QList<StickerSet> StickersPage::_active() const {
  // The last argument turns off sorting by use: this page shows the order the user arranges, and
  // _move sends ids in just this order.
  const QList<StickerSet> library = sticker_tab::stickerLibrary(_app, _packs, false);
  return ss::inPendingOrder(sticker_tab::activeSets(library), _pending);
}

QList<StickerSet> StickersPage::_selected() const {
  QList<StickerSet> out;
  // Walks the active sets and not the selection, which gives the display order and drops ids whose
  // set is no longer active.
  for (const StickerSet& s : _active()) {
    if (_selection.contains(s.id)) out.append(s);
  }
  return out;
}

QStringList StickersPage::rowIds() const {
  QStringList out;
  for (StickerSetRow* r : rows())
    out.append(r->set().id);
  return out;
}

QList<StickerSetRow*> StickersPage::rows() const {
  QList<StickerSetRow*> out;
  // There is no list while there are no active sets.
  if (!_list) return out;
  // The cast is valid because _rebuild fills the list with StickerSetRow objects and nothing else.
  for (QWidget* w : _list->rows())
    out.append(static_cast<StickerSetRow*>(w));
  return out;
}

// Makes the whole scroll content again and swaps it for the old one. Editing mode, selection and
// pending order live in members and survive, while _list, _edit, _empty and the row pointers are
// replaced. A caller must not keep using widgets it fetched before the call.
void StickersPage::_rebuild() {
  const QList<StickerSet> library = sticker_tab::stickerLibrary(_app, _packs, false);
  const QList<StickerSet> active = ss::inPendingOrder(sticker_tab::activeSets(library), _pending);
  int archivedCount = 0;
  // Counted over the whole library, because the active list has already lost the archived sets.
  for (const StickerSet& s : library)
    archivedCount += s.archived ? 1 : 0;
  // Without an active set there is no "Done": editing ends with the last one.
  if (active.isEmpty()) _editing = false;
  // Selected sets that left the active list leave the selection.
  QSet<QString> activeIds;
  for (const StickerSet& s : active)
    activeIds.insert(s.id);
  _selection.intersect(activeIds);

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(20);
  AppState& app = _app;
  const QColor accent = ChatTheme::chat(this).accent;

  const QString reaction = app.pref(ss::kQuickReactionKey, ss::kQuickReactionDefault);
  _quickRow = new Row2(
      i18n::tr(QStringLiteral("Quick reaction")),
      Row2Options{.value = reaction, .onTap = [this] { detached(_pickQuickReaction()); }, .chevron = true});
  _quickRow->setObjectName(QStringLiteral("quickReaction"));
  _addRow = new Row2(i18n::tr(QStringLiteral("Add stickers")),
                     Row2Options{.leading = new LkIcon(QStringLiteral("library_add"), 22, accent),
                                 .onTap = [this] { detached(showStickerSheet(this, _app)); },
                                 .color = accent});
  _addRow->setObjectName(QStringLiteral("addStickers"));
  column->addWidget(new Group(std::nullopt, std::nullopt, {_quickRow, _addRow}));

  // Whatever is stored besides "none" is shown as all sets; _pickSuggest reads the value by the
  // same rule.
  const bool none = app.pref(sticker_tab::kSuggestKey, QStringLiteral("all")) == QLatin1String("none");
  _suggestRow = new Row2(
      i18n::tr(QStringLiteral("Suggest stickers by emoji")),
      Row2Options{.value = none ? i18n::tr(QStringLiteral("None")) : i18n::tr(QStringLiteral("All sets")),
                  .onTap = [this] { detached(_pickSuggest()); },
                  .chevron = true});
  _suggestRow->setObjectName(QStringLiteral("suggest"));
  auto* large = new PrefSwitch(app, ss::kLargeEmojiKey, true, i18n::tr(QStringLiteral("Large emoji")));
  large->setObjectName(QStringLiteral("largeEmoji"));
  auto* replace =
      new PrefSwitch(app, ss::kReplaceEmojiKey, true, i18n::tr(QStringLiteral("Emoji suggestions")),
                     QStringLiteral(":) → 🙂"));
  replace->setObjectName(QStringLiteral("replaceEmoji"));
  column->addWidget(
      new Group(i18n::tr(QStringLiteral("Emoji")), std::nullopt, {_suggestRow, large, replace}));

  auto* recent =
      new PrefSwitch(app, sticker_tab::kRecentFirstKey, true, i18n::tr(QStringLiteral("Recent sets first")));
  recent->setObjectName(QStringLiteral("recentFirst"));
  column->addWidget(new Group(
      std::nullopt, i18n::tr(QStringLiteral("Recently used sticker sets are shown first in the panel.")),
      {recent}));

  // "My stickers": a header like a group's title, then a card of the set rows.
  auto* mine = new QWidget;
  auto* mineColumn = new QVBoxLayout(mine);
  mineColumn->setContentsMargins(0, 0, 0, 0);
  mineColumn->setSpacing(settings_rows::kTitleGap);
  auto* head = new QWidget(mine);
  auto* headRow = new QHBoxLayout(head);
  headRow->setContentsMargins(settings_rows::kGroupMargin + settings_rows::kRowInsetH, 0,
                              settings_rows::kGroupMargin + 4, 0);
  auto* title =
      plainLabel(i18n::tr(QStringLiteral("My stickers")).toUpper(), settings_rows::kTitleSize, head);
  title->setObjectName(QStringLiteral("myStickersTitle"));
  {
    QFont f = title->font();
    f.setWeight(QFont::Weight(settings_rows::kTitleWeight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, settings_rows::kTitleSpacing);
    title->setFont(f);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(secondary(this).name(QColor::HexArgb)));
  }
  headRow->addWidget(title, 1);
  // The old button goes away with the old content, so the pointer is cleared even when no new
  // button is made.
  _edit = nullptr;
  if (!active.isEmpty()) {
    _edit =
        new QPushButton(_editing ? i18n::tr(QStringLiteral("Done")) : i18n::tr(QStringLiteral("Edit")), head);
    _edit->setObjectName(QStringLiteral("editSets"));
    _edit->setFlat(true);
    _edit->setCursor(Qt::PointingHandCursor);
    _edit->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; "
                                        "font-size: 14px; font-weight: 600; padding: 2px 4px; }")
                             .arg(ChatTheme::of(this).text.accent.name()));
    // Goes through _setEditing, which also clears the selection and asks for the marks' animation;
    // setting _editing directly would skip both.
    connect(_edit, &QPushButton::clicked, this, [this] { _setEditing(!_editing); });
    headRow->addWidget(_edit);
  }
  mineColumn->addWidget(head);
  _list = nullptr;
  _empty = nullptr;
  if (active.isEmpty()) {
    _empty = plainLabel(
        i18n::tr(QStringLiteral("No sticker sets yet. Add some from Telegram or your own pictures.")), 14,
        nullptr);
    _empty->setObjectName(QStringLiteral("noSets"));
    _empty->setWordWrap(true);
    _empty->setContentsMargins(settings_rows::kRowInsetH, 14, settings_rows::kRowInsetH, 14);
    _empty->setStyleSheet(QStringLiteral("color: %1;").arg(secondary(this).name(QColor::HexArgb)));
    mineColumn->addWidget(new Group(QList<QWidget*>{_empty}));
  } else {
    _list = new DragList([this](int from, int to) { detached(_move(from, to)); });
    _list->setObjectName(QStringLiteral("setList"));
    QList<QWidget*> rowViews;
    for (int i = 0; i < active.size(); ++i) {
      const QString id = active[i].id;
      // The tap callback runs long after this call, when the local list is gone, so it holds its
      // own copies of the set and the id.
      const StickerSet set = active[i];
      rowViews.append(
          new StickerSetRow(app, set, i, i > 0, _editing, _selection.contains(id), [this, id, set] {
            // One tap handler serves both modes: it selects while editing and opens the set's page
            // otherwise.
            if (_editing)
              _toggle(id);
            else
              pushSetPage(this, _app, set);
          }));
    }
    _list->setRows(rowViews);
    // rows() reads the list just filled, so this loop has to come after setRows.
    for (StickerSetRow* r : rows()) {
      if (r->handle()) _list->setHandle(r, r->handle());
      // The marks grow in when editing starts, not at every rebuild.
      if (_marksGrow) r->growMark();
      if (_marksShrink) r->shrinkMark();
    }
    mineColumn->addWidget(new Group(QList<QWidget*>{_list}));
  }
  column->addWidget(mine);

  // A copy for the callback. When the packs arrive later, _loadPacks rebuilds and this row gets
  // the new list.
  QList<StickerPack> packs = _packs;
  _archivedRow = new Row2(
      i18n::tr(QStringLiteral("Archived stickers")),
      Row2Options{
          .value = archivedCount > 0 ? std::optional<QString>(QString::number(archivedCount)) : std::nullopt,
          .leading = new LkIcon(QStringLiteral("archive"), 22, secondary(this)),
          .onTap =
              [this, packs] {
                Navigator* nav = Navigator::of(this);
                if (!nav) return;
                AppState* a = &_app;
                detached(
                    nav->push(widgets::macRoute([a, packs] { return new ArchivedStickersPage(*a, packs); })));
              },
          .chevron = true});
  _archivedRow->setObjectName(QStringLiteral("archived"));
  column->addWidget(new Group(
      std::nullopt,
      i18n::tr(
          QStringLiteral("Archived sets leave the panel and the suggestions; they stay on your server.")),
      {_archivedRow}));
  // Room for the glass bar at the end while editing.
  if (_editing) column->addSpacing(ss::kBarHeight + 2 * ss::kBarInset);
  column->addStretch(1);

  if (_content) {
    // The old content is hidden at once but deleted later: _rebuild is often called from one of
    // its own children, such as a tapped row or the Edit button, which must outlive its running
    // handler.
    _column->removeWidget(_content);
    _content->hide();
    _content->deleteLater();
  }
  _content = content;
  _column->addWidget(content);
  // Shown now: a layout pass without it would shrink the page and take the scroll to the top.
  content->show();

  // The bar is not part of the replaced content, so its buttons are brought up to date instead of
  // being made again. This comes after the selection was cut to the active sets.
  const ss::BarState state = ss::barState(_selected());
  _delete->setOn(state.remove);
  _archive->setOn(state.archive);
  _share->setOn(state.share);
  _bar->setVisible(_editing);
  _placeBar();
}

void StickersPage::_placeBar() {
  if (!_bar) return;
  // No layout holds the bar, so it is placed by hand at each resize and rebuild, with the same
  // inset on the left, right and bottom.
  _bar->setGeometry(ss::kBarInset, height() - ss::kBarInset - ss::kBarHeight, width() - 2 * ss::kBarInset,
                    ss::kBarHeight);
  _bar->raise();
}

void StickersPage::resizeEvent(QResizeEvent*) {
  _placeBar();
}

void StickersPage::paintEvent(QPaintEvent*) {
  fillScaffold(this);
}

void StickersPage::_notice(const QString& text) {
  if (NoticeArea* area = NoticeArea::of(this)) area->show(text, ss::kPageNotice);
}

void StickersPage::_setEditing(bool on) {
  // Both flags compare the wanted mode with the old one, so they must be worked out before
  // _editing is assigned. Setting the mode it already has animates nothing.
  _marksGrow = on && !_editing;
  _marksShrink = !on && _editing;
  _editing = on;
  // Cleared in both directions, so editing starts with nothing selected and leaves no hidden
  // selection behind.
  _selection.clear();
  _rebuild();
  // The flags are meant for that one rebuild. Left on, each later one, such as after selecting a
  // row, would run the animation again.
  _marksGrow = _marksShrink = false;
}

void StickersPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // A palette change that comes before the bar is made needs no work, as the views will take the
  // new colours anyway.
  if (e->type() != QEvent::PaletteChange || !_delete) return;
  // Colours are taken when the views are made: a new theme makes them again.
  _delete->setColor(errorColor(this));
  _archive->setColor(ChatTheme::chat(this).accent);
  _share->setColor(ChatTheme::chat(this).accent);
  _rebuild();
}

void StickersPage::_toggle(const QString& setId) {
  if (_selection.contains(setId))
    _selection.remove(setId);
  else
    _selection.insert(setId);
  _rebuild();
}

// Shows a dragged order at once and then sends it, one call at a time. While calls run, _pending
// overrides the order from AppState, so an update arriving in between does not make the rows jump
// back.
QCoro::Task<> StickersPage::_move(int from, int to) {
  QStringList ids;
  // The drag's indexes count the rows on screen, which are the active sets in pending order, so
  // the ids are collected from that same list. Archived sets are not part of the order sent.
  for (const StickerSet& s : _active())
    ids.append(s.id);
  const QStringList order = ss::reordered(ids, from, to);
  _pending = order;
  _rebuild();
  // With three quick drags, the first order is being sent, the second is queued and the third
  // replaces it; after the first call just the third is sent.
  if (_ordering) {
    // The running call goes on; the newest order follows it alone.
    _queued = order;
    co_return;
  }
  _ordering = true;
  QPointer<StickersPage> self(this);
  const StillShown guard(this);
  AppState& app = _app;
  std::optional<QStringList> next = order;
  while (next) {
    const QStringList sending = *next;
    QString failure;
    try {
      QCoro::Task<> ordering = app.orderStickerSets(sending);
      co_await std::move(ordering);
    } catch (...) {
      // An error does not end the loop, because a newer order may be waiting and still has to be
      // sent. An empty text stands for success.
      failure = errorText(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty() && guard) self->_notice(failure);
    // Taking the queued order also empties the slot, so it is sent once; an empty slot ends the
    // loop.
    next = std::exchange(self->_queued, std::nullopt);
  }
  // There is no wait between finding the queue empty and clearing the flag, so a drag on the same
  // thread cannot queue an order in between that nobody would send.
  self->_ordering = false;
  if (guard) {
    // From here on the rows show the order AppState holds, after a failed call as well.
    self->_pending.reset();
    self->_rebuild();
  }
}

QCoro::Task<> StickersPage::_archiveSelection() {
  const QList<StickerSet> selected = _selected();
  if (selected.isEmpty()) co_return;
  QStringList ids;
  for (const StickerSet& s : selected)
    ids.append(s.id);
  QPointer<StickersPage> self(this);
  const StillShown guard(this);
  // Starts as the message for success and is overwritten by an error, so one notice is shown in
  // either case.
  QString text = i18n::tr(QStringLiteral("Moved to archived stickers"));
  try {
    QCoro::Task<> archiving = _app.archiveStickerSets(ids, true);
    co_await std::move(archiving);
  } catch (...) {
    text = errorText(std::current_exception());
  }
  if (!self) co_return;
  self->_notice(text);
  if (guard) {
    // The selection is cleared after a failure too, while editing mode stays on.
    self->_selection.clear();
    self->_rebuild();
  }
}

QCoro::Task<> StickersPage::_deleteSelection() {
  QList<StickerSet> servers;
  for (const StickerSet& s : _selected()) {
    // Selected built-in packs and the hand-made set are passed over; if nothing else is selected,
    // no question is asked.
    if (s.fromTelegram()) servers.append(s);
  }
  if (servers.isEmpty()) co_return;
  QPointer<StickersPage> self(this);
  const StillShown guard(this);
  const bool one = servers.size() == 1;
  const QString title = one ? i18n::tr(QStringLiteral("Delete sticker set?"))
                            : i18n::tr(QStringLiteral("Delete sticker sets?"));
  // A single set is named by its shortened title in quotes, while several are given as a number,
  // such as 3 followed by the word for sets.
  const QString text =
      one ? QStringLiteral("«") + cutTitle(servers.first().title) + QStringLiteral("»")
          : QString::number(servers.size()) + QLatin1Char(' ') + i18n::tr(QStringLiteral("sets"));
  const QString action = i18n::tr(QStringLiteral("Delete"));
  const bool sure = co_await dialogs::confirm(this, title, text, action, true);
  // The page may have been closed while the question was open, so a yes alone is not enough to go
  // on.
  if (!sure || !self) co_return;
  AppState& app = _app;
  // Works on the list taken before the question, so what is deleted is what the user was asked
  // about, even if the selection has changed since.
  for (const StickerSet& s : servers) {
    QString failure;
    try {
      QCoro::Task<> removing = app.removeStickerPack(s.id);
      co_await std::move(removing);
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
      self->_notice(failure);
      // The first failure stops the run. Sets removed before it stay removed, and the rebuild
      // below is still reached.
      break;
    }
  }
  if (guard) {
    self->_selection.clear();
    self->_rebuild();
  }
}

void StickersPage::_shareSelection() {
  const QString text = ss::shareText(_selected());
  if (text.isEmpty()) return;
  // The anchor is the page's area on screen.
  qr::shareSheet().share(this, QString(), QStringLiteral("text/plain"), text,
                         QRect(mapToGlobal(QPoint(0, 0)), size()));
}

QCoro::Task<> StickersPage::_pickQuickReaction() {
  QPointer<StickersPage> self(this);
  const QString current = _app.pref(ss::kQuickReactionKey, ss::kQuickReactionDefault);
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("reactions"));
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The list is a function's static object, so this reference stays valid across the wait below,
  // even if the page is gone by then.
  const QStringList& all = ss::quickReactions();
  for (int i = 0; i < all.size(); ++i) {
    auto* b = new QPushButton(all[i], grid);
    b->setObjectName(QStringLiteral("reaction%1").arg(i));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedSize(48, 48);
    const bool on = all[i] == current;
    b->setStyleSheet(
        QStringLiteral("QPushButton { font-size: 28px; border: none; border-radius: 12px; "
                       "background: %1; }")
            .arg(on ? ChatTheme::chat(this).chip.name(QColor::HexArgb) : QStringLiteral("transparent")));
    // The button answers with its index. The layer is searched for at the click, because the grid
    // is put into the dialog after these connections are made.
    connect(b, &QPushButton::clicked, b, [b, i] {
      if (ModalLayer* layer = ModalLayer::of(b)) layer->close(QVariant(i));
    });
    layout->addWidget(b, i / 5, i % 5);
  }
  DialogOptions options;
  options.content = grid;
  QList<DialogAction> actions;
  const QString title = i18n::tr(QStringLiteral("Quick reaction"));
  const std::optional<int> chosen =
      co_await dialogs::show(this, title, QString(), std::move(actions), options);
  // No value means the dialog was dismissed. The index is checked against the list before it is
  // used to read from it.
  if (!chosen || *chosen < 0 || *chosen >= all.size() || !self) co_return;
  // Nothing is rebuilt here: the new value reaches the row through the page's handler for
  // preference updates.
  co_await self->_app.setPref(ss::kQuickReactionKey, all[*chosen]);
}

QCoro::Task<> StickersPage::_pickSuggest() {
  QPointer<StickersPage> self(this);
  const QString current = _app.pref(sticker_tab::kSuggestKey, QStringLiteral("all"));
  // Values and labels belong together by index, and that index is also the dialog's answer, so the
  // two lists must keep the same order.
  const QStringList values{QStringLiteral("all"), QStringLiteral("none")};
  const QStringList labels{i18n::tr(QStringLiteral("All sets")), i18n::tr(QStringLiteral("None"))};
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("suggestOptions"));
  list->setMinimumWidth(240);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (int i = 0; i < values.size(); ++i) {
    // A stored value that is not "none" marks the first option, so exactly one of the two rows is
    // marked whatever the preference holds.
    auto* row = new OptionRow(
        labels[i], values[i] == (current == QLatin1String("none") ? values[1] : values[0]),
        [list, i] {
          if (ModalLayer* layer = ModalLayer::of(list)) layer->close(QVariant(i));
        },
        list);
    row->setObjectName(QStringLiteral("option_") + values[i]);
    column->addWidget(row);
  }
  DialogOptions options;
  options.content = list;
  QList<DialogAction> actions;
  const QString title = i18n::tr(QStringLiteral("Suggest stickers by emoji"));
  const std::optional<int> chosen =
      co_await dialogs::show(this, title, QString(), std::move(actions), options);
  if (!chosen || *chosen < 0 || *chosen >= values.size() || !self) co_return;
  co_await self->_app.setPref(sticker_tab::kSuggestKey, values[*chosen]);
}

// --- ArchivedStickersPage ------------------------------------------------------

ArchivedStickersPage::ArchivedStickersPage(AppState& app, QList<StickerPack> packs, QWidget* parent)
    : QWidget(parent), _app(app), _packs(std::move(packs)) {
  setObjectName(QStringLiteral("ArchivedStickersPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);
  pageBar(this, outer, i18n::tr(QStringLiteral("Archived stickers")));
  const widgets::ScrollColumn scroll = widgets::scrollColumn(this, outer, 1, 640, 0, 8);
  _column = scroll.column;
  // Preferences are left out, as no row of this page shows one.
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Stickers) _rebuild();
  });
  _rebuild();
}

QStringList ArchivedStickersPage::rowIds() const {
  return _ids;
}

QPushButton* ArchivedStickersPage::addButtonOf(const QString& setId) const {
  // _ids and _rows are filled side by side in _rebuild, so a position in one is valid in the
  // other. The result is null for a set that has no row.
  const qsizetype i = _ids.indexOf(setId);
  if (i < 0) return nullptr;
  return qobject_cast<QPushButton*>(_rows[i]->trailing());
}

void ArchivedStickersPage::_rebuild() {
  // These point into the content about to be replaced, so they are emptied before the new rows are
  // collected.
  _rows.clear();
  _ids.clear();
  _empty = nullptr;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  QList<QWidget*> children;
  for (const StickerSet& set : sticker_tab::stickerLibrary(_app, _packs, false)) {
    if (!set.archived) continue;
    auto* add = new QPushButton(i18n::tr(QStringLiteral("Add")));
    add->setObjectName(QStringLiteral("returnSet"));
    add->setCursor(Qt::PointingHandCursor);
    add->setFixedHeight(28);
    QColor tone = ChatTheme::chat(this).accent;
    const QColor text = ChatTheme::of(this).text.accent;
    // Makes a pale ground from the accent colour. The HexArgb form below is what carries this
    // alpha into the style sheet; the default colour name would drop it.
    tone.setAlphaF(0.16);
    add->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-radius: 14px; background: %1; color: %2; "
                       "font-size: 13px; font-weight: 600; padding: 0px 14px; }")
            .arg(tone.name(QColor::HexArgb), text.name()));
    // The call may go on after the page is closed, so the callback takes the app and the id and
    // nothing of the page or the button.
    AppState* a = &_app;
    const QString id = set.id;
    // A refusal goes to the app's error handler.
    connect(add, &QPushButton::clicked, add, [a, id] { detached(a->archiveStickerSets({id}, false)); });
    auto* row =
        new Row2(cutTitle(set.title), Row2Options{.subtitle = ss::stickersCount(int(set.items.size())),
                                                  .trailing = add,
                                                  .leading = coverOf(_app, set, false, nullptr),
                                                  .onTap = [this, set] { pushSetPage(this, _app, set); }});
    row->setObjectName(QStringLiteral("archivedSet"));
    _rows.append(row);
    _ids.append(set.id);
    children.append(row);
  }
  // The message goes into the same group as the rows would, so the group with its footnote is
  // there in both cases.
  if (children.isEmpty()) {
    _empty = plainLabel(i18n::tr(QStringLiteral("No archived sticker sets")), 14, nullptr);
    _empty->setObjectName(QStringLiteral("noArchived"));
    _empty->setContentsMargins(settings_rows::kRowInsetH, 14, settings_rows::kRowInsetH, 14);
    _empty->setStyleSheet(QStringLiteral("color: %1;").arg(secondary(this).name(QColor::HexArgb)));
    children.append(_empty);
  }
  column->addWidget(new Group(
      std::nullopt,
      i18n::tr(
          QStringLiteral("Archived sets leave the panel and the suggestions; they stay on your server.")),
      children));
  column->addStretch(1);
  if (_content) {
    _column->removeWidget(_content);
    _content->hide();
    // An update can arrive while a click on one of these Add buttons is still being handled, so
    // the old rows must not be destroyed on the spot.
    _content->deleteLater();
  }
  _content = content;
  _column->addWidget(content);
}

void ArchivedStickersPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Colours are taken when the rows are made: a new theme makes them again.
  if (e->type() == QEvent::PaletteChange && _column) _rebuild();
}

void ArchivedStickersPage::paintEvent(QPaintEvent*) {
  fillScaffold(this);
}

// --- StickerSetPage ------------------------------------------------------------

StickerSetPage::StickerSetPage(AppState& app, StickerSet set, QWidget* parent)
    : QWidget(parent), _app(app), _set(std::move(set)) {
  // _set is a copy from the time the page was opened, and the page does not listen for updates:
  // its title, cells and archived state stay as they were then.
  setObjectName(QStringLiteral("StickerSetPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset, 0, 0);
  outer->setSpacing(0);
  QHBoxLayout* bar = pageBar(this, outer, _set.title);
  if (const std::optional<QString> link = ss::stickerSetLink(_set)) {
    _shareButton = iconButton(QStringLiteral("share"), i18n::tr(QStringLiteral("Share")), this);
    _shareButton->setObjectName(QStringLiteral("shareSet"));
    // A copy for the callback, as link lives no longer than this block.
    const QString text = *link;
    connect(_shareButton, &QPushButton::clicked, this, [this, text] {
      qr::shareSheet().share(this, QString(), QStringLiteral("text/plain"), text, QRect());
    });
    bar->addWidget(_shareButton);
  }
  _menuButton = iconButton(QStringLiteral("more"), QString(), this);
  _menuButton->setObjectName(QStringLiteral("setMenu"));
  connect(_menuButton, &QPushButton::clicked, this, [this] { detached(_openMenu()); });
  bar->addWidget(_menuButton);

  const widgets::ScrollColumn scroll = widgets::scrollColumn(this, outer, 1, 640, 0, 8);
  _grid = new QWidget;
  _grid->setObjectName(QStringLiteral("setGrid"));
  // A cell's position equals its item's position in _set.items; _showFull relies on this when it
  // is given the index of a tapped cell.
  for (int i = 0; i < _set.items.size(); ++i) {
    const StickerItem& item = _set.items[i];
    auto* cell = new StickerImage(app, item, ss::kGridDecode, _grid);
    cell->setObjectName(QStringLiteral("cell%1").arg(i));
    cell->setToolTip(item.sticker ? item.sticker->emoji : QString());
    cell->setCursor(Qt::PointingHandCursor);
    _cells.append(cell);
  }
  scroll.column->addWidget(_grid);
  scroll.column->addStretch(1);
  // A tap on a cell opens the sticker at full size.
  for (int i = 0; i < _cells.size(); ++i) {
    // A see-through button lies over each cell to catch the click. It has no layout, so
    // _placeCells keeps it at the size of its cell.
    auto* b = new QPushButton(_cells[i]);
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    b->setCursor(Qt::PointingHandCursor);
    b->setObjectName(QStringLiteral("cellTap"));
    connect(b, &QPushButton::clicked, this, [this, i] { detached(_showFull(i)); });
  }
}

// Lists the values of the rows _openMenu builds, under the same condition. The two have to be
// changed together.
QStringList StickerSetPage::menuValues() const {
  QStringList values{QStringLiteral("archive")};
  if (_set.fromTelegram()) values.append(QStringLiteral("delete"));
  return values;
}

QCoro::Task<> StickerSetPage::_openMenu() {
  QPointer<StickerSetPage> self(this);
  QList<MenuRow*> rows;
  // The value is "archive" in both directions; just the icon and the words change, and _choose
  // works out the direction from _set.archived.
  rows.append(widgets::menuRow(this, QStringLiteral("archive"),
                               _set.archived ? QStringLiteral("unarchive") : QStringLiteral("archive"),
                               _set.archived ? i18n::tr(QStringLiteral("Return from the archive"))
                                             : i18n::tr(QStringLiteral("Archive"))));
  if (_set.fromTelegram()) {
    rows.append(widgets::menuRow(this, QStringLiteral("delete"), QStringLiteral("delete"),
                                 i18n::tr(QStringLiteral("Delete")), {.danger = true}));
  }
  // The global position of the button's lower right corner, where the menu opens.
  const QPoint at = _menuButton->mapToGlobal(QPoint(_menuButton->width(), _menuButton->height()));
  const std::optional<QVariant> chosen = co_await menu::popup(this, at, rows);
  // No value means the menu was dismissed; the page may also have gone while it was open.
  if (!chosen || !self) co_return;
  co_await self->_choose(chosen->toString());
}

QCoro::Task<> StickerSetPage::_choose(QString value) {
  const StillShown guard(this);
  QPointer<StickerSetPage> self(this);
  AppState& app = _app;
  // The id is copied and the app referenced ahead of the wait, so that neither is read through a
  // page that may have been closed.
  const QString id = _set.id;
  if (value == QLatin1String("archive")) {
    // Sends the opposite of the state the page was opened with. An error leaves the coroutine at
    // the co_await, so the page is closed after success and stays open after a failure.
    QCoro::Task<> archiving = app.archiveStickerSets({id}, !_set.archived);
    co_await std::move(archiving);
  } else if (value == QLatin1String("delete") && _set.fromTelegram()) {
    QCoro::Task<> removing = app.removeStickerPack(id);
    co_await std::move(removing);
  } else {
    co_return;
  }
  // pop() is called without naming a page, so it must not be reached once this page has gone from
  // view; it could then close a different one.
  if (!self || !guard) co_return;
  if (Navigator* nav = Navigator::of(self)) nav->pop();
}

QCoro::Task<> StickerSetPage::_showFull(int index) {
  if (index < 0 || index >= _set.items.size()) co_return;
  auto* box = new TapToClose;
  box->setObjectName(QStringLiteral("fullSticker"));
  box->setFixedSize(ss::kFullSticker, ss::kFullSticker);
  auto* image = new StickerImage(_app, _set.items[index], std::nullopt, box);
  image->setGeometry(0, 0, ss::kFullSticker, ss::kFullSticker);
  // The click falls through the picture to the box, whose release handler closes the layer.
  // Without this the picture could keep the click for itself.
  image->setAttribute(Qt::WA_TransparentForMouseEvents);
  DialogOptions options;
  options.content = box;
  QList<DialogAction> actions;
  // The dialog has no title and no actions, and its answer is not used.
  co_await dialogs::show(this, QString(), QString(), std::move(actions), options);
}

void StickerSetPage::resizeEvent(QResizeEvent*) {
  _placeCells();
}

void StickerSetPage::_placeCells() {
  if (!_grid) return;
  // Before the first layout the grid has no width of its own, so the page's width stands in. The
  // floors of 1 here and below keep the divisions valid for a tiny page.
  const int w = std::max(1, _grid->width() > 0 ? _grid->width() : width());
  const int pad = 12;
  const int inner = std::max(1, w - 2 * pad);
  // Rounds the number of columns up, so cells shrink below kGridCell instead of leaving a gap at
  // the side. Were kGridCell 100, an inner width of 350 would give 4 columns of 87 pixels.
  const int cols = std::max(1, (inner + ss::kGridCell - 1) / ss::kGridCell);
  const int side = std::min(ss::kGridCell, inner / cols);
  for (int i = 0; i < _cells.size(); ++i) {
    // Fills row by row: with 4 columns, cell 6 stands in row 1, column 2, counted from 0.
    _cells[i]->setGeometry(pad + (i % cols) * side, (i / cols) * side, side, side);
    for (QWidget* c : _cells[i]->findChildren<QPushButton*>())
      c->setGeometry(0, 0, side, side);
  }
  // Rounds up so that a part-filled last row counts: 9 cells in 4 columns make 3 rows. An empty
  // set gives 0 rows and leaves just the 8 pixels added below.
  const int rows = (int(_cells.size()) + cols - 1) / cols;
  // The bottom safe-area inset (none here) stays free below the last row.
  _grid->setMinimumHeight(rows * side + 8);
}

void StickerSetPage::paintEvent(QPaintEvent*) {
  fillScaffold(this);
}

}  // namespace lk
