// Voice messages from the test server through AppState's own VoicePlayback and
// the real engine on the private PulseAudio daemon: sound made at run time, the
// private cache, one download for many toggles, a voice sent and played back,
// and the broken messages a server may hand out. Never a crash.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/private_pulse.h"
#include "common/sound_files.h"
#include "core/media_cache.h"
#include "core/state_support.h"
#include "kit/media.h"
#include "media/sound_server.h"
#include "media/voice.h"
#include "server/chat_routes.h"
#include "server/send_routes.h"
#include "server/voice_seed.h"

namespace lk::test {
namespace {

// Plays voice messages end to end: the test server hands out the files, AppState's VoicePlayback
// fetches them into the media cache, and the real engine plays them into the private sound daemon.
// Set-up installs the routes, seeds one chat, signs alice in and unlocks the state; tests then
// pick messages by name from the playable and broken maps and toggle them. The evidence is the
// playback state, the number of GET requests for a file and what is left in the cache. Sound runs
// in real time, so the tests wait for a state instead of moving a clock.
class VoiceOnServer : public StateFixture {
 protected:
  void SetUp() override {
    if (!soundServer())
      GTEST_SKIP() << "no private PulseAudio daemon could start here: " << soundServerWhy().toStdString();
    StateFixture::SetUp();
    installChatRoutes(server);
    server.installFileRoutes();
    sent = installSendRoutes(server);
    chatId = server.store().addChat("private", {alice->id, bob->id}).id;
    playable = voice::seedPlayable(server.store(), chatId, alice->id, bob->id, clock::now() - 3'600'000);
    broken = voice::seedBroken(server.store(), chatId, bob->id, clock::now() - 1'800'000);
    AppState& s = make();
    run(s.load());
    run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
    s.locked = false;
    run(s.refreshChats());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a skip in SetUp, when no state was made. Otherwise
    // playback is stopped first, while the state and the server still exist.
    if (state) run(state->voice().stop());
    StateFixture::TearDown();
  }

  // Goes through JSON, so a test plays what a client would parse from the server's answer, odd
  // fields included.
  lk::Message message(int id) { return lk::Message::fromJson(server.store().message(id)->toJson()); }
  // Reads file without a check, as cached() does: only for messages that carry one.
  int fileOf(int id) { return int(message(id).file->id); }
  // Counts from the start of the test, so a later check includes the earlier downloads.
  int gets(int fileId) const {
    return int(server.requests("GET", "/api/v1/files/" + QString::number(fileId)).size());
  }
  // Builds the expected path independently of VoicePlayback: server address and port, file id, and
  // only the extension from the file's name. It must follow the naming used there, or the checks
  // that no file exists would pass for the wrong reason.
  QString cached(int id) {
    const lk::Message m = message(id);
    return MediaCache::folder() + "/lk-voice-127.0.0.1-" + QString::number(server.port()) + "-" +
           QString::number(m.file->id) + VoicePlayback::cacheExtension(m.file->name);
  }
  VoicePlayback& voice() { return state->voice(); }

  std::shared_ptr<SendData> sent;
  int chatId = 0;
  QHash<QString, int> playable;
  QHash<QString, int> broken;
};

}  // namespace

TEST_F(VoiceOnServer, AnOggVoiceIsFetchedOnceIntoThePrivateCacheAndPlaysToItsEnd) {
  ASSERT_TRUE(playable.contains("ogg"));
  const lk::Message m = message(playable["ogg"]);
  EXPECT_EQ(m.duration, 1600);
  EXPECT_EQ(media::decodeWaveform(m.waveform).size(), 64);
  run(voice().toggle(m));
  // A position past 200 ms shows that sound is really running, not just that the state says so.
  ASSERT_TRUE(waitUntil([&] { return voice().playing() && voice().position() > 200; }))
      << "playing " << voice().playing() << " key " << voice().currentKey().value_or("none").toStdString();
  EXPECT_EQ(voice().currentKey(), "f" + QString::number(m.file->id));
  EXPECT_EQ(gets(fileOf(playable["ogg"])), 1);
  const QFileInfo copy(cached(playable["ogg"]));
  ASSERT_TRUE(copy.isFile()) << copy.filePath().toStdString();
  // The masked bits must all be clear: no reading by group or others, no writing by others. The
  // folder check below adds that others can neither list nor enter it.
  EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
            QFileDevice::Permissions());
  EXPECT_EQ(QFileInfo(copy.absolutePath()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther),
            QFileDevice::Permissions());
  EXPECT_NEAR(double(voice().duration()), 1600, 80);  // the engine's length replaces the message's

  run(voice().toggle(m));  // pause
  EXPECT_TRUE(waitUntil([&] { return !voice().playing(); }));
  run(voice().toggle(m));  // resume
  EXPECT_TRUE(waitUntil([&] { return voice().playing(); }));
  // The end: still current, rewound, paused.
  ASSERT_TRUE(waitUntil([&] { return !voice().playing(); }));
  EXPECT_TRUE(voice().isCurrent(m));
  EXPECT_EQ(voice().position(), 0);
  EXPECT_EQ(gets(fileOf(playable["ogg"])), 1);

  // Another bubble of the same file plays from the copy.
  run(voice().stop());
  lk::Message again = m;
  // Only the message id differs. The copy is named after the file id, so no second download is
  // needed.
  again.id = m.id + 1000;
  run(voice().toggle(again));
  EXPECT_TRUE(waitUntil([&] { return voice().playing(); }));
  EXPECT_EQ(gets(fileOf(playable["ogg"])), 1);
}

TEST_F(VoiceOnServer, M4aWavAndATrackPlay) {
  for (const QString key : {"m4a", "wav", "track"}) {
    SCOPED_TRACE(key.toStdString());
    ASSERT_TRUE(playable.contains(key));
    const lk::Message m = message(playable[key]);
    run(voice().toggle(m));
    ASSERT_TRUE(waitUntil([&] { return voice().playing() && voice().position() > 100; }));
    EXPECT_NEAR(double(voice().duration()), double(m.duration), 80);
    EXPECT_EQ(voice().isMusic(), key == "track");
    if (key == "track") {
      EXPECT_EQ(voice().queue().size(), 1);
    }
    // Ends this item, so that the next toggle starts from nothing current.
    run(voice().stop());
  }
}

TEST_F(VoiceOnServer, AVoiceSentIsServedBackAndPlays) {
  QTemporaryDir dir;
  const QString recorded = dir.filePath("voice-1700000000000.m4a");
  // encode returns an error text; an empty one means success.
  ASSERT_EQ(sound::encode(recorded, "m4a", 900), QString());
  SendArgs args;
  args.filePath = recorded;
  args.kind = QStringLiteral("voice");
  args.duration = 900;
  args.waveform = voice::sampleWaveform();
  try {
    run(state->send(chatId, QString(), args));
  } catch (const std::exception& e) {
    // Adds the requests the server received, which show how far the sending got.
    FAIL() << e.what() << "\n" << requestLines().join("\n").toStdString();
  }
  ASSERT_FALSE(sent->files.empty());
  // The map is ordered by id, so its last entry is the highest file id, that of the upload just
  // made.
  const int uploaded = sent->files.rbegin()->first;
  const test::Message* posted = nullptr;
  // Matches on the uploaded file's id, because the chat already holds seeded voice messages.
  for (const auto& [id, m] : server.store().messages)
    if (m.chatId == chatId && m.kind == "voice" &&
        m.extra.value("file").toObject().value("id").toInt() == uploaded)
      posted = &m;
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->extra.value("duration").toInt(), 900);
  EXPECT_EQ(posted->extra.value("waveform").toString(), voice::sampleWaveform());
  lk::Message m = lk::Message::fromJson(posted->toJson());
  run(voice().toggle(m));
  ASSERT_TRUE(waitUntil([&] { return voice().playing() && voice().position() > 100; }));
  EXPECT_EQ(gets(uploaded), 1);
  QFile copy(cached(posted->id));
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  QFile original(recorded);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  // Compares bytes, so a file altered on the way up or down fails even if it still plays.
  EXPECT_EQ(copy.readAll(), original.readAll());
}

TEST_F(VoiceOnServer, ADownloadCutShortLeavesNothingUnderTheNameAndTheNextTryPlays) {
  const int id = playable["ogg"];
  const QByteArray bytes = server.store().files.at(fileOf(id)).bytes;
  // The fault applies once and breaks off after half of the bytes. The second toggle gets the
  // whole file, which makes two GET requests in all.
  server.fault("/api/v1/files/{id}", Response::raw(200, bytes).cutAfter(int(bytes.size() / 2)), 1);
  run(voice().toggle(message(id)));
  EXPECT_FALSE(voice().currentKey());
  EXPECT_FALSE(QFile::exists(cached(id)));
  run(voice().toggle(message(id)));
  EXPECT_TRUE(waitUntil([&] { return voice().playing(); }));
  EXPECT_EQ(gets(fileOf(id)), 2);
}

TEST_F(VoiceOnServer, BrokenVoiceMessagesNeverCrash) {
  const QString folder = MediaCache::folder();
  for (auto it = broken.cbegin(); it != broken.cend(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    const lk::Message m = message(it.value());
    // Whatever the waveform, it decodes to levels 0..1 or to none.
    for (const double level : media::decodeWaveform(m.waveform)) {
      ASSERT_GE(level, 0.0);
      ASSERT_LE(level, 1.0);
    }
    run(voice().toggle(m));
    processEvents(150ms);
    const bool plays = it.key() != "lost" && it.key() != "empty" && it.key() != "no-sound";
    if (plays) {
      // Also ends when the message is dropped, so the next check fails at once instead of after
      // the full wait.
      EXPECT_TRUE(waitUntil([&] { return voice().playing() || !voice().isCurrent(m); }));
      EXPECT_TRUE(voice().isCurrent(m));
      EXPECT_GE(voice().duration(), 0);
    } else {
      EXPECT_TRUE(waitUntil([&] { return !voice().loading(); }));
      EXPECT_FALSE(voice().isCurrent(m));
      EXPECT_FALSE(voice().playing());
    }
    // Nothing lands outside the private cache, and nothing of a failed one at its name.
    if (!plays && it.key() != "no-sound") {
      // no-sound is exempt from this check: a copy of it may stay in the cache.
      EXPECT_FALSE(QFile::exists(cached(it.value())));
    }
    run(voice().stop());
  }
  EXPECT_TRUE(media::decodeWaveform(message(broken["junk-waveform"]).waveform).isEmpty());
  const QList<double> loud = media::decodeWaveform(message(broken["loud-waveform"]).waveform);
  ASSERT_EQ(loud.size(), 64);
  // A level beyond the range comes out as 1.0, and the waveform still gives its 64 levels.
  EXPECT_DOUBLE_EQ(loud[0], 1.0);
  // The negative duration survives parsing unchanged, so it is up to the playback to report a
  // length of at least 0, as checked in the loop.
  EXPECT_EQ(message(broken["negative"]).duration, -5000);
  // Only the extension of the server's file name goes into the path, so slashes or dots in the
  // name do not lead to another folder.
  EXPECT_TRUE(QFile::exists(cached(broken["slash-name"])));
  EXPECT_TRUE(cached(broken["slash-name"]).endsWith(".m4a"));
  EXPECT_TRUE(cached(broken["dots-name"]).endsWith(".m4a"));
  for (const QString& name : QDir(folder).entryList(QDir::Files))
    EXPECT_TRUE(name.startsWith("lk-voice-") || name.startsWith("lk-")) << name.toStdString();
  EXPECT_FALSE(QFile::exists(folder + "/../x"));
}

}  // namespace lk::test
