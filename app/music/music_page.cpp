/*
 * Builds the music library screens: a page that lists albums and tracks, an album page with
 * draggable rows, and the menus, sheets and dialogs that change the library. Both pages read
 * MusicStore afresh when it emits changed() and rebuild their widgets from it, so an action calls
 * the store and leaves the redraw to that signal. Playing turns library tracks into made-up
 * messages and hands the list to the voice player. Actions are coroutines that wait for a dialog
 * or the server; they keep the page in a QPointer and copy what they need first, because the page
 * can be gone when they resume. The AppState is held by reference throughout and has to outlive
 * them.
 */
#include "music/music_page.h"

#include <QBuffer>
#include <QCheckBox>
#include <QFileDialog>
#include <QMimeDatabase>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <random>

#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/completer.h"
#include "kit/dialogs.h"
#include "kit/drag_list.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/rows.h"
#include "kit/sheet.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "media/voice.h"
#include "music/audio_card.h"
#include "music/mini_player.h"
#include "shared/header.h"

namespace lk {

using namespace music_page;

namespace {

// Side padding of the pages. Track rows are told their width in advance, so the same value is
// subtracted twice from the page width there; change it in one place and both follow.
constexpr int kPad = 16;
// Opaque colours picked by album id. The length of 8 is also written into paletteColor, so the two
// must change together.
constexpr QRgb kPalette[8] = {0xFF2F6FDB, 0xFF12856B, 0xFFB9501F, 0xFFA12F55,
                              0xFF7A6A1E, 0xFF1F7C93, 0xFF4C7A2E, 0xFF8C3B2E};

// Not named tr: in the widgets' members QObject::tr would hide it.
QString tx(const char* text) {
  return i18n::tr(QString::fromUtf8(text));
}

void setPixelFont(QWidget* w, int px, int weight = 400) {
  w->setFont(fontOf(w, px, weight));
}

QLabel* plainLabel(const QString& text, int px, int weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Titles and names come from users and files; as plain text, a name such as "<b>x</b>" shows its
  // letters instead of being read as markup.
  l->setTextFormat(Qt::PlainText);
  setPixelFont(l, px, weight);
  return l;
}

QColor tinted(const QWidget* w, double alpha) {
  // Replaces the accent's own alpha instead of multiplying it, so the result depends on the given
  // value alone.
  QColor c = ChatTheme::chat(w).accent;
  c.setAlphaF(alpha);
  return c;
}

// A label that elides its one line to its width.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(QString text, int px, int weight, QWidget* parent) : QLabel(parent), _full(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setPixelFont(this, px, weight);
    // The ignored width lets a layout make the label narrower than its text; otherwise a long name
    // would push the row wider. The text itself is first set by resizeEvent, once a width is
    // known.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(fontMetrics().height() + 2);
    setToolTip(_full);
  }
  const QString& full() const { return _full; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    // Elides from the full text and not from the shown one, so a label that grows again gets its
    // letters back. The width is kept at 1 or more for a label squeezed to nothing.
    setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(1, width())));
  }

 private:
  QString _full;
};

// A tappable area around a child.
class Tap : public QWidget {
 public:
  Tap(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Acts on release and only inside the area, so a press can be taken back by sliding off before
    // letting go. An empty callback makes the area inert.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// A square of curved corners in a colour with an icon.
class IconSquare : public QWidget {
 public:
  IconSquare(QString icon, int side, double radius, double fill, QWidget* parent)
      : QWidget(parent), _icon(std::move(icon)), _radius(radius), _fill(fill) {
    setFixedSize(side, side);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _radius, _radius);
    // Colours are read at each paint, so a repaint after a theme change is enough to update the
    // square. The icon takes 0.36 of the side: about 32 px in a square of 88.
    p.fillPath(path, tinted(this, _fill));
    icons::paint(p, QRectF(rect()), _icon, width() * 0.36, ChatTheme::chat(this).accent);
  }

 private:
  QString _icon;
  double _radius;
  double _fill;
};

QPushButton* textButton(const QString& icon, const QString& text, bool filled, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  // The parent must not be null: the theme and the pixel ratio are read from it. The colours are
  // written into the icon and the style sheet here, so an existing button keeps them when the
  // theme changes.
  const QColor accent = ChatTheme::chat(parent).accent;
  b->setIcon(
      QIcon(icons::tinted(icon, 18, filled ? QColor(Qt::white) : accent, parent->devicePixelRatioF())));
  b->setMinimumHeight(44);
  b->setStyleSheet(
      filled ? QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: "
                              "22px; padding: 0 22px; font-weight: 600; }")
                   .arg(accent.name())
             : QStringLiteral("QPushButton { background: transparent; color: %1; border: none; "
                              "padding: 0 16px; font-weight: 600; }")
                   .arg(ChatTheme::of(parent).text.accent.name()));
  return b;
}

// Whether the view is still on screen for a late answer.
bool shown(const QWidget* view) {
  // Callers pass a QPointer, which turns null when the widget is destroyed, so one test covers
  // both a deleted view and a hidden one.
  return view && view->isVisible();
}

}  // namespace

// --- shared pieces ------------------------------------------------------------

QColor music_page::paletteColor(qint64 albumId) {
  // In C++ the remainder of a negative number is negative, so 8 is added before the second
  // remainder: -3 gives -3, then 5, then index 5. An id of 11 gives 3. The index thus stays in 0
  // to 7 for negative ids too.
  const qint64 i = ((albumId % 8) + 8) % 8;
  return QColor::fromRgba(kPalette[i]);
}

QList<MusicTrack> music_page::filter(const QList<MusicTrack>& tracks, const QString& query) {
  // An empty query returns the whole list unchanged. The query is matched as given, spaces
  // included, so a caller that wants them ignored trims first.
  if (query.isEmpty()) return tracks;
  const QString q = query.toLower();
  QList<MusicTrack> out;
  for (const MusicTrack& t : tracks)
    if (t.title.toLower().contains(q) || t.artist.toLower().contains(q)) out.append(t);
  return out;
}

int music_page::menuTop(int pointerY, int windowHeight) {
  // The lower bound is applied last and wins when the window is too short for both margins.
  // std::clamp would be undefined there, as its lower limit would exceed the upper one.
  return std::max(kMenuTop, std::min(pointerY, windowHeight - kMenuBottom));
}

qint64 music_page::lengthOf(const QList<MusicTrack>& tracks) {
  qint64 sum = 0;
  for (const MusicTrack& t : tracks) {
    // One track of unknown length makes the sum meaningless, so the whole answer becomes 0:
    // lengths 180000 and 0 give 0, while 180000 and 200000 give 380000. An empty list also gives
    // 0.
    if (t.duration <= 0) return 0;
    sum += t.duration;
  }
  return sum;
}

QString music_page::albumLine(const QList<MusicTrack>& tracks) {
  QString line = audio_card::trackCount(int(tracks.size()));
  const qint64 length = lengthOf(tracks);
  // A length of 0 means unknown or no tracks, and the line then holds the track count alone.
  if (length > 0) line += QStringLiteral(" · ") + media::clock(length);
  return line;
}

FileDialogs& FileDialogs::current() {
  // Built on first use and shared by the whole program. The pages reach the system dialogs through
  // these two functions, so replacing a function here changes the picker for every caller of
  // current().
  static FileDialogs dialogs{&FileDialogs::systemAudio, &FileDialogs::systemPicture};
  return dialogs;
}

namespace {

PickedSound pickedOf(const QUrl& url) {
  PickedSound p;
  p.name = url.fileName();
  // A file the system offers without a local path keeps its name and gets no path; the receivers
  // test the path before uploading.
  if (url.isLocalFile()) p.path = url.toLocalFile();
  return p;
}

// The first filter takes every kind of mimes but the last (any file), then one filter a kind.
QFileDialog* openDialog(QWidget* parent, bool many, const QStringList& mimes,
                        QStandardPaths::StandardLocation at, const QString& allName) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  // The dialog deletes itself after closing. Callers must not keep the pointer past the await and
  // learn the result through its signals.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // This also fills the dialog's name filters, which are read back below, so it has to come before
  // nameFilters().
  dialog->setMimeTypeFilters(mimes);
  QStringList globs;
  const QMimeDatabase db;
  // The last kind is left out of the combined filter because it stands for any file; its own
  // filter stays in the list. For pictures, the first three of four kinds are joined.
  for (const QString& m : mimes.mid(0, mimes.size() - 1))
    for (const QString& g : db.mimeTypeForName(m).globPatterns())
      if (!globs.contains(g)) globs.append(g);
  QStringList filters = dialog->nameFilters();
  // Gives the "Name (*.a *.b)" form that Qt parses for a filter; the patterns must be separated by
  // spaces inside the brackets.
  filters.prepend(allName + QStringLiteral(" (") + globs.join(QLatin1Char(' ')) + QStringLiteral(")"));
  dialog->setNameFilters(filters);
  dialog->selectNameFilter(filters.first());
  dialog->setDirectory(QStandardPaths::writableLocation(at));
  return dialog;
}

}  // namespace

QCoro::Task<QList<PickedSound>> FileDialogs::systemAudio(QWidget* parent) {
  QFileDialog* dialog = openDialog(
      parent, true,
      {QStringLiteral("audio/mpeg"), QStringLiteral("audio/mp4"), QStringLiteral("audio/ogg"),
       QStringLiteral("audio/flac"), QStringLiteral("audio/wav"), QStringLiteral("application/octet-stream")},
      QStandardPaths::MusicLocation, tx("All audio"));
  const Completer<QList<PickedSound>> picked;
  // The completer is captured by copy, so the callbacks can finish the wait that the coroutine
  // below is in. Any result but Accepted gives an empty list, which callers take as nothing
  // picked.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    QList<PickedSound> out;
    if (result == QDialog::Accepted)
      for (const QUrl& url : dialog->selectedUrls())
        out.append(pickedOf(url));
    picked.complete(out);
  });
  // A dialog destroyed together with its window may not report finished; without this the
  // coroutine would wait for good. On a normal close finished comes first, so the picked files are
  // completed before this empty answer.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete({}); });
  // open() returns at once and leaves the event loop running, unlike exec(), so the coroutine can
  // suspend on the wait below.
  dialog->open();
  co_return co_await picked.wait();
}

QCoro::Task<std::optional<PickedSound>> FileDialogs::systemPicture(QWidget* parent) {
  QFileDialog* dialog = openDialog(parent, false,
                                   {QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                    QStringLiteral("image/webp"), QStringLiteral("application/octet-stream")},
                                   QStandardPaths::PicturesLocation, tx("All pictures"));
  const Completer<std::optional<PickedSound>> picked;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    const QList<QUrl> urls = dialog->selectedUrls();
    // A dialog can have a selection even when it was cancelled, so the result is tested as well as
    // the list. The list test guards first(), which must not be called on an empty list.
    picked.complete(result == QDialog::Accepted && !urls.isEmpty() ? std::optional(pickedOf(urls.first()))
                                                                   : std::nullopt);
  });
  // Ends the wait when the dialog goes away without finishing, as for the audio picker.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete(std::nullopt); });
  dialog->open();
  co_return co_await picked.wait();
}

QCoro::Task<> addMusicFiles(QWidget* context, AppState& app, std::optional<qint64> albumId) {
  // Two waits follow, one for the picker and one for the uploads, and the widget may be destroyed
  // during either.
  QPointer<QWidget> view(context);
  QCoro::Task<QList<PickedSound>> picking = FileDialogs::current().audio(context);
  const QList<PickedSound> files = co_await std::move(picking);
  if (files.isEmpty()) co_return;
  // The store uploads only files with a local path; the others count as not added.
  QCoro::Task<int> adding = app.music().addFiles(files, albumId);
  const int failed = co_await std::move(adding);
  // Files that were added need no message, since the store's change signal redraws the pages. The
  // count covers the files that were left out, and it is dropped when the user has moved on.
  if (failed > 0 && shown(view))
    widgets::toast(view, tx("Could not be added") + QStringLiteral(": ") + QString::number(failed));
}

QCoro::Task<std::optional<QString>> askName(QWidget* context, QString title, QString text) {
  dialogs::TextFieldOptions options;
  options.initial = text;
  options.maxLength = kNameLimit;
  options.action = tx("Done");
  QCoro::Task<std::optional<QString>> asking = dialogs::askText(context, title, options);
  const std::optional<QString> name = co_await std::move(asking);
  if (!name) co_return std::nullopt;
  const QString trimmed = name->trimmed();
  // A name of spaces counts as a cancelled dialog, so callers have one case to handle: "  Mix  "
  // gives "Mix" and "   " gives none. The length limit was applied by the dialog before trimming.
  if (trimmed.isEmpty()) co_return std::nullopt;
  co_return trimmed;
}

namespace {

// The rename dialog of a track: title and artist; none unless "Done".
QCoro::Task<std::optional<std::pair<QString, QString>>> askTitleArtist(QWidget* context, MusicTrack track) {
  // Made without a parent and handed over through the dialog options below.
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* titleLabel = plainLabel(tx("Title"), 13, 500, content);
  auto* title = new QLineEdit(track.title, content);
  title->setObjectName(QStringLiteral("trackTitle"));
  auto* artistLabel = plainLabel(tx("Artist"), 13, 500, content);
  auto* artist = new QLineEdit(track.artist, content);
  artist->setObjectName(QStringLiteral("trackArtist"));
  for (QWidget* w : std::initializer_list<QWidget*>{titleLabel, title, artistLabel, artist})
    column->addWidget(w);
  // The texts live outside the line edits because those may already be destroyed with the dialog
  // when the await resumes. They start with the track's values, so pressing Done without typing
  // gives back the same names.
  const auto texts = std::make_shared<std::pair<QString, QString>>(track.title, track.artist);
  QObject::connect(title, &QLineEdit::textChanged, title, [texts](const QString& t) { texts->first = t; });
  QObject::connect(artist, &QLineEdit::textChanged, artist, [texts](const QString& t) { texts->second = t; });
  title->setFocus();
  DialogOptions options;
  options.content = content;
  QList<DialogAction> actions{DialogAction{tx("Cancel")}, DialogAction{tx("Done")}};
  QCoro::Task<std::optional<int>> showing =
      dialogs::show(context, tx("Name and artist"), QString(), actions, options);
  const std::optional<int> chosen = co_await std::move(showing);
  // The answer is the index in the action list, so 1 is "Done". A dismissed dialog gives no value,
  // which also differs from 1; reordering the actions would break this test.
  if (chosen != 1) co_return std::nullopt;
  // Unlike askName, an empty title or artist is passed on as it is, so both can be cleared.
  co_return std::pair(texts->first.trimmed(), texts->second.trimmed());
}

// The album chooser's content: 0 for a new album, else an album id.
QWidget* albumChooser(AppState& app, QWidget* context) {
  // Every row closes the sheet through this widget and passes a qint64, which addToAlbumSheet
  // reads back.
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("albumChooser"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 12);
  column->setSpacing(0);
  auto* title = plainLabel(tx("Add to an album"), 17, 700, content);
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addSpacing(8);
  SheetRow* newAlbum = widgets::sheetRow(context, QStringLiteral("plus"), tx("New album"),
                                         [content] { sheet::close(content, QVariant(qint64(0))); });
  column->addWidget(newAlbum);
  newAlbum->show();
  for (const MusicAlbum& album : app.music().albums()) {
    // The id is copied for the callback: the loop's album refers to the store's list, which can be
    // replaced while the sheet is open.
    const qint64 id = album.id;
    auto* row = new Tap([content, id] { sheet::close(content, QVariant(id)); }, content);
    row->setObjectName(QStringLiteral("albumRow") + QString::number(id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(22, 6, 22, 6);
    line->setSpacing(12);
    line->addWidget(new AlbumCover(app, album, kSheetCover, kSheetCoverRadius, row));
    auto* names = new QVBoxLayout();
    names->setSpacing(0);
    names->addWidget(new ElidedLabel(album.name, 15, 500, row));
    // Counts the ids in the album's order, including any that the library no longer has, so it can
    // exceed the number of rows on the album's page.
    auto* count = plainLabel(audio_card::trackCount(int(album.trackIds.size())), 13, 400, row);
    count->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(count);
    line->addLayout(names, 1);
    column->addWidget(row);
  }
  return content;
}

}  // namespace

QCoro::Task<> addToAlbumSheet(QWidget* context, AppState& app, QList<qint64> trackIds) {
  QPointer<QWidget> view(context);
  BottomSheet::Options options;
  options.maxHeightFactor = kAlbumSheetHeight;
  auto* scroll = new QScrollArea();
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  QWidget* chooser = albumChooser(app, context);
  scroll->setWidget(chooser);
  // A scroll area's own size hint is small whatever it holds, so the chooser's natural height is
  // asked for, up to 2000. A chooser of 500 asks for 500, one of 3000 for 2000.
  scroll->setMinimumHeight(std::min(chooser->sizeHint().height(), 2000));
  // The rows close the sheet with their value through the chooser inside it.
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(context, scroll, options);
  const std::optional<QVariant> chosen = co_await std::move(showing);
  // No value means the sheet was dismissed. The view is tested too, because the next steps show
  // dialogs and messages on it.
  if (!chosen || !shown(view)) co_return;
  const qint64 albumId = chosen->toLongLong();
  try {
    if (albumId != 0) {
      QCoro::Task<> adding = app.music().addToAlbum(albumId, trackIds);
      co_await std::move(adding);
    } else {
      QCoro::Task<std::optional<QString>> naming = askName(view, tx("New album"));
      const std::optional<QString> name = co_await std::move(naming);
      if (!name) co_return;
      // The new album is created with the tracks already in it, so one request does both and no
      // empty album is left behind by a failed second step.
      QCoro::Task<std::optional<MusicAlbum>> creating = app.music().createAlbum(*name, trackIds);
      co_await std::move(creating);
    }
    // Reached by both branches once the server has answered; a failure jumps to the handler
    // instead. The toast needs the view, the haptic feedback does not.
    detached(Haptics::play(Feel::success));
    if (shown(view)) widgets::toast(view, tx("Added"));
  } catch (const std::exception& e) {
    if (shown(view)) widgets::toast(view, errorText(e));
  }
}

QCoro::Task<> trackMenu(QWidget* context, AppState& app, MusicTrack track, QPoint globalPos,
                        std::optional<qint64> albumId) {
  // The track is a parameter by value, so it is copied into the coroutine and survives the row it
  // came from, which a rebuild may destroy while the menu is open.
  QPointer<QWidget> view(context);
  detached(Haptics::play(Feel::press));
  QWidget* window = context->window();
  // The press position is turned into window coordinates, clamped there and turned back to screen
  // ones. Only its height is used: the menu's x is a fixed distance from the window's right edge,
  // wherever the row was pressed.
  const QPoint inWindow = window->mapFromGlobal(globalPos);
  const QPoint at =
      window->mapToGlobal(QPoint(window->width() - kMenuEdge, menuTop(inWindow.y(), window->height())));
  QList<MenuRow*> rows{
      widgets::menuRow(context, QStringLiteral("album"), QStringLiteral("playlist_add"),
                       tx("Add to an album")),
      widgets::menuRow(context, QStringLiteral("rename"), QStringLiteral("edit"), tx("Name and artist"))};
  // This row exists only when the menu was opened from an album, and the "out" branch below relies
  // on that when it reads albumId without a test.
  if (albumId)
    rows.append(widgets::menuRow(context, QStringLiteral("out"), QStringLiteral("playlist_remove"),
                                 tx("Remove from the album")));
  widgets::MenuRowOptions danger;
  danger.danger = true;
  rows.append(widgets::menuRow(context, QStringLiteral("delete"), QStringLiteral("delete"),
                               tx("Remove from my music"), danger));
  PopupMenu::Options options;
  options.minWidth = kMenuMinWidth;
  options.maxWidth = kMenuMaxWidth;
  options.enter = std::chrono::milliseconds(kMenuIn);
  options.exit = std::chrono::milliseconds(kMenuOut);
  QCoro::Task<std::optional<QVariant>> showing = menu::popup(context, at, rows, options);
  const std::optional<QVariant> chosen = co_await std::move(showing);
  if (!chosen || !shown(view)) co_return;
  const QString value = chosen->toString();
  try {
    if (value == QLatin1String("album")) {
      // The row's single track goes through the same sheet, which handles its own errors and
      // success message.
      QCoro::Task<> sheetTask = addToAlbumSheet(view, app, {track.id});
      co_await std::move(sheetTask);
    } else if (value == QLatin1String("out")) {
      // The album is read again after the menu closes, since its order may have changed or the
      // album may be gone. Working from an older copy would send back an outdated order.
      const std::optional<MusicAlbum> album = app.music().album(*albumId);
      if (!album) co_return;
      QList<qint64> ids = album->trackIds;
      // The store takes the whole new order, not a removal: leaving out 7 turns 3, 7, 9 into 3, 9.
      // If an id stood in the album twice, both places would go.
      ids.removeAll(track.id);
      QCoro::Task<> setting = app.music().setAlbumTracks(album->id, ids);
      co_await std::move(setting);
    } else if (value == QLatin1String("delete")) {
      QCoro::Task<> removing = app.music().removeTrack(track.id);
      co_await std::move(removing);
    } else if (value == QLatin1String("rename")) {
      QCoro::Task<std::optional<std::pair<QString, QString>>> asking = askTitleArtist(view, track);
      const auto names = co_await std::move(asking);
      // Cancelled, so nothing is sent.
      if (!names) co_return;
      QCoro::Task<> editing = app.music().editTrack(track.id, names->first, names->second);
      co_await std::move(editing);
    }
  } catch (const std::exception& e) {
    if (shown(view)) widgets::toast(view, errorText(e));
  }
}

QWidget* _trackRow(QWidget* context, AppState& app, const MusicTrack& track, QueueOf queue, double maxWidth,
                   std::optional<qint64> albumId, QWidget* parent) {
  // A row is a whole TrackList holding one message, which gives library tracks the same look and
  // controls as chat ones. The queue comes from a callback, so playing a single row can go on
  // through the page's other tracks.
  TrackList::Options options;
  options.queueOf = std::move(queue);
  QPointer<QWidget> ctx(context);
  // Holds its own copy of the track and a guarded pointer to the page: the handler does nothing
  // once the page is destroyed. Holding the row and pressing its "more" button share it.
  const auto menu = [&app, track, albumId, ctx](const Message&, QPoint at) {
    if (ctx) detached(trackMenu(ctx, app, track, at, albumId));
  };
  options.onMenu = menu;
  options.onMore = menu;
  // The two text colours are taken from the page's palette now and passed as values.
  const QPalette pal = context->palette();
  auto* list =
      new TrackList(app, {app.music().asMessage(track)}, false, maxWidth, pal.color(QPalette::WindowText),
                    pal.color(QPalette::PlaceholderText), options, parent);
  list->setObjectName(QStringLiteral("musicTrack") + QString::number(track.id));
  return list;
}

// --- AlbumCover -----------------------------------------------------------------

namespace {

QImage decodeAt(const QByteArray& bytes, int px) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Reads the size from the header without decoding the picture. An unreadable picture, or a
  // format that does not report a size, gives a null image.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  // Scales so that the shorter side reaches px: a picture of 1200 by 800 at px 100 becomes 150 by
  // 100. The longer side overflows and is cropped when painted.
  reader.setScaledSize(full.scaled(QSize(px, px), Qt::KeepAspectRatioByExpanding));
  // Gives a null image when decoding fails, which the caller tests.
  return reader.read();
}

}  // namespace

AlbumCover::AlbumCover(AppState& app, const MusicAlbum& album, double side, double radius, QWidget* parent)
    : QWidget(parent), _album(album.id), _side(side), _radius(radius) {
  setObjectName(QStringLiteral("albumCover"));
  // The source of the picture is settled once, here: the album's own cover, else a picture from a
  // track's tags, else a plain colour. Tags that arrive later show when a new cover widget is
  // made.
  const int s = int(std::lround(side));
  setFixedSize(s, s);
  if (album.coverFile && *album.coverFile > 0) {
    _source = Source::file;
    // The album stores just the file's id, so a file reference is made up around it. The name,
    // type and size are placeholders; the id names the picture to fetch.
    const FileRef file = FileRef::fromJson(
        QJsonObject{{"id", *album.coverFile}, {"name", "cover.jpg"}, {"mime", "image/jpeg"}, {"size", 0}});
    auto* view = new FileImageView(
        app_media::of(app), file, BoxFit::cover,
        [this](QWidget*, const QString&) -> QWidget* {
          // An unreadable cover shows the plain one.
          _source = Source::plain;
          update();
          return new QWidget();
        },
        false, false, int(std::lround(side * 3)), this);
    view->setGeometry(rect());
    // Clipping in paintEvent does not reach child widgets, so the view gets its rounded corners
    // from a mask of the same radius.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius, radius);
    view->setMask(QRegion(path.toFillPolygon().toPolygon()));
    _file = view;
    // Ends before the track pictures are looked at, so a cover file that turns out unreadable
    // falls back to the plain face and not to a tag picture.
    return;
  }
  QHash<qint64, TrackInfo>& tags = app.voice().id3Tags();
  for (const MusicTrack& t : app.music().of(album)) {
    const auto it = tags.constFind(t.file.id);
    // Tracks without known tags or without a picture are passed over, so the first one in album
    // order that has a picture decides.
    if (it == tags.constEnd() || !it->picture) continue;
    _picture = decodeAt(*it->picture, int(std::lround(side * kCoverDecode)));
    // The search stops after this track in either case: when its picture cannot be decoded, later
    // tracks are not tried and the plain face is painted.
    if (!_picture.isNull()) _source = Source::id3;
    break;
  }
}

QSize AlbumCover::sizeHint() const {
  return size();
}

void AlbumCover::paintEvent(QPaintEvent*) {
  // The child view paints the cover file; drawing here as well would put a second face behind it.
  if (_source == Source::file) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(rect());
  QPainterPath path;
  path.addRoundedRect(box, _radius, _radius);
  p.setClipPath(path);
  if (_source == Source::id3) {
    // Covers the box and centres the overflow: a picture of 150 by 100 in a box of 100 starts at x
    // -25 and loses 25 on each side to the clip set above.
    const QSizeF drawn = QSizeF(_picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), _picture);
    return;
  }
  p.fillRect(box, plainColor());
  p.setOpacity(0.92);
  icons::paint(p, box, QStringLiteral("music"), _side * 0.42, Qt::white);
}

// --- PlayButtons ------------------------------------------------------------------

PlayButtons::PlayButtons(AppState& app, QList<MusicTrack> tracks, QWidget* parent)
    : QWidget(parent), _app(app), _tracks(std::move(tracks)) {
  setObjectName(QStringLiteral("playButtons"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kButtonsGap);
  // Colours come from the parent when there is one, as the new widget may not yet be part of the
  // themed tree. Like the track list, they are fixed for the life of these buttons, so a changed
  // library needs a new instance.
  const QColor accent = ChatTheme::chat(parent ? parent : this).accent;
  QColor fill = accent;
  // With no tracks the buttons stay in place but look faint; a click still arrives and _play turns
  // it down.
  fill.setAlphaF(_tracks.isEmpty() ? kFaintTint : kTint);
  QColor ink = accent;
  QColor label = ChatTheme::of(parent ? parent : this).text.accent;
  if (_tracks.isEmpty()) {
    ink.setAlphaF(0.45);
    label.setAlphaF(0.45);
  }
  const auto make = [&](const QString& icon, const QString& text, bool shuffle) {
    auto* b = new QPushButton(text);
    b->setObjectName(shuffle ? QStringLiteral("shuffleAll") : QStringLiteral("playAll"));
    b->setFixedHeight(kButtonsHeight);
    b->setIcon(QIcon(icons::tinted(icon, 20, ink, devicePixelRatioF())));
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px; "
                       "font-weight: 600; font-size: 15px; }")
            .arg(fill.name(QColor::HexArgb), label.name(QColor::HexArgb)));
    b->setCursor(_tracks.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    connect(b, &QPushButton::clicked, this, [this, shuffle] { _play(shuffle); });
    // The wrapper goes into the row in place of the button, and the equal stretch gives both
    // buttons the same width.
    row->addWidget(new Pressable(b, kPressed), 1);
    return b;
  };
  _playButton = make(QStringLiteral("play"), tx("Play"), false);
  _shuffleButton = make(QStringLiteral("shuffle"), tx("Shuffle"), true);
}

void PlayButtons::_play(bool shuffle) {
  // Also guards the code below: first() on an empty list is not allowed, and the random range
  // would run from 0 to -1.
  if (_tracks.isEmpty()) return;
  detached(Haptics::play(Feel::select));
  QList<Message> messages;
  messages.reserve(_tracks.size());
  for (const MusicTrack& t : _tracks)
    messages.append(_app.music().asMessage(t));
  Message first = messages.first();
  if (shuffle) {
    static std::mt19937 random{std::random_device{}()};
    // The distribution includes both ends, so the last index is size - 1; for 5 tracks it draws 0
    // to 4. This settles just the starting track: the messages stay in list order and the flag
    // tells the player to shuffle. The generator is static, so it is seeded once for all clicks.
    first = messages[std::uniform_int_distribution<qsizetype>(0, messages.size() - 1)(random)];
  }
  detached(_app.voice().playTrack(messages, first, shuffle));
}

// --- MusicPage ----------------------------------------------------------------------

MusicPage::MusicPage(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("musicPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _add = new HeaderCircle(
      new LkIcon(QStringLiteral("plus"), 22, QColor(Qt::white)),
      [this] { detached(addMusicFiles(this, _app)); }, tx("Add files"), true);
  _add->setObjectName(QStringLiteral("addFiles"));
  _add->setAccessibleName(tx("Add files"));
  layout->addWidget(
      new SideHeader(tx("Music"), new NowPlayingDisc(app, header::kDiscSize), _add, nullptr, this));

  _adding = new QWidget(this);
  _adding->setObjectName(QStringLiteral("addingBar"));
  _adding->setAutoFillBackground(true);
  auto* bar = new QHBoxLayout(_adding);
  bar->setContentsMargins(kPad, 8, kPad, 8);
  bar->addWidget(new Spinner(_adding));
  _addingText = plainLabel(QString(), 14, 500, _adding);
  bar->addWidget(_addingText, 1);
  layout->addWidget(_adding);

  _note = plainLabel(QString(), 15, 400, this);
  _note->setObjectName(QStringLiteral("musicNote"));
  _note->setAlignment(Qt::AlignCenter);
  _note->setWordWrap(true);
  _note->setForegroundRole(QPalette::PlaceholderText);
  _note->setContentsMargins(24, 0, 24, 0);
  // The note, the welcome view and the list all take the free space with the same stretch. This
  // works because _rebuild shows exactly one of them at a time.
  layout->addWidget(_note, 1);
  _welcomeView = _welcome();
  layout->addWidget(_welcomeView, 1);

  _list = new VirtualList(this);
  _list->setObjectName(QStringLiteral("musicList"));
  _list->setFrameShape(QFrame::NoFrame);
  // Used for rows that have not been built yet; track rows are by far the most numerous in a large
  // library, so their height is the best guess.
  _list->setEstimatedHeight(TrackRow::kHeight);
  _list->setDelegate({[this](int index, QWidget* parent) { return _build(index, parent); }, {}});
  layout->addWidget(_list, 1);

  // The page is the connection's context, so the signal stops reaching it when the page is
  // destroyed.
  connect(&_app.music(), &MusicStore::changed, this, [this] { _rebuild(); });
  // Has to come last: it reads and changes the bar, note, welcome view and list made above, and
  // sets which of them is visible at the start.
  _rebuild();
}

void MusicPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first showing starts the load; coming back to the page does not ask the server again. The
  // page is filled by the change signal, not by waiting here.
  if (_loadedOnce) return;
  _loadedOnce = true;
  detached(_app.music().load());
}

QString MusicPage::body() const {
  // isHidden() tells what _rebuild chose even while the page itself is not on screen; isVisible()
  // would be false for all three then.
  if (!_note->isHidden()) return QStringLiteral("note");
  if (!_welcomeView->isHidden()) return QStringLiteral("welcome");
  return QStringLiteral("list");
}

void MusicPage::setQuery(const QString& text) {
  const QString query = text.trimmed();
  // Compares after trimming, so typing a space after "ab" changes nothing and the list is not
  // refilled.
  if (query == _query) return;
  _query = query;
  _fillKeys();
}

QList<Message> MusicPage::_queueNow() {
  // Built on the first call after the listed tracks change and kept until _fillKeys drops it, so
  // the visible rows share one list instead of each making their own. It holds the tracks that
  // match the search, in the order shown.
  if (!_queue) {
    QList<Message> out;
    out.reserve(_listed.size());
    for (const MusicTrack& t : _listed)
      out.append(_app.music().asMessage(t));
    _queue = std::move(out);
  }
  return *_queue;
}

void MusicPage::_rebuild() {
  const MusicStore& store = _app.music();
  _add->setVisible(store.loaded());
  _adding->setVisible(store.addTotal() >= 1);
  // The tint depends on the theme, so it is worked out again with each rebuild; the bar fills its
  // background from the palette.
  QPalette pal = _adding->palette();
  pal.setColor(QPalette::Window, tinted(this, 0.12));
  _adding->setPalette(pal);
  _addingText->setText(tx("Adding") + QStringLiteral(" ") + QString::number(store.addDone()) +
                       QStringLiteral(" / ") + QString::number(store.addTotal()));
  // A library with albums but no tracks is not empty here, so it gets the list, where the albums
  // strip can be reached.
  const bool empty = store.tracks().isEmpty() && store.albums().isEmpty();
  _note->setVisible(!store.loaded());
  // Without a loaded library, an ended load means it failed, while one still under way shows
  // "Loading…".
  _note->setText(store.tried() ? tx("This server has no music yet. Update the server to use it.")
                               : tx("Loading…"));
  _welcomeView->setVisible(store.loaded() && empty);
  _list->setVisible(store.loaded() && !empty);
  // Lower-cased names and row keys are worked out once per library change, so typing in the search
  // does not convert every title again. Entry i belongs to track i of the store, and _fillKeys
  // relies on that.
  _entries.clear();
  _entries.reserve(store.tracks().size());
  for (const MusicTrack& t : store.tracks())
    _entries.append({t.title.toLower(), t.artist.toLower(), keyOf(t)});
  // Comes before the refresh below, because _build finds a track's row data in the list that this
  // fills.
  _fillKeys();
  // Rows that stay get the library's new names.
  for (const QString& key : _list->keys())
    if (key != QLatin1String("search") && _list->widgetFor(key)) _list->refresh(key);
}

void MusicPage::_fillKeys() {
  const QList<MusicTrack>& tracks = _app.music().tracks();
  // The listed tracks and the cached queue are dropped together; keeping the old queue would play
  // tracks that the page no longer shows.
  _listed.clear();
  _queue.reset();
  QList<QString> keys;
  keys.reserve(tracks.size() + 8);
  keys.append(QStringLiteral("search"));
  // The albums are shown only without a search, so results start near the top.
  if (_query.isEmpty()) {
    keys.append(QStringLiteral("albumsHead"));
    keys.append(QStringLiteral("strip"));
  }
  keys.append(QStringLiteral("heading"));
  // The place right after the heading. The buttons depend on how many tracks match, known only
  // after the loop, and are put in here then. With no query and 3 tracks the place is 4: buttons
  // at 4, tracks at 5 to 7, pad at 8. With a query it is 2.
  const qsizetype headAt = keys.size();
  const QString q = _query.toLower();
  // The second bound matters when the store has grown but _rebuild has not refilled the entries
  // yet; without it the index could pass their end.
  for (qsizetype i = 0; i < tracks.size() && i < _entries.size(); ++i) {
    const Entry& e = _entries[i];
    if (!q.isEmpty() && !e.title.contains(q) && !e.artist.contains(q)) continue;
    _listed.append(tracks[i]);
    keys.append(e.key);
  }
  // One track can be played from its own row, so the buttons need at least two.
  if (_listed.size() >= 2) keys.insert(headAt, QStringLiteral("buttons"));
  // Tests the library and not the matches: a search without results shows "Found · 0" and not the
  // hint about adding files.
  if (tracks.isEmpty()) keys.append(QStringLiteral("none"));
  keys.append(QStringLiteral("pad"));
  // Asked before the keys change. These two rows keep their key while their content follows the
  // listed tracks, so a widget that already exists has to be refreshed, while one built after
  // setKeys is up to date.
  const bool headingKept = _list->widgetFor(QStringLiteral("heading"));
  const bool buttonsKept = _list->widgetFor(QStringLiteral("buttons"));
  _list->setKeys(std::move(keys));
  if (headingKept) _list->refresh(QStringLiteral("heading"));
  if (buttonsKept) _list->refresh(QStringLiteral("buttons"));
}

QWidget* MusicPage::_build(int index, QWidget* parent) {
  const QString key = _list->keyAt(index);
  // The viewport may have no useful width before the first layout, so rows get at least 200 to
  // measure with.
  const int width = std::max(200, _list->viewport()->width());
  // Gives a row its side margins. The child is made without a parent and handed to the box here,
  // which then owns it.
  const auto padded = [&](QWidget* child, int top = 0, int bottom = 0) {
    auto* box = new QWidget(parent);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(kPad, top, kPad, bottom);
    child->setParent(box);
    l->addWidget(child);
    return box;
  };
  if (key == QLatin1String("search")) {
    auto* field = new SearchField(tx("Search music"), [this](const QString& t) { setQuery(t); });
    field->setObjectName(QStringLiteral("musicSearch"));
    if (_search && _search->edit()->hasFocus()) {
    }
    // A rebuilt field gets the current query back. If the field reports this through its callback,
    // setQuery finds the query unchanged and returns.
    field->edit()->setText(_query);
    _search = field;
    return padded(field, 4, 8);
  }
  if (key == QLatin1String("albumsHead") || key == QLatin1String("heading")) {
    const QString text = key == QLatin1String("albumsHead")
                             ? tx("Albums")
                             : (_query.isEmpty() ? tx("All tracks") : tx("Found")) + QStringLiteral(" · ") +
                                   QString::number(_listed.size());
    auto* label = plainLabel(text, 17, 700, nullptr);
    label->setObjectName(key);
    return padded(label, 12, 6);
  }
  if (key == QLatin1String("strip")) return _strip(parent);
  // Takes its own copy of the listed tracks, which is why _fillKeys refreshes this row after each
  // change.
  if (key == QLatin1String("buttons")) return padded(new PlayButtons(_app, _listed, this), 4, 8);
  if (key == QLatin1String("none")) {
    auto* label =
        plainLabel(tx("No tracks yet. Add files with \"+\", or hold a track in a chat."), 14, 400, nullptr);
    label->setObjectName(QStringLiteral("noTracks"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    return padded(label, 24, 24);
  }
  if (key == QLatin1String("pad")) {
    auto* pad = new QWidget(parent);
    // An unset property reads as 0, leaving 8 px; otherwise the last track ends above whatever the
    // inset leaves room for.
    pad->setFixedHeight(property("bottomInset").toInt() + 8);
    return pad;
  }
  // Every other key is a track's: one leading character, then the id. A key that ends in 42 after
  // its first character gives id 42.
  const qint64 id = key.mid(1).toLongLong();
  for (const MusicTrack& t : _listed)
    if (t.id == id) {
      QPointer<MusicPage> self(this);
      QWidget* row = _trackRow(
          this, _app, t, [self] { return self ? self->_queueNow() : QList<Message>(); }, width - 2 * kPad,
          std::nullopt, nullptr);
      return padded(row);
    }
  // The list needs a widget for each key, so a track that is no longer listed gets an empty one.
  return new QWidget(parent);
}

QWidget* MusicPage::_strip(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("albumStrip"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* row = new QWidget();
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(kPad, 0, kPad, 0);
  line->setSpacing(12);
  // The face and the labels are children of the tap area, so a tap anywhere on the tile counts.
  // The wrapper for the pressed effect goes into the row in place of the tile.
  const auto tile = [&](QWidget* face, const QString& name, const QString& count, std::function<void()> onTap,
                        const QString& objectName) {
    auto* t = new Tap(std::move(onTap), nullptr);
    t->setObjectName(objectName);
    t->setFixedWidth(kTile);
    auto* col = new QVBoxLayout(t);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    face->setParent(t);
    col->addWidget(face);
    col->addWidget(new ElidedLabel(name, 14, 600, t));
    auto* c = plainLabel(count, 12, 400, t);
    c->setForegroundRole(QPalette::PlaceholderText);
    col->addWidget(c);
    line->addWidget(new Pressable(t, kPressed));
  };
  auto* plus = new IconSquare(QStringLiteral("plus"), kTile, kTileRadius, kTint, nullptr);
  tile(
      plus, tx("New album"), QString(), [this] { detached(_newAlbum()); }, QStringLiteral("newAlbumTile"));
  for (const MusicAlbum& album : _app.music().albums()) {
    // Copied for the callback, which outlives this loop and may run after the store has replaced
    // its albums.
    const qint64 id = album.id;
    tile(
        new AlbumCover(_app, album, kTile, kTileRadius), album.name,
        audio_card::trackCount(int(album.trackIds.size())), [this, id] { _open(id); },
        QStringLiteral("albumTile") + QString::number(id));
  }
  line->addStretch(1);
  // The area does not resize its widget and takes the row's size hint here, so the tiles must all
  // be in the row by now. The row keeps its natural width and runs past the right edge to be
  // scrolled.
  scroll->setWidget(row);
  scroll->setFixedHeight(row->sizeHint().height() + 12);
  return scroll;
}

QWidget* MusicPage::_welcome() {
  auto* view = new QWidget(this);
  view->setObjectName(QStringLiteral("musicWelcome"));
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(32, 0, 32, 0);
  col->setSpacing(12);
  // With one part of the free space above and two below, the block sits higher than the middle.
  col->addStretch(1);
  auto* icon = new IconSquare(QStringLiteral("library_music"), 88, 24, kTint, view);
  col->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = plainLabel(tx("Your own music"), 20, 700, view);
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  auto* text =
      plainLabel(tx("Add songs from your phone, or hold a track in a chat. Put them into albums of your "
                    "own. Only you see them."),
                 14, 400, view);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(text);
  QPushButton* add = textButton(QStringLiteral("plus"), tx("Add files"), true, view);
  add->setObjectName(QStringLiteral("welcomeAdd"));
  connect(add, &QPushButton::clicked, this, [this] { detached(addMusicFiles(this, _app)); });
  col->addWidget(add, 0, Qt::AlignHCenter);
  QPushButton* album = textButton(QStringLiteral("plus"), tx("New album"), false, view);
  // textButton sets an icon on every button; this one is meant to show its text alone, so the icon
  // is taken off again.
  album->setIcon(QIcon());
  album->setObjectName(QStringLiteral("welcomeAlbum"));
  connect(album, &QPushButton::clicked, this, [this] { detached(_newAlbum()); });
  col->addWidget(album, 0, Qt::AlignHCenter);
  col->addStretch(2);
  return view;
}

QCoro::Task<> MusicPage::_newAlbum() {
  QPointer<MusicPage> self(this);
  // Taken before the first wait, so that nothing after it needs the page's own members.
  AppState& app = _app;
  QCoro::Task<std::optional<QString>> naming = askName(this, tx("New album"));
  const std::optional<QString> name = co_await std::move(naming);
  // It is enough here that the page still exists; whether it is on screen is asked after the
  // request, before it opens the album.
  if (!name || !self) co_return;
  try {
    QCoro::Task<std::optional<MusicAlbum>> creating = app.music().createAlbum(*name);
    const std::optional<MusicAlbum> album = co_await std::move(creating);
    if (album && shown(self)) self->_open(album->id);
  } catch (const std::exception& e) {
    if (shown(self)) widgets::toast(self, errorText(e));
  }
}

void MusicPage::_open(qint64 albumId) {
  Navigator* nav = Navigator::of(this);
  // A page outside a navigator has nowhere to push to, so the tap does nothing.
  if (!nav) return;
  AppState& app = _app;
  // The route's builder captures the state and the id instead of this page, as it may run when the
  // page is no longer there.
  detached(nav->push(widgets::macRoute([&app, albumId] { return new AlbumPage(app, albumId); })));
}

// --- AlbumPage ------------------------------------------------------------------

namespace {

// A drag among the rows listed (an album's ids the library still has) as a
// move in the album's whole order: the track dragged lands beside the listed
// track it was dropped by. Nothing when either is not in the order.
std::optional<std::pair<int, int>> albumMove(QList<qint64> order, QList<qint64> listed, int from, int to) {
  // Two rows or more are needed: after the dragged one is taken out, at least one must be left for
  // it to land beside.
  if (from < 0 || from >= listed.size() || listed.size() < 2) return std::nullopt;
  const qint64 moved = listed.takeAt(from);
  const qsizetype at = order.indexOf(moved);
  if (at < 0) return std::nullopt;
  order.removeAt(at);
  const qsizetype after = std::clamp<qsizetype>(to, 0, listed.size());
  // The neighbour is the row above the landing place, or the row below when dropped at the top.
  // Take the order 10, 20, 30, 40 with 20 missing from the library, and 10 dragged one row down:
  // the rows left are 30, 40, so the neighbour is 30, at place 1 once 10 is out.
  const qsizetype beside = order.indexOf(listed.at(after > 0 ? after - 1 : 0));
  if (beside < 0) return std::nullopt;
  // Gives the old place and the final one, counted with the track already taken out, as
  // MusicStore::move expects. The example gives 0 and 2, so the order becomes 20, 30, 10, 40 and
  // the rows read 30, 10, 40.
  return std::pair{int(at), int(after > 0 ? beside + 1 : beside)};
}

}  // namespace

AlbumPage::AlbumPage(AppState& app, qint64 albumId, QWidget* parent)
    : QWidget(parent), _app(app), _albumId(albumId) {
  setObjectName(QStringLiteral("albumPage"));
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _back = widgets::backBar(this, layout);
  auto* bar = _back->parentWidget();
  // Relies on backBar giving its bar a horizontal layout; with another kind of layout this
  // unchecked cast would be wrong.
  auto* barRow = static_cast<QHBoxLayout*>(bar->layout());
  barRow->addWidget(new NowPlayingDisc(app, kAlbumDisc, kAlbumDiscGap, bar));
  auto* more = new QToolButton(bar);
  more->setObjectName(QStringLiteral("albumMenu"));
  more->setAutoRaise(true);
  more->setFixedSize(36, 36);
  more->setIconSize(QSize(22, 22));
  more->setToolTip(tx("More"));
  barRow->addWidget(more);
  _menu = more;
  connect(more, &QToolButton::clicked, this, [this, more] {
    // Read at the click, so the rows offered match the album as it is now, such as "Remove the
    // cover" only for one that has a cover.
    const std::optional<MusicAlbum> album = _app.music().album(_albumId);
    if (!album) return;
    widgets::MenuRowOptions danger;
    danger.danger = true;
    QList<MenuRow*> rows{
        widgets::menuRow(this, QStringLiteral("rename"), QStringLiteral("edit"), tx("Rename the album")),
        widgets::menuRow(this, QStringLiteral("cover"), QStringLiteral("image"), tx("Choose a cover"))};
    if (album->coverFile && *album->coverFile > 0)
      rows.append(widgets::menuRow(this, QStringLiteral("nocover"), QStringLiteral("hide_image"),
                                   tx("Remove the cover")));
    rows.append(widgets::menuRow(this, QStringLiteral("delete"), QStringLiteral("delete"),
                                 tx("Delete the album"), danger));
    QPointer<AlbumPage> self(this);
    const MusicAlbum chosenFor = *album;
    const QPoint at = more->mapToGlobal(QPoint(0, more->height()));
    // The lambda captures nothing and takes its data as parameters. A coroutine copies its
    // parameters, while captures would live in the lambda object, which is gone after this
    // statement, although the coroutine still waits for the menu.
    detached(
        [](QPointer<AlbumPage> self, QPoint at, QList<MenuRow*> rows, MusicAlbum album) -> QCoro::Task<> {
          QCoro::Task<std::optional<QVariant>> showing = menu::popup(self, at, rows);
          const std::optional<QVariant> value = co_await std::move(showing);
          if (!value || !shown(self)) co_return;
          QCoro::Task<> acting = self->_act(album, value->toString());
          co_await std::move(acting);
        }(self, at, rows, chosenFor));
  });
  _content = new QWidget(this);
  layout->addWidget(_content, 1);
  auto* contentLayout = new QVBoxLayout(_content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  connect(&_app.music(), &MusicStore::changed, this, [this] { _rebuild(); });
  _tint();
  // Runs once the content area and the menu button exist, as it fills one and shows or hides the
  // other.
  _rebuild();
}

void AlbumPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The icons are pictures drawn in a fixed ink, so a new palette does not recolour them and they
  // have to be drawn again.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) _tint();
}

void AlbumPage::_tint() {
  const QColor ink = palette().color(QPalette::WindowText);
  const double dpr = devicePixelRatioF();
  if (_back) _back->setIcon(QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, ink, dpr)));
  if (auto* more = qobject_cast<QToolButton*>(_menu))
    more->setIcon(QIcon(icons::tinted(QStringLiteral("more"), 22, ink, dpr)));
}

void AlbumPage::_rebuild() {
  const std::optional<MusicAlbum> album = _app.music().album(_albumId);
  _menu->setVisible(album.has_value());
  QLayout* layout = _content->layout();
  int scrolled = 0;
  if (auto* old = qobject_cast<QScrollArea*>(_scroll)) scrolled = old->verticalScrollBar()->value();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deleted later and not at once, because a rebuild can start inside one of these widgets:
      // dropping a row calls the store's move, which changes the order right away and so leads
      // back here. Hiding them keeps the old content out of sight until then.
      w->deleteLater();
    }
    // takeAt hands over the layout item, which is separate from its widget and has to be freed
    // here.
    delete item;
  }
  // These point into the widgets just given up for deletion. They are cleared before the return
  // below, so they stay null when the album no longer exists.
  _scroll = nullptr;
  _rows = nullptr;
  _line = nullptr;
  _coverView = nullptr;
  _adding = nullptr;
  if (!album) return;
  const QList<MusicTrack> tracks = _app.music().of(*album);
  const MusicStore& store = _app.music();

  auto* scroll = new QScrollArea(_content);
  scroll->setObjectName(QStringLiteral("albumScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget();
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(kPad, 0, kPad, 16);
  col->setSpacing(8);
  if (store.addTotal() >= 1) {
    _adding = plainLabel(tx("Adding") + QStringLiteral(" ") + QString::number(store.addDone()) +
                             QStringLiteral(" / ") + QString::number(store.addTotal()),
                         14, 400, body);
    _adding->setObjectName(QStringLiteral("albumAdding"));
    col->addWidget(_adding);
  }
  // The first rebuild runs in the constructor, before a layout has given the page its width, so at
  // least 320 is assumed.
  const int pageWidth = std::max(width(), 320);
  const int side = std::clamp(int(std::lround(pageWidth * kHeadCoverShare)), kHeadCoverMin, kHeadCoverMax);
  _coverView = new AlbumCover(_app, *album, side, kHeadCoverRadius);
  auto* coverTap = new Tap([this] { detached(_cover()); }, body);
  coverTap->setObjectName(QStringLiteral("albumCoverTap"));
  coverTap->setFixedSize(side, side);
  _coverView->setParent(coverTap);
  // The cover fills the tap area and would otherwise receive the presses; this lets them through
  // to it.
  _coverView->setAttribute(Qt::WA_TransparentForMouseEvents);
  col->addWidget(coverTap, 0, Qt::AlignHCenter);
  auto* name = new QLabel(album->name, body);
  name->setObjectName(QStringLiteral("albumName"));
  name->setTextFormat(Qt::PlainText);
  name->setWordWrap(true);
  name->setAlignment(Qt::AlignCenter);
  setPixelFont(name, 24, 700);
  // The label wraps, so the name is cut by total length: three page widths keep it to about three
  // lines.
  name->setText(name->fontMetrics().elidedText(album->name, Qt::ElideRight, pageWidth * 3));
  col->addWidget(name);
  _line = plainLabel(albumLine(tracks), 14, 400, body);
  _line->setObjectName(QStringLiteral("albumLine"));
  _line->setAlignment(Qt::AlignCenter);
  _line->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(_line);
  col->addWidget(new PlayButtons(_app, tracks, body));
  QPushButton* add = textButton(QStringLiteral("plus"), tx("Add tracks"), false, body);
  add->setObjectName(QStringLiteral("addTracks"));
  connect(add, &QPushButton::clicked, this, [this] { detached(_addTracks()); });
  col->addWidget(add, 0, Qt::AlignHCenter);

  const qint64 albumId = _albumId;
  AppState& app = _app;
  QPointer<AlbumPage> self(this);
  // The ids as shown in these rows. The drop reports row numbers, which have meaning only against
  // this list, even if the album has changed since.
  QList<qint64> listed;
  listed.reserve(tracks.size());
  for (const MusicTrack& t : tracks)
    listed.append(t.id);
  _rows = new DragList(
      [&app, albumId, self, listed](int listedFrom, int listedTo) {
        // The order is read at the drop and not captured, so the move is worked out against the
        // album's current one. An album deleted meanwhile ends the drag without a request.
        const std::optional<MusicAlbum> album = app.music().album(albumId);
        if (!album) return;
        const std::optional<std::pair<int, int>> move =
            albumMove(album->trackIds, listed, listedFrom, listedTo);
        if (!move) return;
        const auto [from, to] = *move;
        // As with the menu, the data are parameters and not captures, so they live as long as the
        // coroutine does.
        detached(
            [](AppState& app, qint64 albumId, int from, int to, QPointer<AlbumPage> self) -> QCoro::Task<> {
              try {
                QCoro::Task<> moving = app.music().move(albumId, from, to);
                co_await std::move(moving);
              } catch (const std::exception& e) {
                if (shown(self)) widgets::toast(self, errorText(e));
              }
            }(app, albumId, from, to, self));
      },
      body);
  _rows->setObjectName(QStringLiteral("albumRows"));
  QList<QWidget*> rows;
  QList<QWidget*> handles;
  // One list shared by the callbacks of all rows, so they do not hold a copy each. It never
  // changes after being filled: a rebuild makes new rows with a new list.
  const auto queue = std::make_shared<QList<Message>>();
  for (const MusicTrack& t : tracks)
    queue->append(_app.music().asMessage(t));
  for (const MusicTrack& t : tracks) {
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("a") + QString::number(t.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    line->addWidget(
        _trackRow(
            this, _app, t, [queue] { return *queue; }, pageWidth - 2 * kPad - kHandleWidth, _albumId, row),
        1);
    auto* handle = new LkIcon(QStringLiteral("drag_handle"), 22, std::nullopt, row);
    handle->setObjectName(QStringLiteral("handle"));
    handle->setFixedSize(kHandleWidth, kHandleHeight);
    handle->setCursor(Qt::OpenHandCursor);
    // Icons let presses through; the handle takes them to start the drag.
    handle->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    line->addWidget(handle, 0, Qt::AlignVCenter);
    rows.append(row);
    handles.append(handle);
  }
  _rows->setRows(rows);
  // Handles are tied to their rows by index, which holds because both lists are filled in the same
  // loop.
  for (int i = 0; i < rows.size(); ++i)
    _rows->setHandle(rows[i], handles[i]);
  col->addWidget(_rows);
  col->addStretch(1);
  scroll->setWidget(body);
  layout->addWidget(scroll);
  scroll->verticalScrollBar()->setValue(scrolled);
  _scroll = scroll;
}

QCoro::Task<> AlbumPage::_act(MusicAlbum album, QString value) {
  QPointer<AlbumPage> self(this);
  AppState& app = _app;
  try {
    if (value == QLatin1String("rename")) {
      // The dialog opens with the album's current name; cancelling or clearing it leaves the album
      // as it was.
      QCoro::Task<std::optional<QString>> naming = askName(this, tx("Rename the album"), album.name);
      const std::optional<QString> name = co_await std::move(naming);
      if (!name) co_return;
      QCoro::Task<> renaming = app.music().renameAlbum(album.id, *name);
      co_await std::move(renaming);
    } else if (value == QLatin1String("cover")) {
      QCoro::Task<> covering = _cover();
      co_await std::move(covering);
    } else if (value == QLatin1String("nocover")) {
      QCoro::Task<> setting = app.music().setCover(album.id, 0);
      co_await std::move(setting);
    } else if (value == QLatin1String("delete")) {
      QList<DialogAction> actions{DialogAction{tx("Cancel")}, DialogAction{tx("Delete"), true}};
      QCoro::Task<std::optional<int>> asking =
          dialogs::show(this, tx("Delete the album?"), tx("Its tracks stay in your music."), actions);
      const std::optional<int> chosen = co_await std::move(asking);
      // 1 is the index of "Delete". Dismissing the dialog gives no value and stops here as well.
      if (chosen != 1) co_return;
      QCoro::Task<> deleting = app.music().deleteAlbum(album.id);
      co_await std::move(deleting);
      // pop() takes away the page on top, so it is called only while this one is on screen;
      // otherwise it could close another page that the user opened during the request.
      if (shown(self))
        if (Navigator* nav = Navigator::of(self)) nav->pop();
    }
  } catch (const std::exception& e) {
    if (shown(self)) widgets::toast(self, errorText(e));
  }
}

QCoro::Task<> AlbumPage::_cover() {
  QPointer<AlbumPage> self(this);
  AppState& app = _app;
  // The id and the state are copied out before the wait, since the picker and the upload can
  // outlast the page. The cover is still set then; only an error message needs the page.
  const qint64 albumId = _albumId;
  QCoro::Task<std::optional<PickedSound>> picking = FileDialogs::current().picture(this);
  const std::optional<PickedSound> picked = co_await std::move(picking);
  if (!picked) co_return;
  // Only a local file is uploaded: a name alone could pick up a same-named file of the working folder.
  if (!picked->path || picked->path->isEmpty()) co_return;
  try {
    // The shared pointer keeps the client alive during the upload, even if the application
    // switches to another one. Without an account there is none and nothing is sent.
    std::shared_ptr<Api> api = app.api;
    if (!api) co_return;
    UploadOptions options;
    options.name = picked->name;
    QCoro::Task<FileRef> uploading = api->upload(*picked->path, options);
    const FileRef file = co_await std::move(uploading);
    // Comes second because the album refers to its cover by file id, which exists once the upload
    // has ended. If the upload fails, the album keeps its old cover.
    QCoro::Task<> setting = app.music().setCover(albumId, file.id);
    co_await std::move(setting);
  } catch (const std::exception& e) {
    if (shown(self)) widgets::toast(self, errorText(e));
  }
}

QCoro::Task<> AlbumPage::_addTracks() {
  QPointer<AlbumPage> self(this);
  AppState& app = _app;
  const qint64 albumId = _albumId;
  const std::optional<MusicAlbum> album = app.music().album(albumId);
  if (!album) co_return;
  // Copies of the library tracks not yet in the album. They are used again after the sheet closes,
  // when the store's list may be a different one.
  QList<MusicTrack> candidates;
  for (const MusicTrack& t : app.music().tracks())
    if (!album->trackIds.contains(t.id)) candidates.append(t);
  // Shared by the checkboxes and this coroutine, so the choice can still be read after the sheet
  // and its boxes are gone.
  const auto chosen = std::make_shared<QSet<qint64>>();

  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("addTracksSheet"));
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 12);
  col->setSpacing(0);
  auto* title = plainLabel(tx("Add tracks"), 17, 700, content);
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  col->addSpacing(8);
  SheetRow* files =
      widgets::sheetRow(this, QStringLiteral("folder"), tx("From files on this phone"),
                        [content] { sheet::close(content, QVariant(QStringLiteral("files"))); });
  col->addWidget(files);
  files->show();
  // When every track is already in the album, the sheet offers files alone.
  if (!candidates.isEmpty()) {
    auto* scroll = new QScrollArea(content);
    scroll->setObjectName(QStringLiteral("candidates"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget();
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(22, 4, 22, 4);
    auto* add = new QPushButton(tx("Add"), content);
    add->setObjectName(QStringLiteral("addChosen"));
    add->setEnabled(false);
    add->setMinimumHeight(46);
    const QColor accent = ChatTheme::chat(this).accent;
    add->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 23px; "
                       "font-weight: 600; font-size: 15px; }"
                       "QPushButton:disabled { background: %2; color: %3; }")
            .arg(accent.name(), tinted(this, kTint).name(QColor::HexArgb),
                 tinted(this, 0.5).name(QColor::HexArgb)));
    for (const MusicTrack& t : candidates) {
      auto* box = new QCheckBox(list);
      box->setObjectName(QStringLiteral("pick") + QString::number(t.id));
      QString text = t.title;
      if (!t.artist.isEmpty()) text += QStringLiteral("\n") + t.artist;
      // Title and artist are shortened apart, each to 600 px, so a long title cannot push out the
      // artist's line.
      box->setText(box->fontMetrics().elidedText(t.title, Qt::ElideRight, 600) +
                   (t.artist.isEmpty() ? QString()
                                       : QStringLiteral("\n") +
                                             box->fontMetrics().elidedText(t.artist, Qt::ElideRight, 600)));
      const qint64 id = t.id;
      // Each tick updates the set first and then the button, which shows the new count, as in "Add
      // (3)", and is disabled at none.
      QObject::connect(box, &QCheckBox::toggled, add, [chosen, add, id](bool on) {
        if (on)
          chosen->insert(id);
        else
          chosen->remove(id);
        add->setEnabled(!chosen->isEmpty());
        add->setText(chosen->isEmpty() ? tx("Add")
                                       : tx("Add") + QStringLiteral(" (") + QString::number(chosen->size()) +
                                             QStringLiteral(")"));
      });
      rows->addWidget(box);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    col->addWidget(scroll, 1);
    QObject::connect(add, &QPushButton::clicked, content,
                     [content] { sheet::close(content, QVariant(QStringLiteral("chosen"))); });
    auto* addBox = new QWidget(content);
    auto* addLine = new QHBoxLayout(addBox);
    addLine->setContentsMargins(22, 8, 22, 0);
    addLine->addWidget(add);
    col->addWidget(addBox);
  }
  BottomSheet::Options options;
  options.maxHeightFactor = kAddSheetHeight;
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(this, content, options);
  const std::optional<QVariant> answer = co_await std::move(showing);
  // Closing the sheet without a button drops the ticks.
  if (!answer || !shown(self)) co_return;
  try {
    if (answer->toString() == QLatin1String("files")) {
      QCoro::Task<> adding = addMusicFiles(self, app, albumId);
      co_await std::move(adding);
    } else if (answer->toString() == QLatin1String("chosen")) {
      QList<qint64> ids;
      // Goes through the candidates instead of the set, because a QSet has no fixed order: the
      // tracks join the album in library order, whatever order they were ticked in.
      for (const MusicTrack& t : candidates)
        if (chosen->contains(t.id)) ids.append(t.id);
      if (ids.isEmpty()) co_return;
      QCoro::Task<> adding = app.music().addToAlbum(albumId, ids);
      co_await std::move(adding);
    }
  } catch (const std::exception& e) {
    if (shown(self)) widgets::toast(self, errorText(e));
  }
}

}  // namespace lk
