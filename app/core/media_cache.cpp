/*
 * Fetches stored files from the server and keeps copies of them on disk. A copy's name is built
 * from the server tag and the file id, so a call that needs a local file first looks for that name
 * and goes to the network only when nothing is there. Whole bodies come into memory through
 * _fetch, while videos with an unsealed reference run through _stream piece by piece. New content
 * is written under a temporary name and renamed last. Copies made from opened sealed content carry
 * kOpenedPrefix, which dropOpened uses to find them.
 */
#include "core/media_cache.h"

#include "base/clock.h"
#include "base/pin_io.h"
#include "base/pins.h"
#include "base/platform.h"
#include "base/workers.h"
#include "core/api.h"
#include "core/seal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStandardPaths>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <functional>
#include <cstdio>

namespace lk {

namespace {

constexpr char kFolder[] = "media";
constexpr char kPictures[] = "lk-files";
constexpr char kVideos[] = "lk-video";
constexpr char kPartSuffix[] = ".part";
constexpr char kNoAnswer[] = "Server did not answer";
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr auto kFolderMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr auto kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

struct ReplyDeleter {
  // A reply can be let go from inside one of its own signals, so it is left to the event loop to
  // delete it.
  void operator()(QNetworkReply* reply) const {
    if (reply) reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// A client of its own for one download, with the process-wide certificate check.
HttpClient* downloadClient() {
  return new HttpClient({.check = PinningOverrides::createHttpClient(), .followsPins = true});
}

QNetworkRequest fileRequest(const Api& api, qint64 fileId) {
  QNetworkRequest request(QUrl(api.fileUrl(fileId)));
  const auto headers = api.authHeaders();
  for (auto it = headers.begin(); it != headers.end(); ++it)
    request.setRawHeader(it.key(), it.value());
  return request;
}

ApiException failed(int status = 0) {
  return ApiException(status, MediaCache::kFailed);
}

// Makes the folder (and its parents) and narrows it to the owner.
void ensureFolder(const QString& path) {
  QDir dir;
  if (!dir.exists(path)) {
    dir.mkpath(QFileInfo(path).path());
    dir.mkdir(path, kFolderMode);
  }
  QFile::setPermissions(path, kFolderMode);
  // The results above are not looked at: this test catches a failed mkdir as well as a plain file
  // at the path.
  if (!QFileInfo(path).isDir()) throw failed();
}

// A new owner-only file; refuses to follow or reuse whatever is already there.
void openNew(QFile& file) {
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kFileMode)) throw failed();
}

void writeNew(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  openNew(file);
  const bool ok = file.write(bytes) == bytes.size() && file.flush();
  file.close();
  if (!ok) {
    QFile::remove(path);
    throw failed();
  }
}

// Replaces whatever is at `to`, so the later of two racing downloads wins.
void moveOver(const QString& from, const QString& to) {
  // On POSIX systems std::rename replaces an existing target in one step, where QFile::rename
  // would refuse it. Both names lie in one folder, so no copy between file systems is needed.
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
    QFile::remove(from);
    throw failed();
  }
}

qint64 sizeOf(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() ? info.size() : -1;
}

bool startsSealed(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) && Seal::isSealedFile(file.read(Seal::kHeaderSize));
}

}  // namespace

namespace media_cache {

QString temporaryName(const QString& finalPath, const QString& suffix) {
  // Unique within the run even for two calls in one millisecond.
  static quint64 sequence = 0;
  // Milliseconds times 1000 leave three digits for the counter: a clock of 5000 and a sequence of
  // 1002 give 5000000 + 2 = 5000002. The counter is a plain static, so calls must come from one
  // thread.
  const quint64 micros = quint64(clock::now()) * 1000 + (sequence++ % 1000);
  return finalPath + QLatin1Char('.') + QString::number(micros) + suffix;
}

}  // namespace media_cache

MediaCache::MediaCache(QObject* parent) : QObject(parent) {}

MediaCache::~MediaCache() = default;

QString MediaCache::folder() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') +
         QLatin1String(kFolder);
}

QString MediaCache::serverTag(const QString& address) {
  const QUrl url(address);
  // An address that names no port takes its scheme's, so an https address with and without ":443"
  // gives the same tag. Any scheme but https counts as port 80.
  const int port = url.port(url.scheme() == QLatin1String("https") ? kHttpsPort : kHttpPort);
  QString host = url.host();
  // Only name-safe characters reach a file name.
  for (QChar& c : host) {
    if (!c.isLetterOrNumber() && c != u'.' && c != u'-' && c != u'_') c = u'_';
  }
  return host + QLatin1Char('-') + QString::number(port);
}

QString MediaCache::loadKey(const QString& address, qint64 fileId) {
  const QUrl url(address);
  const int port = url.port(url.scheme() == QLatin1String("https") ? kHttpsPort : kHttpPort);
  return url.host() + QLatin1Char(':') + QString::number(port) + QLatin1Char('/') + QString::number(fileId);
}

// ---------------------------------------------------------------------------
// Bytes

QCoro::Task<MediaCache::Fetched> MediaCache::_fetch(std::shared_ptr<Api> api, FileRef file) {
  if (!api) throw failed();
  HttpClient* client = downloadClient();
  ReplyPtr reply(client->send(fileRequest(*api, file.id), "GET"));
  // Deletes itself once the reply is gone.
  client->close();
  if (!reply) throw failed();
  api::limitStall(reply.get());
  co_await api::finished(reply.get());

  // Comes before the status test: a stalled reply may already have a good status, and its text
  // differs from the general failure.
  if (pin_io::abortReason(reply.get()) == AbortReason::Stalled)
    throw ApiException(0, QLatin1String(kNoAnswer));
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // No HTTP head leaves the attribute unset, which toInt reads as 0. Any status up to 299 passes
  // here, while _stream takes 200 alone.
  if (status == 0 || status >= 300) throw failed(status);
  // A connection that broke after the head leaves a short body.
  if (reply->error() != QNetworkReply::NoError) throw failed();

  Fetched fetched;
  fetched.bytes = reply->readAll();
  // Files of sealed chats carry sealed content under a readable name: the
  // format's header tells, whatever the reference says.
  if (file.sealed || Seal::isSealedFile(fetched.bytes)) {
    // Both answers come from the header and not from the reference: bytes still sealed after
    // openFileAsync are locked, and bytes that had no header are never called opened, even when
    // file.sealed is set.
    const bool wasSealed = Seal::isSealedFile(fetched.bytes);
    fetched.bytes = co_await Seal::openFileAsync(fetched.bytes);
    fetched.locked = Seal::isSealedFile(fetched.bytes);
    fetched.opened = wasSealed && !fetched.locked;
  }
  co_return fetched;
}

QCoro::Task<QByteArray> MediaCache::fileBytes(std::shared_ptr<Api> api, FileRef file) {
  Fetched fetched = co_await _fetch(std::move(api), std::move(file));
  co_return fetched.bytes;
}

// ---------------------------------------------------------------------------
// Pictures

QCoro::Task<QString> MediaCache::cachedFile(std::shared_ptr<Api> api, FileRef file) {
  if (!api) throw failed();
  const QString key = loadKey(api->address(), file.id);
  // A load that succeeded stays in _loads and answers later calls without a look at the disk, so
  // dropOpened has to drop such entries together with their files.
  std::shared_ptr<FileLoad> load = _loads.value(key);
  if (!load) {
    load = std::make_shared<FileLoad>();
    // Inserted before the download starts, so that a call arriving while it runs finds this load
    // and does not start a second one.
    _loads.insert(key, load);
    detached(_runLoad(api, file, key, load));
  }
  // settled is emitted once; without the test of done, a caller that comes after it would wait
  // forever.
  if (!load->done) co_await qCoro(load.get(), &FileLoad::settled);
  if (load->error) std::rethrow_exception(load->error);
  // A copy: QCoro's co_return moves from any non-const lvalue it is given.
  const QString path = load->path;
  co_return path;
}

QCoro::Task<> MediaCache::_runLoad(std::shared_ptr<Api> api, FileRef file, QString key,
                                   std::shared_ptr<FileLoad> load) {
  // The cache may be destroyed while the download is awaited; self is then null and _loads is left
  // alone.
  const QPointer<MediaCache> self(this);
  try {
    load->path = co_await _loadPicture(std::move(api), std::move(file));
  } catch (...) {
    load->error = std::current_exception();
  }
  // Forgotten at once, so that a later call tries again.
  if (self && load->error && _loads.value(key) == load) _loads.remove(key);
  // Set after path and error and before the signal: waiters read both as soon as they resume, and
  // new callers go by done alone.
  load->done = true;
  Q_EMIT load->settled();
}

QCoro::Task<QString> MediaCache::_loadPicture(std::shared_ptr<Api> api, FileRef file) {
  const QString dir = folder() + QLatin1Char('/') + QLatin1String(kPictures);
  const QString name = serverTag(api->address()) + QLatin1Char('-') + QString::number(file.id);
  const QString plain = dir + QLatin1Char('/') + name;
  const QString opened = dir + QLatin1Char('/') + kOpenedPrefix + name;
  // Only the bytes tell whether the content was sealed, so a copy from an earlier call may lie
  // under either name.
  for (const QString& path : {plain, opened}) {
    if (sizeOf(path) > 0) co_return path;
  }
  ensureFolder(folder());
  ensureFolder(dir);
  const Fetched fetched = co_await _fetch(api, file);
  // Thrown before anything is written: once a key is there, a later call downloads the file again.
  if (fetched.locked) throw ApiException(0, Seal::kNoKey);
  const QString target = fetched.opened ? opened : plain;
  // Named after target, so a temporary of opened content begins with kOpenedPrefix too and
  // dropOpened's filter finds it.
  const QString temporary = media_cache::temporaryName(target);
  writeNew(temporary, fetched.bytes);
  moveOver(temporary, target);
  co_return target;
}

// ---------------------------------------------------------------------------
// Players

QCoro::Task<QUrl> MediaCache::playable(std::shared_ptr<Api> api, FileRef file, bool sealedChat) {
  if (!api) throw failed();
  if (!file.sealed && !sealedChat) co_return QUrl(api->fileUrl(file.id));
  // With host media.example over https, file 17 and the extension m4a this ends in
  // "lk-sealed-media.example-443-17.m4a". The prefix is used for all copies made here, also when a
  // sealed chat's file turns out to be plain.
  const QString path = folder() + QLatin1Char('/') + kOpenedPrefix + serverTag(api->address()) +
                       QLatin1Char('-') + QString::number(file.id) + QLatin1Char('.') +
                       models::mediaExt(file);
  if (!QFileInfo::exists(path)) {
    ensureFolder(folder());
    const Fetched fetched = co_await _fetch(api, file);
    if (fetched.locked) throw ApiException(0, Seal::kNoKey);
    const QString temporary = media_cache::temporaryName(path);
    writeNew(temporary, fetched.bytes);
    moveOver(temporary, path);
  }
  co_return QUrl::fromLocalFile(path);
}

// ---------------------------------------------------------------------------
// Videos

QCoro::Task<QString> MediaCache::videoFile(std::shared_ptr<Api> api, FileRef file, Progress progress) {
  if (!api) throw failed();
  const QString dir = folder() + QLatin1Char('/') + QLatin1String(kVideos);
  const QString name = serverTag(api->address()) + QLatin1Char('-') + QString::number(file.id) +
                       QLatin1Char('.') + models::mediaExt(file);
  const QString plain = dir + QLatin1Char('/') + name;
  const QString opened = dir + QLatin1Char('/') + kOpenedPrefix + name;
  for (const QString& path : {plain, opened}) {
    if (sizeOf(path) >= 1) co_return path;
  }
  ensureFolder(folder());
  ensureFolder(dir);
  const QString part = media_cache::temporaryName(plain, QLatin1String(kPartSuffix));

  std::exception_ptr error;
  QString target;
  try {
    const bool wasOpened = co_await _downloadVideo(api, file, part, std::move(progress));
    target = wasOpened ? opened : plain;
    moveOver(part, target);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Covers a failure at any stage of the download; for a part that a helper has already deleted,
    // remove just returns false.
    QFile::remove(part);
    std::rethrow_exception(error);
  }
  co_return target;
}

// Fills the ".part" file; true when it holds opened sealed content.
QCoro::Task<bool> MediaCache::_downloadVideo(std::shared_ptr<Api> api, FileRef file, QString part,
                                             Progress progress) {
  if (file.sealed) {
    const Fetched fetched = co_await _fetch(api, file);
    if (fetched.locked) throw ApiException(0, Seal::kNoKey);
    writeNew(part, fetched.bytes);
    if (progress) progress(1.0);
    co_return fetched.opened;
  }

  co_await _stream(api, file, part, progress);
  if (!startsSealed(part)) co_return false;

  // A sealed chat's video: sealed content under a readable name, opened whole.
  // A video is large: its file is read and written off the UI thread.
  std::function<QByteArray()> reading = [part] {
    QFile in(part);
    if (!in.open(QIODevice::ReadOnly)) throw failed();
    return in.readAll();
  };
  QByteArray sealed = co_await offThread(std::move(reading));
  QByteArray bytes = co_await Seal::openFileAsync(std::move(sealed));
  if (Seal::isSealedFile(bytes)) throw ApiException(0, Seal::kNoKey);
  std::function<QByteArray()> writing = [part, bytes] {
    // writeNew refuses an existing file, so the sealed part has to go first.
    QFile::remove(part);
    writeNew(part, bytes);
    return QByteArray();
  };
  co_await offThread(std::move(writing));
  co_return true;
}

// Streams the body into `part` piece by piece; answers the bytes received.
QCoro::Task<qint64> MediaCache::_stream(std::shared_ptr<Api> api, FileRef file, QString part,
                                        Progress progress) {
  QFile out(part);
  openNew(out);

  HttpClient* client = downloadClient();
  ReplyPtr reply(client->send(fileRequest(*api, file.id), "GET"));
  client->close();
  if (!reply) throw failed();
  QNetworkReply* raw = reply.get();

  // Everything below dies with this frame, before the reply does.
  QObject scope;
  auto* limit = new Timer(&scope);
  // One timer serves two limits: kHeadLimit until the head arrives, then kPieceLimit, started anew
  // by each piece. A download with a piece every 20 seconds may thus run for any length of time,
  // but 30 silent seconds end it.
  limit->setSingleShot(true);
  bool timedOut = false;
  bool writeFailed = false;
  int status = 0;
  qint64 expected = 0;
  qint64 received = 0;

  QObject::connect(limit, &Timer::timeout, &scope, [&] {
    timedOut = true;
    pin_io::abortWith(raw, AbortReason::HeadTimeout);
  });
  QObject::connect(raw, &QNetworkReply::metaDataChanged, &scope, [&] {
    status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
    expected = length.isValid() ? length.toLongLong() : file.size;
    limit->start(kPieceLimit);
  });
  auto take = [&] {
    if (!raw->isOpen()) return;
    const QByteArray piece = raw->readAll();
    if (status != 200 || piece.isEmpty() || writeFailed) return;
    if (out.write(piece) != piece.size()) {
      writeFailed = true;
      // Ends the wait on the reply; writeFailed is set first, as abort can emit signals at once.
      raw->abort();
      return;
    }
    received += piece.size();
    // A body longer than announced is held at 1: 1200 bytes of an expected 1000 would give 1.2.
    if (expected >= 1 && progress) progress(std::clamp(double(received) / double(expected), 0.0, 1.0));
  };
  QObject::connect(raw, &QNetworkReply::readyRead, &scope, [&] {
    take();
    limit->start(kPieceLimit);
  });
  limit->start(kHeadLimit);

  co_await api::finished(raw);
  limit->stop();
  take();
  const bool flushed = out.flush();
  out.close();

  // The order counts: an abort on timeout or on a failed write also leaves an error in the reply,
  // so its own cause is tested first.
  if (timedOut) throw ApiException(0, QLatin1String(kNoAnswer));
  if (writeFailed || !flushed) throw failed();
  if (status != 200) throw failed(status);
  // Catches a cut body, such as 600 of 1000 bytes; an expected size of 0 means it is unknown.
  if (expected > 0 && received < expected) throw failed();
  if (raw->error() != QNetworkReply::NoError) throw failed();
  co_return received;
}

// ---------------------------------------------------------------------------
// Sign-out

void MediaCache::dropOpened() {
  const QString base = folder();
  // Voice copies may hold opened sealed content too.
  const QStringList filter{kOpenedPrefix + QLatin1Char('*'), QStringLiteral("lk-voice-*")};
  for (const QString& path : {base, base + QLatin1Char('/') + QLatin1String(kPictures),
                              base + QLatin1Char('/') + QLatin1String(kVideos)}) {
    QDir dir(path);
    for (const QString& name : dir.entryList(filter, QDir::Files | QDir::Hidden | QDir::System))
      dir.remove(name);
  }
  for (auto it = _loads.begin(); it != _loads.end();) {
    // A pending load has no path yet and stays, since callers may be waiting on it.
    if ((*it)->done && QFileInfo((*it)->path).fileName().startsWith(kOpenedPrefix)) {
      it = _loads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace lk
