// The test server's voice side: a voice uploaded and posted is served back from
// "/files/{id}", and the seeded voice messages carry real sound made at run time
// (read back by GStreamer) or exactly the breakage they are named for.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "common/sound_files.h"
#include "common/test_support.h"
#include "core/api.h"
#include "core/api_support.h"
#include "core/media_cache.h"
#include "server/chat_routes.h"
#include "server/send_routes.h"
#include "server/test_server.h"
#include "server/voice_seed.h"

namespace lk::test {
namespace {

// Runs a server with one private chat between alice and bob, and an Api that speaks as alice.
// Tests reach the server both ways: through HTTP with api, and straight into its store.
class VoiceRoutes : public testing::Test {
 protected:
  void SetUp() override {
    installChatRoutes(server);
    server.installFileRoutes();
    sent = installSendRoutes(server);
    chatId = server.store().addChat("private", {alice.id, bob.id}).id;
    api = std::make_shared<Api>(server.url(), alice.token);
  }
  // Dereferences the lookup unchecked, so the id must belong to a stored message.
  const Message& stored(int id) { return *server.store().message(id); }
  // Follows the message's file reference into the store. A file the store lacks and a file of no
  // bytes both come out empty here.
  QByteArray bytesOf(int id) {
    const int file = stored(id).extra.value("file").toObject().value("id").toInt();
    const auto it = server.store().files.find(file);
    return it == server.store().files.end() ? QByteArray() : it->second.bytes;
  }

  // server comes first because the initializers of alice and bob use its store, and members are
  // built in the order they are declared.
  TestServer server;
  User& alice = server.store().addUser("alice", "pw", "Alice");
  User& bob = server.store().addUser("bob", "pw", "Bob");
  std::shared_ptr<SendData> sent;
  std::shared_ptr<Api> api;
  int chatId = 0;
};

}  // namespace

TEST_F(VoiceRoutes, AVoiceUploadedAndPostedIsServedBack) {
  QString error;
  const QByteArray ogg = voice::encoded("ogg", 700, &error);
  ASSERT_EQ(error, QString());
  // Every Ogg page begins with these four letters, so this shows a real container came out.
  ASSERT_TRUE(ogg.startsWith("OggS"));
  const lk::FileRef file = run(api->upload("/tmp/voice-1700000000000.ogg", {.bytes = ogg}));
  EXPECT_GE(file.id, 500);
  EXPECT_EQ(file.name, "voice-1700000000000.ogg");
  OrderedJson body = OrderedJson::object();
  body.insert("text", QString());
  body.insert("kind", QStringLiteral("voice"));
  body.insert("file_id", file.id);
  body.insert("duration", 700);
  // The text is empty and the voice is described by kind, file_id, duration and waveform alone.
  body.insert("waveform", voice::sampleWaveform());
  body.insert("reply_to", 5);
  const QJsonObject posted =
      run(api->post("/chats/" + QString::number(chatId) + "/messages", body)).toObject();
  EXPECT_EQ(posted.value("kind").toString(), "voice");
  EXPECT_EQ(posted.value("duration").toInt(), 700);
  // 88 characters is the base64 length of 64 bytes: 22 groups of 4.
  EXPECT_EQ(posted.value("waveform").toString().size(), 88);
  // The test creates no message 5; it checks that the number comes back in the reply.
  EXPECT_EQ(posted.value("reply_to").toInt(), 5);
  EXPECT_EQ(posted.value("file").toObject().value("id").toInteger(), file.id);

  MediaCache cache;
  EXPECT_EQ(run(cache.fileBytes(api, file)), ogg);
  // One download is expected, and the log is asked by the route's pattern, not by the address with
  // its id.
  EXPECT_EQ(server.requests("GET", "/api/v1/files/{id}").size(), 1);
  // A file the store gets afterwards takes an id of its own.
  const File& later = server.store().addFile("later", "later.bin", "application/octet-stream");
  EXPECT_NE(later.id, file.id);
  // Uploads and addFile take turns here, so a clash of ids would show in either direction.
  const lk::FileRef second = run(api->upload("/tmp/b.ogg", {.bytes = QByteArray("second")}));
  EXPECT_NE(second.id, later.id);
  EXPECT_EQ(run(cache.fileBytes(api, second)), "second");
  // Two uploads were made; the file put straight into the store is not among them.
  EXPECT_EQ(sent->files.size(), 2u);
}

TEST_F(VoiceRoutes, PlayableSeedsHoldRealSound) {
  const QHash<QString, int> ids =
      voice::seedPlayable(server.store(), chatId, alice.id, bob.id, 1'700'000'000'000);
  // Stops the test here, because value() gives 0 for a missing key and stored() would then look up
  // a message that was never seeded.
  ASSERT_EQ(ids.size(), 4) << "an encoder is missing here";
  QTemporaryDir dir;
  // ms serves twice: as the duration the message states and as the length measured in the decoded
  // file.
  const struct {
    const char* key;
    const char* kind;
    const char* codec;
    qint64 ms;
  } expected[] = {{"ogg", "voice", "opus", 1600},
                  {"m4a", "voice", "aac", 1200},
                  {"wav", "voice", "pcm", 1000},
                  {"track", "audio", "aac", 2000}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const Message& m = stored(ids.value(e.key));
    EXPECT_EQ(m.kind, e.kind);
    EXPECT_EQ(m.extra.value("duration").toInteger(), e.ms);
    // The track's waveform is a JSON null, which toString reads as an empty string of size 0.
    EXPECT_EQ(m.extra.value("waveform").toString().size(), QString(e.kind) == "voice" ? 88 : 0);
    // The file is named by its key alone, with no extension to tell its format.
    const QString path = dir.filePath(e.key);
    ASSERT_TRUE(sound::write(path, bytesOf(m.id)));
    const sound::Info info = sound::inspect(path);
    ASSERT_EQ(info.error, QString());
    EXPECT_EQ(info.codec, e.codec);
    EXPECT_EQ(info.channels, 1);
    // Encoders work in whole frames of about 20 ms and may pad the ends, so the length is compared
    // with some slack.
    EXPECT_NEAR(double(info.durationMs), double(e.ms), 60);
  }
  EXPECT_EQ(sound::readWav(bytesOf(ids["wav"])).rate, 16000);
  // The m4a is the one seed sent by alice; the sender tells a client's own messages from those
  // received.
  EXPECT_EQ(stored(ids["m4a"]).senderId, alice.id);
  EXPECT_EQ(stored(ids["ogg"]).senderId, bob.id);
}

TEST_F(VoiceRoutes, BrokenSeedsAreBrokenAsNamed) {
  const QHash<QString, int> ids = voice::seedBroken(server.store(), chatId, bob.id, 1'700'000'000'000);
  EXPECT_EQ(ids.size(), 10);
  // An absent field gives an undefined value, which the conversions below turn into 0 or an empty
  // string.
  const auto field = [&](const char* key, const char* name) {
    return stored(ids.value(key)).extra.value(name);
  };
  EXPECT_EQ(field("junk-waveform", "waveform").toString(), "%%%");
  EXPECT_EQ(field("huge-waveform", "waveform").toString().size(), 1024 * 1024);
  // The text is valid base64 of the usual 64 bytes, so what is odd about it is the values and not
  // the form.
  EXPECT_EQ(QByteArray::fromBase64(field("loud-waveform", "waveform").toString().toLatin1()),
            QByteArray(64, char(40)));
  EXPECT_EQ(field("negative", "duration").toInteger(), -5000);
  // 2^53 is exact as a double, so the comparison needs no tolerance.
  EXPECT_EQ(field("enormous", "duration").toDouble(), double(1LL << 53));
  EXPECT_EQ(field("slash-name", "file").toObject().value("name").toString(), "a.b/c");
  EXPECT_EQ(field("dots-name", "file").toObject().value("name").toString(), "../x");
  EXPECT_TRUE(bytesOf(ids["empty"]).isEmpty());
  EXPECT_EQ(bytesOf(ids["no-sound"]), "this is no sound at all");
  MediaCache cache;
  // The reference is read from the message as a client would do it, so the download asks for the
  // id that seedBroken put in.
  const lk::FileRef lost = lk::FileRef::fromJson(field("lost", "file").toObject());
  expectApiError(cache.fileBytes(api, lost), 404, "download failed");
  // The history hands them out like any other message.
  const QJsonArray page = run(api->get("/chats/" + QString::number(chatId) + "/messages")).toArray();
  // The chat holds nothing but the ten broken messages, so none was dropped or refused on the way
  // out.
  EXPECT_EQ(page.size(), 10);
}

}  // namespace lk::test
