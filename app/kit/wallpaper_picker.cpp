/*
 * Shows a scrolling page of wallpaper tiles and stores the one tapped, either for all chats or for
 * a single chat when a chat id is given. The page reads the preferences into a snapshot, builds
 * tiles from it and hands them to a grid that places them by width. A tap starts a coroutine that
 * writes the preference and then rebuilds the page; picking a photo first copies the file into the
 * application folder. Writes made elsewhere arrive through the prefSet signal and rebuild the page
 * when the snapshot differs from the one last built.
 */
#include "kit/wallpaper_picker.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>

#include <cmath>
#include <stdexcept>

#include "base/clock.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "kit/completer.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace {

constexpr int kBorderSelected = 3;
constexpr int kBorderPlain = 1;
constexpr QRgb kBorderPlainColor = 0x14FFFFFF;  // white at 8 %
// The bars are placed from the edges of the preview box. Theirs spans 44 to 30 pixels above the
// bottom and mine 24 to 10, which leaves 6 between them; changing a height or a bottom changes
// that gap.
constexpr QSize kTheirsBar(46, 14);
constexpr int kTheirsLeft = 8;
constexpr int kTheirsBottom = 30;
constexpr QSize kMineBar(54, 14);
constexpr int kMineRight = 8;
constexpr int kMineBottom = 10;
// Half the bars' height of 14, so their ends are full half circles.
constexpr int kBarRadius = 7;
constexpr int kCheckCircle = 22;
constexpr int kCheckInset = 6;
constexpr int kCheckIcon = 15;
constexpr int kBackBox = 40;
constexpr int kBackIcon = 24;
// Must stay above kBackLeft + kBackBox (8 + 40 = 48), or the title would run under the back key.
constexpr int kPickerTitleInset = 56;
constexpr int kBackLeft = 8;
constexpr const char* kAddPhotoIcon = "add_photo";
constexpr const char* kCheckIconName = "check";
constexpr const char* kBackIconName = "back";

// Starts from the widget's own font, so family and style are inherited. Label measuring and
// painting both go through here and so agree on the pixel size.
QFont sized(const QWidget* w, int px, int weight) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setWeight(QFont::Weight(weight));
  return f;
}

// The surface of "My photo" when there is no photo: a plain fill.
class SurfaceFill : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ChatTheme::chat(this).surface);
  }
};

// The outlined add-photo icon in the accent colour.
class AddPhotoMark : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return {WallpaperPicker::kAddIconSize, WallpaperPicker::kAddIconSize}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, rect(), QString::fromLatin1(kAddPhotoIcon), WallpaperPicker::kAddIconSize,
                 ChatTheme::chat(this).accent);
  }
};

// The back chevron of the bar.
class BackButton : public QWidget {
 public:
  explicit BackButton(QWidget* parent) : QWidget(parent) {
    setFixedSize(kBackBox, kBackBox);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(i18n::tr(QStringLiteral("Back")));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, rect(), QString::fromLatin1(kBackIconName), kBackIcon,
                 ChatTheme::of(this).components.appBarTitle);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release that has slid off the key goes nowhere back.
    if (!rect().contains(e->position().toPoint())) return;
    if (auto* nav = Navigator::of(this)) nav->pop();
  }
};

}  // namespace

// Drawn over the preview: the corners outside the rounded box in the page
// colour, the border, the two sample bubbles and the check mark.
class WallpaperTile::Frame : public QWidget {
 public:
  Frame(bool selected, QWidget* parent) : QWidget(parent), _selected(selected) {
    // The frame covers the whole preview box; without this it would take the presses meant for the
    // tile beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& c = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    QPainterPath outside;
    outside.addRect(r);
    QPainterPath inside;
    inside.addRoundedRect(r, kRadius, kRadius);
    // The preview stays a plain rectangle. Its corners look round because they are painted over in
    // the page's background, so the tile must sit on that same colour.
    p.fillPath(outside.subtracted(inside), c.background);

    p.setPen(Qt::NoPen);
    p.setBrush(c.theirs);
    p.drawRoundedRect(
        QRectF(QPointF(kTheirsLeft, r.height() - kTheirsBottom - kTheirsBar.height()), kTheirsBar),
        kBarRadius, kBarRadius);
    p.setBrush(c.mine);
    p.drawRoundedRect(QRectF(QPointF(r.width() - kMineRight - kMineBar.width(),
                                     r.height() - kMineBottom - kMineBar.height()),
                             kMineBar),
                      kBarRadius, kBarRadius);

    const double w = _selected ? kBorderSelected : kBorderPlain;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(_selected ? c.accent : QColor::fromRgba(kBorderPlainColor), w));
    // A pen is centred on its path, so half its width would fall outside the box. For the selected
    // border of 3 the path moves in by 1.5, and the radius shrinks by the same amount to keep the
    // outer edge on the kRadius curve.
    const double inset = w / 2;
    p.drawRoundedRect(r.adjusted(inset, inset, -inset, -inset), kRadius - inset, kRadius - inset);

    if (_selected) {
      const QRectF mark(r.width() - kCheckInset - kCheckCircle, kCheckInset, kCheckCircle, kCheckCircle);
      p.setPen(Qt::NoPen);
      p.setBrush(c.accent);
      p.drawEllipse(mark);
      icons::paint(p, mark, QString::fromLatin1(kCheckIconName), kCheckIcon, Qt::white);
    }
  }

 private:
  bool _selected;
};

// The tile takes over preview and over as its children. The preview must not be null; over may be,
// and so may onTap, in which case a tap does nothing.
WallpaperTile::WallpaperTile(QWidget* preview, const QString& label, std::function<void()> onTap,
                             bool selected, QWidget* over, QWidget* parent)
    : QWidget(parent),
      _label(label),
      _onTap(std::move(onTap)),
      _selected(selected),
      _preview(preview),
      _over(over),
      _frame(new Frame(selected, this)) {
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  _preview->setParent(this);
  _preview->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (_over) {
    _over->setParent(this);
    _over->setAttribute(Qt::WA_TransparentForMouseEvents);
    _over->raise();
  }
  // The frame was made before the preview and the overlay became children, so it starts out
  // beneath them. Raising it last puts the border and the check mark on top.
  _frame->raise();
}

QRect WallpaperTile::box() const {
  // Measured in the bold weight even for an unselected tile, so the preview keeps its size when
  // the selection changes.
  const int labelHeight = QFontMetrics(sized(this, kLabelSize, 700)).height();
  // A tile too low for its label gets a box of height 0 rather than a negative one.
  return {0, 0, width(), std::max(0, height() - kLabelGap - labelHeight)};
}

void WallpaperTile::tap() {
  if (_onTap) _onTap();
}

void WallpaperTile::resizeEvent(QResizeEvent*) {
  const QRect b = box();
  _preview->setGeometry(b);
  _frame->setGeometry(b);
  if (_over) {
    // The overlay gets its preferred size, cut down to the box when that is smaller, and is
    // centred in it.
    const QSize s = _over->sizeHint().boundedTo(b.size());
    _over->setGeometry(QRect(b.center() - QPoint(s.width() / 2, s.height() / 2), s));
  }
}

void WallpaperTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QFont f = sized(this, kLabelSize, _selected ? 700 : 500);
  p.setFont(f);
  p.setPen(QColor::fromRgba(ChatTheme::of(this).scheme.onSurface));
  // QRect::bottom() is the last row inside the box, hence the 1 before the gap.
  const QRect line(0, box().bottom() + 1 + kLabelGap, width(), QFontMetrics(f).height());
  p.drawText(line, Qt::AlignHCenter | Qt::AlignTop,
             QFontMetrics(f).elidedText(_label, Qt::ElideRight, width()));
}

void WallpaperTile::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) _pressed = true;
}

// A tap needs a left press and a left release, both on the tile. The flag is cleared at the first
// release of any button, so letting go of the right button while the left is held cancels the tap.
void WallpaperTile::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = _pressed;
  _pressed = false;
  if (was && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) tap();
}

// Lays the tiles out: columns of at most 150 wide, 12 apart, rows 14 apart,
// each tile 0.58 as wide as it is high.
class WallpaperPicker::Grid : public QWidget {
 public:
  using QWidget::QWidget;

  void setTiles(QList<WallpaperTile*> tiles) {
    _tiles = std::move(tiles);
    for (auto* t : _tiles)
      t->show();
    // New tiles do not resize the grid, so no resizeEvent would place them. The size hint depends
    // on the number of tiles and is announced as changed too.
    relayout();
    updateGeometry();
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    const auto [columns, tile] = measure(w);
    // Division rounded up: 7 tiles in 3 columns give (7 + 2) / 3 = 3 rows.
    const int rows = (int(_tiles.size()) + columns - 1) / columns;
    // With no rows the formula below would subtract a row gap that is not there.
    if (rows == 0) return 2 * kPadding;
    return 2 * kPadding + rows * tile.height() + (rows - 1) * kRowGap;
  }
  QSize sizeHint() const override { return {kTileMaxWidth * 3, heightForWidth(kTileMaxWidth * 3)}; }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  // Gives the number of columns and the tile size for a grid width; heightForWidth and relayout
  // share it, so the height asked for matches the rows placed. With tiles of at most 150 and gaps
  // of 12, a usable width of 474 gives 486 / 162 = 3 columns of 150. One pixel more gives 4
  // columns, each (475 - 36) / 4 = 109.75, floored to 109. The lower bound of 1 keeps a very
  // narrow grid at one column.
  std::pair<int, QSize> measure(int width) const {
    const double usable = std::max(1, width - 2 * kPadding);
    // The fewest columns whose tiles are at most kTileMaxWidth wide with the gaps between them.
    const int columns = std::max(1, int(std::ceil((usable + kColumnGap) / (kTileMaxWidth + kColumnGap))));
    const double w = (usable - kColumnGap * (columns - 1)) / columns;
    return {columns, QSize(int(std::floor(w)), int(std::floor(w / kTileAspect)))};
  }

  void relayout() {
    const auto [columns, tile] = measure(width());
    const double usable = width() - 2 * kPadding;
    // The pixels lost in flooring the tile width are spread over the gaps, so the last column ends
    // at the right padding. For 475 usable and 4 tiles of 109 the step is (475 - 109) / 3 = 122,
    // and the last tile spans 366 to 475. A single column has no gap to divide by.
    const double step = columns > 1 ? (usable - tile.width()) / (columns - 1) : 0;
    for (int i = 0; i < _tiles.size(); ++i) {
      const int row = i / columns;
      const int col = i % columns;
      _tiles[i]->setGeometry(int(std::round(kPadding + col * step)),
                             kPadding + row * (tile.height() + kRowGap), tile.width(), tile.height());
    }
  }

  QList<WallpaperTile*> _tiles;
};

// Builds the bar, the scroll area and the first set of tiles. The back key and the grid are made
// without a parent: the row's layout gives the key to the strip, and setWidget gives the grid to
// the scroll area. prefs is held by reference and must outlive the page and any write still
// running.
WallpaperPicker::WallpaperPicker(Prefs& prefs, std::optional<qint64> chatId, PrefWriter write,
                                 QWidget* parent)
    : QWidget(parent),
      _prefs(prefs),
      _write(std::move(write)),
      _chatId(chatId),
      _dialog(&WallpaperPicker::systemPhotoDialog),
      _back(new BackButton(nullptr)),
      _scroll(new QScrollArea(this)),
      _grid(new Grid) {
  setAutoFillBackground(false);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  _scroll->setWidget(_grid);
  _grid->setAutoFillBackground(false);
  // The back key's row, kept clear of the window's own buttons.
  auto* strip = new QWidget(this);
  strip->setFixedHeight(kBarHeight);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(kBackLeft, 0, 0, 0);
  row->addWidget(_back);
  row->addStretch(1);
  _back->setObjectName(QStringLiteral("back"));
  _back->hide();
  _bar = new WindowCorner(strip, this);
  _bar->setFixedHeight(kBarHeight);
  // The title follows the key's row as it slides aside.
  strip->installEventFilter(this);
  // Escape follows the back key's visibility, so a page that cannot go back does not pop.
  widgets::closeOnEscape(this, [this] {
    if (_back->isVisible()) {
      if (auto* nav = Navigator::of(this)) nav->pop();
    }
  });
  if (!_write) {
    // Captures prefs and not the page, because _pickPhoto goes on using a copy of this writer
    // after the page may have gone.
    _write = [&prefs](QString key, QVariant value) {
      return prefs.setPref(std::move(key), std::move(value));
    };
  }
  connect(&_prefs, &Prefs::prefSet, this, [this](const QString& key) {
    // Rebuilt only when a write changed what the page shows.
    if (_follows(key) && _shown() != _built) _build();
  });
  _build();
}

QString WallpaperPicker::title() const {
  return _chatId ? i18n::tr(QStringLiteral("Wallpaper for this chat"))
                 : i18n::tr(QStringLiteral("Chat wallpaper"));
}

// The key this page writes: the chat's own when it has an id, else the one shared by all chats.
// What counts is whether an id is present, not its value.
QString WallpaperPicker::_styleKey() const {
  return _chatId ? wallpapers::chatStyleKey(*_chatId) : wallpapers::wallpaper.name;
}

QString WallpaperPicker::_photoKey() const {
  return _chatId ? wallpapers::chatPhotoKey(*_chatId) : wallpapers::wallphoto.name;
}

bool WallpaperPicker::_follows(const QString& key) const {
  // A chat's page also shows the choice of all chats.
  return key == _styleKey() || key == _photoKey() || key == wallpapers::wallpaper.name ||
         key == wallpapers::wallphoto.name;
}

int WallpaperPicker::_current() const {
  // A chat with nothing stored reads as kFollowAll, while the page for all chats falls back to the
  // default style.
  return _prefs.pref<int>(_styleKey(), _chatId ? wallpapers::kFollowAll : wallpapers::wallpaper.fallback);
}

// The page may go while the write is pending. The key is worked out and the writer copied before
// the wait, and shown is tested after it, before a member is touched.
QCoro::Task<> WallpaperPicker::_set(int style) {
  const StillShown shown(this);
  const PrefWriter write = _write;
  co_await write(_styleKey(), style);
  if (shown) _build();
}

// Asks for a photo, copies it, stores its path and then selects the photo style. Everything needed
// after the dialog is copied into locals first, so a photo chosen just before the page closes is
// still stored. A cancelled dialog changes nothing.
QCoro::Task<> WallpaperPicker::_pickPhoto() {
  const StillShown shown(this);
  QPointer<WallpaperPicker> self(this);
  const QString scope = _chatId ? QString::number(*_chatId) : QStringLiteral("all");
  const QString styleKey = _styleKey();
  const QString photoKey = _photoKey();
  Prefs& prefs = _prefs;
  const PrefWriter write = _write;
  try {
    // A copy: a capturing coroutine lambda must outlive its run even if the page goes.
    const PhotoDialog dialog = _dialog;
    const QString picked = co_await dialog(this);
    if (picked.isEmpty()) co_return;
    const QString name = QFileInfo(picked).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Takes what follows the last dot in lower case: "beach.large.PNG" gives "png", and a name
    // without a dot gives "jpg". The file's content is not converted.
    const QString ext = dot < 0 ? QStringLiteral("jpg") : name.mid(dot + 1).toLower();
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) throw std::runtime_error("cannot open the application folder");
    // The scope keeps the photos of different chats apart. The time gives a new pick a new path,
    // so the photo in use is not overwritten and _build does not take the old preview for the new
    // one.
    const QString dest = dir + QStringLiteral("/wall-") + scope + QLatin1Char('-') +
                         QString::number(clock::now()) + QLatin1Char('.') + ext;
    // QFile::copy refuses to overwrite, so a file already under this name has to go first, unless
    // it is the picked file itself.
    if (QFileInfo(dest) != QFileInfo(picked)) QFile::remove(dest);
    QFile source(picked);
    if (!source.copy(dest)) throw std::runtime_error(source.errorString().toStdString());

    const QString previous = prefs.pref<QString>(photoKey, QString());
    // The path is written before the style, so that the photo style never gets selected here while
    // the path still names the previous photo.
    co_await write(photoKey, dest);
    // A living page goes through _set, which also rebuilds the tiles. Without one the style is
    // written straight to the key saved earlier.
    if (self) {
      co_await self->_set(wallpapers::kPhoto);
    } else {
      co_await write(styleKey, wallpapers::kPhoto);
    }
    // Comes last on purpose: a copy or write that throws jumps past it, and the previous photo
    // stays on disk.
    if (!previous.isEmpty() && previous != dest) QFile::remove(previous);
  } catch (const std::exception& e) {
    // The errors thrown above end here as a toast, which needs a page still there to carry it.
    if (shown && self) widgets::toast(self, i18n::trError(QString::fromUtf8(e.what())));
  }
}

// Opens the dialog without blocking and waits for its answer through the completer.
QCoro::Task<QString> WallpaperPicker::systemPhotoDialog(QWidget* parent) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Qt shows application/octet-stream as all files, so a photo with an unusual extension can be
  // chosen as well.
  dialog->setMimeTypeFilters({QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                              QStringLiteral("image/webp"), QStringLiteral("image/gif"),
                              QStringLiteral("image/bmp"), QStringLiteral("application/octet-stream")});
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  // Answered once: the chosen file, or nothing when cancelled or when the dialog goes with its window.
  const Completer<QString> picked;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    const QStringList files = dialog->selectedFiles();
    picked.complete(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
  });
  // By the time destroyed is sent the file dialog part is gone and cannot be asked for files, so
  // this handler holds just the completer.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete(QString()); });
  dialog->open();
  co_return co_await picked.wait();
}

WallpaperTile* WallpaperPicker::_tile(QWidget* preview, const QString& label, std::function<void()> onTap,
                                      bool selected, QWidget* over) {
  return new WallpaperTile(preview, label, std::move(onTap), selected, over, _grid);
}

// Collects all that the tiles depend on, so comparing two snapshots tells whether a rebuild is
// needed. Whether the photo exists is read from disk: a stored path whose file has gone shows the
// add-photo tile.
WallpaperPicker::Shown WallpaperPicker::_shown() const {
  const QString photo = _prefs.pref<QString>(_photoKey(), QString());
  return {_current(), photo, !photo.isEmpty() && QFileInfo::exists(photo),
          _prefs.pref<int>(wallpapers::wallpaper.name, wallpapers::wallpaper.fallback),
          _prefs.pref<QString>(wallpapers::wallphoto.name, wallpapers::wallphoto.fallback)};
}

// Replaces all tiles with ones made from the current preferences. It can run from a tap on one of
// the very tiles it replaces.
void WallpaperPicker::_build() {
  if (!_grid) return;
  const Shown now = _shown();
  _built = now;

  // Previews of the last build that show the same thing are kept, so photos
  // need not decode again; the old tiles go once the current event is over.
  QList<ChatWallpaper*> pool;
  for (auto* t : std::as_const(_tiles)) {
    if (auto* w = qobject_cast<ChatWallpaper*>(t->preview())) {
      // Taken out of its tile, or the tile's deletion would delete the preview with it.
      w->setParent(nullptr);
      pool << w;
    }
    t->hide();
    // Not deleted at once, since this tile's mouse handler and its tap function may still be
    // running further up the stack.
    t->deleteLater();
  }
  _tiles.clear();
  auto wallpaper = [&pool](int style, const QString& photo, bool veiled) {
    for (qsizetype i = 0; i < pool.size(); ++i) {
      ChatWallpaper* w = pool[i];
      // takeAt removes the match, so one preview cannot end up in two tiles. A chat following
      // style 2 with no shared photo needs (2, empty, veiled) twice: for the first tile and for
      // style 2 itself.
      if (w->style() == style && w->photo() == photo && w->veiled() == veiled) return pool.takeAt(i);
    }
    auto* w = new ChatWallpaper(style, photo);
    w->setVeiled(veiled);
    return w;
  };

  if (_chatId) {
    // Any negative style marks this tile as selected.
    _tiles << _tile(
        wallpaper(now.allStyle, now.allPhoto, true), i18n::tr(QStringLiteral("Same as all chats")),
        [this] { detached(_set(wallpapers::kFollowAll)); }, now.current < 0);
  }

  QWidget* photoPreview = nullptr;
  QWidget* add = nullptr;
  if (now.photoExists) {
    photoPreview = wallpaper(wallpapers::kPhoto, now.photo, false);
  } else {
    // A plain fill is not a ChatWallpaper, so it is not pooled and goes with its tile at the next
    // build.
    photoPreview = new SurfaceFill;
    add = new AddPhotoMark;
  }
  _tiles << _tile(
      photoPreview, i18n::tr(QStringLiteral("My photo")), [this] { detached(_pickPhoto()); },
      now.current == wallpapers::kPhoto, add);

  const auto& styles = WallpaperSpec::all();
  // The index is itself the stored style, so reordering the list would change what saved choices
  // mean.
  for (int i = 0; i < styles.size(); ++i) {
    _tiles << _tile(
        wallpaper(i, QString(), true), i18n::tr(styles[i].name), [this, i] { detached(_set(i)); },
        now.current == i);
  }
  // Previews that found no tile have no parent to delete them.
  qDeleteAll(pool);
  _grid->setTiles(_tiles);
}

void WallpaperPicker::resizeEvent(QResizeEvent*) {
  _bar->setGeometry(0, 0, width(), kBarHeight);
  _scroll->setGeometry(0, kBarHeight, width(), std::max(0, height() - kBarHeight));
  _syncBack();
}

// The navigator's stack may have changed while the page was hidden, so the back key is decided
// again.
void WallpaperPicker::showEvent(QShowEvent*) {
  _syncBack();
}

void WallpaperPicker::_syncBack() {
  // Only a page above another one can go back.
  const auto* nav = Navigator::of(this);
  _back->setVisible(nav && nav->canPop() && nav->top() == this);
}

bool WallpaperPicker::eventFilter(QObject* watched, QEvent* event) {
  // The page paints the title itself, at a place that depends on the bar's padding. A move of the
  // strip therefore has to repaint the bar area; the event is still passed on.
  if (watched == _bar->child() && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    update(0, 0, width(), kBarHeight);
  return QWidget::eventFilter(watched, event);
}

void WallpaperPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const Theme& theme = ChatTheme::of(this);
  p.fillRect(rect(), theme.chat.background);
  p.setFont(sized(this, theme.components.appBarTitleSize, theme.components.appBarTitleWeight));
  p.setPen(theme.components.appBarTitle);
  // Clear of the back key, wherever the window's buttons put it.
  const int left = kPickerTitleInset + int(std::ceil(_bar->padding()));
  const QRect line(left, 0, std::max(0, width() - left - kPickerTitleInset), kBarHeight);
  p.drawText(line, Qt::AlignCenter, p.fontMetrics().elidedText(title(), Qt::ElideRight, line.width()));
}

}  // namespace lk
