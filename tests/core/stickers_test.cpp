// AppState's stickers, sticker sets and GIFs against the test server, and its
// file downloads through the media cache.

#include "core/state_support.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include "core/api_support.h"
#include "core/media_cache.h"
#include "core/seal.h"
#include "core/started.h"
#include "core/state_stickers.h"
#include "server/send_routes.h"
#include "server/sticker_routes.h"

using namespace lk;
using namespace lk::test;

namespace {

// Resource paths without the leading ":/", which asset() adds for reading. The same string is
// handed to sendPackSticker and, through uploadedKey, becomes part of the pref key.
const QString kSun = QStringLiteral("assets/stickers/basic/sun.png");
const QString kHeart = QStringLiteral("assets/stickers/basic/heart.png");
// The text NewerEndpointsTellAnOldServer expects in place of the server's own words when an answer
// shows that the endpoint itself does not exist.
const QString kUpdate = QStringLiteral("This server needs an update for that.");

// Signs alice in against a test server that has send, sticker and file routes and one private chat
// with bob. Tests compare three views: the requests the server recorded, the data behind its
// routes, and the lists and prefs held by AppState.
class StickersTest : public StateFixture {
 protected:
  // The order matters: routes, chat and stored account have to exist before load() runs, since
  // that is when the client signs in and fetches its chats. A failed assertion in here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    StateFixture::SetUp();
    sent = installSendRoutes(server);
    stickerData = installStickerRoutes(server);
    server.installFileRoutes();
    chatId = server.store().addChat("private", {alice->id, bob->id}).id;
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    run(s.load());
    // The sent sound has no device to play on here.
    run(s.setPref("notify.sound", false));
    ASSERT_TRUE(waitUntil([&] { return s.chatsLoaded; }));
  }

  AppState& s() { return *state; }
  // The pref under which an uploaded built-in sticker's file id is remembered. It depends on
  // server, user and asset, because a file id means nothing on another server.
  QString uploadedKey(const QString& asset) const {
    return state_stickers::uploadedKey(server.url(), alice->id, asset);
  }
  // Counts recorded requests since the test began, refused and unanswered ones included. The
  // pattern is the route's form with {id}, not a concrete path.
  int count(const QByteArray& method, const QString& pattern) const {
    return int(server.requests(method, pattern).size());
  }
  // With no matching request this is an empty object, whose values are Undefined rather than Null.
  // An isNull() check on a field therefore also proves that the client sent the field as an
  // explicit null.
  QJsonObject lastBody(const QByteArray& method, const QString& pattern) const {
    const auto found = server.requests(method, pattern);
    return found.isEmpty() ? QJsonObject() : found.last().object();
  }
  // Reads the client's own message list, not the server's store, so a message shown twice appears
  // here as a repeated id.
  QList<qint64> messageIds() const {
    QList<qint64> ids;
    for (const lk::Message& m : state->messages.value(chatId))
      ids << m.id;
    return ids;
  }

  // Shared with the installed routes: uploads land in its files map by id, and a test may put
  // entries there itself to make an id valid for sending.
  std::shared_ptr<SendData> sent;
  std::shared_ptr<StickerData> stickerData;
  int chatId = 0;
};

// Gives empty bytes when the resource cannot be opened, so a caller must rule that out before
// comparing, or two empty values would count as a match.
QByteArray asset(const QString& path) {
  QFile f(":/" + path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST_F(StickersTest, PackStickerIsUploadedOncePerServerAndUser) {
  ASSERT_FALSE(asset(kSun).isEmpty()) << "the built-in sticker ships as a resource";
  run(s().sendPackSticker(chatId, kSun, std::nullopt));
  ASSERT_EQ(sent->files.size(), 1u);
  const UploadedFile& file = sent->files.begin()->second;
  EXPECT_EQ(file.name, "sun.png");
  EXPECT_EQ(file.bytes, asset(kSun));
  // The default 0 stands for "nothing remembered", so this holds only if the id given by the
  // upload was stored.
  EXPECT_EQ(s().pref<qint64>(uploadedKey(kSun), 0), file.id);

  const QJsonObject body = lastBody("POST", "/api/v1/chats/{id}/messages");
  EXPECT_EQ(body.value("kind"), "sticker");
  EXPECT_EQ(body.value("file_id"), file.id);
  EXPECT_EQ(body.value("text"), "");
  EXPECT_TRUE(body.value("fwd_from").isNull());
  ASSERT_EQ(messageIds().size(), 1);
  EXPECT_EQ(s().messages.value(chatId).first().kind, "sticker");
  // The saved chat the bootstrap makes may come in ahead of this one.
  const lk::Chat* chat = s().chatById(chatId);
  ASSERT_TRUE(chat && chat->lastMessage);
  EXPECT_EQ(chat->lastMessage->id, messageIds().first());

  run(s().sendPackSticker(chatId, kSun, 7));
  EXPECT_EQ(count("POST", "/api/v1/files"), 1) << "the second send reuses the file";
  EXPECT_EQ(lastBody("POST", "/api/v1/chats/{id}/messages").value("reply_to"), 7);
  EXPECT_EQ(messageIds().size(), 2);

  // Another built-in sticker is a file of its own.
  run(s().sendPackSticker(chatId, kHeart, std::nullopt));
  // The count runs over the whole test: one upload for the sun, none for its second send, one for
  // the heart.
  EXPECT_EQ(count("POST", "/api/v1/files"), 2);
  EXPECT_NE(s().pref<qint64>(uploadedKey(kHeart), 0), file.id);
}

TEST_F(StickersTest, RejectedRememberedFileIsUploadedAgain) {
  // Plants a remembered id the server has no file for. The send skips the upload, is refused with
  // 404, uploads the asset, stores the new id and posts again: two posts and one upload, but one
  // message.
  run(s().setPref(uploadedKey(kSun), QVariant::fromValue(qint64(4242))));
  run(s().sendPackSticker(chatId, kSun, std::nullopt));
  // The first post was refused for its file (404 "file not found").
  EXPECT_EQ(count("POST", "/api/v1/chats/{id}/messages"), 2);
  EXPECT_EQ(count("POST", "/api/v1/files"), 1);
  // The map holds just the one upload, so its first entry is the file made by the retry.
  const qint64 fresh = sent->files.begin()->first;
  EXPECT_EQ(s().pref<qint64>(uploadedKey(kSun), 0), fresh);
  EXPECT_EQ(lastBody("POST", "/api/v1/chats/{id}/messages").value("file_id"), fresh);
  EXPECT_EQ(messageIds().size(), 1);
}

// No answer is not a refusal: the server may have posted the sticker already.
TEST_F(StickersTest, UnansweredSendIsNotRepeated) {
  // With an id already remembered no upload comes first, so the request that stalls is the message
  // post itself.
  run(s().setPref(uploadedKey(kSun), QVariant::fromValue(qint64(4242))));
  server.fault("/api/v1/chats/{id}/messages", Response::stall(), 1, "POST");
  // start() leaves the task pending so that the test can go on while the answer is held back. Its
  // error is kept in the result and rethrown below to check the type.
  auto unanswered = start(s().sendPackSticker(chatId, kSun, std::nullopt));
  // Time is moved on only once the post has reached the server; otherwise the send could fail
  // before there was a post to count.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  ASSERT_TRUE(advanceUntil([&] { return unanswered->done; }, 5s, 10));
  ASSERT_TRUE(unanswered->error);
  EXPECT_THROW(std::rethrow_exception(unanswered->error), ApiException);
  EXPECT_EQ(count("POST", "/api/v1/chats/{id}/messages"), 1);
  EXPECT_EQ(count("POST", "/api/v1/files"), 0);
  // Unlike a 404, a missing answer says nothing about the file, so the remembered id stays and no
  // new upload is made.
  EXPECT_EQ(s().pref<qint64>(uploadedKey(kSun), 0), 4242);

  // A failed upload of a first send reaches the caller and remembers nothing.
  server.fault("/api/v1/files", Response::error(413, "too large"), 1, "POST");
  expectApiError(s().sendPackSticker(chatId, kHeart, std::nullopt), 413, "too large");
  EXPECT_EQ(s().pref<qint64>(uploadedKey(kHeart), 0), 0);
  // An unknown asset fails with code 0, which is no HTTP status, and with a text of the app's own.
  expectApiError(s().sendPackSticker(chatId, "assets/stickers/none/x.png", std::nullopt), 0,
                 "this sticker is not in the app");
}

TEST_F(StickersTest, StickersAndGifsAreSent) {
  const UploadedFile file{900, "s.webp", "image/webp", "webp"};
  sent->files[file.id] = file;
  run(s().sendSticker(chatId, file.id, std::nullopt));
  QJsonObject body = lastBody("POST", "/api/v1/chats/{id}/messages");
  EXPECT_EQ(body.value("kind"), "sticker");
  EXPECT_TRUE(body.value("reply_to").isNull());

  const UploadedFile gif{901, "g.gif", "image/gif", "GIF89a"};
  sent->files[gif.id] = gif;
  FileRef ref;
  ref.id = gif.id;
  run(s().sendGif(chatId, ref, 3));
  body = lastBody("POST", "/api/v1/chats/{id}/messages");
  // A GIF goes out as a plain file message without a kind, while a sticker names its kind. The
  // next test shows the server turning such a GIF into a "photo".
  EXPECT_FALSE(body.contains("kind"));
  EXPECT_EQ(body.value("file_id"), gif.id);
  EXPECT_EQ(body.value("reply_to"), 3);
  EXPECT_EQ(messageIds().size(), 2);

  // The socket's echo may have placed the message first: it is not doubled.
  run(s().sendSticker(chatId, file.id, std::nullopt));
  // Gives the socket time to deliver its echo before counting. A doubled message would make four
  // entries with three distinct ids, which is why both the list and the set are measured.
  processEvents(50ms);
  const QList<qint64> ids = messageIds();
  EXPECT_EQ(ids.size(), 3);
  EXPECT_EQ(QSet<qint64>(ids.begin(), ids.end()).size(), 3);

  expectApiError(s().sendSticker(chatId, 12345, std::nullopt), 404, "file not found");
}

// The server's own sticker and GIF lists point at files it holds, not at uploads.
TEST_F(StickersTest, ListedFilesAreSentAndARefusalLeavesNoMessage) {
  Store& store = server.store();
  const int sticker = store.addFile("png", "blob-1.png", "image/png").id;
  const int gif = store.addFile("GIF89a", "saved-1.gif", "image/gif").id;
  // Counts this chat's messages in the server's store. The client's list would not show a message
  // that was stored there although the request was refused.
  auto onServer = [&] {
    int n = 0;
    for (const auto& [id, m] : store.messages)
      n += m.chatId == chatId;
    return n;
  };
  FileRef gifRef;
  gifRef.id = gif;
  // Each send is a lambda, so its task is created only when the loop reaches it and last() is then
  // the message of that case.
  const struct {
    const char* name;
    std::function<QCoro::Task<>()> send;
    int fileId;
    QString kind;
  } cases[] = {
      {"sticker", [&] { return s().sendSticker(chatId, sticker, std::nullopt); }, sticker, "sticker"},
      {"gif", [&] { return s().sendGif(chatId, gifRef, std::nullopt); }, gif, "photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.send());
    const lk::Message last = s().messages.value(chatId).last();
    EXPECT_EQ(last.kind, c.kind);
    ASSERT_TRUE(last.file);
    EXPECT_EQ(last.file->id, c.fileId);
  }

  // Taken after the two successful sends, so the comparison covers the refused one alone.
  const int before = onServer();
  expectApiError(s().sendSticker(chatId, 12345, std::nullopt), 404, "file not found");
  EXPECT_EQ(onServer(), before) << "the refused sticker left an empty message for the others";
}

TEST_F(StickersTest, RecentStickersKeepTwentyNewestFirst) {
  // Twenty-one uses against a limit of twenty: f:21 ends up first, f:2 last, and f:1 falls out.
  // Only the last use names a pack.
  for (int i = 1; i <= 21; ++i)
    run(s().stickerUsed("f:" + QString::number(i), i == 21 ? "pack-a" : QString()));
  QStringList recent = s().recentStickers();
  ASSERT_EQ(recent.size(), 20);
  EXPECT_EQ(recent.first(), "f:21");
  EXPECT_EQ(recent.last(), "f:2");
  EXPECT_FALSE(recent.contains("f:1"));
  EXPECT_EQ(s().pref<qint64>("stickers.used.pack-a", 0), clock.now());
  // Twenty of the uses had an empty pack id. Building the key from it would have left a pref named
  // by the bare prefix.
  EXPECT_FALSE(s().prefs().contains("stickers.used."));

  // Using a listed sticker again moves it to the front instead of adding it, so the size stays 20
  // and f:21 slips to second place.
  run(s().stickerUsed("f:10", "pack-b"));
  recent = s().recentStickers();
  EXPECT_EQ(recent.size(), 20);
  EXPECT_EQ(recent.first(), "f:10");
  EXPECT_EQ(recent.count("f:10"), 1);
  EXPECT_EQ(recent.at(1), "f:21");

  run(s().forgetRecentSticker("f:21"));
  recent = s().recentStickers();
  EXPECT_EQ(recent.size(), 19);
  EXPECT_FALSE(recent.contains("f:21"));
  // The list is stored as one string with a newline between entries, so the pref must change
  // together with what recentStickers() returns.
  EXPECT_EQ(s().pref<QString>("stickers.recent", {}), recent.join('\n'));
}

TEST_F(StickersTest, FavouriteAssetsLatestFirstWithoutDuplicates) {
  run(s().favAsset(kSun, true));
  run(s().favAsset(kHeart, true));
  // Marking the sun again moves it ahead of the heart: heart, sun becomes sun, heart.
  run(s().favAsset(kSun, true));
  EXPECT_EQ(s().favAssets(), (QStringList{kSun, kHeart}));
  run(s().favAsset(kHeart, false));
  EXPECT_EQ(s().favAssets(), QStringList{kSun});
  // Empty entries of a hand-edited list are dropped.
  run(s().setPref("stickers.favAssets", "\n" + kHeart + "\n\n"));
  EXPECT_EQ(s().favAssets(), QStringList{kHeart});
}

TEST_F(StickersTest, ReadersAreLenient) {
  // Odd fields are converted or defaulted and do not cost the entry: the number 12 becomes the
  // text "12", and true becomes "true". An element that is no object is skipped, so three elements
  // give two stickers.
  const QJsonArray stickers{
      QJsonObject{{"id", 1},
                  {"file", QJsonObject{{"id", 5}, {"mime", "image/webp"}}},
                  {"pack_id", 12},
                  {"pack", "Cats"},
                  {"emoji", "🐱"},
                  {"fav", 2}},
      QJsonObject{{"id", 2.7}, {"pack_id", QJsonValue::Null}, {"emoji", true}},
      "not an entry",
  };
  const auto read = state_stickers::readStickers(stickers);
  ASSERT_EQ(read.size(), 2);
  EXPECT_EQ(read[0].packId, "12");
  EXPECT_EQ(read[0].file.id, 5);
  EXPECT_EQ(read[0].fav, 2);
  // The fraction is cut off, not rounded: 2.7 gives 2.
  EXPECT_EQ(read[1].id, 2);
  EXPECT_EQ(read[1].packId, "");
  EXPECT_EQ(read[1].pack, "");
  EXPECT_EQ(read[1].emoji, "true");
  EXPECT_EQ(read[1].fav, 0);
  EXPECT_EQ(read[1].file.id, 0);

  // The result is keyed by pack id as text, so the number 7 is found under "7". The string "true"
  // does not count as a boolean, and that set stays unarchived.
  const auto sets = state_stickers::readStickerSets(QJsonArray{
      QJsonObject{{"pack_id", "a"}, {"position", 3}, {"archived", true}},
      QJsonObject{{"pack_id", 7}, {"archived", "true"}},
  });
  EXPECT_TRUE(sets.value("a").archived);
  EXPECT_EQ(sets.value("a").position, 3);
  ASSERT_TRUE(sets.contains("7"));
  EXPECT_FALSE(sets.value("7").archived);
  EXPECT_EQ(sets.value("7").position, 0);

  // Leniency ends at the outer value: anything but an array throws instead of reading as an empty
  // list. That lets a caller tell a malformed answer from a list that really is empty.
  for (const QJsonValue& bad : {QJsonValue(QJsonObject{}), QJsonValue("[]"), QJsonValue()}) {
    EXPECT_THROW(state_stickers::readStickers(bad), JsonTypeError);
    EXPECT_THROW(state_stickers::readStickerSets(bad), JsonTypeError);
    EXPECT_THROW(state_stickers::readGifs(bad), JsonTypeError);
  }
}

TEST_F(StickersTest, LoadsReplaceListsAndSwallowFailures) {
  stickerData->stickers = {QJsonObject{{"id", 1}, {"pack_id", "p"}, {"file", QJsonObject{{"id", 9}}}}};
  stickerData->sets = {QJsonObject{{"pack_id", "p"}, {"position", 1}}};
  stickerData->gifs = {QJsonObject{{"id", 4}, {"file", QJsonObject{{"id", 10}}}}};
  run(s().loadStickers());
  ASSERT_EQ(s().stickers.size(), 1);
  EXPECT_EQ(s().stickerSets.value("p").position, 1);
  run(s().loadGifs());
  ASSERT_EQ(s().gifs.size(), 1);
  EXPECT_EQ(s().gifs.first().file.id, 10);

  // A failed or malformed answer keeps the old lists; the sets still load after a sticker failure.
  stickerData->sets = {QJsonObject{{"pack_id", "q"}}};
  server.fault("/api/v1/stickers", Response::error(500, "boom"), 1, "GET");
  run(s().loadStickers());
  EXPECT_EQ(s().stickers.size(), 1);
  EXPECT_TRUE(s().stickerSets.contains("q"));
  // Both faults answer with success but the wrong content: an object where a list belongs, and a
  // body that is not JSON.
  server.fault("/api/v1/stickers/sets", Response::json(QJsonObject{{"no", "list"}}), 1, "GET");
  server.fault("/api/v1/gifs", Response::raw(200, "not json"), 1, "GET");
  run(s().loadStickers());
  run(s().loadGifs());
  EXPECT_TRUE(s().stickerSets.contains("q"));
  EXPECT_EQ(s().gifs.size(), 1);
}

TEST_F(StickersTest, ChangesSendTheirRequestsAndTakeTheAnswer) {
  // The first file in the store gets id 1, the id that addSticker(1) and saveGif(1) refer to
  // below.
  server.store().addFile("webp", "s.webp", "image/webp");
  run(s().addSticker(1));
  EXPECT_EQ(lastBody("POST", "/api/v1/stickers"), (QJsonObject{{"file_id", 1}}));
  ASSERT_EQ(s().stickers.size(), 1);
  EXPECT_EQ(s().stickers.first().file.mime, "image/webp");

  const qint64 first = s().stickers.first().id;
  run(s().favSticker(first, true));
  EXPECT_EQ(lastBody("POST", "/api/v1/stickers/{id}/fav"), (QJsonObject{{"on", true}}));
  // The request carries a boolean, while the sticker holds a number that is 1 here after the
  // server's answer was taken over.
  EXPECT_EQ(s().stickers.first().fav, 1);

  // The spaces and newline around a pasted link are trimmed before sending. The import adds two
  // stickers to the one already there, making three.
  const auto imported = run(s().importStickers("  https://t.me/addstickers/Cats \n"));
  EXPECT_EQ(stickerData->imports, QStringList{"https://t.me/addstickers/Cats"});
  EXPECT_EQ(imported.added, 2);
  EXPECT_EQ(imported.skipped, 0);
  EXPECT_EQ(imported.title, "Imported Cats");
  EXPECT_EQ(s().stickers.size(), 3);

  run(s().archiveStickerSets({"Cats"}, true));
  EXPECT_EQ(lastBody("POST", "/api/v1/stickers/sets/archive"),
            (QJsonObject{{"pack_ids", QJsonArray{"Cats"}}, {"on", true}}));
  EXPECT_TRUE(s().stickerSets.value("Cats").archived);
  run(s().orderStickerSets({"x", "Cats"}));
  EXPECT_EQ(lastBody("PUT", "/api/v1/stickers/sets"), (QJsonObject{{"order", QJsonArray{"x", "Cats"}}}));
  // A set's position is its index in the order sent: "x" is 0 and "Cats" is 1.
  EXPECT_EQ(s().stickerSets.value("Cats").position, 1);

  run(s().removeStickerPack("Cats"));
  EXPECT_EQ(s().stickers.size(), 1);
  run(s().removeSticker(first));
  EXPECT_TRUE(s().stickers.isEmpty());

  // The pack id travels as one encoded path segment.
  server.fault("/api/v1/stickers/pack/{a}/{b}", Response::json(QJsonArray()), 1, "DELETE");
  run(s().removeStickerPack("a b/c?"));
  EXPECT_EQ(server.requests("DELETE", "*").last().rawPath, "/api/v1/stickers/pack/a%20b%2Fc%3F");

  run(s().saveGif(1));
  EXPECT_EQ(lastBody("POST", "/api/v1/gifs"), (QJsonObject{{"file_id", 1}}));
  ASSERT_EQ(s().gifs.size(), 1);
  // Removal takes the saved GIF's own id, not the id of its file.
  run(s().removeGif(s().gifs.first().id));
  EXPECT_TRUE(s().gifs.isEmpty());
}

TEST_F(StickersTest, NewerEndpointsTellAnOldServer) {
  struct Case {
    const char* name;
    Response answer;
    int code;
    QString error;
  };
  // A 404 is judged by its text: "404 page not found" means the route is missing and becomes the
  // update notice, while "sticker not found" comes from a working route and is passed on.
  const QList<Case> cases = {
      {"405", Response::error(405, "method not allowed"), 405, kUpdate},
      {"404 page", Response::error(404, "404 page not found"), 404, kUpdate},
      {"404 of a thing", Response::error(404, "sticker not found"), 404, "sticker not found"},
      {"500", Response::error(500, "boom"), 500, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fault("/api/v1/stickers/{id}/fav", c.answer);
    server.fault("/api/v1/stickers/import", c.answer);
    server.fault("/api/v1/stickers/sets/archive", c.answer);
    // Limited to PUT, so loading the sets from the same path is not affected. The count is spelled
    // out because the method argument comes after it.
    server.fault("/api/v1/stickers/sets", c.answer, TestServer::kAlways, "PUT");
    expectApiError(s().favSticker(1, true), c.code, c.error);
    expectApiError(s().importStickers("https://t.me/addstickers/x"), c.code, c.error);
    expectApiError(s().archiveStickerSets({"x"}, false), c.code, c.error);
    expectApiError(s().orderStickerSets({"x"}), c.code, c.error);
    // Removes the standing faults so that the next case is answered by its own.
    server.clearFaults();
  }
  // The older endpoints pass a 405 on unchanged.
  server.fault("/api/v1/gifs", Response::error(405, "method not allowed"), 1, "POST");
  expectApiError(s().saveGif(1), 405, "method not allowed");
  EXPECT_TRUE(s().stickers.isEmpty());
}

TEST_F(StickersTest, DownloadsGoThroughTheServerInUse) {
  const QByteArray key(32, 'm');
  // The key must be registered before the content is sealed under its id. The server then holds
  // only sealed bytes, and fileBytes() has to open them to return the original content.
  Seal::keys().set("st-media", key);
  const QByteArray content = "an opened picture";
  const test::File& f =
      server.store().addFile(run(Seal::closeFileAsync("st-media", content)), "p.png", "image/png");
  const FileRef file = FileRef::fromJson(f.toJson());

  EXPECT_EQ(run(s().fileBytes(file)), content);
  const QString path = run(s().cachedFile(file));
  // Host, port and file id are all part of the name, so files with equal ids on different servers
  // do not share a cached copy.
  EXPECT_EQ(QFileInfo(path).fileName(),
            "lk-sealed-127.0.0.1-" + QString::number(server.port()) + "-" + QString::number(f.id));
  EXPECT_TRUE(s().media().loading(MediaCache::loadKey(server.url(), f.id)));
  EXPECT_EQ(run(s().playable(file)), QUrl(server.url() + "/api/v1/files/" + QString::number(f.id)));
  EXPECT_FALSE(run(s().playable(file, chatId)).isLocalFile()) << "a chat that is not sealed streams";
  // A sealed chat's files carry sealed content under readable names.
  s().chats.first().sealed = true;
  const QUrl opened = run(s().playable(file, chatId));
  ASSERT_TRUE(opened.isLocalFile());
  // The size is that of the plain content, so the local file holds the opened picture and not the
  // bytes stored on the server.
  EXPECT_EQ(QFile(opened.toLocalFile()).size(), content.size());

  // Sign-out wipes the opened copies.
  run(s().logout());
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(opened.toLocalFile()));
}
