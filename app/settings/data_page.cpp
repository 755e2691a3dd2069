#include "settings/data_page.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "conversation/message_menu.h"
#include "core/api.h"
#include "core/media_cache.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/completer.h"
#include "kit/file_image.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "settings/settings_rows.h"

namespace lk {

namespace data_page {

namespace {

FolderDialog& folderDialog() {
  static FolderDialog dialog;
  return dialog;
}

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
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete(QString()); });
  dialog->open();
  co_return co_await picked.wait();
}

OrderedJson messageObject(const AppState& app, const Message& m) {
  OrderedJson o = OrderedJson::object();
  o.insert(QStringLiteral("id"), m.id);
  const auto user = app.users.constFind(m.senderId);
  if (user != app.users.constEnd())
    o.insert(QStringLiteral("from"), user->address);
  else
    o.insert(QStringLiteral("from"), m.senderId);
  o.insert(QStringLiteral("kind"), m.kind);
  o.insert(QStringLiteral("text"), m.text);
  o.insert(QStringLiteral("file"), m.file ? OrderedJson(m.file->name) : OrderedJson());
  o.insert(QStringLiteral("at"), localStamp(m.createdAt));
  return o;
}

}  // namespace

void setFolderDialog(FolderDialog dialog) {
  folderDialog() = std::move(dialog);
}

QString exportName(const QDateTime& localNow) {
  return QStringLiteral("larkspur-export-") + localNow.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".json");
}

QString localStamp(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

qint64 folderBytes(const QString& folder) {
  qint64 sum = 0;
  // Without FollowSymlinks the walk never enters a linked folder.
  QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info = it.nextFileInfo();
    if (info.isSymLink() || !info.isFile()) continue;
    sum += info.size();
  }
  return sum;
}

void clearFolder(const QString& folder) {
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& e : entries) {
    if (e.isSymLink() || !e.isDir())
      QFile::remove(e.absoluteFilePath());  // a link goes as a link
    else
      QDir(e.absoluteFilePath()).removeRecursively();  // links inside go as links too
  }
}

QCoro::Task<std::optional<OrderedJson>> exportDocument(AppState& app, QDateTime localNow) {
  const std::shared_ptr<Api> client = app.api;
  if (!client) throw ApiException(0, QStringLiteral("not signed in"));
  const StaleGuard still = app.guard();
  const QList<Chat> chats = app.chats;
  OrderedJson list = OrderedJson::array();
  for (const Chat& chat : chats) {
    QList<OrderedJson> collected;
    std::optional<qint64> before;
    for (;;) {
      QCoro::Task<QList<Message>> asked = client->messages(chat.id, kExportPage, before);
      const QList<Message> page = co_await std::move(asked);
      if (!still.current()) co_return std::nullopt;
      for (const Message& m : page)
        collected.append(messageObject(app, m));
      if (page.size() < kExportPage) break;
      qint64 oldest = page.first().id;
      for (const Message& m : page)
        oldest = std::min(oldest, m.id);
      before = oldest;
    }
    OrderedJson messages = OrderedJson::array();
    for (auto it = collected.crbegin(); it != collected.crend(); ++it)
      messages.append(*it);
    OrderedJson c = OrderedJson::object();
    c.insert(QStringLiteral("chat"),
             chat.type == QLatin1String("saved") ? QStringLiteral("Saved Messages") : chat.title);
    c.insert(QStringLiteral("type"), chat.type);
    c.insert(QStringLiteral("messages"), std::move(messages));
    list.append(std::move(c));
  }
  OrderedJson doc = OrderedJson::object();
  const std::optional<User> me = app.me();
  doc.insert(QStringLiteral("account"), me ? OrderedJson(me->address) : OrderedJson());
  doc.insert(QStringLiteral("exported_at"), localNow.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
  doc.insert(QStringLiteral("chats"), std::move(list));
  co_return doc;
}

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
                                 for (const QString& key : {dp::kAutoOn, dp::kAutoPhotos, dp::kAutoVideos})
                                   detached(app.setPref(key, true));
                               },
                           .color = accent});
  reset->setObjectName(QStringLiteral("autoReset"));
  column->addWidget(new Group(i18n::tr(QStringLiteral("Automatic media download")), std::nullopt,
                              {on, photos, videos, reset}));

  const QString path = app.pref<QString>(message_menu::kSavePathPref, QString());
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
  QFuture<qint64> walk = QtConcurrent::run(&dp::folderBytes, MediaCache::folder());
  const qint64 files = co_await walk;
  const qint64 total = files + AvatarPictures::instance().bytes();
  if (!self || !guard) co_return;
  _storage = total;
  rebuild();
}

QCoro::Task<> DataPage::_clear() {
  QPointer<DataPage> self(this);
  QFuture<void> removal = QtConcurrent::run(&dp::clearFolder, MediaCache::folder());
  co_await removal;
  AvatarPictures::instance().clear();
  if (!self) co_return;
  QCoro::Task<> measuring = _measure();
  co_await std::move(measuring);
}

QCoro::Task<> DataPage::_pickPath() {
  QPointer<DataPage> self(this);
  const QString stored = _app.pref<QString>(message_menu::kSavePathPref, QString());
  QString start = stored;
  if (start.isEmpty()) start = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  const dp::FolderDialog dialog =
      dp::folderDialog() ? dp::folderDialog() : dp::FolderDialog(&dp::systemFolderDialog);
  QCoro::Task<QString> asked = dialog(this, start);
  const QString chosen = co_await std::move(asked);
  if (!self || chosen.isEmpty()) co_return;
  QCoro::Task<> storing = _app.setPref(message_menu::kSavePathPref, chosen);
  co_await std::move(storing);
}

QCoro::Task<> DataPage::_export() {
  if (_exporting) co_return;
  QPointer<DataPage> self(this);
  AppState& app = _app;
  _exporting = true;
  rebuild();
  QString message;
  try {
    const QString stored = app.pref<QString>(message_menu::kSavePathPref, QString());
    const QString folder = message_menu::saveFolder(stored);
    // The default folder is made when missing; a chosen one that is gone is a failure.
    if (stored.isEmpty()) QDir().mkpath(folder);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock::now()).toLocalTime();
    QCoro::Task<std::optional<OrderedJson>> building = dp::exportDocument(app, now);
    std::optional<OrderedJson> doc = co_await std::move(building);
    if (doc) {
      QByteArray bytes = doc->toIndented();
      doc.reset();
      const QString path = dp::writeExport(folder, now, bytes);
      message = i18n::tr(QStringLiteral("Saved to")) + QLatin1Char(' ') + path;
    }
  } catch (const std::exception& e) {
    message = errorText(e);
  } catch (...) {
    message = i18n::trError(QStringLiteral("unknown error"));
  }
  if (!self) co_return;
  _exporting = false;
  rebuild();
  if (!message.isEmpty()) widgets::toast(this, message);
}

}  // namespace lk
