#pragma once
// The data and storage page: the size of the app's cache folder and its
// clearing, automatic media download, the save folder, and the export of all
// chats to one JSON file in that folder.

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/json_writer.h"
#include "settings/page_column.h"

namespace lk {

class Row2;

namespace data_page {

inline constexpr int kExportPage = 200;
inline const QString kAutoOn = QStringLiteral("auto.on");
inline const QString kAutoPhotos = QStringLiteral("auto.photos");
inline const QString kAutoVideos = QStringLiteral("auto.videos");
inline const QString kAutoplayRound = QStringLiteral("autoplay.round");

// "larkspur-export-YYYY-MM-DD.json" for the local day of the moment.
QString exportName(const QDateTime& localNow);
// The moment in local time as "yyyy-MM-ddTHH:mm:ss.zzz".
QString localStamp(qint64 ms);
// The lengths of the regular files below folder, links not followed; what
// cannot be read is skipped.
qint64 folderBytes(const QString& folder);
// Deletes every direct entry of folder with what lies below it; a link goes
// as a link. What cannot be deleted stays.
void clearFolder(const QString& folder);
// The export document of the current chat list as indented JSON text, its
// chats fetched page by page and its time taken once they are in; nothing
// when the account or its client changed meanwhile. Throws what a request
// throws.
struct Export {
  QByteArray text;
  QDateTime at;  // local time
};
QCoro::Task<std::optional<Export>> exportDocument(AppState& app);
// Writes the export into folder under its day's name, replacing that file
// only once the whole text is on disk. Answers the path; throws
// std::runtime_error when it cannot.
QString writeExport(const QString& folder, const QDateTime& localNow, const QByteArray& bytes);

// Picks a folder; "" when cancelled. Tests replace it.
using FolderDialog = std::function<QCoro::Task<QString>(QWidget* parent, QString start)>;
void setFolderDialog(FolderDialog dialog);

}  // namespace data_page

class DataPage : public ColumnPage {
  Q_OBJECT
 public:
  explicit DataPage(AppState& app, QWidget* parent = nullptr);

  std::optional<qint64> storage() const { return _storage; }
  bool exporting() const { return _exporting; }

  QCoro::Task<> _measure();
  QCoro::Task<> _clear();
  QCoro::Task<> _pickPath();
  QCoro::Task<> _export();

 protected:
  void build(QVBoxLayout* column) override;

 private:
  std::optional<qint64> _storage;
  bool _exporting = false;
};

}  // namespace lk
