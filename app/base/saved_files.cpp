/*
 * Picks a folder for a download and writes bytes there under a name that is still free. writeNew
 * asks numbered for one candidate after another, starting with the plain name at n = 0, and lets
 * the exclusive open decide whether it is taken. Failures leave as std::runtime_error.
 */
#include "base/saved_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

namespace lk::saved_files {

namespace {

constexpr int kMaxNumbered = 10'000;

}  // namespace

QString folder(const QString& savePath) {
  if (!savePath.isEmpty()) return savePath;
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // A folder that is there first; without either, the one the writer makes.
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
  if (!downloads.isEmpty()) return downloads;
  if (!documents.isEmpty()) return documents;
  throw std::runtime_error("there is no folder to save into");
}

QString numbered(const QString& name, int n) {
  if (n <= 0) return name;
  QString stem = name;
  QString ext;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // Above 0, so a leading dot is no extension: ".profile" becomes ".profile (1)", and "a.tar.gz"
  // becomes "a.tar (1).gz".
  if (dot > 0) {
    stem = name.left(dot);
    ext = name.mid(dot);
  }
  // The suffix counts against the limit: 251 letters and ".jpg" are 255 bytes, " (1)" makes 259,
  // so four letters go.
  const QString suffix = QStringLiteral(" (%1)").arg(n);
  // Cut the stem at a whole character until the name fits again.
  while (!stem.isEmpty() && (stem + suffix + ext).toUtf8().size() > kMaxNameBytes) {
    stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
  }
  return stem + suffix + ext;
}

QString writeNew(const QString& folder, const QString& name, const QByteArray& bytes) {
  if (!QDir().mkpath(folder)) throw std::runtime_error("cannot create the folder");
  const QDir dir(folder);
  for (int n = 0; n < kMaxNumbered; ++n) {
    const QString path = dir.absoluteFilePath(numbered(name, n));
    QFile file(path);
    // NewOnly: never replaces, and never follows a link that is already there.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      // exists() follows links and is false for a dangling one, which still occupies the name.
      if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) continue;
      throw std::runtime_error(file.errorString().toStdString());
    }
    // write() may only fill the buffer; flush() brings out a full disk while the file can still be
    // removed.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      // Copied first, as close() and remove() reset the error.
      const std::string why = file.errorString().toStdString();
      file.close();
      file.remove();
      throw std::runtime_error(why);
    }
    file.close();
    return path;
  }
  throw std::runtime_error("no free file name");
}

}  // namespace lk::saved_files
