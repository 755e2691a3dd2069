/*
 * Checks the copies of GET answers kept on disk, which stand in when the server cannot be reached.
 * A successful api->get leaves a copy and a code-0 failure reads it back; the tests tell the two
 * apart by the id in the answer, by the number of requests the server saw and by the files
 * themselves. Other tests call put, take and clear directly to reach states a plain request would
 * not. SetUp has to install the clock and empty the shelf before the first request, because
 * failure times outlive a single test.
 */
#include "core/api_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <sys/stat.h>

#include <vector>

#include "base/clock.h"
#include "common/file_mode.h"
#include "core/shelf.h"
#include "core/shelf_support.h"

using namespace lk;
using namespace std::chrono_literals;
using test::Response;
using test::run;
using test::Umask;

namespace {

// Lower-case SHA-256 of the UTF-8 bytes, 64 characters. Expected names are worked out here rather
// than asked of Shelf, so a change in the naming scheme fails a test.
QString hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The mask drops the file type and the set-id bits, so the result compares directly with 0700 or
// 0600. A path that cannot be read gives -1, which equals no mode.
int modeOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return int(info.st_mode & 0777);
}

QString shelfFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/shelf";
}

class ShelfTest : public testing::Test {
 protected:
  // The clock comes first: everything after it may already read the time or touch the shelf.
  void SetUp() override {
    test::startShelfClock(clk);
    test::User& alice = server.store().addUser("alice", "pw", "Alice");
    token = alice.token;
    api = std::make_shared<Api>(server.url(), token);
    // The handler reads version when a request arrives, not when the route is set. A test that
    // raises it can therefore tell a fresh answer from a copy made earlier.
    server.route("GET", "/api/v1/chats", [this](const test::Request&) {
      return Response::json(QJsonArray{QJsonObject{{"id", version}}});
    });
  }
  // The installed clock is a member of this fixture, so it is taken out before the fixture is
  // destroyed.
  void TearDown() override { clock::install(nullptr); }

  int chatsAsked() const { return int(server.requests("GET", "/api/v1/chats").size()); }
  // An answer that is no array, is empty or lacks an id gives 0, a value no test here uses as an
  // id.
  qint64 chatIdOf(const QJsonValue& answer) const {
    return answer.toArray().at(0).toObject().value("id").toInteger();
  }

  // Declared first and so destroyed last, after the server and the Api.
  ManualClock clk;
  test::TestServer server;
  QString token;
  std::shared_ptr<Api> api;
  int version = 1;
};

}  // namespace

// The query counts as part of the path: an empty search and the first page of 60 are kept, while a
// search text or a before cursor is not. "/mechats" shows that starting with a kept path is not
// enough.
TEST(Shelf, KeepsOnlyTheListedPaths) {
  const QList<std::pair<QString, bool>> cases = {
      {"/me", true},
      {"/chats", true},
      {"/folders", true},
      {"/users?q=", true},
      {"/users?q=bob", false},
      {"/chats/12/messages?limit=60", true},
      {"/chats/12/messages?limit=60&before=345", false},
      {"/chats/12", false},
      {"/chats/", false},
      {"/me/privacy", false},
      {"/mechats", false},
  };
  for (const auto& [path, kept] : cases)
    EXPECT_EQ(Shelf::keeps(path), kept) << path.toStdString();
}

TEST_F(ShelfTest, WritesTheCopyUnderItsHashedName) {
  run(api->get("/chats"));
  // The key holds the server address and a hash of the token, not the token itself. The file name
  // then hashes key and path together, so one folder serves several accounts and servers.
  const QString key = server.url() + "|" + hex(token);
  EXPECT_EQ(Shelf::keyOf(*api), key);
  const QString file = shelfFolder() + "/" + hex(key + "|/chats") + ".json";
  EXPECT_EQ(Shelf::fileFor(key, "/chats"), file);
  QFile copy(file);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), R"([{"id":1}])");
  EXPECT_EQ(modeOf(shelfFolder()), 0700);
  EXPECT_EQ(modeOf(file), 0600);

  // Not kept: a search and an older page.
  server.route("GET", "/api/v1/users", [](const test::Request&) { return Response::json(QJsonArray{}); });
  // The search leaves the count at 1; the empty search below adds the second file.
  run(api->get("/users?q=bob"));
  EXPECT_EQ(QDir(shelfFolder()).entryList(QDir::Files).size(), 1);
  run(api->get("/users?q="));
  EXPECT_EQ(QDir(shelfFolder()).entryList(QDir::Files).size(), 2);
}

// The copy is the answer as it came, spacing and key order included, and reads back:
// a small answer, read here, and one large enough to be read where it arrived.
TEST_F(ShelfTest, TheCopyHoldsTheReceivedBytes) {
  // QJsonObject sorts its keys, so writing the parsed value out again would give a, b, id and lose
  // the spaces and the final newline. Comparing bytes catches that.
  const QByteArray small = "[ {\"id\": 4, \"b\": 1, \"a\": \"\xc3\xa9\"} ]\n";
  const QByteArray middle =
      "[ {\"id\": 4, \"b\": \"" + QByteArray(20'000, 'x') + "\", \"a\": \"\xc3\xa9\"} ]\n";
  const std::pair<QString, QByteArray> cases[] = {{"/chats", small}, {"/folders", middle}};
  for (const auto& [path, sent] : cases) {
    SCOPED_TRACE(path.toStdString());
    server.route("GET", "/api/v1" + path,
                 [sent](const test::Request&) { return Response::raw(200, sent, "application/json"); });
    EXPECT_EQ(chatIdOf(run(api->get(path))), 4);
    QFile copy(Shelf::fileFor(Shelf::keyOf(*api), path));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), sent);
  }
  server.goAway();
  for (const auto& [path, sent] : cases) {
    SCOPED_TRACE(path.toStdString());
    const QJsonValue offline = run(api->get(path));
    EXPECT_EQ(chatIdOf(offline), 4);
    EXPECT_EQ(offline.toArray().at(0).toObject().value("a"), QString::fromUtf8("\xc3\xa9"));
  }
}

TEST_F(ShelfTest, AnApiWithoutATokenNeverTouchesTheShelf) {
  auto anonymous = std::make_shared<Api>(server.url());
  run(anonymous->get("/chats"));
  // A missing folder and an empty one both pass; only a file in it would fail.
  EXPECT_FALSE(QDir(shelfFolder()).exists() && !QDir(shelfFolder()).isEmpty());
  server.goAway();
  test::expectApiError(anonymous->get("/chats"), 0, "Server is unreachable");
}

// A code-0 failure answers from the copy; for 20 s after it the server is not asked.
TEST_F(ShelfTest, AnswersFromTheCopyWhileTheServerIsDown) {
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 1);
  // From here id 2 can come only from the server and id 1 only from the copy.
  version = 2;
  server.goAway();
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 1);
  server.comeBack();
  const int asked = chatsAsked();

  clk.advance(5s);
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 1);
  EXPECT_EQ(chatsAsked(), asked);

  // 5 s and 16 s make 21 s since the failure, just past the 20 s window, so this call reaches the
  // server and gets id 2.
  clk.advance(16s);
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 2);
  EXPECT_EQ(chatsAsked(), asked + 1);
  // The success ended the window: the next call asks again.
  clk.advance(1s);
  run(api->get("/chats"));
  EXPECT_EQ(chatsAsked(), asked + 2);
}

TEST_F(ShelfTest, FailureWithoutACopyIsStillRecorded) {
  server.route("GET", "/api/v1/folders", [](const test::Request&) { return Response::json(QJsonArray{}); });
  server.goAway();
  test::expectApiError(api->get("/folders"), 0, "Server is unreachable");
  server.comeBack();
  // A copy that turns up meanwhile answers within the window.
  run(Shelf::put(Shelf::keyOf(*api), "/folders", QJsonArray{QJsonObject{{"id", 9}}}));
  clk.advance(10s);
  EXPECT_EQ(run(api->get("/folders")).toArray().at(0).toObject().value("id"), 9);
  EXPECT_TRUE(server.requests("GET", "/api/v1/folders").isEmpty());
}

TEST_F(ShelfTest, AServerErrorNeitherAnswersFromTheCopyNorOpensAWindow) {
  run(api->get("/chats"));
  // The fault serves one request. The clock does not move afterwards, so if the 500 had opened a
  // window the next call would still get id 1 from the copy.
  server.fault("/api/v1/chats", Response::error(500, "boom"), 1);
  test::expectApiError(api->get("/chats"), 500, "boom");
  const int asked = chatsAsked();
  version = 3;
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 3);
  EXPECT_EQ(chatsAsked(), asked + 1);
}

TEST_F(ShelfTest, TokensHaveSeparateCopies) {
  run(api->get("/chats"));
  test::User& bob = server.store().addUser("bob", "pw", "Bob");
  auto bobApi = std::make_shared<Api>(server.url(), bob.token);
  EXPECT_NE(Shelf::keyOf(*bobApi), Shelf::keyOf(*api));
  server.goAway();
  // Alice's copy of the same path exists, yet bob's request fails because his key leads to another
  // file.
  test::expectApiError(bobApi->get("/chats"), 0, "Server is unreachable");
  EXPECT_EQ(chatIdOf(run(api->get("/chats"))), 1);
}

TEST_F(ShelfTest, BadCopiesReadAsNone) {
  const QString key = Shelf::keyOf(*api);
  // A stored null reads back as no copy, while a bare number such as 42 is a valid one.
  run(Shelf::put(key, "/me", QJsonValue::Null));
  EXPECT_FALSE(run(Shelf::take(key, "/me")));
  run(Shelf::put(key, "/me", 42));
  EXPECT_EQ(run(Shelf::take(key, "/me")), QJsonValue(42));
  // Cut-off JSON, bytes that are not UTF-8, and an empty file. The explicit length 3 keeps the
  // zero byte, which would otherwise end the string.
  for (const QByteArray& junk :
       {QByteArray(R"({"id": 1, "log)"), QByteArray("\xff\x00\x01", 3), QByteArray()}) {
    QFile file(Shelf::fileFor(key, "/me"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(junk);
    file.close();
    EXPECT_FALSE(run(Shelf::take(key, "/me")));
  }
  // A corrupt copy does not stand in for the server.
  server.goAway();
  test::expectApiError(api->get("/me"), 0, "Server is unreachable");
}

TEST_F(ShelfTest, ClearRemovesEveryCopyAndTheFolderComesBack) {
  run(api->get("/chats"));
  ASSERT_TRUE(QDir(shelfFolder()).exists());
  run(Shelf::clear());
  EXPECT_FALSE(QDir(shelfFolder()).exists());
  EXPECT_FALSE(run(Shelf::take(Shelf::keyOf(*api), "/chats")));
  // The folder itself is gone, so put has to create it again. An empty array is a real copy and
  // differs from none.
  run(Shelf::put(Shelf::keyOf(*api), "/chats", QJsonArray{}));
  EXPECT_TRUE(QDir(shelfFolder()).exists());
  EXPECT_EQ(run(Shelf::take(Shelf::keyOf(*api), "/chats")), QJsonValue(QJsonArray{}));
}

TEST_F(ShelfTest, AnAnswerOfARequestBegunBeforeClearIsNotKept) {
  const QString key = Shelf::keyOf(*api);
  // Each clear here changes the generation. A put that carries the number from before it is
  // dropped; one with the current number is written.
  const quint64 before = Shelf::generation();
  run(Shelf::clear());
  EXPECT_NE(Shelf::generation(), before);
  run(Shelf::put(key, "/chats", QJsonArray{}, before));
  EXPECT_FALSE(QDir(shelfFolder()).exists());
  run(Shelf::put(key, "/chats", QJsonArray{}, Shelf::generation()));
  EXPECT_TRUE(QFileInfo::exists(Shelf::fileFor(key, "/chats")));
  run(Shelf::clear());

  // A GET that finishes after sign-out cleared the shelf writes nothing.
  server.fault("/api/v1/chats", Response::stall(), 1);
  QCoro::Task<QJsonValue> pending = api->get("/chats");
  // The request must have reached the server before the shelf is cleared, or it would begin under
  // the new generation and its copy would be kept.
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  run(Shelf::clear());
  EXPECT_EQ(server.releaseStalled(Response::json(QJsonArray{QJsonObject{{"id", 5}}})), 1);
  EXPECT_EQ(chatIdOf(run(std::move(pending))), 5);
  // Gives a late write time to land, so that the missing folder means something. The caller still
  // got its answer, id 5.
  test::processEvents(50ms);
  EXPECT_FALSE(QDir(shelfFolder()).exists());
  EXPECT_FALSE(run(Shelf::take(key, "/chats")));
}

// Copies still queued for the worker when the shelf is cleared never land.
TEST_F(ShelfTest, ClearWinsOverCopiesStillBeingWritten) {
  const QString key = Shelf::keyOf(*api);
  std::vector<QCoro::Task<>> writes;
  // A QCoro task starts when it is called, so all 20 writes are under way before clear. The
  // leading spaces keep the JSON valid and make each copy 200,002 bytes.
  for (int i = 0; i < 20; ++i)
    writes.push_back(Shelf::put(key, "/chats", QByteArray(200'000, ' ') + "[]"));
  run(Shelf::clear());
  // Every write is awaited before the check; one still running could otherwise create the file
  // after it.
  for (QCoro::Task<>& write : writes)
    run(std::move(write));
  EXPECT_FALSE(QFileInfo::exists(Shelf::fileFor(key, "/chats")));
  run(Shelf::put(key, "/chats", QByteArray("[]")));
  EXPECT_EQ(run(Shelf::take(key, "/chats")), QJsonValue(QJsonArray{}));
}

TEST_F(ShelfTest, TheFolderAboveIsOwnerOnlyWhateverTheUmask) {
  // Under this umask a folder made with default rights would be 0755 and a file 0644, so 0700 and
  // 0600 show that the modes are set on purpose.
  const Umask mask(022);
  const QString appData = QFileInfo(shelfFolder()).path();
  // The shelf must be the one to create this folder; the mode of an existing one would prove
  // nothing.
  ASSERT_FALSE(QFileInfo::exists(appData));
  run(api->get("/chats"));
  EXPECT_EQ(modeOf(appData), 0700);
  EXPECT_EQ(modeOf(shelfFolder()), 0700);
  EXPECT_EQ(modeOf(Shelf::fileFor(Shelf::keyOf(*api), "/chats")), 0600);
}
