/*
 * Builds the sheet that shows the user's own stickers and the imported sets, and runs the
 * coroutines that add, remove and import them. StickerSheet draws from AppState::stickers: a
 * change is awaited on AppState, and its updated signal with the Stickers flag makes _rebuild()
 * replace the scrolled body. State that must outlast a rebuild, such as _adding, is kept in the
 * sheet and put back on the new widgets. The coroutines check a QPointer or a StillShown guard
 * after waiting, since the sheet can go away meanwhile. For an import, ImportForm sits in a dialog
 * and bringOver() drives both.
 */
#include "stickers/stickers.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/app_media.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/image_upload.h"
#include "shared/settings_rows.h"
#include "stickers/emoji_catalogue.h"
#include "stickers/sticker_settings.h"

namespace lk {

namespace stickers {

// Finds the smallest number of columns that keeps a tile within kTileMax, by rounding (inner +
// gap) / (tile + gap) up. At width 360 the inner width is 336 and (336 + 107) / 100 gives 4
// columns; 3 would need tiles of 106. A width below the two insets counts as 0 and still gives one
// column, so callers can divide by the result.
int columnsFor(int width) {
  const int inner = std::max(0, width - 2 * kSideInset);
  return std::max(1, (inner + kTileGap + kTileMax + kTileGap - 1) / (kTileMax + kTileGap));
}

QString importNotice(const AppState::StickerImport& result) {
  QString text = result.title + QStringLiteral(": ") + i18n::tr(QStringLiteral("stickers added")) +
                 QLatin1Char(' ') + QString::number(result.added);
  if (result.skipped >= 1) {
    text += QStringLiteral(". ") + i18n::tr(QStringLiteral("Video stickers left out")) +
            QStringLiteral(": ") + QString::number(result.skipped);
  }
  return text;
}

QString linkHint() {
  return sticker_settings::kLinkHost + QStringLiteral("addstickers/…");
}

// Lays the text out until it ends or one line more than allowed turns up. Empty text, a width
// below 1 or a line count below 1 gives the text back unchanged.
QString cutToLines(const QString& text, const QFont& font, int width, int lines) {
  if (text.isEmpty() || lines < 1 || width < 1) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int shown = 0;
  int lastStart = 0;
  bool more = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // This extra line only proves that text is left over. It is not counted, so lastStart still
    // marks the start of the last line that may be shown.
    if (shown == lines) {
      more = true;
      break;
    }
    line.setLineWidth(width);
    lastStart = line.textStart();
    ++shown;
  }
  layout.endLayout();
  if (!more) return text;
  // With three lines, the text before the third line's start is kept as it is. simplified() turns
  // line breaks in the rest into spaces, so the tail stays one line that can be elided.
  const QFontMetrics fm(font);
  // The last shown line takes the rest of the text, elided to its width.
  return text.left(lastStart) + fm.elidedText(text.mid(lastStart).simplified(), Qt::ElideRight, width);
}

}  // namespace stickers

namespace {

// The plain format is set because QLabel otherwise guesses: a title or an error message that looks
// like markup would be drawn as rich text.
QLabel* label(const QString& text, int size, bool bold, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setBold(bold);
  l->setFont(f);
  return l;
}

// HexArgb keeps the colour's alpha in the style sheet; the default name() would drop it.
QString muted(const QWidget* context) {
  return ChatTheme::chat(context).subtle.name(QColor::HexArgb);
}

// Titles come from the server: plain text, at most this long before the ellipsis.
constexpr int kTitleCut = 1000;

}  // namespace

// A null context completes at once without a sheet. The view asks for far more height than a
// window has, so maxHeightFactor is what sets the real height.
QCoro::Task<> showStickerSheet(QWidget* context, AppState& app) {
  if (!context) co_return;
  auto* sheetView = new StickerSheet(app);
  BottomSheet::Options options;
  options.maxHeightFactor = stickers::kSheetShare;
  co_await sheet::show(context, sheetView, options);
}

// --- TileGrid -----------------------------------------------------------------

TileGrid::TileGrid(QList<QWidget*> tiles, QWidget* parent) : QWidget(parent), _tiles(std::move(tiles)) {
  // The tiles arrive without a parent. Taking them as children makes the grid their owner, so they
  // go when the grid is deleted.
  for (QWidget* t : std::as_const(_tiles))
    t->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

namespace {

// Shares the inner width, less the gaps, between the columns. At 360 that is (336 - 3 * 8) / 4 =
// 78. The division rounds down, so a few pixels can stay free at the right edge. heightForWidth()
// and resizeEvent() both use this side, which keeps the reserved height and the placed tiles in
// step.
int tileSide(int width) {
  const int cols = stickers::columnsFor(width);
  const int inner = std::max(0, width - 2 * stickers::kSideInset);
  return std::max(1, std::min(stickers::kTileMax, (inner - (cols - 1) * stickers::kTileGap) / cols));
}

}  // namespace

// Rows are rounded up and there is no gap after the last one. Nine tiles at width 360 make 4
// columns and 3 rows, so 3 * 78 + 2 * 8 = 250. An empty grid takes no height.
int TileGrid::heightForWidth(int width) const {
  const int cols = stickers::columnsFor(width);
  const int rows = (int(_tiles.size()) + cols - 1) / cols;
  const int side = tileSide(width);
  return rows == 0 ? 0 : rows * side + (rows - 1) * stickers::kTileGap;
}

QSize TileGrid::sizeHint() const {
  return {360, heightForWidth(360)};
}

// Fills row by row from the left. At width 360 the step is 78 + 8 = 86, so tile 5 is in row 1,
// column 1, at x = 12 + 86 = 98 and y = 86.
void TileGrid::resizeEvent(QResizeEvent*) {
  const int cols = stickers::columnsFor(width());
  const int side = tileSide(width());
  for (int i = 0; i < _tiles.size(); ++i) {
    const int r = i / cols, c = i % cols;
    _tiles[i]->setGeometry(stickers::kSideInset + c * (side + stickers::kTileGap),
                           r * (side + stickers::kTileGap), side, side);
  }
}

// --- AddStickerTile ------------------------------------------------------------------

AddStickerTile::AddStickerTile(QWidget* parent) : QWidget(parent), _ring(new Spinner(this)) {
  setObjectName(QStringLiteral("addTile"));
  setCursor(Qt::PointingHandCursor);
  _ring->setFixedSize(stickers::kRing, stickers::kRing);
  _ring->hide();
}

// The flag does three things at once: it shows the ring, keeps paintEvent() from drawing the plus
// under it, and makes mouseReleaseEvent() ignore taps.
void AddStickerTile::setAdding(bool adding) {
  _adding = adding;
  _ring->setVisible(adding);
  update();
}

void AddStickerTile::resizeEvent(QResizeEvent*) {
  _ring->move((width() - stickers::kRing) / 2, (height() - stickers::kRing) / 2);
}

void AddStickerTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = ChatTheme::chat(this).accent;
  // The opaque accent is copied before the fill's alpha is lowered, because the plus is drawn in
  // the full colour.
  const QColor accent = fill;
  fill.setAlphaF(stickers::kAddFill);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(rect(), stickers::kAddRadius, stickers::kAddRadius);
  if (!_adding) icons::paint(p, rect(), QStringLiteral("plus"), stickers::kPlusIcon, accent);
}

// A release outside the tile does not count, so a press can be called off by dragging away.
void AddStickerTile::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && !_adding) emit tapped();
}

// --- StickerSheet -------------------------------------------------------------

StickerSheet::StickerSheet(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("stickerSheet"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(stickers::kSideInset + 4, 0, stickers::kSideInset, 0);
  auto* title = label(i18n::tr(QStringLiteral("My stickers")), stickers::kTitleSize, true, this);
  title->setObjectName(QStringLiteral("sheetTitle"));
  header->addWidget(title, 1);
  _importButton = new QPushButton(i18n::tr(QStringLiteral("From Telegram")), this);
  _importButton->setObjectName(QStringLiteral("fromTelegram"));
  _importButton->setFlat(true);
  _importButton->setCursor(Qt::PointingHandCursor);
  _importButton->setIconSize(QSize(18, 18));
  _styleImport();
  header->addWidget(_importButton);
  outer->addLayout(header);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width, and the tile grids work out their columns from that
  // width.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _scroll->setAutoFillBackground(false);
  _scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(_scroll, 1);
  connect(_importButton, &QPushButton::clicked, this, [this] { detached(_import()); });
  // Other kinds of change are passed over, since a rebuild makes every widget in the body anew.
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Stickers) _rebuild();
  });
  // Shows the list AppState already holds before loading begins. The signal is connected above, so
  // a list that arrives later is drawn as well.
  _rebuild();
  detached(_app.loadStickers());
}

void StickerSheet::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The event can come while the constructor is still running. _scroll is made after
  // _importButton, so once it is set both things used below exist.
  if (e->type() != QEvent::PaletteChange || !_scroll) return;
  // Colours are taken when the views are made: a new theme makes them again.
  _styleImport();
  _rebuild();
}

void StickerSheet::_styleImport() {
  const QColor accent = ChatTheme::chat(this).accent;
  _importButton->setIcon(QIcon(icons::tinted(QStringLiteral("download"), 18, accent, 2)));
  _importButton->setStyleSheet(
      QStringLiteral("QPushButton { border: none; background: transparent; color: %1; "
                     "font-size: 15px; font-weight: 600; padding: 6px; }")
          .arg(ChatTheme::of(this).text.accent.name()));
}

QSize StickerSheet::sizeHint() const {
  // Taller than any window: the sheet takes its share of the window's height.
  return {360, 100000};
}

QWidget* StickerSheet::tileOf(qint64 stickerId) const {
  return _tiles.value(stickerId);
}

// As with tileOf(), the pointer holds until the next _rebuild(), which gets rid of the old body
// and its widgets. An unknown set id gives null.
QWidget* StickerSheet::removeButtonOf(const QString& packId) const {
  return _removeButtons.value(packId);
}

QWidget* StickerSheet::_tile(const StickerRecord& record) {
  // Still pictures: an animated sticker rests on its middle frame.
  auto* picture = new FileImageView(app_media::of(_app), record.file, BoxFit::contain, {}, false, false,
                                    stickers::kTileDecode);
  // The callback copies the id, because the record is a reference into lists that live only as
  // long as _rebuild() runs. The finished tile has no parent until a TileGrid takes it.
  const qint64 id = record.id;
  auto* tile = new Hold([this, id](QPoint) { detached(_remove(id)); }, {}, {}, picture);
  tile->setObjectName(QStringLiteral("sticker%1").arg(id));
  _tiles.insert(id, tile);
  return tile;
}

// Builds a complete new body, then swaps it into the scroll area. The tables, _setIds and _hint
// describe the old body, so they are emptied first and filled again on the way.
void StickerSheet::_rebuild() {
  _tiles.clear();
  _removeButtons.clear();
  _setIds.clear();
  _hint = nullptr;
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("sheetBody"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  QList<StickerRecord> own;
  QList<StickerRecord> imported;
  // An empty packId marks a sticker the user added; the others belong to an imported set. Both
  // lists keep the order of _app.stickers.
  for (const StickerRecord& s : _app.stickers)
    (s.packId.isEmpty() ? own : imported).append(s);

  QList<QWidget*> ownTiles;
  _addTile = new AddStickerTile;
  // A rebuild can come in the middle of _add(), for instance when the list changes on success. The
  // new tile must then show the ring too.
  _addTile->setAdding(_adding);
  connect(_addTile, &AddStickerTile::tapped, this, [this] {
    if (!_adding) detached(_add());
  });
  // The add tile comes first and is present even without stickers, so this grid has at least one
  // row.
  ownTiles.append(_addTile);
  for (const StickerRecord& s : std::as_const(own))
    ownTiles.append(_tile(s));
  column->addWidget(new TileGrid(ownTiles, body));

  if (own.isEmpty() && imported.isEmpty()) {
    _hint = label(
        i18n::tr(QStringLiteral("Add pictures with \"+\", or hold a photo in a chat and choose \"Add to "
                                "stickers\". Hold a sticker here to remove it.")),
        14, false, body);
    _hint->setObjectName(QStringLiteral("sheetHint"));
    _hint->setWordWrap(true);
    _hint->setAlignment(Qt::AlignCenter);
    _hint->setContentsMargins(24, 8, 24, 8);
    _hint->setStyleSheet(QStringLiteral("color: %1;").arg(muted(this)));
    column->addWidget(_hint);
  }

  const QList<QList<StickerRecord>> sets = emoji_panel::newestSetsFirst(
      imported, [](const StickerRecord& s) { return s.packId; }, [](const StickerRecord& s) { return s.id; });
  for (const QList<StickerRecord>& set : sets) {
    // first() needs a non-empty list, so a group must hold at least one sticker. The set's title
    // is read from that first sticker.
    const QString packId = set.first().packId;
    const QString title = set.first().pack.left(kTitleCut);
    _setIds.append(packId);
    auto* head = new QWidget(body);
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(stickers::kSideInset + 4, 4, stickers::kSideInset, 0);
    row->setSpacing(8);
    auto* name = label(QString(), stickers::kSetTitleSize, true, head);
    name->setObjectName(QStringLiteral("setTitle"));
    name->setMinimumWidth(1);
    // With the Ignored policy a long title cannot widen the sheet; the label takes what the count
    // and the button leave over.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // QLabel does not elide by itself, so the text is cut here to 260 pixels. The tool tip keeps
    // the title up to kTitleCut characters.
    name->setText(name->fontMetrics().elidedText(title, Qt::ElideRight, 260));
    name->setToolTip(title);
    auto* count = label(QString::number(set.size()), 14, false, head);
    count->setStyleSheet(QStringLiteral("color: %1;").arg(muted(this)));
    auto* remove = new QPushButton(head);
    remove->setObjectName(QStringLiteral("removeSet"));
    remove->setFlat(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setToolTip(i18n::tr(QStringLiteral("Remove")));
    remove->setIcon(QIcon(icons::tinted(QStringLiteral("delete"), 20, ChatTheme::chat(this).subtle, 2)));
    remove->setIconSize(QSize(20, 20));
    remove->setFixedSize(32, 32);
    remove->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    connect(remove, &QPushButton::clicked, this,
            [this, packId, title] { detached(_removePack(packId, title)); });
    _removeButtons.insert(packId, remove);
    row->addWidget(name, 1);
    row->addWidget(count);
    row->addWidget(remove);
    column->addWidget(head);
    QList<QWidget*> tiles;
    for (const StickerRecord& s : set)
      tiles.append(_tile(s));
    column->addWidget(new TileGrid(tiles, body));
  }
  column->addSpacing(stickers::kTailSpace);
  column->addStretch(1);
  // setWidget() would delete the previous body on the spot, so that body is taken out first.
  // deleteLater() leaves it alive until control is back in the event loop, which matters when the
  // rebuild was reached from a signal of one of its own widgets.
  QWidget* old = _scroll->takeWidget();
  _scroll->setWidget(body);
  // This has to come after setWidget(), which turns the background fill on for the widget it is
  // given.
  body->setAutoFillBackground(false);
  if (old) old->deleteLater();
  _body = body;
}

// Picks and uploads an image, then adds it. _adding is set before the first wait, so a second call
// returns at once. When no image was picked there is no id, and the flag is simply cleared again.
QCoro::Task<> StickerSheet::_add() {
  if (_adding) co_return;
  const StillShown guard(this);
  QPointer<StickerSheet> self(this);
  _adding = true;
  if (_addTile) _addTile->setAdding(true);
  // The reference is taken out of the sheet before waiting. If the sheet is deleted during the
  // upload, the sticker can still be added without touching a member.
  AppState& app = _app;
  QString failure;
  try {
    QCoro::Task<std::optional<qint64>> picking = image_upload::pickAndUploadImage(this, app);
    const std::optional<qint64> id = co_await std::move(picking);
    if (id) {
      QCoro::Task<> adding = app.addSticker(*id);
      co_await std::move(adding);
    }
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!self) co_return;
  // The toast needs a sheet that is still shown, but the flag below is cleared on a hidden sheet
  // too, or adding would stay blocked.
  if (!failure.isEmpty() && guard) widgets::toast(self, failure);
  self->_adding = false;
  // _addTile is read again because a rebuild during the wait may have put another tile in its
  // place.
  if (self->_addTile) self->_addTile->setAdding(false);
}

QCoro::Task<> StickerSheet::_remove(qint64 stickerId) {
  const StillShown guard(this);
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Remove")), false, true}};
  const QString text = i18n::tr(QStringLiteral("Remove this sticker from your set?"));
  const std::optional<int> chosen = co_await dialogs::show(this, QString(), text, std::move(actions));
  // Index 1 is the Remove button. Cancel gives 0 and a dialog without an answer gives no value,
  // and both end here. The guard comes before _app is used, since that is a member of the sheet.
  if (chosen != 1 || !guard) co_return;
  QPointer<StickerSheet> self(this);
  try {
    // Success needs no work here: the updated signal redraws the sheet. A failure is shown as a
    // toast if the sheet is still there.
    QCoro::Task<> removing = _app.removeSticker(stickerId);
    co_await std::move(removing);
  } catch (...) {
    const QString failure = errorText(std::current_exception());
    if (self && guard) widgets::toast(self, failure);
  }
}

// Works like _remove() for a whole set. The strings are taken by value because a rebuild while the
// dialog is open deletes the button whose handler held them.
QCoro::Task<> StickerSheet::_removePack(QString packId, QString title) {
  const StillShown guard(this);
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Remove")), false, true}};
  const QString text = i18n::tr(QStringLiteral("Remove the whole set?")) + QLatin1Char('\n') + title;
  const std::optional<int> chosen = co_await dialogs::show(this, QString(), text, std::move(actions));
  if (chosen != 1 || !guard) co_return;
  QPointer<StickerSheet> self(this);
  try {
    QCoro::Task<> removing = _app.removeStickerPack(packId);
    co_await std::move(removing);
  } catch (...) {
    const QString failure = errorText(std::current_exception());
    if (self && guard) widgets::toast(self, failure);
  }
}

namespace {

using ImportResult = std::shared_ptr<std::optional<AppState::StickerImport>>;

// Runs one import for both the dialog's button and the Return key. The busy() test stops a second
// one from starting while the first is under way, and a link of nothing but spaces is ignored.
QCoro::Task<> bringOver(AppState* app, QPointer<Dialog> dialog, QPointer<ImportForm> form,
                        ImportResult result) {
  if (!dialog || !form || form->busy() || dialog->isClosing()) co_return;
  const QString link = form->field()->text();
  if (link.trimmed().isEmpty()) co_return;
  form->setError(QString());
  form->setBusy(true, dialog);
  try {
    QCoro::Task<AppState::StickerImport> importing = app->importStickers(link);
    const AppState::StickerImport r = co_await std::move(importing);
    // The result is stored before the dialog closes, because _import() reads it as soon as the
    // close wakes it. If the dialog has gone in the meantime, the result is dropped and no notice
    // appears.
    if (dialog && !dialog->isClosing()) {
      *result = r;
      dialog->close(QVariant(true));
    }
  } catch (...) {
    const QString failure = errorText(std::current_exception());
    // The dialog stays open with the link still in the field, so the user can correct it and try
    // again.
    if (dialog && !dialog->isClosing() && form) {
      form->setBusy(false, dialog);
      form->setError(failure);
    }
  }
}

}  // namespace

QCoro::Task<> StickerSheet::_import() {
  const StillShown guard(this);
  QPointer<StickerSheet> self(this);
  // Made inside the sheet so that it takes the sheet's theme; the dialog adopts it.
  auto* form = new ImportForm(this);
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{i18n::tr(QStringLiteral("Bring over")), false, true}};
  DialogOptions options;
  // The buttons must not close the dialog by themselves: it stays up while the import runs and
  // when it fails.
  options.actionsClose = false;
  options.content = form;
  auto* dialog = new Dialog(this, i18n::tr(QStringLiteral("Sticker set from Telegram")), QString(),
                            std::move(actions), options);
  dialog->setObjectName(QStringLiteral("importDialog"));
  // Shared by the dialog's handlers, bringOver() and this coroutine, so it lasts as long as the
  // last of them. It stays empty unless an import succeeded.
  auto result = std::make_shared<std::optional<AppState::StickerImport>>();
  QPointer<Dialog> d(dialog);
  QPointer<ImportForm> f(form);
  AppState* app = &_app;
  connect(dialog, &Dialog::action, dialog, [app, d, f, result](int index) {
    if (!d) return;
    // Index 0 is Cancel, which does nothing while an import is running. The other button starts
    // the import.
    if (index == 0) {
      if (!f || !f->busy()) d->close();
      return;
    }
    detached(bringOver(app, d, f, result));
  });
  connect(form->field(), &QLineEdit::returnPressed, dialog,
          [app, d, f, result] { detached(bringOver(app, d, f, result)); });
  // Taken before the dialog opens, so the wait below does not go through a dialog pointer that may
  // be gone by then.
  const Completer<ModalLayer::Result> closed = dialog->result();
  dialog->open();
  form->field()->setFocus();
  const std::optional<QVariant> answer = co_await closed.wait();
  // No notice is shown when the dialog ended without an answer, when nothing was imported, or when
  // the sheet is gone or no longer shown.
  if (!answer || !*result || !self || !guard) co_return;
  detached(Haptics::play(Feel::success));
  widgets::toast(self, stickers::importNotice(**result));
}

// --- ImportForm ---------------------------------------------------------------

ImportForm::ImportForm(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("importForm"));
  // The narrowest content the dialog can have. setError() also relies on it as the lower bound for
  // the width it cuts to.
  setMinimumWidth(Dialog::kMinWidth - 2 * Dialog::kPad);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* help = label(i18n::tr(QStringLiteral(
                         "In Telegram open the set, choose \"Share\" and copy its link. Paste it here.")),
                     stickers::kHelpSize, false, this);
  help->setObjectName(QStringLiteral("importHelp"));
  help->setWordWrap(true);
  help->setStyleSheet(QStringLiteral("color: %1;").arg(muted(this)));
  column->addWidget(help);
  _field = new QLineEdit(this);
  _field->setObjectName(QStringLiteral("importLink"));
  _field->setPlaceholderText(stickers::linkHint());
  // A link: no corrections, no suggestions.
  _field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
  const ThemeComponents& k = ChatTheme::of(this).components;
  _field->setStyleSheet(
      QStringLiteral("QLineEdit { background: %1; border: none; border-radius: %2px; padding: 10px 12px; "
                     "font-size: 15px; }")
          .arg(k.fieldFill.name(QColor::HexArgb))
          .arg(k.fieldRadius));
  column->addWidget(_field);
  _bar = new BusyBar(this);
  _bar->setObjectName(QStringLiteral("importBusy"));
  _bar->hide();
  column->addWidget(_bar);
  _error = label(QString(), 13, false, this);
  _error->setObjectName(QStringLiteral("importError"));
  _error->setWordWrap(true);
  _error->setStyleSheet(QStringLiteral("color: %1;").arg(widgets::dangerColor(this).name()));
  _error->hide();
  column->addWidget(_error);
}

// Locks the field and the dialog's buttons together with the busy flag, so neither the link nor
// the choice can change during an import. A null dialog switches the form alone.
void ImportForm::setBusy(bool busy, Dialog* dialog) {
  _busy = busy;
  _field->setEnabled(!busy);
  _bar->setVisible(busy);
  if (busy)
    _bar->start();
  else
    _bar->stop();
  if (dialog) {
    for (QPushButton* b : dialog->buttons()) {
      b->setEnabled(!busy);
      // The dialog's buttons have no look of their own for being off.
      if (busy) {
        // The button owns the effect it is given, and passing null below deletes it again, so
        // there is nothing to free by hand.
        auto* fade = new QGraphicsOpacityEffect(b);
        fade->setOpacity(0.45);
        b->setGraphicsEffect(fade);
      } else {
        b->setGraphicsEffect(nullptr);
      }
    }
    // Showing or hiding the bar changes the height of the form.
    dialog->relayout();
  }
}

// --- BusyBar ------------------------------------------------------------------

BusyBar::BusyBar(QWidget* parent) : QWidget(parent), _run(std::chrono::milliseconds(1200), this) {
  setFixedHeight(stickers::kBusyBar);
  connect(&_run, &Animation::ticked, this, [this] { update(); });
}

void BusyBar::start() {
  _run.repeat();
}

void BusyBar::stop() {
  _run.stop();
}

void BusyBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor track = ChatTheme::chat(this).accent;
  const QColor accent = track;
  track.setAlphaF(0.2);
  p.fillRect(rect(), track);
  // A third of the width sweeps across.
  const double w = width() / 3.0;
  // At width 300 the sweep is 100 wide and x runs from -100 to 300. It starts and ends fully
  // outside the bar, so the jump back to the start is not seen.
  const double x = -w + _run.value() * (width() + w);
  p.fillRect(QRectF(x, 0, w, height()), accent);
}

void ImportForm::setError(const QString& text) {
  // Before the first layout the form can be narrower than its minimum, and the text would be cut
  // too early.
  const int width = std::max(this->width(), minimumWidth());
  _error->setText(stickers::cutToLines(text, _error->font(), width, stickers::kErrorLines));
  _error->setVisible(!text.isEmpty());
  // In a form outside a dialog the cast gives null and the relayout is skipped.
  if (auto* d = qobject_cast<Dialog*>(ModalLayer::of(this))) d->relayout();
}

}  // namespace lk
