#include "core/api_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <functional>

#include "base/clock.h"
#include "core/media_cache.h"
#include "core/seal.h"
#include "core/started.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Response;
using test::run;
using test::start;
using test::Started;

namespace {

constexpr auto kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kOwnerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

template <typename T>
void expectFailure(const Started<T>& s, int code, const QString& error) {
  ASSERT_TRUE(s.done);
  ASSERT_TRUE(s.error);
  try {
    std::rethrow_exception(s.error);
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(e.error(), error) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << e.what();
  }
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pattern(qsizetype n) {
  QByteArray out(n, '\0');
  for (qsizetype i = 0; i < n; ++i)
    out[i] = char('a' + i % 26);
  return out;
}

class MediaCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    clock::install(&clock);
    server.installFileRoutes();
    test::User& alice = server.store().addUser("alice", "pw", "Alice");
    token = alice.token;
    api = std::make_shared<Api>(server.url(), token);
  }
  void TearDown() override { clock::install(nullptr); }

  FileRef stored(const QByteArray& bytes, const QString& name = "a.bin",
                 const QString& mime = "application/octet-stream") {
    const test::File& f = server.store().addFile(bytes, name, mime);
    return FileRef::fromJson(f.toJson());
  }
  int gets(qint64 fileId) const {
    return server.requests("GET", "/api/v1/files/" + QString::number(fileId)).size();
  }
  QString tag() const { return "127.0.0.1-" + QString::number(server.port()); }
  QString pictures() const { return MediaCache::folder() + "/lk-files"; }
  QString videos() const { return MediaCache::folder() + "/lk-video"; }
  QStringList leftIn(const QString& dir) const { return QDir(dir).entryList(QDir::Files | QDir::Hidden); }

  // Seals bytes with a key of its own, registered under `id`.
  QByteArray sealed(const QString& id, const QByteArray& key, const QByteArray& bytes) {
    Seal::keys().set(id, key);
    return run(Seal::closeFileAsync(id, bytes));
  }

  ManualClock clock;
  test::TestServer server;
  QString token;
  std::shared_ptr<Api> api;
  MediaCache cache;
};

}  // namespace

TEST_F(MediaCacheTest, FileBytesCarriesTheTokenAndFailsWithTheStatus) {
  const FileRef file = stored("hello");
  EXPECT_EQ(run(cache.fileBytes(api, file)), "hello");
  EXPECT_EQ(server.requests("GET", "/api/v1/files/{id}").last().header("Authorization"),
            "Bearer " + token.toUtf8());

  FileRef missing;
  missing.id = 999;
  test::expectApiError(cache.fileBytes(api, missing), 404, "download failed");
  server.fault("/api/v1/files/{id}", Response::error(500, "boom"), 1);
  test::expectApiError(cache.fileBytes(api, file), 500, "download failed");
  // A body cut short is not taken for the file.
  server.fault("/api/v1/files/{id}", Response::raw(200, pattern(1000)).cutAfter(600), 1);
  test::expectApiError(cache.fileBytes(api, file), 0, "download failed");
}

// Sealed content opens whatever the reference says: sealed chats keep readable names.
TEST_F(MediaCacheTest, FileBytesOpensSealedContent) {
  // The registry is process-wide: no other test registers this key.
  const QByteArray key(32, 'o');
  const QByteArray plain = pattern(70'000);
  FileRef file = stored(sealed("mc-open", key, plain), "clip.mp4", "video/mp4");
  ASSERT_FALSE(file.sealed);
  EXPECT_EQ(run(cache.fileBytes(api, file)), plain);

  // No key opens it: the bytes come back unchanged.
  Seal::keys().set("mc-open", QByteArray(32, 'x'));
  const QByteArray still = run(cache.fileBytes(api, file));
  EXPECT_TRUE(Seal::isSealedFile(still));
}

TEST_F(MediaCacheTest, CachedFileDownloadsOncePerServerAndFile) {
  const FileRef file = stored("picture bytes", "p.png", "image/png");
  const QString path = run(cache.cachedFile(api, file));
  EXPECT_EQ(path, pictures() + "/" + tag() + "-" + QString::number(file.id));
  EXPECT_EQ(readAll(path), "picture bytes");
  EXPECT_EQ(QFile::permissions(path) & 0x7077, kOwnerFile);
  EXPECT_EQ(QFile::permissions(pictures()) & 0x7077, kOwnerFolder);
  EXPECT_EQ(QFile::permissions(MediaCache::folder()) & 0x7077, kOwnerFolder);
  EXPECT_EQ(leftIn(pictures()), QStringList{QFileInfo(path).fileName()});

  // The finished download is kept for the run; another run reuses the disk copy.
  EXPECT_EQ(run(cache.cachedFile(api, file)), path);
  MediaCache later;
  EXPECT_EQ(run(later.cachedFile(api, file)), path);
  EXPECT_EQ(gets(file.id), 1);

  // A zero-length leftover is fetched again.
  MediaCache fresh;
  QFile::resize(path, 0);
  EXPECT_EQ(run(fresh.cachedFile(api, file)), path);
  EXPECT_EQ(readAll(path), "picture bytes");
  EXPECT_EQ(gets(file.id), 2);
}

TEST_F(MediaCacheTest, ConcurrentCallsShareOneDownload) {
  const FileRef file = stored("shared", "p.png", "image/png");
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  auto first = start(cache.cachedFile(api, file));
  auto second = start(cache.cachedFile(api, file));
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_TRUE(cache.loading(MediaCache::loadKey(api->address(), file.id)));
  server.releaseStalled(Response::raw(200, "shared", "image/png"));
  ASSERT_TRUE(test::waitUntil([&] { return first->done && second->done; }));
  ASSERT_TRUE(first->value && second->value);
  EXPECT_EQ(*first->value, *second->value);
  EXPECT_EQ(gets(file.id), 1);
}

TEST_F(MediaCacheTest, FailedPictureIsForgottenSoTheNextCallAsksAgain) {
  const FileRef file = stored("later", "p.png", "image/png");
  server.fault("/api/v1/files/{id}", Response::error(404, "not found"), 1);
  test::expectApiError(cache.cachedFile(api, file), 404, "download failed");
  EXPECT_FALSE(cache.loading(MediaCache::loadKey(api->address(), file.id)));
  EXPECT_TRUE(leftIn(pictures()).isEmpty());
  EXPECT_EQ(readAll(run(cache.cachedFile(api, file))), "later");
  EXPECT_EQ(gets(file.id), 2);
}

// A download during which no byte moves for 30 s fails as not answered, before
// the head or in the middle of the body; the shared one is forgotten, so the next
// call asks again.
TEST_F(MediaCacheTest, StalledDownloadsFailAndTheNextCallAsksAgain) {
  struct Case {
    const char* name;
    Response answer;
  };
  const QList<Case> cases = {
      {"no head", Response::stall()},
      {"mid-body", Response::raw(200, pattern(1000), "image/png").stallAfter(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRef file = stored(pattern(1000), "p.png", "image/png");
    const QString key = MediaCache::loadKey(api->address(), file.id);
    auto expectStalled = [&](const auto& call) {
      server.fault("/api/v1/files/{id}", c.answer, 1);
      const int before = gets(file.id);
      auto task = call();
      ASSERT_TRUE(test::waitUntil([&] { return gets(file.id) == before + 1; }));
      test::processEvents(50ms);
      clock.advance(api::kStallLimit - 1ms);
      test::processEvents(20ms);
      EXPECT_FALSE(task->done);
      clock.advance(1ms);
      ASSERT_TRUE(test::waitUntil([&] { return task->done; }));
      expectFailure(*task, 0, "Server did not answer");
    };
    expectStalled([&] { return start(cache.fileBytes(api, file)); });
    expectStalled([&] { return start(cache.cachedFile(api, file)); });
    EXPECT_FALSE(cache.loading(key));
    EXPECT_TRUE(leftIn(pictures()).isEmpty());
    const QString path = run(cache.cachedFile(api, file));
    EXPECT_EQ(readAll(path), pattern(1000));
    EXPECT_EQ(gets(file.id), 3);
    QFile::remove(path);
  }
}

// Two servers on one host never show each other's files.
TEST_F(MediaCacheTest, NamesAndKeysHoldThePort) {
  test::TestServer other;
  other.installFileRoutes();
  const QString otherToken = other.store().addUser("bob").token;
  auto otherApi = std::make_shared<Api>(other.url(), otherToken);
  const FileRef here = stored("from here", "p.png", "image/png");
  const test::File& there = other.store().addFile("from there", "p.png", "image/png");
  ASSERT_EQ(here.id, there.id);

  EXPECT_NE(MediaCache::loadKey(api->address(), 1), MediaCache::loadKey(otherApi->address(), 1));
  EXPECT_EQ(readAll(run(cache.cachedFile(api, here))), "from here");
  EXPECT_EQ(readAll(run(cache.cachedFile(otherApi, FileRef::fromJson(there.toJson())))), "from there");
  EXPECT_EQ(MediaCache::serverTag("https://chat.example.org"), "chat.example.org-443");
  EXPECT_EQ(MediaCache::serverTag("http://chat.example.org:8470"), "chat.example.org-8470");
}

// Content no key opens yet is not stored under its final name; once the key
// arrives it displays, and sign-out wipes the opened copy.
TEST_F(MediaCacheTest, LockedPictureWaitsForItsKey) {
  const QByteArray key(32, 'p');
  const QByteArray plain = "opened picture";
  const FileRef file = stored(sealed("mc-late", key, plain), "p.png", "image/png");
  Seal::keys().set("mc-late", QByteArray(32, 'q'));
  test::expectApiError(cache.cachedFile(api, file), 0, Seal::kNoKey);
  EXPECT_TRUE(leftIn(pictures()).isEmpty());

  Seal::keys().set("mc-late", key);
  const QString path = run(cache.cachedFile(api, file));
  EXPECT_EQ(readAll(path), plain);
  EXPECT_TRUE(QFileInfo(path).fileName().startsWith(MediaCache::kOpenedPrefix));

  cache.dropOpened();
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(cache.loading(MediaCache::loadKey(api->address(), file.id)));
}

// Someone who can write in the cache folders plants files and links under every
// name a download could land on first: the cache creates its files new, so it
// neither writes through a plant nor takes one as its own, and fails instead.
TEST_F(MediaCacheTest, APlantedFileIsNeverWrittenThroughNorReused) {
  struct Case {
    const char* name;
    QString dir;
    QString fileName;
    QString mime;
    QString ext;     // of the cached file
    QString suffix;  // of the file the download is written to first
    std::function<QCoro::Task<QString>(const FileRef&)> load;
  };
  const QList<Case> cases = {
      {"picture", pictures(), "p.png", "image/png", "", "",
       [&](const FileRef& f) { return cache.cachedFile(api, f); }},
      {"video", videos(), "m.mp4", "video/mp4", ".mp4", ".part",
       [&](const FileRef& f) { return cache.videoFile(api, f); }},
  };
  const QString outside = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  ASSERT_TRUE(QDir().mkpath(outside));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRef file = stored("fresh bytes", c.fileName, c.mime);
    const QString target = c.dir + "/" + tag() + "-" + QString::number(file.id) + c.ext;
    const QString victim = outside + "/victim-" + c.name;
    {
      QFile v(victim);
      ASSERT_TRUE(v.open(QIODevice::WriteOnly));
      v.write("victim");
    }
    ASSERT_TRUE(QDir().mkpath(c.dir));
    // The names are the target, the clock in microseconds and a counter below 1000.
    QStringList plants;
    for (int k = 0; k < 1000; ++k) {
      const QString name = target + "." + QString::number(quint64(clock.now()) * 1000 + k) + c.suffix;
      if (k % 2) {
        ASSERT_TRUE(QFile::link(victim, name));
      } else {
        QFile planted(name);
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("planted");
      }
      plants << name;
    }

    test::expectApiError(c.load(file), 0, MediaCache::kFailed);
    EXPECT_EQ(readAll(victim), "victim") << "written through a planted link";
    EXPECT_FALSE(QFileInfo::exists(target)) << "a planted file was taken as the download";
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    for (const QString& name : plants) {
      const QFileInfo info(name);
      if (info.exists() && !info.isSymLink()) {
        ASSERT_EQ(readAll(name), "planted") << name.toStdString();
      }
    }

    // Without the plants the same call stores the download.
    for (const QString& name : plants)
      QFile::remove(name);
    const QString path = run(c.load(file));
    EXPECT_EQ(path, target);
    EXPECT_EQ(readAll(path), "fresh bytes");
    EXPECT_FALSE(QFileInfo(path).isSymLink());
  }
}

TEST_F(MediaCacheTest, PlayableStreamsPlainFilesAndOpensSealedOnes) {
  const FileRef plainFile = stored("plain", "v.mp4", "video/mp4");
  EXPECT_EQ(run(cache.playable(api, plainFile)), QUrl(api->fileUrl(plainFile.id)));
  EXPECT_EQ(gets(plainFile.id), 0);

  const QByteArray key(32, 's');
  const QByteArray content = pattern(5000);
  Seal::keys().set("mc-play", key);
  const QString sealedName = Seal::closeName("mc-play", "voice.ogg");
  const test::File& f =
      server.store().addFile(sealed("mc-play", key, content), sealedName, "application/octet-stream");
  const FileRef sealedFile = FileRef::fromJson(f.toJson());
  ASSERT_TRUE(sealedFile.sealed);

  const QUrl url = run(cache.playable(api, sealedFile));
  ASSERT_TRUE(url.isLocalFile());
  const QString path = url.toLocalFile();
  EXPECT_EQ(QFileInfo(path).fileName(), "lk-sealed-" + tag() + "-" + QString::number(f.id) + ".ogg");
  EXPECT_EQ(readAll(path), content);
  EXPECT_EQ(QFile::permissions(path) & 0x7077, kOwnerFile);

  // An existing copy is used whatever its length.
  QFile::resize(path, 0);
  EXPECT_EQ(run(cache.playable(api, sealedFile)), url);
  EXPECT_EQ(gets(f.id), 1);

  // A sealed chat's file has a readable name; the caller says where it is from.
  const FileRef chatFile = stored(sealed("mc-play", key, "song"), "s.mp3", "audio/mpeg");
  EXPECT_EQ(readAll(run(cache.playable(api, chatFile, true)).toLocalFile()), "song");

  cache.dropOpened();
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(MediaCacheTest, VideoStreamsToDiskWithProgress) {
  const QByteArray body = pattern(300'000);
  const FileRef file = stored(body, "movie.webm", "video/webm");
  QList<double> progress;
  const QString path = run(cache.videoFile(api, file, [&](double p) { progress.append(p); }));
  EXPECT_EQ(path, videos() + "/" + tag() + "-" + QString::number(file.id) + ".webm");
  EXPECT_EQ(readAll(path), body);
  EXPECT_EQ(QFile::permissions(path) & 0x7077, kOwnerFile);
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(leftIn(videos()), QStringList{QFileInfo(path).fileName()});

  EXPECT_EQ(run(cache.videoFile(api, file)), path);
  EXPECT_EQ(gets(file.id), 1);
  QFile::resize(path, 0);
  EXPECT_EQ(readAll(run(cache.videoFile(api, file))), body);
  EXPECT_EQ(gets(file.id), 2);
}

TEST_F(MediaCacheTest, VideoProgressFallsBackToTheReferenceSize) {
  const QByteArray body = pattern(100'000);
  struct Case {
    const char* name;
    qint64 size;
    bool reports;
  };
  for (const Case& c : {Case{"size known", 100'000, true}, Case{"no size", 0, false}}) {
    SCOPED_TRACE(c.name);
    FileRef file = stored(body, "m.mp4", "video/mp4");
    file.size = c.size;
    // Twice: a pooled connection the server is closing can take the first
    // answer, and Qt then asks again on a new one.
    server.fault("/api/v1/files/{id}", Response::raw(200, body, "video/mp4").withoutLength(), 2);
    QList<double> progress;
    const QString path = run(cache.videoFile(api, file, [&](double p) { progress.append(p); }));
    server.clearFaults();
    EXPECT_EQ(readAll(path), body);
    EXPECT_EQ(!progress.isEmpty(), c.reports);
    if (c.reports) {
      EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    }
  }
}

TEST_F(MediaCacheTest, ShortVideoFailsAndLeavesNothing) {
  // Each answer twice, and cleared after its step: a pooled connection the
  // server is closing can take the first, and Qt then asks again on a new one.
  const FileRef file = stored(pattern(1000), "m.mp4", "video/mp4");
  server.fault("/api/v1/files/{id}", Response::raw(200, pattern(1000), "video/mp4").cutAfter(600), 2);
  QList<double> progress;
  test::expectApiError(cache.videoFile(api, file, [&](double p) { progress.append(p); }), 0,
                       "download failed");
  server.clearFaults();
  EXPECT_TRUE(leftIn(videos()).isEmpty());
  for (double p : progress)
    EXPECT_TRUE(p >= 0 && p <= 1) << p;
  EXPECT_TRUE(progress.isEmpty() || progress.last() < 1.0);

  // More bytes than announced by the reference: progress is held at 1.
  FileRef small = stored(pattern(5000), "n.mp4", "video/mp4");
  small.size = 1000;
  server.fault("/api/v1/files/{id}", Response::raw(200, pattern(5000), "video/mp4").withoutLength(), 2);
  progress.clear();
  run(cache.videoFile(api, small, [&](double p) { progress.append(p); }));
  server.clearFaults();
  for (double p : progress)
    EXPECT_TRUE(p >= 0 && p <= 1) << p;

  server.fault("/api/v1/files/{id}", Response::error(403, "forbidden"), 2);
  test::expectApiError(cache.videoFile(api, stored("x", "x.mp4")), 403, "download failed");
  server.clearFaults();
  EXPECT_EQ(leftIn(videos()).size(), 1);  // only the finished one
}

TEST_F(MediaCacheTest, StalledVideoTimesOutAndLeavesNothing) {
  const FileRef file = stored(pattern(1000), "m.mp4", "video/mp4");

  // No answer head within 30 s.
  server.fault("/api/v1/files/{id}", Response::stall(), 1);
  auto head = start(cache.videoFile(api, file));
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  clock.advance(30s - 1ms);  // the head limit
  test::processEvents(20ms);
  EXPECT_FALSE(head->done);
  clock.advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return head->done; }));
  expectFailure(*head, 0, "Server did not answer");
  EXPECT_TRUE(leftIn(videos()).isEmpty());

  // A head and some bytes, then 30 s without the next piece.
  server.fault("/api/v1/files/{id}", Response::raw(200, pattern(1000), "video/mp4").stallAfter(400), 1);
  QList<double> progress;
  auto piece = start(cache.videoFile(api, file, [&](double p) { progress.append(p); }));
  ASSERT_TRUE(test::waitUntil([&] { return !progress.isEmpty(); }));
  EXPECT_FALSE(leftIn(videos()).isEmpty());  // the ".part" file while it streams
  clock.advance(30s - 1ms);                  // the limit between pieces
  test::processEvents(20ms);
  EXPECT_FALSE(piece->done);
  clock.advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return piece->done; }));
  expectFailure(*piece, 0, "Server did not answer");
  EXPECT_TRUE(leftIn(videos()).isEmpty());
}

TEST_F(MediaCacheTest, SealedVideoIsOpenedWhole) {
  const QByteArray key(32, 'v');
  const QByteArray content = pattern(200'000);
  Seal::keys().set("mc-video", key);
  const test::File& f =
      server.store().addFile(sealed("mc-video", key, content), Seal::closeName("mc-video", "clip.mov"));
  const FileRef file = FileRef::fromJson(f.toJson());
  QList<double> progress;
  const QString path = run(cache.videoFile(api, file, [&](double p) { progress.append(p); }));
  EXPECT_EQ(readAll(path), content);
  EXPECT_EQ(progress, QList<double>{1.0});
  EXPECT_TRUE(path.endsWith(".mov"));

  // A sealed chat's video under a readable name is opened after streaming.
  const FileRef chatVideo = stored(sealed("mc-video", key, "moving"), "c.mp4", "video/mp4");
  const QString opened = run(cache.videoFile(api, chatVideo));
  EXPECT_EQ(readAll(opened), "moving");
  EXPECT_EQ(run(cache.videoFile(api, chatVideo)), opened);
  EXPECT_EQ(gets(chatVideo.id), 1);

  // One that no key opens yet is not kept.
  Seal::keys().set("mc-video", QByteArray(32, 'w'));
  const FileRef locked = stored(sealed("mc-video", QByteArray(32, 'z'), "x"), "l.mp4", "video/mp4");
  Seal::keys().set("mc-video", QByteArray(32, 'w'));
  test::expectApiError(cache.videoFile(api, locked), 0, Seal::kNoKey);
  EXPECT_EQ(leftIn(videos()).size(), 2);

  cache.dropOpened();
  EXPECT_TRUE(leftIn(videos()).isEmpty());
}
