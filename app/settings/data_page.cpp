/*
 * Draws the page for storage, automatic downloads, the save folder and autoplay, and does the work
 * behind its rows. The folder walk and the removal go to worker threads, while the export pages
 * through each chat's history and builds its JSON as text. The page's coroutines hold a QPointer
 * to the page and test it after waiting, before they touch a member. A finished measure fills
 * _storage, and clearing the cache ends with a new measure. An export goes from exportDocument to
 * writeExport, with _exporting set until both are done.
 */
#include "settings/data_page.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/saved_files.h"
#include "base/workers.h"
#include "core/api.h"
#include "core/media_cache.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/completer.h"
#include "kit/file_image.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/settings_rows.h"

namespace lk {

namespace data_page {

namespace {

// Holds the replacement set by setFolderDialog. While it is empty, _pickPath falls back to
// systemFolderDialog.
FolderDialog& folderDialog() {
  static FolderDialog dialog;
  return dialog;
}

// Shows the dialog with open(), which returns at once, and waits on the Completer rather than in a
// nested event loop. The result is the chosen folder, or an empty string when the dialog is
// cancelled.
QCoro::Task<QString> systemFolderDialog(QWidget* parent, QString start) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setDirectory(start);
  const Completer<QString> picked;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    const QStringList chosen = dialog->selectedFiles();
    picked.complete(result == QDialog::Accepted && !chosen.isEmpty() ? chosen.first() : QString());
  });
  // Covers a dialog destroyed without finishing, for example along with its parent window; with no
  // answer here the coroutine would stay suspended. The lambda captures just the Completer,
  // because the dialog is already being torn down.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete(QString()); });
  dialog->open();
  co_return co_await picked.wait();
}

// Local times of many moments: the zone's offset is looked up once per
// quarter hour, the step every zone change falls on.
class LocalStamps {
 public:
  // Shifts the moment by the cached offset and splits the result into day and time by plain
  // arithmetic. With an offset of one hour, ms 0 becomes local 3600000, so days is 0, inDay is
  // 3600000 and the text is 1970-01-01T01:00:00.000. Moments that stay within one quarter hour
  // share a single zone lookup.
  QByteArray operator()(qint64 ms) {
    constexpr qint64 kQuarter = 15 * 60 * 1000;
    constexpr qint64 kDay = 86'400'000;
    const qint64 quarter = floorDiv(ms, kQuarter);
    if (quarter != _quarter) {
      _quarter = quarter;
      _offset =
          qint64(QDateTime::fromMSecsSinceEpoch(quarter * kQuarter).toLocalTime().offsetFromUtc()) * 1000;
    }
    const qint64 local = ms + _offset;
    const qint64 days = floorDiv(local, kDay);
    const qint64 inDay = local - days * kDay;
    const QDate date = QDate(1970, 1, 1).addDays(days);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", date.year(),
                                date.month(), date.day(), int(inDay / 3'600'000), int(inDay / 60'000 % 60),
                                int(inDay / 1000 % 60), int(inDay % 1000));
    return QByteArray(text, n);
  }

 private:
  // Rounds down where C++ division rounds toward zero, which matters before 1970: floorDiv(-1,
  // 86400000) is 0 - 1 = -1. At offset 0 that leaves inDay at 86399999, the last millisecond of 31
  // December 1969, instead of a negative time of day.
  static qint64 floorDiv(qint64 a, qint64 b) { return a / b - (a % b < 0 ? 1 : 0); }
  // No moment divided by a quarter hour can reach this value, so the first call is sure to look up
  // the offset.
  qint64 _quarter = std::numeric_limits<qint64>::min();
  qint64 _offset = 0;
};

// One message object at its depth, keys in the file's order.
void writeMessage(QByteArray& out, const AppState& app, const Message& m, LocalStamps& stamps, int depth) {
  // At depth 4 the keys stand after 10 spaces and the closing brace after 8. The opening brace
  // gets no indent here; the caller has written it.
  const QByteArray inner = "\n" + QByteArray(2 * (depth + 1), ' ');
  out += "{";
  out += inner;
  out += "\"id\": ";
  out += QByteArray::number(m.id);
  out += ",";
  out += inner;
  out += "\"from\": ";
  // A sender who is not in app.users is written as a bare number, so "from" holds either an
  // address string or an id.
  const auto user = app.users.constFind(m.senderId);
  if (user != app.users.constEnd())
    json_writer::writeString(out, user->address);
  else
    out += QByteArray::number(m.senderId);
  out += ",";
  out += inner;
  out += "\"kind\": ";
  json_writer::writeString(out, m.kind);
  out += ",";
  out += inner;
  out += "\"text\": ";
  json_writer::writeString(out, m.text);
  out += ",";
  out += inner;
  out += "\"file\": ";
  if (m.file)
    json_writer::writeString(out, m.file->name);
  else
    out += "null";
  out += ",";
  out += inner;
  out += "\"at\": \"";
  out += stamps(m.createdAt);
  out += "\"\n";
  out += QByteArray(2 * depth, ' ');
  out += "}";
}

// A chat's messages stand at this depth: document, "chats", chat, "messages".
constexpr int kMessageDepth = 4;

void newLine(QByteArray& out, int depth) {
  out += '\n';
  out += QByteArray(2 * depth, ' ');
}

}  // namespace

void setFolderDialog(FolderDialog dialog) {
  folderDialog() = std::move(dialog);
}

QString exportName(const QDateTime& localNow) {
  return QStringLiteral("larkspur-export-") + localNow.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".json");
}

// Looks up the zone afresh on each call; for a run of messages, keep one LocalStamps as
// exportDocument does.
QString localStamp(qint64 ms) {
  LocalStamps stamps;
  return QString::fromLatin1(stamps(ms));
}

// Runs on a worker thread for _measure, so it works from the path alone and touches no page or app
// state. A missing folder gives 0.
qint64 folderBytes(const QString& folder) {
  qint64 sum = 0;
  // Without FollowSymlinks the walk never enters a linked folder.
  QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info = it.nextFileInfo();
    // isFile() follows links, so without the first test a link to a file would add the size of its
    // target.
    if (info.isSymLink() || !info.isFile()) continue;
    sum += info.size();
  }
  return sum;
}

// Empties the folder but keeps the folder itself. _clear measures again afterwards, so an entry
// that could not be removed still counts in the figure shown.
void clearFolder(const QString& folder) {
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& e : entries) {
    // The link test has to come first: isDir() is true for a link to a folder, and
    // removeRecursively() would then delete the contents of the target.
    if (e.isSymLink() || !e.isDir())
      QFile::remove(e.absoluteFilePath());  // a link goes as a link
    else
      QDir(e.absoluteFilePath()).removeRecursively();  // links inside go as links too
  }
}

// Gives no value when the guard is no longer current after a page arrives, and throws when there
// is no client. A failed request passes its exception on to the caller, so no partial document is
// returned.
QCoro::Task<std::optional<Export>> exportDocument(AppState& app) {
  const std::shared_ptr<Api> client = app.api;
  if (!client) throw ApiException(0, QStringLiteral("not signed in"));
  const StaleGuard still = app.guard();
  // A copy, because the app's own list may change while a request is pending and the loop keeps a
  // reference to a chat across each wait.
  const QList<Chat> chats = app.chats;
  // The text is written as it comes, at the depth each part stands at: far
  // smaller than a tree of the whole document.
  QByteArray body;
  LocalStamps stamps;
  for (qsizetype c = 0; c < chats.size(); ++c) {
    const Chat& chat = chats[c];
    QList<QByteArray> collected;  // newest first
    std::optional<qint64> before;
    for (;;) {
      QCoro::Task<QList<Message>> asked = client->messages(chat.id, kExportPage, before);
      const QList<Message> page = co_await std::move(asked);
      if (!still.current()) co_return std::nullopt;
      for (const Message& m : page) {
        QByteArray one;
        writeMessage(one, app, m, stamps, kMessageDepth);
        collected.append(std::move(one));
      }
      // A short page ends the chat. The test stands before page.first(), so an empty page, as may
      // follow a history that fills its last page exactly, leaves the loop here.
      if (page.size() < kExportPage) break;
      // Takes the smallest id rather than trusting a position in the page; it becomes the bound
      // for the next request.
      qint64 oldest = page.first().id;
      for (const Message& m : page)
        oldest = std::min(oldest, m.id);
      before = oldest;
    }
    body += c ? "," : "";
    newLine(body, kMessageDepth - 2);
    body += "{";
    newLine(body, kMessageDepth - 1);
    body += "\"chat\": ";
    json_writer::writeString(body, chat.isSaved() ? QStringLiteral("Saved Messages") : chat.title);
    body += ",";
    newLine(body, kMessageDepth - 1);
    body += "\"type\": ";
    json_writer::writeString(body, chat.type);
    body += ",";
    newLine(body, kMessageDepth - 1);
    body += "\"messages\": [";
    // Walks backwards so the file reads oldest first. With three messages i runs 2, 1, 0, and the
    // comma is left out at 0, the last one written. Each text is released once copied, so the chat
    // is not held twice in full.
    for (qsizetype i = collected.size() - 1; i >= 0; --i) {
      newLine(body, kMessageDepth);
      body += collected[i];
      if (i) body += ",";
      collected[i] = QByteArray();
    }
    if (!collected.isEmpty()) newLine(body, kMessageDepth - 1);
    body += "]";
    newLine(body, kMessageDepth - 2);
    body += "}";
  }
  Export out;
  // One moment serves both "exported_at" and, through writeExport, the file name, so the two agree
  // on the day even when the download runs past midnight.
  out.at = QDateTime::fromMSecsSinceEpoch(clock::now()).toLocalTime();
  const std::optional<User> me = app.me();
  QByteArray& text = out.text;
  text.reserve(body.size() + 256);
  text += "{";
  newLine(text, 1);
  text += "\"account\": ";
  text += (me ? OrderedJson(me->address) : OrderedJson()).toBytes();
  text += ",";
  newLine(text, 1);
  text += "\"exported_at\": ";
  json_writer::writeString(text, out.at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
  text += ",";
  newLine(text, 1);
  text += "\"chats\": [";
  // With no chats the brackets close at once as [], without a line break between them.
  if (!chats.isEmpty()) {
    text += body;
    body = QByteArray();
    newLine(text, 1);
  }
  text += "]";
  newLine(text, 0);
  text += "}";
  co_return out;
}

// QSaveFile writes to a temporary file and puts it in place on commit(), so an earlier export from
// the same day is replaced only once the new one is complete. Failures are thrown for _export to
// show.
QString writeExport(const QString& folder, const QDateTime& localNow, const QByteArray& bytes) {
  if (!QFileInfo(folder).isDir()) throw std::runtime_error("the save folder is not there");
  const QString path = QDir(folder).absoluteFilePath(exportName(localNow));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error(file.errorString().toStdString());
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    const std::string why = file.errorString().toStdString();
    file.cancelWriting();
    throw std::runtime_error(why);
  }
  return path;
}

}  // namespace data_page

namespace dp = data_page;

// The first rebuild shows the page with "…" as the storage figure; _measure replaces it when the
// walk is done.
DataPage::DataPage(AppState& app, QWidget* parent)
    : ColumnPage(app, Change::Prefs | Change::Accounts, parent) {
  setObjectName(QStringLiteral("DataPage"));
  rebuild();
  detached(_measure());
}

void DataPage::build(QVBoxLayout* column) {
  AppState& app = _app;
  const QColor accent = ChatTheme::chat(this).accent;

  auto* usage = new Row2(i18n::tr(QStringLiteral("Storage usage")),
                         Row2Options{.value = _storage ? i18n::fileSize(*_storage) : QStringLiteral("…")});
  usage->setObjectName(QStringLiteral("storageUsage"));
  auto* clear = new Row2(i18n::tr(QStringLiteral("Clear cache")),
                         Row2Options{.onTap = [this] { detached(_clear()); }, .color = accent});
  clear->setObjectName(QStringLiteral("clearCache"));
  column->addWidget(new Group(std::nullopt, std::nullopt, {usage, clear}));

  auto* on = new PrefSwitch(app, dp::kAutoOn, true, i18n::tr(QStringLiteral("Download automatically")));
  on->setObjectName(QStringLiteral("autoOn"));
  auto* photos = new PrefSwitch(app, dp::kAutoPhotos, true, i18n::tr(QStringLiteral("Photos")));
  photos->setObjectName(QStringLiteral("autoPhotos"));
  auto* videos = new PrefSwitch(app, dp::kAutoVideos, true, i18n::tr(QStringLiteral("Videos")),
                                i18n::tr(QStringLiteral("Round video messages always load")));
  videos->setObjectName(QStringLiteral("autoVideos"));
  auto* reset =
      new Row2(i18n::tr(QStringLiteral("Reset auto-download settings")),
               Row2Options{.onTap =
                               [&app] {
                                 // The capture refers to the AppState itself, not to the local
                                 // name, so it still holds after build() returns. The value true
                                 // matches what the three switches above are given.
                                 for (const QString& key : {dp::kAutoOn, dp::kAutoPhotos, dp::kAutoVideos})
                                   detached(app.setPref(key, true));
                               },
                           .color = accent});
  reset->setObjectName(QStringLiteral("autoReset"));
  column->addWidget(new Group(i18n::tr(QStringLiteral("Automatic media download")), std::nullopt,
                              {on, photos, videos, reset}));

  const QString path = app.pref<QString>(saved_files::kPathPref, QString());
  auto* save = new Row2(i18n::tr(QStringLiteral("Save path")),
                        Row2Options{.value = path.isEmpty() ? i18n::tr(QStringLiteral("Downloads")) : path,
                                    .onTap = [this] { detached(_pickPath()); },
                                    .chevron = true});
  save->setObjectName(QStringLiteral("savePath"));
  column->addWidget(new Group(std::nullopt, std::nullopt, {save}));

  auto* round = new PrefSwitch(app, dp::kAutoplayRound, true, i18n::tr(QStringLiteral("Video messages")),
                               i18n::tr(QStringLiteral("Play silently in the chat")));
  round->setObjectName(QStringLiteral("autoplayRound"));
  column->addWidget(new Group(i18n::tr(QStringLiteral("Autoplay")), std::nullopt, {round}));

  Row2Options exportOptions;
  // While an export runs, the spinner takes the place of the tap handler, so the row cannot start
  // another.
  if (_exporting) {
    auto* spinner = new Spinner(this);
    spinner->setObjectName(QStringLiteral("exportProgress"));
    exportOptions.trailing = spinner;
  } else {
    exportOptions.onTap = [this] { detached(_export()); };
    exportOptions.chevron = true;
  }
  auto* exportRow = new Row2(i18n::tr(QStringLiteral("Export chats")), std::move(exportOptions));
  exportRow->setObjectName(QStringLiteral("exportChats"));
  column->addWidget(new Group(
      std::nullopt,
      i18n::tr(QStringLiteral(
          "Exports your chats to a JSON file in the save folder. The server keeps the full archive.")),
      {exportRow}));
}

QCoro::Task<> DataPage::_measure() {
  const StillShown guard(this);
  QPointer<DataPage> self(this);
  // The walk runs off the UI thread; a big cache does not stall the page.
  QFuture<qint64> walk = QtConcurrent::run(workers(), &dp::folderBytes, MediaCache::folder());
  const qint64 files = co_await walk;
  // The avatar pictures are counted after the walk has finished, back in the coroutine and not on
  // the worker.
  const qint64 total = files + AvatarPictures::instance().bytes();
  if (!self || !guard) co_return;
  _storage = total;
  rebuild();
}

QCoro::Task<> DataPage::_clear() {
  QPointer<DataPage> self(this);
  QFuture<void> removal = QtConcurrent::run(workers(), &dp::clearFolder, MediaCache::folder());
  co_await removal;
  // Comes before the page test on purpose: closing the page during the removal must not leave the
  // pictures behind. Nothing up to that test uses a member.
  AvatarPictures::instance().clear();
  if (!self) co_return;
  QCoro::Task<> measuring = _measure();
  co_await std::move(measuring);
}

QCoro::Task<> DataPage::_pickPath() {
  QPointer<DataPage> self(this);
  const QString stored = _app.pref<QString>(saved_files::kPathPref, QString());
  QString start = stored;
  if (start.isEmpty()) start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // A local copy keeps the function object alive across the wait. If it is a lambda coroutine, its
  // captures live in that object, and setFolderDialog may replace the shared one meanwhile.
  const dp::FolderDialog dialog =
      dp::folderDialog() ? dp::folderDialog() : dp::FolderDialog(&dp::systemFolderDialog);
  QCoro::Task<QString> asked = dialog(this, start);
  const QString chosen = co_await std::move(asked);
  // An empty answer means cancelled, and the stored path stays as it was.
  if (!self || chosen.isEmpty()) co_return;
  QCoro::Task<> storing = _app.setPref(saved_files::kPathPref, chosen);
  co_await std::move(storing);
}

// Success and failure both end in message and meet below the try block, so _exporting is cleared
// either way. An export dropped by the guard leaves message empty and shows no toast.
QCoro::Task<> DataPage::_export() {
  if (_exporting) co_return;
  QPointer<DataPage> self(this);
  AppState& app = _app;
  _exporting = true;
  rebuild();
  QString message;
  try {
    // Read before the download starts, so a new save path chosen meanwhile applies to the next
    // export, not this one.
    const QString stored = app.pref<QString>(saved_files::kPathPref, QString());
    const QString folder = saved_files::folder(stored);
    // The default folder is made when missing; a chosen one that is gone is a failure.
    if (stored.isEmpty()) QDir().mkpath(folder);
    QCoro::Task<std::optional<dp::Export>> building = dp::exportDocument(app);
    std::optional<dp::Export> doc = co_await std::move(building);
    if (doc) {
      const QString path = dp::writeExport(folder, doc->at, doc->text);
      doc.reset();
      message = i18n::tr(QStringLiteral("Saved to")) + QLatin1Char(' ') + path;
    }
  } catch (const std::exception& e) {
    message = errorText(e);
  } catch (...) {
    message = i18n::trError(QStringLiteral("unknown error"));
  }
  // A page closed meanwhile does not stop the export; the file is still written, and just the row
  // update and the toast are skipped.
  if (!self) co_return;
  _exporting = false;
  rebuild();
  if (!message.isEmpty()) widgets::toast(this, message);
}

}  // namespace lk
