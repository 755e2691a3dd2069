#pragma once
// Downloads of stored files and their copies on disk: the bytes themselves,
// cached pictures (one shared download per file), locations a player can open
// and videos streamed to disk with progress. Copies live in a folder private to
// the user and are written under a temporary name first, so a half-written file
// is never taken for a finished one. Sealed content is opened on the way in;
// content that no key opens yet is never stored under its final name.

#include "core/models.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class Api;

// One pending or finished cachedFile download, shared by every caller.
class FileLoad : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  QString path;
  std::exception_ptr error;

 Q_SIGNALS:
  void settled();
};

class MediaCache : public QObject {
  Q_OBJECT
 public:
  using Progress = std::function<void(double)>;

  static constexpr std::chrono::milliseconds kHeadLimit{30'000};
  static constexpr std::chrono::milliseconds kPieceLimit{30'000};
  static inline const QString kFailed = QStringLiteral("download failed");
  // The prefix of every copy that holds opened sealed content.
  static inline const QString kOpenedPrefix = QStringLiteral("lk-sealed-");

  explicit MediaCache(QObject* parent = nullptr);
  ~MediaCache() override;

  // The file's bytes; sealed content is opened (and comes back unchanged when no key opens it).
  QCoro::Task<QByteArray> fileBytes(std::shared_ptr<Api> api, FileRef file);
  // A local file holding the bytes; concurrent calls for one file share one download,
  // and a failed download is forgotten so the next call asks again.
  QCoro::Task<QString> cachedFile(std::shared_ptr<Api> api, FileRef file);
  // The server URL, or for sealed content (a sealed reference, or a file of a
  // sealed chat) a file URI of an opened copy.
  QCoro::Task<QUrl> playable(std::shared_ptr<Api> api, FileRef file, bool sealedChat = false);
  // A local file holding the whole file, streamed with progress from 0 to 1.
  QCoro::Task<QString> videoFile(std::shared_ptr<Api> api, FileRef file, Progress progress = {});

  // Deletes every opened copy of sealed content (at sign-out).
  void dropOpened();

  // The folder of all caches: the app's cache folder + "/media", owner-only.
  static QString folder();
  // The server's host and port as they appear in cache names: "<host>-<port>".
  static QString serverTag(const QString& address);
  // The key of a shared download: "<host>:<port>/<file id>".
  static QString loadKey(const QString& address, qint64 fileId);
  bool loading(const QString& key) const { return _loads.contains(key); }

 private:
  struct Fetched {
    QByteArray bytes;
    bool opened = false;  // the content was sealed and a key opened it
    bool locked = false;  // the content is sealed and no key opens it yet
  };

  QCoro::Task<Fetched> _fetch(std::shared_ptr<Api> api, FileRef file);
  QCoro::Task<> _runLoad(std::shared_ptr<Api> api, FileRef file, QString key, std::shared_ptr<FileLoad> load);
  QCoro::Task<QString> _loadPicture(std::shared_ptr<Api> api, FileRef file);
  QCoro::Task<qint64> _stream(std::shared_ptr<Api> api, FileRef file, QString part, Progress progress);
  QCoro::Task<bool> _downloadVideo(std::shared_ptr<Api> api, FileRef file, QString part, Progress progress);

  // fileLoads: one download per loadKey.
  QHash<QString, std::shared_ptr<FileLoad>> _loads;
};

namespace media_cache {

// A temporary name beside the final one: final + "." + microseconds (+ suffix).
QString temporaryName(const QString& finalPath, const QString& suffix = {});

}  // namespace media_cache

}  // namespace lk
